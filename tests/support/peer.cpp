// Peer program for the tests: the "other process" on the control file.
//
//   vek_test_peer hold PATH READY_FILE MILLISECONDS
//       takes the record lock through a descriptor of its own, creates
//       READY_FILE, holds the lock for MILLISECONDS, then exits (the lock
//       goes with the descriptor).
//   vek_test_peer sleep MILLISECONDS
//       a process that runs for a while and touches nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "vek_ctrl.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: vek_test_peer hold PATH READY_FILE MS | sleep MS\n");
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    if (mode == "hold" && argc == 5) {
        return Hold(argv[2], argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    }
    if (mode == "sleep" && argc == 3) {
        vek::platform::SleepMilliseconds(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    return Usage();
}
