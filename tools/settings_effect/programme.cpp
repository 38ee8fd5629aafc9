/*
 * Synthesises repeatable stereo test signals, stores them as float WAV and measures how far two
 * outputs differ. The generators run a loop over frames, drawing from Noise objects with fixed
 * seeds, shaping them with PinkNoise or BandPass and adding sines. Generator state is local to
 * each call, so the functions can be called in any order. make_programme ends with limit_peak, and
 * make_apart_programme inherits that; the other generators return unscaled samples, leaving
 * limit_peak to the caller. compare_outputs fills a Difference, which acts turns into a yes or no.
 */
#include "programme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace settings_effect {
namespace {

// A fixed-seed generator (xorshift64*), so that every run makes the same file.
class Noise {
public:
    Noise() = default;
    // The seed must not be zero: shifts and XORs keep a zero state at zero, and Uniform would then
    // return -1 for ever.
    explicit Noise(uint64_t seed) : state_(seed) {}
    double Uniform() {  // -1 .. 1
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        const uint64_t x = state_ * 0x2545F4914F6CDD1DULL;
        // The shift keeps the top 53 bits, which a double holds exactly. Scaling by 2 / 2^53 gives
        // 0 up to just under 2, so the result can be -1 but never reaches 1.
        return static_cast<double>(x >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }

private:
    // Generators built without a seed all produce this same sequence; independent noises need
    // different seeds.
    uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Pink noise by a sum of first-order filtered white noise (-3 dB/octave
// within a fraction of a dB from 10 Hz to 20 kHz at 48 kHz).
class PinkNoise {
public:
    double Next(Noise& white) {
        const double w = white.Uniform();
        b_[0] = 0.99886 * b_[0] + w * 0.0555179;
        b_[1] = 0.99332 * b_[1] + w * 0.0750759;
        b_[2] = 0.96900 * b_[2] + w * 0.1538520;
        b_[3] = 0.86650 * b_[3] + w * 0.3104856;
        b_[4] = 0.55000 * b_[4] + w * 0.5329522;
        b_[5] = -0.7616 * b_[5] - w * 0.0168980;
        const double pink = b_[0] + b_[1] + b_[2] + b_[3] + b_[4] + b_[5] + b_[6] + w * 0.5362;
        // Set after the sum on purpose: b_[6] carries the previous call's white sample, so moving
        // this line up would remove the one-sample delay and change the spectrum.
        b_[6] = w * 0.115926;
        return pink * 0.11;
    }

private:
    double b_[7] = {};
};

// Band-pass biquad (constant peak gain) for the sibilant burst.
class BandPass {
public:
    BandPass(double centre, double q, double rate) {
        const double w0 = 2.0 * M_PI * centre / rate;
        const double alpha = std::sin(w0) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        b0_ = alpha / a0;
        b2_ = -alpha / a0;
        a1_ = -2.0 * std::cos(w0) / a0;
        a2_ = (1.0 - alpha) / a0;
    }
    double Next(double x) {
        // The x1_ term is absent because its coefficient is zero in this band-pass form. x1_ is
        // still kept, as it becomes x2_ on the next call.
        const double y = b0_ * x + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    double b0_, b2_, a1_, a2_;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// Decibels to an amplitude factor, not power: db(-20) is 0.1 and db(6) is about 2.
double db(double x) { return std::pow(10.0, x / 20.0); }

// 5 ms raised-cosine edges on a burst from `start` to `end` seconds.
double burst_envelope(double t, double start, double end) {
    if (t < start || t >= end) return 0.0;
    const double edge = 0.005;
    // Rises from 0 at start to 1 after 5 ms, passing 0.5 at 2.5 ms; the fall mirrors it. A burst
    // needs at least 10 ms for both edges to fit.
    if (t < start + edge) return 0.5 - 0.5 * std::cos(M_PI * (t - start) / edge);
    if (t > end - edge) return 0.5 - 0.5 * std::cos(M_PI * (end - t) / edge);
    return 1.0;
}

void put_le32(std::FILE* f, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void put_le16(std::FILE* f, uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    std::fwrite(b, 1, 2, f);
}

uint32_t le32(const unsigned char* p) {
    // The top byte is widened to unsigned first, since a value of 128 or more shifted by 24 does
    // not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// One factor serves both channels, so their balance survives. Empty or silent input has a peak of
// 0 and returns early, which also avoids dividing by zero.
void limit_peak(std::vector<float>* samples) {
    double peak = 0.0;
    for (float x : *samples) peak = std::max(peak, std::fabs(static_cast<double>(x)));
    if (peak <= kProgrammePeak) return;
    const double scale = kProgrammePeak / peak;
    for (float& x : *samples) x = static_cast<float>(x * scale);
}

std::vector<float> make_programme() {
    // Noise level: pink noise at about -9 dBFS RMS before the whole programme
    // is scaled to its peak.
    const double loud = db(3.0);
    const double quiet = loud * db(-20.0);
    const double delay = 0.0002 * kRate;  // right channel late by 0.2 ms (9.6 samples)

    Noise white;
    PinkNoise pink;
    // Starts from the same seed as white, but the two are not heard together: the noise gain is 0
    // from 4 s to 7.3 s, and the hiss sounds from 6.6 s to 7.3 s.
    Noise hiss_source;
    BandPass sibilant(6500.0, 1.5, kRate);

    // The noise itself, with room for the delay at the start.
    const int32_t lead = 16;
    // The lead must cover the delay plus interpolation. At n = 0 the right channel reads position
    // 16 - 9.6 = 6.4, that is 0.6 of noise[6] and 0.4 of noise[7]; with no lead the index would be
    // negative.
    std::vector<double> noise(kFrames + lead);
    for (double& x : noise) x = pink.Next(white);

    std::vector<float> out(2 * static_cast<size_t>(kFrames));
    for (int32_t n = 0; n < kFrames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        // Noise gain: loud 0-2 s, 20 dB down 2-3 s, loud 3-4 s, silence 4-5 s,
        // bursts 5-7.3 s, loud again from 7.3 s.
        double gain = 0.0;
        if (t < 2.0 || (t >= 3.0 && t < 4.0) || t >= 7.3) gain = loud;
        else if (t < 3.0) gain = quiet;
        const double left = noise[n + lead];
        // Linear interpolation for the fractional delay of the right channel.
        const double at = n + lead - delay;
        const int32_t i = static_cast<int32_t>(std::floor(at));
        const double frac = at - i;
        const double right = noise[i] * (1.0 - frac) + noise[i + 1] * frac;

        double l = gain * left;
        double r = gain * right;
        const double low = 0.5 * burst_envelope(t, 5.0, 5.7) * std::sin(2.0 * M_PI * 60.0 * t);
        const double high = 0.3 * burst_envelope(t, 5.8, 6.5) * std::sin(2.0 * M_PI * 8000.0 * t);
        // The filter runs on every frame, even while the envelope is 0, so its start-up transient
        // is long over when the burst opens.
        const double hiss = 1.5 * burst_envelope(t, 6.6, 7.3) * sibilant.Next(hiss_source.Uniform());
        l += low + high + hiss;
        r += low + high + hiss;
        out[2 * static_cast<size_t>(n)] = static_cast<float>(l);
        out[2 * static_cast<size_t>(n) + 1] = static_cast<float>(r);
    }
    limit_peak(&out);
    return out;
}

// The two noises have different seeds and so add in power: the right channel's RMS is about
// sqrt(0.75² + 0.25²) = 0.79 of the left's.
std::vector<float> make_inverted_programme() {
    // R = -(0.75 L + 0.25 N): the pair reads as about 145 degrees apart.
    const double loud = db(3.0);
    Noise white;
    Noise other_white(0xD1B54A32D192ED03ULL);
    PinkNoise pink, other_pink;
    std::vector<float> out(2 * static_cast<size_t>(kFrames));
    for (int32_t n = 0; n < kFrames; ++n) {
        const double left = loud * pink.Next(white);
        const double other = loud * other_pink.Next(other_white);
        out[2 * static_cast<size_t>(n)] = static_cast<float>(left);
        out[2 * static_cast<size_t>(n) + 1] = static_cast<float>(-(0.75 * left + 0.25 * other));
    }
    return out;
}

// The first seed equals Noise's default, so the left channel's first 8 s match those of
// make_inverted_programme. The right uses the same mix without the sign change.
std::vector<float> make_long_programme() {
    const double loud = db(3.0);
    Noise white(0x9E3779B97F4A7C15ULL);
    Noise other_white(0xC2B2AE3D27D4EB4FULL);
    PinkNoise pink, other_pink;
    const int32_t frames = kRate * kLongSeconds;
    std::vector<float> out(2 * static_cast<size_t>(frames));
    for (int32_t n = 0; n < frames; ++n) {
        const double left = loud * pink.Next(white);
        const double other = loud * other_pink.Next(other_white);
        out[2 * static_cast<size_t>(n)] = static_cast<float>(left);
        out[2 * static_cast<size_t>(n) + 1] = static_cast<float>(0.75 * left + 0.25 * other);
    }
    return out;
}

std::vector<float> make_treble_tone_programme() {
    const double tone = db(-1.0);
    // Pink noise at +3 dB is noted above as about -9 dBFS RMS, so at -23 dB it lies near -35 dBFS.
    const double bed = db(-23.0);
    Noise white(0xBF58476D1CE4E5B9ULL);
    PinkNoise pink;
    std::vector<float> out(2 * static_cast<size_t>(kFrames));
    for (int32_t n = 0; n < kFrames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double x = tone * std::sin(2.0 * M_PI * 7000.0 * t) + bed * pink.Next(white);
        out[2 * static_cast<size_t>(n)] = static_cast<float>(x);
        out[2 * static_cast<size_t>(n) + 1] = static_cast<float>(x);
    }
    return out;
}

// The two amplitudes add up to at most 0.355 + 0.398 = 0.753, below kProgrammePeak, so limit_peak
// leaves this programme unchanged.
std::vector<float> make_bass_voice_programme() {
    const double bass = db(-9.0);
    const double voice = db(-8.0);
    std::vector<float> out(2 * static_cast<size_t>(kFrames));
    for (int32_t n = 0; n < kFrames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double x = bass * std::sin(2.0 * M_PI * 60.0 * t) + voice * std::sin(2.0 * M_PI * 1700.0 * t);
        out[2 * static_cast<size_t>(n)] = static_cast<float>(x);
        out[2 * static_cast<size_t>(n) + 1] = static_cast<float>(x);
    }
    return out;
}

std::vector<float> make_stepped_tones_programme() {
    static constexpr double kTones[4] = {60.0, 1000.0, 4500.0, 12000.0};
    static constexpr double kSteps[4] = {-0.5, -10.5, -4.5, -20.0};
    std::vector<float> out(2 * static_cast<size_t>(kFrames));
    for (int32_t n = 0; n < kFrames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        // Integer division switches tone and level on exact frames. At 3 s, n = 144000: 144000 /
        // 96000 = 1 picks 1 kHz, and 144000 / 12000 = 12, modulo 4, picks -0.5 dB. Every tone
        // completes whole cycles in 250 ms (60 Hz makes 15), so the switches fall on zero
        // crossings and add no jump.
        const double hz = kTones[(n / (2 * kRate)) % 4];
        const double x = db(kSteps[(n / (kRate / 4)) % 4]) * std::sin(2.0 * M_PI * hz * t);
        out[2 * static_cast<size_t>(n)] = static_cast<float>(x);
        out[2 * static_cast<size_t>(n) + 1] = static_cast<float>(x);
    }
    return out;
}

std::vector<float> make_apart_programme() {
    std::vector<float> out = make_programme();
    const double down = db(-40.0);
    // Odd indices are the right channel. This runs after make_programme has limited the peak and
    // only lowers samples, so the limit still holds.
    for (size_t n = 1; n < out.size(); n += 2) out[n] = static_cast<float>(out[n] * down);
    return out;
}

std::vector<float> make_clipped_programme() {
    const double ceiling = 0.5;
    Noise white(0x3C6EF372FE94F82BULL);
    Noise other_white(0xA54FF53A5F1D36F1ULL);
    Noise hiss(0x510E527FADE682D1ULL);
    PinkNoise pink, other_pink;
    std::vector<float> out(2 * static_cast<size_t>(kFrames));
    for (int32_t n = 0; n < kFrames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        // Drive in steps of two seconds: 0, +6, -4 and -2 dB (heavy to light clipping).
        static const double kDrive[4] = {0.0, 6.0, -4.0, -2.0};
        // At 2.5 s the index is 1, giving +6 dB. The cap at 3 would hold the last drive if the
        // programme were made longer than 8 s.
        const double drive = db(kDrive[std::min(static_cast<int32_t>(t / 2.0), 3)]);
        const double tones = 0.15 * std::sin(2.0 * M_PI * 220.0 * t) + 0.08 * std::sin(2.0 * M_PI * 660.0 * t);
        // Left and right take alternate draws from the one hiss generator, so the order of these
        // two statements is part of the fixed output.
        const double l = drive * (tones + 0.7 * pink.Next(white) + 0.1 * hiss.Uniform());
        const double r = drive * (tones + 0.7 * other_pink.Next(other_white) + 0.1 * hiss.Uniform());
        out[2 * static_cast<size_t>(n)] = static_cast<float>(std::clamp(l, -ceiling, ceiling));
        out[2 * static_cast<size_t>(n) + 1] = static_cast<float>(std::clamp(r, -ceiling, ceiling));
    }
    return out;
}

// Each sample gets its own draw, so the channels' floors differ. The seed restarts on every call:
// a second call adds the same noise again rather than an independent one. Peaks can grow by up to
// the amplitude, and nothing is limited here.
void add_noise_floor(std::vector<float>* samples, double amplitude) {
    Noise white(0x94D049BB133111EBULL);
    for (float& x : *samples) x = static_cast<float>(x + amplitude * white.Uniform());
}

bool write_float_wav(const std::string& path, const std::vector<float>& samples, int32_t rate,
                     std::string* reason) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *reason = "cannot create " + path;
        return false;
    }
    // The header is fixed at two channels, so samples must be interleaved stereo, and its 32-bit
    // size fields require less than 4 GiB of data. Eight seconds at 48 kHz give 768000 samples, or
    // 3072000 bytes.
    const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
    std::fwrite("RIFF", 1, 4, f);
    put_le32(f, 36 + data_bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put_le32(f, 16);
    put_le16(f, 3);  // IEEE float
    put_le16(f, 2);
    put_le32(f, static_cast<uint32_t>(rate));
    put_le32(f, static_cast<uint32_t>(rate) * 8);
    put_le16(f, 8);
    put_le16(f, 32);
    std::fwrite("data", 1, 4, f);
    put_le32(f, data_bytes);
    // The samples in little-endian order (the byte order of every machine we build on).
    std::fwrite(samples.data(), sizeof(float), samples.size(), f);
    // The error flag stays set after any failed write, so one check covers all the calls above. It
    // must be read before the file is closed.
    const bool ok = std::ferror(f) == 0;
    // fclose comes first so that the file is closed even after a write error; it can also fail
    // itself while flushing buffered data. A failed write leaves the partial file in place.
    if (std::fclose(f) != 0 || !ok) {
        *reason = "cannot write " + path;
        return false;
    }
    return true;
}

// Expects the format chunk before the data chunk and stops at the first data chunk. The sample
// rate is neither checked nor returned. On failure samples is left untouched, because it is
// resized only after the format has passed.
bool read_float_wav(const std::string& path, std::vector<float>* samples, std::string* reason) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *reason = "cannot open " + path;
        return false;
    }
    // The chunks in turn; the samples are read straight into their place.
    auto fail = [&](const std::string& why) {
        std::fclose(f);
        *reason = path + why;
        return false;
    };
    unsigned char head[12];
    if (std::fread(head, 1, sizeof head, f) != sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return fail(" is not a WAV file");
    bool format_ok = false;
    unsigned char chunk[8];
    while (std::fread(chunk, 1, sizeof chunk, f) == sizeof chunk) {
        const uint32_t size = le32(chunk + 4);
        // RIFF pads odd-sized chunks with a byte that the size field does not count: 17 bytes
        // occupy 18.
        long skip = static_cast<long>(size) + (size & 1);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            unsigned char body[16];
            if (std::fread(body, 1, sizeof body, f) != sizeof body) break;
            const uint16_t tag = body[0] | (body[1] << 8);
            const uint16_t channels = body[2] | (body[3] << 8);
            const uint16_t bits = body[14] | (body[15] << 8);
            // 3: IEEE float; 0xFFFE: extensible (its sub-format is taken to be float by the bit depth).
            format_ok = (tag == 3 || tag == 0xFFFE) && channels == 2 && bits == 32;
            // Those 16 bytes are already consumed; a 40-byte extensible format chunk leaves 24 to
            // skip.
            skip -= sizeof body;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!format_ok) return fail(" is not 32-bit float stereo");
            // A data chunk cut short gives the whole samples that are there.
            samples->resize(size / sizeof(float) + 1);
            const size_t got = std::fread(samples->data(), 1, size, f);
            samples->resize(got / sizeof(float));
            std::fclose(f);
            return true;
        }
        if (std::fseek(f, skip, SEEK_CUR) != 0) break;
    }
    return fail(" has no audio data");
}

Difference compare_outputs(const std::vector<float>& a, const std::vector<float>& b) {
    Difference d;
    d.length_differs = a.size() != b.size();
    // Only the common length is compared, rounded down to whole frames. With nothing in common the
    // measures stay 0 and length_differs alone tells the outputs apart.
    const size_t n = std::min(a.size(), b.size()) / 2 * 2;
    if (n == 0) return d;
    // Squared differences per stereo frame, summed over a sliding window of
    // kEventFrames frames for the loudest event.
    const size_t window = 2 * static_cast<size_t>(kEventFrames);
    std::vector<double> squares(n);
    double sum = 0.0, in_window = 0.0, loudest = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double e = static_cast<double>(a[k]) - static_cast<double>(b[k]);
        squares[k] = e * e;
        sum += squares[k];
        in_window += squares[k];
        // The window is 960 samples and slides by one sample: at k = 960 the square at index 0
        // drops out.
        if (k >= window) in_window -= squares[k - window];
        // Partly filled windows are ignored, so the divisor below fits. Input shorter than a
        // window counts once, at its last sample.
        if (k + 1 >= std::min(window, n)) loudest = std::max(loudest, in_window);
        d.peak = std::max(d.peak, std::fabs(e));
    }
    d.rms = std::sqrt(sum / static_cast<double>(n));
    d.event_rms = std::sqrt(std::max(0.0, loudest) / static_cast<double>(std::min(window, n)));
    return d;
}

// A length mismatch is enough on its own. A single sample off by 0.04 in 8 s of stereo gives an
// overall RMS of about 4.6e-5, under its limit, but an event RMS of 0.04 / sqrt(960) = 1.3e-3, so
// it acts.
bool acts(const Difference& d) { return d.length_differs || d.rms >= kActsRms || d.event_rms >= kActsEventRms; }

}  // namespace settings_effect
