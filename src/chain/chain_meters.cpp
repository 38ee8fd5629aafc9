#include "chain/chain_meters.h"

#include <algorithm>
#include <atomic>

#include "chain/chain_context.h"
#include "chain/module_stage.h"
#include "chain/settings_record.h"
#include "chain/stages_eq_effects.h"
#include "chain/stages_multiband.h"
#include "dsp/analysis/voice_detection.h"
#include "dsp/core/module.h"
#include "modules/bass/bass_boost.h"
#include "modules/bass/bass_clipper.h"
#include "modules/bass/basstardizer.h"
#include "modules/bass/biyf.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/dynamics/band_envelope_engine.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/deesser.h"
#include "modules/dynamics/dualband_agc.h"
#include "modules/dynamics/final_agc.h"
#include "modules/dynamics/multiband_compressor.h"
#include "modules/dynamics/precomp_bass.h"
#include "modules/dynamics/singleband_agc.h"
#include "modules/restoration/declipper.h"
#include "modules/restoration/spectral_hole.h"
#include "modules/stereo/reverb_protection.h"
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
        if (Biyf* tb = ctx.biyf[true_bass]; tb && (on(sw.biyf_band1) || on(sw.biyf_band2))) tb->ReportMeters(sink);
    }
}

// The AGC of its type: the dual-band AGC's stages and pre-pass boosts, or
// the AGC 2 compressor's bass, main and upper bands (bars 1 to 4; a single
// band is the main band, bar 2), the wideband band after them and the linked
// pre-AGC engine.
void report_agc(ChainContext& ctx, MeterSink& sink) {
    const StageSwitches& sw = ctx.stage_switches;
    if (DualbandAgc* agc = ctx.dualband_agc; agc && on(sw.agc)) agc->ReportMeters(sink);
    DspSettings* settings = ctx.settings;
    const int32_t agc_type =
        settings ? std::atomic_ref<int32_t>(settings->page_fields.agc_type12).load(std::memory_order_relaxed) : 1;
    MultibandCompressor* agc2 = ctx.agc2;
    if (!agc2 || !settings || agc_type == 1 || !on(sw.pre_agc)) return;
    agc2->ReportMeters(sink);
    LevelControlSettings* pre = settings->gain_3.level;
    if (ctx.agc_gain && pre && (std::atomic_ref<uint8_t>(pre->on).load(std::memory_order_relaxed) & 1))
        ctx.agc_gain->ReportMeters(sink, "pre_agc");
}

// The multiband limiter, the two multiband compressor sections, Natural
// Dynamics and both Auto EQs whose stages run.
void report_multiband(ChainContext& ctx, MeterSink& sink) {
    const StageSwitches& sw = ctx.stage_switches;
    if (MultibandCompressor* mb = ctx.multiband3; mb && on(sw.mb_compressor_1)) mb->ReportMeters(sink);
    if (MultibandCompressor* mb = ctx.multiband5; mb && on(sw.mb_compressor_2)) mb->ReportMeters(sink);
    if (MultibandCompressor* nd = ctx.natural_dynamics; nd && on(sw.natural_dynamics)) nd->ReportMeters(sink);
    if (MultibandCompressor* eq = ctx.ncme; eq && on(sw.auto_eq)) eq->ReportMeters(sink);
    if (MultibandCompressor* eq = ctx.ncme_bass; eq && on(sw.bass_eq)) eq->ReportMeters(sink);
}

// The single compressors whose stages run, the de-esser form the block runs
// (the slope form on an emphasised output) and the BS.412 controller.
void report_compressors(ChainContext& ctx, MeterSink& sink) {
    const StageSwitches& sw = ctx.stage_switches;
    if (PreCompBass* bass = ctx.precomp_bass; bass && on(sw.precomp_bass)) bass->ReportMeters(sink);
    // The True Bass slot's Sub Bass Boost compressor, with its largest boost
    // ratio per channel, whose hold the meter pass restarts.
    if (on(sw.sub_bass)) {
        const int32_t slot = ctx.sub_bass_slot.load(std::memory_order_relaxed);
        if (BandGainEngine* e = slot >= 0 && slot <= 2 ? ctx.subbass_gain[slot] : nullptr) {
            e->ReportMeters(sink, "true_bass_compressor");
            sink.Levels("true_bass_effect", ctx.sub_bass_meter);
            sink.Restarts("true_bass_effect", ctx.sub_bass_meter_reset);
        }
    }
    if (on(sw.deesser)) {
        if (ctx.switch_record.Load().emphasis_output[0] & 1) {
            if (ctx.deesser_slope) ctx.deesser_slope->ReportMeters(sink);
        } else if (ctx.deesser) {
            ctx.deesser->ReportMeters(sink);
        }
    }
    if (on(sw.singleband)) {
        if (!on(sw.fft_agc)) {
            if (SinglebandAgc* sb = ctx.singleband_agc) sb->ReportMeters(sink);
        } else if (FftDynamicsStage* agc = ctx.final_agc) {
            agc->ReportMeters(sink);
        }
    }
    if (BandEnvelopeEngine* e = ctx.singleband1; e && on(sw.post_agc)) e->ReportMeters(sink, "post_agc");
    if (BandGainEngine* e = ctx.band_gain_a; e && on(sw.post_agc_2)) e->ReportMeters(sink, "post_agc_2");
    if (BandEnvelopeEngine* e = ctx.singleband2; e && on(sw.singleband2)) e->ReportMeters(sink, "wideband_envelope");
    if (BandGainEngine* e = ctx.band_gain_b; e && on(sw.cleanup_band_gain)) e->ReportMeters(sink, "wideband_gain");
    if (BandGainEngine* e = ctx.agc2_gains[0]; e && on(sw.low_level_boost)) e->ReportMeters(sink, "low_level_boost");
    if (Bs412Controller* b = ctx.bs412; b && (ctx.switch_record.Load().bs412 & 1)) b->ReportMeters(sink);
}

// The spectral hole filler while it runs, the clipper of the block that reached the
// output last (built on that block's thread, published with release), the
// stereo boost and the voice detection while it is on.
void report_front_and_clipper(ChainContext& ctx, MeterSink& sink) {
    const StageSwitches& sw = ctx.stage_switches;
    // The spectral hole filler that ran last, while its stage runs (published
    // with release by the block's thread).
    if (SpectralHole* hole = ctx.last_hole.load(std::memory_order_acquire); hole && on(sw.delossifier_hole))
        hole->ReportMeters(sink);
    if (Clip2ChStage* clip = ctx.block_clipper.load(std::memory_order_acquire)) clip->ReportMeters(sink);
    if (ExcessiveReverbProtection* rp = ctx.reverb_protection; rp && on(sw.reverb_protection)) rp->ReportMeters(sink);
    if (VoiceDetection* vd = ctx.voice_detection; vd && vd->settings) {
        uint8_t& on_byte = const_cast<uint8_t&>(vd->settings->PARAM_VoiceDetection_On);
        if (std::atomic_ref<uint8_t>(on_byte).load(std::memory_order_relaxed) & 1)
            sink.Levels("voice", vd->meter_values);
    }
}

}  // namespace

void report_chain_meters(ChainContext& ctx, MeterSink& sink) {
    report_module_meters(ctx, sink);
    if (StereoImage* image = ctx.stereo_boost; image && on(ctx.stage_switches.stereo_image)) image->ReportMeters(sink);
    report_bass(ctx, sink);
    report_agc(ctx, sink);
    report_multiband(ctx, sink);
    report_compressors(ctx, sink);
    report_front_and_clipper(ctx, sink);
}
