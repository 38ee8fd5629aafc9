// The progress line of the command-line file processor.
//
// While a file is processed, standard error shows one line that is rewritten in
// place: the amount of input processed and two bar graphs of the input and
// output peak levels (the line ends in a carriage return, not a newline):
//
//   columns 0-10   the byte count / 1024 as "%10lldK"
//   column  11     space
//   columns 12-35  input bar, 24 characters
//   column  36     space
//   columns 37-60  output bar, 24 characters
//   column  61     carriage return
//
// A bar shows a (left, right) pair of levels on the +-32768 scale, each scaled
// by 25/32768 so that full scale reaches 25. Character i (0..23) is "#" when
// both scaled levels are above i, "^" when only the left one is, "v" when only
// the right one is, and "-" when neither is.
//
// The four levels come from the processing, in this order: input left, input
// right, output left, output right. A negative level means that no new value
// has arrived since the last line; printing a line sets all four to -1.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kProgressLineLength = 61;  // characters before the carriage return
constexpr int kProgressLineBuffer = 256;
constexpr int64_t kProgressStepBytes = 4096;  // the frame loop's progress step interval

// Writes `c` `count` times (the in-place rewriting of console lines: spaces,
// backspaces, rules).
void put_repeated(FILE* out, char c, int count);

// Builds the line (61 characters and a carriage return, terminated) into
// `line`, which has room for kProgressLineBuffer bytes; returns its length, 62.
int BuildProgressLine(char* line, int64_t byte_count, const float levels[4]);

// Prints the line to `out` with one fputs, then one more carriage return, and
// sets the four levels to -1.
void print_progress_line(int64_t byte_count, float levels[4], FILE* out = stderr);

// Decreases the countdown by 1 and, when all four levels are 0 or above,
// prints the line. The run calls it once more at the end with the total.
void progress_tick(int64_t byte_count, float& progress_countdown, float levels[4], FILE* out = stderr);

// The frame loop's progress step, run when the input byte count is a multiple
// of kProgressStepBytes: unless `quiet` or the countdown is below 1, decrease
// the countdown and print the line when all four levels are 0 or above; in
// every case add `progress_step` (0.05 by default, so at most one line every
// 20 steps) to the countdown.
void ProgressStep(int64_t byte_count, bool quiet, float& progress_countdown, float progress_step,
                  float levels[4], FILE* out = stderr);

// The same two steps with the levels that the instance's meter store
// publishes (LevelMeters::ConsolePeaks); after a printed line the store's
// peaks are set to -1 (LevelMeters::ResetConsolePeaks), so that the next line
// waits for fresh measurements. A null store publishes nothing: no line.
struct LevelMeters;
void progress_tick(int64_t byte_count, float& progress_countdown, LevelMeters* meters, FILE* out = stderr);
void ProgressStep(int64_t byte_count, bool quiet, float& progress_countdown, float progress_step,
                  LevelMeters* meters, FILE* out = stderr);

// ---- The summary of the processing settings (-v, -V) ------------------------
//
// Printed once before the conversion: a line of 76 "-", one line per
// processing block in a fixed order (DEHUMMER, DECLIPPER, DEQUANTIZER,
// DELOSSIFIER, NOISE GATE, PRE AMP, NAT. DYNAMICS, PHASE ROTATION, PHASE
// DELAY, AUTO EQ, AGC, STEREO, EQUALIZER, BASS EQ, OLD MULTIBAND, MULTIBAND 1,
// MULTIBAND 2, BANDPASS, BASS EFFECTS, WIDEBAND COMPR, FINAL LIMITER, CLIPPER,
// HARD LIMIT, PRE-EMPHASIS, DE-EMPHASIS, POST AMP), the line of 76 "-" again
// and an empty line. Labels are padded to 16 columns.

// The values the summary shows; the defaults are those of a default instance.
struct SummarySettings {
    bool dehummer = false;
    bool declipper = false;
    bool dequantizer = false;
    bool delossifier = false;
    bool noise_gate = false;
    float noise_level = 1.0f;                   // times each band level, in percent
    float noise_bands[7] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float pre_amp = 1.0f;                       // input pre-amplification factor
    bool natural_dynamics = false;
    int natural_dynamics_bands = 0;
    bool phase_rotation = false;
    bool phase_delay = false;
    bool auto_eq = false;
    int auto_eq_bands = 0;
    bool agc = false;
    float agc_target = 0.0f;                    // shown as an integer and in dB RMS
    bool stereo = false;                        // the stereo section
    float stereo_limit_azimuth = 0.0f;
    float stereo_azimuth_speed = 0.0f;
    bool stereo_boost = false;
    float stereo_boost_amount = 1.0f;
    float stereo_boost_max = 1.0f;
    bool reverb_protect = false;
    bool stereo_image = false;
    bool equalizer = false;
    bool bass_eq = false;
    int bass_eq_bands = 0;
    bool old_multiband = false;
    float multiband_limits[10] = {};
    bool multiband_equalizer = false;           // the band equaliser is on ...
    bool multiband_equalizer_before = false;    // ... and runs before the bands
    float multiband_equalize[10] = {};
    bool multiband1 = false;
    int multiband1_bands = 0;
    bool multiband2 = false;
    int multiband2_bands = 0;
    bool bandpass = false;
    float highpass_frequency = 0.0f;            // Hz
    float lowpass_frequency = 0.0f;             // Hz
    bool immersive = false;
    bool truebass = false;
    bool bassboost = false;
    bool basstardizer = false;
    bool wideband = false;
    bool wideband_agc_style = false;
    float wideband_target = 0.0f;               // AGC style: as the AGC target
    float wideband_gain = 1.0f;
    float wideband_limit = 0.0f;
    bool final_limiter = false;
    float final_limiter_factor = 1.0f;
    bool clipper = false;
    float clipper_drive = 0.0f;                 // shown plus 1
    bool hard_limit = false;
    bool fm_preemphasis = false;
    int fm_time_constant = 0;                   // 0: 50 us, above: 75 us, below 0: not the FM case
    bool fm_deemphasis = false;
    bool lossy_emphasis = false;                // lossy-compression protection emphasis
    int lossy_time_constant = 0;                // microseconds
    float post_amp = 1.0f;                      // output post-amplification factor
};

// 6 x (log2(target x 0.00002296211251435132) - 1): an AGC target in dB RMS.
double AgcTargetDb(float target);

void print_summary(FILE* out, const SummarySettings& s);
