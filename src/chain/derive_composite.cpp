// The composite switches of the block (see derive_composite.h).
#include "chain/derive_composite.h"

#include "chain/chain_context.h"
#include "chain/derive.h"
#include "chain/settings_record.h"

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
    const CompositeSwitchChoice c = composite_switch_choice(d.pf, rd(d.s.stream.encoder_enabled));
    d.switches.mpx_output = c.mpx_output;
    d.switches.second_output = c.second_output;
    d.switches.composite_on = c.composite_on;
    d.switches.stereo_encoder = c.stereo;
    d.switches.rds_encoder = c.rds;
    d.switches.polar_stereo = c.polar;
}
constexpr const char* kCompositeReads[] = {"P.bcast.fm_enabled",     "P.bcast.high_rate_output_active",
                                           "P.bcast.always_encode_high_rate", "P.bcast.composite_on",
                                           "P.bcast.stereo_encoder", "P.bcast.rds_encoder",
                                           "P.bcast.stereo_polar", "P.bcast.codec_output_present",
                                           "S.stream.encoder_enabled"};

}  // namespace

const DeriveEntry kDeriveComposite{"composite switches", derive_composite, kCompositeReads};
