// The watch's objects on the C heap.  operator new would link the C++
// run-time's exception machinery into the library (its DLL grew fivefold) for
// an allocation that only has to report failure as nullptr.
#pragma once

#include <cstdlib>
#include <new>

#include "common/branch_marks.h"

namespace vek::watch {

// A value-initialised T, or nullptr when there is no memory.  An allocation
// of a few KB fails only in a process out of memory, which a test cannot
// arrange without starving the test program itself; the callers' ways for
// it set the code the header names (ENOMEM / ERROR_NOT_ENOUGH_MEMORY).
template <class T>
T* Create() {
    void* memory = std::malloc(sizeof(T));
    return VEK_UNTESTED_HERE(memory == nullptr) ? nullptr : new (memory) T();
}

// Ends and frees what Create made.  Only that reaches it (VekCtrlWatchClose
// stops at a null watch before); a release build lets nullptr through.
template <class T>
void Destroy(T* object) {
    if (VEK_NEVER(object == nullptr)) return;
    object->~T();
    std::free(object);
}

} // namespace vek::watch
