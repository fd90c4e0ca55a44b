// How vekctl ends: the exit statuses and the three kinds of failure that
// main() turns into them.
#pragma once

#include <stdexcept>

namespace vekctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Bad input from the user: a message that names the field or option and the
// problem (exit status 2).
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operation failed (exit status 1).
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ctrl-C ended the command before it wrote anything (exit status 130).
class Interrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace vekctl
