// Staged band-envelope members: the member tables and their selection, every
// staged member against the run-time-flag reference build, the staging pass
// (hold, ceiling limiter, ramps, routing, hand-over), the hold length, the
// meter and dither, the staged dual path, and a tone burst through a member
// with look-ahead.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "modules/dynamics/kernels/band_envelope_select.h"
#include "modules/dynamics/kernels/band_envelope_setup.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace band_envelope_staged_test {

namespace {

using namespace band_envelope_detail;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kRho = 1.0075f;

// ---- Engine stand-in: rows and curves as the engine has them, rates and tables from its set-up ----

struct Rig {
    std::vector<float> band, level, peak, follow, staged_gain, staged_limit;
    float gain_curve[kEnvelopeCurveEntries], knee_curve[kEnvelopeCurveEntries];
    // Each table with its 64 pad entries at the start, as the engine's set-up builds it.
    float atk[kRatioTableEntries], rel[kRatioTableEntries];
    float fatk[kRatioTableEntries], frel[kRatioTableEntries];
    BandEnvelopeKernelParams p;
    std::unique_ptr<BandEnvelopeKernelState> st = std::make_unique<BandEnvelopeKernelState>();

    explicit Rig(float fs = 48000.0f, float continuous_release = 0.35f)
        : band(2 * kEnvelopeRow), level(2 * kEnvelopeRow), peak(2 * kEnvelopeRow), follow(2 * kEnvelopeRow),
          staged_gain(2 * kEnvelopeRow), staged_limit(2 * kEnvelopeRow) {
        const float e = 1.0f - 1.0f / 4.0f;  // ratio 4, knee 0 dB
        for (int n = 0; n < kEnvelopeCurveEntries; n++) {
            gain_curve[n] = std::pow(n / 128.0f, e);
            knee_curve[n] = 1.0f;
        }
        // Rates and tables from the engine's own set-up: attack 3 ms (fast
        // 0.5 ms), release 60 ms (fast 15 ms), ceiling release 20 ms.
        EnvelopeRateInputs in;
        in.sample_rate = fs;
        in.upspeed = 60.0f;
        in.fast_release_faster = 4.0f;
        in.continuous_release = continuous_release;
        in.downspeed = 3.0f;
        in.fast_attack_faster = 0.5f;
        in.clip_release = 20.0f;
        const EnvelopeRates r = ComputeEnvelopeRates(in);
        const float m = continuous_release;
        FillEnvelopeAttackTable(atk, r.attack_rate, 1.0f);
        FillEnvelopeAttackTable(fatk, r.fast_attack_rate, 1.0f);
        FillEnvelopeReleaseTable(rel, r.blend_release, 1.0f);
        FillEnvelopeReleaseTable(frel, r.fast_blend_release, 1.0f);
        p.sample_rate = fs;
        p.band_signal = band.data();
        p.level_buffer = level.data();
        p.peak_buffer = peak.data();
        p.envelope_buffer = follow.data();
        p.staged_gain = staged_gain.data();
        p.staged_limit = staged_limit.data();
        p.gain_curve = gain_curve;
        p.knee_curve = knee_curve;
        p.attack_ratio_table = atk;
        p.release_ratio_table = rel;
        p.fast_attack_ratio_table = fatk;
        p.fast_release_ratio_table = frel;
        p.ceiling_scale = 1.0f;
        p.ceiling_recovery = r.limiter_release;
        p.fixed_release_rate = r.fixed_release;
        p.fast_fixed_release_rate = r.fast_fixed_release;
        p.release_blend_weight = 0.7f;
        p.release_blend_pull = 0.3f;
        p.clip = 20000.0f;
        p.limiter_attack_distortion = 0.02f;
        p.up_travel_factor = 0.5f;
        p.feedback = 0.4f;
        p.continuous_release = m;
        p.fast_attack_ratio = 2.0f;
        p.fast_enable_minimum_drop = 1.2f;
        BandEnvelopeKernelArgs& a = p.args;
        a.output_gain = 1.25f;
        a.ramp_step = static_cast<float>(1000.0 / (fs * 30.0));
        a.gate_scale = 1.0f / 512.0f;
        a.threshold_level = 8192.0f;
        a.knee_low = 8192.0f;
        a.knee_high = 8192.0f;
        a.release_rate = r.blend_release;
        a.fast_release_rate = r.fast_blend_release;
    }
    Rig(const Rig&) = delete;

    float* Row(std::vector<float>& v, int ch) { return v.data() + ch * kEnvelopeRow; }

    // Band signal x, detector level |x|, peak row cleared; staging rows filled
    // with a sentinel, so that a row the call does not write shows it.
    void Load(int ch, const float* x, int n, float sentinel = -7.0f) {
        for (int i = 0; i < kEnvelopeRow; i++) {
            Row(band, ch)[i] = i < n ? x[i] : 0.0f;
            Row(level, ch)[i] = i < n ? std::fabs(x[i]) : 0.0f;
            Row(peak, ch)[i] = 0.0f;
            Row(follow, ch)[i] = sentinel;
            Row(staged_gain, ch)[i] = sentinel;
            Row(staged_limit, ch)[i] = sentinel;
        }
        p.block_length = n;
    }
};

// Settings on the rig that make a tuple's law, detector, blend and paths act.
void ApplyFlags(Rig& r, const BandEnvelopeFlags& f) {
    r.p.feedback = f.detector == EnvDetector::Ff ? 0.0f : f.detector == EnvDetector::Fb ? 1.0f : 0.4f;
    r.p.continuous_release = f.law == EnvReleaseLaw::ProgRel ? 0.0f : f.law == EnvReleaseLaw::FixedRel ? 1.0f : 0.35f;
    r.p.fast_attack_on = f.dual ? 1 : 0;
    r.p.release_blend_pull = f.blend_rel ? 0.3f : 0.0f;
    r.p.release_blend_weight = f.blend_rel ? 0.7f : 1.0f;
    r.p.limit_before_compress = f.clamp ? 1 : 0;
}

enum class Input { Random, Silent, Dc, Square };

std::vector<float> MakeInput(Input kind, int n, uint32_t seed) {
    std::vector<float> x(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < n; i++) {
        switch (kind) {
            case Input::Random: {
                // Quiet stretches with loud bursts: attacks, releases, the
                // ceiling limiter and the fast path all act.
                const float amp = ((i / 300) % 3 == 2) ? 90000.0f : 1500.0f;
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

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult SameState(const BandEnvelopeChannelState& a, const BandEnvelopeChannelState& b) {
    const float fa[] = {a.gain_state, a.release_ramp, a.release_accum, a.ceiling_gain, a.fast_gain_state,
                        a.fast_release_ramp, a.fast_release_accum, a.fast_blend_hold, a.fast_gain_block_start,
                        a.last_gain, a.applied_gain, a.ceiling_meter};
    const float fb[] = {b.gain_state, b.release_ramp, b.release_accum, b.ceiling_gain, b.fast_gain_state,
                        b.fast_release_ramp, b.fast_release_accum, b.fast_blend_hold, b.fast_gain_block_start,
                        b.last_gain, b.applied_gain, b.ceiling_meter};
    for (size_t i = 0; i < sizeof fa / sizeof fa[0]; i++)
        if (!SameBits(fa[i], fb[i])) return ::testing::AssertionFailure() << "state slot " << i;
    if (a.ceiling_meter_restart != b.ceiling_meter_restart || a.dither_seed != b.dither_seed ||
        a.gain_histogram_count != b.gain_histogram_count ||
        std::memcmp(a.gain_histogram, b.gain_histogram, sizeof a.gain_histogram) != 0)
        return ::testing::AssertionFailure() << "meter restart, dither or histogram differ";
    return ::testing::AssertionSuccess();
}

// The staging routes: lookahead (ms), ramp switch, caller applies.
struct Route {
    float lookahead;
    uint8_t ramps, caller;
};
constexpr Route kRoutes[] = {{0.001f, 0, 0}, {0.001f, 1, 0}, {0.001f, 0, 1}, {0.001f, 1, 1},
                             {1.0f, 0, 0},   {1.0f, 1, 0},   {1.0f, 0, 1},   {1.0f, 1, 1}};

struct RunOut {
    std::vector<float> band, follow, peak, staged_gain, staged_limit;
    std::unique_ptr<BandEnvelopeKernelState> st;
};

// Three overlapping blocks of one channel, each starting at the previous save
// point; rows captured after every block.
template <class Call>
RunOut RunBlocks(const BandEnvelopeFlags& f, Input kind, int ch, const Route& route, Call call) {
    Rig r;
    ApplyFlags(r, f);
    r.p.lookahead = route.lookahead;
    r.p.force_staging = route.ramps;
    RunOut out;
    r.st->channel[ch].gain_state = 0.7f;
    const int N = 512;
    const uint32_t overlap = 128;
    r.p.overlap_length = overlap;
    const std::vector<float> x = MakeInput(kind, 4 * N, 11u + ch);
    for (int b = 0; b < 3; b++) {
        r.Load(ch, x.data() + b * (N - overlap), N);
        if (b == 1) r.st->channel[ch].ceiling_meter_restart = 1;
        call(r.p, *r.st, ch, route.caller);
        for (auto [dst, src] : {std::pair{&out.band, &r.band}, std::pair{&out.follow, &r.follow},
                                std::pair{&out.peak, &r.peak}, std::pair{&out.staged_gain, &r.staged_gain},
                                std::pair{&out.staged_limit, &r.staged_limit}})
            dst->insert(dst->end(), src->begin() + ch * kEnvelopeRow, src->begin() + ch * kEnvelopeRow + N);
    }
    out.st = std::move(r.st);
    return out;
}

bool SameRows(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ---- Member lists ----

struct DefRow {
    const char* name;
    band_envelope_table::Det det;
    band_envelope_table::Law law;
    band_envelope_table::Stage staging;
    band_envelope_table::Path paths;
    band_envelope_table::Blend blend;
    band_envelope_table::ClampV clamp;
};

std::vector<DefRow> StagedRows(int group) {
    using namespace band_envelope_table;
#define KV_BE_MEMBER(name, det, law, staging, paths, blend, clamp) {name, det, law, staging, paths, blend, clamp},
    switch (group) {
        case 0: return {
#include <kernels/band_envelope_staged_fbmix.def>
        };
        case 1: return {
#include <kernels/band_envelope_staged_ff.def>
        };
        default: return {
#include <kernels/band_envelope_staged_fb.def>
        };
    }
#undef KV_BE_MEMBER
}

BandEnvelopeFlags FlagsOf(const DefRow& r, bool blend_rel) {
    BandEnvelopeFlags f;
    f.detector = static_cast<EnvDetector>(r.det);
    f.law = static_cast<EnvReleaseLaw>(r.law);
    f.staged = r.staging == band_envelope_table::Staged;
    f.dual = r.paths == band_envelope_table::Dual;
    f.blend_rel = blend_rel;
    f.clamp = r.clamp == band_envelope_table::Clamp;
    return f;
}

std::string NameOf(const DefRow& r) {
    const char* det[] = {"Ff", "Fb", "FbMix"};
    const char* law[] = {"ProgRel", "FixedRel", "MixRel"};
    const char* blend[] = {"PureProg", "BlendRel", "AnyBlend"};
    return std::string("BandEnvelopeKernel<") + det[r.det] + "," + law[r.law] + "," +
           (r.staging == band_envelope_table::Staged ? "Staged" : "Direct") + "," +
           (r.paths == band_envelope_table::Dual ? "Dual" : "Single") + "," + blend[r.blend] + "," +
           (r.clamp == band_envelope_table::Clamp ? "Clamp" : "NoClamp") + ">";
}

std::vector<uint32_t> StagedKeys() {
    std::vector<uint32_t> keys;
    for (uint32_t key = 0; key < kBandEnvelopeKeyCount; key++)
        if ((key & 3u) != 3u && ((key >> 2) & 3u) != 3u && (key & kBeStaged)) keys.push_back(key);
    return keys;
}

TEST(BandEnvelopeStagedMembers, DataFilesListTheMembersByTheirFlagsAndEveryRowIsSelected) {
    const size_t expected_rows[] = {20, 22, 20};  // FbMix; Ff with its two ProgRel/BlendRel/Clamp forms; Fb
    std::set<std::string> names;
    std::set<uint32_t> served;
    for (int g = 0; g < 3; g++) {
        const std::vector<DefRow> rows = StagedRows(g);
        EXPECT_EQ(rows.size(), expected_rows[g]) << g;
        for (const DefRow& r : rows) {
            EXPECT_EQ(NameOf(r), r.name);
            EXPECT_EQ(r.staging, band_envelope_table::Staged) << r.name;
            if (r.blend == band_envelope_table::AnyBlend) {
                EXPECT_EQ(r.law, band_envelope_table::FixedRel) << r.name;
            }
            EXPECT_TRUE(names.insert(r.name).second) << r.name;
            for (int b = 0; b < 2; b++) {
                if (r.blend != band_envelope_table::AnyBlend && static_cast<int>(r.blend) != b) continue;
                const BandEnvelopeFlags want = FlagsOf(r, b == 1);
                // Settings that select the row, through each way to Staged.
                for (int way = 0; way < 3; way++) {
                    Rig rig;
                    ApplyFlags(rig, want);
                    rig.p.lookahead = way == 1 ? 0.001f : 0.0f;
                    rig.p.force_staging = way == 2 ? 1 : 0;
                    const uint8_t request = way == 0 ? 2 : 0;
                    const uint32_t key = PackBandEnvelopeFlags(SelectBandEnvelopeFlags(rig.p, request));
                    ASSERT_EQ(key, PackBandEnvelopeFlags(want)) << r.name << " way " << way;
                    ASSERT_NE(FindBandEnvelopeMember(key), nullptr) << r.name;
                    EXPECT_STREQ(BandEnvelopeMemberName(key), r.name);
                }
                served.insert(PackBandEnvelopeFlags(want));
            }
        }
    }
    // The rows serve every staged tuple exactly once.
    const std::vector<uint32_t> keys = StagedKeys();
    EXPECT_EQ(keys.size(), 72u);
    EXPECT_EQ(served, std::set<uint32_t>(keys.begin(), keys.end()));
    size_t total = 0;
    for (auto group : {&BandEnvelopeStagedFbMixMembers, &BandEnvelopeStagedFfMembers, &BandEnvelopeStagedFbMembers}) {
        size_t n = 0;
        group(n);
        total += n;
    }
    EXPECT_EQ(total, 72u);
}

TEST(BandEnvelopeStagedMembers, DispatchReachesAMemberForEveryStagedTupleWithoutFallback) {
    const std::vector<float> x = MakeInput(Input::Random, 256, 3);
    for (const uint32_t key : StagedKeys()) {
        const BandEnvelopeFlags f = UnpackBandEnvelopeFlags(key);
        for (int ch = 0; ch < 2; ch++) {
            Rig rig;
            ApplyFlags(rig, f);
            rig.p.force_staging = 1;
            rig.Load(ch, x.data(), 256);
            BandEnvelopeDispatch(rig.p, *rig.st, ch, static_cast<uint8_t>(ch));
            EXPECT_EQ(rig.st->channel[ch].reference_fallbacks, 0u) << BandEnvelopeMemberName(key);
            EXPECT_EQ(rig.st->channel[ch].gain_histogram_count, 1u);
        }
    }
}

struct SelectCase {
    const char* what;
    float feedback, continuous_release, lookahead, pull, weight;
    uint8_t request, ramps;
    EnvDetector det;
    EnvReleaseLaw law;
    bool staged, blend_rel;
};

TEST(BandEnvelopeStagedSelect, EdgeValuesOfEachSetting) {
    const SelectCase cases[] = {
        {"feedback -0 is Ff", -0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0, 0, EnvDetector::Ff, EnvReleaseLaw::ProgRel, true, false},
        {"feedback NaN is mixed", kNaN, 0.0f, 1.0f, 0.0f, 1.0f, 0, 0, EnvDetector::FbMix, EnvReleaseLaw::ProgRel, true, false},
        {"feedback 1.000001 is mixed", 1.000001f, 0.0f, 1.0f, 0.0f, 1.0f, 0, 0, EnvDetector::FbMix, EnvReleaseLaw::ProgRel, true, false},
        {"release NaN is MixRel", 1.0f, kNaN, 1.0f, 0.0f, 1.0f, 0, 0, EnvDetector::Fb, EnvReleaseLaw::MixRel, true, false},
        {"release -0 is ProgRel", 1.0f, -0.0f, 1.0f, 0.0f, 1.0f, 0, 0, EnvDetector::Fb, EnvReleaseLaw::ProgRel, true, false},
        {"look-ahead 0.001 ms is staged", 0.0f, 0.0f, 0.001f, 0.0f, 1.0f, 0, 0, EnvDetector::Ff, EnvReleaseLaw::ProgRel, true, false},
        {"negative look-ahead is direct", 0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0, 0, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, false},
        {"NaN look-ahead is direct", 0.0f, 0.0f, kNaN, 0.0f, 1.0f, 0, 0, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, false},
        {"request byte 2 is staged", 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 2, 0, EnvDetector::Ff, EnvReleaseLaw::ProgRel, true, false},
        {"ramp byte 2 is not staged", 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0, 2, EnvDetector::Ff, EnvReleaseLaw::ProgRel, false, false},
        {"0.02 and 0.98 are PureProg", 0.0f, 0.0f, 1.0f, 0.02f, 0.98f, 0, 0, EnvDetector::Ff, EnvReleaseLaw::ProgRel, true, false},
        {"pull 0.021 is BlendRel", 0.0f, 0.0f, 1.0f, 0.021f, 0.98f, 0, 0, EnvDetector::Ff, EnvReleaseLaw::ProgRel, true, true},
        {"weight 0.97 is BlendRel", 0.0f, 0.0f, 1.0f, 0.0f, 0.97f, 0, 0, EnvDetector::Ff, EnvReleaseLaw::ProgRel, true, true},
        {"NaN pull is BlendRel", 0.0f, 0.0f, 1.0f, kNaN, 1.0f, 0, 0, EnvDetector::Ff, EnvReleaseLaw::ProgRel, true, true},
    };
    for (const SelectCase& c : cases) {
        BandEnvelopeKernelParams p;
        p.feedback = c.feedback;
        p.continuous_release = c.continuous_release;
        p.lookahead = c.lookahead;
        p.release_blend_pull = c.pull;
        p.release_blend_weight = c.weight;
        p.force_staging = c.ramps;
        const BandEnvelopeFlags f = SelectBandEnvelopeFlags(p, c.request);
        EXPECT_EQ(f.detector, c.det) << c.what;
        EXPECT_EQ(f.law, c.law) << c.what;
        EXPECT_EQ(f.staged, c.staged) << c.what;
        EXPECT_EQ(f.blend_rel, c.blend_rel) << c.what;
    }
}

// ---- Members against the reference build ----

TEST(BandEnvelopeStagedMembers, EveryMemberEqualsTheReferenceBuildOnEveryRoute) {
    bool saw_ceiling = false, saw_blend = false;
    for (const uint32_t key : StagedKeys()) {
        const BandEnvelopeKernelFn fn = FindBandEnvelopeMember(key);
        ASSERT_NE(fn, nullptr);
        const BandEnvelopeFlags f = UnpackBandEnvelopeFlags(key);
        for (Input kind : {Input::Random, Input::Silent, Input::Dc, Input::Square}) {
            for (size_t r = 0; r < std::size(kRoutes); r++) {
                // Every route on the random input, two of them on the others.
                if (kind != Input::Random && (r + key) % 4 != 0) continue;
                const int ch = static_cast<int>((key + r) & 1);
                RunOut got = RunBlocks(f, kind, ch, kRoutes[r], [&](auto& p, auto& st, int c, uint8_t ca) {
                    fn(f, p, st, c, ca);
                });
                RunOut want = RunBlocks(f, kind, ch, kRoutes[r], [&](auto& p, auto& st, int c, uint8_t ca) {
                    BandEnvelopeReferenceKernel(f, p, st, c, ca);
                });
                const std::string what =
                    std::string(BandEnvelopeMemberName(key)) + " input " + std::to_string(static_cast<int>(kind)) +
                    " route " + std::to_string(r);
                ASSERT_TRUE(SameRows(got.band, want.band)) << what;
                ASSERT_TRUE(SameRows(got.follow, want.follow)) << what;
                ASSERT_TRUE(SameRows(got.peak, want.peak)) << what;
                ASSERT_TRUE(SameRows(got.staged_gain, want.staged_gain)) << what;
                ASSERT_TRUE(SameRows(got.staged_limit, want.staged_limit)) << what;
                ASSERT_TRUE(SameState(got.st->channel[ch], want.st->channel[ch])) << what;
                ASSERT_TRUE(SameState(got.st->channel[ch ^ 1], BandEnvelopeChannelState())) << what;
                for (float v : got.band) ASSERT_TRUE(std::isfinite(v)) << what;
                saw_ceiling = saw_ceiling || got.st->channel[ch].ceiling_meter < 0.5f;
                if (f.dual) {
                    for (int i = 0; i < 512; i++)
                        saw_blend = saw_blend || got.st->channel[ch].fast_blend_buffer[i] > 0.0f;
                }
            }
        }
    }
    EXPECT_TRUE(saw_ceiling);
    EXPECT_TRUE(saw_blend);
}

// ---- Hold length ----

TEST(BandEnvelopeStagedHold, LengthRoundsHalvesUpAndSaturates) {
    struct Case {
        float ms, fs;
        int32_t want;
    } cases[] = {
        {1.0f, 44100.0f, 44}, {1.0f, 48000.0f, 48}, {4.0f, 48000.0f, 192}, {0.01f, 44100.0f, 0},
        {0.49f, 1000.0f, 0},  {0.5f, 1000.0f, 1},   {0.0f, 48000.0f, 0},   {-3.0f, 48000.0f, 0},
        {kNaN, 48000.0f, 0},  {1e30f, 48000.0f, kEnvelopeRow},              {4.0f, 192000.0f, 768},
    };
    for (const Case& c : cases) EXPECT_EQ(HoldLength(c.ms, c.fs), c.want) << c.ms << " ms at " << c.fs;
}

// Hold pass over staged gains g with the ceiling far away: the held gains.
std::vector<float> Held(const std::vector<float>& g, int32_t H) {
    Rig r;
    const int N = static_cast<int>(g.size());
    std::vector<float> x(N, 100.0f);
    r.Load(0, x.data(), N);
    for (int i = 0; i < N; i++) {
        r.staged_gain[i] = g[i];
        r.follow[i] = r.peak[i] = 100.0f;
        r.band[i] = 1.0f;
    }
    r.p.args.output_gain = 1.0f;
    BandEnvelopeLimitBandGain(r.p, *r.st, 0, H, 1.0f);
    return std::vector<float>(r.band.begin(), r.band.begin() + N);
}

TEST(BandEnvelopeStagedHold, ComparesWithTheGainHSamplesAhead) {
    // The hold compares each gain with the one exactly H ahead (clamped to the
    // block's last): a dip shorter than H lowers the dip and the sample H
    // before it, not the samples between.
    struct Case {
        std::vector<float> g;
        int32_t H;
        std::vector<float> want;
    } cases[] = {
        {{1, 1, 1, 1, 1, .5f, .5f, .5f}, 3, {1, 1, .5f, .5f, .5f, .5f, .5f, .5f}},
        {{1, 1, 1, 1, 1, .5f, 1, 1}, 3, {1, 1, .5f, 1, 1, .5f, 1, 1}},
        {{1, .8f, 1, 1, .6f, 1, 1, .9f}, 10, {.9f, .8f, .9f, .9f, .6f, .9f, .9f, .9f}},
        {{1, 1, .5f, 1}, 1, {1, .5f, .5f, 1}},
        {{1, .25f, 1}, -5, {1, .25f, 1}},                        // negative hold: none
        {{1, .25f, 1}, std::numeric_limits<int32_t>::max(), {1, .25f, 1}},  // no overflow
    };
    for (const Case& c : cases) {
        const std::vector<float> got = Held(c.g, c.H);
        for (size_t i = 0; i < c.g.size(); i++) EXPECT_EQ(got[i], c.want[i]) << "H " << c.H << " i " << i;
    }
}

// ---- Ramps ----

TEST(BandEnvelopeStagedRamps, StepsRampByTheFactorBothWaysAndNeverRaiseAGain) {
    const int N = 256;
    std::vector<float> fall(N), rise(N);
    for (int i = 0; i < N; i++) {
        fall[i] = i < 100 ? 1.0f : 0.5f;
        rise[i] = i < 100 ? 0.5f : 1.0f;
    }
    GainRampBack(fall.data(), N);
    GainRampForward(fall.data(), N);
    for (int i = 0; i <= 7; i++) EXPECT_EQ(fall[i], 1.0f) << i;
    EXPECT_NEAR(fall[8], 0.99430f, 2e-5f);
    EXPECT_NEAR(fall[99], 0.50375f, 1e-6f);
    for (int i = 8; i < 99; i++) EXPECT_EQ(fall[i], kRho * fall[i + 1]) << i;
    for (int i = 100; i < N; i++) EXPECT_EQ(fall[i], 0.5f) << i;
    GainRampBack(rise.data(), N);
    GainRampForward(rise.data(), N);
    for (int i = 0; i < 100; i++) EXPECT_EQ(rise[i], 0.5f) << i;
    EXPECT_NEAR(rise[100], 0.50375f, 1e-6f);
    for (int i = 101; i <= 191; i++) EXPECT_EQ(rise[i], kRho * rise[i - 1]) << i;
    EXPECT_NEAR(rise[191], 0.99430f, 2e-5f);
    for (int i = 192; i < N; i++) EXPECT_EQ(rise[i], 1.0f) << i;
    // One sample: unchanged.
    float one = 0.3f;
    GainRampBack(&one, 1);
    GainRampForward(&one, 1);
    EXPECT_EQ(one, 0.3f);
    // Random gains: neighbours within the factor, nothing raised.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.05f, 1.0f);
    std::vector<float> g(1000), t;
    for (float& v : g) v = u(rng);
    t = g;
    GainRampBack(t.data(), 1000);
    GainRampForward(t.data(), 1000);
    for (int i = 0; i < 1000; i++) {
        ASSERT_LE(t[i], g[i]) << i;
        if (i > 0) {
            ASSERT_LE(t[i], kRho * t[i - 1]) << i;
            ASSERT_LE(t[i - 1], kRho * t[i]) << i;
        }
    }
}

// ---- Limiter ----

TEST(BandEnvelopeStagedLimiter, StepValuesAndAnUnusableCeilingSwitchesItOff) {
    // CeilingStep(L', gain, follow, peak, K, r).
    EXPECT_EQ(CeilingStep(0.5f, 1.0f, 500.0f, 2000.0f, 1000.0f, 1.01f), 0.5f * 1.01f);
    EXPECT_EQ(CeilingStep(0.9f, 1.0f, 4000.0f, 2000.0f, 1000.0f, 1.01f), 0.5f);
    EXPECT_EQ(CeilingStep(0.1f, 1.0f, 4000.0f, 900.0f, 1000.0f, 1.01f), 1.0f);  // peak under K: 1 at once
    EXPECT_EQ(CeilingLevel(1000.0f, 0.0f), 100000.0f);
    for (const float clip : {0.0f, -5.0f, kNaN, std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(CeilingLevel(clip, 1.0f), FLT_MAX) << clip;
        // Through a staged member with both hold forms: limiter gain 1, finite output.
        for (const float la : {0.0f, 1.0f}) {
            Rig r;
            r.p.clip = clip;
            r.p.lookahead = la;
            r.p.limit_before_compress = 1;
            const std::vector<float> x = MakeInput(Input::Random, 1024, 9);
            r.Load(0, x.data(), 1024);
            BandEnvelopeDispatch(r.p, *r.st, 0, 0);
            EXPECT_EQ(r.st->channel[0].ceiling_gain, 1.0f) << clip;
            EXPECT_EQ(r.st->channel[0].ceiling_meter, 1.0f) << clip;
            for (int i = 0; i < 1024; i++) ASSERT_TRUE(std::isfinite(r.band[i])) << clip << " " << i;
        }
    }
}

// ---- Routing ----

TEST(BandEnvelopeStagedRouting, EachRouteWritesItsRowsOnly) {
    const int N = 600;
    const float sentinel = -7.0f;
    std::vector<float> x = MakeInput(Input::Random, N, 21);
    for (int i = 200; i < 400; i++) x[i] *= 30.0f;  // over the ceiling: attacks and limiting
    BandEnvelopeFlags f;
    f.detector = EnvDetector::FbMix;
    f.law = EnvReleaseLaw::MixRel;
    f.staged = true;
    const BandEnvelopeKernelFn fn = FindBandEnvelopeMember(PackBandEnvelopeFlags(f));
    ASSERT_NE(fn, nullptr);
    for (const Route& route : kRoutes) {
        Rig r;
        r.p.lookahead = route.lookahead;
        r.p.force_staging = route.ramps;
        r.p.overlap_length = 100;
        r.Load(1, x.data(), N, sentinel);
        r.st->channel[1].ceiling_gain = 0.8f;
        r.st->channel[1].ceiling_meter = 0.95f;
        r.st->channel[1].ceiling_meter_restart = 0;
        fn(f, r.p, *r.st, 1, route.caller);
        const float* band = r.Row(r.band, 1);
        const float* sg = r.Row(r.staged_gain, 1);
        const float* sl = r.Row(r.staged_limit, 1);
        const bool hold = HoldLength(route.lookahead, r.p.sample_rate) > 0;
        const std::string what = std::string("hold ") + (hold ? "1" : "0") + " ramps " +
                                 std::to_string(route.ramps) + " caller " + std::to_string(route.caller);
        if (route.caller) {
            for (int i = 0; i < N; i++) ASSERT_EQ(band[i], x[i]) << what << " " << i;
        } else {
            int changed = 0;
            for (int i = 0; i < N; i++) changed += band[i] != x[i];
            EXPECT_GT(changed, N / 2) << what;
        }
        if (!hold) {
            for (int i = 0; i < N; i++) ASSERT_EQ(sg[i], sentinel) << what << " " << i;
            for (int i = 0; i < N; i++) ASSERT_NE(sl[i], sentinel) << what << " " << i;
        } else {
            for (int i = 0; i < N; i++) ASSERT_NE(sg[i], sentinel) << what << " " << i;
            // With a hold the staged_limit row is written only when the caller applies.
            for (int i = 0; i < N; i++) {
                if (route.caller) {
                    ASSERT_NE(sl[i], sentinel) << what << " " << i;
                } else {
                    ASSERT_EQ(sl[i], sentinel) << what << " " << i;
                }
            }
        }
        // The caller's gains: ramped only without a hold.
        if (route.caller) {
            bool within = true;
            for (int i = 1; i < N; i++) within = within && sl[i] <= kRho * sl[i - 1] && sl[i - 1] <= kRho * sl[i];
            EXPECT_EQ(within, route.ramps && !hold) << what;
        }
        // Without a hold the limiter ran in the main pass: the limited gains are
        // the staged gains times L, and the meter only fell.
        EXPECT_LE(r.st->channel[1].ceiling_meter, 0.95f) << what;
        EXPECT_EQ(r.st->channel[1].ceiling_meter_restart, 0) << what;
        EXPECT_EQ(r.st->channel[0].gain_histogram_count, 0u) << what;
    }
}

TEST(BandEnvelopeStagedRouting, HoldPassAndHandOverGiveTheSameGainsAndState) {
    const int N = 700;
    const std::vector<float> x = MakeInput(Input::Random, N, 23);
    for (const uint8_t ramps : {0, 1}) {
        for (const uint32_t key : StagedKeys()) {
            const BandEnvelopeFlags f = UnpackBandEnvelopeFlags(key);
            if (f.detector != EnvDetector::Fb || f.clamp) continue;
            Rig a, b;
            for (Rig* r : {&a, &b}) {
                ApplyFlags(*r, f);
                r->p.lookahead = 2.0f;
                r->p.force_staging = ramps;
                r->p.overlap_length = 150;
                r->Load(0, x.data(), N);
            }
            FindBandEnvelopeMember(key)(f, a.p, *a.st, 0, 1);  // caller applies: HoldPass
            FindBandEnvelopeMember(key)(f, b.p, *b.st, 0, 0);  // hand-over
            std::vector<float> t(a.staged_limit.begin(), a.staged_limit.begin() + N);
            if (ramps) {
                GainRampBack(t.data(), N);
            }
            float y = t[0];
            for (int i = 0; i < N; i++) {
                float gi = t[i];
                if (ramps) {
                    y = min_num(kRho * y, t[i]);
                    gi = y;
                }
                const float want = (a.p.args.output_gain * x[i]) * gi;
                ASSERT_EQ(b.band[i], want) << BandEnvelopeMemberName(key) << " ramps " << int(ramps) << " " << i;
            }
            EXPECT_TRUE(SameState(a.st->channel[0], b.st->channel[0])) << BandEnvelopeMemberName(key);
        }
    }
}

// ---- Meter, save point and dither ----

TEST(BandEnvelopeStagedMeter, RestartSavePointAndPerChannelDither) {
    const int N = 512;
    // A loud start over the ceiling, then a quiet stretch long enough for the
    // peak level to fall under it again: the limiter gain ends at 1.
    std::vector<float> x = MakeInput(Input::Random, N, 31);
    for (int i = 0; i < 200; i++) x[i] *= 40.0f;
    for (int i = 212; i < N; i++) x[i] *= 0.001f;
    BandEnvelopeFlags f;
    f.detector = EnvDetector::Ff;
    f.staged = true;
    for (const float la : {0.0f, 0.5f}) {
        for (const uint32_t overlap : {0u, 100u, static_cast<uint32_t>(N)}) {
            Rig r;
            ApplyFlags(r, f);
            r.p.clip = 5000.0f;
            r.p.lookahead = la;
            r.p.overlap_length = overlap;
            r.Load(0, x.data(), N);
            r.st->channel[0].ceiling_gain = 0.6f;
            const std::string what = "la " + std::to_string(la) + " overlap " + std::to_string(overlap);
            FindBandEnvelopeMember(PackBandEnvelopeFlags(f))(f, r.p, *r.st, 0, 1);
            const BandEnvelopeChannelState& cs = r.st->channel[0];
            EXPECT_EQ(cs.ceiling_meter_restart, 0) << what;
            EXPECT_LE(cs.ceiling_meter, 1.0f) << what;
            EXPECT_GT(cs.ceiling_meter, 0.0f) << what;
            if (overlap == static_cast<uint32_t>(N)) {
                EXPECT_EQ(cs.ceiling_gain, 0.6f) << what;  // empty first section: kept
                EXPECT_EQ(cs.gain_state, 1.0f) << what;
                EXPECT_EQ(cs.applied_gain, 1.0f) << what;
            } else {
                EXPECT_NE(cs.ceiling_gain, 0.6f) << what;
            }
            // The restart rule: the meter ends at min(1, L of the last sample),
            // and the last samples are quiet.
            EXPECT_EQ(cs.ceiling_meter, 1.0f) << what;
            EXPECT_EQ(cs.gain_histogram_count, 1u) << what;
        }
    }
    // Each channel draws from its own generator: the first three calls of a
    // channel leave the seeds below, whatever the other channel does.
    Rig r;
    ApplyFlags(r, f);
    r.p.lookahead = 1.0f;
    const uint32_t seeds[] = {2531011u, 505908858u, 3539360597u};
    for (int k = 0; k < 3; k++) {
        for (int ch : {1, 0}) {
            r.Load(ch, x.data(), 64);
            BandEnvelopeDispatch(r.p, *r.st, ch, 0);
        }
        EXPECT_EQ(r.st->channel[0].dither_seed, seeds[k]);
        EXPECT_EQ(r.st->channel[1].dither_seed, seeds[k]);
    }
}

// ---- Attack factor far past the table ----

TEST(BandEnvelopeStagedAttack, FarRatiosKeepTheFactorPositiveAndAtMostTheLastEntry) {
    Rig r;
    const float* t = r.p.attack_ratio_table;
    for (const float G : {1.0f, 50.0f, 99999.0f}) {
        for (const float Tl : {0.0f, 1e-9f, 1e-3f}) {
            const float a = AttackMultiplier(t, G, Tl);
            EXPECT_GT(a, 0.0f) << G << " " << Tl;
            EXPECT_LE(a, t[639]) << G << " " << Tl;
            EXPECT_GT(G * a, 0.0f) << G << " " << Tl;
        }
    }
    // A curve whose bottom entry is 0 and a sudden loud block: the gain of
    // every member stays positive and the histogram in range.
    for (const uint32_t key : StagedKeys()) {
        const BandEnvelopeFlags f = UnpackBandEnvelopeFlags(key);
        if (f.detector != EnvDetector::Ff) continue;
        Rig q;
        ApplyFlags(q, f);
        q.p.lookahead = 0.1f;
        for (float& v : q.gain_curve) v = 0.0f;
        std::vector<float> x(256, 2e9f);
        q.Load(0, x.data(), 256);
        FindBandEnvelopeMember(key)(f, q.p, *q.st, 0, 1);
        const BandEnvelopeChannelState& cs = q.st->channel[0];
        EXPECT_GT(cs.gain_state, 0.0f) << BandEnvelopeMemberName(key);
        for (int i = 0; i < 256; i++) ASSERT_GE(q.staged_limit[i], 0.0f) << BandEnvelopeMemberName(key) << " " << i;
        EXPECT_EQ(cs.gain_histogram_count, 1u);
    }
}

// ---- Staged dual path ----

TEST(BandEnvelopeStagedDual, CombinedGainIsStagedAndReportedAndZeroWeightsMatchSingle) {
    const int N = 800;
    const std::vector<float> x = MakeInput(Input::Random, N, 41);
    for (const uint32_t key : StagedKeys()) {
        BandEnvelopeFlags f = UnpackBandEnvelopeFlags(key);
        if (!f.dual || f.detector != EnvDetector::FbMix) continue;
        // With a hold the staged row holds the combined gain c <= G; the gain
        // reported at the save point is c of sample M - 1.
        // Any drop of the fast gain opens the blend, and the fast gain itself
        // is crossfaded in (ratio 1), so a fast gain below G shows.
        Rig d;
        ApplyFlags(d, f);
        d.p.fast_enable_minimum_drop = 1.0f;
        d.p.fast_attack_ratio = 1.0f;
        d.p.lookahead = 1.0f;
        d.p.overlap_length = 200;
        d.Load(0, x.data(), N);
        FindBandEnvelopeMember(key)(f, d.p, *d.st, 0, 1);
        EXPECT_EQ(d.st->channel[0].applied_gain, d.staged_gain[N - 200 - 1]) << BandEnvelopeMemberName(key);
        // The main gain runs as in the single twin; the combined gain is never above it.
        Rig s1;
        BandEnvelopeFlags sf = f;
        sf.dual = false;
        ApplyFlags(s1, sf);
        s1.p.lookahead = 1.0f;
        s1.p.overlap_length = 200;
        s1.Load(0, x.data(), N);
        FindBandEnvelopeMember(PackBandEnvelopeFlags(sf))(sf, s1.p, *s1.st, 0, 1);
        int lower = 0;
        for (int i = 0; i < N; i++) {
            ASSERT_LE(d.staged_gain[i], s1.staged_gain[i]) << BandEnvelopeMemberName(key) << " " << i;
            lower += d.staged_gain[i] < s1.staged_gain[i];
        }
        EXPECT_GT(lower, 0) << BandEnvelopeMemberName(key);
        EXPECT_EQ(d.st->channel[0].gain_state, s1.st->channel[0].gain_state);
        // Weights all 0 (a drop of the fast gain never reaches the minimum):
        // output, rows and main state equal the single member's.
        Rig a, b;
        BandEnvelopeFlags single = f;
        single.dual = false;
        for (Rig* r : {&a, &b}) {
            ApplyFlags(*r, f);
            r->p.fast_enable_minimum_drop = 1e30f;
            r->p.lookahead = 1.0f;
            r->p.force_staging = 1;
            r->p.overlap_length = 100;
            r->Load(0, x.data(), N);
        }
        FindBandEnvelopeMember(key)(f, a.p, *a.st, 0, 0);
        FindBandEnvelopeMember(PackBandEnvelopeFlags(single))(single, b.p, *b.st, 0, 0);
        ASSERT_TRUE(SameRows(a.band, b.band)) << BandEnvelopeMemberName(key);
        ASSERT_TRUE(SameRows(a.staged_gain, b.staged_gain)) << BandEnvelopeMemberName(key);
        EXPECT_EQ(a.st->channel[0].gain_state, b.st->channel[0].gain_state);
        EXPECT_EQ(a.st->channel[0].applied_gain, b.st->channel[0].applied_gain);
        EXPECT_EQ(a.st->channel[0].ceiling_gain, b.st->channel[0].ceiling_gain);
    }
}

// ---- Tone burst with look-ahead ----

TEST(BandEnvelopeStagedBurst, GainFallsAheadByTheLookAheadAndStaysUnderTheCeiling) {
    const float fs = 48000.0f;
    const int N = 4096;
    const int burst = 2500;
    const float K = 20000.0f;
    for (const uint32_t key : StagedKeys()) {
        const BandEnvelopeFlags f = UnpackBandEnvelopeFlags(key);
        if (f.detector == EnvDetector::Fb || f.blend_rel) continue;
        Rig r(fs);
        ApplyFlags(r, f);
        r.p.clip = K;
        r.p.lookahead = 2.0f;  // H = 96
        const int32_t H = HoldLength(r.p.lookahead, fs);
        ASSERT_EQ(H, 96);
        std::vector<float> x(N);
        for (int i = 0; i < N; i++) {
            const float amp = i < burst ? 1000.0f : 10.0f * K;  // the burst is 20 dB over the limit
            x[i] = amp * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 997.0 * i / fs));
        }
        r.Load(0, x.data(), N);
        FindBandEnvelopeMember(key)(f, r.p, *r.st, 0, 1);
        const float* g = r.staged_limit.data();
        const std::string what = BandEnvelopeMemberName(key);
        // Untouched up to H samples before the burst, falling from there.
        for (int i = 0; i < burst - H; i++) ASSERT_EQ(g[i], 1.0f) << what << " " << i;
        EXPECT_LT(g[burst - H], 1.0f) << what;
        EXPECT_LT(g[burst], 0.5f) << what;
        // The output stays at or under the limit on every sample. The gain
        // times the look-ahead follower level does wherever the peak level is
        // not below the follower: there the peak bound cannot lift the limiter
        // gain over the follower bound. (Ahead of the burst the follower rises
        // while the peak level, held gain times peak under the limit, keeps the
        // limiter gain at 1.)
        int follower_checked = 0;
        for (int i = 0; i < N; i++) {
            ASSERT_LE(std::fabs(g[i] * x[i]), K * (1.0f + 1e-6f)) << what << " " << i;
            if (r.peak[i] >= r.follow[i]) {
                ASSERT_LE(g[i] * r.follow[i], K * (1.0f + 1e-6f)) << what << " " << i;
                follower_checked += i >= burst;
            }
        }
        EXPECT_GT(follower_checked, (N - burst) / 4) << what;
    }
}

}  // namespace

}  // namespace band_envelope_staged_test
