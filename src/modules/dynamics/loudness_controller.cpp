#include "modules/dynamics/loudness_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/analysis/block_analyzer.h"

namespace {

// The block analysis's window b of the block body's input (the window the
// blocks carry here).
constexpr int32_t kInputWindow = 4;
// Full scale is +-32768: the loudness of mean square e (summed over the
// channels) is -0.691 + 10 log10(e / 32768^2).
constexpr double kFullScaleDb = 90.30899869919435;
constexpr double kAbsoluteGate = -70.0;
// Programme this far under the target or more never counts: noise ahead of
// the programme is not lifted to the target.
constexpr double kProgrammeFloor = 30.0;

double loudness(double energy) {
    if (!(energy > 0.0)) return -std::numeric_limits<double>::infinity();
    return -0.691 + 10.0 * std::log10(energy) - kFullScaleDb;
}

}  // namespace

bool LoudnessController::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (!(spec.rate > 0.0f) || spec.length < 1) return false;
    rate_ = spec.rate;
    length_ = spec.length;
    overlap_ = spec.overlap;
    // BS.1770's two stages, designed for the rate from their analogue
    // prototypes: the high shelf (+4 dB above about 1.7 kHz), then the
    // high-pass at 38 Hz.
    const double fs = rate_;
    {
        const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(M_PI * f0 / fs);
        const double vh = std::pow(10.0, gain_db / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        shelf_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                  2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(M_PI * f0 / fs);
        const double a0 = 1.0 + k / q + k * k;
        highpass_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    return true;
}

void LoudnessController::Reset() {
    std::fill(bin_energy_, bin_energy_ + kBins, 0.0);
    std::fill(bin_seconds_, bin_seconds_ + kBins, 0.0);
    std::fill(bin_counted_, bin_counted_ + kBins, uint8_t{0});
    bin_next_ = 0;
    bin_count_ = 0;
    open_energy_ = 0.0;
    open_seconds_ = 0.0;
    heard_seconds_ = 0.0;
    integrated_energy_ = 0.0;
    integrated_seconds_ = 0.0;
    momentary_ = short_term_ = integrated_ = -std::numeric_limits<double>::infinity();
    aim_db_ = 0.0;
    speed_ = 0.0;
    gain_db_ = 0.0;
    std::fill(knots_, knots_ + kKnots, 1.0f);
    blocks_ = 0;
}

// The K-weighted energy of one windowed block. The block starts and ends at
// the window's feet, so both stages start at rest.
double LoudnessController::WeightedEnergy(const float* x, int32_t length) const {
    double s1 = 0.0, s2 = 0.0, h1 = 0.0, h2 = 0.0, sum = 0.0;
    const Biquad& a = shelf_;
    const Biquad& b = highpass_;
    for (int32_t i = 0; i < length; i++) {
        const double in = x[i];
        const double u = a.b0 * in + s1;
        s1 = a.b1 * in - a.a1 * u + s2;
        s2 = a.b2 * in - a.a2 * u;
        const double y = b.b0 * u + h1;
        h1 = b.b1 * u - b.a1 * y + h2;
        h2 = b.b2 * u - b.a2 * y;
        sum += y * y;
    }
    return sum;
}

// The mean square of the newest closed bins that make up `seconds` (all of
// them when they are fewer); with `counted_seconds`, of those among them that
// passed the gate, whose time it leaves there.
double LoudnessController::Mean(double seconds, double* counted_seconds) const {
    double energy = 0.0, time = 0.0, counted = 0.0;
    for (int32_t n = 0; n < bin_count_ && time < seconds - 1e-9; n++) {
        const int32_t i = (bin_next_ - 1 - n + kBins) % kBins;
        time += bin_seconds_[i];
        if (counted_seconds && !bin_counted_[i]) continue;
        energy += bin_energy_[i] * bin_seconds_[i];
        counted += bin_seconds_[i];
    }
    if (counted_seconds) *counted_seconds = counted;
    return counted > 0.0 ? energy / counted : 0.0;
}

// A closed bin: the readings, the gate and the gain's aim.
void LoudnessController::CloseBin() {
    bin_energy_[bin_next_] = open_energy_ / open_seconds_;
    bin_seconds_[bin_next_] = open_seconds_;
    bin_counted_[bin_next_] = 0;
    bin_next_ = (bin_next_ + 1) % kBins;
    bin_count_ = std::min(bin_count_ + 1, kBins);
    const double seconds = open_seconds_;
    heard_seconds_ += seconds;
    open_energy_ = open_seconds_ = 0.0;
    if (heard_seconds_ < 0.4 - 1e-9) return;

    const LoudnessControllerSettings& s = params_.settings;
    const double window = std::clamp(static_cast<double>(s.short_term_window), 0.4, 10.0);
    const double m = Mean(0.4);
    momentary_ = loudness(m);
    short_term_ = loudness(Mean(window));
    const bool have_integrated = integrated_seconds_ > 0.0;
    const double floor = std::max(kAbsoluteGate, static_cast<double>(s.target) - params_.after_gain_db - kProgrammeFloor);
    const bool gated = !(momentary_ > floor) ||
                       (have_integrated && momentary_ < integrated_ + static_cast<double>(s.gate));
    // The bin just closed counts for the lift once it passed the gate.
    bin_counted_[(bin_next_ - 1 + kBins) % kBins] = gated ? 0 : 1;
    if (gated) {
        speed_ = 0.0;
        return;
    }
    // At the start (less than one short-term window counted) the reading
    // follows the momentary loudness, so that the chain's own start (its
    // delay, the stages ahead settling) does not stay in it.
    const double w = integrated_seconds_ < window
                         ? 1.0
                         : std::max(seconds / (integrated_seconds_ + seconds), seconds / kMemorySeconds);
    integrated_energy_ += w * (m - integrated_energy_);
    integrated_seconds_ += seconds;
    integrated_ = loudness(integrated_energy_);

    const double after = params_.after_gain_db;
    const double target = static_cast<double>(s.target) - after;
    const double ceiling = static_cast<double>(s.short_term_target) - after;
    const double boost = std::clamp(static_cast<double>(s.max_boost), 0.0, 30.0);
    const double cut = std::clamp(static_cast<double>(s.max_cut), 0.0, 30.0);
    // The slow correction aims at the integrated target; the fast one holds
    // the short-term loudness at the output within the band from as far
    // under the target as the short-term target lies over it, up to the
    // short-term target.
    // The lift reads only the programme that passed the gate, and only once
    // it fills most of the window: silence or a quiet passage just before is
    // no reason to raise what follows.
    const double band = std::max(0.0, ceiling - target);
    double counted_seconds = 0.0;
    const double counted = loudness(Mean(window, &counted_seconds));
    double aim = target - integrated_;
    bool fast = integrated_seconds_ < window;
    if (short_term_ + gain_db_ > ceiling) {
        aim = std::min(aim, ceiling - short_term_);
        fast = true;
    } else if (counted_seconds >= 0.75 * window && counted + gain_db_ < target - band) {
        aim = std::max(aim, target - band - counted);
        fast = true;
    }
    aim_db_ = std::clamp(aim, -cut, boost);
    speed_ = std::max(0.0, static_cast<double>(fast ? s.fast_speed : s.slow_speed));
}

// Before the first 400 ms are in: the gain heads at the fast speed for what
// the programme so far asks for, so that it acts from the first block.
void LoudnessController::StartAim() {
    const double seconds = heard_seconds_ + open_seconds_;
    if (!(seconds > 0.0)) return;
    const double heard = (Mean(heard_seconds_) * heard_seconds_ + open_energy_) / seconds;
    const double level = loudness(heard);
    const LoudnessControllerSettings& s = params_.settings;
    if (!(level > std::max(kAbsoluteGate, static_cast<double>(s.target) - params_.after_gain_db - kProgrammeFloor)))
        return;
    const double aim = static_cast<double>(s.target) - params_.after_gain_db - level;
    aim_db_ = std::clamp(aim, -std::clamp(static_cast<double>(s.max_cut), 0.0, 30.0),
                         std::clamp(static_cast<double>(s.max_boost), 0.0, 30.0));
    speed_ = std::max(0.0, static_cast<double>(s.fast_speed));
}

void LoudnessController::Process(StereoBlock& block) {
    const int32_t length = std::min(block.length(), length_);
    if (length < 1 || !(rate_ > 0.0f)) return;
    const int32_t channels = block.channels();
    const BlockAnalyzer* analysis = block.services().analysis;
    const float* window = analysis ? analysis->Window(kInputWindow) : nullptr;
    double window_energy = 0.0;
    for (int32_t i = 0; i < length; i++) window_energy += window ? double(window[i]) * window[i] : 1.0;
    const int32_t hop = length - overlap_ > 0 ? length - overlap_ : length;
    const double seconds = hop / static_cast<double>(rate_);

    if (window_energy > 0.0) {
        double energy = 0.0;
        for (int32_t c = 0; c < channels; c++) energy += WeightedEnergy(block.channel(c), length);
        // One channel is the programme of both.
        if (channels == 1) energy *= 2.0;
        if (std::isfinite(energy)) {
            open_energy_ += energy / window_energy * seconds;
            open_seconds_ += seconds;
            if (open_seconds_ >= kBinSeconds - 1e-9) CloseBin();
            if (heard_seconds_ < 0.4 - 1e-9) StartAim();
        }
    }

    const double step = speed_ * seconds;
    gain_db_ += std::clamp(aim_db_ - gain_db_, -step, step);
    ApplyGain(block, length, hop);
}

// The gain follows one line through its knots, one a block: block k's knot
// stands at the end of the block (k hops and one block length from the
// start), so every block reaches only knots that are set, and the blocks
// that share a sample give it the same gain; the overlap-add then returns
// the programme times a gain that glides, with no step at the block rate.
void LoudnessController::ApplyGain(StereoBlock& block, int32_t length, int32_t hop) {
    const int64_t k = blocks_++;
    knots_[k % kKnots] = static_cast<float>(std::pow(10.0, gain_db_ / 20.0));
    const int64_t reach = (length + hop - 1) / hop + 1;  // knots back to the block's start
    const int64_t oldest = std::max<int64_t>(0, std::max<int64_t>(k - reach, k - (kKnots - 1)));
    bool flat = true;
    for (int64_t j = oldest; j <= k; j++) flat = flat && knots_[j % kKnots] == knots_[k % kKnots];
    const int32_t channels = block.channels();
    if (flat) {
        const float g = knots_[k % kKnots];
        if (g == 1.0f) return;
        for (int32_t c = 0; c < channels; c++) {
            float* x = block.channel(c);
            for (int32_t i = 0; i < length; i++) x[i] *= g;
        }
        return;
    }
    auto knot = [&](int64_t j) { return j < 0 ? 1.0f : knots_[std::max(j, oldest) % kKnots]; };
    for (int32_t i = 0; i < length; i++) {
        // Sample i lies between knots j and j + 1 (j + 1 <= k).
        const int64_t offset = static_cast<int64_t>(i) - length;  // -length .. -1
        const int64_t j = k + (offset >= 0 ? offset / hop : -((-offset + hop - 1) / hop));
        const float frac = static_cast<float>(offset - (j - k) * hop) / static_cast<float>(hop);
        const float a = knot(j), b = knot(j + 1);
        const float g = a + (b - a) * frac;
        for (int32_t c = 0; c < channels; c++) block.channel(c)[i] *= g;
    }
}
