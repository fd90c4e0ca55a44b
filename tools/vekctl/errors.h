// How vekctl ends: the exit statuses and the kinds of failure that
// main() turns into them.
#pragma once

#include <stdexcept>

namespace vekctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// The file is no control file by its size: it holds less than a record, or
// more (show, get, save, diff, watch, check; set, init and restore refuse such
// a file with status 1 unless forced).
inline constexpr int kExitNoRecord = 3;
// wait and diff, whose status 1 is an answer (timed out, the records differ):
// the operation failed.
inline constexpr int kExitTrouble = 4;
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

// The file holds no whole record, or more than one record's bytes (exit status 3).
class NoWholeRecord : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure of wait or diff (exit status 4: their 1 means something else).
class Trouble : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ctrl-C ended the command before it wrote anything (exit status 130).
class Interrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace vekctl
