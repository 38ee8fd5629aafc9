// Derived values of the bass and highs effects pages that write the settings
// record (see bass_highs_pass_support.h).
#include "pages/bass_highs_pass_support.h"

#include "chain/settings_record.h"

namespace bass_highs_pass {

void write_highs_gate_levels(DspSettings& S, float (&factors)[kHighsGateBands], float threshold) {
    static_assert(kHighsGateBands == kNoiseGateBands, "one factor per gate band");
    for (int32_t k = 0; k < kHighsGateBands; ++k) {
        const float factor = pass_fields::read(factors[k]);
        pass_fields::write(S.noise_gate_highs.ceiling[k + 1],
                           noise_gate_level(threshold * factor, kHighsGateScale, kHighsGateFloor));
    }
}

}  // namespace bass_highs_pass
