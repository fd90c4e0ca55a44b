// The server's check, the same on every system: the C library's stream open
// in update mode ends in the system's own open, which leaves its reason for
// LastSystemReason when it refuses.
#include <cstdio>

#include "common/fault_plan.h"
#include "platform/platform.h"

namespace vek::platform {

bool CheckStreamOpens(const char* path) {
    VEK_FAULT_POINT(StreamOpen, false);
    std::FILE* stream = std::fopen(path, "r+");
    if (stream == nullptr) return false;
    (void)std::fclose(stream);
    return true;
}

} // namespace vek::platform
