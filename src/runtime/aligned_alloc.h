// 64-byte aligned allocation and the two thin file operations.
//
// Every large object and sample buffer lives in memory aligned to 64 bytes. The
// allocator asks the system for size + 64 bytes, hands out the first 64-byte
// boundary strictly above the system's pointer and keeps that raw pointer in the
// 8 bytes just before the handed-out block. A zeroed block of 64 KiB or more is
// a mapping of its own instead (its pages are only faulted in when written): the
// stored pointer then carries a tag in its low bit and the mapping's length lies
// in the 8 bytes before it. Nothing else is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

// Aligned block of `size` bytes, not cleared, or null (after printing
// "Memory allocation of size %d failed.\n" to standard error). `alignment` is
// accepted for the callers' sake and not read: every block is 64-byte aligned.
// `label` names the owner ("CLASS", "FmHiss::comp", ...) and is not used.
void* aligned_malloc(int32_t size, uint32_t alignment, const char* label);

// As aligned_malloc, then zero-filled (from 16 KiB on without writing the
// inner pages, which are only faulted in when first written).
void* aligned_calloc(int32_t size, const char* label);

// memset(block, 0, bytes) for the large cleared tables of a constructor: from
// 16 KiB on, the whole pages inside the range are handed back to the system
// (private anonymous memory reads zero afterwards and is only faulted in when
// written), so that the tables of a stage that never runs cost no page faults.
// Only for heap, stack or uninitialised static memory, and not on the
// processing path (it is a system call); falls back to memset where the system
// refuses (locked pages).
void clear_untouched(void* block, size_t bytes);

// clear_untouched of each whole table (an array or a record).
template <class... Tables>
void clear_untouched_tables(Tables&... tables) {
    static_assert((!std::is_pointer_v<Tables> && ...), "a table, not a pointer to one");
    (clear_untouched(&tables, sizeof(tables)), ...);
}

// How many aligned allocations have failed since the program started (a
// part left without its memory: its results cannot be trusted).
int32_t aligned_alloc_failures();

// The line a failed allocation prints on standard error, "Memory allocation
// of size N failed.". With set_allocation_messages_once(true) only the first
// failure of the program prints it (a program short of memory fails in
// thousands of places; aligned_alloc_failures counts them all).
void print_allocation_failure(int32_t size);
// Counts and says (as above) a failure of memory that did not come from the
// aligned allocators: a thread's stack that the system could not give.
void note_allocation_failure(int32_t size);
void set_allocation_messages_once(bool on);

// Releases a block from any of the aligned allocators; null is ignored.
void aligned_free(void* block);
void aligned_free_b(void* block);  // the same operation under its second name

// The process-wide byte size of FFT work buffers: 0 until the FFT set-up table is
// first acquired, 524,288 from then on.
int32_t fft_work_size();
void set_fft_work_size(int32_t bytes);

// One aligned block of the FFT work size; null (and silent) while that size is 0.
void* fft_work_alloc();

// fopen with large-file support; null with errno set on failure.
FILE* open_file(const char* path, const char* mode);

// rename(2); 0 on success.
int rename_file(const char* from, const char* to);
