// The benchmarks' allocation counter (bench/alloc_counter.cpp) in a test: it
// replaces the C allocator's entry points, so it sees every heap allocation,
// operator new, aligned_malloc and containers alike. A test program that
// links that file includes this header for its two calls.
#pragma once

#include <cstdint>

// Allocations since the program started.
uint64_t bench_allocation_count();
// True when a malloc made here reaches the counting forwarder (not under a
// sanitizer or a preloaded allocator).
bool bench_allocation_counter_hooked();
