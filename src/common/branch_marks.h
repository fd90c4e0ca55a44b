// Marks for the branches that no test run takes, in the manner of SQLite's
// NEVER() and ALWAYS().  Both libraries use them, and the watch library reads
// nothing of the record library's, hence a folder of its own: src/ is on both
// include paths, src/record/ only on the record library's objects.
//
//   if (VEK_NEVER(w == nullptr)) return;  cannot be true: the test is there
//                                         to be safe, not because it happens
//   if (VEK_ALWAYS(n != 0)) ...           cannot be false
//   if (VEK_UNTESTED_HERE(errno == EPERM)) ...
//                                         can come out either way in a real
//                                         run, but one way only elsewhere
//                                         than in the runs the coverage
//                                         report counts: on Windows itself
//                                         rather than Wine, as another user,
//                                         out of memory, in a race
//
// Without assertions (NDEBUG, as in every release build) each is exactly
// (x).  With them VEK_NEVER and VEK_ALWAYS assert what they assume, so a run
// that takes such a branch stops there: they are only for conditions that no
// run meets, the tests' failing system calls included.  VEK_UNTESTED_HERE is
// (x) in every build.
//
// A branch with no condition of its own on its line to wrap is marked by the
// mark's name in a comment on that line, which changes nothing in any build:
// the way out that the compiler keeps for a switch over an enum whose every
// value has its case, a switch's default, the condition inside a macro (a
// fault point).
//
//   switch (state) { // VEK_NEVER: a value outside the enum
//
// Each mark has its reason beside it.  scripts/coverage.sh fails on a line of
// src/ with a branch that no system took unless the line, or the statement it
// belongs to, holds one of the three names.
#pragma once

#include <cassert>

#ifdef NDEBUG
#define VEK_NEVER(x)  (x)
#define VEK_ALWAYS(x) (x)
#else
#define VEK_NEVER(x)  ((x) ? (assert(!"VEK_NEVER(" #x ")"), true) : false)
#define VEK_ALWAYS(x) ((x) ? true : (assert(!"VEK_ALWAYS(" #x ")"), false))
#endif
#define VEK_UNTESTED_HERE(x) (x)
