// The chain's meter report: which module's readings reach the engine's sink
// for which stage switches.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/chain_meters.h"
#include "chain/module_params.h"
#include "chain/record_parts.h"
#include "chain/settings_record.h"
#include "dsp/core/module.h"
#include "modules/bass/bass_boost.h"
#include "modules/bass/bass_clipper.h"
#include "modules/bass/basstardizer.h"
#include "modules/bass/biyf.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/dualband_agc.h"
#include "modules/restoration/noise_gate_settings.h"
#include "modules/stereo/stereo_image.h"
#include "support/bass_boost_view.h"
#include "support/bass_clipper_view.h"
#include "support/basstardizer_view.h"
#include "support/biyf_view.h"
#include "support/bs412_controller_view.h"
#include "support/stereo_image_view.h"

namespace {

// What the sink was handed: meter name, index and the object.
struct Handed {
    std::string meter;
    int32_t index;
    const void* object;
    bool operator==(const Handed&) const = default;
};

class RecordingSink final : public MeterSink {
public:
    std::vector<Handed> handed;
    void Reading(const char* meter, int32_t index, float) override { handed.push_back({meter, index, nullptr}); }
    void Holds(const char* meter, int32_t index, MeterBlock* block) override { handed.push_back({meter, index, block}); }
    void PeakHolds(const char* meter, int32_t index, PeakMeterBlock* block) override {
        handed.push_back({meter, index, block});
    }
    void Levels(const char* meter, const std::atomic<float>* values) override { handed.push_back({meter, -1, values}); }
    void HoldRow(const char* meter, int32_t index, MeterBlock* blocks, int32_t) override {
        handed.push_back({meter, index, blocks});
    }
    void Histograms(const char* meter, int32_t index, BandHistogram (*histograms)[2]) override {
        handed.push_back({std::string(meter) + " histograms", index, histograms});
    }
    void Takes(const char* meter, int32_t index, const MeterTake*, int32_t) override {
        handed.push_back({std::string(meter) + " takes", index, nullptr});
    }
    void Restarts(const char* meter, std::atomic<uint8_t>* bytes) override {
        handed.push_back({std::string(meter) + " restarts", -1, bytes});
    }
    void IntervalLevels(const char* meter, const Bs412MeterValues* values) override {
        handed.push_back({meter, -1, values});
    }
    void StereoSums(const char* meter, ReverbProtectionStatistics* sums) override { handed.push_back({meter, -1, sums}); }
};

// The meters of a report, by name and index.
std::vector<std::string> names(const std::vector<Handed>& handed) {
    std::vector<std::string> out;
    for (const Handed& h : handed) out.push_back(h.meter + (h.index >= 0 ? " " + std::to_string(h.index) : ""));
    return out;
}

struct Context {
    DspSettings* settings = record_parts::create();
    std::unique_ptr<ChainContext> context{new ChainContext()};
    Context() { context->BuildNormal(nullptr, 0, 0, settings, nullptr); }
    ~Context() {
        context.reset();
        record_parts::destroy(settings);
    }
    std::vector<Handed> Report() {
        RecordingSink sink;
        report_chain_meters(*context, sink);
        return sink.handed;
    }
};

TEST(ChainMeters, EachRunningStageReportsItsModule) {
    Context c;
    ChainContext& ctx = *c.context;
    StageSwitches& sw = ctx.stage_switches;
    ASSERT_TRUE(ctx.bass_clipper && ctx.bass_boost && ctx.basstardizer[0] && ctx.bassbrasko[2] && ctx.biyf[1] &&
                ctx.stereo_boost);
    ASSERT_TRUE(ctx.biyf[1]->Ready());
    EXPECT_TRUE(c.Report().empty()) << "no stage runs";

    // The bass clipper at either place.
    sw.late_bass_clipper = 1;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"bass_clipper", 0, &inside(ctx.bass_clipper).meter}}));
    sw.late_bass_clipper = 0;

    // The Bass Boost of its mode: the new mode's when both switches are set.
    sw.bass_boost_legacy = 1;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"bass_boost", 0, &inside(ctx.bass_boost).meter}}));
    sw.bass_boost_new = 1;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"bass_boost", 0, &inside(ctx.basstardizer[0]).meter}}));
    sw.bass_boost_legacy = sw.bass_boost_new = 0;

    // The Immersive Bass instance of its place (place 3 runs instance 2).
    sw.immersive_bass = 1;
    c.settings->highs_effects.bassbrasko.place = 3;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"immersive_bass", 0, &inside(ctx.bassbrasko[2]).meter}}));
    sw.immersive_bass = 0;

    // The True Bass slot in use, the bands on in the record it last took.
    BlockSwitches block = ctx.switch_record.Load();
    block.biyf_location = 1;
    ctx.switch_record.Store(block);
    BiyfParams band2_on;
    band2_on.bands.band2.on = 1;
    ctx.biyf[1]->SetParams(band2_on);
    sw.biyf_band2 = 1;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"true_bass", 1, &inside(ctx.biyf[1]).band2->meter}}));
    sw.biyf_band2 = 0;

    // The stereo image's phase and width values.
    sw.stereo_image = 1;
    const std::atomic<float>* values = inside(ctx.stereo_boost).meter_values;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"stereo_phase", -1, values}, {"stereo_width", -1, values + 2}}));
}

// The dynamics, restoration, clipper and stereo boost meters: each stage that
// runs reports its module's meters under the names the engine's sink knows;
// a stage switched off reports nothing.
TEST(ChainMeters, DynamicsAndRestorationStagesReportTheirMeters) {
    Context c;
    ChainContext& ctx = *c.context;
    StageSwitches& sw = ctx.stage_switches;
    ASSERT_TRUE(ctx.noise_gate && ctx.declipper && ctx.multiband && ctx.multiband3 &&
                ctx.dualband_agc && ctx.precomp_bass && ctx.deesser && ctx.singleband1 && ctx.band_gain_a &&
                ctx.reverb_protection && ctx.bs412);
    DualbandAgcParams agc;
    agc.record.bands = 2;  // two band stages report
    agc.prepass = 1;       // and the pre-pass's boosts
    ctx.dualband_agc->SetParams(agc);
    const struct {
        std::vector<SwitchByte*> switches;
        std::vector<std::string> meters;
    } cases[] = {
        {{&sw.mb_compressor_2}, {"section 1", "section histograms 1"}},
        {{&sw.natural_dynamics}, {"natural_dynamics 0", "natural_dynamics histograms 0"}},
        {{&sw.auto_eq}, {"auto_eq 0", "auto_eq histograms 0"}},
        {{&sw.agc, &sw.agc_prepass}, {"agc_stage 0", "agc_stage 1", "agc_boost 0", "agc_boost 1"}},
        {{&sw.agc_prepass}, {}},
        {{&sw.precomp_bass}, {"agc_old_bass 0"}},
        {{&sw.deesser}, {"deesser 0"}},
        {{&sw.singleband}, {"old_wideband 0"}},
        {{&sw.singleband, &sw.fft_agc}, {"old_wideband_gate 0"}},
        {{&sw.post_agc, &sw.post_agc_2}, {"post_agc 0", "post_agc_2 0"}},
        {{&sw.reverb_protection}, {"stereo_boost"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.meters.empty() ? std::string("none") : row.meters.front());
        for (SwitchByte* b : row.switches) *b = 1;
        EXPECT_EQ(names(c.Report()), row.meters);
        for (SwitchByte* b : row.switches) *b = 0;
    }

    // The noise gate and the declipper while their derivations published them on.
    ASSERT_TRUE(ctx.module_params);
    ctx.module_params->noise_gate.Publish(1, NoiseGateSettings{});
    EXPECT_EQ(names(c.Report()), (std::vector<std::string>{"noise_gate 0"}));
    ctx.module_params->noise_gate.Publish(0, NoiseGateSettings{});
    ctx.module_params->declipper.Publish(1, DeclipperParams{});
    EXPECT_EQ(names(c.Report()), (std::vector<std::string>{"declipper 0"}));
    ctx.module_params->declipper.Publish(0, DeclipperParams{});
    ctx.module_params->multiband_limiter.Publish(1, MultibandLimiterSettings{});
    EXPECT_EQ(names(c.Report()), (std::vector<std::string>{"multiband_limiter 0"}));
    ctx.module_params->multiband_limiter.Publish(0, MultibandLimiterSettings{});

    // The BS.412 controller while its block switch is set: the control value
    // behind the warning, the interval levels and the hot sound compressor.
    BlockSwitches block = ctx.switch_record.Load();
    block.bs412 = 1;
    ctx.switch_record.Store(block);
    std::vector<std::string> bs412 = {"bs412_control 0", "bs412"};
    if (inside(ctx.bs412).hotCompressor) bs412.push_back("hot_sound 0");
    EXPECT_EQ(names(c.Report()), bs412);
    block.bs412 = 0;
    ctx.switch_record.Store(block);
}

}  // namespace
