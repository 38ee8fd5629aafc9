#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/aligned_alloc.h"
#include "support/test_support.h"

namespace {

class AlignedAllocSizes : public ::testing::TestWithParam<int32_t> {};

TEST_P(AlignedAllocSizes, BlockIsAlignedAndKeepsRawPointerJustBefore) {
    const int32_t size = GetParam();
    for (int round = 0; round < 32; ++round) {  // several blocks: different raw offsets
        auto* block = static_cast<unsigned char*>(aligned_malloc(size, 64, "test"));
        ASSERT_NE(block, nullptr);
        auto addr = reinterpret_cast<uintptr_t>(block);
        EXPECT_EQ(addr % 64, 0u);
        auto raw = reinterpret_cast<uintptr_t>(reinterpret_cast<void**>(block)[-1]);
        EXPECT_GE(addr - raw, 8u) << "raw pointer must fit before the block";
        EXPECT_LE(addr - raw, 64u);
        EXPECT_GT(addr, raw);
        if (size > 0) {
            block[0] = 1;
            block[size - 1] = 2;
        }
        aligned_free(block);
    }
}

TEST_P(AlignedAllocSizes, CallocClearsEveryByte) {
    const int32_t size = GetParam();
    auto* block = static_cast<unsigned char*>(aligned_calloc(size, "test"));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    for (int32_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << i;
    aligned_free_b(block);  // any release form takes any block
}

INSTANTIATE_TEST_SUITE_P(Sizes, AlignedAllocSizes, ::testing::Values(0, 1, 63, 64, 65535, 65536, 1000000));

// A zeroed block carved from heap memory that held other bytes reads zero, at
// sizes on both sides of the size from which its pages are handed back rather
// than written.
TEST(AlignedAlloc, CallocOnUsedHeapMemoryClearsEveryByte) {
    for (int32_t size : {16383, 16384, 16385, 20000, 40000, 65535}) {
        std::vector<void*> used;
        for (int i = 0; i < 4; ++i) {
            used.push_back(std::malloc(static_cast<size_t>(size) + 64));
            ASSERT_NE(used.back(), nullptr);
            std::memset(used.back(), 0xA5, static_cast<size_t>(size) + 64);
        }
        for (void* p : used) std::free(p);
        for (int i = 0; i < 4; ++i) {
            auto* block = static_cast<unsigned char*>(aligned_calloc(size, "test"));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
            for (int32_t j = 0; j < size; ++j) ASSERT_EQ(block[j], 0) << size << " " << j;
            block[size - 1] = 0xA5;  // stays as the next round's used memory
            used[i] = block;
        }
        for (void* p : used) aligned_free(p);
    }
}

// A large zeroed block is not written by the allocator: apart from the page
// holding its header, none of its pages is resident before the caller writes
// one. Written pages read back, and both release forms take such a block.
TEST(AlignedAlloc, LargeZeroedBlockIsNotPagedInUntilWritten) {
    const long page = sysconf(_SC_PAGESIZE);
    const int32_t size = 4 * 1024 * 1024;
    for (int round = 0; round < 2; ++round) {
        auto* block = static_cast<unsigned char*>(aligned_calloc(size, "test"));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
        // Whole pages from the second page of the block on.
        const uintptr_t first = (reinterpret_cast<uintptr_t>(block) / page + 1) * page;
        const size_t pages = (reinterpret_cast<uintptr_t>(block) + size - first) / page;
        std::vector<unsigned char> resident(pages);
        ASSERT_EQ(mincore(reinterpret_cast<void*>(first), pages * page, resident.data()), 0);
        size_t count = 0;
        for (unsigned char r : resident) count += r & 1;
        EXPECT_EQ(count, 0u) << "pages of a fresh zeroed block already resident";
        for (int32_t i = 0; i < size; i += 4096) ASSERT_EQ(block[i], 0) << i;
        block[size - 1] = 7;
        EXPECT_EQ(block[size - 1], 7);
        if (round == 0)
            aligned_free(block);
        else
            aligned_free_b(block);
    }
}

// clear_untouched leaves every byte as memset would, for ranges below and
// above its page threshold, starting and ending anywhere within a page, on
// memory that was written before (resident pages) and on a static record.
TEST(ClearUntouched, ClearsExactlyTheRangeAsMemsetWould) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        size_t offset, bytes;
    };
    const Case cases[] = {{0, 0},         {3, 100},         {0, 16383},       {1, 16384},
                          {0, 65536},     {page - 1, 70001}, {17, 3 * page},   {5, 1000003}};
    for (const Case& c : cases) {
        const size_t total = c.offset + c.bytes + 2 * page;
        std::vector<unsigned char> cleared(total), expected(total);
        for (size_t i = 0; i < total; ++i) cleared[i] = expected[i] = static_cast<unsigned char>(i * 7 + 1);
        clear_untouched(cleared.data() + c.offset, c.bytes);
        std::memset(expected.data() + c.offset, 0, c.bytes);
        ASSERT_EQ(cleared, expected) << "offset " << c.offset << ", " << c.bytes << " bytes";
    }
    // A record with a table of its own, cleared whole.
    static struct {
        uint32_t before = 0xA5A5A5A5u;
        float table[40000];
        uint32_t after = 0x5A5A5A5Au;
    } record;
    std::fill(std::begin(record.table), std::end(record.table), 3.0f);
    clear_untouched_tables(record.table);
    for (float v : record.table) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(record.before, 0xA5A5A5A5u);
    EXPECT_EQ(record.after, 0x5A5A5A5Au);
}

// A large cleared table of a fresh block leaves the inner pages not resident
// (the point of it: a table that is never used costs no page faults).
TEST(ClearUntouched, InnerPagesOfALargeTableAreNotResident) {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t bytes = 1 << 20;
    auto* block = static_cast<unsigned char*>(std::malloc(bytes));
    ASSERT_NE(block, nullptr);
    std::memset(block, 9, bytes);  // resident and non-zero
    clear_untouched(block, bytes);
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + page - 1) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(block) + bytes - first) / page;
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(first), pages * page, resident.data()), 0);
    size_t count = 0;
    for (unsigned char r : resident) count += r & 1;
    EXPECT_EQ(count, 0u);
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(block[i], 0) << i;
    std::free(block);
}

TEST(AlignedAlloc, FreeOfNullDoesNothing) {
    aligned_free(nullptr);
    aligned_free_b(nullptr);
}

TEST(AlignedAlloc, FftWorkAllocFollowsTheWorkSize) {
    const int32_t saved = fft_work_size();
    set_fft_work_size(0);
    {
        kvtest::CaptureStderr err;
        EXPECT_EQ(fft_work_alloc(), nullptr);
        EXPECT_EQ(err.take(), "");
    }
    set_fft_work_size(524288);
    auto* work = static_cast<unsigned char*>(fft_work_alloc());
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(work) % 64, 0u);
    std::memset(work, 0x5a, 524288);  // the whole block is usable
    aligned_free(work);
    set_fft_work_size(saved);
}

// The child's standard error when an allocation of `size` runs under a capped
// address space (a marker is added when the child did not see a null block).
std::string failing_allocation_message(int32_t size) {
    int code = -1;
    std::string text = kvtest::run_with_capped_memory(
        [size] { return aligned_malloc(size, 64, "test") == nullptr ? 0 : 1; }, &code);
    if (code != 0) text += "[child did not see a null block]";
    return text;
}

TEST(AlignedAlloc, FailureUnderAddressSpaceLimitPrintsExactMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes reserve address space of their own";
#endif
    if (!kvtest::address_space_limit_is_kept())
        GTEST_SKIP() << "the address-space limit is accepted but not kept here (an emulator's process)";
    EXPECT_EQ(failing_allocation_message(1000000), "Memory allocation of size 1000000 failed.\n");
}

TEST(FileOps, OpenAndRename) {
    kvtest::TempDir dir;
    FILE* f = open_file(dir.file("a.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    EXPECT_EQ(rename_file(dir.file("a.txt").c_str(), dir.file("b.txt").c_str()), 0);
    EXPECT_EQ(kvtest::read_file(dir.file("b.txt")), "x");
    EXPECT_EQ(open_file(dir.file("missing/none").c_str(), "r"), nullptr);
    EXPECT_NE(rename_file(dir.file("nothing").c_str(), dir.file("c").c_str()), 0);
}

}  // namespace
