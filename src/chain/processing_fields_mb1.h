// Processing parameters of the Multiband Compressor 1 pages that the processing settings record
// does not hold: the hear switch, the pre-emphasis, the adaptive band independence and, per band,
// the matrix values that neither the band's level record (S.multiband_3.band[i]->level), its
// band-gain record (S.multiband_3.gain[i], where the new types' speeds, shapes, gate, move to
// target, limit, ratio and adaptive values live) nor its band-envelope record
// (S.multiband_3.envelope[i], the old type's values) has a field for. Defaults are the processing defaults; values
// at the ends of a range that show an end text ("off", "unlimited", "none") mean that the stage
// is not used.
//
// Besides the parameters, the pages keep here what they derive while they are built: the speed
// display factors of the band pages and the flags that the sub-pages collect for the fix-up step
// after the level-drops page. Those are creation scratch, not settings: they are written while the
// pages are built and read only by later rows of the same build.
#pragma once

#include <cstdint>

// The band values of Multiband Compressor 1 that its band records do not hold.
struct Mb1BandFields {
    // Display factor of the band's output level (written outside the pages).
    float output_display_factor = 1.0f;
    // Attack and release of the new types.
    float attack_shape_factor = 1.0f;  // compensation shown while the auto fix is on
    float release_shape_factor = 1.0f;
    // Matrix mode of the adaptive type: the values that the band's mid/side
    // step has no field for (its switch and channel mix are the band-gain
    // record's mid_side and side_detector_mix).
    float adaptive_matrix_ratio = 1.0f;
    float adaptive_matrix_lminr_boost = 1.0f;
    float adaptive_matrix_threshold = 1.0f;
    float density_display_factor = 1.0f;  // written outside the pages
};

// Flags the band sub-pages collect while they are built, for the fix-up step that sets the
// visibility of their rows once every sub-page exists. Each page clears its own flags first.
struct Mb1FixupFlags {
    bool attack_limited = false;        // a shown band's max attack speed is not "unlimited"
    bool attack_autofix_off = false;    // a shown band's attack shape auto fix is off
    bool release_limited = false;       // a shown band's max release speed is not "unlimited"
    bool release_autofix_off = false;   // a shown band's release shape auto fix is off
    bool dynamic_adjustment_used = false;  // type 2: a shown band's dynamic adjustment is not "off"
    bool limiter_rows_used = false;     // some band is shown with a new type
    bool matrix_mix_used = false;       // a shown band's matrix channel mix is enabled and not at default
    bool gate_used = false;             // a shown band's gate freeze or slowdown is not "off"
    bool limit_used = false;            // a shown band's limiter type is not "Traditional limiter"
};

struct Mb1PageFields {
    uint8_t hear = 0;
    float preemphasis = 0.0f;           // microseconds; 0 = off
    float preemphasis_upto = 24000.0f;  // Hz
    Mb1BandFields band[9];

    // Derived when the "Speeds" page is built (not settings): display factors of the band
    // attack, release and release hold times (A, R and H).
    float attack_factor = 0.25f;
    float release_factor = 0.4f;
    float hold_factor = 1.0f;
    Mb1FixupFlags fixup;
};
