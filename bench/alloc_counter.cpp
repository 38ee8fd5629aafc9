/*
 * Defines the C allocator entry points for the whole program: each allocating call adds one to a
 * shared atomic tally, then goes on to glibc's __libc_ functions, while free passes through
 * uncounted.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {
std::atomic<uint64_t> g_allocations{0};

// Relaxed order is enough because the tally publishes no other data.
void count_one() { g_allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t bytes) {
    count_one();
    return __libc_malloc(bytes);
}
void* calloc(size_t count, size_t bytes) {
    count_one();
    return __libc_calloc(count, bytes);
}
void* realloc(void* block, size_t bytes) {
    count_one();
    return __libc_realloc(block, bytes);
}
void* memalign(size_t alignment, size_t bytes) {
    count_one();
    return __libc_memalign(alignment, bytes);
}
void* aligned_alloc(size_t alignment, size_t bytes) {
    count_one();
    return __libc_memalign(alignment, bytes);
}
int posix_memalign(void** out, size_t alignment, size_t bytes) {
    count_one();
    void* block = __libc_memalign(alignment, bytes);
    // On failure the error is the return value and *out keeps its old value.
    if (block == nullptr) return 12;  // ENOMEM
    *out = block;
    return 0;
}
void free(void* block) { __libc_free(block); }
}

uint64_t bench_allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

bool bench_allocation_counter_hooked() {
    const uint64_t before = bench_allocation_count();
    // The volatile pointer keeps the compiler from removing the malloc and free pair. When hooked,
    // this probe itself adds one, so read totals first, as AllocWatch::Finish does.
    void* volatile block = std::malloc(24);
    std::free(block);
    return bench_allocation_count() != before;
}
