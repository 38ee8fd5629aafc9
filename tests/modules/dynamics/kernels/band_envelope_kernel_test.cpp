// Band-envelope kernels: member selection and table, members against the
// run-time-flag reference build, the peak follower, the gain computer's laws,
// the dual path and the save point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "modules/dynamics/kernels/band_envelope_select.h"
#include "modules/dynamics/kernels/band_envelope_setup.h"

namespace {

using namespace band_envelope_detail;

// ---- Engine stand-in: rates and tables from the engine's set-up, curves and arguments as the driver builds them ----

struct Settings {
    // These defaults select a plain case: feedback 0 and continuous_release 0 give the Ff detector
    // and the ProgRel law. A test changes just the fields it is about, so altering a default moves
    // the expected figures of the tests that rely on it.
    float sample_rate = 44100.0f;
    // Ratio 4 gives the curve exponent 1 - 1/4 = 0.75. A knee of 6 dB around a threshold of 8192
    // spans about 4106 to 16345. The clip of 20000 lies above that span, so loud input can pass
    // through the knee before it meets the ceiling.
    float ratio = 4.0f, knee = 6.0f, threshold = 8192.0f, clip = 20000.0f, gate = 512.0f;
    // The attack (downspeed), release (upspeed) and brake figures are times in milliseconds, as
    // the worked rates in the whole-call tests show. A brake of 0 is a special value that
    // Configure turns into an immediate ramp.
    float downspeed = 5.0f, upspeed = 75.0f, brake = 30.0f, clip_release = 20.0f;
    float attack_gamma = 1.0f, release_gamma = 1.0f;
    float feedback = 0.0f, continuous_release = 0.0f;
    float dynamic_rise = 0.7f, constant_to_1 = 0.3f;
    float up_travel_factor = 0.5f, limiter_attack_distortion = 0.02f;
    float fast_attack_faster = 1.0f, fast_release_faster = 4.0f;
    float fast_attack_ratio = 0.9f, fast_enable_minimum_drop = 1.2f;
    float output_gain = 1.0f;
};

// An independent double-precision figure for the per-sample release rate, growth of 10 dB per
// release time. At 75 ms and 44.1 kHz dt is 0.02268 ms, and 10^(0.5 x 0.02268 / 75) - 1 is about
// 0.000348. A zero time is floored at 1e-10 to avoid the division by zero, and the result is
// capped at 1, a doubling per sample.
double ReleaseRateOf(double upspeed_ms, double sr) {
    const double dt = sr < 1.0 ? 1000.0 : 1000.0 / sr;
    return std::min(std::pow(10.0, 0.5 * dt / std::max(upspeed_ms, 1e-10)) - 1.0, 1.0);
}

// The coefficient a for which (1 - a)^n = 0.17 after n samples, where n is the attack time times
// the rate. For 30 ms at 44.1 kHz n is 1323 and a is about 0.00134. When the product of
// milliseconds and rate is below 1 the coefficient is 1, which also keeps a zero time out of the
// divisor.
double AttackCoefOf(double ms, double sr) {
    const double d = ms * sr;
    return d < 1.0 ? 1.0 : 1.0 - std::pow(0.17, 1000.0 / d);
}

// Owns the buffers, curves and tables that prm points into. Each buffer holds two rows, and
// channel ch starts at ch * kEnvelopeRow. The curves and tables hold no values until Configure has
// run, so call it before handing prm to a kernel.
struct Engine {
    std::vector<float> band, level, peak, envelope, staged_gain, staged_limit;
    float gain_curve[kEnvelopeCurveEntries], knee_curve[kEnvelopeCurveEntries];
    float atk[kRatioTableEntries], rel[kRatioTableEntries], fatk[kRatioTableEntries], frel[kRatioTableEntries];
    BandEnvelopeKernelParams prm;

    // The vectors get their full size here and are not resized afterwards. That matters because
    // prm keeps raw pointers from data(), and a reallocation would leave those pointers dangling.
    Engine()
        : band(2 * kEnvelopeRow), level(2 * kEnvelopeRow), peak(2 * kEnvelopeRow), envelope(2 * kEnvelopeRow),
          staged_gain(2 * kEnvelopeRow), staged_limit(2 * kEnvelopeRow) {
        prm.band_signal = band.data();
        prm.staged_gain = staged_gain.data();
        prm.staged_limit = staged_limit.data();
        prm.level_buffer = level.data();
        prm.peak_buffer = peak.data();
        prm.envelope_buffer = envelope.data();
        prm.gain_curve = gain_curve;
        prm.knee_curve = knee_curve;
        prm.attack_ratio_table = atk;
        prm.release_ratio_table = rel;
        prm.fast_attack_ratio_table = fatk;
        prm.fast_release_ratio_table = frel;
    }
    // A copied Engine would carry pointers into the source object's arrays and vectors, so it
    // would read and write the wrong storage, or freed storage once the source is gone. Fixtures
    // that hold an Engine become non-copyable as well.
    Engine(const Engine&) = delete;

    // Derives the curves, rates and tables from one Settings value. It can be called again on the
    // same Engine because it overwrites what it sets, but edits a test made to a curve or table by
    // hand are lost.
    void Configure(const Settings& s) {
        const double sr = s.sample_rate;
        // The exponent turns a level excess into a gain: (T / x)^e. Ratio 4 gives 0.75, so a level
        // at twice the threshold has the gain 0.5^0.75 = 0.595. Ratios below 1 are raised to 1,
        // which gives e = 0 and a flat gain of 1.
        const float e = 1.0f - 1.0f / std::max(s.ratio, 1.0f);
        const float T = s.threshold;
        // f is the knee width as a linear factor, 0.501 for 6 dB. The knee runs from T * f to T /
        // f, and a negative width is treated as 0, where both ends fall on T.
        const float f = static_cast<float>(std::pow(10.0, -0.05 * std::max(s.knee, 0.0f)));
        const float K = T / f;
        for (int n = 0; n < kEnvelopeCurveEntries; n++) {
            // The index is T / x scaled by 128, so entry 128 belongs to a level at the threshold
            // and entry 0 to an infinitely loud one. With e = 0 the first entry is still 1,
            // because pow(0, 0) is 1.
            gain_curve[n] = std::pow(n / 128.0f, e);
            // The knee curve is spaced evenly in level from 0 to the knee top K, unlike the gain
            // curve, which is spaced in T / x. Entry 128 therefore sits exactly at K.
            const float x = K * n / 128.0f;
            // 8.685889 converts a natural logarithm to decibels, so c * log(x / T) is the distance
            // from the threshold in knee widths. A zero knee has f == 1 and takes the constant
            // instead, which avoids dividing by s.knee.
            const float c = f == 1.0f ? -1e6f : 8.685889f / s.knee;
            // t falls from 1 at the bottom of the knee to 0 at its top. At n = 0 the logarithm is
            // minus infinity, and the two clamps bring the result back into range before the power
            // below is taken.
            const float t = std::min(std::max(1.0f - c * std::log(x / T), 0.0f), 2.0f) / 2.0f;
            const float p = std::pow(t, 1.0f - t / std::sqrt(2.0f));
            // Level 0 has no finite T / x, so it takes 1, the gain of a level that is not reduced.
            const float first = n == 0 ? 1.0f : T / x;
            // At the knee top t and p are 0 and the value is f^e, which equals the gain curve at
            // the same level, so the two curves meet without a jump. For ratio 4 and 6 dB that is
            // 0.501^0.75, about 0.596. At the knee bottom p is 1 and the gain is 1.
            knee_curve[n] = std::pow(std::min(first, (1.0f - p) * f + p), e);
        }
        // Rates and tables from the engine's own set-up.
        EnvelopeRateInputs in;
        in.sample_rate = s.sample_rate;
        in.upspeed = s.upspeed;
        in.fast_release_faster = s.fast_release_faster;
        in.continuous_release = s.continuous_release;
        in.downspeed = s.downspeed;
        in.fast_attack_faster = s.fast_attack_faster;
        in.clip_release = s.clip_release;
        const EnvelopeRates r = ComputeEnvelopeRates(in);
        BandEnvelopeKernelArgs& a = prm.args;
        a.output_gain = s.output_gain;
        // The ramp needs the brake time to climb by 1: 30 ms at 44.1 kHz gives 1 / 1323 per
        // sample. A brake of 0 would divide by zero, so it takes the full step of 1 instead.
        a.ramp_step = s.brake == 0.0f ? 1.0f : static_cast<float>(1000.0 / (sr * s.brake));
        // The reciprocal lets the kernel multiply instead of divide. For a gate of 0 or less a
        // very large finite scale stands in for infinity, so that a zero level times the scale
        // stays 0 and does not become NaN.
        a.gate_scale = s.gate <= 0.0f ? 1e12f : 1.0f / s.gate;
        a.threshold_level = T;
        a.knee_low = T * f;
        a.knee_high = K;
        // These two rates must be stored before the release tables are filled further down,
        // because the fill calls read them back from the argument block.
        a.release_rate = r.blend_release;
        a.fast_release_rate = r.fast_blend_release;
        FillEnvelopeAttackTable(atk, r.attack_rate, s.attack_gamma);
        FillEnvelopeAttackTable(fatk, r.fast_attack_rate, s.attack_gamma);
        FillEnvelopeReleaseTable(rel, a.release_rate, s.release_gamma);
        FillEnvelopeReleaseTable(frel, a.fast_release_rate, s.release_gamma);
        prm.sample_rate = s.sample_rate;
        // With a scale of 1 the ceiling Z equals the clip setting, so tests can compare the output
        // with s.clip directly.
        prm.ceiling_scale = 1.0f;
        prm.ceiling_recovery = r.limiter_release;
        prm.fixed_release_rate = r.fixed_release;
        prm.fast_fixed_release_rate = r.fast_fixed_release;
        // Here the two blend settings change names: dynamic_rise becomes the weight and
        // constant_to_1 the pull. The defaults 0.7 and 0.3 lie on the BlendRel side of the
        // selector's edges at 0.98 and 0.02.
        prm.release_blend_weight = s.dynamic_rise;
        prm.release_blend_pull = s.constant_to_1;
        prm.clip = s.clip;
        prm.limiter_attack_distortion = s.limiter_attack_distortion;
        prm.up_travel_factor = s.up_travel_factor;
        prm.feedback = s.feedback;
        prm.continuous_release = s.continuous_release;
        prm.fast_attack_ratio = s.fast_attack_ratio;
        prm.fast_enable_minimum_drop = s.fast_enable_minimum_drop;
    }

    // Band signal x, detector level |x|, peak buffer cleared (as a band core would).
    void Load(int ch, const float* x, int n) {
        // Only the first n samples of the channel's row are written. The other channel's row and
        // the tail beyond n keep their contents, and n = 0 touches nothing.
        for (int i = 0; i < n; i++) {
            band[ch * kEnvelopeRow + i] = x[i];
            level[ch * kEnvelopeRow + i] = std::fabs(x[i]);
            peak[ch * kEnvelopeRow + i] = 0.0f;
        }
    }
};

// Settings that make a member's own law, detector and blend active.
Settings SettingsFor(const BandEnvelopeFlags& f) {
    Settings s;
    // The exact values 0 and 1 belong to the pure detectors and laws, and a value between them to
    // the mixed ones, the same split that SelectBandEnvelopeFlags makes. The blend and the fast
    // path stay at their defaults, since the flags handed to the kernel decide those.
    s.feedback = f.detector == EnvDetector::Ff ? 0.0f : f.detector == EnvDetector::Fb ? 1.0f : 0.4f;
    s.continuous_release = f.law == EnvReleaseLaw::ProgRel ? 0.0f : f.law == EnvReleaseLaw::FixedRel ? 1.0f : 0.35f;
    return s;
}

// Compares the representation, not the value: two NaNs with the same bits count as equal, and +0
// differs from -0. The == operator would answer the other way round in both cases.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult SameState(const BandEnvelopeChannelState& a, const BandEnvelopeChannelState& b) {
    // The two lists must name the same fields in the same order, since they are compared by
    // position and a failure reports just the index: slot 3, for example, is ceiling_gain. A float
    // added to the channel state has to be entered in both. The reference_fallbacks counter is
    // left out and is checked by the dispatch test.
    const float fa[] = {a.gain_state, a.release_ramp, a.release_accum, a.ceiling_gain, a.fast_gain_state,
                        a.fast_release_ramp, a.fast_release_accum, a.fast_blend_hold, a.fast_gain_block_start,
                        a.last_gain, a.applied_gain, a.ceiling_meter};
    const float fb[] = {b.gain_state, b.release_ramp, b.release_accum, b.ceiling_gain, b.fast_gain_state,
                        b.fast_release_ramp, b.fast_release_accum, b.fast_blend_hold, b.fast_gain_block_start,
                        b.last_gain, b.applied_gain, b.ceiling_meter};
    for (size_t i = 0; i < sizeof fa / sizeof fa[0]; i++)
        if (!SameBits(fa[i], fb[i])) return ::testing::AssertionFailure() << "state slot " << i << ": " << fa[i] << " vs " << fb[i];
    // The integer fields and the histogram are compared exactly. The dither seed is included
    // because a differing seed would show in the histogram only in some later call.
    if (a.ceiling_meter_restart != b.ceiling_meter_restart || a.dither_seed != b.dither_seed ||
        a.gain_histogram_count != b.gain_histogram_count ||
        std::memcmp(a.gain_histogram, b.gain_histogram, sizeof a.gain_histogram) != 0)
        return ::testing::AssertionFailure() << "meter restart, dither or histogram differ";
    // The fast buffers are compared over their whole length, so contents beyond the current block
    // must agree as well.
    if (std::memcmp(a.fast_blend_buffer, b.fast_blend_buffer, sizeof a.fast_blend_buffer) != 0 ||
        std::memcmp(a.fast_gain_buffer, b.fast_gain_buffer, sizeof a.fast_gain_buffer) != 0)
        return ::testing::AssertionFailure() << "fast buffers differ";
    return ::testing::AssertionSuccess();
}

// ---- Member list from the data file ----

struct Row {
    // One entry of the data file. Its enums come from band_envelope_table and are separate types
    // from the kernel's EnvDetector and EnvReleaseLaw; FlagsOf makes the conversion.
    const char* name;
    band_envelope_table::Det det;
    band_envelope_table::Law law;
    band_envelope_table::Stage staging;
    band_envelope_table::Path paths;
    band_envelope_table::Blend blend;
    band_envelope_table::ClampV clamp;
};

// Reads the member list by expanding the data file with a local definition of its macro, so the
// tests see the same rows the file lists, without a second copy to maintain. The using directive
// lets the bare enumerator names in the file resolve.
std::vector<Row> DefRows() {
    using namespace band_envelope_table;
    return {
#define KV_BE_MEMBER(name, det, law, staging, paths, blend, clamp) {name, det, law, staging, paths, blend, clamp},
#include <kernels/band_envelope_direct.def>
#undef KV_BE_MEMBER
    };
}

// The casts rely on the table enums and the kernel enums having the same numeric order. The blend
// comes in as a parameter because an AnyBlend row stands for two flag sets and cannot say by
// itself which one is meant.
BandEnvelopeFlags FlagsOf(const Row& r, bool blend_rel) {
    BandEnvelopeFlags f;
    f.detector = static_cast<EnvDetector>(r.det);
    f.law = static_cast<EnvReleaseLaw>(r.law);
    f.staged = r.staging == band_envelope_table::Staged;
    f.dual = r.paths == band_envelope_table::Dual;
    f.blend_rel = blend_rel;
    f.clamp = r.clamp == band_envelope_table::Clamp;
    return f;
}

// Rebuilds a member's name, for instance
// BandEnvelopeKernel<Fb,ProgRel,Direct,Single,BlendRel,Clamp>. The name arrays are indexed by
// enumerator value, so their order must follow the enums. The blend is passed as text because a
// bool cannot express AnyBlend.
std::string NameOf(const BandEnvelopeFlags& f, const char* blend) {
    const char* det[] = {"Ff", "Fb", "FbMix"};
    const char* law[] = {"ProgRel", "FixedRel", "MixRel"};
    return std::string("BandEnvelopeKernel<") + det[static_cast<int>(f.detector)] + "," +
           law[static_cast<int>(f.law)] + "," + (f.staged ? "Staged" : "Direct") + "," +
           (f.dual ? "Dual" : "Single") + "," + blend + "," + (f.clamp ? "Clamp" : "NoClamp") + ">";
}

// Params whose selector fields choose exactly the flags f (staging request 0).
void SelectFields(BandEnvelopeKernelParams& p, const BandEnvelopeFlags& f) {
    // A detector or law that is neither pure value is a mix, so 0.5 stands for any setting off the
    // two exact points.
    p.feedback = f.detector == EnvDetector::Ff ? 0.0f : f.detector == EnvDetector::Fb ? 1.0f : 0.5f;
    p.continuous_release = f.law == EnvReleaseLaw::ProgRel ? 0.0f : f.law == EnvReleaseLaw::FixedRel ? 1.0f : 0.5f;
    // A lookahead above 0 also asks for staging, so it is held at 0 and force_staging alone
    // decides that flag.
    p.lookahead = 0.0f;
    p.force_staging = f.staged ? 1 : 0;
    p.fast_attack_on = f.dual ? 1 : 0;
    // The weight is parked on its edge, 0.98, where it does not turn the blend on. The pull then
    // decides alone: 0.02 is still off and 0.021 is on.
    p.release_blend_pull = f.blend_rel ? 0.021f : 0.02f;
    p.release_blend_weight = 0.98f;
    p.limit_before_compress = f.clamp ? 1 : 0;
}

TEST(BandEnvelopeMembers, DataFileListsSixtySevenDistinctDirectMembersNamedByTheirFlags) {
    const std::vector<Row> rows = DefRows();
    ASSERT_EQ(rows.size(), 67u);
    std::set<std::string> names;
    // The set drops duplicates, so comparing its size with the row count after the loop proves
    // that the names are distinct.
    for (const Row& r : rows) {
        names.insert(r.name);
        EXPECT_EQ(r.staging, band_envelope_table::Direct) << r.name;
        const char* blend = r.blend == band_envelope_table::AnyBlend ? "AnyBlend"
                            : r.blend == band_envelope_table::BlendRel ? "BlendRel" : "PureProg";
        // The false passed to FlagsOf has no effect on the name, because NameOf takes the blend
        // from its text argument.
        EXPECT_EQ(NameOf(FlagsOf(r, false), blend), r.name);
        // One member can serve both blend values only where the blend does not influence the
        // result. That holds for the fixed law, as the twin test further down checks on real
        // output.
        if (r.blend == band_envelope_table::AnyBlend) {
            EXPECT_EQ(r.law, band_envelope_table::FixedRel) << r.name;
        }
    }
    EXPECT_EQ(names.size(), rows.size());
    size_t count = 0;
    BandEnvelopeDirectMembers(count);
    EXPECT_EQ(count, 72u);  // 67 rows, eight of them serving both blend values
}

TEST(BandEnvelopeMembers, EveryRowIsReachedThroughTheSelectorAndEveryDirectTupleHasAMember) {
    for (const Row& r : DefRows()) {
        for (int b = 0; b < 2; b++) {
            // A row tied to one blend is visited once, by comparing its enumerator with 0 or 1. An
            // AnyBlend row is visited twice and must be found under both keys.
            if (r.blend != band_envelope_table::AnyBlend && static_cast<int>(r.blend) != b) continue;
            BandEnvelopeKernelParams p;
            SelectFields(p, FlagsOf(r, b == 1));
            // The whole path is walked: fields to flags, flags to key, key to member and name. A
            // row that the selector could not produce would fail at the key comparison even though
            // its member is compiled.
            const BandEnvelopeFlags sel = SelectBandEnvelopeFlags(p, 0);
            const uint32_t key = PackBandEnvelopeFlags(sel);
            EXPECT_EQ(key, PackBandEnvelopeFlags(FlagsOf(r, b == 1))) << r.name;
            ASSERT_NE(FindBandEnvelopeMember(key), nullptr) << r.name;
            EXPECT_STREQ(BandEnvelopeMemberName(key), r.name);
        }
    }
    int direct = 0, staged = 0;
    for (uint32_t key = 0; key < kBandEnvelopeKeyCount; key++) {
        const BandEnvelopeFlags f = UnpackBandEnvelopeFlags(key);
        // The detector occupies the lowest two bits of the key and the law the next two. Each has
        // three values, so the bit pattern 3 describes no kernel and is skipped.
        if ((key & 3u) == 3u || ((key >> 2) & 3u) == 3u) continue;
        // Packing the unpacked flags must return the same key, or two flag sets could share a
        // table slot.
        ASSERT_EQ(PackBandEnvelopeFlags(f), key);
        if (f.staged) {
            // Every staged tuple has a compiled member too.
            EXPECT_NE(FindBandEnvelopeMember(key), nullptr) << key;
            staged++;
        } else {
            EXPECT_NE(FindBandEnvelopeMember(key), nullptr) << key;
            direct++;
        }
    }
    // Three detectors, three laws and three further yes/no flags (paths, blend, clamp) make 3 x 3
    // x 2 x 2 x 2 = 72 tuples for each staging value.
    EXPECT_EQ(direct, 72);
    EXPECT_EQ(staged, 72);
}

// The first numbers are the settings in the order the rows fill them, and the fields from det
// onwards are the flags expected from them. The request byte is not a kernel parameter field but
// the second argument of the selector.
struct SelectCase {
    const char* what;
    float feedback, continuous_release, lookahead;
    uint8_t force, request, fast_on, limit;
    float pull, weight;
    EnvDetector det;
    EnvReleaseLaw law;
    bool staged, dual, blend_rel, clamp;
};

// The comparisons are exact: feedback 0 is Ff, exactly 1 is Fb, and the rest, including 0.9999,
// the float just above 1 and NaN, is the mix. The on/off bytes are tested at bit 0, so a value of
// 2 leaves force and fast off, while a staging request of 2 does stage.
TEST(BandEnvelopeSelect, DecidesEachFlagFromItsSettingWithExactComparisons) {
    const float nan = std::nanf("");
    const SelectCase cases[] = {
        {"all off", 0, 0, 0, 0, 0, 0, 0, 0.0f, 1.0f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, false, false, false},
        {"feedback 1", 1, 0, 0, 0, 0, 0, 0, 0.0f, 1.0f, EnvDetector::Fb, EnvReleaseLaw::ProgRel, false, false, false, false},
        {"feedback 0.5", 0.5f, 0, 0, 0, 0, 0, 0, 0.0f, 1.0f, EnvDetector::FbMix, EnvReleaseLaw::ProgRel, false, false, false, false},
        {"feedback 1.0000001", 1.0000001f, 0, 0, 0, 0, 0, 0, 0.0f, 1.0f, EnvDetector::FbMix, EnvReleaseLaw::ProgRel, false, false, false, false},
        {"feedback 0.9999", 0.9999f, 0, 0, 0, 0, 0, 0, 0.0f, 1.0f, EnvDetector::FbMix, EnvReleaseLaw::ProgRel, false, false, false, false},
        {"feedback NaN", nan, 0, 0, 0, 0, 0, 0, 0.0f, 1.0f, EnvDetector::FbMix, EnvReleaseLaw::ProgRel, false, false, false, false},
        {"release 1", 0, 1, 0, 0, 0, 0, 0, 0.0f, 1.0f, EnvDetector::Ff, EnvReleaseLaw::FixedRel, false, false, false, false},
        {"release 0.9999", 0, 0.9999f, 0, 0, 0, 0, 0, 0.0f, 1.0f, EnvDetector::Ff, EnvReleaseLaw::MixRel, false, false, false, false},
        {"request 2", 0, 0, 0, 0, 2, 0, 0, 0.0f, 1.0f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, true, false, false, false},
        {"lookahead", 0, 0, 0.1f, 0, 0, 0, 0, 0.0f, 1.0f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, true, false, false, false},
        {"force bit 1 only", 0, 0, 0, 2, 0, 0, 0, 0.0f, 1.0f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, false, false, false},
        {"force", 0, 0, 0, 1, 0, 0, 0, 0.0f, 1.0f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, true, false, false, false},
        {"fast on", 0, 0, 0, 0, 0, 1, 0, 0.0f, 1.0f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, true, false, false},
        {"fast bit 1 only", 0, 0, 0, 0, 0, 2, 0, 0.0f, 1.0f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, false, false, false},
        {"blend edge 0.02/0.98", 0, 0, 0, 0, 0, 0, 0, 0.02f, 0.98f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, false, false, false},
        {"pull 0.021", 0, 0, 0, 0, 0, 0, 0, 0.021f, 0.98f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, false, true, false},
        {"weight 0.97", 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.97f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, false, true, false},
        {"clamp", 0, 0, 0, 0, 0, 0, 1, 0.0f, 1.0f, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, false, false, true},
    };
    for (const SelectCase& c : cases) {
        BandEnvelopeKernelParams p;
        p.feedback = c.feedback;
        p.continuous_release = c.continuous_release;
        p.lookahead = c.lookahead;
        p.force_staging = c.force;
        p.fast_attack_on = c.fast_on;
        p.limit_before_compress = c.limit;
        p.release_blend_pull = c.pull;
        p.release_blend_weight = c.weight;
        const BandEnvelopeFlags f = SelectBandEnvelopeFlags(p, c.request);
        EXPECT_EQ(f.detector, c.det) << c.what;
        EXPECT_EQ(f.law, c.law) << c.what;
        EXPECT_EQ(f.staged, c.staged) << c.what;
        EXPECT_EQ(f.dual, c.dual) << c.what;
        EXPECT_EQ(f.blend_rel, c.blend_rel) << c.what;
        EXPECT_EQ(f.clamp, c.clamp) << c.what;
    }
}

// ---- Members against the reference build ----

enum class Input { Random, Silent, Dc, Square };

// The same kind, length and seed give the same samples within one build, which is what the
// comparisons of two runs need. The standard does not fix the algorithm of
// uniform_real_distribution, so the actual figures can differ between libraries and no test should
// hard-code them.
std::vector<float> MakeInput(Input kind, int n, uint32_t seed) {
    std::vector<float> x(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < n; i++) {
        switch (kind) {
            case Input::Random: {
                // Quiet passages with loud bursts, so attacks, releases, the
                // ceiling and the fast path all act.
                const float amp = ((i / 300) % 3 == 2) ? 60000.0f : 2000.0f;
                // Samples 600 to 899, 1500 to 1799 and so on are loud. The quiet amplitude of 2000
                // is below the default knee, and the loud one of 60000 is above both the threshold
                // and the clip of 20000.
                x[i] = amp * u(rng);
                break;
            }
            case Input::Silent: x[i] = 0.0f; break;
            case Input::Dc: x[i] = 30000.0f; break;
            case Input::Square: x[i] = ((i / 50) & 1) ? 32767.0f : -32768.0f; break;
        }
    }
    return x;
}

// The rows of successive blocks are appended one after another, overlap included, so three blocks
// of 512 give 1536 values per vector. The state sits on the heap because it contains whole
// buffers, and the unique_ptr makes the result movable but not copyable.
struct RunResult {
    std::vector<float> band, peak, envelope;
    std::unique_ptr<BandEnvelopeKernelState> st;
};

// Three overlapping blocks of one channel, each block starting where the
// previous one saved (sample M), the way the engine presents them.
template <class Call>
RunResult RunBlocks(const Settings& s, Input kind, int ch, Call call) {
    // The engine is local, so two calls with equal settings start from equal buffers and tables. A
    // difference between their results can then only come from the kernel passed as call.
    Engine eng;
    eng.Configure(s);
    RunResult r;
    r.st = std::make_unique<BandEnvelopeKernelState>();
    // Starting away from 1 makes the first block begin with a gain that has to move, even on
    // silent input.
    r.st->channel[ch].gain_state = 0.7f;
    const int N = 512;
    const uint32_t overlap = 128;
    const std::vector<float> x = MakeInput(kind, 4 * N, 7u + ch);
    eng.prm.block_length = N;
    eng.prm.overlap_length = overlap;
    for (int b = 0; b < 3; b++) {
        // Block b starts at sample b * 384, that is at 0, 384 and 768. The last 128 samples of a
        // block are presented again at the head of the next, which continues from the state saved
        // at sample 384.
        eng.Load(ch, x.data() + b * (N - overlap), N);
        // The flag is raised for the second block only, so one run covers the meter both carried
        // on and restarted.
        if (b == 1) r.st->channel[ch].ceiling_meter_restart = 1;
        // The callable receives the engine's own parameter block. Changes it makes there, as the
        // dispatch test does, remain in place for the following blocks.
        call(eng.prm, *r.st, ch);
        r.band.insert(r.band.end(), eng.band.begin() + ch * kEnvelopeRow, eng.band.begin() + ch * kEnvelopeRow + N);
        r.peak.insert(r.peak.end(), eng.peak.begin() + ch * kEnvelopeRow, eng.peak.begin() + ch * kEnvelopeRow + N);
        r.envelope.insert(r.envelope.end(), eng.envelope.begin() + ch * kEnvelopeRow,
                          eng.envelope.begin() + ch * kEnvelopeRow + N);
    }
    return r;
}

TEST(BandEnvelopeMembers, EveryMemberEqualsTheReferenceBuildBitForBit) {
    size_t count = 0;
    const BandEnvelopeMember* members = BandEnvelopeDirectMembers(count);
    // Bit-for-bit equality would also hold if the interesting paths were never entered. These two
    // flags record that the fast blend and the ceiling really acted somewhere in the loop.
    bool saw_blend = false, saw_ceiling = false;
    for (size_t m = 0; m < count; m++) {
        const BandEnvelopeFlags f = UnpackBandEnvelopeFlags(members[m].key);
        const Settings s = SettingsFor(f);
        for (Input kind : {Input::Random, Input::Silent, Input::Dc, Input::Square}) {
            // The channel alternates with member and input, so each member meets both channels,
            // with two of the four inputs on each.
            const int ch = (m + static_cast<int>(kind)) & 1;
            RunResult got = RunBlocks(s, kind, ch, [&](const BandEnvelopeKernelParams& p, BandEnvelopeKernelState& st,
                                                       int c) { members[m].fn(f, p, st, c, 0); });
            RunResult want = RunBlocks(s, kind, ch, [&](const BandEnvelopeKernelParams& p, BandEnvelopeKernelState& st,
                                                        int c) { BandEnvelopeReferenceKernel(f, p, st, c); });
            const std::string what = std::string(members[m].name) + " input " + std::to_string(static_cast<int>(kind));
            ASSERT_EQ(0, std::memcmp(got.band.data(), want.band.data(), got.band.size() * sizeof(float))) << what;
            ASSERT_EQ(0, std::memcmp(got.peak.data(), want.peak.data(), got.peak.size() * sizeof(float))) << what;
            ASSERT_EQ(0, std::memcmp(got.envelope.data(), want.envelope.data(), got.envelope.size() * sizeof(float)))
                << what;
            ASSERT_TRUE(SameState(got.st->channel[ch], want.st->channel[ch])) << what;
            // Two builds could agree on NaN, since the comparison above is by bytes, so finiteness
            // needs its own check.
            for (float v : got.band) ASSERT_TRUE(std::isfinite(v)) << what;
            if (f.dual && kind == Input::Random) {
                for (int i = 0; i < 512; i++) saw_blend = saw_blend || got.st->channel[ch].fast_blend_buffer[i] > 0.0f;
            }
            saw_ceiling = saw_ceiling || got.st->channel[ch].ceiling_meter < 1.0f;
        }
    }
    // The inputs reach the fast blend and the ceiling limiter.
    EXPECT_TRUE(saw_blend);
    EXPECT_TRUE(saw_ceiling);
}

TEST(BandEnvelopeMembers, FixedReleaseTwinsAndDetectorsAgreeWhereTheyMust) {
    // Members that differ only in the blend under FixedRel give identical output
    // for any blend settings.
    for (const auto det : {EnvDetector::Ff, EnvDetector::Fb, EnvDetector::FbMix}) {
        for (int dual = 0; dual < 2; dual++) {
            for (int clamp = 0; clamp < 2; clamp++) {
                BandEnvelopeFlags f;
                f.detector = det;
                f.law = EnvReleaseLaw::FixedRel;
                f.dual = dual;
                f.clamp = clamp;
                BandEnvelopeFlags g = f;
                g.blend_rel = true;
                // Both runs share one Settings value with the blend moved away from its defaults.
                // Only the blend_rel flag differs between them, so a fixed-law member that read
                // the blend would show up here.
                Settings s = SettingsFor(f);
                s.dynamic_rise = 0.2f;
                s.constant_to_1 = 0.8f;
                auto a = RunBlocks(s, Input::Random, 0, [&](auto& p, auto& st, int c) {
                    FindBandEnvelopeMember(PackBandEnvelopeFlags(f))(f, p, st, c, 0);
                });
                auto b = RunBlocks(s, Input::Random, 0, [&](auto& p, auto& st, int c) {
                    FindBandEnvelopeMember(PackBandEnvelopeFlags(g))(g, p, st, c, 0);
                });
                ASSERT_EQ(0, std::memcmp(a.band.data(), b.band.data(), a.band.size() * sizeof(float)));
                ASSERT_TRUE(SameState(a.st->channel[0], b.st->channel[0]));
            }
        }
    }
    // The follower works on the raw levels: the envelopes are the same for all
    // three detectors.
    RunResult env[3];
    // The reference kernel is used with each detector's own feedback value. Peak and envelope must
    // match across detectors because the gain weighting comes in after the follower.
    for (int d = 0; d < 3; d++) {
        BandEnvelopeFlags f;
        f.detector = static_cast<EnvDetector>(d);
        env[d] = RunBlocks(SettingsFor(f), Input::Random, 1, [&](auto& p, auto& st, int c) {
            BandEnvelopeReferenceKernel(f, p, st, c);
        });
    }
    EXPECT_EQ(env[0].peak, env[1].peak);
    EXPECT_EQ(env[0].envelope, env[2].envelope);
    // The counterpart of the two equalities: the detector setting does change the audio, so the
    // equal envelopes are not the result of three identical runs.
    EXPECT_NE(env[0].band, env[1].band);
}

TEST(BandEnvelopeDispatch, StagedTuplesRunTheirMemberAndCountNoFallback) {
    for (const bool dual : {false, true}) {
        Settings s;
        s.feedback = 0.5f;
        BandEnvelopeFlags f;
        f.detector = EnvDetector::FbMix;
        f.staged = true;
        f.dual = dual;
        f.blend_rel = true;
        uint64_t calls = 0;
        auto got = RunBlocks(s, Input::Random, 1, [&](BandEnvelopeKernelParams& p, auto& st, int c) {
            // SelectFields also writes edge values for the blend, so the following lines restore
            // the figures Configure had set. Otherwise this run and the reference run would
            // compute with different weights.
            SelectFields(p, f);
            p.feedback = 0.5f;
            // With the force bit cleared, the request byte of 2 passed to the dispatcher is the
            // sole reason for staging.
            p.force_staging = 0;
            p.release_blend_pull = s.constant_to_1;
            p.release_blend_weight = s.dynamic_rise;
            BandEnvelopeDispatch(p, st, c, 2);
            calls++;
        });
        EXPECT_GT(calls, 0u);
        EXPECT_EQ(got.st->channel[1].reference_fallbacks, 0u);
        EXPECT_EQ(got.st->channel[0].reference_fallbacks, 0u);
        // A request byte of 2 is a staging request: the caller applies.
        auto want = RunBlocks(s, Input::Random, 1, [&](BandEnvelopeKernelParams& p, auto& st, int c) {
            BandEnvelopeReferenceKernel(f, p, st, c, 1);
        });
        EXPECT_EQ(0, std::memcmp(got.band.data(), want.band.data(), got.band.size() * sizeof(float)));
    }
    // A direct tuple runs its member and counts nothing.
    Settings s;
    auto direct = RunBlocks(s, Input::Square, 0, [&](BandEnvelopeKernelParams& p, auto& st, int c) {
        BandEnvelopeDispatch(p, st, c, 0);
    });
    EXPECT_EQ(direct.st->channel[0].reference_fallbacks, 0u);
}


// ---- Peak follower ----

TEST(BandEnvelopePeakFollower, WorkedExampleBackwardAndForwardEnvelopes) {
    // A single level of 1000 at sample 10 makes both passes readable by hand with the decay 0.98.
    // The second round puts a NaN into the level and another into the peak input, and neither may
    // spread.
    const float nan = std::nanf("");
    for (const bool with_nan : {false, true}) {
        float level[16] = {}, peak[16] = {}, env[16];
        level[10] = 1000.0f;
        if (with_nan) {
            level[5] = nan;
            peak[12] = nan;
        }
        PeakFollower(level, env, peak, 16, 0.98f);
        for (int i = 0; i < 16; i++) {
            // The envelope looks ahead: it rises toward the peak, from 817.1 at sample 0 to 1000
            // at sample 10, and is 0 after it.
            double e = i <= 10 ? 1000.0 * std::pow(0.98, 10 - i) : 0.0;
            // The forward pass starts from the first envelope value and decays from there: 817.1 x
            // 0.98 = 800.7 at sample 0. It does not follow the rising envelope, but jumps to 1000
            // when the level itself arrives at sample 10, and then decays again.
            double p = i < 10 ? 1000.0 * std::pow(0.98, 11 + i) : 1000.0 * std::pow(0.98, i - 10);
            if (with_nan) {
                // A NaN sample costs no decay step. The samples before it are therefore one power
                // of 0.98 higher than without it, for example 833.7 instead of 817.1 at sample 0.
                if (i < 5) e = 1000.0 * std::pow(0.98, 9 - i);
                // The NaN sample itself repeats its neighbour's value, the next one in the
                // backward pass and the previous one in the forward pass. If the NaN had got
                // through, EXPECT_NEAR would fail, since no comparison with NaN is true.
                if (i == 5) e = env[6];
                if (i < 5) p = 1000.0 * std::pow(0.98, 10 + i);
                if (i == 5) p = peak[4];
                if (i >= 6 && i < 10) p = 1000.0 * std::pow(0.98, 9 + i);
            }
            EXPECT_NEAR(env[i], e, 1e-5 * 1000.0) << "envelope " << i << (with_nan ? " nan" : "");
            EXPECT_NEAR(peak[i], p, 1e-5 * 1000.0) << "peak " << i << (with_nan ? " nan" : "");
        }
    }
}

// ---- Gain computer steps ----

struct StepFixture {
    // Runs single gain steps without a block around them. k and cc hold copies of the engine's
    // scalars but pointers to its tables, so an edit to a table entry takes effect at once, while
    // an edit to a rate or level needs Refresh.
    Engine eng;
    CallConsts k{};
    ComputerCoeffs cc{};

    explicit StepFixture(const Settings& s) {
        eng.Configure(s);
        Refresh();
    }
    // Copies the scalars again from the engine. Values a test has written straight into k, such as
    // blend_weight, are overwritten, so such edits must come after the last call.
    void Refresh() {
        const BandEnvelopeKernelArgs& a = eng.prm.args;
        k.curves = Curves{eng.gain_curve, eng.knee_curve, a.knee_low, a.knee_high, a.threshold_level,
                          128.0f / a.knee_high};
        k.ramp_step = a.ramp_step;
        k.gate_scale = a.gate_scale;
        k.up_travel = eng.prm.up_travel_factor;
        k.feedback = eng.prm.feedback;
        k.blend_weight = eng.prm.release_blend_weight;
        k.blend_pull = eng.prm.release_blend_pull;
        // The same ceiling as in a whole call: the clip over the scale, with the scale floored at
        // 0.01 to bound the quotient.
        k.Z = eng.prm.clip / max_num(eng.prm.ceiling_scale, 0.01f);
        cc = ComputerCoeffs{eng.atk, eng.rel, a.release_rate, eng.prm.fixed_release_rate};
    }
    // Each call starts from a new state at gain G, so steps in one test do not influence each
    // other. The clamp is a separate argument, and the tests set it there and not through the
    // flags.
    ComputerState Step(const BandEnvelopeFlags& f, bool clamp, float G, float level, float pk) {
        ComputerState st{G, 1.0f, 0.0f};
        GainStep(f, clamp, k, cc, st, level, pk);
        return st;
    }
};

BandEnvelopeFlags Fl(EnvDetector d, EnvReleaseLaw l = EnvReleaseLaw::ProgRel, bool blend = false) {
    BandEnvelopeFlags f;
    f.detector = d;
    f.law = l;
    f.blend_rel = blend;
    return f;
}

TEST(BandEnvelopeDetectors, LevelsAreWeightedByTheRunningGainAsTheWorkedValuesShow) {
    // Levels 4 and 8 (peak), G 0.5, Z 1, feedback 0.25: release target read at
    // 8 / 4 / 7, attack target at 4 / 2 / 3.5, with the clamp at 2 / 1 / 1.75.
    struct Case {
        EnvDetector det;
        bool clamp;
        float level_as_ff, peak_as_ff;
    };
    // Release-dominated frame: targets above G, so the release target decides.
    Settings rs;
    // The knee now runs from about 4.02 to 63.7. The peaks read at 8 and 7 fall inside it and the
    // one at 4 just below, so the three readings give different targets, all above the gain of
    // 0.5.
    rs.threshold = 16.0f;
    rs.knee = 12.0f;
    rs.clip = 1.0f;
    rs.gate = 0.0f;
    rs.feedback = 0.25f;
    StepFixture rf(rs);
    const Case release_cases[] = {{EnvDetector::Fb, false, 2.0f, 4.0f}, {EnvDetector::FbMix, false, 3.5f, 7.0f}};
    const ComputerState ff8 = rf.Step(Fl(EnvDetector::Ff), false, 0.5f, 4.0f, 8.0f);
    // Each detector is checked against Ff fed with a level already scaled by hand. With G 0.5 and
    // feedback 0.25 the mix weighs a level by 0.75 + 0.25 x 0.5 = 0.875, so 8 is read as 7 and 4
    // as 3.5.
    for (const Case& c : release_cases) {
        const ComputerState got = rf.Step(Fl(c.det), c.clamp, 0.5f, 4.0f, 8.0f);
        const ComputerState want = rf.Step(Fl(EnvDetector::Ff), false, 0.5f, c.level_as_ff, c.peak_as_ff);
        EXPECT_TRUE(SameBits(got.g, want.g)) << static_cast<int>(c.det);
        // Guards against a detector that ignores its weighting: the result must differ from Ff at
        // the unscaled levels.
        EXPECT_NE(got.g, ff8.g);
    }
    // Attack-dominated frame: every target below G, so the attack level decides.
    Settings as;
    // With this low threshold and a ratio of 1000 the target is close to 0.25 / x. Even the lowest
    // reading, 1, gives about 0.25, well below the gain of 0.5, so the step is an attack in each
    // case.
    as.threshold = 0.25f;
    as.knee = 0.0f;
    as.ratio = 1000.0f;
    as.clip = 1.0f;
    as.feedback = 0.25f;
    StepFixture af(as);
    const Case attack_cases[] = {
        {EnvDetector::Ff, false, 4.0f, 8.0f},  {EnvDetector::Fb, false, 2.0f, 8.0f},
        {EnvDetector::FbMix, false, 3.5f, 8.0f}, {EnvDetector::Ff, true, 2.0f, 8.0f},
        {EnvDetector::Fb, true, 1.0f, 8.0f},   {EnvDetector::FbMix, true, 1.75f, 8.0f},
    };
    std::set<float> distinct;
    for (const Case& c : attack_cases) {
        const ComputerState got = af.Step(Fl(c.det), c.clamp, 0.5f, 4.0f, 8.0f);
        const ComputerState want = af.Step(Fl(EnvDetector::Ff), false, 0.5f, c.level_as_ff, 8.0f);
        EXPECT_TRUE(SameBits(got.g, want.g)) << static_cast<int>(c.det) << " clamp " << c.clamp;
        distinct.insert(got.g);
    }
    EXPECT_EQ(distinct.size(), 5u);  // 2 appears twice (Fb unclamped, Ff clamped)
}

TEST(BandEnvelopeGainStep, ClampLimitsTheAttackLevelToTheCeilingOverTheGain) {
    Settings s;
    s.knee = 0.0f;
    s.clip = 10000.0f;
    StepFixture f(s);
    const BandEnvelopeFlags ff = Fl(EnvDetector::Ff);
    // 40,000 x 0.5 > Z: read at Z / G = 20,000.
    EXPECT_TRUE(SameBits(f.Step(ff, true, 0.5f, 40000.0f, 40000.0f).g, f.Step(ff, false, 0.5f, 20000.0f, 40000.0f).g));
    // Shows that the clamp really changed the step, and that the equality above is not due to both
    // levels sharing one target.
    EXPECT_NE(f.Step(ff, true, 0.5f, 40000.0f, 40000.0f).g, f.Step(ff, false, 0.5f, 40000.0f, 40000.0f).g);
    // 15,000 x 0.5 <= Z: unchanged.
    EXPECT_TRUE(SameBits(f.Step(ff, true, 0.5f, 15000.0f, 40000.0f).g, f.Step(ff, false, 0.5f, 15000.0f, 40000.0f).g));
}

// Curves with T(x) = 128 / x above x = 128 (linear gain curve, threshold 128),
// and a release table t[n] = 0.001 n, so steps can be read off exactly.
Settings LinearSettings() {
    // A threshold of 128 with no knee puts the knee top at 128 too. Gate and up-travel are set to
    // 0 to keep those mechanisms out of the hand-computed steps.
    Settings s;
    s.threshold = 128.0f;
    s.knee = 0.0f;
    s.gate = 0.0f;
    s.up_travel_factor = 0.0f;
    return s;
}

void MakeLinear(StepFixture& f, float fixed_rate) {
    // Replacing the curve by a straight line makes the target exactly 128 / x, the limit of an
    // infinite ratio: a level of 160 gives 0.8 and 256 gives 0.5.
    for (int n = 0; n < kEnvelopeCurveEntries; n++) f.eng.gain_curve[n] = n / 128.0f;
    // The table index is 64 times the ratio of target to gain, so a ratio of 2 reads entry 128, a
    // rate of 0.128.
    for (int n = 0; n < kRatioTableEntries; n++) f.eng.rel[n] = 0.001f * n;
    f.eng.prm.fixed_release_rate = fixed_rate;
    f.eng.prm.args.release_rate = 0.05f;
    // Needed because the two rates above were changed in the engine after the constructor had
    // copied them.
    f.Refresh();
}

TEST(BandEnvelopeReleaseLaws, HoldMixedGrowthBlendIndexAndFixedCap) {
    StepFixture f(LinearSettings());
    MakeLinear(f, 0.01f);
    // Release target 0.5 (peak 256), attack target 0.8 (level 160), G 0.6.
    const ComputerState prog = f.Step(Fl(EnvDetector::Ff, EnvReleaseLaw::ProgRel), false, 0.6f, 160.0f, 256.0f);
    // The gain of 0.6 is above the release target of 0.5 and below the attack target of 0.8, so
    // neither direction applies and the value must come back bit for bit.
    EXPECT_EQ(prog.g, 0.6f);  // hold
    // The mixed law has no hold: where the programme part stands still, the fixed rate of 0.01
    // still raises the gain, from 0.6 to 0.606.
    const ComputerState mix = f.Step(Fl(EnvDetector::Ff, EnvReleaseLaw::MixRel), false, 0.6f, 160.0f, 256.0f);
    EXPECT_EQ(mix.g, 0.6f * 1.01f);  // the fixed growth alone
    // BlendRel, pull 0.5, weight 1: the table is read at 8/3 (index 170.67).
    f.k.blend_weight = 1.0f;
    f.k.blend_pull = 0.5f;
    // From a gain of 0.25 the target 0.5 is a ratio of 2 and full gain a ratio of 4. A pull of 0.5
    // puts the reading at 8/3, their harmonic mean, so the rate is 0.1707 and the gain moves to
    // about 0.293.
    const BandEnvelopeFlags blend = Fl(EnvDetector::Ff, EnvReleaseLaw::ProgRel, true);
    EXPECT_NEAR(f.Step(blend, false, 0.25f, 160.0f, 256.0f).g, 0.25 * (1.0 + 0.001 * 64.0 * 8.0 / 3.0), 2e-6);
    // Without a pull the plain ratio of 2 is used again, and the gain becomes 0.25 x 1.128 =
    // 0.282.
    f.k.blend_pull = 0.0f;
    EXPECT_NEAR(f.Step(blend, false, 0.25f, 160.0f, 256.0f).g, 0.25 * (1.0 + 0.128), 2e-6);
    // Weight 0.5 mixes the rate term in: s = 0.5 x 0.05 + 0.5 x 0.128.
    f.k.blend_weight = 0.5f;
    EXPECT_NEAR(f.Step(blend, false, 0.25f, 160.0f, 256.0f).g, 0.25 * (1.0 + 0.025 + 0.064), 2e-6);
    // Fixed law: 0.5 with rate 0.01 gives 0.505, 0.995 gives 1, 1.5 is capped.
    const BandEnvelopeFlags fixed = Fl(EnvDetector::Ff, EnvReleaseLaw::FixedRel);
    // A level of 100 is below the threshold of 128, so no reduction is wanted and the gain grows
    // by its fixed factor until it meets 1.
    EXPECT_EQ(f.Step(fixed, false, 0.5f, 100.0f, 100.0f).g, 0.5f * 1.01f);
    EXPECT_EQ(f.Step(fixed, false, 0.995f, 100.0f, 100.0f).g, 1.0f);
    EXPECT_EQ(f.Step(fixed, false, 1.5f, 100.0f, 100.0f).g, 1.0f);
    // A release reaching its target stops there, then grows by the fixed factor.
    f.k.blend_weight = 1.0f;
    // The uncapped step would be 0.49 x 1.065, about 0.522. It is stopped at the target of 0.5
    // first, and the fixed growth then gives 0.505, so the order of cap and growth is visible in
    // the result.
    const ComputerState capped = f.Step(Fl(EnvDetector::Ff, EnvReleaseLaw::MixRel), false, 0.49f, 160.0f, 256.0f);
    EXPECT_EQ(capped.g, 0.5f * 1.01f);
}

TEST(BandEnvelopeGainStep, MendedTableEdgesKneeTopAndFarAttackRatios) {
    // A level just below the knee top whose index rounds to 128 reads the knee
    // curve's last entry (not an extension of its first interval).
    Settings s;
    StepFixture f(s);
    // A steep, simple curve makes a wrong entry easy to see: the last one is 1 - 128 / 400 = 0.68.
    for (int n = 0; n < kEnvelopeCurveEntries; n++) f.eng.knee_curve[n] = 1.0f - n / 400.0f;
    bool found = false;
    // Whether the rounded 128 / kh times a level below kh reaches 128 depends on the bits of kh.
    // The loop therefore tries many knee tops, and the few floats just below each, until one shows
    // the case.
    for (float kh = 9000.0f; kh < 20000.0f && !found; kh += 0.37f) {
        Curves c{f.eng.gain_curve, f.eng.knee_curve, 100.0f, kh, 8192.0f, 128.0f / kh};
        float x = kh;
        for (int j = 0; j < 4 && !found; j++) {
            x = std::nextafter(x, 0.0f);
            if (x * c.knee_scale >= 128.0f) {
                found = true;
                EXPECT_EQ(Target(c, x), f.eng.knee_curve[128]);
            }
        }
    }
    // Without this the test would pass when no such knee top had been found and nothing had been
    // compared.
    EXPECT_TRUE(found);
    // A gain far above its attack target: the extended table would turn the
    // multiplier negative; the attack ends at the target at most.
    for (const float G : {99999.0f, 5000.0f, 50.0f}) {
        // The ratios of gain to target are about 10 million, 500,000 and 5,000, far past the
        // table's end. The product must stay positive, finite and, up to rounding, not below the
        // target.
        const float Tl = 0.01f;
        const float A = AttackMultiplier(f.eng.atk, G, Tl);
        EXPECT_GT(G * A, 0.0f) << G;
        EXPECT_GE(G * A, Tl * 0.9999f) << G;
        EXPECT_TRUE(std::isfinite(G * A)) << G;
    }
    // Inside the table the multiplier is the interpolated entry.
    EXPECT_EQ(AttackMultiplier(f.eng.atk, 2.0f, 1.0f), f.eng.atk[128]);
}

// Past the last table entry the attack factor follows the line through
// entries 638 and 639 while it stays above zero, even where it falls below
// the target's own ratio; beyond its zero it lands on the target.
TEST(BandEnvelopeGainStep, AttackPastTheTableFollowsTheLineUpToItsZero) {
    // With full-strength entries t[n] is 64 / n, so t[638] is about 0.10031 and t[639] about
    // 0.10016. These figures are enough to follow the extended line by hand.
    float t[kRatioTableEntries];
    FillEnvelopeAttackTable(t, 1.0f, 1.0f);  // dm 1: every entry lands on the target
    // G / Ta = 12: x = 768, k = 638, f = 130.
    const float line = t[638] + (t[639] - t[638]) * 130.0f;
    // The line gives about 0.0799 at a ratio of 12, while 1 / 12 is 0.0833. The factor is
    // deliberately checked against the line, not against the target.
    EXPECT_EQ(AttackMultiplier(t, 12.0f, 1.0f), line);
    EXPECT_LT(line, t[639]);
    EXPECT_LT(line, 1.0f / 12.0f);  // past the target, as the line runs
    // The line reaches zero near a ratio of 20; beyond it the gain lands on the target.
    const float zero = (638.0f + t[638] / (t[638] - t[639])) / 64.0f;
    EXPECT_NEAR(zero, 19.95f, 0.05f);
    EXPECT_GT(AttackMultiplier(t, 19.5f, 1.0f), 0.0f);
    EXPECT_LT(AttackMultiplier(t, 19.5f, 1.0f), 0.01f);
    // Past the zero the line would turn the gain negative, so the factor becomes target over gain,
    // which lands on the target exactly.
    EXPECT_EQ(AttackMultiplier(t, 25.0f, 1.0f), 1.0f / 25.0f);
    EXPECT_EQ(AttackMultiplier(t, 1e6f, 1.0f), 1.0f / 1e6f);
    // A target of 0 takes the gain to the floor, never to 0.
    EXPECT_EQ(AttackMultiplier(t, 2.0f, 0.0f), 1e-11f / 2.0f);
}

// ---- Whole calls ----

struct CallFixture {
    // Runs whole blocks through the reference kernel. The state lives as long as the fixture, so
    // consecutive Block calls continue from the saved point, while tests may write to the state
    // between them.
    Engine eng;
    std::unique_ptr<BandEnvelopeKernelState> st = std::make_unique<BandEnvelopeKernelState>();
    explicit CallFixture(const Settings& s) { eng.Configure(s); }
    // The vector's size is the block length and must fit in one row, since Load copies it without
    // a check. An empty vector is allowed and runs the kernel with no samples.
    void Block(const std::vector<float>& x, uint32_t overlap, const BandEnvelopeFlags& f, int ch = 0) {
        eng.Load(ch, x.data(), static_cast<int>(x.size()));
        eng.prm.block_length = static_cast<int>(x.size());
        eng.prm.overlap_length = overlap;
        BandEnvelopeReferenceKernel(f, eng.prm, *st, ch);
    }
};

TEST(BandEnvelopeCall, AttackMovesTheGainAsTheAttackTimeAndTableDescribe) {
    // Target 0.5 everywhere, G from 1 (6 dB above): after the attack time the
    // excess has shrunk as q/(q - 1) grows by 1/0.17 (about 0.77 dB left).
    Settings s;
    // The clip is set far above the level of 100, so the ceiling does not act and the measured
    // movement is that of the attack alone.
    s.downspeed = 30.0f;
    s.threshold = 1.0f;
    s.knee = 0.0f;
    s.clip = 2050000.0f;
    CallFixture c(s);
    // Overwriting the curve after the set-up fixes the target at 0.5 for any level beyond the
    // threshold, so it does not depend on the ratio.
    for (float& g : c.eng.gain_curve) g = 0.5f;
    const int n = 1323;  // 30 ms at 44.1 kHz
    c.Block(std::vector<float>(n, 100.0f), 0, Fl(EnvDetector::Ff));
    const double a = AttackCoefOf(30.0, 44100.0);
    // q is gain over target and starts at 2, so q / (q - 1) starts at 2 as well and grows by 1 /
    // (1 - a) per sample. After 1323 samples it is 2 / 0.17 = 11.76, which gives q = 1.093.
    const double ratio = 2.0 / std::pow(1.0 - a, n);  // q / (q - 1)
    const double q = ratio / (ratio - 1.0);
    EXPECT_NEAR(20.0 * std::log10(c.st->channel[0].last_gain / 0.5), 20.0 * std::log10(q), 0.01);
    EXPECT_NEAR(20.0 * std::log10(q), 0.77, 0.01);
}

TEST(BandEnvelopeCall, ProgrammeAndFixedReleaseFollowTheirRates) {
    Settings s;
    s.gate = 0.0f;
    s.up_travel_factor = 0.0f;
    // With a ramp step of 1 the release runs at its full rate from the start; a slow ramp would
    // make the gap larger than the closed formula says.
    s.brake = 0.0f;  // ramp step 1
    s.upspeed = 75.0f;
    const int n = 3307;  // ~75 ms at 44.1 kHz
    const double r = ReleaseRateOf(75.0, 44100.0);
    // Programme release toward Tp = 1 (quiet level): the gap shrinks by 1 - r.
    {
        CallFixture c(s);
        c.st->channel[0].gain_state = 0.5f;
        c.Block(std::vector<float>(n, 10.0f), 0, Fl(EnvDetector::Ff));
        // The level of 10 is far below the threshold, so the target is 1. After one release time
        // the gap has shrunk from 0.5 to about 0.5 x 10^-0.5 = 0.158.
        const double gap = 1.0 - c.st->channel[0].last_gain;
        EXPECT_NEAR(gap / (0.5 * std::pow(1.0 - r, n)), 1.0, 2e-3);
        EXPECT_NEAR(gap / 0.5, std::pow(10.0, -0.5), 0.01);
        EXPECT_LE(c.st->channel[0].last_gain, 1.0f);
    }
    // Fixed release: 10 dB per release time, then exactly 1.
    {
        s.continuous_release = 1.0f;
        CallFixture c(s);
        c.st->channel[0].gain_state = 0.1f;
        c.Block(std::vector<float>(n, 10.0f), 0, Fl(EnvDetector::Ff, EnvReleaseLaw::FixedRel));
        EXPECT_NEAR(20.0 * std::log10(c.st->channel[0].last_gain / 0.1), 10.0, 0.02);
        // Another two release times would add 20 dB, but only 10 dB are missing up to 1, so the
        // gain has to stop at exactly 1.
        c.Block(std::vector<float>(2 * n, 10.0f), 0, Fl(EnvDetector::Ff, EnvReleaseLaw::FixedRel));
        EXPECT_EQ(c.st->channel[0].last_gain, 1.0f);
    }
}

TEST(BandEnvelopeCall, CarriedGainGuardEmptyBlockAndHistogram) {
    const float nan = std::nanf("");
    struct Case {
        float stored, used;
    };
    // The accepted range includes 1e-11 and excludes 1e5. Values outside it, negative ones, zero
    // and NaN are replaced by 1, since a bad gain carried in the state would otherwise spoil the
    // blocks that follow.
    const Case cases[] = {{nan, 1.0f}, {0.0f, 1.0f}, {1e-12f, 1.0f}, {1e5f, 1.0f},
                          {-0.5f, 1.0f}, {99999.0f, 99999.0f}, {1e-11f, 1e-11f}};
    for (const Case& k : cases) {
        for (const bool dual : {false, true}) {
            CallFixture c{Settings{}};
            BandEnvelopeChannelState& cs = c.st->channel[0];
            cs.gain_state = k.stored;
            cs.fast_gain_state = k.stored;
            cs.applied_gain = 0.3f;
            cs.fast_release_ramp = 0.25f;
            c.eng.band[0] = 123.0f;
            BandEnvelopeFlags f = Fl(EnvDetector::Ff);
            f.dual = dual;
            // An empty block still validates, saves and counts. That makes the handling of the
            // carried gain visible without a sample changing it.
            c.Block({}, 0, f);
            EXPECT_TRUE(SameBits(cs.gain_state, k.used)) << k.stored;
            EXPECT_TRUE(SameBits(cs.last_gain, k.used)) << k.stored;
            EXPECT_TRUE(SameBits(cs.fast_gain_block_start, k.used)) << k.stored;
            // Only the dual path saves its fast slots (validated gain, the rest as read).
            EXPECT_TRUE(SameBits(cs.fast_gain_state, dual ? k.used : k.stored)) << k.stored;
            EXPECT_EQ(cs.fast_release_ramp, 0.25f);
            EXPECT_EQ(cs.applied_gain, 1.0f);
            // The histogram gets one entry per call, not one per sample, so even a call without
            // samples counts once.
            EXPECT_EQ(cs.gain_histogram_count, 1u);
            EXPECT_EQ(cs.ceiling_meter_restart, 0);
            EXPECT_EQ(c.eng.band[0], 123.0f);
        }
    }
    // Dither: from seed 0 the first seed is 2,531,011 (bits 16..30 = 38).
    EXPECT_EQ((2531011u >> 16) & 0x7FFFu, 38u);
    // The bin is the gain times 128, kept within 0 to 127: 0.5 gives 64, and 2.0 ends in the last
    // bin. Five calls with advancing dither seeds must stay in the same bin.
    const struct {
        float gain;
        int bin;
    } bins[] = {{0.5f, 64}, {0.999f, 127}, {2.0f, 127}, {1e-11f, 0}};
    for (const auto& b : bins) {
        CallFixture c{Settings{}};
        for (int rep = 0; rep < 5; rep++) {
            c.st->channel[1].gain_state = b.gain;
            c.Block({}, 0, Fl(EnvDetector::Ff), 1);
            if (rep == 0) {
                // The seed advances with each call, so its value is compared after the first call
                // only.
                EXPECT_EQ(c.st->channel[1].dither_seed, 2531011u);
            }
        }
        EXPECT_EQ(c.st->channel[1].gain_histogram[b.bin], 5u) << b.gain;
        EXPECT_EQ(c.st->channel[1].gain_histogram_count, 5u);
        EXPECT_EQ(c.st->channel[0].gain_histogram_count, 0u);
    }
}

TEST(BandEnvelopeCall, WholeBlockOverlapKeepsTheStateButProcessesEverySample) {
    Settings s;
    s.output_gain = 2.0f;
    CallFixture c(s);
    BandEnvelopeChannelState& cs = c.st->channel[1];
    cs.gain_state = 0.8f;
    cs.release_ramp = 0.4f;
    cs.release_accum = 0.3f;
    cs.ceiling_gain = 0.9f;
    // A NaN in the fast gain slot must not reach the block-start value, which is expected to be 1
    // below, even though this block runs the single path.
    cs.fast_gain_state = nan("");
    std::vector<float> x = MakeInput(Input::Random, 256, 3);
    c.Block(x, 256, Fl(EnvDetector::Fb), 1);
    // An overlap as long as the block puts the save point before its first sample. The running
    // gain moves while the block is processed, but the saved fields must come back unchanged.
    EXPECT_EQ(cs.gain_state, 0.8f);
    EXPECT_EQ(cs.release_ramp, 0.4f);
    EXPECT_EQ(cs.release_accum, 0.3f);
    EXPECT_EQ(cs.ceiling_gain, 0.9f);
    EXPECT_EQ(cs.applied_gain, 1.0f);
    EXPECT_EQ(cs.fast_gain_block_start, 1.0f);
    int changed = 0;
    // The output gain of 2 changes practically any non-zero sample, so a count near 256 proves
    // that the overlap samples are processed as well.
    for (int i = 0; i < 256; i++) changed += c.eng.band[kEnvelopeRow + i] != x[i];
    EXPECT_GT(changed, 250);
    // overlap 0 saves after the last sample: the save point sees the running gain.
    CallFixture d(s);
    for (float& v : x) v *= 20.0f;
    d.Block(x, 0, Fl(EnvDetector::Ff));
    EXPECT_NE(d.st->channel[0].gain_state, 1.0f);
    // With overlap 0 the save point follows the last sample, so the saved gain and the last
    // running gain are the same value.
    EXPECT_EQ(d.st->channel[0].gain_state, d.st->channel[0].last_gain);
}

TEST(BandEnvelopeCall, OutputStaysUnderTheCeilingAndTheMeterRestarts) {
    Settings s;
    s.clip = 20000.0f;
    // The short ceiling release lets the limiter recover within the quiet half of 1024 samples,
    // which the restart check below depends on.
    s.clip_release = 1.0f;
    // Loud first half, quiet second half.
    std::vector<float> x = MakeInput(Input::Random, 2048, 11);
    for (int i = 0; i < 1024; i++) x[i] *= 20.0f;
    for (int i = 1024; i < 2048; i++) x[i] *= 0.01f;
    for (uint32_t key = 0; key < kBandEnvelopeKeyCount; key++) {
        // Staged tuples are left out because they leave the applying of the gain to the caller, so
        // the band signal would not be under the ceiling after the call.
        if ((key & 3u) == 3u || ((key >> 2) & 3u) == 3u || (key & kBeStaged)) continue;
        const BandEnvelopeFlags f = UnpackBandEnvelopeFlags(key);
        Settings sk = SettingsFor(f);
        sk.clip = s.clip;
        sk.clip_release = s.clip_release;
        CallFixture c(sk);
        // Cleared so that the first block keeps the lowest ceiling gain of its loud half and does
        // not restart the meter.
        c.st->channel[0].ceiling_meter_restart = 0;
        c.Block(x, 0, f);
        const float Z = 20000.0f;
        for (int i = 0; i < 2048; i++)
            ASSERT_LE(std::fabs(c.eng.band[i]), Z * (1.0f + 1e-5f)) << BandEnvelopeMemberName(key) << " " << i;
        const float lowest = c.st->channel[0].ceiling_meter;
        EXPECT_LT(lowest, 0.5f);
        // With the restart set, the block ends with the meter at the last
        // sample's ceiling gain (recovered to 1 in the quiet half).
        c.st->channel[0].ceiling_meter_restart = 1;
        c.Block(x, 0, f);
        EXPECT_EQ(c.st->channel[0].ceiling_meter, 1.0f);
        // The kernel clears the flag itself, so one request restarts the meter once.
        EXPECT_EQ(c.st->channel[0].ceiling_meter_restart, 0);
        // Without it the meter only falls.
        c.st->channel[0].ceiling_meter = 0.9f;
        c.Block(x, 0, f);
        EXPECT_LT(c.st->channel[0].ceiling_meter, 0.5f);
    }
}

TEST(BandEnvelopeCall, ChannelOneLeavesChannelZeroAloneAndAllRatesStayFinite) {
    for (const float rate : {32000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (Input kind : {Input::Silent, Input::Dc, Input::Square, Input::Random}) {
            BandEnvelopeFlags f = Fl(EnvDetector::FbMix, EnvReleaseLaw::MixRel, true);
            f.dual = true;
            f.clamp = true;
            Settings s = SettingsFor(f);
            s.sample_rate = rate;
            CallFixture c(s);
            // Copied before the run, as is the channel state, to show that work on channel 1
            // writes neither the row nor the state of channel 0.
            const std::vector<float> zero_row(c.eng.band.begin(), c.eng.band.begin() + kEnvelopeRow);
            const BandEnvelopeChannelState before = c.st->channel[0];
            c.Block(MakeInput(kind, 4096, 5), 1024, f, 1);
            // The second block starts from a state saved 1024 samples before the end of the first,
            // so the carried values are exercised at each rate too.
            c.Block(MakeInput(kind, 4096, 6), 1024, f, 1);
            for (int i = 0; i < 4096; i++) ASSERT_TRUE(std::isfinite(c.eng.band[kEnvelopeRow + i])) << rate;
            EXPECT_TRUE(std::equal(zero_row.begin(), zero_row.end(), c.eng.band.begin()));
            EXPECT_TRUE(SameState(c.st->channel[0], before));
        }
    }
}

// ---- Dual path ----

TEST(BandEnvelopeDual, HoldWeightAndAppliedGainWorkedValues) {
    // G0 0.8, Fref 0.6, drop 1.5, F 0.3, ratio 2, G 0.7.
    const float H = UpdateBlendHold(0.0f, 0.3f, 0.6f, 1.5f, 0.8f);
    // The drop ratio is 0.6 / (1.5 x 0.3) = 1.333, and the hold is twice its excess over 1, which
    // is 0.667.
    EXPECT_NEAR(H, 0.6667f, 1e-4f);
    const float B = BlendWeight(H);
    EXPECT_NEAR(B, 0.6296f, 1e-4f);
    // The weight (0.6667 - 0.1) / 0.9 = 0.6296 moves the gain from 0.7 toward 0.3 x 2 = 0.6,
    // giving 0.7 - 0.6296 x 0.1 = 0.637.
    EXPECT_NEAR(AppliedGain(0.7f, B, 0.3f, 2.0f), 0.6370f, 1e-4f);
    struct WeightCase {
        float hold, weight;
    };
    for (const WeightCase& w : {WeightCase{0.05f, 0.0f}, WeightCase{0.1f, 0.0f}, WeightCase{0.55f, 0.5f},
                                WeightCase{1.0f, 1.0f}})
        EXPECT_NEAR(BlendWeight(w.hold), w.weight, 1e-6f) << w.hold;
    // Full hold must give exactly 1 and not a value next to it, or the applied gain would never be
    // the fast path's own.
    EXPECT_EQ(BlendWeight(1.0f), 1.0f);
    // Hold target from the drop ratio Rd = Fref / (drop x F) (G0 far above F).
    struct DropCase {
        float rd, hold;
    };
    for (const DropCase& d : {DropCase{0.999f, 0.0f}, DropCase{1.25f, 0.5f}, DropCase{1.5f, 1.0f}, DropCase{3.0f, 1.0f}})
        EXPECT_NEAR(UpdateBlendHold(0.0f, 1.0f, d.rd, 1.0f, 100.0f), d.hold, 1e-6f) << d.rd;
    // F at or above G0 clears the hold.
    EXPECT_EQ(UpdateBlendHold(0.9f, 1.0f, 10.0f, 1.0f, 1.0f), 0.0f);
    // The applied gain never exceeds the main gain.
    EXPECT_EQ(AppliedGain(0.5f, 1.0f, 0.9f, 1.0f), 0.5f);
    // At full weight and a ratio of 1 the fast gain replaces the main gain entirely.
    EXPECT_EQ(AppliedGain(0.5f, 1.0f, 0.3f, 1.0f), 0.3f);
}

TEST(BandEnvelopeDual, BackwardSpreadFadesWeightsInAheadOfARise) {
    std::vector<float> b(1000, 0.0f);
    b[600] = 1.0f;
    SpreadBlend(b.data(), 1000, 0);
    // Walking backward, each sample keeps at least 0.9996 of the next one's weight, so the weight
    // at sample 0 is still about 0.787. The samples after the rise stay at 0, because nothing is
    // spread forward.
    for (int i = 0; i <= 600; i++) EXPECT_NEAR(b[i], std::pow(0.9996, 600 - i), 1e-5) << i;
    for (int i = 601; i < 1000; i++) EXPECT_EQ(b[i], 0.0f);
    // One sample with an overlap below 100: nothing to spread.
    float one[1] = {0.5f};
    SpreadBlend(one, 1, 99);
    EXPECT_EQ(one[0], 0.5f);
    // Overlap 250: the spread starts at N - 4, the last three keep their values.
    std::vector<float> c(10, 0.0f);
    c[9] = 1.0f;
    c[7] = 0.5f;
    SpreadBlend(c.data(), 10, 250);
    // Sample 8 lies behind the starting point, so it does not pick up the 1 of sample 9. Sample 6
    // is the first to be raised, to 0.5 x 0.9996 = 0.4998.
    EXPECT_EQ(c[8], 0.0f);
    EXPECT_EQ(c[9], 1.0f);
    EXPECT_NEAR(c[6], 0.5f * 0.9996f, 1e-7f);
    EXPECT_EQ(c[7], 0.5f);
}

TEST(BandEnvelopeDual, WithoutABlendWeightTheDualMemberMatchesTheSingleOne) {
    for (const auto law : {EnvReleaseLaw::ProgRel, EnvReleaseLaw::FixedRel, EnvReleaseLaw::MixRel}) {
        BandEnvelopeFlags single = Fl(EnvDetector::Fb, law, true);
        single.clamp = true;
        BandEnvelopeFlags dual = single;
        dual.dual = true;
        Settings s = SettingsFor(single);
        // The drop setting divides the drop ratio, so a huge value keeps the ratio near 0 and the
        // hold at 0, while the fast computer itself still runs.
        s.fast_enable_minimum_drop = 1e30f;  // the fast gain never opens the blend
        auto a = RunBlocks(s, Input::Random, 0, [&](auto& p, auto& st, int c) {
            FindBandEnvelopeMember(PackBandEnvelopeFlags(single))(single, p, st, c, 0);
        });
        auto b = RunBlocks(s, Input::Random, 0, [&](auto& p, auto& st, int c) {
            FindBandEnvelopeMember(PackBandEnvelopeFlags(dual))(dual, p, st, c, 0);
        });
        ASSERT_EQ(0, std::memcmp(a.band.data(), b.band.data(), a.band.size() * sizeof(float)));
        const BandEnvelopeChannelState& x = a.st->channel[0];
        const BandEnvelopeChannelState& y = b.st->channel[0];
        // The main-path fields are compared one by one and not with SameState, because the fast
        // slots of the two runs are expected to differ.
        EXPECT_EQ(x.gain_state, y.gain_state);
        EXPECT_EQ(x.applied_gain, y.applied_gain);
        EXPECT_EQ(x.ceiling_meter, y.ceiling_meter);
        EXPECT_EQ(0, std::memcmp(x.gain_histogram, y.gain_histogram, sizeof x.gain_histogram));
        EXPECT_NE(x.fast_gain_state, y.fast_gain_state);  // the fast computer did run
    }
    // With the blend open, the applied gain falls below the main gain.
    BandEnvelopeFlags dual = Fl(EnvDetector::Ff);
    dual.dual = true;
    Settings s = SettingsFor(dual);
    // The lowest useful drop and a fast attack ratio of 0.5 let the blend open on the loud bursts,
    // so the fast gain can pull the applied gain below the main one.
    s.fast_enable_minimum_drop = 1.0f;
    s.fast_attack_ratio = 0.5f;
    auto r = RunBlocks(s, Input::Random, 0, [&](auto& p, auto& st, int c) { BandEnvelopeReferenceKernel(dual, p, st, c); });
    EXPECT_LT(r.st->channel[0].applied_gain, r.st->channel[0].last_gain);
}

}  // namespace
