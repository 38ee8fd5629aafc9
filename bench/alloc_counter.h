// Heap allocation counter of the bench program.
//
// alloc_counter.cpp replaces the C allocator entry points (malloc, calloc,
// realloc, memalign, aligned_alloc, posix_memalign) with counting forwarders
// to the C library's own allocator, so that every heap allocation made
// through operator new, aligned_malloc or a container is seen. The program
// holds one counter; every benchmark file reads it through these calls.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

// Allocations since the program started.
uint64_t bench_allocation_count();

// True when a malloc made here reaches the counting forwarder (it does not
// under a sanitizer or a preloaded allocator, for example).
bool bench_allocation_counter_hooked();

// Counts the allocations of a benchmark's timed loop and reports, per block,
// "allocs" and "xRealtime" (frames processed per second over `rate`).
class AllocWatch {
public:
    AllocWatch() : start_(bench_allocation_count()) {}
    void Finish(benchmark::State& state, int64_t frames_per_block, float rate = 48000.0f) {
        const uint64_t used = bench_allocation_count() - start_;
        const double blocks = static_cast<double>(state.iterations());
        state.counters["allocs"] = blocks > 0 ? static_cast<double>(used) / blocks : 0.0;
        state.counters["xRealtime"] = benchmark::Counter(
            static_cast<double>(frames_per_block) * blocks / rate, benchmark::Counter::kIsRate);
        if (used != 0) state.SetLabel("ALLOCATES");
        if (!bench_allocation_counter_hooked()) state.SetLabel("allocation counter not in use");
    }

private:
    uint64_t start_;
};

// log2 of the smallest power of two at or above n.
inline int32_t bench_log2_ceil(int64_t n) {
    int32_t l = 0;
    while ((int64_t{1} << l) < n) l++;
    return l;
}
