// Sample-history and cosine-table construction; resets and teardown of the
// small module classes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/filters/cosine_table.h"
#include "dsp/core/module_resets.h"
#include "dsp/analysis/old_samples.h"
#include "runtime/aligned_alloc.h"

namespace {

// Runs an ordinary delete expression on the static type T: the destructor runs, and an operator
// delete declared by T is the one that frees the memory.
template <class T>
struct AlignedDelete {
    void operator()(T* p) const { delete p; }
};
// Sole owner of a test object. A failing ASSERT returns from the test body at once, and the object
// is still released.
template <class T>
using Owned = std::unique_ptr<T, AlignedDelete<T>>;

}  // namespace

// ---------------------------------------------------------------------------
// OldSamples

struct HistoryCase {
    // Passed to the OldSamples constructor in this order, after the owner pointer.
    int32_t rate, factor, flag;
    // Ring length in samples, not bytes.
    int32_t expected_length;
};

class OldSamplesLength : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(OldSamplesLength, RingHoldsInitialHistoryPlusFirstGrowth) {
    const HistoryCase& c = GetParam();
    // Only the address matters, as an identity to compare with h->owner. Declared before h, so it
    // outlives the history that points to it.
    int owner = 0;
    Owned<OldSamples> h(new OldSamples(&owner, c.rate, c.factor, c.flag));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h.get()) % 64, 0u);
    EXPECT_EQ(h->history_length, c.expected_length);
    EXPECT_EQ(h->grow_pending, 0);
    EXPECT_EQ(h->swapping.load(), 0);
    EXPECT_EQ(h->owner, &owner);
    // Stays 1 even in the cases built with factor 2 or 4; the argument shows up in the ring length
    // and the oversampling buffers instead.
    EXPECT_EQ(h->factor, 1);
    EXPECT_EQ(h->write_pos, 0);
    ASSERT_NE(h->current_samples, nullptr);
    ASSERT_NE(h->current_samples->data, nullptr);
    EXPECT_EQ(h->retired_samples, nullptr);
    for (int32_t i = 0; i < h->history_length; i++) ASSERT_EQ(h->current_samples->data[i], 0.0f) << i;
    // -1 cannot be mistaken for a ring position, since those start at 0.
    for (int32_t m : h->markers) EXPECT_EQ(m, -1);

    // Factor 1 needs no oversampling buffers, so both pointers of each channel are expected to be
    // null.
    const bool oversampled = c.factor != 1;
    for (int ch = 0; ch < 2; ch++) {
        EXPECT_EQ(h->ov_in_buffer[ch] != nullptr, oversampled);
        EXPECT_EQ(h->ov_out_buffer[ch] != nullptr, oversampled);
        if (oversampled) {
            for (int32_t i = 0; i < 288; i++) ASSERT_EQ(h->ov_in_buffer[ch][i], 0.0f);
            for (int32_t i = 0; i < 1056; i++) ASSERT_EQ(h->ov_out_buffer[ch][i], 0.0f);
        }
    }
    // The recursive mutex can be taken twice by one thread.
    ASSERT_EQ(pthread_mutex_lock(&h->mutex), 0);
    // A non-recursive mutex would return EBUSY here, even to the thread that holds it. Each
    // successful lock needs its own unlock, hence the two below.
    EXPECT_EQ(pthread_mutex_trylock(&h->mutex), 0);
    pthread_mutex_unlock(&h->mutex);
    pthread_mutex_unlock(&h->mutex);
}

// The initial history is rate x factor / 8 samples with flag 0 and half that with the non-zero
// flags used here; 28,672 more are added for growth. 48000 x 4 / 8 = 24,000 gives 52,672, and flag
// 1 gives 12,000 + 28,672 = 40,672. Fractions are dropped: 44100 / 8 = 5512.5 counts as 5,512.
INSTANTIATE_TEST_SUITE_P(Cases, OldSamplesLength,
                         ::testing::Values(HistoryCase{48000, 4, 0, 52672},
                                           HistoryCase{48000, 4, 1, 40672},
                                           HistoryCase{44100, 1, 0, 5512 + 28672},
                                           HistoryCase{44100, 1, 3, 2756 + 28672},
                                           HistoryCase{192000, 2, 0, 48000 + 28672}));

TEST(OldSamples, FadeTables) {
    Owned<OldSamples> h(new OldSamples(nullptr, 48000, 1, 0));
    ASSERT_NE(h, nullptr);
    EXPECT_NEAR(h->fade_edges[0], 0.024541294f, 1e-8f);
    EXPECT_NEAR(h->fade_pair[0], 0.0061351717f, 1e-9f);
    EXPECT_NEAR(h->fade_pair[128], 0.99998116f, 1e-7f);
    // The first 32 entries rise as a quarter sine and the last 32 mirror them, so entry 0 pairs
    // with 255 and entry 31 with 224.
    for (int32_t i = 0; i < 32; i++) {
        EXPECT_EQ(h->fade_edges[i], h->fade_edges[255 - i]) << i;
        EXPECT_NEAR(h->fade_edges[i], std::sin((i + 0.5) * M_PI / 64.0), 2e-6) << i;
        if (i > 0) {
            EXPECT_GT(h->fade_edges[i], h->fade_edges[i - 1]);
        }
    }
    for (int32_t j = 0; j < 128; j++) {
        // The second half holds the cosine to the first half's sine, so the two gains keep
        // constant power at every step j.
        const float a = h->fade_pair[j], b = h->fade_pair[128 + j];
        EXPECT_NEAR(a * a + b * b, 1.0f, 3e-7f) << j;
        // Single-precision 1 - cos loses digits near 0, hence the looser bound.
        EXPECT_NEAR(a, std::sin((j + 0.5) * M_PI / 256.0), 2e-6) << j;
    }
}

// The ring would take 536,870,911 + 28,672 = 536,899,583 floats, or 2,147,598,332 bytes, just
// above 2^31 - 1. The product 1,073,741,823 x 4 alone already exceeds a signed 32-bit integer.
TEST(OldSamples, UnallocatableRingLeavesAnEmptyHistory) {
    // 1,073,741,823 x 4 / 8 + 28,672 samples are more bytes than one block
    // can hold: the history stays empty instead of using a missing ring.
    Owned<OldSamples> h(new OldSamples(nullptr, 1073741823, 4, 0));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->current_samples, nullptr);
    // The length must be 0 along with the null ring, so that loops bounded by history_length touch
    // nothing.
    EXPECT_EQ(h->history_length, 0);
    EXPECT_EQ(h->grow_pending, 0);
    // The tables do not depend on the ring.
    EXPECT_NEAR(h->fade_pair[0], 0.0061351717f, 1e-9f);
}

// ---------------------------------------------------------------------------
// CosineTableModule

TEST(CosineTableModule, BuildsHalfSineAndAttachesBuffers) {
    // The module keeps pointers into this block and into work rather than copies, so both are
    // declared before it and destroyed after it.
    std::vector<char> memory(kBlockMemoryBytes);
    float work[4];
    FftBufferPair record{reinterpret_cast<float*>(memory.data()), work};
    Owned<CosineTableModule> m(new CosineTableModule(&record));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.get()) % 64, 0u);

    EXPECT_EQ(m->block_of_memory, record.block_of_memory);
    EXPECT_EQ(m->fft_work, work);
    // The offset is in bytes, which is why the pointer is cast to char; it equals 132,096 floats.
    EXPECT_EQ(reinterpret_cast<char*>(m->spectrum[0]), memory.data() + 528384);
    EXPECT_EQ(m->block_size, 4096);
    EXPECT_EQ(m->fft_log2, 13);
    // 2^13, twice the block size of 4,096.
    EXPECT_EQ(m->fft_size, 8192);
    EXPECT_EQ(m->level_marker, -1.0f);
    EXPECT_EQ(m->words[0], 0);
    EXPECT_EQ(m->words[1], 0);
    EXPECT_EQ(m->rate, 0.0f);
    EXPECT_EQ(m->log2_size, 13);
    EXPECT_EQ(m->ring_mark, 14337);
    for (float v : m->work_area) ASSERT_EQ(v, 0.0f);
    for (float v : m->area_a) ASSERT_EQ(v, 0.0f);
    for (float v : m->area_b) ASSERT_EQ(v, 0.0f);

    EXPECT_NEAR(m->half_sine[0], 0.00017263349f, 1e-10f);
    EXPECT_NEAR(m->half_sine[4095], 1.0f, 1e-7f);
    for (int32_t k = 0; k < kHalfSineLength; k++) {
        const float mirror = m->half_sine[kHalfSineLength - 1 - k];
        // The two ends lose different digits, so small values get the looser bound: entry 0 is
        // already about 1.9e-5 away from the exact sine.
        EXPECT_NEAR(m->half_sine[k], mirror, mirror > 0.1f ? 1e-6f : 3e-5f) << k;
        // sin((k + 0.5) pi / 8192), up to the single-precision cancellation of
        // 1 - cos near the ends (entry 0 is 0.00017263349, not 0.00019175).
        EXPECT_NEAR(m->half_sine[k], std::sin((k + 0.5) * M_PI / 8192.0), 3e-5) << k;
    }
}

// ---------------------------------------------------------------------------
// Resets and teardown

TEST(ModuleResets, DelayLinesEmptyWithPositionsMinusOne) {
    Owned<DelayLine64k> d(new DelayLine64k());
    ASSERT_NE(d, nullptr);
    // Everything is set to non-zero values first, so the zeros checked below can only come from
    // Reset.
    for (float& v : d->delay_buffer) v = 1.0f;
    for (float& v : d->work_buffer) v = 2.0f;
    d->counter = 7;
    d->read_position = 100;
    d->write_position = 200;
    d->run_count = 5;
    d->Reset();
    for (float v : d->delay_buffer) ASSERT_EQ(v, 0.0f);
    for (float v : d->work_buffer) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(d->counter, 0);
    EXPECT_EQ(d->read_position, -1);
    EXPECT_EQ(d->write_position, -1);
    EXPECT_EQ(d->run_count, 0);

    Owned<DelayLine4M> big(new DelayLine4M());
    ASSERT_NE(big, nullptr);
    big->delay_buffer[0] = 3.0f;
    big->delay_buffer[1048575] = 3.0f;
    big->work_buffer[8447] = 4.0f;
    big->counter = 9;
    big->read_position = big->write_position = 12;
    // The buffers belong to the derived class, so this passes only if the call dispatches to the
    // derived Reset.
    DspModule* base = big.get();
    base->Reset();  // through the base pointer
    EXPECT_EQ(big->delay_buffer[0], 0.0f);
    EXPECT_EQ(big->delay_buffer[1048575], 0.0f);
    EXPECT_EQ(big->work_buffer[8447], 0.0f);
    EXPECT_EQ(big->counter, 0);
    EXPECT_EQ(big->read_position, -1);
    EXPECT_EQ(big->write_position, -1);
}

TEST(ModuleResets, BaseOnlyResetAndNetworkStubs) {
    DspModule m;
    m.run_flag = 1;
    m.run_count = 3;
    m.block_count = 4;
    reset_module_fields(&m);
    EXPECT_EQ(m.run_flag, 0);
    EXPECT_EQ(m.run_count, 0);
    // block_count is outside this reset and keeps the 4 set above, while the two run fields are
    // cleared.
    EXPECT_EQ(m.block_count, 4);

    EXPECT_EQ(no_network_interfaces(), 0);
    const NetworkInterfaceRecord r = empty_interface_record();
    EXPECT_TRUE(r.name.empty());
    EXPECT_TRUE(r.ipv4_address.empty());
    EXPECT_TRUE(r.ipv6_address.empty());
    EXPECT_EQ(r.index, -1);

    aligned_free_b(nullptr);  // does nothing
}
