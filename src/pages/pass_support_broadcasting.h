// Pass rules of the broadcasting pages (data/pages/broadcasting.tsv): the
// values every walk reads when it enters the group, and the named conditions
// of the FM, composite clipping and AM rules. Widgets of other groups that
// the rules read count as off and disabled while the Model lacks them.
#pragma once

#include <cstdint>

#include "model/identifiers.h"
#include "pages/bhl_pass_support.h"
#include "pages/pass_api.h"

// The walk's locals. Read once when the walk enters the group (before any
// widget of the group changes in this pass):
//   L   the Advanced Clipper is on        H   hard limit is on
//   FM0 the FM switch is on               AM0 the AM switch is on
//   S   the stereo encoder is on          R   the RDS encoder is on
// and further on:
//   fm    the FM switch is on as this pass leaves it (the enable pass: after its rule)
//   rds2  "Encode RDS2" is on as this pass leaves it
//   P     composite clipping is on, read before the Vardekmask page
struct broadcasting_pass_locals {
    bool L = false, H = false, FM0 = false, AM0 = false, S = false, R = false;
    bool fm = false, rds2 = false, P = false;
};

namespace bcast_pass {

using bhl_pass::enabled_flag;

inline broadcasting_pass_locals& locals(PassContext& ctx) { return ctx.Locals<broadcasting_pass_locals>(); }

// A widget's value is not 0 while it is enabled (a disabled one counts as off
// without its value being read).
inline bool enabled_and_set(const PassContext& ctx, int32_t id) {
    return enabled_flag(ctx, id) && ctx.val(id) != 0.0;
}

// A legacy bass clipping delay mode is chosen on the Advanced Clipper page.
inline bool legacy(const PassContext& ctx) { return enabled_and_set(ctx, PARAM_bass_clipping_delay_legacy_mode); }
// The CPU page blocks the Vardekmask / heavy processing above level 3.
inline bool vardekmask_blocked(const PassContext& ctx) { return ctx.on(PARAM_block_heavy_processing_vardekmask); }
inline bool heavy_blocked(const PassContext& ctx) {
    return enabled_flag(ctx, PARAM_block_heavy_processing) && ctx.val(PARAM_block_heavy_processing) > 3.0;
}
// A composite signal is generated: forced for testing, or a high sample rate output runs.
inline bool high_rate(const PassContext& ctx) {
    return ctx.on(PARAM_always_encode_for_high_sample_rate) ||
           pass_fields::read(ctx.P.bcast.high_rate_output_active) != 0;
}
// The codec (stream) encoder of the instance is on.
inline bool codec_on(const PassContext& ctx) {
    return pass_fields::read(ctx.P.bcast.codec_output_present) != 0 && ctx.on(PARAM_NBRX_Encoder_Enabled);
}
// RDS2 needs the codec output; an encoder older than version 3 blocks it.
inline bool rds2_blocked(const PassContext& ctx) {
    if (pass_fields::read(ctx.P.bcast.codec_output_present) == 0) return true;
    return ctx.on(PARAM_NBRX_Encoder_Enabled) && ctx.val(PARAM_NBRX_Version) < 3.0;
}
// The RDS quadrature checkbox is offered unless the codec encoder is on.
inline bool quadrature_allowed(const PassContext& ctx) {
    if (pass_fields::read(ctx.P.bcast.codec_output_present) == 0) return true;
    return !enabled_and_set(ctx, PARAM_NBRX_Encoder_Enabled);
}
// The logo file and its status: RDS2 is ticked (and enabled) and a real logo type is chosen.
inline bool logo_file_allowed(const PassContext& ctx, int32_t logo_type) {
    return enabled_and_set(ctx, PARAM_FM_Rds2Encoder) && logo_type < 128;
}
// D of the composite overdrive: a multiplex is made, hard limit is on and
// composite clipping is not ticked.
inline bool overdrive_allowed(PassContext& ctx) {
    const broadcasting_pass_locals& l = locals(ctx);
    return (l.S || l.R) && l.H && !enabled_and_set(ctx, PARAM_composite_clipper_on);
}
// The Vardekmask switch without composite clipping: the force option is
// ticked together with a legacy clipper mode. The option's own enabled flag is
// not asked: it is enabled only while the Vardekmask is on, so asking it would
// lock the switch off for good once both were disabled.
inline bool vardekmask_forced(const PassContext& ctx) {
    return ctx.val(PARAM_force_vardekmask_even_if_no_composite_bad) != 0.0 && legacy(ctx);
}
// c of the composite clipper strictness: Drel's modification is on, or no legacy mode.
inline bool drel_c(const PassContext& ctx) {
    return ctx.on(PARAM_new_clip_method_mirror_drel) || !legacy(ctx);
}
// V of AM asymmetry: AM is on, or (FM on) the experimental "also for FM" box.
inline bool am_asymmetry_allowed(PassContext& ctx) {
    if (ctx.on(PARAM_AM_Enabled)) return true;
    return locals(ctx).fm && ctx.val(PARAM_AM_Asymmetry_AlsoForFM) != 0.0;
}

// The RDS2 logo file name may reach the encoder (which reads the file and
// sends it on air) only as a plain name inside the settings folder: not
// empty, not absolute, no parent steps, no drive or scheme separators, no
// backslashes or control characters.
bool logo_file_is_confined(const char* name);

// The logo transfer handed to the RDS encoder: (RDS2 on ? logo type : 255,
// file); a file name that is not confined is never handed on (255 and an
// empty name).
void hand_logo_transfer(PassHost* host, bool rds2_on, int32_t logo_type, const char* file);

// "Pre-emphasis: 50 µs" / "Pre-emphasis: 75 µs" for the pre-emphasis choice
// (the long text of the option), zero-filled up to `size`.
void format_pre_emphasis_text(int32_t choice, char* out, size_t size);

}  // namespace bcast_pass
