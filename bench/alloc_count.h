// Heap allocation counting for the benchmark processes.
//
// alloc_count.cpp replaces malloc, calloc, realloc, the aligned allocators and
// the global operator new in the executable it is linked into; every request,
// from our own code, from libc (fopen's FILE, say) or from a library, bumps a
// process-wide counter before it is handed to glibc's allocator.
#pragma once

#include <cstdint>

namespace vekbench {

struct HeapCounts {
    std::uint64_t allocations; // malloc, calloc, realloc, aligned allocators, operator new
    std::uint64_t frees;       // free and operator delete of a non-null pointer
};

HeapCounts ReadHeapCounts();

} // namespace vekbench
