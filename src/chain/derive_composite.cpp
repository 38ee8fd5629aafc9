// The composite switches of the block (see derive_composite.h).
#include "chain/derive_composite.h"

#include <algorithm>

#include "chain/chain_context.h"
#include "chain/derive.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "codec/nimbrel_stream_settings.h"
#include "modules/composite/composite_settings.h"

CompositeRateValues take_composite_rate_values(DspSettings& settings) {
    CompositeRateValues v;
    v.choice = composite_switch_choice(record_parts::page_fields(settings), rd(record_parts::stream(settings).encoder_enabled));
    CompositeCarrierSettings& k = record_parts::composite(settings);
    std::atomic_ref<uint8_t>(k.encoder_feed[0]).store(v.choice.codec_feed, std::memory_order_relaxed);
    v.pilot_off = rd(k.pilot_off) & 1;
    v.pilot_level = rd(k.pilot_level);
    v.rds_level = rd(k.rds_level);
    return v;
}

CompositeSwitchChoice composite_switch_choice(const ProcessingFields& pf, uint8_t stream_on) {
    const BroadcastPageFields& b = pf.bcast;
    CompositeSwitchChoice c;
    c.fm = rd(b.fm_enabled) & 1;
    c.codec_feed = c.fm & rd(b.codec_output_present) & stream_on & 1;
    c.multiplex = c.fm & (rd(b.high_rate_output_active) | c.codec_feed) & 1;
    c.further = rd(b.always_encode_high_rate) & 1;
    c.mpx_output = c.multiplex;
    c.second_output = c.fm & (c.multiplex ^ 1) & c.further;
    c.composite_on = (c.mpx_output | c.second_output | (c.fm & rd(b.composite_on))) & 1;
    c.stereo = rd(b.stereo_encoder) & 1;
    c.rds = rd(b.rds_encoder) & 1;
    c.polar = rd(b.stereo_polar) & 1;
    return c;
}

namespace {

void derive_composite(DeriveContext& d) {
    const CompositeSwitchChoice c = composite_switch_choice(d.pf, rd(record_parts::stream(d.s).encoder_enabled));
    d.switches.mpx_output = c.mpx_output;
    d.switches.second_output = c.second_output;
    d.switches.composite_on = c.composite_on;
    d.switches.stereo_encoder = c.stereo;
    d.switches.rds_encoder = c.rds;
    d.switches.polar_stereo = c.polar;
    // Single sideband needs the 38 kHz subcarrier of the stereo coder (polar
    // stereo has none) and a sideband type.
    const int32_t type = rd(d.pf.bcast.composite_ssb_type);
    d.switches.composite_ssb_type = type;
    d.switches.composite_ssb = rd(d.pf.bcast.composite_ssb_on) & c.stereo & (c.polar ^ 1) & (type != 0 ? 1 : 0);
}
constexpr const char* kCompositeReads[] = {"P.bcast.fm_enabled",     "P.bcast.high_rate_output_active",
                                           "P.bcast.always_encode_high_rate", "P.bcast.composite_on",
                                           "P.bcast.stereo_encoder", "P.bcast.rds_encoder",
                                           "P.bcast.stereo_polar", "P.bcast.codec_output_present",
                                           "S.stream.encoder_enabled", "P.bcast.composite_ssb_on",
                                           "P.bcast.composite_ssb_type"};

}  // namespace

const DeriveEntry kDeriveComposite{"composite switches", derive_composite, kCompositeReads};

ClipDriveChoice clip_drive_choice(const ProcessingFields& pf) {
    const BroadcastPageFields& b = pf.bcast;
    ClipDriveChoice c;
    const uint8_t transmitter = (rd(b.am_enabled) | (rd(b.fm_enabled) & rd(b.am_asymmetry_also_fm))) & 1;
    if (!(transmitter & rd(b.am_asymmetry_on) & 1)) return c;
    float strength = rd(b.am_asymmetry_strength);
    if (!(strength >= 1.0f)) strength = 1.0f;
    strength = std::min(strength, 2.0f);
    if (rd(b.am_asymmetry_direction) == 1)
        c.lower = strength;
    else
        c.upper = strength;
    return c;
}

namespace {

// The final clipper's values from the broadcasting page: the composite
// clipping and RF-mask values into the clipper record, and the switches of
// the output clip:
//   clip_option[0]  the programme feeds an FM transmitter ("Enabled")
//   clip_option[1]  ... with its stereo encoder on ("Stereo encoder enabled"),
//                   so the composite carries the difference signal, and
//                   without composite clipping; with both set the per-channel
//                   road runs the stereo difference limiter, which keeps the
//                   difference under a ceiling that falls as the sum rises.
//                   Composite clipping clips the composite itself instead
//                   (its road leaves the limiter out, and its upsampled
//                   passes follow their own setting only without it)
//   clip_mask       the output clip's mask byte: the RF-mask passes of the
//                   two-channel road, or the reduced high-band ceiling of the
//                   per-channel road, with "Vardekmask enabled" and either
//                   composite clipping or "enabled even if not using
//                   composite clipping"
//   clip_drive      the clamp factors of positive and negative peaks: the
//                   transmitter's asymmetry (see clip_drive_choice)
void derive_composite_clip(DeriveContext& d) {
    const BroadcastPageFields& b = d.pf.bcast;
    ClipperCompositeValues& v = d.values.clipper_composite;
    v.mirror_drel = rd(b.composite_drel) & 1;
    v.drel_strictness = std::clamp(rd(b.composite_drel_strictness), 0, 18);
    v.drel_upsampled = std::clamp(rd(b.composite_drel_upsampling), 1, 12);
    v.strictness = std::clamp(rd(b.composite_strictness), 0, 20);
    v.clip_demodulated = rd(b.composite_clip_demodulated) & 1;
    v.clip_demodulated_level = rd(b.composite_clip_demodulated_level);
    v.low_traditional = rd(b.composite_low_frequencies) & 1;
    v.high_traditional = rd(b.composite_high_frequencies) & 1;
    v.preclip_x16 = rd(b.composite_preclip_oversampled) & 1;
    v.quadrature = rd(b.composite_quadrature) & 1;
    v.quadrature_steps = std::clamp(rd(b.composite_quadrature_steps), 0, 6);
    v.quadrature_level = rd(b.composite_quadrature_level);
    v.mask_move_up = rd(b.vardekmask_move_up);
    v.mask_audio_quality = std::clamp(rd(b.vardekmask_audio_quality), 0, 3);
    v.mask_use_area = rd(b.vardekmask_use_area);
    v.mask_legacy = rd(b.vardekmask_legacy) & 1;
    v.mask_strict_filter = rd(b.vardekmask_strict_filter) & 1;
    v.mask_sides_level = rd(b.vardekmask_sides_level);
    v.mask_improved_gaussian = rd(b.vardekmask_improved_gaussian) & 1;

    const uint8_t fm = rd(b.fm_enabled) & 1;
    d.w.Set(d.live.clip_option[0], fm);
    d.w.Set(d.live.clip_option[1], fm & rd(b.stereo_encoder) & (rd(b.composite_on) ^ 1) & 1);
    const uint8_t mask_road = (rd(b.composite_on) | rd(b.vardekmask_forced)) & 1;
    d.w.Set(d.live.clip_mask, fm & rd(b.vardekmask_on) & mask_road & 1);
    const ClipDriveChoice drive = clip_drive_choice(d.pf);
    d.w.Set(d.live.clip_drive[0], drive.upper);
    d.w.Set(d.live.clip_drive[1], drive.lower);
}
constexpr const char* kCompositeClipReads[] = {
    "P.bcast.composite_drel",          "P.bcast.composite_drel_strictness",
    "P.bcast.composite_drel_upsampling", "P.bcast.composite_strictness",
    "P.bcast.composite_clip_demodulated", "P.bcast.composite_clip_demodulated_level",
    "P.bcast.composite_low_frequencies", "P.bcast.composite_high_frequencies",
    "P.bcast.composite_preclip_oversampled", "P.bcast.composite_quadrature",
    "P.bcast.composite_quadrature_steps", "P.bcast.composite_quadrature_level",
    "P.bcast.vardekmask_move_up",      "P.bcast.vardekmask_audio_quality",
    "P.bcast.vardekmask_use_area",     "P.bcast.vardekmask_legacy",
    "P.bcast.vardekmask_strict_filter", "P.bcast.vardekmask_sides_level",
    "P.bcast.vardekmask_improved_gaussian", "P.bcast.fm_enabled",
    "P.bcast.stereo_encoder",          "P.bcast.composite_on",
    "P.bcast.vardekmask_forced",       "P.bcast.vardekmask_on",
    "P.bcast.am_enabled",              "P.bcast.am_asymmetry_also_fm",
    "P.bcast.am_asymmetry_on",         "P.bcast.am_asymmetry_strength",
    "P.bcast.am_asymmetry_direction"};

}  // namespace

const DeriveEntry kDeriveCompositeClip{"composite clip values", derive_composite_clip, kCompositeClipReads};
