// The chain's meter report: which module's readings reach the engine's sink
// for which stage switches.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/chain_meters.h"
#include "chain/record_parts.h"
#include "chain/settings_record.h"
#include "dsp/core/module.h"
#include "modules/bass/bass_boost.h"
#include "modules/bass/bass_clipper.h"
#include "modules/bass/basstardizer.h"
#include "modules/bass/biyf.h"
#include "modules/stereo/stereo_image.h"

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
};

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
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"bass_clipper", 0, &ctx.bass_clipper->meter}}));
    sw.late_bass_clipper = 0;

    // The Bass Boost of its mode: the new mode's when both switches are set.
    sw.bass_boost_legacy = 1;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"bass_boost", 0, &ctx.bass_boost->meter}}));
    sw.bass_boost_new = 1;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"bass_boost", 0, &ctx.basstardizer[0]->meter}}));
    sw.bass_boost_legacy = sw.bass_boost_new = 0;

    // The Immersive Bass instance of its place (place 3 runs instance 2).
    sw.immersive_bass = 1;
    c.settings->highs_effects.bassbrasko.place = 3;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"immersive_bass", 0, &ctx.bassbrasko[2]->meter}}));
    sw.immersive_bass = 0;

    // The True Bass slot in use, band by band.
    BlockSwitches block = ctx.switch_record.Load();
    block.biyf_location = 1;
    ctx.switch_record.Store(block);
    sw.biyf_band2 = 1;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"true_bass", 1, &ctx.biyf[1]->band2->meter}}));
    sw.biyf_band2 = 0;

    // The stereo image's phase and width values.
    sw.stereo_image = 1;
    const std::atomic<float>* values = ctx.stereo_boost->meter_values;
    EXPECT_EQ(c.Report(), (std::vector<Handed>{{"stereo_phase", -1, values}, {"stereo_width", -1, values + 2}}));
}

}  // namespace
