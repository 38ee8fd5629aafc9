#include "chain/stages_am.h"

#include "chain/derive.h"
#include "chain/derive_composite.h"
#include "chain/module_params.h"
#include "chain/module_stage_body.h"
#include "chain/processing_fields.h"
#include "modules/limiting/am_emphasis.h"
#include "modules/limiting/cquam_clipper.h"

namespace {

// "AM modified 75us Pre-emphasis" with the AM transmitter on.
uint8_t am_emphasis_on(const ProcessingFields& pf) {
    return rd(pf.bcast.am_enabled) & rd(pf.bcast.am_preemphasis) & 1;
}

void derive_am_preemphasis(DeriveContext& d) {
    AmEmphasisSettings params;
    params.on = am_emphasis_on(d.pf);
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->am_preemphasis, params.on, params);
}
constexpr const char* kAmPreemphasisReads[] = {"P.bcast.am_enabled", "P.bcast.am_preemphasis"};

// "Pre-emphasized AM output" keeps the clipped programme pre-emphasised for a
// transmitter without its own curve; off, the output is flat again.
void derive_am_deemphasis(DeriveContext& d) {
    AmEmphasisSettings params;
    params.on = am_emphasis_on(d.pf) & ~rd(d.pf.bcast.am_preemphasize_output) & 1;
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->am_deemphasis, params.on, params);
}
constexpr const char* kAmDeemphasisReads[] = {"P.bcast.am_enabled", "P.bcast.am_preemphasis",
                                              "P.bcast.am_preemphasize_output"};

// "AM Stereo C-QUAM" with the AM transmitter on and a stereo programme (the
// page disables it under "AM mono output"); the envelope's allowances are the
// final clip's clamp factors, the asymmetry.
void derive_cquam_clipper(DeriveContext& d) {
    const BroadcastPageFields& b = d.pf.bcast;
    CquamClipperSettings params;
    params.on = rd(b.am_enabled) & rd(b.am_stereo) & ~rd(b.am_downmix) & 1;
    const ClipDriveChoice drive = clip_drive_choice(d.pf);
    params.upper = drive.upper;
    params.lower = drive.lower;
    if (d.chain.module_params) d.w.SetParams(d.chain.module_params->cquam_clipper, params.on, params);
}
constexpr const char* kCquamClipperReads[] = {
    "P.bcast.am_enabled",        "P.bcast.am_stereo",             "P.bcast.am_downmix",
    "P.bcast.fm_enabled",        "P.bcast.am_asymmetry_also_fm",  "P.bcast.am_asymmetry_on",
    "P.bcast.am_asymmetry_strength", "P.bcast.am_asymmetry_direction"};

// The transmitter the block's output feeds: the first alternative-edge flag
// for the FM transmitter, the second for the AM transmitter. The output
// stages then band-limit at the transmitter's low-pass (the first or second
// alternative upper edge; the chain's own edge is already that low-pass, so
// nothing more is taken off), the output emphasis filters stay out of them,
// and the FM output, or the AM output with its low-pass, takes the Multipath
// stereo path ("Mono reception compatibility") in place of the streaming
// one, without the drive of the other outputs ("Relative loudness for
// non-FM"). It runs before the band edges, which the chain's entry combines
// with the flags.
void derive_transmitter_edges(DeriveContext& d) {
    d.switches.alt_edge[0] = rd(d.pf.bcast.fm_enabled) & 1;
    d.switches.alt_edge[1] = rd(d.pf.bcast.am_enabled) & 1;
}
constexpr const char* kTransmitterEdgesReads[] = {"P.bcast.fm_enabled", "P.bcast.am_enabled"};

}  // namespace

const DeriveEntry kDeriveTransmitterEdges{"transmitter edges", derive_transmitter_edges, kTransmitterEdgesReads};
const DeriveEntry kDeriveAmPreemphasis{"AM pre-emphasis", derive_am_preemphasis, kAmPreemphasisReads};
const DeriveEntry kDeriveAmDeemphasis{"AM de-emphasis", derive_am_deemphasis, kAmDeemphasisReads};
const DeriveEntry kDeriveCquamClipper{"C-QUAM bound", derive_cquam_clipper, kCquamClipperReads};
