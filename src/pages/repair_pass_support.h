// Shared rules of the repair pages, the Processing top page and the speech
// detection page (data/pages/repair_*.tsv, processing_top.tsv,
// speech_detection.tsv): the condition helpers their pass rules name, the
// status texts and the values the pages derive for the processing. Used by
// the creator hooks and the pass steps of those groups alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/identifiers.h"
#include "pages/pass_api.h"

namespace repair_pass {

// The widget's enabled flag as it stands (false while the widget is not made).
inline bool enabled_flag(const PassContext& ctx, int32_t id) {
    const Widget* w = ctx.model.GetWidget(id);
    return w && w->enabled;
}

// "Enable Hear and Difference/Monitor buttons" (HD); allowed while the Model
// has no such switch.
inline bool hear_and_difference(const PassContext& ctx) {
    return !ctx.model.GetWidget(PARAM_GUI_enable_hear_and_difference) ||
           ctx.val(PARAM_GUI_enable_hear_and_difference) != 0.0;
}

// The pre-ringing killer needs blocks of 4096 samples (block size choice 12)
// and no Hear output taken before the Delossifier (stage 3).
inline bool prk_allowed(const PassContext& ctx) { return ctx.block_size() > 11 && ctx.hear_gate(3); }

// The spectral hole filler needs blocks of at least 2048 samples, no Hear
// output before stage 4, and no strong CPU limit (choices above 3, "Low
// (Pi 4)" and "Very low (Pi 3)", while that choice is enabled).
inline bool hole_allowed(const PassContext& ctx) {
    const bool cpu_limited = enabled_flag(ctx, PARAM_block_heavy_processing) &&
                             ctx.val(PARAM_block_heavy_processing) > 3.0;
    return ctx.block_size() > 10 && ctx.hear_gate(4) && !cpu_limited;
}

// Dehummer training data usable: present, collected with the current
// settings, and no training run in progress.
bool dehummer_data_usable(const DspSettings& S);
// The Dehummer holds a trained profile (whatever settings it was made with).
bool dehummer_profile_valid(const PassContext& ctx);

// The Dehummer's status line: the first rule that holds.
inline const char* dehummer_status_text(bool dehummer_on, bool collecting, bool data_ok, bool continuous) {
    if (!dehummer_on) return "Off.";
    if (collecting) return "Training...";
    if (!data_ok) return "No filter data, please train based on silence with ONLY the disturbing tones present.";
    return continuous ? "Filtering based on continuous learning." : "Filtering based on previous training.";
}

// The phase inversion fix's status line for a shift of `fraction` x 180
// degrees, written into out (at least 129 bytes).
void phase_inversion_text(bool active, float fraction, char* out, size_t size);

// Gate level of a noise gate band from the total removal L and the band's
// relative level B: 40.96 x L x B, and 0.1 below the product 0.1 / 40.96.
float noise_band_threshold(float total, float band);

// The quick-adjust factor block of the multiband compressors from the ten
// slider values (aggressiveness first, then density ... highs band mix): the
// speed factor 1 / max(aggressiveness, 0.01), the others as they are; every
// number's square root when both compressors are on (they act twice).
void quick_adjust_factors(const float sliders[10], bool both_on, float out[10]);

// Every step that follows the quick-adjust sliders: the factor blocks of both
// multiband compressors and the bass synthesis and harmonics factors of the
// True Bass bands, the Sub Bass Boost and the Basstardizer, from the page
// fields in P. `both_on` = both multiband compressors on.
void copy_quick_values(DspSettings& S, ProcessingFields& P, bool both_on);

// Clears the Dehummer's training data on the next block: raises the clear
// request of both channels and drops the trained flag ("Clear training
// data"; the button's callback, context = the Dehummer record).
void on_clear_training_data(void* dehummer_record);
// The same as a button function (ButtonCallback).
int32_t clear_training_data(void* dehummer_record, int32_t view);

}  // namespace repair_pass

using namespace repair_pass;
