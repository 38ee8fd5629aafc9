#include "runtime/aligned_alloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uintptr_t kAlign = 64;

// Zeroed blocks from this size on are mapped from the system on their own:
// such pages read zero and are only faulted in when first written. calloc
// gives that only for the blocks it maps itself, and its mapping threshold
// rises once a mapped block was freed, so that later zeroed blocks came from
// the heap and were cleared page by page.
constexpr int32_t kMapZeroedFrom = 64 * 1024;
// Low bit of the stored pointer: the block was mapped; the mapping's length
// is kept in the 8 bytes before the pointer.
constexpr uintptr_t kMappedTag = 1;

constinit std::atomic<int32_t> g_failures{0};
constinit std::atomic<bool> g_messages_once{false};
constinit std::atomic<bool> g_message_printed{false};

void* report_failure(int32_t size) {
    g_failures.fetch_add(1, std::memory_order_relaxed);
    print_allocation_failure(size);
    return nullptr;
}

void* map_zeroed(int32_t size) {
    const size_t bytes = static_cast<size_t>(size) + kAlign;
    void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return report_failure(size);
    // The mapping is page aligned: the block starts 64 bytes on, with room for
    // the tagged pointer and the length just before it.
    const uintptr_t aligned = reinterpret_cast<uintptr_t>(raw) + kAlign;
    reinterpret_cast<uintptr_t*>(aligned)[-1] = reinterpret_cast<uintptr_t>(raw) | kMappedTag;
    reinterpret_cast<size_t*>(aligned)[-2] = bytes;
    return reinterpret_cast<void*>(aligned);
}

int32_t g_fft_work_size = 0;

// From this size on clear_untouched hands the inner pages back: the system
// call costs less than the page faults of three or more pages.
constexpr size_t kClearByPagesFrom = 16 * 1024;

void* allocate_aligned(int32_t size, bool zeroed) {
    // Negative sizes are a caller's error; treat them as a failed allocation
    // rather than asking for an enormous block. Large zeroed blocks are
    // mappings of their own; from kClearByPagesFrom on a heap block is
    // cleared by clear_untouched rather than by calloc, which writes every
    // page of a block carved from heap memory it already had. Either way the
    // pages are only touched when used.
    if (zeroed && size >= kMapZeroedFrom) return map_zeroed(size);
    const bool clear_by_pages = zeroed && size >= static_cast<int32_t>(kClearByPagesFrom);
    const size_t bytes = static_cast<size_t>(size) + kAlign;
    void* raw = size >= 0 ? (zeroed && !clear_by_pages ? std::calloc(bytes, 1) : std::malloc(bytes)) : nullptr;
    if (!raw) return report_failure(size);
    // First 64-byte boundary strictly above the raw pointer: 1 to 64 bytes on,
    // so there is always room for the raw pointer just before the block.
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + kAlign) & ~(kAlign - 1);
    reinterpret_cast<void**>(aligned)[-1] = raw;
    if (clear_by_pages) clear_untouched(reinterpret_cast<void*>(aligned), static_cast<size_t>(size));
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* aligned_malloc(int32_t size, uint32_t /*alignment*/, const char* /*label*/) {
    return allocate_aligned(size, false);
}

void* aligned_calloc(int32_t size, const char* /*label*/) { return allocate_aligned(size, true); }

void clear_untouched(void* block, size_t bytes) {
    const long page_size = sysconf(_SC_PAGESIZE);
    const uintptr_t page = page_size > 0 ? static_cast<uintptr_t>(page_size) : 4096;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
    const uintptr_t end = begin + bytes;
    const uintptr_t first = (begin + page - 1) & ~(page - 1);
    const uintptr_t last = end & ~(page - 1);
    if (bytes < kClearByPagesFrom || last <= first ||
        madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) {
        std::memset(block, 0, bytes);
        return;
    }
    std::memset(block, 0, first - begin);
    std::memset(reinterpret_cast<void*>(last), 0, end - last);
}

void aligned_free(void* block) {
    if (!block) return;
    const uintptr_t stored = static_cast<uintptr_t*>(block)[-1];
    if (stored & kMappedTag) {
        munmap(reinterpret_cast<void*>(stored & ~kMappedTag), static_cast<size_t*>(block)[-2]);
        return;
    }
    std::free(reinterpret_cast<void*>(stored));
}

void aligned_free_b(void* block) { aligned_free(block); }

int32_t fft_work_size() { return g_fft_work_size; }

void set_fft_work_size(int32_t bytes) { g_fft_work_size = bytes; }

void* fft_work_alloc() {
    if (g_fft_work_size == 0) return nullptr;
    return allocate_aligned(g_fft_work_size, false);
}

FILE* open_file(const char* path, const char* mode) {
    // With _FILE_OFFSET_BITS / 64-bit off_t on every supported platform,
    // fopen already opens with large-file support.
    return std::fopen(path, mode);
}

int rename_file(const char* from, const char* to) { return std::rename(from, to); }

int32_t aligned_alloc_failures() { return g_failures.load(std::memory_order_relaxed); }

void print_allocation_failure(int32_t size) {
    if (g_messages_once.load(std::memory_order_relaxed) && g_message_printed.exchange(true)) return;
    std::fprintf(stderr, "Memory allocation of size %d failed.\n", size);
}

void note_allocation_failure(int32_t size) { report_failure(size); }

void set_allocation_messages_once(bool on) { g_messages_once.store(on, std::memory_order_relaxed); }
