#include "chain/chain_meters.h"

#include <atomic>

#include "chain/chain_context.h"
#include "chain/module_stage.h"
#include "chain/settings_record.h"
#include "chain/stages_eq_effects.h"
#include "dsp/core/module.h"
#include "modules/bass/bass_boost.h"
#include "modules/bass/bass_clipper.h"
#include "modules/bass/basstardizer.h"
#include "modules/bass/biyf.h"
#include "modules/stereo/stereo_image.h"

namespace {

bool on(const SwitchByte& b) { return (b.load(std::memory_order_relaxed) & 1) != 0; }

// The bass effects whose stages run: the bass clipper at either place, the
// Immersive Bass instance of its place, the Bass Boost of its mode, the True
// Bass slot in use.
void report_bass(ChainContext& ctx, MeterSink& sink) {
    const StageSwitches& sw = ctx.stage_switches;
    if (BassClipper* clip = ctx.bass_clipper; clip && (on(sw.early_bass_clipper) || on(sw.late_bass_clipper)))
        clip->ReportMeters(sink);
    if (DspSettings* settings = ctx.settings; settings && on(sw.immersive_bass)) {
        const int32_t place =
            std::atomic_ref<int32_t>(settings->highs_effects.bassbrasko.place).load(std::memory_order_relaxed);
        const int32_t block = immersive_bass_block(place);
        if (block >= 0 && ctx.bassbrasko[block]) ctx.bassbrasko[block]->ReportMeters(sink);
    }
    // One Bass Boost meter: the new mode's when both modes' switches are set.
    if (Basstardizer* bb = ctx.basstardizer[0]; bb && on(sw.bass_boost_new))
        bb->ReportMeters(sink);
    else if (BassBoost* legacy = ctx.bass_boost; legacy && on(sw.bass_boost_legacy))
        legacy->ReportMeters(sink);
    const int32_t true_bass = ctx.switch_record.Load().biyf_location;
    if (true_bass >= 0 && true_bass <= 2) {
        if (Biyf* tb = ctx.biyf[true_bass]; tb && tb->Ready()) {
            if (on(sw.biyf_band1)) tb->band1->ReportMeters(sink, 0);
            if (on(sw.biyf_band2)) tb->band2->ReportMeters(sink, 1);
        }
    }
}

}  // namespace

void report_chain_meters(ChainContext& ctx, MeterSink& sink) {
    report_module_meters(ctx, sink);
    if (StereoImage* image = ctx.stereo_boost; image && on(ctx.stage_switches.stereo_image)) image->ReportMeters(sink);
    report_bass(ctx, sink);
}
