// The test programme of the settings-effect harness and the float WAV files
// it is written to and read back from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace settings_effect {

constexpr int32_t kRate = 48000;
constexpr int32_t kSeconds = 8;
constexpr int32_t kFrames = kRate * kSeconds;

// The highest sample of every programme the harness runs: -1 dBFS, as a PCM
// source with headroom delivers it (the chain's own gain still drives the
// final clipper). Every programme below is written scaled to it (limit_peak);
// the levels they name are those before that scaling.
constexpr double kProgrammePeak = 0.8912509381337456;  // -1 dBFS

// Scales the samples down so that none lies above kProgrammePeak (a programme
// already below it is left as it is).
void limit_peak(std::vector<float>* samples);

// Interleaved stereo samples (left, right), always the same: pink noise with
// the right channel 0.2 ms late, a 20 dB step down and back, 1 s of silence,
// a 60 Hz, an 8 kHz and a sibilant burst, then noise again, scaled to peak at
// kProgrammePeak.
std::vector<float> make_programme();

// Loud pink noise for 8 s with the right channel inverted and partly
// decorrelated (R = -(0.75 L + 0.25 N)): a pair whose phase offset stays
// between the inversion detector's thresholds of 135 and 155 degrees.
std::vector<float> make_inverted_programme();

// A 7 kHz tone at -1 dBFS over pink noise at about -35 dBFS RMS for 8 s, the
// same in both channels: loud, sparse treble for the clipper's tone measures
// (the density of the band above 5 kHz reads as peaky).
std::vector<float> make_treble_tone_programme();

// A 60 Hz tone at -9 dBFS under a 1.7 kHz tone at -8 dBFS for 8 s, the same
// in both channels: a voice-band tone that clipping with the bass modulates.
std::vector<float> make_bass_voice_programme();

// Four tones in turn, 2 s each and the same in both channels: 60 Hz, 1 kHz,
// 4.5 kHz and 12 kHz, each stepping every 250 ms between -0.5, -10.5, -4.5 and
// -20 dBFS: one band of a band compressor at a time driven well above a
// ceiling of -12 dBFS RMS and dropped below it again, so that its attack,
// release and dynamics detection work.
std::vector<float> make_stepped_tones_programme();

// The standard programme with the right channel 40 dB below the left: the
// same signal in every band, with the channels' levels, and so the gains a
// compressor gives them, far apart.
std::vector<float> make_apart_programme();

// Music-like material recorded clipped for 8 s: pink noise with a 220 Hz and
// a 660 Hz tone, whose level swells by 6 dB every two seconds, driven into a
// hard clip at -6 dBFS (a flat top at 0.5 of full scale, the same on both
// polarities), the right channel from its own noise.
std::vector<float> make_clipped_programme();

// Steady loud pink noise for 70 s, the right channel from three quarters of
// the left and a quarter of its own noise: longer than a minute, so that the
// multiplex-power controller's 60 s and 30 s windows fill and their weights
// decide its gain as the shorter windows' do.
constexpr int32_t kLongSeconds = 70;
std::vector<float> make_long_programme();

// Adds fixed-seed white noise of the given peak amplitude (a noise floor
// under a coded programme's spectral holes).
void add_noise_floor(std::vector<float>* samples, double amplitude);

// 32-bit float stereo WAV. False (with a reason) when the file cannot be
// written or read, or is not 32-bit float stereo.
bool write_float_wav(const std::string& path, const std::vector<float>& samples, int32_t rate,
                     std::string* reason);
bool read_float_wav(const std::string& path, std::vector<float>* samples, std::string* reason);

// How far one output lies from another (same length expected).
struct Difference {
    double rms = 0.0;              // RMS of the sample differences, full scale 1.0
    double event_rms = 0.0;        // RMS of the differences over their loudest 10 ms
    double peak = 0.0;             // largest sample difference
    bool length_differs = false;
};
// The window of Difference::event_rms: 10 ms of stereo frames.
constexpr int32_t kEventFrames = kRate / 100;
Difference compare_outputs(const std::vector<float>& a, const std::vector<float>& b);

// What counts as acting: the difference signal's RMS over the whole
// programme at -80 dBFS or more; or, for a setting that changes only a rare
// event (a burst, a gate opening, a single attack), its RMS over the loudest
// 10 ms at -60 dBFS or more - a click that loud stands out of the programme's
// silent second. A bit-exact change far below both no longer counts.
constexpr double kActsRms = 1.0e-4;       // -80 dBFS
constexpr double kActsEventRms = 1.0e-3;  // -60 dBFS
bool acts(const Difference& d);

}  // namespace settings_effect
