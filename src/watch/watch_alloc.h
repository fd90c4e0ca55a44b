// The watch's objects on the C heap.  operator new would link the C++
// run-time's exception machinery into the library (its DLL grew fivefold) for
// an allocation that only has to report failure as nullptr.
#pragma once

#include <cstdlib>
#include <new>

namespace vek::watch {

// A value-initialised T, or nullptr when there is no memory.
template <class T>
T* Create() {
    void* memory = std::malloc(sizeof(T));
    return memory == nullptr ? nullptr : new (memory) T();
}

// Ends and frees what Create made; nullptr is allowed.
template <class T>
void Destroy(T* object) {
    if (object == nullptr) return;
    object->~T();
    std::free(object);
}

} // namespace vek::watch
