// Settings record and module state shared by the FFT band engine's two users:
// the ten-band multiband limiter (11 slots) and the seven-band noise gate
// (8 slots). Slot 0 of every per-band array holds no band; slots 1 .. Slots-1
// are the bands.
//
// The state fixes sizes and the values after construction and after Reset;
// the band process gives the groups their meaning.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "runtime/aligned_alloc.h"

// The settings of one band-engine module, in record order.
template <int32_t Slots>
struct BandLimiterRecord {
    uint8_t enabled = 0;               // module on (tested by the chain)
    uint8_t difference = 0;            // output the removed part instead of the result
    float ceiling[Slots] = {};         // band ceiling (gate level of the noise gate), sample units
    float upspeed[Slots] = {};         // recovery speed of the band gain, per sample
    float downspeed[Slots] = {};       // reduction speed of the band gain, per sample
    float clip[Slots] = {};            // band clip position, multiple of the ceiling; 20 or more: never
    uint8_t equalizer_on = 0;
    uint8_t equalizer_before = 0;      // ceilings multiplied by the equaliser positions
    float limiter_share = 0.0f;        // share of the target added to the detected level
    float final_clip_value = 0.0f;
    float final_limit_value = 0.0f;    // share of the summed ceilings; 0.991 or more: off
    float final_decay_speed = 0.0f;
    uint8_t clipping_on = 0;
    uint8_t post_filter = 0;           // clean-up of distortion for every band
    uint8_t spare_byte = 0;            // set by no control
    float spare_value = 0.0f;          // set by no control
    uint8_t stereo_boost_active = 0;   // computed by the parameter set-up
    float stereo_strength = 0.0f;
    float stereo_max_increase = 0.0f;  // negative: no cap
    float stereo_multiply = 0.0f;
    uint8_t not_below_original = 0;
    uint8_t flat_response = 0;
    uint8_t steepness_on = 0;
    float steepness = 0.0f;
    float lock_bands_1_2 = 0.0f;
    float frequency[Slots] = {};       // Hz
    float equalize[Slots] = {};        // equaliser position per band, linear factor
    float voice_protection = 0.0f;     // 1.05 or less: off
    int32_t voice_first_band = 0;
    int32_t voice_last_band = 0;
};

// What a band engine's weight rows are built from: the rate, the block size,
// flat response and each band's frequency and equaliser position. Update takes
// the record's values and says whether any changed since the last call;
// Forget makes the next Update report a change.
template <int32_t Bands>
struct BandLayoutKey {
    float frequency[Bands];
    float equalize[Bands];   // the equaliser position the rows were built with (1 with it off)
    float rate = -1.0f;
    int32_t size = -1;
    uint8_t flat = 0;

    BandLayoutKey() { Forget(); }
    void Forget() {
        std::fill(std::begin(frequency), std::end(frequency), -1.0f);
        std::fill(std::begin(equalize), std::end(equalize), -1.0f);
        rate = -1.0f;
        size = -1;
    }
    template <int32_t Slots>
    bool Update(const BandLimiterRecord<Slots>& st, float new_rate, int32_t new_size) {
        static_assert(Bands < Slots, "slot 0 holds no band");
        bool changed = rate != new_rate || size != new_size || flat != st.flat_response;
        for (int32_t k = 0; k < Bands; k++) {
            const float fq = st.frequency[k + 1];
            const float eq = st.equalizer_on ? st.equalize[k + 1] : 1.0f;
            if (frequency[k] != fq || equalize[k] != eq) changed = true;
            frequency[k] = fq;
            equalize[k] = eq;
        }
        rate = new_rate;
        size = new_size;
        flat = st.flat_response;
        return changed;
    }
};

constexpr int32_t kBandEngineLongFloats = 8208;
constexpr int32_t kBandEngineShortFloats = 4112;
constexpr int32_t kBandEngineHistoryFloats = 131072;
constexpr int32_t kBandEngineTableFloats = 4096;
constexpr int32_t kBandEngineReadyFlags = 16;

// Running state of a band-engine module.
template <int32_t Slots>
struct BandEngineState {
    static constexpr int32_t kLevels = 2 * Slots;

    // Set at construction.
    float levels[2][kLevels];                          // 10,000.0; Reset caps them at 1.0
    float factors[Slots];                              // 1.0
    float markers[Slots];                              // -1.0
    float channel_long[2][kBandEngineLongFloats];      // -1.0: no value yet
    float channel_short[2][kBandEngineShortFloats];    // -1.0: no value yet
    float history[kBandEngineHistoryFloats];           // -1.0; Reset zeroes it
    float cached_value;                                // -1.0
    uint8_t flags[2];                                  // cleared

    // Set by Reset.
    float table[kBandEngineTableFloats];               // zeroed
    float working_levels[2][kLevels];                  // the capped level groups
    float working_factors[Slots];                      // copy of factors
    float output_factors[2][Slots];                    // 1.0
    float output_markers[2][Slots];                    // -1.0
    uint8_t ready[kBandEngineReadyFlags];              // 1
    int32_t counters[2];                               // -1

    void Construct() {
        ConstructValues();
        std::fill(std::begin(history), std::end(history), -1.0f);
    }

    // For an owner's constructor that resets the state right after: what
    // Construct and then ClearTables leave, with the history and the table
    // (about 530 KB) cleared without writing their pages (clear_untouched).
    // The owner then calls ResetValues, not Reset.
    void ConstructCleared() {
        ConstructValues();
        clear_untouched_tables(history, table);
    }

    // A reset is in two parts: the history and the table zeroed (ClearTables),
    // and the rest (ResetValues), which an owner's constructor calls alone
    // after ConstructCleared.
    void ClearTables() {
        std::fill(std::begin(history), std::end(history), 0.0f);
        std::fill(std::begin(table), std::end(table), 0.0f);
    }
    // Levels are limited to at most 1.0, not set, so that a running gain
    // reduction survives the reset. A level that is not a number becomes 1.0.
    void ResetValues() {
        for (int32_t g = 0; g < 2; g++) {
            for (int32_t i = 0; i < kLevels; i++) {
                const float v = levels[g][i];
                levels[g][i] = v <= 1.0f ? v : 1.0f;
                working_levels[g][i] = levels[g][i];
            }
        }
        std::copy(std::begin(factors), std::end(factors), std::begin(working_factors));
        for (auto& a : output_factors) std::fill(std::begin(a), std::end(a), 1.0f);
        for (auto& a : output_markers) std::fill(std::begin(a), std::end(a), -1.0f);
        std::fill(std::begin(ready), std::end(ready), uint8_t{1});
        counters[0] = -1;
        counters[1] = -1;
    }

private:
    void ConstructValues() {
        for (auto& group : levels) std::fill(std::begin(group), std::end(group), 10000.0f);
        std::fill(std::begin(factors), std::end(factors), 1.0f);
        std::fill(std::begin(markers), std::end(markers), -1.0f);
        for (auto& a : channel_long) std::fill(std::begin(a), std::end(a), -1.0f);
        for (auto& a : channel_short) std::fill(std::begin(a), std::end(a), -1.0f);
        cached_value = -1.0f;
        flags[0] = 0;
        flags[1] = 0;
    }
};
