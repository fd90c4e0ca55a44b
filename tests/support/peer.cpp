// Peer program for the tests: the "other process" on the control file.
//
//   vek_test_peer hold PATH READY_FILE MILLISECONDS
//       takes the record lock through a descriptor of its own, creates
//       READY_FILE, holds the lock for MILLISECONDS, then exits (the lock
//       goes with the descriptor).
//   vek_test_peer sleep MILLISECONDS
//       a process that runs for a while and touches nothing.
//   vek_test_peer writer PATH STOP_FILE
//       DllVekCtrlSet of numbered records (numbered_record.h), 1, 2, 3 ...,
//       back to back until STOP_FILE exists (at least one), then prints
//       "sets N refused R slowest_us U": R the lock attempts refused (each
//       one a transfer that had to pause), U the longest Set in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "numbered_record.h"
#include "platform/platform.h"
#include "record/ctrl_file.h"
#include "vek_ctrl.h"

namespace {

int Usage() {
    std::fprintf(
        stderr,
        "usage: vek_test_peer hold PATH READY_FILE MS | sleep MS | writer PATH STOP_FILE\n");
    return 2;
}

int Hold(const char* path, const char* ready, unsigned ms) {
    const int fd = vek::platform::OpenFile(path);
    if (fd < 0) {
        std::perror("open");
        return 3;
    }
    while (
        !vek::platform::TryLockRange(fd, 0, CTRL_RECORD_SIZE, vek::platform::LockKind::Exclusive)) {
        vek::platform::SleepMilliseconds(10);
    }
    { std::ofstream(ready) << "ready\n"; }
    vek::platform::SleepMilliseconds(ms);
    vek::platform::UnlockRange(fd, 0, CTRL_RECORD_SIZE);
    vek::platform::CloseFile(fd);
    return 0;
}

std::atomic<unsigned> g_refused{0};

bool CountRefusal(int) {
    g_refused.fetch_add(1);
    return true;
}

int Writer(const char* path, const char* stopFile) {
    vek::SetLockRetryHook(CountRefusal);
    using Clock = std::chrono::steady_clock;
    Clock::duration slowest{};
    std::uint32_t sets = 0;
    std::error_code ec;
    do {
        CtrlRecord record = vektest::NumberedRecord(++sets);
        const auto start = Clock::now();
        if (DllVekCtrlSet(path, &record) != 0) {
            std::fprintf(stderr, "set %u failed\n", sets);
            return 5;
        }
        slowest = std::max(slowest, Clock::now() - start);
    } while (!std::filesystem::exists(stopFile, ec));
    std::printf("sets %u refused %u slowest_us %lld\n", sets, g_refused.load(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    if (mode == "hold" && argc == 5) {
        return Hold(argv[2], argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    }
    if (mode == "writer" && argc == 4) return Writer(argv[2], argv[3]);
    if (mode == "sleep" && argc == 3) {
        vek::platform::SleepMilliseconds(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    return Usage();
}
