// Following the record: sleeping on a watch of the control file until
// another process has written it, as watch and wait do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "control_file.h"

namespace vekctl {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

enum class FollowEnd { Done, TimedOut, Interrupted };

// Reads the record (at once when `readAtOnce`, otherwise first after a
// change) and hands each record read to `seen` until it returns true, the
// deadline passes or Ctrl-C comes.  Between two reads it sleeps until another
// process has written the record: until its sequence differs from `known`
// (the sequence of the last record read) with no transfer under way.  The
// watch looks at the file itself at least every `interval` and every second,
// for file systems that deliver no change notification.
//
// A read that fails is reported once per streak of the same failure and
// tried again after `interval`; a file that is gone or cannot be opened ends
// the loop with a Failure.
FollowEnd Follow(const Target& target, const char* command, Milliseconds interval, bool readAtOnce,
                 std::int32_t known, std::optional<Clock::time_point> deadline,
                 const std::function<bool(const CtrlRecord&)>& seen, bool* everRead = nullptr);

// Sleeps until something is at the target's path (Done), the deadline passes
// or Ctrl-C comes.  On Linux a notification on the path's directory wakes it
// (a file created there or renamed into place); it also looks at least every
// `interval`, and only looks, every 100 ms at most, where no notification can
// be had.  Failure when the path's directory is missing.
FollowEnd WaitForPath(const Target& target, Milliseconds interval,
                      std::optional<Clock::time_point> deadline);

} // namespace vekctl
