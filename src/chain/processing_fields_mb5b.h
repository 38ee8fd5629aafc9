// Per-band parameters of the Multiband Compressor 2 attack, release, dynamic,
// gate, limit, detection, behaviour and level-drop pages that its settings
// (MultibandSettings, the band level records and the bands' band-gain records
// S.multiband_5.gain[i], which hold the gate, sudden-drop and adaptive values
// and the matrix switch and channel mix as the band's mid/side flag and side
// detector mix) do not hold: the matrix values the mid/side step has no field
// for, the per-band factors the pages show some values with and the
// sudden-drop factor the level-drops page derives. Defaults are the processing
// defaults: speed limits off (50 dB/s, "unlimited" from 49), neutral shapes and
// factors.
#pragma once

#include <cstdint>

struct Mb5MorePageFields {
    static constexpr int kBands = 9;
    template <typename T>
    struct PerBand {
        T v[kBands];
        T& operator[](int i) { return v[i]; }
        const T& operator[](int i) const { return v[i]; }
    };
    static constexpr PerBand<float> all(float x) { return {{x, x, x, x, x, x, x, x, x}}; }
    static constexpr PerBand<int32_t> all_int(int32_t x) { return {{x, x, x, x, x, x, x, x, x}}; }

    // Shown attack and release shape = value x this factor while the band's
    // auto-fix switch is on.
    PerBand<float> attack_shape_factor = all(1.0f);
    PerBand<float> release_shape_factor = all(1.0f);

    // Dynamic page: the adaptive compressor.
    PerBand<float> matrix_ratio = all(1.0f);
    PerBand<float> matrix_side_boost = all(1.0f);
    PerBand<float> matrix_threshold = all(1.0f);

    // Levels page.
    PerBand<float> density_factor = all(1.0f);   // shown density = value x this
    PerBand<float> band_mix_factor = all(1.0f);  // shown band mix = value x this

    // Level-drops page.
    PerBand<float> sdp_speedup = all(0.5f);
    // Derived when the level-drops page is built (not a setting):
    // 1 + (dynamic adjustment - 1) x relative slowdown x relative speedup.
    PerBand<float> sudden_drop_factor = all(1.0f);
};
