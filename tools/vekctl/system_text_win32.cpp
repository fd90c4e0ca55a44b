#include "system_text.h"

#include <cstring>

#include "common/windows_headers.h"

namespace vekctl {

namespace {

// FormatMessageW's text for `error` in `language`, converted for the console
// that shows it (its output code page; UTF-8 where there is none), without
// the line end the system puts after it; empty when the system has none.
std::string Message(DWORD error, DWORD language) {
    wchar_t text[512];
    const DWORD units = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                         nullptr, error, language, text, 512, nullptr);
    if (units == 0) return {};
    UINT codePage = ::GetConsoleOutputCP();
    if (codePage == 0) codePage = CP_UTF8;
    char narrow[2048];
    const int bytes = ::WideCharToMultiByte(codePage, 0, text, static_cast<int>(units), narrow,
                                            sizeof narrow, nullptr, nullptr);
    std::string message(narrow, bytes > 0 ? static_cast<std::size_t>(bytes) : 0);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

} // namespace

std::string SystemErrorText(int errnoValue, std::uint32_t systemError) {
    if (systemError == 0) return std::strerror(errnoValue);
    // In English, as vekctl says everything else; in the system's language
    // where its English messages are not installed.
    std::string message = Message(systemError, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (message.empty()) message = Message(systemError, 0);
    if (message.empty()) message = "no text for it";
    return message + " (Windows error " + std::to_string(systemError) + ")";
}

} // namespace vekctl
