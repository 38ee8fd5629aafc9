// The progress line of the command-line file processor (see progress.h).
#include "cli/progress.h"

#include "engine/meter_store.h"

#include <cmath>
#include <cstring>

namespace {

// The three constants have to move together: 12 + 24 leaves column 36 as the gap, and 37 + 24 = 61
// is kProgressLineLength, so the output bar ends right before the carriage return.
constexpr int kBarLength = 24;
constexpr int kInputBarColumn = 12;
constexpr int kOutputBarColumn = 37;

// Writes exactly 24 characters and no terminator. With left 16384 and right 8192 the scaled levels
// are 12.5 and 6.25: characters 0-6 become '#', 7-12 become '^' and the remaining 11 '-'. The
// comparison is strict, so a level of 0 lights nothing while the smallest positive level lights
// character 0. The last character lights above 23, which is a level of about 30147, a little
// before full scale.
void FillBar(char* bar, float left, float right) {
    const float l = left * 0.000762939453125f;  // 25 / 32768: full scale reaches 25
    const float r = right * 0.000762939453125f;
    for (int i = 0; i < kBarLength; ++i) {
        const bool lo = l > float(i);
        const bool ro = r > float(i);
        bar[i] = lo ? (ro ? '#' : '^') : (ro ? 'v' : '-');
    }
}

// Zero counts as published, since silence is a real measurement; the -1 marker does not. A NaN
// fails its comparison and also holds the line back.
bool AllLevelsPublished(const float levels[4]) {
    return levels[0] >= 0.0f && levels[1] >= 0.0f && levels[2] >= 0.0f && levels[3] >= 0.0f;
}

}  // namespace

void put_repeated(FILE* out, char c, int count) {
    for (int i = 0; i < count; ++i) std::fputc(c, out);
}

int BuildProgressLine(char* line, int64_t byte_count, const float levels[4]) {
    // Each level is read once, so a value that the processing replaces while
    // the line is built cannot make the two halves of a bar disagree.
    const float in_l = levels[0], in_r = levels[1], out_l = levels[2], out_r = levels[3];
    // Columns 11 and 36 are written by nothing else, so the gaps around the input bar come from
    // this fill.
    std::memset(line, ' ', kProgressLineLength);
    // The count fills columns 0-10; a count too wide for them gives way to the bars.
    char count[32];
    // The division rounds down: 1048576 bytes give 1024, shown as six spaces and "1024K".
    // Formatting goes through a separate array because the terminating zero of snprintf would
    // otherwise land in column 11 and end the string before the bars.
    const int n = std::snprintf(count, sizeof count, "%10lldK", static_cast<long long>(byte_count / 1024));
    // Ten digits and the K fill the 11 columns. A longer count is cut on the right, so its K goes
    // first and then its lowest digits.
    std::memcpy(line, count, size_t(n < 11 ? n : 11));
    FillBar(line + kInputBarColumn, in_l, in_r);
    FillBar(line + kOutputBarColumn, out_l, out_r);
    line[kProgressLineLength] = '\r';
    line[kProgressLineLength + 1] = '\0';
    // The carriage return is counted, the terminator is not: 61 + 1 = 62.
    return kProgressLineLength + 1;
}

// The line has a fixed length, so after the carriage return the next one covers it completely and
// no erasing is needed.
void print_progress_line(int64_t byte_count, float levels[4], FILE* out) {
    char line[kProgressLineBuffer];
    BuildProgressLine(line, byte_count, levels);
    std::fputs(line, out);
    std::fputs("\r", out);
    for (int i = 0; i < 4; ++i) levels[i] = -1.0f;
}

// Tests neither quiet nor the countdown; ProgressStep does that before calling. A direct call
// therefore prints whenever the levels are there, however low the countdown is.
void progress_tick(int64_t byte_count, float& progress_countdown, float levels[4], FILE* out) {
    progress_countdown -= 1.0f;
    if (AllLevelsPublished(levels)) print_progress_line(byte_count, levels, out);
}

void ProgressStep(int64_t byte_count, bool quiet, float& progress_countdown, float progress_step, float levels[4],
                  FILE* out) {
    // The tick is spent even if no line comes out because a level is still missing; the next try
    // then waits until the countdown is back at 1. With a step of 0.05, a countdown of 1.0 drops
    // to 0, ends this call at 0.05 and needs about 20 steps to return.
    if (!quiet && progress_countdown >= 1.0f) progress_tick(byte_count, progress_countdown, levels, out);
    progress_countdown += progress_step;
}

void progress_tick(int64_t byte_count, float& progress_countdown, LevelMeters* meters, FILE* out) {
    // Starting at -1 makes a null store look like one with nothing new, so no line is printed for
    // it.
    float levels[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    if (meters) meters->ConsolePeaks(levels);
    // Has to be taken before the tick, because printing sets the local levels to -1. It can be
    // true only when a store filled them in, which is why the reset below needs no null check.
    const bool prints = AllLevelsPublished(levels);
    // Picks the overload for a float array; that one clears just the local copy, so the store
    // needs its own reset.
    progress_tick(byte_count, progress_countdown, levels, out);
    // After a printed line the store starts a new hold.
    if (prints) meters->ResetConsolePeaks();
}

void ProgressStep(int64_t byte_count, bool quiet, float& progress_countdown, float progress_step, LevelMeters* meters,
                  FILE* out) {
    if (!quiet && progress_countdown >= 1.0f) progress_tick(byte_count, progress_countdown, meters, out);
    progress_countdown += progress_step;
}

// ---- The summary ------------------------------------------------------------

double AgcTargetDb(float target) {
    // A doubling of the target adds 6 dB. The factor is 1 / 43550: a target of 43550 gives -6 dB
    // and 21775 gives -12 dB. A target of 0 gives minus infinity.
    return 6.0 * (std::log2(static_cast<double>(target) * 0.00002296211251435132) - 1.0);
}

namespace {

void rule(FILE* out) {
    for (int i = 0; i < 76; ++i) std::fputc('-', out);
    std::fputc('\n', out);
}

const char* on_off(bool on) { return on ? "ON" : "OFF"; }

void bands_line(FILE* out, const char* label, bool on, int bands) {
    std::fputs(label, out);
    if (on) {
        std::fprintf(out, "ON  %d bands\n", bands);
    } else {
        std::fputs("OFF\n", out);
    }
}

}  // namespace

void print_summary(FILE* out, const SummarySettings& s) {
    rule(out);
    std::fprintf(out, "DEHUMMER:       %s\n", on_off(s.dehummer));
    std::fprintf(out, "DECLIPPER:      %s\n", on_off(s.declipper));
    std::fprintf(out, "DEQUANTIZER:    %s\n", on_off(s.dequantizer));
    std::fprintf(out, "DELOSSIFIER:    %s\n", on_off(s.delossifier));

    std::fputs("NOISE GATE:     ", out);
    if (!s.noise_gate) {
        std::fputs("OFF\n", out);
    } else {
        double removed[7];
        // The product is already a percentage: level 2 with a band value of 1.5 is shown as 3.0%.
        for (int b = 0; b < 7; ++b) removed[b] = static_cast<double>(s.noise_level * s.noise_bands[b]);
        std::fprintf(out, "ON  remove below: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%\n", removed[0],
                     removed[1], removed[2], removed[3], removed[4], removed[5], removed[6]);
    }

    std::fprintf(out, "PRE AMP:        x%.2f\n", static_cast<double>(s.pre_amp));
    bands_line(out, "NAT. DYNAMICS:  ", s.natural_dynamics, s.natural_dynamics_bands);
    std::fprintf(out, "PHASE ROTATION: %s\n", on_off(s.phase_rotation));
    std::fprintf(out, "PHASE DELAY:    %s\n", on_off(s.phase_delay));
    bands_line(out, "AUTO EQ:        ", s.auto_eq, s.auto_eq_bands);

    std::fputs("AGC:            ", out);
    if (s.agc) {
        // The integer drops the fraction of the target, while the dB figure is computed from the
        // full value.
        std::fprintf(out, "ON  target: %d (%.2f dB RMS)\n", static_cast<int>(s.agc_target), AgcTargetDb(s.agc_target));
    } else {
        std::fputs("OFF\n", out);
    }

    std::fputs("STEREO:         ", out);
    // The azimuth part needs the section switch and both values above 0; a limit or speed of 0
    // reads as No_AZIMUTH.
    std::fputs(s.stereo && s.stereo_limit_azimuth > 0.0f && s.stereo_azimuth_speed > 0.0f ? "AZIMUTH, " : "No_AZIMUTH, ",
               out);
    if (s.stereo_boost) {
        std::fprintf(out, "BOOST x%.2f <x%.2f %s, ", static_cast<double>(s.stereo_boost_amount),
                     static_cast<double>(s.stereo_boost_max), s.reverb_protect ? "ReverbProtect" : "NoReverbProtect");
    } else {
        std::fputs("No_BOOST, ", out);
    }
    std::fputs(s.stereo_image ? "ST.IMAGE\n" : "No_STIMAGE\n", out);

    std::fprintf(out, "EQUALIZER:      %s\n", on_off(s.equalizer));
    bands_line(out, "BASS EQ:        ", s.bass_eq, s.bass_eq_bands);

    std::fputs("OLD MULTIBAND:  ", out);
    if (!s.old_multiband) {
        std::fputs("OFF\n", out);
    } else {
        std::fputs("ON  limit:", out);
        for (int b = 0; b < 10; ++b) std::fprintf(out, "%5d", static_cast<int>(s.multiband_limits[b]));
        std::fputs("\n", out);
        // The second row appears only for an equaliser that runs before the bands; one that is on
        // but placed elsewhere is not mentioned.
        if (s.multiband_equalizer && s.multiband_equalizer_before) {
            std::fputs("                 equalize:", out);
            for (int b = 0; b < 10; ++b) std::fprintf(out, "%5.2f", static_cast<double>(s.multiband_equalize[b]));
            std::fputs("\n", out);
        }
    }

    bands_line(out, "MULTIBAND 1:    ", s.multiband1, s.multiband1_bands);
    bands_line(out, "MULTIBAND 2:    ", s.multiband2, s.multiband2_bands);

    std::fputs("BANDPASS:       ", out);
    if (s.bandpass) {
        std::fprintf(out, "ON  %d-%d Hz\n", static_cast<int>(s.highpass_frequency),
                     static_cast<int>(s.lowpass_frequency));
    } else {
        std::fputs("OFF\n", out);
    }

    std::fputs("BASS EFFECTS:   ", out);
    // The four effects are independent and may appear together; with none on, the label stands
    // alone instead of an OFF.
    if (s.immersive) std::fputs("IMMERSIVE ", out);
    if (s.truebass) std::fputs("TRUEBASS ", out);
    if (s.bassboost) std::fputs("BASSBOOST ", out);
    if (s.basstardizer) std::fputs("BASSTARDIZER ", out);
    std::fputs("\n", out);

    std::fputs("WIDEBAND COMPR: ", out);
    if (!s.wideband) {
        std::fputs("OFF\n", out);
    } else if (s.wideband_agc_style) {
        std::fprintf(out, "ON  target: %d (%.2f dB RMS, AGC style)\n", static_cast<int>(s.wideband_target),
                     AgcTargetDb(s.wideband_target));
    } else {
        std::fprintf(out, "ON  x%.2f limit: %d\n", static_cast<double>(s.wideband_gain),
                     static_cast<int>(s.wideband_limit));
    }

    std::fputs("FINAL LIMITER:  ", out);
    if (s.final_limiter) {
        std::fprintf(out, "ON  x%.2f\n", static_cast<double>(s.final_limiter_factor));
    } else {
        std::fputs("OFF\n", out);
    }

    std::fputs("CLIPPER:        ", out);
    if (s.clipper) {
        // A drive of 0 is shown as x1.00 and 0.5 as x1.50.
        std::fprintf(out, "ON  x%4.2f\n", static_cast<double>(s.clipper_drive + 1.0f));
    } else {
        std::fputs("OFF\n", out);
    }

    std::fprintf(out, "HARD LIMIT:     %s\n", on_off(s.hard_limit));

    // The FM case wins over the lossy emphasis when both are on, and DE-EMPHASIS below depends on
    // it too. With FM pre-emphasis on but a time constant of -1, the line falls through to the
    // lossy setting or OFF, and DE-EMPHASIS reads OFF whatever its own flag says.
    const bool fm_case = s.fm_preemphasis && s.fm_time_constant >= 0;
    std::fputs("PRE-EMPHASIS:   ", out);
    if (fm_case) {
        std::fprintf(out, "ON  %s\n", s.fm_time_constant == 0 ? "50us (FM Europe)" : "75us (FM US)");
    } else if (s.lossy_emphasis) {
        std::fprintf(out, "ON  %dus (lossy compression protection)\n", s.lossy_time_constant);
    } else {
        std::fputs("OFF\n", out);
    }
    std::fprintf(out, "DE-EMPHASIS:    %s\n", on_off(fm_case && s.fm_deemphasis));
    std::fprintf(out, "POST AMP:       x%.2f\n", static_cast<double>(s.post_amp));
    rule(out);
    std::fputs("\n", out);
}
