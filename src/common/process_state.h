// The owner rule: whether the process a record names still runs.  One rule
// for everything that asks -- attach, the watch's followed process, vekctl,
// the bindings -- compiled into both libraries, so that none of them can
// decide otherwise than the others.
//
// A process counts as running while it exists and has not ended.  A process
// that has ended but that the system still keeps (Linux: a zombie its parent
// has not reaped yet; Windows: a process object that some program still
// holds a handle to) has ended.  A process the caller may not query (another
// user's) exists, and runs.
#pragma once

#include <cstdint>

#include "common/branch_marks.h"

namespace vek::process {

enum class State {
    None,                 // no process has this id (or the id can name none)
    Ended,                // the process has ended, but the system still keeps it
    Running,              // runs, and the caller may query it
    RunningAsAnotherUser, // runs, but the caller may not query it
};

// Probes `pid`.  0, and on Linux any id above INT_MAX, name no process.
// The calling thread's errno / last error is left as it was.
State Probe(std::uint32_t pid);

inline bool Runs(State state) {
    // Another user's process is probed only by a child run as `nobody`,
    // which cannot write its counts into root's build tree.
    return state == State::Running || VEK_UNTESTED_HERE(state == State::RunningAsAnotherUser);
}
inline bool Runs(std::uint32_t pid) { return Runs(Probe(pid)); }

} // namespace vek::process
