// What vekctl_counted adds to vekctl: from the start the pauses
// between lock attempts return at once, and as the program exits (after
// main has returned) it reports on standard error what the library did:
//
//   vekctl_counted: 10 lock attempts, 9 pauses
//
// The library under it is the fault-injection variant; no fault is armed.
#include <cstdio>

#include "common/fault_plan.h"

namespace {

struct CountedPauses {
    CountedPauses() { vek::fault::SkipPauses(true); }
    ~CountedPauses() {
        std::fprintf(stderr, "vekctl_counted: %u lock attempts, %u pauses\n",
                     vek::fault::Calls(vek::fault::Kind::Lock),
                     vek::fault::Calls(vek::fault::Kind::Pause));
    }
};
const CountedPauses counted;

} // namespace
