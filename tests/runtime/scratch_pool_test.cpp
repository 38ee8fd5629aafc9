#include "runtime/scratch_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/assert_handler.h"
#include "support/test_support.h"

namespace {

const char kLog[] = "Kelvora_Exceptions_Log.txt";

// A fresh pool in a fresh working folder, so that the exceptions log written by
// failed checks starts empty and lands in a temporary folder.
class ScratchPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = create_scratch_pool();
        ASSERT_NE(pool, nullptr);
        errors_before = error_counter();
    }
    void TearDown() override { destroy_scratch_pool(pool); }

    // Index of the set that starts at p, or -1.
    int index_of(const float* p) const {
        for (int i = 0; i < max_ss; i++) {
            if (pool->ss[i].samples == p) return i;
        }
        return -1;
    }
    float* set(int i) { return pool->ss[i].samples; }
    int claim_index() { return index_of(claim_ss(pool)); }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(kvtest::read_file(kLog));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static std::string line_for(const std::string& text) {
        return "Zorvik Kelvora: ASSERT failed: " + text;
    }
    int new_errors() const { return error_counter() - errors_before; }
    // The bookkeeping part of the pool (flags, stack, top) for before/after comparisons.
    std::vector<uint8_t> bookkeeping() const {
        const auto* begin = reinterpret_cast<const uint8_t*>(pool->ss_freed);
        const auto* end = reinterpret_cast<const uint8_t*>(&pool->ss_last_freed_index) + 4;
        return std::vector<uint8_t>(begin, end);
    }

    kvtest::ScopedWorkDir workdir;
    ScratchPool* pool = nullptr;
    int32_t errors_before = 0;
};

TEST_F(ScratchPoolTest, CreationLeavesAnEmptyStackAndBackToBackSets) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool) % 64, 0u);
    for (int i = 0; i < max_ss; i++) {
        EXPECT_EQ(pool->ss_freed[i], -1);
        EXPECT_EQ(pool->ss_inuse[i], 0);
    }
    EXPECT_EQ(pool->ss_last_freed_index, -1);
    // Sets lie back to back, each on its own 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(set(1)) - reinterpret_cast<uintptr_t>(set(0)),
              8768u * sizeof(float));
}

// The samples are filled when a set is first handed out, whatever the memory
// held before: garbage written into the sets of a fresh pool is never seen by a
// claimer, single or big, while a set handed out before keeps what its last user
// left.
TEST_F(ScratchPoolTest, EverySetReadsMinusOneWhenFirstHandedOutAndKeepsItsContentsAfter) {
    for (int i = 0; i < max_ss; i++) std::fill(set(i), set(i) + kScratchSetSamples, 7.5f);
    float* big = claimbigf(pool, 1);
    ASSERT_EQ(big, set(6));
    for (int k = 0; k < kBigBufferSamples - 1; k++) ASSERT_EQ(big[k], -1.0f) << "big sample " << k;
    EXPECT_EQ(big[kBigBufferSamples - 1], kBigBufferGuard);
    std::vector<float*> claimed;
    for (int n = 0; n < max_ss - kBigBufferSets; n++) {
        float* s = claim_ss(pool);
        ASSERT_NE(s, nullptr);
        for (int k = 0; k < kScratchSetSamples; k++) ASSERT_EQ(s[k], -1.0f) << "set " << index_of(s);
        claimed.push_back(s);
    }
    // Handed out again: what the last user wrote, not a second fill.
    claimed[3][0] = 2.0f;
    claimed[3][kScratchSetSamples - 1] = 3.0f;
    release_ss(pool, claimed[3]);
    float* again = claim_ss(pool);
    ASSERT_EQ(again, claimed[3]);
    EXPECT_EQ(again[0], 2.0f);
    EXPECT_EQ(again[kScratchSetSamples - 1], 3.0f);
    big[0] = 4.0f;
    releasebigf(pool, 1);
    EXPECT_EQ(claimbigf(pool, 1)[0], 4.0f);
    releasebigf(pool, 1);
    EXPECT_EQ(new_errors(), 0);
}

TEST_F(ScratchPoolTest, ClaimsReuseTheMostRecentlyReleasedSetFirst) {
    EXPECT_EQ(index_of(claim_ss(pool, "incoming_normal")), 0);
    EXPECT_EQ(index_of(claim_ss(pool, "limited_normal")), 1);
    EXPECT_EQ(claim_index(), 2);

    set(1)[17] = 42.0f;
    release_ss(pool, set(1));
    float* again = claim_ss(pool);
    EXPECT_EQ(index_of(again), 1);
    EXPECT_EQ(again[17], 42.0f) << "the pool does not clear a set";

    release_ss(pool, set(0));
    release_ss(pool, set(2));
    EXPECT_EQ(claim_index(), 2);
    EXPECT_EQ(claim_index(), 0);
    // Stack empty again: the flag search takes the lowest free set.
    EXPECT_EQ(claim_index(), 3);

    EXPECT_EQ(new_errors(), 0);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ScratchPoolTest, ExhaustedPoolReturnsNullAndRecordsOnce) {
    std::set<int> seen;
    for (int i = 0; i < max_ss; i++) {
        const int index = claim_index();
        ASSERT_EQ(index, i);
        seen.insert(index);
    }
    EXPECT_EQ(seen.size(), 94u);
    EXPECT_EQ(new_errors(), 0);

    EXPECT_EQ(claim_ss(pool, "limited_preemp"), nullptr);
    EXPECT_EQ(new_errors(), 1);
    EXPECT_EQ(last_error().text, "claim_ss: result != NULL");
    EXPECT_EQ(log_lines(), std::vector<std::string>{line_for("claim_ss: result != NULL")});

    // A released set makes the pool usable again.
    release_ss(pool, set(50));
    EXPECT_EQ(claim_index(), 50);
    EXPECT_EQ(new_errors(), 1);
}

TEST_F(ScratchPoolTest, DoubleReleaseIsRecordedOnceAndStacksTheSetOnce) {
    claim_ss(pool);
    claim_ss(pool);
    release_ss(pool, set(1));
    release_ss(pool, set(1));

    EXPECT_EQ(new_errors(), 1);
    EXPECT_EQ(last_error().text, "release_ss: ss_inuse[index]");
    EXPECT_EQ(log_lines(), std::vector<std::string>{line_for("release_ss: ss_inuse[index]")});
    EXPECT_EQ(pool->ss_last_freed_index, 0);
    EXPECT_EQ(pool->ss_freed[0], 1);
    // Set 1 is handed out once only.
    EXPECT_EQ(claim_index(), 1);
    EXPECT_EQ(claim_index(), 2);
}

TEST_F(ScratchPoolTest, ForeignPointersAreRecordedAndChangeNothing) {
    for (int i = 0; i < 4; i++) claim_ss(pool);
    release_ss(pool, set(2));  // one entry on the stack

    struct Case {
        const char* what;
        float* pointer;
    };
    float outside[4];
    const Case cases[] = {
        {"middle of a claimed set", set(1) + 100},
        {"one sample into a set", set(3) + 1},
        {"just before the pool", set(0) - 1},
        {"one set past the last", set(max_ss - 1) + kScratchSetSamples},
        {"far past the pool", set(max_ss - 1) + 10 * kScratchSetSamples},
        {"an unrelated buffer", outside},
        {"null", nullptr},
    };
    int expected_errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> before = bookkeeping();
        release_ss(pool, c.pointer);
        expected_errors++;
        EXPECT_EQ(new_errors(), expected_errors);
        EXPECT_EQ(last_error().text, "release_ss: index >= 0 && ss[index] == s");
        EXPECT_EQ(bookkeeping(), before);
    }
    EXPECT_EQ(log_lines().size(), std::size(cases));
}

TEST_F(ScratchPoolTest, ReleaseOntoAFullStackIsRecordedAndKeepsTheTop) {
    // Only reachable after earlier misuse; build the state directly.
    for (int i = 0; i < max_ss; i++) pool->ss_freed[i] = i;
    pool->ss_last_freed_index = max_ss - 1;
    pool->ss_inuse[5] = 1;

    release_ss(pool, set(5));
    EXPECT_EQ(new_errors(), 1);
    EXPECT_EQ(last_error().text, "release_ss: ss_last_freed_index < max_ss");
    EXPECT_EQ(pool->ss_last_freed_index, max_ss - 1);
    EXPECT_EQ(pool->ss_freed[max_ss - 1], max_ss - 1);
}

TEST_F(ScratchPoolTest, BigBuffersCoverTheirGroupAndCarryTheGuard) {
    for (int group = 0; group < 3; group++) {
        SCOPED_TRACE(group);
        float* buffer = claimbigf(pool, group);
        ASSERT_EQ(buffer, set(6 * group));
        EXPECT_EQ(buffer[52607], 17185.0f);
        EXPECT_EQ(pool->ss[6 * group + 5].samples[8767], 17185.0f);
        for (int i = 0; i < max_ss; i++) {
            EXPECT_EQ(pool->ss_inuse[i], (i / 6 == group) ? 1 : 0) << "set " << i;
        }
        // The whole buffer is usable, up to the sample before the guard.
        for (int k = 0; k < 52607; k++) buffer[k] = static_cast<float>(k);
        releasebigf(pool, group);
        for (int i = 0; i < max_ss; i++) EXPECT_EQ(pool->ss_inuse[i], 0) << "set " << i;
        EXPECT_EQ(pool->ss_last_freed_index, -1) << "big releases use no stack";
    }
    EXPECT_EQ(new_errors(), 0);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ScratchPoolTest, BigClaimOverAHeldSetIsRecordedOnceAndClaimsAllTheSame) {
    for (int i = 0; i < 4; i++) claim_ss(pool);  // sets 0 to 3
    release_ss(pool, set(0));
    release_ss(pool, set(1));
    release_ss(pool, set(2));  // set 3 stays held

    float* buffer = claimbigf(pool, 0);
    EXPECT_EQ(buffer, set(0));
    EXPECT_EQ(new_errors(), 1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{line_for("claimbigf: in use!")});
    for (int i = 0; i < 6; i++) EXPECT_EQ(pool->ss_inuse[i], 1) << "set " << i;
    EXPECT_EQ(buffer[52607], 17185.0f);
}

TEST_F(ScratchPoolTest, OverwrittenGuardIsCaughtOnRelease) {
    float* buffer = claimbigf(pool, 1);
    buffer[52606] = 1.0f;  // the last sample a user may write
    releasebigf(pool, 1);
    EXPECT_EQ(new_errors(), 0);

    buffer = claimbigf(pool, 1);
    buffer[52607] = 0.0f;
    releasebigf(pool, 1);
    EXPECT_EQ(new_errors(), 1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{line_for("releasebigf: Data corrupted (0x4321)")});
    for (int i = 6; i < 12; i++) EXPECT_EQ(pool->ss_inuse[i], 0) << "set " << i;
}

TEST_F(ScratchPoolTest, ReleasingAnUnclaimedGroupReportsGuardAndEverySet) {
    releasebigf(pool, 2);
    std::vector<std::string> expected{line_for("releasebigf: Data corrupted (0x4321)")};
    for (int i = 0; i < 6; i++) expected.push_back(line_for("releasebigf: not in use!"));
    EXPECT_EQ(log_lines(), expected);
    EXPECT_EQ(new_errors(), 7);
}

TEST_F(ScratchPoolTest, GroupsOutsideThePoolAreRefusedWithoutTouchingMemory) {
    const std::vector<uint8_t> before = bookkeeping();
    EXPECT_EQ(claimbigf(pool, -1), nullptr);
    EXPECT_EQ(claimbigf(pool, 3), nullptr);  // only the three fixed groups exist
    releasebigf(pool, 3);
    releasebigf(pool, -1);
    EXPECT_EQ(bookkeeping(), before);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               line_for("claimbigf: hard claiming out of pool size."),
                               line_for("claimbigf: hard claiming out of pool size."),
                               line_for("releasebigf: hard releasing out of pool size."),
                               line_for("releasebigf: hard releasing out of pool size."),
                           }));
    // The last fixed group: sets 12 to 17.
    EXPECT_EQ(claimbigf(pool, 2), set(12));
    releasebigf(pool, 2);
    EXPECT_EQ(new_errors(), 4);
}

// A set that was given back and then became part of a big buffer is still on the
// stack; a single claim must not hand it out a second time.
TEST_F(ScratchPoolTest, SingleClaimNeverReturnsASetOfAHeldBigBuffer) {
    for (int i = 0; i < 8; i++) claim_ss(pool);  // sets 0 to 7
    release_ss(pool, set(7));
    release_ss(pool, set(0));
    release_ss(pool, set(1));
    release_ss(pool, set(2));  // stack, top first: 2, 1, 0, 7
    claim_index();             // takes 2 back
    release_ss(pool, set(2));

    ASSERT_EQ(claimbigf(pool, 0), set(0));  // sets 3 to 5 are still held: three reports
    EXPECT_EQ(new_errors(), 3);

    // 2, 1 and 0 are on the stack but inside the big buffer: skipped; 7 is free.
    EXPECT_EQ(claim_index(), 7);
    // Stack exhausted: the flag search finds the first set outside the buffer.
    EXPECT_EQ(claim_index(), 8);

    // Every further claim stays outside the group until the pool runs dry.
    int claimed = 0;
    for (float* p; (p = claim_ss(pool)) != nullptr;) {
        const int index = index_of(p);
        ASSERT_GE(index, 6) << "set of the held big buffer handed out";
        claimed++;
    }
    EXPECT_EQ(claimed, max_ss - 6 - 3);  // 6 and 7 held before, 8 claimed above
    EXPECT_EQ(new_errors(), 4);          // the dry claim

    // Once the big buffer is back, its sets are found by the flag search.
    releasebigf(pool, 0);
    EXPECT_EQ(claim_index(), 0);
    EXPECT_EQ(claim_index(), 1);
}

TEST_F(ScratchPoolTest, SingleClaimSkipsHeldBigBufferWithoutEarlierMisuse) {
    for (int i = 0; i < 3; i++) claim_ss(pool);  // sets 0 to 2
    release_ss(pool, set(0));
    release_ss(pool, set(1));
    release_ss(pool, set(2));

    ASSERT_EQ(claimbigf(pool, 0), set(0));
    EXPECT_EQ(new_errors(), 0);
    EXPECT_EQ(claim_index(), 6);
    releasebigf(pool, 0);
    EXPECT_EQ(new_errors(), 0);
    EXPECT_EQ(claim_index(), 0);
}

}  // namespace
