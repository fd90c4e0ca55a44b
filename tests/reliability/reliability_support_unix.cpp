// The POSIX half of reliability_support.h.
#include "reliability_support.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace vekrel {

bool RawLockIsFree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl;
    // Zeroing also sets l_pid to 0, which F_OFD_SETLK requires; otherwise it fails with EINVAL.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = CTRL_RECORD_SIZE;
    // An OFD lock belongs to this open, so it conflicts even with one held through another
    // descriptor of this process. SETLK returns at once instead of waiting.
    const bool free = fcntl(fd, F_OFD_SETLK, &fl) == 0;
    close(fd); // drops the lock with the descriptor
    return free;
}

WorkerStats* SharedStats(std::size_t count) {
    void* p = mmap(nullptr, sizeof(WorkerStats) * count, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    auto* stats = static_cast<WorkerStats*>(p);
    // Constructed before any fork, so parent and children use the same live atomics.
    for (std::size_t i = 0; i < count; ++i) new (&stats[i]) WorkerStats();
    return stats;
}

bool SetFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = bytes.empty() ||
              pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    // Comes first in the expression so that it runs even after a failed write. Putting 10 bytes
    // over 1752 leaves 1742 old ones until this cut.
    ok = ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ok;
    return close(fd) == 0 && ok;
}

long long FileSize(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

std::size_t FileLengthStride() { return 1; }

// Called in a forked child, this would name the test process itself.
std::uint32_t RunningProcessId() { return static_cast<std::uint32_t>(getppid()); }

std::optional<CallResult> RunIsolated(const std::function<CallResult()>& call, bool asOtherUser) {
    // Without root the call is skipped, not run as the current user.
    if (asOtherUser && vektest::WhyNotRoot() != nullptr) return std::nullopt;
    return vektest::RunInChild<CallResult>(
        [&] { return call(); },
        asOtherUser ? vektest::ChildUser::Unprivileged : vektest::ChildUser::Same);
}

} // namespace vekrel
