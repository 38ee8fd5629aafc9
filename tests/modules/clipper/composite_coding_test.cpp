// The final clipper's half-block resampling together with the composite
// module: the whole road of a half pass, the round trip, the ranges a part
// touches, finiteness and no allocation per block.
#include "modules/clipper/clip_objects.h"
#include "modules/mpx/composite_test_support.h"

namespace {

using namespace feedtest;

// Lets a unique_ptr own what Clip2Ch::Create returns and release it with delete.
struct ClipDeleter {
    void operator()(Clip2Ch* c) const { delete c; }
};

// Adds one clipper to the feed fixture. Tests work through the raw pointer from MakeClipper while
// the fixture keeps ownership.
class CompositeResampleTest : public FeedTest {
protected:
    // The clipper is released before the base fixture takes down its own state, the reverse of the
    // order in which they were set up.
    void TearDown() override {
        clip.reset();
        FeedTest::TearDown();
    }
    // Each call replaces the fixture's clipper and deletes the previous one, so a pointer from an
    // earlier call must not be used again. The new object is created before the old one goes.
    Clip2Ch* MakeClipper(int32_t n, double fs) {
        clip.reset(Clip2Ch::Create());
        EXPECT_NE(clip, nullptr);
        clip->SetFftOrder(log2_of(n));
        clip->rate = static_cast<float>(fs);
        return clip.get();
    }
    std::unique_ptr<Clip2Ch, ClipDeleter> clip;
};

// ---------------------------------------------------------------------------
// The whole road of a half pass: up, code, decode, down.

TEST_F(CompositeResampleTest, HalfPassRoadGivesTheChannelsBack) {
    // Block rate 38 kHz: the pilot and its harmonics have whole cycles in
    // every half block, so the products above the audio band are clean bins.
    const int32_t n = 2048;
    // A half block of 1024 samples gives bins of 37.109375 Hz, so the 19 kHz pilot sits exactly on
    // bin 512. At 48 kHz it would fall between bins, at about 405.3.
    const double fs = 38000.0;
    Configure(n, fs);
    Clip2Ch* c = MakeClipper(n, fs);
    // The identical case feeds one signal to both channels. Their difference is then zero and the
    // composite can be predicted sample by sample.
    struct Case {
        const char* name;
        uint8_t mono;
        bool identical;
    };
    for (const Case cs : {Case{"stereo", 0, false}, Case{"identical", 0, true}, Case{"mono", 1, false}}) {
        SCOPED_TRACE(cs.name);
        feed->mono = cs.mono;
        feed->monoAsStereo = 0;
        // Whole cycles per half block (n/2 samples): bins of fs / (n/2).
        const auto left = tones(n, n / 2, {{20, 6000.0}, {300, 3000.0}, {700, 2000.0}});
        // The right channel uses other bins than the left, so leakage from one channel into the
        // other shows up as an error instead of hiding under the same tone.
        const auto right = cs.identical ? left : tones(n, n / 2, {{45, 5000.0}, {312, 2500.0}}, 1.1);
        std::vector<float> out0(n, -1.0f), out1(n, -1.0f);
        // The whole road runs in place in the clipper's two rings. Each holds 4n samples, with
        // part 1 in the first 2n and part 2 in the rest.
        float* pair[2] = {c->ring_a, c->ring_b};
        for (int32_t part : {1, 2}) {
            c->UpsampleHalf(part, left.data(), right.data(), pair[0], pair[1]);
            feed->EncodeComposite(part, pair[0], pair[1], n, 0);
            if (cs.identical) {
                // 2 x left + pilot.
                const int32_t s = part == 2 ? 2 * n : 0;
                // The right input equals the left here, so pair[1] serves as the reference. The
                // step of 97 shares no factor with the power-of-two block length, which spreads
                // the checks over different phases. This must run before decoding overwrites the
                // composite.
                for (int32_t i = s; i < s + 2 * n; i += 97) {
                    ASSERT_NEAR(pair[0][i], 2.0 * pair[1][i] + carriers.P(i), 0.02) << i;
                }
            }
            feed->DecodeComposite(part, pair[0], pair[1], n, 0, 0, 1.0f);
            c->DownsampleHalf(part, pair, out0.data(), out1.data());
        }
        std::vector<double> want0(n), want1(n);
        for (int32_t i = 0; i < n; i++) {
            // Mono loses the channel difference, so both outputs must return the average of the
            // two inputs.
            want0[i] = cs.mono ? 0.5 * (left[i] + right[i]) : left[i];
            want1[i] = cs.mono ? 0.5 * (left[i] + right[i]) : right[i];
        }
        // Compared only after both parts, because each pass of the loop delivers just one half of
        // the output block.
        EXPECT_LT(max_abs_diff(out0.data(), want0.data(), n), 0.1);
        EXPECT_LT(max_abs_diff(out1.data(), want1.data(), n), 0.1);
    }
}

TEST_F(CompositeResampleTest, UpDownRoundTripIsUnityBelowTheTaper) {
    const int32_t n = 2048;
    const double fs = 48000.0;
    Clip2Ch* c = MakeClipper(n, fs);
    const int32_t period = n / 2;  // bins of 46.875 Hz
    // 20 kHz lies above the 18.7 kHz end of the taper: removed.
    const auto pass = tones(n, period, {{4, 5000.0}, {100, 4000.0}, {360, 3000.0}});  // up to 16.9 kHz
    const auto stop = tones(n, period, {{427, 3000.0}});
    std::vector<float> in(n);
    // The left input carries the extra tone and the right does not. Both outputs are still
    // compared with pass, so the left also proves the removal.
    for (int32_t i = 0; i < n; i++) in[i] = pass[i] + stop[i];
    float* pair[2] = {c->ring_a, c->ring_b};
    std::vector<float> out0(n), out1(n);
    for (int32_t part : {1, 2}) {
        c->UpsampleHalf(part, in.data(), pass.data(), pair[0], pair[1]);
        // The 4x signal carries a quarter of the amplitude: against the
        // tones evaluated at the 4x instants.
        const int32_t s = part == 2 ? 2 * n : 0;
        double worst = 0.0;
        // The index restarts at 0 for part 2 although s moves on. The tones repeat every n/2 input
        // samples, so both halves begin at the same phase. Dividing i by 4 converts a 4x position
        // into input samples.
        for (int32_t i = 0; i < 2 * n; i++) {
            double v = 0.0;
            for (auto [k, a] : {std::pair<int32_t, double>{4, 5000.0}, {100, 4000.0}, {360, 3000.0}})
                v += a * std::sin(2.0 * kPi * k * (i / 4.0) / period + 0.3 * k);
            worst = std::max(worst, std::fabs(pair[1][s + i] - 0.25 * v));
        }
        EXPECT_LT(worst, 0.05) << "part " << part;
        c->DownsampleHalf(part, pair, out0.data(), out1.data());
    }
    EXPECT_LT(max_abs_diff(out0.data(), pass.data(), n), 0.1);
    EXPECT_LT(max_abs_diff(out1.data(), pass.data(), n), 0.1);

    // Whole-block interpolation, then the two halves back, after half calls
    // (the padding memory switches between the forms).
    c->UpsampleHalf(3, in.data(), pass.data(), pair[0], pair[1]);
    // Part 3 filled the whole 4n samples at once, so both halves can now be brought down without
    // another interpolation.
    c->DownsampleHalf(1, pair, out0.data(), out1.data());
    c->DownsampleHalf(2, pair, out0.data(), out1.data());
    EXPECT_LT(max_abs_diff(out0.data(), pass.data(), n), 0.1);
    c->UpsampleHalf(1, in.data(), pass.data(), pair[0], pair[1]);
    c->DownsampleHalf(1, pair, out0.data(), out1.data());
    // Only part 1 was run again, so only the first n/2 outputs are new and the comparison stops
    // there.
    EXPECT_LT(max_abs_diff(out0.data(), pass.data(), n / 2), 0.1);

    // 4x -> 16x -> 4x of one signal: unity, the 16x form at a quarter of it.
    std::vector<float> x4(4 * n), back(4 * n);
    // The period of 2n at the 4x rate gives each half a whole number of cycles.
    const auto x = tones(4 * n, 2 * n, {{30, 1000.0}, {900, 500.0}});
    std::copy(x.begin(), x.end(), x4.begin());
    std::vector<float> x16(16 * n);
    // The whole-block form comes first and the halves follow, so the switch between the forms is
    // exercised here too.
    for (int32_t part : {3, 1, 2}) {
        c->UpsampleCompositeHalf(part, x4.data(), x16.data());
        const int32_t s = part == 2 ? 8 * n : 0;
        // Sample 123 at 4x lies at index 492 at 16x. For part 2 the offsets are 8n = 16384 and 2n
        // = 4096, which mark the same instant at the two rates.
        EXPECT_NEAR(x16[s + 4 * 123], 0.25 * x4[(part == 2 ? 2 * n : 0) + 123], 0.02);
    }
    for (int32_t part : {1, 2}) {
        c->UpsampleCompositeHalf(part, x4.data(), x16.data());
        c->DownsampleCompositeHalf(part, x16.data(), back.data());
    }
    EXPECT_LT(max_abs_diff(back.data(), x4.data(), 4 * n), 0.05);
}

// Every buffer is filled with a marker, part 2 alone is run, and the first half of each buffer
// must still hold the marker.
TEST_F(CompositeResampleTest, PartTwoTouchesOnlyItsRanges) {
    const int32_t n = 1024;
    const double fs = 48000.0;
    Configure(n, fs);
    Clip2Ch* c = MakeClipper(n, fs);
    feed->ssbOn = feed->ssbAllowed = 1;
    // This value is exactly representable as a float, so an untouched sample can be tested with
    // plain equality.
    const float kMark = 1234.5f;
    for (int32_t type : {0, 2, 4}) {
        SCOPED_TRACE(type);
        // Type 0 stands for the sideband mode switched off, which overrides the value set before
        // the loop.
        feed->ssbOn = type != 0;
        feed->ssbType = type;
        const auto in = tones(n, n, {{10, 3000.0}});
        std::vector<float> a(4 * n, kMark), b(4 * n, kMark), t0(n, kMark), t1(n, kMark);
        std::fill(feed->quadratureSignal, feed->quadratureSignal + 2 * n, kMark);
        float* pair[2] = {a.data(), b.data()};
        c->UpsampleHalf(2, in.data(), in.data(), a.data(), b.data());
        feed->EncodeComposite(2, a.data(), b.data(), n, 1);
        feed->DecodeComposite(2, a.data(), b.data(), n, 1, 0, 0.1f);
        c->DownsampleHalf(2, pair, t0.data(), t1.data());
        for (int32_t i = 0; i < 2 * n; i++) {
            ASSERT_EQ(a[i], kMark) << i;
            ASSERT_EQ(b[i], kMark) << i;
            ASSERT_EQ(feed->quadratureSignal[i], kMark) << i;
        }
        for (int32_t i = 0; i < n / 2; i++) {
            ASSERT_EQ(t0[i], kMark) << i;
            ASSERT_EQ(t1[i], kMark) << i;
        }
        // The opposite check: part 2 must have written something in its own half, or a call that
        // did nothing would pass.
        EXPECT_NE(t0[n / 2 + 5], kMark);
    }
    std::vector<float> x4(4 * n, 1.0f), x16(16 * n, kMark), back(4 * n, kMark);
    c->UpsampleCompositeHalf(2, x4.data(), x16.data());
    c->DownsampleCompositeHalf(2, x16.data(), back.data());
    for (int32_t i = 0; i < 8 * n; i++) ASSERT_EQ(x16[i], kMark) << i;
    for (int32_t i = 0; i < 2 * n; i++) ASSERT_EQ(back[i], kMark) << i;
}

// Drives one block through each form of the chain and reports whether the results are finite. The
// two half passes go back to audio. A whole-block encode then leaves its composite in pair[0] for
// the 16x stage.
bool run_block(NimbrelFeedModule& feed, Clip2Ch& c, const std::vector<float>& in0, const std::vector<float>& in1,
               std::vector<float>& out0, std::vector<float>& out1, std::vector<float>& x16) {
    const int32_t n = c.size;
    float* pair[2] = {c.ring_a, c.ring_b};
    for (int32_t part : {1, 2}) {
        c.UpsampleHalf(part, in0.data(), in1.data(), pair[0], pair[1]);
        feed.EncodeComposite(part, pair[0], pair[1], n, 1);
        feed.DecodeComposite(part, pair[0], pair[1], n, 1, 0, 0.1f);
        c.DownsampleHalf(part, pair, out0.data(), out1.data());
    }
    c.UpsampleHalf(3, in0.data(), in1.data(), pair[0], pair[1]);
    feed.EncodeComposite(3, pair[0], pair[1], n, 0);
    c.UpsampleCompositeHalf(3, pair[0], x16.data());
    for (int32_t part : {1, 2}) {
        c.UpsampleCompositeHalf(part, pair[0], x16.data());
        // The result goes to pair[1] because pair[0] is still the source for part 2. Writing it
        // back in place would change what the second pass reads.
        c.DownsampleCompositeHalf(part, x16.data(), pair[1]);
    }
    auto finite = [](const float* p, int32_t count) {
        for (int32_t i = 0; i < count; i++)
            if (!std::isfinite(p[i])) return false;
        return true;
    };
    return finite(out0.data(), n) && finite(out1.data(), n) && finite(x16.data(), 16 * n) &&
           finite(pair[0], 4 * n) && finite(pair[1], 4 * n) && finite(feed.quadratureSignal, 4 * n);
}

TEST_F(CompositeResampleTest, FiniteForSilenceSquareAndDcWithoutAllocating) {
    struct Mode {
        uint8_t mono, ssb;
        int32_t type;
    };
    for (double fs : {32000.0, 48000.0, 192000.0}) {
        // The larger block keeps the duration similar: 4096 samples at 192 kHz and 1024 at 48 kHz
        // both last about 21.3 ms.
        const int32_t n = fs > 100000.0 ? 4096 : 1024;
        Configure(n, fs);
        Clip2Ch* c = MakeClipper(n, fs);
        std::vector<float> env(4 * n, 1.0f);
        // The feed only borrows this pointer, so the vector has to outlive the blocks that are run
        // with it.
        feed->quadratureEnvelope = env.data();
        std::vector<float> out0(n), out1(n), x16(16 * n);
        std::vector<float> silence(n, 0.0f), dc(n, 32767.0f), square(n);
        // Runs of 37 samples alternate between the 16-bit extremes, starting with the low one.
        // Since 37 does not divide the block length, the last run is cut short at the block's end.
        for (int32_t i = 0; i < n; i++) square[i] = (i / 37) % 2 ? 32767.0f : -32768.0f;
        for (const Mode md : {Mode{0, 0, 0}, Mode{1, 0, 0}, Mode{0, 1, 1}, Mode{0, 1, 3}, Mode{0, 1, 4}}) {
            feed->mono = md.mono;
            feed->monoAsStereo = 0;
            feed->ssbOn = feed->ssbAllowed = md.ssb;
            feed->ssbType = md.type;
            // Warm-up: curves and padding for this size and mode.
            run_block(*feed, *c, square, dc, out0, out1, x16);
            // The count is read after the warm-up, so memory set up on first use is not charged to
            // the measured blocks. The arrays below live on the stack and add nothing.
            const int64_t before = kvtest::allocation_count();
            bool finite[3];
            const std::vector<float>* signals[3] = {&silence, &square, &dc};
            // The second channel is the square wave throughout, so silence on the left also tests
            // a strongly one-sided input.
            for (int32_t k = 0; k < 3; k++) finite[k] = run_block(*feed, *c, *signals[k], square, out0, out1, x16);
            // Read before the trace message and the expectations, which may allocate themselves.
            // For the same reason the finiteness results are stored first and judged afterwards.
            const int64_t after = kvtest::allocation_count();
            SCOPED_TRACE(::testing::Message() << fs << " mode " << int(md.ssb) << "/" << md.type);
            EXPECT_EQ(after, before);
            for (int32_t k = 0; k < 3; k++) EXPECT_TRUE(finite[k]) << k;
        }
    }
}


}  // namespace
