// Parameter record of a band-envelope engine.
#pragma once

#include <cstdint>

#include "modules/dynamics/level_control_settings.h"

// Points to its level-control record. `mode` is set by the owner before
// SetDefaults runs. The engine only reads the record.
struct BandEnvelopeSettings {
    LevelControlSettings* level = nullptr;  // not owned
    int32_t mode = 0;          // selector: 1, 2, 3 or other
    uint8_t variant_flag = 0;  // selector kept with the mode (no default depends on it)
    float first_constant = 0.0f;
    float second_constant = 0.0f;

    // Release and fast path.
    float brake = 0.0f;                    // release brake (with brakeFactor and TotalMultiplier)
    float dynamic_rise = 1.0f;             // weight of the program-dependent release (0 .. 1)
    float constant_to_1 = 0.0f;            // pull of the release index toward 1
    uint8_t fast_attack_on = 0;            // bit 0: second (fast) gain path
    float fast_attack_ratio = 1.0f;
    float fast_attack_faster = 0.0f;       // attack of the fast path, ms
    float fast_release_faster = 1.0f;      // divisor of the fast path's release speed
    float fast_enable_minimum_drop = 0.0f;
    float lookahead = 0.0f;                // hold time, ms (0 .. 4)
    float attack_gamma = 1.0f;
    float release_gamma = 1.0f;
    float up_travel_factor = 0.0f;
    float limiter_attack_distortion = 0.0f;
    float RMS_block_size = 0.0f;
    float PEAK_base_value = 0.0f;
    float PEAK_bass_sensitivity = 0.0f;
    int32_t PEAK_bass_pow = 0;
    float clip_release = 100.0f;           // ceiling limiter release, ms per 10 dB
    float continuous_release = 0.0f;       // 0 program-dependent, 1 fixed rate
    float attackSpeedFactor = 1.0f;        // divisor of the attack time (at least 0.01)
    float brakeFactor = 1.0f;
    uint8_t forceStaging = 0;              // bit 0: staged gains with ramp passes
    uint8_t lookaheadMode = 0;             // bit 0: the engine's own look-ahead gain computer

    // Look-ahead gain computer.
    float dynamicsBias = 0.0f;
    float boostDepth = 1.0f;
    uint8_t transientGate = 0;
    float transientScale = 1.0f;
    float transientOffset = 0.0f;
    float lookaheadTime = 0.005f;          // s
    float holdFactor = 1.0f;
    float preRampRate = 1.0f;
    float releaseRampRate = 1.0f;
    float levelBoostSlope = 0.0f;
    float levelBoostOffset = 0.0f;
    float maxBoost = 0.0f;
    float meanSpeed = 0.001f;
    float transientLimit = 10.0f;          // 9.99999 and above: envelope stage off
    float boostDepthB = 1.0f;

    // The record's constants 25.0 and 70.0; in the level record (skipped when
    // null): amplification 1.0; threshold 8,192 (mode 2), 1.5 (mode 1) or
    // 16,384 (modes 0, 3 and other); clip 24,525 (mode 3) or kClipOff; gate 50
    // (mode 1) or 250 (modes 0, 2 and other; mode 3 leaves it); window 6.0
    // (mode 0), 1.0 (mode 3) or 3.0 (other modes).
    void SetDefaults();
};

// What a band-envelope engine works with: a copy of its record and of the
// level-control record it points to (side-chain curve included), and the
// owner's threshold factor of the block.
struct BandEnvelopeParams {
    BandEnvelopeSettings envelope;  // its `level` pointer is not kept
    LevelControlValues level;
    SideChainCurve side_chain;
    float threshold_scale = 1.0f;
    bool has_level = false;  // the record had a level-control record

    // A copy of `record` and of its level-control record (none: the engine
    // then leaves the band signal as it is).
    static BandEnvelopeParams Of(const BandEnvelopeSettings& record, float threshold_scale = 1.0f);
};
