// Which composite (multiplex) switches the FM transmitter settings stand for.
#pragma once

#include <cstdint>

struct ProcessingFields;

// The composite switches of one state of the broadcasting page fields (only
// bit 0 of each byte counts):
//   fm             "FM Transmitter" "Enabled": FM processing
//   multiplex      FM processing and a high sample rate (composite) output that
//                  runs; the command line has none, so it is clear there
//   further        the further output: "Calculate FM signal even if no FM high
//                  samplerate output is generated" (never stored in a file)
//   mpx_output     the block's multiplex-output flag: FM and the multiplex switch
//   second_output  FM, no multiplex switch, the further output on
//   composite_on   the carriers and the composite tables are prepared: either
//                  output flag, or FM with composite clipping (its passes code
//                  the block with the tables)
//   stereo, rds    "Stereo encoder enabled" and "RDS encoder enabled"
//   polar          "Polar stereo": the pilot runs at 31.25 kHz and carries the
//                  difference signal itself (no 38 kHz subcarrier)
//   codec_feed     FM processing and the codec stream on ("Zorvik Nimbrel
//                  Enabled") in an instance with a codec stream output: the
//                  multiplex is built for the codec feed, so it counts as a
//                  running multiplex output (the first encoder-feed switch)
struct CompositeSwitchChoice {
    uint8_t fm = 0;
    uint8_t multiplex = 0;
    uint8_t further = 0;
    uint8_t mpx_output = 0;
    uint8_t second_output = 0;
    uint8_t composite_on = 0;
    uint8_t stereo = 0;
    uint8_t rds = 0;
    uint8_t polar = 0;
    uint8_t codec_feed = 0;
};

// `stream_on`: the codec stream's "Enabled" setting.
CompositeSwitchChoice composite_switch_choice(const ProcessingFields& pf, uint8_t stream_on);

// What a rate set-up takes from the settings record for the composite: the
// switches of the record's state, and the pilot's and the RDS subcarrier's
// shares of the multiplex (percent; the pilot switched off).
struct CompositeRateValues {
    CompositeSwitchChoice choice;
    uint8_t pilot_off = 0;
    float pilot_level = 9.0f;
    float rds_level = 4.0f;
};
struct DspSettings;
// Also sets the record's first encoder-feed switch to the codec feed choice:
// the block's composite goes to the codec feed (the output side reads it).
CompositeRateValues take_composite_rate_values(DspSettings& settings);
// The clamp factors of the final clipper and the hard limiter for positive
// (upper) and negative (lower) peaks: both 1, or the asymmetry of the
// transmitter ("Asymmetry Enabled" with AM, or with FM under "Asymmetry also
// for FM"): "Asymmetry Strength" (1 to 2) on the side "Asymmetry Direction"
// names ("Top": positive peaks, "Bottom": negative peaks).
struct ClipDriveChoice {
    float upper = 1.0f;
    float lower = 1.0f;
};

ClipDriveChoice clip_drive_choice(const ProcessingFields& pf);
