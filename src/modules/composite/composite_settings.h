// Settings of the composite carriers and of the output side's test signals.
#pragma once

#include <cstdint>

// Levels and switches of the multiplex carriers (levels in percent of full
// scale) and the output selections that the output side reads.
struct CompositeCarrierSettings {
    float pilot_level = 9.0f;        // 19 kHz pilot, percent
    float rds_level = 4.0f;          // 57 kHz RDS subcarrier, percent
    float rds2_level = 0.0f;         // each RDS2 subcarrier, percent
    uint8_t pilot_off = 0;           // pilot switched off (level 0)
    uint8_t rds2_on = 0;             // RDS2 streams on (with the RDS switch)
    int32_t rds2_streams = 0;        // RDS2 stream count
    uint8_t further_output = 0;      // second (analysis) output without the multiplex switch
    uint8_t encoder_feed[2] = {0, 0};  // the two encoder-feed switches
};

constexpr int32_t kResponsePoints = 20;

// The response filter's record: response points (phases in units of pi,
// gains) and the MPX test tone and test waveform selections.
struct ResponseTestSettings {
    float response_phases[kResponsePoints] = {};
    float response_gains[kResponsePoints] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                             1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    int32_t tone_index = 0;
    int32_t tone_mode = 0;           // 0 off; 1 in phase; 3 difference; 2, 4, 5 left only; -1 no tone
    int32_t generator_type = 0;
    uint8_t generator_on = 0;
    float generator_frequency = 30.0f;  // Hz
};
