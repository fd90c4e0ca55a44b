#include "interrupt.h"

#include <atomic>
#include <csignal>
#include <thread>

namespace vekctl {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
// The watch that Ctrl-C cancels, and how many handlers are using it right now:
// a watch is only closed once none is (on Windows the handler runs on a thread
// of its own).
std::atomic<VekCtrlWatch*> g_watch{nullptr};
std::atomic<int> g_handlersRunning{0};
static_assert(std::atomic<VekCtrlWatch*>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    g_interrupted = 1;
    g_handlersRunning.fetch_add(1);
    VekCtrlWatchCancel(g_watch.load());
    g_handlersRunning.fetch_sub(1);
}

} // namespace

void CatchInterrupt() { std::signal(SIGINT, OnInterrupt); }

bool InterruptRequested() { return g_interrupted != 0; }

void CancelOnInterrupt(VekCtrlWatch* watch) {
    g_watch.store(watch);
    if (watch == nullptr) {
        while (g_handlersRunning.load() != 0) std::this_thread::yield();
    }
}

} // namespace vekctl
