// Shared rules of the repair pages (see repair_pass_support.h).
#include "pages/repair_pass_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "chain/settings_record.h"
#include "modules/restoration/noise_gate_settings.h"

namespace repair_pass {

void phase_inversion_text(bool active, float fraction, char* out, size_t size) {
    if (!active) std::snprintf(out, size, "Off.");
    else if (fraction < 0.001f) std::snprintf(out, size, "Input phase ok.");
    else if (fraction >= 0.999f) std::snprintf(out, size, "INPUT IS IN ANTI-PHASE, INVERTING.");
    else
        std::snprintf(out, size, "SHIFTING INPUT PHASE BY %d DEGREES.",
                      static_cast<int32_t>(fraction * 180.0f + 0.5f));
}

// Only the product counts: a total of 0.5 with a band level of 0.2 gives the same gate level as
// 0.2 with 0.5.
float noise_band_threshold(float total, float band) {
    return noise_gate_level(total * band, kPreCleanupGateScale, kPreCleanupGateFloor);
}

void quick_adjust_factors(const float sliders[10], bool both_on, float out[10]) {
    // Aggressiveness is inverted, so a higher slider gives a smaller speed factor: 0.5 becomes 2.
    // The lower bound of 0.01 prevents a division by zero and caps the factor at 100.
    out[0] = 1.0f / std::max(sliders[0], 0.01f);
    for (int32_t k = 1; k < 10; ++k) out[k] = sliders[k];
    // Two stages with the square root each multiply back to the full factor: 4 becomes 2 and 2.
    // The slider values must not be negative here, or the root is not a number.
    if (both_on)
        for (int32_t k = 0; k < 10; ++k) out[k] = std::sqrt(out[k]);
}

void copy_quick_values(DspSettings& S, ProcessingFields& P, bool both_on) {
    using pass_fields::read;
    using pass_fields::write;
    RepairPageFields& r = P.repair;
    // The order is a contract with quick_adjust_factors, which inverts entry 0, and with the
    // numbered writes below. A slider moved in this list ends up in another setting.
    const float sliders[10] = {read(r.quick_aggressiveness),    read(r.quick_density),
                               read(r.quick_bass_density),      read(r.quick_bass_band_mix),
                               read(r.quick_mids_density),      read(r.quick_mids_band_mix),
                               read(r.quick_presence_density),  read(r.quick_presence_band_mix),
                               read(r.quick_highs_density),     read(r.quick_highs_band_mix)};
    float factors[10];
    quick_adjust_factors(sliders, both_on, factors);
    for (int32_t k = 0; k < 10; ++k) {
        // The page fields get the same factors as the compressor records, so both views must be
        // written from this one block.
        write(r.quick_adjust_mb1[k], factors[k]);
        write(r.quick_adjust_mb2[k], factors[k]);
    }
    // Both multiband compressors take them as their speed and drive scales and
    // as the density (A) and band mix (B) weights of the lows, mids, presence
    // and highs corners of their band weighting.
    for (MultibandSettings* c : {&S.multiband_3.compressor, &S.multiband_5.compressor}) {
        // Both compressors are written even when just one is on; in that case the factors are the
        // full ones, without the square root.
        write(c->speedMultiplier, factors[0]);
        write(c->driveScale, factors[1]);
        write(c->shape35A, factors[2]);
        write(c->shape35B, factors[3]);
        write(c->shape330A, factors[4]);
        write(c->shape330B, factors[5]);
        write(c->shape2200A, factors[6]);
        write(c->shape2200B, factors[7]);
        write(c->shape10kA, factors[8]);
        write(c->shape10kB, factors[9]);
    }
    // The synthesis and harmonics sliders bypass quick_adjust_factors, so they are passed on
    // unchanged whatever both_on says.
    const float synthesis = read(r.quick_biyf);
    write(S.true_bass.bands.band1.quick, synthesis);
    write(S.true_bass.bands.band2.quick, synthesis);
    write(S.sub_bass.quick, synthesis);
    const float harmonics = read(r.quick_bb);
    write(S.highs_effects.bass_boost.quick, harmonics);
    write(S.highs_effects.basstardizer.bass_harmonics, harmonics);
    write(r.quick_basstardizer, harmonics);
}

bool dehummer_data_usable(const DspSettings& S) {
    // The const_cast serves reading through pass_fields::read; nothing is written to the record
    // here.
    auto& d = const_cast<DehummerSettings&>(S.dehummer);
    return pass_fields::read(d.profile_valid) != 0 && pass_fields::read(d.profiles[0].compatible) != 0 &&
           pass_fields::read(d.collect_data) == 0;
}

bool dehummer_profile_valid(const PassContext& ctx) { return pass_fields::read(ctx.S.dehummer.profile_valid) != 0; }

// Adapts on_clear_training_data to the button callback signature; the second argument is ignored
// and the result is 0.
int32_t clear_training_data(void* context, int32_t) {
    on_clear_training_data(context);
    return 0;
}

// A null record is ignored. The clearing itself is only requested here, one flag per channel,
// while profile_valid drops at once, so dehummer_data_usable is false from now on without waiting
// for the next block.
void on_clear_training_data(void* dehummer_record) {
    auto* d = static_cast<DehummerSettings*>(dehummer_record);
    if (!d) return;
    pass_fields::write(d->reset_request[0], uint8_t{1});
    pass_fields::write(d->reset_request[1], uint8_t{1});
    pass_fields::write(d->profile_valid, uint8_t{0});
}

}  // namespace repair_pass
