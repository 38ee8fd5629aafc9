// SignalSnapshot: capture into a borrowed scratch set, mix-in and release.
#include "dsp/analysis/signal_snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "runtime/simd4.h"
#include "runtime/assert_handler.h"
#include "support/test_support.h"

namespace {

// The tests run a snapshot through capture and mix-in on blocks of two channels laid back to back,
// each `kChannelStride` floats long. Every fixture test gets its own pool, so the in-use flags can
// be counted from zero and a set that is not given back shows up beside the sample checks. Most
// tests capture a block, change or keep it, then mix in and compare the result with the untouched
// original.
constexpr int kChannelStride = SignalSnapshot::kChannelStride;
constexpr int kBlockFloats = 2 * kChannelStride;

struct PoolDeleter {
    void operator()(ScratchPool* p) const { destroy_scratch_pool(p); }
};

// Reads the pool's own flags instead of the tap's pointers, so a set that the tap forgot without
// releasing still counts.
int sets_in_use(const ScratchPool* pool) {
    int n = 0;
    for (int i = 0; i < max_ss; i++) n += pool->ss_inuse[i] ? 1 : 0;
    return n;
}

// The fixed seed makes each block repeatable. The whole stride is filled, so writes past `samples`
// can be detected too.
std::vector<float> random_block(unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-32768.0f, 32768.0f);
    std::vector<float> b(kBlockFloats);
    for (float& v : b) v = dist(gen);
    return b;
}

class SignalSnapshotTest : public testing::Test {
protected:
    void SetUp() override {
        pool.reset(create_scratch_pool());
        ASSERT_NE(pool, nullptr);
        tap.reset(new SignalSnapshot());
        ASSERT_NE(tap, nullptr);
        tap->pool = pool.get();
        // Shorter than the stride, which leaves a tail in each channel that the tap must not
        // touch.
        tap->samples = 4096;
        tap->channels = 2;
    }

    // Declared before `tap` so that it is destroyed after it: the tap's destructor gives its sets
    // back to this pool, which must still exist then.
    std::unique_ptr<ScratchPool, PoolDeleter> pool;
    std::unique_ptr<SignalSnapshot> tap;
};

}  // namespace

TEST_F(SignalSnapshotTest, ConstructedEmptyAndEnabled) {
    // A separate object, because `SetUp` has already overwritten fields of `tap`.
    SignalSnapshot fresh;
    EXPECT_EQ(fresh.kept_set, nullptr);
    EXPECT_EQ(fresh.spare_set, nullptr);
    EXPECT_EQ(fresh.enabled, 1);
    EXPECT_EQ(fresh.log2_size, 13);
}

TEST_F(SignalSnapshotTest, CaptureNeedsBothFlags) {
    const auto block = random_block(1);
    SignalSnapshot::Capture(tap.get(), block.data(), 0);
    EXPECT_EQ(tap->kept_set, nullptr);
    // The value 2 is non-zero, so this call tells a test of bit 0 from a plain test for non-zero.
    tap->enabled = 2;  // bit 0 clear
    SignalSnapshot::Capture(tap.get(), block.data(), 1);
    EXPECT_EQ(tap->kept_set, nullptr);
    EXPECT_EQ(sets_in_use(pool.get()), 0);
}

TEST_F(SignalSnapshotTest, MixInFormsGainTimesCopyMinusBlockAndReleases) {
    const auto original = random_block(2);
    struct Case {
        float gain;
        float change;  // the block is scaled by this between capture and mix-in
    };
    for (const Case& k : {Case{1.0f, 1.0f}, Case{2.0f, 1.0f}, Case{1.0f, 0.25f}, Case{0.7f, -1.5f}}) {
        SCOPED_TRACE(testing::Message() << "gain " << k.gain << " change " << k.change);
        auto block = original;
        SignalSnapshot::Capture(tap.get(), block.data(), 1);
        ASSERT_NE(tap->kept_set, nullptr);
        EXPECT_EQ(sets_in_use(pool.get()), 1);
        for (float& v : block) v *= k.change;
        SignalSnapshot::MixInAndRelease(tap.get(), block.data(), k.gain);

        for (int c = 0; c < 2; c++) {
            for (int i = 0; i < kChannelStride; i++) {
                const int at = c * kChannelStride + i;
                const double before = original[at];
                if (i < 4096) {
                    // With gain 0.7 and change -1.5, a sample of 1,000 is captured, becomes -1,500
                    // in the block and must come out as 700 + 1,500 = 2,200.
                    const double expected = k.gain * before - before * k.change;
                    // The tolerance grows with the sample to cover float rounding; the small
                    // constant keeps it above zero for samples near zero.
                    ASSERT_NEAR(block[at], expected, 1e-6 * std::fabs(before) + 1e-6) << at;
                } else {
                    ASSERT_EQ(block[at], original[at] * k.change) << at;  // beyond `samples`
                }
            }
        }
        if (k.gain == 1.0f && k.change == 1.0f) {
            for (int i = 0; i < 4096; i++) ASSERT_EQ(block[i], 0.0f);
        }
        // Doubling a float and subtracting the same float are both exact, so 2x - x must give back
        // x bit for bit.
        if (k.gain == 2.0f && k.change == 1.0f) {
            for (int i = 0; i < 4096; i++) ASSERT_EQ(block[i], original[i]);
        }
        EXPECT_EQ(tap->kept_set, nullptr);
        EXPECT_EQ(sets_in_use(pool.get()), 0);
    }
    EXPECT_EQ(pool->ss_last_freed_index, 0);  // the one set went back on the stack each time
}

TEST_F(SignalSnapshotTest, OneChannelLeavesTheSecondAlone) {
    tap->channels = 1;
    const auto original = random_block(3);
    auto block = original;
    SignalSnapshot::Capture(tap.get(), block.data(), 1);
    SignalSnapshot::MixInAndRelease(tap.get(), block.data(), 1.0f);
    for (int i = 0; i < 4096; i++) ASSERT_EQ(block[i], 0.0f);
    for (int i = kChannelStride; i < kBlockFloats; i++) ASSERT_EQ(block[i], original[i]);
}

TEST_F(SignalSnapshotTest, SecondCaptureReusesTheSetAndWins) {
    const auto first = random_block(4);
    const auto second = random_block(5);
    SignalSnapshot::Capture(tap.get(), first.data(), 1);
    float* set = tap->kept_set;
    SignalSnapshot::Capture(tap.get(), second.data(), 1);
    // The same pointer and a count of one show that the second capture wrote over the held set
    // instead of claiming another.
    EXPECT_EQ(tap->kept_set, set);
    EXPECT_EQ(sets_in_use(pool.get()), 1);
    auto block = second;
    SignalSnapshot::MixInAndRelease(tap.get(), block.data(), 1.0f);
    // Zero is possible only if the kept copy is the second block; the first would leave first -
    // second.
    for (int i = 0; i < 4096; i++) ASSERT_EQ(block[i], 0.0f);
}

TEST_F(SignalSnapshotTest, EmptyTapMixInLeavesBlock) {
    const auto original = random_block(6);
    auto block = original;
    SignalSnapshot::MixInAndRelease(tap.get(), block.data(), 1.0f);
    EXPECT_EQ(block, original);
}

TEST_F(SignalSnapshotTest, ZeroSamplesStillClaimsAndReleases) {
    // The claim does not depend on the sample count, so an empty capture must still be paired with
    // a release.
    tap->samples = 0;
    const auto original = random_block(7);
    auto block = original;
    SignalSnapshot::Capture(tap.get(), block.data(), 1);
    EXPECT_NE(tap->kept_set, nullptr);
    EXPECT_EQ(sets_in_use(pool.get()), 1);
    SignalSnapshot::MixInAndRelease(tap.get(), block.data(), 1.0f);
    EXPECT_EQ(block, original);
    EXPECT_EQ(sets_in_use(pool.get()), 0);
}

TEST_F(SignalSnapshotTest, ExhaustedPoolSkipsTheTapWithoutWriting) {
    kvtest::ScopedWorkDir work;  // the assertion handler writes its log here
    std::vector<float*> held;
    // Claims every set so that the capture below must fail. The constant 3.0 marks them, which
    // would reveal a write into a set that someone else holds.
    for (int i = 0; i < max_ss; i++) {
        float* s = claim_ss(pool.get());
        ASSERT_NE(s, nullptr);
        std::fill(s, s + kScratchSetSamples, 3.0f);
        held.push_back(s);
    }
    clear_last_error_text();
    // The baseline is taken after the claims, so the difference counts just the failed capture.
    const int errors = error_counter();
    const auto original = random_block(8);
    auto block = original;
    SignalSnapshot::Capture(tap.get(), block.data(), 1);
    EXPECT_EQ(tap->kept_set, nullptr);
    EXPECT_EQ(last_error().text, "claim_ss: result != NULL");
    EXPECT_EQ(error_counter(), errors + 1);
    for (float* s : held) {
        for (int i = 0; i < kScratchSetSamples; i++) ASSERT_EQ(s[i], 3.0f);
    }
    SignalSnapshot::MixInAndRelease(tap.get(), block.data(), 1.0f);
    EXPECT_EQ(block, original);
    EXPECT_EQ(error_counter(), errors + 1);  // no release was attempted
    for (float* s : held) release_ss(pool.get(), s);
}

TEST_F(SignalSnapshotTest, DestructorGivesBackHeldSets) {
    const auto block = random_block(9);
    SignalSnapshot::Capture(tap.get(), block.data(), 1);
    // Placed by hand so that the destructor has two sets to return, one for each pointer.
    tap->spare_set = claim_ss(pool.get());
    EXPECT_EQ(sets_in_use(pool.get()), 2);
    tap.reset();
    EXPECT_EQ(sets_in_use(pool.get()), 0);
}

TEST(SignalSnapshotMix, FourLaneFormEqualsGenericForm) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(-40000.0f, 40000.0f);
    // The counts cover no samples, fewer than one group of four, exactly one group, and groups
    // with a remainder: 7 is one group and 3 left over, 4,099 is 1,024 groups and 3.
    for (int count : {0, 1, 3, 4, 7, 4096, 4099}) {
        std::vector<float> kept(count), original(count);
        for (int i = 0; i < count; i++) {
            kept[i] = dist(gen);
            original[i] = dist(gen);
        }
        auto a = original;
        auto b = original;
        const float gain = 0.7071f;
        snapshot_mix(a.data(), kept.data(), count, gain);
        snapshot_mix_vec(b.data(), kept.data(), count, gain);
        for (int i = 0; i < count; i++) {
            ASSERT_EQ(a[i], b[i]) << count << " " << i;
            // Fused: one rounding of the exact gain x kept - block.
            const double exact = static_cast<double>(gain) * kept[i] - static_cast<double>(original[i]);
            // The product of two 24-bit floats fits a double exactly. Rounding the product to
            // float before subtracting could change the last bit, so equality is required here,
            // not closeness.
            ASSERT_EQ(a[i], static_cast<float>(exact)) << count << " " << i;
        }
    }
}

TEST_F(SignalSnapshotTest, BothPathsGiveTheSameBlock) {
    const auto original = random_block(12);
    std::vector<float> results[2];
    for (int path = 0; path < 2; path++) {
        set_optimised_path(path == 1);
        auto block = original;
        SignalSnapshot::Capture(tap.get(), block.data(), 1);
        // Scaling makes the block differ from the copy, so the two paths are compared on a real
        // mix.
        for (float& v : block) v *= 0.3f;
        SignalSnapshot::MixInAndRelease(tap.get(), block.data(), 1.3f);
        results[path] = block;
    }
    // The switch is global and outlives the test, so it is set back to true for the tests that
    // follow.
    set_optimised_path(true);
    EXPECT_EQ(results[0], results[1]);
}
