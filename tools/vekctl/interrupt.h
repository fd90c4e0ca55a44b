// Ctrl-C: a flag that every wait looks at, and the one watch it cancels.
#pragma once

#include "vek_ctrl_watch.h"

namespace vekctl {

// Installs the handler: from here on Ctrl-C sets the flag and cancels the
// watch named by CancelOnInterrupt.
void CatchInterrupt();

// Whether Ctrl-C has come.
bool InterruptRequested();

// The watch a Ctrl-C cancels from now on (nullptr: none).  Once a call with
// nullptr has returned, no handler uses the watch named before, and it may
// be closed.
void CancelOnInterrupt(VekCtrlWatch* watch);

} // namespace vekctl
