// Stage checks of the equaliser stages and the bass and highs effect slots (EQ to EQ 4, BIYF0-2, HIYF0-2).
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/module_params.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/stages_eq_effects.h"
#include "dsp/analysis/block_analyzer.h"
#include "dsp/analysis/signal_snapshot.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/equalizer.h"
#include "modules/eq/curve_equalizer.h"
#include "modules/bass/bass_boost.h"
#include "modules/bass/basstardizer.h"
#include "modules/bass/biyf.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/multiband_compressor.h"
#include "modules/highs/brightness.h"
#include "modules/highs/highs_exciter.h"
#include "support/block_rate_lines.h"
#include "support/module_rig.h"
#include "modules/restoration/input_highpass.h"
#include "modules/restoration/spectral_hole.h"
#include "modules/restoration/spectrum_history.h"
#include "runtime/scratch_pool.h"
#include "chain/chain_rig.h"
#include "support/multiband_compressor_view.h"
#include "support/bass_boost_view.h"
#include "support/biyf_view.h"
#include "support/spectral_hole_view.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace stages_eq_effects_test {

namespace {

using namespace chain_rig;

// One context with a settings record and one processing thread (index 0),
// with the equaliser's scope rings and where the chain fed them.
struct Rig : ChainRig {
    // Ring write positions at every checkpoint text (the feed happened in the stage before).
    std::vector<std::pair<std::string, int32_t>> ring_marks;
    ScopeRing in_ring, out_ring;
    std::vector<float> in_samples = std::vector<float>(1 << 16), out_samples = std::vector<float>(1 << 16);

    explicit Rig(int32_t log2 = 11) : Rig(RigFormat{log2}) {}
    explicit Rig(const RigFormat& framing) : ChainRig(framing) {
        Edit([](BlockSwitches& s) { s.hear_difference = 0; });
        // The block is compared at the end of the chain: FC's final clip (a
        // spectral round trip, transparent only to about 1e-6 of full scale)
        // stays out of these comparisons.
        settings->peak_tracker.mode = 0;
        Observe(&Rig::Record, this);
        // The effect switches make the tail work: ICN1 keeps a reference set
        // and the effects run on it too. ICN2's clean-up clip against it
        // stays out of these comparisons as FC's clip does (the clean-up is
        // checked with the multiband stages).
        saved_cleanup = context->cleanup_clip;
        context->cleanup_clip = nullptr;
        // So does the output band filter at half the rate, whose taper (the
        // top ~215 Hz) works on the block's edges as on a step (its running
        // is checked with the output stages).
        saved_output_filter = Chain()->filter_b;
        Chain()->filter_b = nullptr;
    }
    ~Rig() override {
        Chain()->filter_b = saved_output_filter;
        context->cleanup_clip = saved_cleanup;
        context->ShutdownNormal();
    }
    Clip2ChStage* saved_cleanup = nullptr;
    BandFilter* saved_output_filter = nullptr;
    void AttachRings() {
        in_ring.samples = in_samples.data();
        in_ring.length = static_cast<int32_t>(in_samples.size());
        out_ring.samples = out_samples.data();
        out_ring.length = static_cast<int32_t>(out_samples.size());
        context->eq_input_ring = &in_ring;
        context->eq_output_ring = &out_ring;
    }
    static void Record(void* user, int32_t, const char* text) {
        auto* self = static_cast<Rig*>(user);
        self->ring_marks.emplace_back(text, self->in_ring.write_pos + 100000 * self->out_ring.write_pos);
    }
    // The stages this group reads, as the control side derives them.
    void DeriveSwitches() {
        const DspSettings& s = *settings;
        StageSwitches& w = context->stage_switches;
        const HighsEffectsSettings& h = s.highs_effects;
        const uint8_t all = h.all_bass_highs & 1;
        const uint8_t tb = all & s.true_bass.on & 1;
        w.equalizer = s.main_equalizer.on & 1;
        w.bass_eq = s.bass_compressor_place.on & 1;
        w.biyf_band1 = tb & s.true_bass.bands.band1.on;
        w.biyf_band2 = tb & s.true_bass.bands.band2.on;
        w.sub_bass = tb & s.sub_bass.on;
        BiyfParams true_bass{s.true_bass.bands};
        true_bass.bands.band1.on = w.biyf_band1;
        true_bass.bands.band2.on = w.biyf_band2;
        context->module_params->biyf.Publish((w.biyf_band1 | w.biyf_band2) & 1, true_bass);
        context->module_params->highs_exciter.Publish(h.highs_exciter.on & 1, h.highs_exciter);
        w.bass_boost_new = all & h.bass_boost_enabled & ~h.basstardizer.legacy_mode & 1;
        w.bass_boost_legacy = all & h.bass_boost_enabled & h.basstardizer.legacy_mode & 1;
        context->module_params->bass_boost.Publish(w.bass_boost_legacy, legacy_bass_boost_params(s));
        context->module_params->basstardizer.Publish(w.bass_boost_new, BasstardizerParams{h.basstardizer});
        w.brightness_h = h.brilliance.on & 1;
        w.brightness_am = h.am_brilliance.on & s.page_fields.bcast.am_enabled & 1;
        context->module_params->brilliance.Publish(w.brightness_h, BrightnessParams{h.brilliance});
        context->module_params->am_brilliance.Publish(w.brightness_am, BrightnessParams{h.am_brilliance});
        w.immersive_bass = all & h.bassbrasko.enabled & 1;
        context->module_params->immersive_bass.Publish(w.immersive_bass, BasstardizerParams{h.bassbrasko});
        publish_eq_effects_records(s, *context->module_params);
        BlockSwitches b = context->switch_record.Load();
        b.biyf_location = s.true_bass.before_mb;
        b.hiyf_location = h.hiyf_before_mb;
        b.highs_exciter_place = h.highs_exciter.place;
        context->switch_record.Store(b);
    }
    // One block through both frames, with `channels` channels; a block stuck
    // in the hand-off fails the test instead of hanging it.
    void Run(int32_t channels = 2) {
        ring_marks.clear();
        auto work = [&] { RunFrames(channels, /*second_output=*/false); };
        auto result = std::async(std::launch::async, work);
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            context->hand_off.ReleaseAll();
            result.wait();
            FAIL() << "the block did not get through the hand-off";
        }
        result.get();
    }
    // The checkpoint after which the equaliser rings were fed (the stage that fed them); "" when none.
    std::vector<std::string> FeedingStages() const {
        std::vector<std::string> stages;
        for (size_t i = 0; i + 1 < ring_marks.size(); i++)
            if (ring_marks[i + 1].second != ring_marks[i].second) stages.push_back(ring_marks[i].first);
        return stages;
    }
    int32_t PoolInUse() const { return pool_in_use(pool); }
};

void fill_sines(std::vector<float>& block, int32_t n, std::initializer_list<std::pair<double, double>> parts,
                double rate = 48000.0) {
    for (int32_t ch = 0; ch < 2; ch++)
        for (int32_t i = 0; i < n; i++) {
            double v = 0.0;
            for (auto [f, a] : parts) v += a * std::sin(2.0 * kPi * f * i / rate + 0.3 * ch);
            block[ch * kStride + i] = static_cast<float>(v);
        }
}

// A drawn curve stored into the record as the page stores one: the points of
// a +12 dB peaking band at 1 kHz, under a new version.
void peak_curve(ResponseCurve& curve, float gain_db = 12.0f, float frequency = 1000.0f) {
    curve.params->enabled = 1;
    curve.params->mode = 1;
    curve.params->gain[0] = gain_db;
    curve.params->freq[0] = frequency;
    curve.params->width[0] = 1.0f;
    curve.CheckParams();
}

// The equaliser page's parametric values with one bell band at 1 kHz: the
// stage brings the main equaliser's curve up to them before each block.
void peak_parametric(DspSettings& s, float gain_db = 12.0f) {
    s.page_fields.parametric.on = 1;
    s.page_fields.parametric.legacy = 1;
    s.page_fields.parametric.gain[0] = gain_db;
    s.page_fields.parametric.frequency[0] = 1000.0f;
    s.page_fields.parametric.q[0] = 1.0f;
}

// |X[k]| of the first n samples by FFTW.
double fftw_magnitude(const float* x, int32_t n, int32_t k) {
    std::vector<float> in(x, x + n);
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    return std::hypot(static_cast<double>(out[k][0]), static_cast<double>(out[k][1]));
}

// Every curve of these tests boosts somewhere: an equaliser that designed one ran.
bool ran(const CurveEqualizer* eq) { return eq && eq->peak_gain() > 1.0f; }

}  // namespace

TEST(EqEffectsLevels, HearLevelTables) {
    const int32_t places[] = {0, 0, 1, 2, 3, -1, -1};
    for (int32_t v = 0; v < 7; v++) EXPECT_EQ(equalizer_place(v - (v == 6 ? 7 : 0)), places[v]) << v;
    EXPECT_EQ(bass_eq_hear_level(0), 29);
    EXPECT_EQ(bass_eq_hear_level(1), 44);
    EXPECT_EQ(bass_eq_hear_level(2), 28);
    EXPECT_EQ(biyf_hear_level(1), 46);
    EXPECT_EQ(biyf_hear_level(5), 31);
    EXPECT_EQ(sub_bass_hear_level(2), 55);
    EXPECT_EQ(sub_bass_hear_level(5), 33);
    EXPECT_EQ(bass_boost_hear_level(0), 49);
    EXPECT_EQ(bass_boost_hear_level(2), 57);
    EXPECT_EQ(immersive_bass_hear_level(5), 53);
    EXPECT_EQ(immersive_bass_hear_level(6), 16);
}

// Which place runs the equaliser and which stage feeds the two rings, by the
// location, the switch, the hear index and bypass.
TEST(EqEffectsEqualizer, PlacesByLocationSwitchHearAndBypass) {
    struct Case {
        int32_t location;
        uint8_t on;
        int32_t hear;   // -1 off
        uint8_t bypass;
        int32_t runs;   // index of the equaliser that runs; -1 none
        const char* feeder;  // stage that feeds the rings; null none
    };
    const Case cases[] = {
        {0, 1, -1, 0, 0, "Chain_HQ PC EQ"},
        {1, 1, -1, 0, 0, "Chain_HQ PC EQ"},        // location 1 behaves as 0
        {2, 1, -1, 0, 1, "Chain_HQ PC EQ 2"},
        {3, 1, -1, 0, 2, "Chain_HQ PC EQ 3"},
        {4, 1, -1, 0, 3, "Chain_HQ PC EQ 4"},
        {4, 0, -1, 0, -1, "Chain_HQ PC EQ 4"},     // switch clear: rings still fed at EQ 4
        {5, 1, -1, 0, -1, nullptr},                // outside the list: nowhere
        {0, 1, 27, 0, 0, "Chain_HQ PC EQ"},        // hear 27 allows level 27
        {0, 1, 26, 0, -1, "Chain_HQ PC EQ"},
        {2, 1, 43, 0, 1, "Chain_HQ PC EQ 2"},
        {4, 1, 62, 0, -1, "Chain_HQ PC EQ 4"},
        {3, 1, -1, 1, -1, "Chain_HQ PC EQ 3"},     // bypass: no equaliser, rings fed
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.AttachRings();
        rig.settings->main_equalizer.on = c.on;
        rig.settings->main_equalizer.before_mb = c.location;
        peak_parametric(*rig.settings);
        rig.DeriveSwitches();
        rig.Hear(c.hear);
        const uint8_t bypass = c.bypass;
        BlockSwitches s = rig.context->switch_record.Load();
        s.bypass = bypass;
        rig.context->switch_record.Store(s);
        fill_sines(rig.block, 2048, {{1000.0, 1000.0}});
        rig.Run();
        for (int32_t i = 0; i < 4; i++) EXPECT_EQ(ran(rig.context->equalizers[i]), i == c.runs) << c.location << " " << i;
        const auto feeders = rig.FeedingStages();
        if (c.feeder) {
            // The first place stores its text between its input-ring feed and
            // the rest, so its input ring is fed under AG-C2's text.
            std::vector<std::string> want = {c.feeder};
            if (std::string(c.feeder) == "Chain_HQ PC EQ") want.insert(want.begin(), "Chain_HQ PC AG-C2");
            EXPECT_EQ(feeders, want) << c.location;
        } else {
            EXPECT_TRUE(feeders.empty());
        }
        // "Chain_HQ PC EQ" is stored only when the equaliser sits at the first place.
        bool eq_text = false;
        for (const auto& mark : rig.ring_marks) eq_text = eq_text || mark.first == "Chain_HQ PC EQ";
        EXPECT_EQ(eq_text, c.location == 0 || c.location == 1) << c.location;
        EXPECT_EQ(rig.PoolInUse(), 0);
    }
}

// The equaliser really filters: a sine on an exact bin comes out scaled by
// the designed gain, which is +12 dB at the centre of the band (FFTW).
TEST(EqEffectsEqualizer, SineOnBinScaledByTheCurve) {
    Rig rig;
    rig.settings->main_equalizer.on = 1;
    rig.settings->main_equalizer.before_mb = 0;
    peak_parametric(*rig.settings);
    rig.DeriveSwitches();
    const int32_t n = 2048;
    const int32_t bin = 43;  // 1,007.8 Hz
    const double f = bin * 48000.0 / n;
    fill_sines(rig.block, n, {{f, 100.0}, {640 * 48000.0 / n, 100.0}});
    const std::vector<float> before = rig.block;
    rig.Run(1);
    const double gain_db = 20.0 * std::log10(fftw_magnitude(rig.block.data(), n, bin) / fftw_magnitude(before.data(), n, bin));
    EXPECT_NEAR(gain_db, 12.0, 0.5);
    // Far from the band (15 kHz) the sine follows the designed table and is
    // boosted at least 9 dB less than at the centre.
    const double far_db = 20.0 * std::log10(fftw_magnitude(rig.block.data(), n, 640) / fftw_magnitude(before.data(), n, 640));
    EXPECT_NEAR(far_db, 20.0 * std::log10(rig.context->equalizers[0]->gain_table()[640]), 0.1);
    EXPECT_LT(far_db, gain_db - 9.0);
    // Mono block: channel 1 untouched.
    EXPECT_EQ(std::memcmp(before.data() + kStride, rig.block.data() + kStride, n * 4), 0);
}

// The curve follows the page between blocks: the drawn points while "Draw by
// hand" is chosen, the parametric band while the parametric values are in use,
// and changed drawn points again after switching back (each a table rebuild).
TEST(EqEffectsEqualizer, CurveFollowsDrawnPointsOrParametricValues) {
    Rig rig;
    DspSettings& s = *rig.settings;
    s.main_equalizer.on = 1;
    s.main_equalizer.before_mb = 0;
    rig.DeriveSwitches();
    const int32_t n = 2048;
    const int32_t bin = 43;  // 1,007.8 Hz
    auto gain_at_bin = [&] {
        fill_sines(rig.block, n, {{bin * 48000.0 / n, 100.0}});
        const std::vector<float> before = rig.block;
        rig.Run(1);
        return 20.0 * std::log10(fftw_magnitude(rig.block.data(), n, bin) / fftw_magnitude(before.data(), n, bin));
    };
    struct Step {
        int32_t parametric;  // "Use parametric equalizer"
        float drawn_db;      // every drawn point
        double want_db;
    };
    const Step steps[] = {{0, 12.0f, 12.0}, {1, 12.0f, 6.0}, {0, -6.0f, -6.0}, {0, 3.0f, 3.0}};
    for (const Step& step : steps) {
        for (float& point : s.peq_curve.state.curve) point = step.drawn_db;
        peak_parametric(s, 6.0f);
        s.page_fields.parametric.on = step.parametric;
        EXPECT_NEAR(gain_at_bin(), step.want_db, 0.5) << "parametric " << step.parametric << ", drawn " << step.drawn_db;
    }
}

// True Bass slot choice, hear levels, FFT-size thresholds of the highpass and
// band filter, and the Sub Bass Boost's own level.
TEST(EqEffectsTrueBass, SlotsThresholdsAndHear) {
    struct Case {
        int32_t location;
        int32_t log2;
        float band_limit;
        int32_t hear;
        int32_t slot;        // slot whose bands ran; -1 none
        bool highpass;       // its highpass ran
        bool band_filter;    // its band filter ran
        bool sub_bass;       // the Sub Bass Boost of the slot ran
    };
    const Case cases[] = {
        {0, 11, 40.0f, -1, 0, true, true, true},
        {1, 11, 40.0f, -1, 1, true, true, true},
        {1, 11, 40.0f, 46, 1, true, true, false},   // level 46 runs, Sub Bass 47 does not
        {1, 11, 40.0f, 45, -1, false, false, false},
        {0, 11, 40.0f, 33, 0, true, true, false},   // hear 33: True Bass (32) but not Sub Bass (34)
        {2, 10, 40.0f, -1, 2, true, false, true},   // 2^10: highpass only
        {2, 10, 0.0f, -1, 2, false, false, true},   // no band limit: no filters
        {0, 8, 40.0f, -1, -1, false, false, false}, // below 2^9: nothing
        {5, 11, 40.0f, -1, -1, false, false, false},
    };
    for (const Case& c : cases) {
        Rig rig(c.log2);
        DspSettings& s = *rig.settings;
        s.true_bass.on = 1;
        s.true_bass.before_mb = c.location;
        s.true_bass.bands.band1.on = 1;
        s.sub_bass.on = 1;
        peak_curve(s.sub_bass.curve, 6.0f);
        rig.DeriveSwitches();
        rig.Hear(c.hear);
        fill_sines(rig.block, 1 << c.log2, {{50.0, 3000.0}, {440.0, 1000.0}});
        ChainContext* ctx = rig.context.get();
        // The band limit comes from II: the slots are driven directly with one chain call.
        ProcessingChain* chain = ctx->EnsureChain(0);
        ASSERT_NE(chain, nullptr);
        chain->PrepareBlock(&rig.format, rig.pool, 2);
        std::memset(rig.pool->ss_inuse, 0, sizeof rig.pool->ss_inuse);
        rig.pool->ss_last_freed_index = -1;
        ChainCall call(ctx, 0, chain, rig.block.data(), &rig.activity);
        call.input_band_limit = c.band_limit;
        biyf0_stage(call);
        biyf1_stage(call);
        biyf2_stage(call);
        for (int32_t k = 0; k < 3; k++) {
            const bool slot = k == c.slot;
            ASSERT_NE(ctx->biyf[k], nullptr);
            EXPECT_EQ(inside(ctx->biyf[k]).band1->rate > 0.0f, slot) << c.location << " " << k;
            EXPECT_EQ(inside(ctx->biyf[k]).band2->level[0], 0.0f) << "band 2 is off";
            EXPECT_EQ(ctx->highpass[k + 1]->order() != 1, slot && c.highpass) << c.location << " " << k;
            EXPECT_EQ(ctx->band_filters[k + 2]->first_channel != -1, slot && c.band_filter) << c.location << " " << k;
            EXPECT_EQ(ran(ctx->subbass_eq[k]), slot && c.sub_bass) << c.location << " " << k;
        }
        if (c.slot >= 0) {
            EXPECT_EQ(ctx->biyf_reference_freq.load(), c.band_limit);
            EXPECT_EQ(ctx->biyf_current, ctx->biyf[c.slot]);
        }
        EXPECT_EQ(rig.PoolInUse(), 0);
    }
}

// The bass added to the block is the band's own output: a second band
// instance on the same settings and input gives the same bass.
TEST(EqEffectsTrueBass, AddsTheBandOutputUnfilteredWithoutBandLimit) {
    Rig rig;
    DspSettings& s = *rig.settings;
    s.true_bass.on = 1;
    s.true_bass.before_mb = 0;
    s.true_bass.bands.band1.on = 1;
    s.true_bass.bands.band1.volume = 2.0f;
    rig.DeriveSwitches();
    const int32_t n = 2048;
    fill_sines(rig.block, n, {{55.0, 4000.0}, {300.0, 500.0}});
    const std::vector<float> before = rig.block;

    std::unique_ptr<BiyfBand> reference(new BiyfBand(&s.true_bass.bands.band1));
    std::vector<float> expected(2 * kStride, 0.0f);
    ProcessingChain* chain = rig.context->EnsureChain(0);
    chain->PrepareBlock(&rig.format, rig.pool, 2);
    uint8_t order = 0;
    ASSERT_TRUE(reference->Prepare(rig.format.log2_size, rig.format.rate));
    reference->Process(&chain->work_a, rig.format, before.data(), expected.data(), 2, &order);
    double energy = 0.0;
    for (int32_t i = 0; i < n; i++) energy += expected[i] * expected[i];
    ASSERT_GT(energy, 1.0) << "the band generated nothing";

    rig.Run();
    for (int32_t ch = 0; ch < 2; ch++)
        for (int32_t i = 0; i < n; i += 7)
            ASSERT_NEAR(rig.block[ch * kStride + i], before[ch * kStride + i] + expected[ch * kStride + i], 1e-2)
                << ch << " " << i;
    EXPECT_EQ(rig.PoolInUse(), 0);
}

// Sub Bass Boost against the formula: the equalised boost, the engine's
// compressed boost and the per-sample blend, computed in double from
// reference instances.
TEST(EqEffectsSubBass, BlendMatchesFormula) {
    struct Case {
        float reduction, strength;
    };
    const Case cases[] = {{0.0f, 1.0f}, {0.0f, 2.0f}, {0.3f, 1.5f}, {1.0f, 1.0f}};
    for (const Case& c : cases) {
        Rig rig;
        DspSettings& s = *rig.settings;
        s.true_bass.on = 1;
        s.true_bass.before_mb = 0;
        s.sub_bass.on = 1;
        s.sub_bass.reduction = c.reduction;
        s.sub_bass.effect_strength = c.strength;
        peak_curve(s.sub_bass.curve, 9.0f, 60.0f);
        rig.DeriveSwitches();
        const int32_t n = 2048;
        fill_sines(rig.block, n, {{60.0, 6000.0}, {700.0, 2000.0}});
        const std::vector<float> dry = rig.block;

        // Reference: a fresh equaliser on a copy of the curve and a fresh engine.
        ResponseCurve curve = s.sub_bass.curve;
        Equalizer eq(&curve, false, 3);
        LevelControlSettings level = s.sub_bass.gain_level;
        BandGainSettings gain = s.sub_bass.gain;
        gain.level = &level;
        std::unique_ptr<BandGainEngine> engine(new BandGainEngine(&gain, 0, 4096));
        ProcessingChain* chain = rig.context->EnsureChain(0);
        chain->PrepareBlock(&rig.format, rig.pool, 2);
        std::vector<float> x = dry;
        uint8_t order = 0;
        eq.Process(&chain->work_a, &rig.format, x.data(), 2, &order);
        std::vector<double> boost(2 * kStride);
        for (int32_t i = 0; i < 2 * kStride; i++) {
            boost[i] = static_cast<double>(x[i]) - dry[i];
            x[i] = static_cast<float>(boost[i]);
        }
        engine->ProcessBlock(rig.format, x.data(), 2, &order);

        rig.Run();
        const double r = std::min(static_cast<double>(c.reduction), 0.99);
        const double a = r + 1.0 * (c.strength - 1.0);
        double peak = 0.0;
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < n; i++) {
                const int32_t j = ch * kStride + i;
                const double k = r * boost[j];
                const double y = x[j] < 0.0f ? std::min(a * x[j], k) : std::max(a * x[j], k);
                const double want = dry[j] - k + y;
                peak = std::max(peak, std::fabs(want - dry[j]));
                ASSERT_NEAR(rig.block[j], want, 0.02 + 1e-4 * std::fabs(want)) << c.reduction << " " << c.strength << " " << j;
            }
        if (c.reduction == 0.0f && c.strength == 1.0f) {
            EXPECT_EQ(peak, 0.0);  // a = 0: the boost is removed entirely
        } else if (c.strength == 1.0f) {
            EXPECT_LT(peak, 0.05 * 10681.0);  // r = 1 is 0.99: a x x nearly equals the kept share
        } else {
            EXPECT_GT(peak, 10.0);  // something was added
        }
    }
}

// The equaliser of the slot in use runs as the location moves and comes back,
// and the slot is noted; a mono block moves only meter 0.
TEST(EqEffectsSubBass, RefreshOnSlotChangeAndMonoMeter) {
    Rig rig;
    DspSettings& s = *rig.settings;
    s.true_bass.on = 1;
    s.sub_bass.on = 1;
    s.sub_bass.effect_strength = 2.0f;
    peak_curve(s.sub_bass.curve, 6.0f);
    const int32_t locations[] = {0, 0, 1, 1, 0};
    for (int32_t b = 0; b < 5; b++) {
        s.true_bass.before_mb = locations[b];
        rig.DeriveSwitches();
        rig.context->sub_bass_meter[0] = 0.25f;
        rig.context->sub_bass_meter[1] = 0.25f;
        rig.context->sub_bass_meter_reset[0] = 1;
        rig.context->sub_bass_meter_reset[1] = 1;
        fill_sines(rig.block, 2048, {{60.0, 6000.0}});
        rig.Run(1);
        EXPECT_TRUE(ran(rig.context->subbass_eq[locations[b]])) << b;
        EXPECT_EQ(rig.context->sub_bass_refresh_slot, locations[b]) << b;
        EXPECT_EQ(rig.context->sub_bass_slot.load(), locations[b]);
        EXPECT_EQ(rig.context->sub_bass_meter_reset[0].load(), 0);
        EXPECT_GE(rig.context->sub_bass_meter[0].load(), 1.0f);
        EXPECT_EQ(rig.context->sub_bass_meter_reset[1].load(), 1);
        EXPECT_EQ(rig.context->sub_bass_meter[1].load(), 0.25f);
    }
}

// The Sub Bass Boost curve by source: the points stored into the record, the
// parametric point, the page's points when coming back from it, and the
// record's again once the page stores a new curve.
TEST(EqEffectsSubBass, CurveFollowsRecordParametricPointAndPage) {
    Rig rig;
    DspSettings& s = *rig.settings;
    s.true_bass.on = 1;
    s.sub_bass.on = 1;
    rig.DeriveSwitches();
    SubBassParametricFields& point = s.page_fields.bass.sub_bass_parametric;
    point.gain = 9.0f;
    point.frequency = 100.0f;
    auto peak_db = [&] {
        fill_sines(rig.block, 2048, {{60.0, 6000.0}});
        rig.Run(1);
        return 20.0 * std::log10(rig.context->subbass_eq[0]->peak_gain());
    };
    struct Step {
        const char* what;
        int32_t parametric;
        float page_db;   // every point drawn on the page
        float store_db;  // a peak stored into the record before the block; 0: none
        double want_db;
    };
    const Step steps[] = {
        {"record", 0, 3.0f, 6.0f, 6.0},
        {"parametric point", 1, 3.0f, 0.0f, 9.0},
        {"back: the page's points", 0, 3.0f, 0.0f, 3.0},
        {"still the page's", 0, 3.0f, 0.0f, 3.0},
        {"a new store", 0, 3.0f, 12.0f, 12.0},
    };
    for (const Step& step : steps) {
        point.on = step.parametric;
        for (float& v : s.page_fields.bass.sub_bass_peq.curve) v = step.page_db;
        if (step.store_db != 0.0f) peak_curve(s.sub_bass.curve, step.store_db, 60.0f);
        EXPECT_NEAR(peak_db(), step.want_db, 0.5) << step.what;
    }
}

// The placeable effects of HIYF and the equaliser stages by location.
TEST(EqEffectsHiyf, PlacesOfExciterBassBoostAndImmersiveBass) {
    // Highs Exciter at its place; hear 56 at HIYF2 still allows it, 55 does not.
    for (int32_t place = 0; place < 4; place++) {
        for (int32_t hear : {-1, 55}) {
            Rig rig;
            rig.settings->highs_effects.highs_exciter.on = 1;
            rig.settings->highs_effects.highs_exciter.place = place;
            rig.DeriveSwitches();
            rig.Hear(hear);
            fill_sines(rig.block, 2048, {{3000.0, 3000.0}});
            rig.Run();
            const bool runs = place < 3 && (hear < 0 || place < 2 || hear >= 56);
            EXPECT_EQ(rig.context->highs_exciter->rate() > 0.0f, runs) << place << " " << hear;
        }
    }
    // Bass Boost (new mode): location 0 is nowhere, 1 and 2 run; hear 57 runs level 57.
    struct BoostCase {
        int32_t location, hear;
        bool runs;
    };
    for (const BoostCase c : {BoostCase{0, -1, false}, BoostCase{1, -1, true}, BoostCase{2, -1, true},
                              BoostCase{2, 57, true}, BoostCase{2, 56, false}}) {
        Rig rig;
        HighsEffectsSettings& h = rig.settings->highs_effects;
        h.bass_boost_enabled = 1;
        h.basstardizer.legacy_mode = 0;
        h.bass_boost_before_mb = c.location;
        rig.DeriveSwitches();
        rig.Hear(c.hear);
        fill_sines(rig.block, 2048, {{60.0, 3000.0}});
        rig.Run();
        EXPECT_EQ(rig.context->basstardizer[0]->framing().rate > 0.0f, c.runs) << c.location << " " << c.hear;
        // The second instance runs on the reference set that the tail work keeps.
        EXPECT_EQ(rig.context->basstardizer[1]->framing().rate > 0.0f, c.runs) << c.location << " " << c.hear;
    }
    // Immersive Bass positions of these stages and their instances.
    const int32_t instance[6] = {-1, -1, 1, 2, 2, 4};
    // The instance that runs on the reference set the tail work keeps.
    const int32_t on_reference[6] = {-1, -1, -1, 3, 3, 5};
    for (int32_t place = 2; place < 6; place++) {
        Rig rig;
        rig.settings->highs_effects.bassbrasko.enabled = 1;
        rig.settings->highs_effects.bassbrasko.place = place;
        rig.DeriveSwitches();
        fill_sines(rig.block, 2048, {{60.0, 3000.0}});
        rig.Run();
        for (int32_t i = 0; i < 6; i++)
            EXPECT_EQ(rig.context->bassbrasko[i]->framing().rate > 0.0f, i == instance[place] || i == on_reference[place])
                << place << " " << i;
    }
}

// The Highs Exciter really processes the block: the same result as a second
// exciter on the same settings.
TEST(EqEffectsHiyf, HighsExciterOutputMatchesReference) {
    Rig rig;
    HighsExciterSettings& he = rig.settings->highs_effects.highs_exciter;
    he.on = 1;
    he.place = 0;
    he.strength = 4.0f;
    rig.DeriveSwitches();
    const int32_t n = 2048;
    fill_sines(rig.block, n, {{5000.0, 3000.0}, {9000.0, 2000.0}});
    std::vector<float> expected = rig.block;
    std::unique_ptr<HighsExciter> reference(new HighsExciter());
    ProcessingChain* chain = rig.context->EnsureChain(0);
    chain->PrepareBlock(&rig.format, rig.pool, 2);
    ModuleServices services;
    services.pool = rig.pool;
    services.fft = &chain->work_a;
    ASSERT_TRUE(kvtest::run_block(*reference, he, expected.data(), 2, n, rig.format.rate, nullptr, services));
    const std::vector<float> before = rig.block;
    rig.Run();
    double change = 0.0;
    for (int32_t ch = 0; ch < 2; ch++)
        for (int32_t i = 0; i < n; i++) {
            const int32_t j = ch * kStride + i;
            ASSERT_NEAR(rig.block[j], expected[j], 1e-2) << j;
            change = std::max(change, static_cast<double>(std::fabs(rig.block[j] - before[j])));
        }
    EXPECT_GT(change, 1.0);
}

// Silence, a full-scale square and DC through every stage of this group stay
// finite, at 32 and 192 kHz.
TEST(EqEffectsAll, FiniteForSilenceSquareAndDc) {
    for (float rate : {32000.0f, 192000.0f}) {
        for (int32_t kind = 0; kind < 3; kind++) {
            Rig rig;
            rig.format.rate = rate;
            DspSettings& s = *rig.settings;
            s.main_equalizer.on = 1;
            peak_parametric(s);
            s.true_bass.on = 1;
            s.true_bass.bands.band1.on = 1;
            s.true_bass.bands.band2.on = 1;
            s.sub_bass.on = 1;
            peak_curve(s.sub_bass.curve, 6.0f);
            s.highs_effects.highs_exciter.on = 1;
            s.highs_effects.bass_boost_enabled = 1;
            s.highs_effects.bass_boost_before_mb = 1;
            s.highs_effects.bassbrasko.enabled = 1;
            s.highs_effects.bassbrasko.place = 3;
            s.bass_compressor_place.on = 1;
            for (int32_t k = 0; k < 4; k++) s.bass_eq.gain[k]->level->threshold = 2048.0f;
            rig.DeriveSwitches();
            for (int32_t b = 0; b < 3; b++) {
                for (int32_t i = 0; i < 2 * kStride; i++)
                    rig.block[i] = kind == 0 ? 0.0f : kind == 1 ? ((i / 64) % 2 ? 32767.0f : -32768.0f) : 20000.0f;
                rig.Run();
                for (int32_t i = 0; i < 2048; i++) {
                    ASSERT_TRUE(std::isfinite(rig.block[i])) << rate << " " << kind << " " << i;
                    ASSERT_TRUE(std::isfinite(rig.block[kStride + i]));
                }
            }
            EXPECT_EQ(rig.PoolInUse(), 0);
        }
    }
}

// The legacy Bass Boost: where and when it runs (location, hear level, mode
// switch), and that its output is that of a separate module given the same
// interleaved block; a mono block is fed to both sides and averaged back.
TEST(EqEffectsBassBoost, LegacyPlacesAndOutput) {
    struct Case {
        int32_t location, hear;
        uint8_t legacy;
        bool runs;
    };
    const Case cases[] = {
        {0, -1, 1, false}, {1, -1, 1, true}, {2, -1, 1, true}, {1, 50, 1, true}, {1, 49, 1, false},
        {2, 57, 1, true},  {2, 56, 1, false}, {2, -1, 0, false},  // legacy byte clear: the new mode runs instead
    };
    // One context for the table: the module's input meter (cleared before each
    // block) shows whether it ran.
    Rig rig;
    HighsEffectsSettings& h = rig.settings->highs_effects;
    h.bass_boost_enabled = 1;
    for (const Case& c : cases) {
        h.bass_boost_before_mb = c.location;
        h.basstardizer.legacy_mode = c.legacy;
        rig.DeriveSwitches();
        rig.Hear(c.hear);
        ASSERT_NE(rig.context->bass_boost, nullptr);
        inside(rig.context->bass_boost).input_max[0] = 0.0f;
        fill_sines(rig.block, 2048, {{60.0, 8000.0}});
        rig.Run();
        EXPECT_EQ(inside(rig.context->bass_boost).input_max[0] > 0.0f, c.runs) << c.location << " " << c.hear;
        EXPECT_EQ(rig.PoolInUse(), 0);
    }
    for (int32_t channels : {2, 1}) {
        Rig rig;
        HighsEffectsSettings& h = rig.settings->highs_effects;
        h.bass_boost_enabled = 1;
        h.bass_boost_before_mb = 2;
        h.basstardizer.legacy_mode = 1;
        h.bass_boost.strength = 2.0f;
        h.bass_boost.drive = 4.0f;
        rig.DeriveSwitches();
        const int32_t n = 2048;
        fill_sines(rig.block, n, {{50.0, 9000.0}, {1000.0, 2000.0}});
        const std::vector<float> before = rig.block;
        // The reference: the same record, the same interleaved block.
        BassBoostParams params;
        params.record = h.bass_boost;
        params.peak_level = bass_boost_peak_level(params.record, false, 0.0f, 0.0f, 0.0f);
        std::unique_ptr<BassBoost> reference(new BassBoost());
        BlockSpec spec;
        spec.rate = rig.format.rate;
        spec.log2_size = rig.format.log2_size;
        spec.length = rig.format.length;
        spec.overlap = rig.format.overlap;
        spec.channels = channels;
        ASSERT_TRUE(reference->Prepare(spec, ModuleServices{}));
        reference->SetParams(params);
        std::vector<float> set(2 * n);
        for (int32_t i = 0; i < n; i++) {
            set[2 * i] = before[i];
            set[2 * i + 1] = before[(channels == 2 ? kStride : 0) + i];
        }
        ProcessingChain* chain = rig.context->EnsureChain(0);
        chain->PrepareBlock(&rig.format, rig.pool, channels);
        std::memset(rig.pool->ss_inuse, 0, sizeof rig.pool->ss_inuse);
        reference->ProcessPairs(&chain->am[0], rig.pool, static_cast<const BlockAnalyzer*>(rig.format.analyzer),
                                set.data());
        rig.Run(channels);
        double change = 0.0;
        for (int32_t i = 0; i < n; i++) {
            if (channels == 2) {
                ASSERT_NEAR(rig.block[i], set[2 * i], 1e-2) << i;
                ASSERT_NEAR(rig.block[kStride + i], set[2 * i + 1], 1e-2) << i;
            } else {
                ASSERT_NEAR(set[2 * i], set[2 * i + 1], 1e-3 + 1e-6 * std::fabs(set[2 * i])) << i;  // identical sides in and out
                ASSERT_NEAR(rig.block[i], 0.5f * (set[2 * i] + set[2 * i + 1]), 1e-2) << i;
            }
            change = std::max(change, static_cast<double>(std::fabs(rig.block[i] - before[i])));
        }
        EXPECT_GT(change, 10.0) << channels;
        if (channels == 1) {
            EXPECT_EQ(std::memcmp(before.data() + kStride, rig.block.data() + kStride, n * 4), 0);
        }
        EXPECT_EQ(rig.PoolInUse(), 0);
    }
}

namespace {

// A Bass Exciter rig: the exciter on, bass content, the other steps off.
struct ExciterCase {
    int32_t log2 = 11;
    int32_t hear = -1;
    uint8_t on = 1, bypass = 0, swap = 0;
    int32_t channels = 2;
};

struct ExciterResult {
    std::vector<float> before, after, reference;  // reference: a separate module on the same block
    uint8_t hand_off_27 = 0;
};

// A spectral-hole module of its own on `x` (a block of `format`, in place),
// with `pool` as its scratch pool and `params` as its record.
void run_on_block(SpectralHole& module, const SpectralHoleParams& params, const BlockFormat& format, ScratchPool* pool,
                  float* x, int32_t channels) {
    ModuleServices services;
    services.pool = pool;
    BlockSpec spec;
    spec.rate = format.rate;
    spec.log2_size = format.log2_size;
    spec.length = 1 << format.log2_size;
    spec.overlap = format.overlap;
    spec.channels = channels;
    ASSERT_TRUE(module.PrepareFor(spec, services));
    module.SetParams(params);
    StereoBlock block(x, channels, spec.length, 0, &services);
    module.Process(block);
}

ExciterResult run_exciter(const ExciterCase& c) {
    Rig rig(c.log2);
    SpectralHoleSettings& be = rig.settings->highs_effects.bass_exciter;
    be.on = c.on;
    be.swap_channels = c.swap;
    be.volume = 2.0f;
    rig.DeriveSwitches();
    rig.Hear(c.hear);
    BlockSwitches s = rig.context->switch_record.Load();
    s.bypass = c.bypass;
    rig.context->switch_record.Store(s);
    const int32_t n = 1 << c.log2;
    fill_sines(rig.block, n, {{55.0, 6000.0}, {82.5, 4000.0}, {2000.0, 500.0}});
    ExciterResult r;
    r.before = rig.block;
    rig.Run(c.channels);
    r.after = rig.block;
    // The same module kind on the same block, both channels here.
    std::unique_ptr<SpectralHole> reference(new SpectralHole(120, nullptr));
    ProcessingChain* chain = rig.context->EnsureChain(0);
    chain->PrepareBlock(&rig.format, rig.pool, c.channels);
    std::memset(rig.pool->ss_inuse, 0, sizeof rig.pool->ss_inuse);
    SpectralHoleParams params;
    params.record = be;
    params.reference_rate = rig.context->bandpass_upper_edge.load();
    r.reference = r.before;
    run_on_block(*reference, params, rig.format, rig.pool, r.reference.data(), c.channels);
    EXPECT_EQ(rig.PoolInUse(), 0);
    return r;
}

double largest_difference(const std::vector<float>& a, const std::vector<float>& b, int32_t n, int32_t ch) {
    double d = 0.0;
    for (int32_t i = 0; i < n; i++) d = std::max(d, static_cast<double>(std::fabs(a[ch * kStride + i] - b[ch * kStride + i])));
    return d;
}

}  // namespace

// The Bass Exciter in HIYF2: its switch, hear level 58, the 2^10 threshold and
// bypass; when it runs the block equals a separate module's output.
TEST(EqEffectsBassExciter, GatingAndOutput) {
    struct Case {
        ExciterCase in;
        bool runs;
    };
    const Case cases[] = {
        {{}, true},
        {{.log2 = 10}, true},
        {{.log2 = 9}, false},
        {{.hear = 58}, true},
        {{.hear = 57}, false},
        {{.on = 0}, false},
        {{.bypass = 1}, false},
    };
    for (const Case& c : cases) {
        const ExciterResult r = run_exciter(c.in);
        const int32_t n = 1 << c.in.log2;
        ASSERT_GT(largest_difference(r.reference, r.before, n, 0), 1.0) << "the reference module added nothing";
        for (int32_t ch = 0; ch < 2; ch++) {
            if (c.runs) {
                EXPECT_LT(largest_difference(r.after, r.reference, n, ch), 0.05) << c.in.log2 << " " << c.in.hear;
            } else {
                EXPECT_LT(largest_difference(r.after, r.before, n, ch), 1e-3) << c.in.log2 << " " << c.in.hear;
            }
        }
    }
}

// The channel swap: with two channels the effect's contributions change
// sides (left = D_l + right - D_r); a mono block goes through the copy and
// nothing is exchanged.
TEST(EqEffectsBassExciter, SwapExchangesContributions) {
    ExciterCase stereo;
    stereo.swap = 1;
    const ExciterResult r = run_exciter(stereo);
    const int32_t n = 2048;
    for (int32_t i = 0; i < n; i++) {
        const float dl = r.before[i], dr = r.before[kStride + i];
        const float left = r.reference[i], right = r.reference[kStride + i];
        ASSERT_NEAR(r.after[i], dl + right - dr, 0.05) << i;
        ASSERT_NEAR(r.after[kStride + i], dr + left - dl, 0.05) << i;
    }
    ExciterCase mono;
    mono.swap = 1;
    mono.channels = 1;
    const ExciterResult m = run_exciter(mono);
    EXPECT_GT(largest_difference(m.after, m.before, n, 0), 1.0);
    EXPECT_LT(largest_difference(m.after, m.reference, n, 0), 0.05);
    EXPECT_LT(largest_difference(m.after, m.before, n, 1), 1e-3);
}

// Fifty blocks on one context with every step of this group on: every block
// gets through the hand-offs, each ends with 99 on both lanes and the block
// stays finite.
TEST(EqEffectsAll, FiftyBlocksThroughTheFrames) {
    Rig rig;
    DspSettings& s = *rig.settings;
    s.main_equalizer.on = 1;
    peak_parametric(s);
    s.true_bass.on = 1;
    s.true_bass.bands.band1.on = 1;
    s.true_bass.bands.band2.on = 1;
    s.sub_bass.on = 1;
    peak_curve(s.sub_bass.curve, 6.0f);
    s.highs_effects.highs_exciter.on = 1;
    s.highs_effects.bass_boost_enabled = 1;
    s.highs_effects.bass_boost_before_mb = 2;
    s.highs_effects.basstardizer.legacy_mode = 1;
    s.highs_effects.bassbrasko.enabled = 1;
    s.highs_effects.bassbrasko.place = 3;
    s.highs_effects.bass_exciter.on = 1;
    s.highs_effects.brilliance.on = 1;
    s.highs_effects.am_brilliance.on = 1;
    s.page_fields.bcast.am_enabled = 1;
    s.highs_effects.hiyf_on = 1;
    s.highs_effects.hiyf_before_mb = 1;
    rig.DeriveSwitches();
    for (int32_t b = 0; b < 50; b++) {
        fill_sines(rig.block, 2048, {{55.0 + b, 3000.0}, {1000.0, 1000.0}});
        rig.Run(b % 7 == 3 ? 1 : 2);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "block " << b;
        const int32_t slot = b % StageHandOff::kSlots;
        EXPECT_EQ(rig.context->hand_off.Stage(slot, 0), StageHandOff::kStageFinished) << b;
        EXPECT_EQ(rig.context->hand_off.Stage(slot, 1), StageHandOff::kStageFinished) << b;
        for (int32_t i = 0; i < 2048; i++) ASSERT_TRUE(std::isfinite(rig.block[i])) << b << " " << i;
        EXPECT_EQ(rig.PoolInUse(), 0);
    }
}

// Brilliance and AM Brilliance in HIYF0: switches (AM only with the AM transmitter on),
// hear levels 38 and 39, and the block equals separate modules run in the
// same order; AM Brilliance gets the second alternative edge as its extra
// low-pass only while that edge is enabled and the early AM low-pass is set.
TEST(EqEffectsBrilliance, GatingLowpassAndOutput) {
    struct Case {
        uint8_t h_on, am_on, am_enabled;  // "AM Enabled" of the AM transmitter
        int32_t hear;
        bool h_runs, am_runs;
    };
    const Case cases[] = {
        {1, 0, 0, -1, true, false}, {0, 1, 1, -1, false, true}, {0, 1, 0, -1, false, false},
        {1, 1, 1, 38, true, false}, {1, 1, 1, 39, true, true},  {1, 0, 0, 37, false, false},
    };
    for (const Case& c : cases) {
        Rig rig;
        HighsEffectsSettings& h = rig.settings->highs_effects;
        h.brilliance.on = c.h_on;
        h.am_brilliance.on = c.am_on;
        rig.settings->page_fields.bcast.am_enabled = c.am_enabled;
        h.brilliance.effect_strength = 2.0f;
        rig.DeriveSwitches();
        rig.Hear(c.hear);
        const int32_t n = 2048;
        fill_sines(rig.block, n, {{4000.0, 3000.0}, {6500.0, 2000.0}, {300.0, 2000.0}});
        const std::vector<float> before = rig.block;
        rig.Run();
        ASSERT_NE(rig.context->brightness_h, nullptr);
        ASSERT_NE(rig.context->brightness_am, nullptr);
        EXPECT_EQ(rig.context->brightness_h->last_plan().ran, c.h_runs) << c.hear;
        EXPECT_EQ(rig.context->brightness_am->last_plan().ran, c.am_runs) << c.hear;
        EXPECT_EQ(rig.PoolInUse(), 0);
        if (!c.h_runs && !c.am_runs) continue;
        // The same modules, fresh, on the same block.
        std::unique_ptr<Brightness> ref_h(new Brightness()), ref_am(new Brightness());
        ref_h->SetParams(BrightnessParams{h.brilliance});
        ref_am->SetParams(BrightnessParams{h.am_brilliance});
        ProcessingChain* chain = rig.context->EnsureChain(0);
        chain->PrepareBlock(&rig.format, rig.pool, 2);
        std::memset(rig.pool->ss_inuse, 0, sizeof rig.pool->ss_inuse);
        std::vector<float> expected = before;
        uint8_t order = 0;
        // The chain runs each module once more on the reference set, which
        // turns the channel order byte back.
        if (c.h_runs) {
            ref_h->ProcessFramed(&chain->work_a, chain->common_comp, rig.format, expected.data(), 2, &order);
            order ^= 1;
        }
        if (c.am_runs) ref_am->ProcessFramed(&chain->work_a, chain->common_comp, rig.format, expected.data(), 2, &order);
        double change = 0.0;
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < n; i++) {
                const int32_t j = ch * kStride + i;
                ASSERT_NEAR(rig.block[j], expected[j], 0.05) << c.hear << " " << j;
                change = std::max(change, static_cast<double>(std::fabs(rig.block[j] - before[j])));
            }
        EXPECT_GT(change, 1.0);
    }
    // The AM low-pass inputs.
    struct LowpassCase {
        uint8_t enable, early;
        float expected;
    };
    for (const LowpassCase c : {LowpassCase{1, 1, 4500.0f}, LowpassCase{1, 0, -1.0f}, LowpassCase{0, 1, -1.0f}}) {
        Rig rig;
        HighsEffectsSettings& h = rig.settings->highs_effects;
        h.am_brilliance.on = 1;
        rig.settings->page_fields.bcast.am_enabled = 1;
        h.am_brilliance.early_am_lowpass = c.early;
        // The control side's bandpass record (the context only points at it).
        BandpassSettings bandpass;
        BandpassSettings* record = &bandpass;
        rig.context->bandpass = record;
        record->alt_enable_2 = c.enable;
        record->alt_upper_edge_2 = 4500.0f;
        rig.DeriveSwitches();
        fill_sines(rig.block, 2048, {{4000.0, 3000.0}});
        rig.Run();
        EXPECT_EQ(rig.context->brightness_am->params().extra_lowpass_frequency, c.expected)
            << int(c.enable) << int(c.early);
        EXPECT_EQ(rig.context->brightness_am->params().extra_lowpass_effect_only, 0);
        rig.context->bandpass = nullptr;
    }
}

// Absolute Highs: the position's module runs where the location says, under
// its switch and hear level 35, and the block equals a separate highs module
// on the same block.
TEST(EqEffectsAbsoluteHighs, PlacesAndOutput) {
    struct Case {
        int32_t location, hear;
        uint8_t on;
        int32_t runs;  // the module that ran; -1 none
    };
    const Case cases[] = {{0, -1, 1, 0}, {1, -1, 1, 1}, {2, -1, 1, 2}, {1, 35, 1, 1}, {1, 34, 1, -1},
                          {0, -1, 0, -1}, {3, -1, 1, -1}};
    for (const Case& c : cases) {
        Rig rig;
        HighsEffectsSettings& h = rig.settings->highs_effects;
        h.hiyf_on = c.on;
        h.hiyf_before_mb = c.location;
        h.absolute_highs.volume = 2.0f;
        rig.DeriveSwitches();
        rig.Hear(c.hear);
        const int32_t n = 2048;
        fill_sines(rig.block, n, {{2500.0, 3000.0}, {5200.0, 2500.0}, {7900.0, 2000.0}});
        const std::vector<float> before = rig.block;
        rig.Run();
        for (int32_t k = 0; k < 3; k++) {
            ASSERT_NE(rig.context->hiyf_holes[k], nullptr);
            EXPECT_EQ(inside(rig.context->hiyf_holes[k]).frame_count > 0, k == c.runs) << c.location << " " << c.hear << " " << k;
        }
        EXPECT_EQ(rig.PoolInUse(), 0);
        if (c.runs < 0) {
            EXPECT_LT(largest_difference(rig.block, before, n, 0), 1e-3);
            continue;
        }
        std::unique_ptr<SpectrumHistory> history(new SpectrumHistory());
        history->power15 = 1;
        std::unique_ptr<SpectralHole> reference(new SpectralHole(70 + c.runs, history.get()));
        ProcessingChain* chain = rig.context->EnsureChain(0);
        chain->PrepareBlock(&rig.format, rig.pool, 2);
        std::memset(rig.pool->ss_inuse, 0, sizeof rig.pool->ss_inuse);
        SpectralHoleParams params;
        params.record = h.absolute_highs;
        params.reference_rate = rig.format.rate;
        params.follow_cutoff = chain->hole_result;
        std::vector<float> expected = before;
        run_on_block(*reference, params, rig.format, rig.pool, expected.data(), 2);
        ASSERT_GT(largest_difference(expected, before, n, 0), 1.0) << "the reference module added nothing";
        for (int32_t ch = 0; ch < 2; ch++) EXPECT_LT(largest_difference(rig.block, expected, n, ch), 0.05) << c.location;
    }
}

namespace {

// A bass-heavy programme: a loud 60 Hz tone over a quiet 1 kHz tone, each
// block continuing the phase of the one before (hop apart), weighted by
// `window` when one is given.
void fill_bass_programme(std::vector<float>& block, int32_t n, int32_t hop, int32_t index, double bass = 16000.0,
                         double mid = 1000.0, const float* window = nullptr) {
    for (int32_t ch = 0; ch < 2; ch++)
        for (int32_t i = 0; i < n; i++) {
            const double t = (static_cast<double>(index) * hop + i) / 48000.0;
            const double v = bass * std::sin(2.0 * kPi * 60.0 * t) + mid * std::sin(2.0 * kPi * 1000.0 * t);
            block[ch * kStride + i] = static_cast<float>(window ? v * window[i] : v);
        }
}

// The framing the instance gives the Bass EQ at 48 kHz: 4,096-point blocks
// half a block apart, each weighted by the framing's block window (the band
// split filters the stream these blocks carry, so it needs them as the chain
// hands them over).
const RigFormat kBassFraming{12, 2048, 48000.0f, true};

}  // namespace

// The bass compressor ("Bass EQ") at its place: it runs when its switch is
// set, its location names EQ (0) or EQ 2 (1), the hear point allows its level
// (29 at EQ, 44 at EQ 2) and the block is not bypassed. With a target of
// -24 dB in the four bass bands and 0 dB in the top band, a loud 60 Hz tone
// comes out well below the 1 kHz tone above the bass bands, against their
// balance at the input (FFTW magnitudes at the two bins; the bands are
// corrected relative to each other, so the top band may rise up to its Max
// boost); when the step does not run, the block leaves the chain as it came
// in (to rounding).
TEST(EqEffectsBassEq, RunsAtItsPlaceAndLowersTheBass) {
    struct Case {
        uint8_t on;
        int32_t location;
        int32_t hear;    // -1: the end of the chain
        uint8_t bypass;
        int32_t channels;
        bool runs;
    };
    const Case cases[] = {
        {1, 0, -1, 0, 2, true},   {1, 1, -1, 0, 2, true},   {1, 2, -1, 0, 2, false},  // place 2: nowhere
        {0, 0, -1, 0, 2, false},  {1, 0, 29, 0, 2, true},   {1, 0, 28, 0, 2, false},
        {1, 1, 43, 0, 2, false},  {1, 1, 44, 0, 2, true},   {1, 0, -1, 1, 2, false},
        {1, 0, -1, 0, 1, true},
    };
    Rig rig(kBassFraming);
    DspSettings& s = *rig.settings;
    ASSERT_NE(rig.context->ncme_bass, nullptr);
    MultibandSettingsSet& set = s.bass_eq;
    // A fast adjustment, so that the first blocks already show the level.
    set.compressor.ReleaseMultiplier = 1.0f;
    for (int32_t k = 0; k < 4; k++) set.gain[k]->level->threshold = 2048.0f;  // -24 dB
    const int32_t n = rig.format.length, hop = rig.format.hop;
    const float* window = rig.analyzer.Window(4);
    const int32_t k60 = static_cast<int32_t>(std::lround(60.0 * n / 48000.0));
    const int32_t k1k = static_cast<int32_t>(std::lround(1000.0 * n / 48000.0));
    int32_t index = 0;
    for (const Case& c : cases) {
        s.bass_compressor_place.on = c.on;
        s.bass_compressor_place.after_mb1 = c.location;
        rig.Sw().bass_eq = c.on;
        rig.Hear(c.hear);
        rig.Edit([&](BlockSwitches& b) { b.bypass = c.bypass; });
        for (int32_t b = 0; b < 3; b++, index++) {
            fill_bass_programme(rig.block, n, hop, index, 16000.0, 1000.0, window);
            const std::vector<float> in = rig.block;
            rig.Run(c.channels);
            ASSERT_FALSE(::testing::Test::HasFailure());
            EXPECT_EQ(rig.PoolInUse(), 0);
            for (int32_t ch = 0; ch < c.channels; ch++) {
                const float* x = in.data() + ch * kStride;
                const float* y = rig.block.data() + ch * kStride;
                if (!c.runs) {
                    // The rest of the chain rounds at 1e-9 at most.
                    for (int32_t i = 0; i < n; i++)
                        ASSERT_NEAR(y[i], x[i], 1e-6) << c.location << " " << c.hear << " ch " << ch << " at " << i;
                    continue;
                }
                const double bass = fftw_magnitude(y, n, k60) / fftw_magnitude(x, n, k60);
                const double mid = fftw_magnitude(y, n, k1k) / fftw_magnitude(x, n, k1k);
                EXPECT_LT(bass / mid, 0.7) << c.location << " " << c.hear << " block " << b << " ch " << ch;
                EXPECT_LT(bass, 1.0) << c.location << " " << c.hear << " block " << b << " ch " << ch;
                EXPECT_LT(mid, std::pow(10.0, 6.0 / 20.0) * 1.02)
                    << c.location << " " << c.hear << " block " << b << " ch " << ch;
            }
        }
    }
}

// The Bass EQ's defaults (0 dB targets, 1 s adjustment time) on programme
// whose 60 Hz tone stands 24 dB above its 1 kHz tone, from a cold start: over
// the note's first 0.2 s, while the band detectors take up its level, the
// balance moves toward the mid only (never more than 1 dB the other way);
// after that the bass comes down against the mid gradually, block by block
// (no step of more than 1 dB in the balance between two blocks 43 ms apart),
// by more than 2 dB after 1.5 s, and both tones stay within Max cut / Max
// boost throughout (FFTW magnitudes). The bands are corrected relative to
// each other: the loud bass band keeps its level and the top band rises.
TEST(EqEffectsBassEq, DefaultsPullTheBassTowardTheMidGradually) {
    Rig rig(kBassFraming);
    rig.settings->bass_compressor_place.on = 1;
    rig.Sw().bass_eq = 1;
    const int32_t n = rig.format.length, hop = rig.format.hop;
    const float* window = rig.analyzer.Window(4);
    const int32_t k60 = static_cast<int32_t>(std::lround(60.0 * n / 48000.0));
    const int32_t k1k = static_cast<int32_t>(std::lround(1000.0 * n / 48000.0));
    const double max_boost = std::pow(10.0, 6.0 / 20.0), max_cut = std::pow(10.0, -6.0 / 20.0);
    double balance_db = 0.0;  // bass against mid, output against input
    for (int32_t b = 0; b < 35; b++) {
        fill_bass_programme(rig.block, n, hop, b, 16000.0, 1000.0, window);
        const std::vector<float> in = rig.block;
        rig.Run();
        const double bass = fftw_magnitude(rig.block.data(), n, k60) / fftw_magnitude(in.data(), n, k60);
        const double mid = fftw_magnitude(rig.block.data(), n, k1k) / fftw_magnitude(in.data(), n, k1k);
        const double db = 20.0 * std::log10(bass / mid);
        if (b * hop < 48000 / 5)
            EXPECT_LT(db, 1.0) << "block " << b;
        else
            EXPECT_NEAR(db, balance_db, 1.0) << "block " << b;
        balance_db = db;
        for (double g : {bass, mid}) {
            EXPECT_LT(g, max_boost * 1.02) << "block " << b;
            EXPECT_GT(g, max_cut * 0.98) << "block " << b;
        }
    }
    EXPECT_LT(balance_db, -2.0);
    EXPECT_GT(rig.context->ncme_bass->SplitPublications(), 0u) << "the compressor must have run";
}

}  // namespace stages_eq_effects_test

namespace stages_eq_effects_test {
namespace {

// One Bass EQ at its defaults with the abrupt change protection on or off and
// a given jump size, fed block by block.
struct BassEqRun {
    Rig rig;
    // link_db: the bands' channel linking (32 and above: none).
    BassEqRun(bool protection, float jump_db, float link_db = 32.0f) {
        rig.settings->bass_compressor_place.on = 1;
        rig.Sw().bass_eq = 1;
        MultibandSettings& c = rig.settings->bass_eq.compressor;
        c.sudden_jump_protection_on = protection ? 1 : 0;
        c.sudden_jump_level_boost = jump_db;
        for (BandGainSettings* g : rig.settings->bass_eq.gain)
            if (g) g->channel_linking = link_db;
    }
    // Runs one block; returns the 60 Hz and 1 kHz gains (output over input)
    // and the block's output RMS over its input RMS.
    std::array<double, 3> Block(const std::vector<float>& in, int32_t n) {
        rig.block = in;
        rig.Run();
        const int32_t k60 = static_cast<int32_t>(std::lround(60.0 * n / 48000.0));
        const int32_t k1k = static_cast<int32_t>(std::lround(1000.0 * n / 48000.0));
        double e_in = 0.0, e_out = 0.0;
        for (int32_t ch = 0; ch < 2; ch++)
            for (int32_t i = 0; i < n; i++) {
                const double y = rig.block[ch * kStride + i];
                EXPECT_TRUE(std::isfinite(y)) << "at " << i;
                e_out += y * y;
                e_in += double(in[ch * kStride + i]) * in[ch * kStride + i];
            }
        return {fftw_magnitude(rig.block.data(), n, k60) / fftw_magnitude(in.data(), n, k60),
                fftw_magnitude(rig.block.data(), n, k1k) / fftw_magnitude(in.data(), n, k1k),
                std::sqrt(e_out / e_in)};
    }
    // The 60 Hz gain of channel ch in the block Block ran last.
    double BassGain(const std::vector<float>& in, int32_t n, int32_t ch) const {
        const int32_t k60 = static_cast<int32_t>(std::lround(60.0 * n / 48000.0));
        return fftw_magnitude(rig.block.data() + ch * kStride, n, k60) / fftw_magnitude(in.data() + ch * kStride, n, k60);
    }
};

double db(double g) { return 20.0 * std::log10(g); }

}  // namespace

// The abrupt change protection on programme whose 60 Hz band stands 6 dB under
// the 1 kHz tone, so that the Bass EQ boosts it, and then jumps 24 dB: on the
// steady programme the output is that without the protection (to 0.5 dB);
// right after the jump the band's boost is taken away faster than the
// adjustment would (by more than 2 dB over the first half second), the less so
// the larger the jump size, but down to about unity, not into a cut; when the
// band falls back the gains come back to those without the protection. No
// block falls silent.
TEST(EqEffectsBassEq, AbruptChangeProtectionLowersOnlyTheBoostOfAJump) {
    const int32_t n = 2048, hop = 1536;
    BassEqRun off(false, 3.0f), on(true, 3.0f), on_large(true, 6.0f);
    const int32_t steady = 63, jump = 32, back = 63;  // blocks: 2 s, 1 s, 2 s
    double after_off = 0.0, after_on = 0.0, after_large = 0.0;
    for (int32_t b = 0; b < steady + jump + back; b++) {
        const bool loud = b >= steady && b < steady + jump;
        std::vector<float> in(2 * kStride, 0.0f);
        fill_bass_programme(in, n, hop, b, loud ? 8000.0 : 500.0, 1000.0);
        const auto g_off = off.Block(in, n), g_on = on.Block(in, n);
        const auto g_large = on_large.Block(in, n);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "block " << b;
        for (const auto* g : {&g_on, &g_large}) {
            EXPECT_GT((*g)[2], 0.5 * g_off[2]) << "block " << b;
            EXPECT_LE(db((*g)[0]), db(g_off[0]) + 0.1) << "block " << b;
        }
        const bool settled = (b >= steady - 20 && b < steady) || b >= steady + jump + back - 20;
        if (settled) {
            EXPECT_NEAR(db(g_on[0]), db(g_off[0]), 0.5) << "block " << b;
            EXPECT_NEAR(db(g_on[1]), db(g_off[1]), 0.5) << "block " << b;
        }
        if (b == steady - 1) {
            EXPECT_GT(db(g_off[0]), 2.0) << "the quiet bass band is boosted";
        }
        if (b >= steady + 1 && b < steady + 16) {
            after_off += db(g_off[0]);
            after_on += db(g_on[0]);
            after_large += db(g_large[0]);
            // Held near unity, not cut: the neighbouring bands the EQ cuts
            // still lower the bin a little.
            EXPECT_GT(db(g_on[0]), -1.5) << "block " << b;
        }
    }
    EXPECT_LT(after_on / 15, after_off / 15 - 2.0);
    EXPECT_LT(after_on, after_large);
}

// The protection with the bands' channel linking at 0 dB, on programme whose
// left channel alone jumps: the follower reads each channel's look-ahead-
// aligned band envelopes linked as the band gains are, so over the first
// half second the quiet right channel loses its bass boost as the left
// one does (to within 1 dB, about unity, not a cut), well below where it
// stands without the protection or without the link.
TEST(EqEffectsBassEq, LinkedAbruptChangeProtectionTakesBothChannelsBoostAtAOneSidedJump) {
    const int32_t n = 2048, hop = 1536;
    const int32_t steady = 63;  // blocks of 32 ms before the jump
    struct Case {
        bool protection;
        float link_db;
    };
    const std::array<Case, 4> cases{{{false, 0.0f}, {true, 0.0f}, {false, 32.0f}, {true, 32.0f}}};
    std::vector<std::unique_ptr<BassEqRun>> runs;
    for (const Case& c : cases) runs.push_back(std::make_unique<BassEqRun>(c.protection, 3.0f, c.link_db));
    std::array<double, 4> left{}, right{};  // mean dB over the 15 blocks after the jump's first
    for (int32_t b = 0; b < steady + 16; b++) {
        const bool loud = b >= steady;
        std::vector<float> in(2 * kStride, 0.0f), quiet(2 * kStride, 0.0f);
        fill_bass_programme(in, n, hop, b, loud ? 8000.0 : 500.0, 1000.0);
        fill_bass_programme(quiet, n, hop, b, 500.0, 1000.0);
        std::copy(quiet.begin() + kStride, quiet.end(), in.begin() + kStride);
        for (size_t r = 0; r < runs.size(); r++) {
            runs[r]->Block(in, n);
            ASSERT_FALSE(::testing::Test::HasFailure()) << "block " << b << " case " << r;
            if (b > steady) {
                left[r] += db(runs[r]->BassGain(in, n, 0)) / 15;
                right[r] += db(runs[r]->BassGain(in, n, 1)) / 15;
            }
        }
    }
    const size_t off_linked = 0, on_linked = 1, on_apart = 3;
    EXPECT_GT(left[off_linked], 2.0) << "the quiet bass band is boosted";
    EXPECT_NEAR(right[on_linked], left[on_linked], 1.0);
    EXPECT_GT(right[on_linked], -1.5);
    EXPECT_LT(right[on_linked], right[off_linked] - 2.0);
    EXPECT_LT(right[on_linked], right[on_apart] - 1.5);
}

}  // namespace stages_eq_effects_test

namespace stages_eq_effects_test {
namespace {

using kvtest::strongest_block_line_db;

}  // namespace

// A held 60 Hz note at -23 dBFS through the Bass EQ at its defaults, on the
// framing the instance gives it (4,096-point blocks 2,048 apart) at the three
// rates, for 2.5 s; the blocks overlap-added under the framing's output
// window. The note lies across the 40, 60 and 80 Hz bands, whose gains it
// pulls more than 1 dB apart (its own band raised by 3 to 4 dB). With the
// gains the band followers give each windowed block the note beats with the
// block rate (lines of -54 to -55 dBc); moved along the stream from save
// point to save point they leave no line above -80 dBc, and the note keeps
// the level the block gains give it (to 0.1 dB).
TEST(EqEffectsBassEq, HeldNoteUnderUnequalBandGainsHasNoBlockRateLines) {
    for (const int32_t rate : {32000, 44100, 48000}) {
        double worst[2] = {}, level[2] = {}, spread_db = 0.0;
        for (int32_t stream_gains = 0; stream_gains < 2; stream_gains++) {
            Rig rig(RigFormat{12, 2048, static_cast<float>(rate), true});
            rig.settings->bass_compressor_place.on = 1;
            rig.Sw().bass_eq = 1;
            MultibandCompressor* eq = rig.context->ncme_bass;
            ASSERT_NE(eq, nullptr);
            inside(eq).streamGains = static_cast<uint8_t>(stream_gains);
            const int32_t n = rig.format.length, hop = rig.format.hop;
            const float* window = rig.analyzer.Window(4);
            const float* synthesis = rig.analyzer.Window(5);
            const int32_t blocks = 5 * rate / (2 * hop) + 2;
            std::vector<float> stream(static_cast<size_t>(blocks) * hop + n, 0.0f);
            const double amplitude = 32768.0 * std::pow(10.0, -23.0 / 20.0);
            for (int32_t b = 0; b < blocks; b++) {
                for (int32_t ch = 0; ch < 2; ch++)
                    for (int32_t i = 0; i < n; i++) {
                        const double t = (static_cast<double>(b) * hop + i) / rate;
                        rig.block[ch * kStride + i] =
                            static_cast<float>(amplitude * std::sin(2.0 * kPi * 60.0 * t) * window[i]);
                    }
                rig.Run();
                for (int32_t i = 0; i < n; i++) stream[static_cast<size_t>(b) * hop + i] += synthesis[i] * rig.block[i];
            }
            // Every sample up to the last block's start has both its blocks.
            const int32_t end = (blocks - 1) * hop;
            worst[stream_gains] = strongest_block_line_db(stream, end, rate, 60.0);
            double e = 0.0;
            for (int32_t i = end - rate; i < end; i++) e += double(stream[i]) * stream[i];
            level[stream_gains] = 10.0 * std::log10(2.0 * e / rate) - 20.0 * std::log10(amplitude);
            if (stream_gains) {
                const auto& saved = inside(eq).streamGainSaved;
                const auto [low, high] = std::minmax({saved[0][0], saved[1][0], saved[2][0]});
                spread_db = 20.0 * std::log10(high / low);
            }
        }
        EXPECT_GT(spread_db, 1.0) << rate << ": the bands under the note take unequal gains";
        EXPECT_GT(worst[0], -58.0) << rate << ": the block gains no longer beat";
        EXPECT_LT(worst[1], -80.0) << rate;
        EXPECT_GT(level[1], 2.0) << rate << ": the note's band is raised";
        EXPECT_NEAR(level[1], level[0], 0.1) << rate;
    }
}

}  // namespace stages_eq_effects_test
