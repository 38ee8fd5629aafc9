// Heap allocation counter of the bench program.
//
// alloc_counter.cpp replaces the C allocator entry points (malloc, calloc,
// realloc, memalign, aligned_alloc, posix_memalign) with counting forwarders
// to the C library's own allocator, so that every heap allocation made
// through operator new, aligned_malloc or a container is seen. The program
// holds one counter; every benchmark file reads it through these calls.
#pragma once

#include <cstdint>

// Allocations since the program started.
uint64_t bench_allocation_count();

// True when a malloc made here reaches the counting forwarder (it does not
// under a sanitizer or a preloaded allocator, for example).
bool bench_allocation_counter_hooked();
