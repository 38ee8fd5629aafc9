// Heap allocations of a test binary, for the tests that show a block path
// allocates nothing. Linking kv_test_alloc_counter replaces the global
// operator new and delete of the binary with counting forwarders to malloc and
// free; every thread's allocations are counted.
#pragma once

#include <cstdint>

// Sanitizer builds keep their own allocator: nothing is counted there, and
// allocation_count() stays 0.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KV_COUNT_ALLOCATIONS 0
#else
#define KV_COUNT_ALLOCATIONS 1
#endif

namespace kvtest {

// Allocations through operator new since the program started.
int64_t allocation_count();

}  // namespace kvtest
