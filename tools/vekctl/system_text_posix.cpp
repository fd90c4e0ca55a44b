#include "system_text.h"

#include <cstring>

namespace vekctl {

std::string SystemErrorText(int errnoValue, std::uint32_t /*systemError*/) {
    return std::strerror(errnoValue);
}

} // namespace vekctl
