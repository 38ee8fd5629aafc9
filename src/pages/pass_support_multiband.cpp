// The band speed fields of the multiband compressors' shared pass steps: they
// live in the band-gain records of the settings record (see
// pass_support_multiband.h and pass_support_multiband5_main.h).
#include "pages/pass_support_multiband.h"

#include "chain/settings_record.h"
#include "pages/pass_support_multiband5_main.h"

namespace mb_pass {

MbBandFields mb1_fields(DspSettings& S, ProcessingFields& P, int32_t k) {
    Mb1BandFields& b = P.mb1.band[k];
    BandGainSettings& g = *S.multiband_3.gain[k];
    return MbBandFields{&g.dynamicattackrelease_dynamic_speed_change,
                        &g.dynamicattackrelease_dynamic_speed_change_rel_slow,
                        &P.mb1b.sdp_speedup[k],
                        &P.mb1b.sdp_speedup_factor[k],
                        &b.attack_shape_factor,
                        &b.release_shape_factor};
}

}  // namespace mb_pass

namespace mb5p {

mb_pass::MbBandFields mb5_fields(DspSettings& S, ProcessingFields& P, int32_t k) {
    Mb5MorePageFields& b = P.mb5b;
    BandGainSettings& g = *S.multiband_5.gain[k];
    return mb_pass::MbBandFields{&g.dynamicattackrelease_dynamic_speed_change,
                                 &g.dynamicattackrelease_dynamic_speed_change_rel_slow,
                                 &b.sdp_speedup[k],
                                 &b.sudden_drop_factor[k],
                                 &b.attack_shape_factor[k],
                                 &b.release_shape_factor[k]};
}

}  // namespace mb5p
