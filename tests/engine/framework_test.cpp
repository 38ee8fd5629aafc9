// FrameWork: input rings, block hand-out, inline block body and collection.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <cmath>
#include <memory>
#include <vector>

#include "chain/chain_context.h"
#include "chain/processing_chain.h"
#include "dsp/analysis/old_samples.h"
#include "engine/framework.h"
#include "engine/processing_thread.h"

namespace {

int32_t log2_of(int32_t n) {
    int32_t e = 0;
    while ((1 << e) < n) ++e;
    return e;
}

// Equal framings at 44.1 kHz: no resampling, only the block windows.
Framing equal_framing(int32_t length, int32_t overlap, int32_t channels = 2) {
    Framing f;
    f.thread_count = 0;
    f.block_exponent = log2_of(length);
    f.input_length = f.length = f.base_length = length;
    f.input_overlap = f.overlap = f.base_overlap = overlap;
    f.input_rate = f.processing_rate = f.decimated_rate = f.base_rate = 44100.0f;
    f.decimation = 1;
    f.oversampling = 1;
    f.channel_count = channels;
    return f;
}

struct Pipeline {
    std::unique_ptr<ChainContext> context = std::make_unique<ChainContext>();
    std::unique_ptr<FrameWork> fw = std::make_unique<FrameWork>(nullptr);

    explicit Pipeline(bool with_context = true) {
        if (with_context) fw->chain_context.store(context.get());
    }
    void SetFraming(const Framing& f) {
        fw->pending = f;
        fw->active = f;
    }
    ProcessingThread* thread0() { return fw->threads[0]; }
};

int sem_value(sem_t* sem) {
    int v = -1;
    sem_getvalue(sem, &v);
    return v;
}

// Default framing (input block 16,384, overlap 8,192): the first block goes out
// on the 8,192nd frame and covers the 16,384 ring positions before the write
// position, the 8,192 never written among them. Without a chain context the
// block is dropped unprocessed, which leaves the copied input to look at.
TEST(FrameWork, FirstBlockGoesOutAfterTheHopAndCoversUnwrittenPositions) {
    Pipeline p(/*with_context=*/false);
    ASSERT_TRUE(p.fw->ok());
    p.fw->pending.thread_count = 0;
    float frame[2];
    for (int32_t n = 0; n < 8192; ++n) {
        ASSERT_EQ(p.fw->handouts, 0) << n;
        frame[0] = static_cast<float>(n + 1);
        frame[1] = -static_cast<float>(n + 1);
        p.fw->PushFrame(frame);
    }
    EXPECT_EQ(p.fw->handouts, 1);
    EXPECT_EQ(p.fw->block_start, kRingFrames - 8192);
    ProcessingThread* t = p.thread0();
    EXPECT_EQ(t->block_busy.load(), 0);  // a dropped block releases its input
    EXPECT_EQ(t->blocks_processed, 0);
    for (int32_t i = 0; i < 16384; ++i) {
        const float want = i < 8192 ? 0.0f : static_cast<float>(i - 8192 + 1);
        ASSERT_EQ(t->input_buffer[i], want) << i;
        ASSERT_EQ(t->input_buffer[kWideChannelStride + i], -want) << i;
    }
}

// Block numbers run 0..7 and wrap; at every hand-out each history of the audio
// entry gets its position marked under the block's number.
TEST(FrameWork, BlockSequenceWrapsAndMarksTheEntryHistories) {
    Pipeline p(false);
    p.SetFraming(equal_framing(256, 128));
    std::unique_ptr<OldSamples> history(new OldSamples(nullptr, 8, 1, 0));
    HistoryTaps taps;
    taps.history[kHistInputLeft] = history.get();
    p.fw->histories = &taps;

    float frame[2] = {0.0f, 0.0f};
    std::vector<int32_t> sequence;
    for (int32_t n = 0; n < 10 * 128; ++n) {
        history_write(history.get(), 1.0f);
        const int32_t before = p.fw->handouts;
        p.fw->PushFrame(frame);
        if (p.fw->handouts != before) {
            const int32_t seq = p.thread0()->block_sequence;
            sequence.push_back(seq);
            EXPECT_EQ(taps.block_marks[kHistInputLeft][seq], n + 1);
        }
    }
    EXPECT_EQ(sequence, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1}));
}

// The first block handed out with a chain context carries the first-block flag
// in the chain's switch copy (the stages hand it to their modules); the blocks
// after it do not. Blocks dropped for want of a context do not use it up.
TEST(FrameWork, FirstBlockWithAChainContextCarriesTheFirstBlockFlag) {
    Pipeline p(false);
    p.SetFraming(equal_framing(256, 128));
    float frame[2] = {0.0f, 0.0f};
    std::vector<int32_t> flags;
    for (int32_t n = 0; n < 6 * 128; ++n) {
        if (n == 2 * 128) p.fw->chain_context.store(p.context.get());
        const int32_t before = p.fw->handouts;
        p.fw->PushFrame(frame);
        if (p.fw->handouts == before) continue;
        ProcessingChain* chain = p.context->chains[0].load();
        flags.push_back(p.thread0()->first_block + (chain ? 2 * chain->switches.first_block : 0));
    }
    // Per block: the thread's flag plus twice the chain copy's; blocks 0 and
    // 1 had no context.
    EXPECT_EQ(flags, (std::vector<int32_t>{0, 0, 3, 0, 0, 0}));
}

// Through input ring, block body and output ring with every position near the
// ring end: the output of PushFrame is the input L - 1 frames later, also where
// the block start, the overlap-add and the read position wrap past 175,615.
TEST(FrameWork, OutputIsTheDelayedInputAcrossTheRingEnd) {
    for (int32_t channels : {2, 1}) {
        SCOPED_TRACE(channels);
        Pipeline p;
        const int32_t length = 4096;
        p.SetFraming(equal_framing(length, 2048, channels));
        p.fw->write_pos = kRingFrames - 3000;
        p.fw->ring_write_pos[2] = p.fw->ring_write_pos[3] = kRingFrames - 5000;

        const int32_t frames = 20 * 2048;
        std::vector<float> in(2 * frames), out(2 * frames);
        for (int32_t n = 0; n < frames; ++n) {
            // Faded in over 2,048 frames: the chain's output band filter tapers
            // the top of the band, and would ring ahead of an abrupt start.
            const float fade = n < 2048 ? 0.5f - 0.5f * std::cos(3.14159265f * static_cast<float>(n) / 2048.0f) : 1.0f;
            in[2 * n] = fade * (3000.0f * std::sin(0.013f * static_cast<float>(n)) + static_cast<float>(n % 17));
            in[2 * n + 1] = fade * -2000.0f * std::cos(0.007f * static_cast<float>(n));
            float frame[2] = {in[2 * n], in[2 * n + 1]};
            p.fw->PushFrame(frame);
            out[2 * n] = frame[0];
            out[2 * n + 1] = frame[1];
        }
        EXPECT_LT(p.fw->ring_write_pos[3], kRingFrames - 5000);  // wrapped
        EXPECT_LT(p.fw->write_pos, kRingFrames - 3000);
        for (int32_t n = 0; n < frames; ++n) {
            const int32_t src = n - (length - 1);
            const float want_l = src >= 0 ? in[2 * src] : 0.0f;
            ASSERT_NEAR(out[2 * n], want_l, 2e-3f) << n;
            // One channel: the right sample of the frame is left as pushed.
            const float want_r = channels == 1 ? in[2 * n + 1] : (src >= 0 ? in[2 * src + 1] : 0.0f);
            ASSERT_NEAR(out[2 * n + 1], want_r, 2e-3f) << n;
        }
        if (channels == 1) {
            for (int32_t i = 0; i < kRingFrames; ++i) {
                ASSERT_EQ(p.fw->input_ring_a[2 * i + 1], 0.0f) << i;
                ASSERT_EQ(p.fw->output_rings[3][2 * i + 1], 0.0f) << i;
            }
        }
    }
}

// With overlap 0 a block only writes: nothing of what the ring held survives
// under the block, and nothing after it is touched. The left channel is a
// waveform periodic in the block (the unwindowed block passes the output band
// filter unchanged), the right one constant.
TEST(FrameWork, OverlapZeroOnlyWrites) {
    Pipeline p;
    p.SetFraming(equal_framing(256, 0));
    for (int32_t i = 0; i < 2 * kRingFrames; ++i) p.fw->output_rings[3][i] = 7.0f;
    auto left = [](int32_t n) {
        const double w = 2.0 * 3.14159265358979 * n / 256.0;
        return static_cast<float>(1000.0 * std::sin(w) + 300.0 * std::cos(2.0 * w));
    };
    for (int32_t n = 0; n < 256; ++n) {
        float frame[2] = {left(n), 1.0f};
        p.fw->PushFrame(frame);
    }
    ASSERT_EQ(p.thread0()->blocks_processed, 1);
    for (int32_t i = 0; i < 256; ++i) {
        ASSERT_NEAR(p.fw->output_rings[3][2 * i], left(i), 1e-3f) << i;
        ASSERT_NEAR(p.fw->output_rings[3][2 * i + 1], 1.0f, 1e-6f) << i;
    }
    EXPECT_EQ(p.fw->output_rings[3][2 * 256], 7.0f);
    EXPECT_EQ(p.fw->ring_write_pos[3], 256);
}

TEST(FrameWork, OutputSourcesInputAndSilence) {
    Pipeline p;
    p.SetFraming(equal_framing(256, 128));
    p.fw->output_source = kOutputSourceInput;
    for (int32_t n = 0; n < 600; ++n) {
        float frame[2] = {5.0f + n, -5.0f};
        p.fw->PushFrame(frame);
        ASSERT_EQ(frame[0], 5.0f + n);
        ASSERT_EQ(frame[1], -5.0f);
    }
    p.fw->output_source = kOutputSourceSilence;
    for (int32_t n = 0; n < 600; ++n) {
        float frame[2] = {5.0f, -5.0f};
        p.fw->PushFrame(frame);
        ASSERT_EQ(frame[0], 0.0f);
        ASSERT_EQ(frame[1], 0.0f);
    }
}

// Inline, the hand-out, the block body and the collect pass leave every
// semaphore at its initial value.
TEST(FrameWork, InlineModeTouchesNoSemaphore) {
    Pipeline p;
    p.SetFraming(equal_framing(512, 256));
    for (int32_t n = 0; n < 20 * 256; ++n) {
        float frame[2] = {1.0f, 2.0f};
        p.fw->PushFrame(frame);
    }
    ProcessingThread* t = p.thread0();
    ASSERT_EQ(t->blocks_processed, 20);
    EXPECT_EQ(sem_value(&t->input_free), 1);
    EXPECT_EQ(sem_value(&t->go), 0);
    EXPECT_EQ(sem_value(&t->output_released), 1);
    EXPECT_EQ(sem_value(&t->collected), 0);
    EXPECT_EQ(sem_value(&t->analysis_lock), 1);
    for (sem_t& sem : p.fw->slot_done) EXPECT_EQ(sem_value(&sem), 0);
    EXPECT_EQ(sem_value(&p.fw->collect_wake), 0);
    // The block passed stage 99 on lane 0 in its slot.
    EXPECT_EQ(p.context->hand_off.Stage(19 % 8, 0), StageHandOff::kStageFinished);
}

// A timed wait that runs out must not give back what it never took.
TEST(FrameWork, TimedSemaphoreGuardPostsOnlyWhatItTook) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    {
        TimedSemaphoreGuard guard(&sem, 20);
        EXPECT_FALSE(guard.taken());
    }
    EXPECT_EQ(sem_value(&sem), 0);

    sem_post(&sem);
    {
        TimedSemaphoreGuard guard(&sem, 20);
        EXPECT_TRUE(guard.taken());
        EXPECT_EQ(sem_value(&sem), 0);
    }
    EXPECT_EQ(sem_value(&sem), 1);

    {
        TimedSemaphoreGuard guard(nullptr, 20);
        EXPECT_FALSE(guard.taken());
    }
    sem_destroy(&sem);
}

// After Stop a push that completes a block returns without writing an output.
TEST(FrameWork, StopEndsTheOutputAtTheNextBlock) {
    Pipeline p;
    p.SetFraming(equal_framing(256, 128));
    for (int32_t n = 0; n < 1000; ++n) {
        float frame[2] = {1.0f, 1.0f};
        p.fw->PushFrame(frame);
    }
    p.fw->Stop();
    p.fw->Stop();  // a second stop is harmless
    // Frames up to the block's completion still come out of the ring; from the
    // completion on every push returns the frame as it was pushed.
    int32_t first_unchanged = -1;
    for (int32_t n = 0; n < 256; ++n) {
        float frame[2] = {123.0f, 456.0f};
        p.fw->PushFrame(frame);
        const bool unchanged = frame[0] == 123.0f && frame[1] == 456.0f;
        if (first_unchanged < 0 && unchanged) first_unchanged = n;
        if (first_unchanged >= 0) {
            ASSERT_TRUE(unchanged) << n;
        }
    }
    EXPECT_EQ(first_unchanged, 128 - 1000 % 128 - 1);
}

// Composite outputs switched on: rings 1 and 2 are collected as well (at the
// decimated-over framing) and the ring-1 histories get the ring-1 span; with
// them off rings 1 and 2 keep their contents and positions, and the ring-1
// histories get the output span.
TEST(FrameWork, RingsOneAndTwoOnlyWithCompositeOutputs) {
    for (bool composite : {false, true}) {
        SCOPED_TRACE(composite);
        Pipeline p;
        p.SetFraming(equal_framing(256, 128));
        BlockSwitches switches;
        switches.mpx_output = composite ? 1 : 0;
        p.context->switch_record.Store(switches);
        std::unique_ptr<OldSamples> ring1(new OldSamples(nullptr, 8, 1, 0));
        std::unique_ptr<OldSamples> out_left(new OldSamples(nullptr, 8, 1, 0));
        HistoryTaps taps;
        taps.history[kHistRing1Left] = ring1.get();
        taps.history[kHistOutputLeft] = out_left.get();
        p.fw->histories = &taps;
        p.fw->output_rings[0][0] = 9.0f;

        for (int32_t n = 0; n < 4 * 128; ++n) {
            float frame[2] = {100.0f, 100.0f};
            p.fw->PushFrame(frame);
        }
        EXPECT_EQ(p.fw->ring_write_pos[0], composite ? 4 * 128 : 0);
        EXPECT_EQ(p.fw->ring_write_pos[1], composite ? 4 * 128 : 0);
        EXPECT_EQ(p.fw->ring_framing[0] != nullptr, composite);
        if (!composite) {
            EXPECT_EQ(p.fw->output_rings[0][0], 9.0f);
        }
        EXPECT_EQ(out_left->write_pos, 4 * 128);
        EXPECT_EQ(ring1->write_pos, 4 * 128);
        // Without composite outputs the ring-1 history holds the output span.
        if (!composite) {
            for (int32_t i = 0; i < 4 * 128; ++i)
                ASSERT_EQ(ring1->current_samples->data[i], out_left->current_samples->data[i]) << i;
        }
        EXPECT_EQ(taps.block_marks[kHistOutputLeft][3], 4 * 128);
    }
}

}  // namespace
