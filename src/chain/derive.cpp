// The derivation walk over the named steps and the stage rows, and the
// record values written after it.
#include "chain/derive.h"

#include <algorithm>
#include <utility>

#include "chain/chain_context.h"
#include "chain/settings_record.h"
#include "chain/shared_emphasis.h"
#include "chain/stage_table.h"
#include "chain/stages_dynamics.h"
#include "chain/stages_eq_effects.h"
#include "chain/stages_front.h"
#include "chain/stages_input_stereo.h"
#include "chain/stages_multiband.h"
#include "chain/stages_output.h"

namespace {

// Before the rows: what every row may read (bypass, hear, the CPU limit, the
// band edges, the effect slots).
constexpr const DeriveEntry* kFirst[] = {&kDeriveBypass,           &kDeriveHear,      &kDeriveCpuLimit,
                                         &kDeriveTransmitterEdges, &kDeriveBandEdges, &kDeriveEffectSlots};
// After the rows: the values written with the record.
constexpr const DeriveEntry* kLast[] = {&kDeriveEmphasisTime, &kDerivePreAmp,        &kDeriveBs412Levels,
                                        &kDeriveHighpassSetup, &kDeriveCleanupMethod, &kDeriveComposite,
                                        &kDeriveCompositeClip, &kDeriveStereoImages, &kDeriveCompressorRecords};

void run_rows(std::span<const StageRow> rows, DeriveContext& d) {
    for (const StageRow& row : rows)
        if (row.derive) row.derive->derive(d);
}

void store_band_edges(BandpassSettings& to, const BandpassSettings& from) {
    wr(to.first_flag, from.first_flag);
    wr(to.second_flag, from.second_flag);
    wr(to.upper_edge, from.upper_edge);
    wr(to.alt_upper_edge_1, from.alt_upper_edge_1);
    wr(to.alt_enable_1, from.alt_enable_1);
    wr(to.alt_upper_edge_2, from.alt_upper_edge_2);
    wr(to.alt_enable_2, from.alt_enable_2);
    wr(to.lower_edge, from.lower_edge);
    wr(to.last_flag, from.last_flag);
}

}  // namespace

const std::span<const DeriveEntry* const> kDeriveStepsFirst{kFirst};
const std::span<const DeriveEntry* const> kDeriveStepsLast{kLast};

void run_derivation(DeriveContext& d) {
    for (const DeriveEntry* step : kDeriveStepsFirst) step->derive(d);
    run_rows(kFrontStages, d);
    run_rows(kMainStages, d);
    for (const DeriveEntry* step : kDeriveStepsLast) step->derive(d);
}

void publish_block_records(const DspSettings& s, const BandpassSettings* bandpass, ModuleParamsBoxes& boxes) {
    publish_compressor_records(s, boxes);
    publish_wideband_records(s, boxes);
    publish_front_records(s, boxes);
    if (bandpass) publish_input_records(s, *bandpass, boxes);
    publish_eq_effects_records(s, boxes);
    publish_output_records(s, boxes);
}

void write_derived_values(DspSettings& s, ChainContext* context, const DerivedValues& v) {
    // The emphasis filters' time constant; the emphasis filters that the
    // processing threads share follow it and the de-emphasis phase here, in a
    // bank no block reads.
    wr(s.fm_preemphasis.emphasis, v.fm_time);
    wr(s.output_emphasis.emphasis, v.fm_time);
    if (context && context->shared_emphasis) context->shared_emphasis->Update(context);
    Bs412Settings& bs412 = s.bs412;
    wr(bs412.referenceLevel, v.bs412.referenceLevel);
    wr(bs412.dynamicsLevel, v.bs412.dynamicsLevel);
    wr(bs412.driveCorrection, v.bs412.driveCorrection);
    wr(bs412.limiterLevel, v.bs412.limiterLevel);
    wr(bs412.hfFactor, v.bs412.hfFactor);
    wr(bs412.lfFactor, v.bs412.lfFactor);
    store_band_edges(s.bandpass, v.edges.record);
    wr(s.highpass_order.order, iir_highpass_order(v.highpass_order));
    // The low-level boost's side-chain curve: its engines recompute the curve
    // from these at their next set-up when any of them changed. A store of
    // the drawn curve puts the record's own (disabled) parameters back; they
    // are written again here.
    // The AGC's side-chain curve likewise; its weighting filter adds a curve
    // while one is switched on.
    wr(s.dynamics.agc_weighting.curve_on, v.agc_curve_on);
    for (const auto& [side, c] : {std::pair<CurveParams*, const CurveParams*>{&s.gain_2_level.peq.own_params, &v.llb_side_chain},
                                  {&s.dynamics.agc_level.peq.own_params, &v.agc_side_chain}}) {
        wr(side->enabled, c->enabled);
        wr(side->mode, c->mode);
        for (int32_t k = 0; k < kCurveBands; k++) {
            wr(side->gain[k], c->gain[k]);
            wr(side->freq[k], c->freq[k]);
            wr(side->width[k], c->width[k]);
        }
        wr(side->extra, c->extra);
    }
    for (int32_t k = 0; k < 2; k++) {
        MultibandStageSettings& m = s.multiband_group.compressors[k];
        wr(m.emphasis, v.mb_emphasis[k]);
        wr(m.emphasis_second, v.mb_emphasis_upto[k]);
    }
    wr(s.multiband_group.compressors[1].blend, v.mb_blend);
    ClipperSettings& k = s.clipper;
    const ClipperCompositeValues& q = v.clipper_composite;
    wr(k.new_clip_method_mirror_drel, q.mirror_drel);
    wr(k.clipper_quality_composite_drel, q.drel_strictness);
    wr(k.clipper_quality_composite_drel_reps_upsampled, q.drel_upsampled);
    wr(k.clipper_quality_composite, q.strictness);
    wr(k.composite_clipper_normal_also, q.clip_demodulated);
    wr(k.composite_clipper_normal_also_level, q.clip_demodulated_level);
    wr(k.composite_low_frequencies_traditional_method, q.low_traditional);
    wr(k.composite_high_frequencies_traditional_method, q.high_traditional);
    wr(k.preclip_oversample_x16, q.preclip_x16);
    wr(k.composite_add_quadrature, q.quadrature);
    wr(k.composite_add_quadrature_steps, q.quadrature_steps);
    wr(k.composite_add_quadrature_cliplevel, q.quadrature_level);
    wr(k.vardek_move_mask_up, q.mask_move_up);
    wr(k.vardek_audioquality, q.mask_audio_quality);
    wr(k.vardek_use_area, q.mask_use_area);
    wr(k.vardekmask_before902_legacy_mode, q.mask_legacy);
    wr(k.vardekmask_final_strict_filter, q.mask_strict_filter);
    wr(k.vardek_sides_level, q.mask_sides_level);
    wr(k.vardek_alternative_mode_protection, q.mask_improved_gaussian);
}
