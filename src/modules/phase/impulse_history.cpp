/*
 * Runs an input stream through an FIR filter whose taps are cut from a measured impulse response,
 * then evens out the magnitude error of the cut per FFT bin. Prepare and SetParams both lead to
 * RebuildIfChanged, which remeasures only when an input differs; Rebuild fills the taps in the
 * buffer and the gains in the module. Process reads both: AnalyzeBlock windows and filters each
 * channel in place, then a forward transform, the gains and an inverse transform follow. The delay
 * lines carry over from block to block, and a checkpoint rewinds them so that samples shared with
 * the next block enter them once.
 */
#include "modules/phase/impulse_history.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Sum of a[k] * b[k], k < n: eight products per iteration in two four-lane
// accumulators, the rest one by one.
template <typename Ops>
float dot_taps(const float* a, const float* b, int32_t n) {
    using V = typename Ops::V;
    V acc0 = Ops::set1(0.0f);
    V acc1 = Ops::set1(0.0f);
    int32_t k = 0;
    // With the default span of 132 there are 133 taps: sixteen passes take 128 of them and the
    // scalar loop below takes the last five. Loads are unaligned because the window may start at
    // any ring index.
    for (; k + 8 <= n; k += 8) {
        acc0 = acc0 + Ops::loadu(a + k) * Ops::loadu(b + k);
        acc1 = acc1 + Ops::loadu(a + k + 4) * Ops::loadu(b + k + 4);
    }
    const V acc = acc0 + acc1;
    float sum = (Ops::lane(acc, 0) + Ops::lane(acc, 1)) + (Ops::lane(acc, 2) + Ops::lane(acc, 3));
    for (; k < n; k++) sum += a[k] * b[k];
    return sum;
}

// Forward transform of n points in place with the Nyquist value moved to slot n.
void forward_bins(const RealFftSetup* setup, float* x, int32_t n, float* work) {
    RealFftSetup::Forward(setup, x, x, work);
    move_nyquist_up(x, n);
}

// Bin k lies at slots 2k and 2k + 1, so reading the Nyquist bin of an n-point transform touches
// slots n and n + 1. Spectra passed here need n + 2 floats and must come from forward_bins.
float bin_magnitude(const float* spec, int32_t k) {
    return std::sqrt(spec[2 * k] * spec[2 * k] + spec[2 * k + 1] * spec[2 * k + 1]);
}

}  // namespace

// ---------------------------------------------------------------------------
// ImpulseHistoryBuffer

ImpulseHistoryBuffer::ImpulseHistoryBuffer() {
    ImpulseHistoryBuffer::Reset();
}

void ImpulseHistoryBuffer::Reset() {
    DspModule::Reset();
    std::memset(history, 0, sizeof history);
    lookAhead = 20;
    lookBack = 112;
    span = lookAhead + lookBack;
}

// With the counts at zero, a restore before the next save writes no samples and only sets the
// position to 0.
void ImpulseHistoryBuffer::ClearLines() {
    std::memset(history, 0, sizeof history);
    std::memset(ring, 0, sizeof ring);
    std::memset(savedRing, 0, sizeof savedRing);
    for (int32_t c = 0; c < kChannels; c++) position[c] = savedPosition[c] = savedCount[c] = 0;
}

float ImpulseHistoryBuffer::FilterSample(float input, int32_t channel) {
    float* line = ring[channel];
    const int32_t p = position[channel];
    line[p] = input;
    // The second copy lets a window run past entry 4,095 without wrapping. Every writer of the
    // ring must update both copies, or windows that cross the end would mix old and new samples.
    line[p + kTaps] = input;
    position[channel] = (p + 1) & kMask;
    if (span < 0) return 0.0f;
    // The window ends at the sample just written, which meets the last tap. For p = 10 and span =
    // 132 the start is -122 & 4,095 = 3,974 and the run ends at 4,106, the second copy of entry
    // 10. A span of at most 4,095 keeps the run inside the doubled line.
    const float* window = line + ((p - span) & kMask);
    if (optimised_path()) return dot_taps<Simd4Native>(coefficient, window, span + 1);
    return dot_taps<Simd4Generic>(coefficient, window, span + 1);
}

float ImpulseHistoryBuffer::FilterSamplePlain(float input, int32_t channel) {
    float* line = ring[channel];
    const int32_t p = position[channel];
    line[p] = input;
    line[p + kTaps] = input;
    position[channel] = (p + 1) & kMask;
    if (span < 0) return 0.0f;
    float sum = 0.0f;
    // Each index is masked, so this reads only the first copy. Both copies are still written
    // above, which lets calls to the two filter forms be mixed on one channel.
    for (int32_t k = 0; k <= span; k++) sum += coefficient[k] * line[(p - span + k) & kMask];
    return sum;
}

void ImpulseHistoryBuffer::SaveCheckpoint(int32_t channel, int32_t count) {
    const int32_t p = position[channel];
    const int32_t n = std::clamp(count, 0, kTaps);
    savedPosition[channel] = p;
    savedCount[channel] = n;
    // These are the oldest values in the line, starting at the next write index. Saving them from
    // the first copy is enough, since both copies hold the same values.
    for (int32_t i = 0; i < n; i++) savedRing[channel][i] = ring[channel][(p + i) & kMask];
}

// Exact only if no more steps than the saved count ran since the checkpoint; entries overwritten
// beyond it would keep their new values. The checkpoint itself is not consumed.
void ImpulseHistoryBuffer::RestoreCheckpoint(int32_t channel) {
    const int32_t p = savedPosition[channel];
    for (int32_t i = 0; i < savedCount[channel]; i++) {
        const int32_t at = (p + i) & kMask;
        ring[channel][at] = savedRing[channel][i];
        ring[channel][at + kTaps] = savedRing[channel][i];
    }
    position[channel] = p;
}

// ---------------------------------------------------------------------------
// ImpulseHistory

ImpulseHistory::ImpulseHistory() {
    buffer = new ImpulseHistoryBuffer();
    probe_ = new PhaseRotator();
    // The 64 spare floats hold the two extra slots of the Nyquist bin and make each of the three
    // arrays 16,640 bytes, so the second and third stay on 64-byte boundaries if the first is.
    constexpr int32_t kMeasureFloats = kMeasureSize + 64;
    measure_ = static_cast<float*>(aligned_calloc(3 * kMeasureFloats * static_cast<int32_t>(sizeof(float)),
                                                  "impulse history response"));
    measure_work_ = static_cast<float*>(aligned_calloc(2 * kMeasureSize * static_cast<int32_t>(sizeof(float)),
                                                       "impulse history FFT work"));
    // Rebuilds run from Prepare and SetParams, where no block is at hand to lend FFT memory, so
    // the measurement has a work area of its own.
    measure_pair_.fft_work = measure_work_;
}

ImpulseHistory::~ImpulseHistory() {
    delete buffer;
    buffer = nullptr;
    delete probe_;
    probe_ = nullptr;
    aligned_free(measure_);
    measure_ = nullptr;
    aligned_free(measure_work_);
    measure_work_ = nullptr;
}

void ImpulseHistory::Reset() {
    if (buffer != nullptr) buffer->ClearLines();
}

bool ImpulseHistory::Prepare(const BlockSpec& spec, const ModuleServices&) {
    const int32_t log2n = spec.log2_size;
    format_ = block_format_of(spec);
    // The range test on log2n must come before the table lookup it guards. The 4,096-point setup
    // is needed at every block size because the response is always measured at that length.
    prepared_ = buffer != nullptr && probe_ != nullptr && measure_ != nullptr && measure_work_ != nullptr &&
                log2n >= kMinLog2Size && log2n <= kMaxLog2Size && fft_setups[log2n] != nullptr &&
                fft_setups[kMeasureLog2] != nullptr && spec.length <= (1 << log2n);
    // A record handed over before is rebuilt for the new framing at once.
    if (prepared_ && has_params_) RebuildIfChanged();
    return prepared_;
}

// Before a successful Prepare the record is only stored; that Prepare then builds from it.
void ImpulseHistory::SetParams(const Params& params) {
    params_ = params;
    has_params_ = true;
    if (prepared_) RebuildIfChanged();
}

void ImpulseHistory::RebuildIfChanged() {
    const int32_t log2n = format_.log2_size;
    const int32_t n = 1 << log2n;
    const PhaseRotatorSettings& rs = params_.rotation;
    const ImpulseHistorySettings& lengths = params_.lengths;
    const float rate = format_.rate > 0.0f ? format_.rate : 0.0f;
    const int32_t bins_below_10k = PhaseRotator::BinsBelow10k(rate, n);
    // The initial cached block size of 0 matches no real size, so the first call always builds.
    // Lengths are compared before clamping, so going from a lookAhead of 3,000 to 4,000 rebuilds
    // although both end up as 2,048. A NaN setting never equals its cached copy and rebuilds on
    // every call.
    const bool same = rs.startFrequency == cachedStartFrequency && rs.startSpeed == cachedStartSpeed &&
                      rs.smoothness == cachedSmoothness && rs.rotations == cachedRotations &&
                      bins_below_10k == cachedBinsBelow10k && n == cachedBlockSize &&
                      lengths.lookAhead == cachedLookAhead && lengths.lookBack == cachedLookBack &&
                      rate == cachedRate;
    if (same) return;
    probeSettings_ = rs;
    Rebuild(log2n);
    cachedStartFrequency = rs.startFrequency;
    cachedStartSpeed = rs.startSpeed;
    cachedSmoothness = rs.smoothness;
    cachedRotations = rs.rotations;
    cachedBinsBelow10k = bins_below_10k;
    cachedBlockSize = n;
    cachedLookAhead = lengths.lookAhead;
    cachedLookBack = lengths.lookBack;
    cachedRate = rate;
    // Stays set over several rebuilds until the next Process moves it into the flag that Rebuilt
    // returns.
    taps_rebuilt_ = true;
}

void ImpulseHistory::Rebuild(int32_t log2n) {
    constexpr int32_t kMeasureFloats = kMeasureSize + 64;
    float* h = measure_;
    float* t = measure_ + kMeasureFloats;
    float* u = measure_ + 2 * kMeasureFloats;
    const FftBufferPair* work = &measure_pair_;
    const BlockFormat& info = format_;
    const ImpulseHistorySettings* settings = &params_.lengths;

    ImpulseHistoryBuffer* b = buffer;
    // The upper bounds add up to 4,095, the longest span the delay line can serve. Negative
    // lengths pass through; if their sum is negative the filter returns 0.
    b->lookAhead = std::clamp(settings->lookAhead, ImpulseHistoryBuffer::kMinLength,
                              ImpulseHistoryBuffer::kMaxLookAhead);
    b->lookBack = std::clamp(settings->lookBack, ImpulseHistoryBuffer::kMinLength,
                             ImpulseHistoryBuffer::kMaxLookBack);
    b->span = b->lookAhead + b->lookBack;

    // The response of the private rotator (same settings and rate as the shared
    // one, always 4,096 points) to a unit impulse at the centre.
    std::memset(h, 0, sizeof(float) * (kMeasureSize + 2));
    h[kMeasureCentre] = 1.0f;
    probe_->Design(info.rate > 0.0f ? info.rate : 0.0f, kMeasureLog2);
    probe_->SetParams(probeSettings_);
    uint8_t probe_order = 0;
    probe_->ProcessBands(work, h, 1, &probe_order);

    // Taps: the response read backwards from lookBack after the centre.
    for (int32_t i = 0; i < ImpulseHistoryBuffer::kTaps; i++) {
        // With lengths 20 and 112, tap 0 reads sample 2,160, tap 112 reads the centre at 2,048 and
        // tap 132 reads 2,028. The centre tap thus meets the input of 20 steps ago, which is the
        // latency. Positions outside the measured response give zero taps.
        const int32_t at = b->lookBack + kMeasureCentre - i;
        b->coefficient[i] = (at >= 0 && at < kMeasureSize) ? h[at] : 0.0f;
    }

    // Magnitude of the cut response, tapered at both ends, against a unit
    // impulse; the block bins get the ratio averaged over neighbouring bins.
    const int32_t s = b->span;
    std::memset(t, 0, sizeof(float) * (kMeasureSize + 2));
    std::memset(u, 0, sizeof(float) * (kMeasureSize + 2));
    u[0] = 1.0f;
    if (s >= 0) std::memcpy(t, b->coefficient, sizeof(float) * (s + 1));
    const int32_t taper = std::min(b->lookAhead, b->lookBack) / 2;
    // Only the copy in t is tapered; the filter runs on the untapered taps. For lengths 20 and 112
    // the taper is 10 samples, with weights from about 0.024 at the outermost tap to 1 at the
    // tenth. Halving the shorter length keeps the two ends from overlapping, and a taper of 0 or
    // less skips the loop and its division.
    for (int32_t g = 0; g < taper; g++) {
        const float w = static_cast<float>((1.0 - std::cos((g + 1) * kPi / taper)) / 2.0);
        t[g] *= w;
        t[s - g] *= w;
    }
    const RealFftSetup* measure = fft_setups[kMeasureLog2];
    float* area = work->fft_work;
    forward_bins(measure, t, kMeasureSize, area);
    forward_bins(measure, u, kMeasureSize, area);

    const int32_t n = 1 << log2n;
    const int32_t e = kMeasureSize >> log2n;
    const int32_t last_bin = kMeasureSize / 2;
    for (int32_t j = 0; j <= n / 2; j++) {
        // A block bin spans e measured bins, and the average reaches one block bin to either side.
        // For n = 1,024, e is 4 and bin 10 averages measured bins 36 to 44; bin 0 has only its
        // upper side.
        const int32_t from = std::max(j * e - e, 0);
        const int32_t to = std::min(j * e + e, last_bin);
        double a = 0.0;
        double bsum = 0.0;
        for (int32_t k = from; k <= to; k++) {
            a += bin_magnitude(t, k);
            bsum += bin_magnitude(u, k);
        }
        // Both sums cover the same bins and transform, so the bin count and the transform's scale
        // cancel. An all-zero response gives infinity, which the clamp turns into 2; a NaN would
        // pass the clamp and is caught separately.
        const double ratio = bsum / a;
        gain[j] = std::isnan(ratio) ? 2.0f : static_cast<float>(std::clamp(ratio, 0.5, 2.0));
    }
    // DC is left as it is, and bin 1 goes halfway to unity to soften the step: a gain of 1.6
    // becomes 1.3.
    gain[0] = 1.0f;
    if (n >= 2) gain[1] = (gain[1] + 1.0f) / 2.0f;
}

void ImpulseHistory::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    const FftBufferPair* work = services.fft;
    if (work != nullptr) fft_.AttachFftBuffers(work);
    const int32_t log2n = format_.log2_size;
    const int32_t n = 1 << log2n;
    const int32_t count = std::clamp(block.channels(), 0, ImpulseHistoryBuffer::kChannels);
    float* channels = block.channel(0);
    // Works on a copy of the order byte: the FIR pass flips it, the correction flips it back, and
    // the block's own byte is not written here.
    uint8_t order_byte = block.order();
    uint8_t* order = &order_byte;
    rebuilt = taps_rebuilt_;
    taps_rebuilt_ = false;

    // Lengths the taps were built for; the filter reads them every block.
    buffer->span = buffer->lookAhead + buffer->lookBack;
    // A copy takes the analysis pointer of this block, so that the stored format never keeps one
    // past the call. The cast only fits the field's type; AnalyzeBlock reads the windows through a
    // const pointer.
    BlockFormat info = format_;
    info.analyzer = const_cast<BlockAnalyzer*>(services.analysis);
    AnalyzeBlock(buffer, info, channels, count, order);

    // Magnitude correction, channels in the order opposite to the FIR pass.
    const RealFftSetup* setup = fft_setups[log2n];
    float* area = work != nullptr ? work->fft_work : nullptr;
    const bool backwards = (*order & 1) != 0;
    *order ^= 1;
    for (int32_t step = 0; step < count; step++) {
        const int32_t ch = backwards ? count - 1 - step : step;
        float* x = channels + static_cast<intptr_t>(ch) * kBlockChannelStride;
        forward_bins(setup, x, n, area);
        // Stops short of the Nyquist bin, which returns unscaled to slot 1, where the inverse
        // transform expects it.
        for (int32_t j = 0; j < n / 2; j++) {
            x[2 * j] *= gain[j];
            x[2 * j + 1] *= gain[j];
        }
        x[1] = x[n];
        RealFftSetup::Inverse(setup, x, x, area);
        scale_samples(x, n);
    }
}

void ImpulseHistory::AnalyzeBlock(ImpulseHistoryBuffer* buffer, const BlockFormat& info, float* channels,
                                  int32_t channelCount, uint8_t* order) {
    ImpulseHistoryFraming framing;
    framing.length = info.length;
    framing.crossFade = info.overlap;
    // A negative overlap2 means that the tail is as long as the overlap.
    framing.tail = info.overlap2 >= 0 ? info.overlap2 : info.overlap;
    framing.hop = info.hop;
    framing.overlapAdd = info.half_overlapped != 0;
    // Without an analysis record the windows stay null, and the overload below then leaves the
    // samples alone.
    if (const auto* analyzer = static_cast<const BlockAnalyzer*>(info.analyzer)) {
        framing.output = analyzer->Window(4);
        framing.fade = analyzer->Window(5);
        framing.tailWeight = analyzer->Window(12);
        framing.olaInput = analyzer->Window(22);
    }
    AnalyzeBlock(buffer, framing, channels, channelCount, order);
}

void ImpulseHistory::AnalyzeBlock(ImpulseHistoryBuffer* buffer, const ImpulseHistoryFraming& framing,
                                  float* channels, int32_t channelCount, uint8_t* order) {
    // The order bit flips before the framing checks, so a caller finds it toggled even when the
    // block is turned away.
    const bool backwards = (*order & 1) != 0;
    *order ^= 1;
    const int32_t l = framing.length;
    const int32_t x_len = framing.crossFade;
    const int32_t r = framing.tail;
    const int32_t p = framing.hop;
    // Framings the history cannot hold, or without windows, leave the block as
    // it is.
    if (buffer == nullptr || l <= 0 || l > ImpulseHistoryBuffer::kTaps || x_len < 0 || x_len > l ||
        r < 0 || r > l || framing.output == nullptr || framing.fade == nullptr ||
        framing.tailWeight == nullptr || framing.olaInput == nullptr) {
        return;
    }
    if (framing.overlapAdd && (p <= 0 || p > l)) return;
    const int32_t count = std::clamp(channelCount, 0, ImpulseHistoryBuffer::kChannels);
    buffer->span = buffer->lookAhead + buffer->lookBack;
    const float* w4 = framing.output;
    const float* w5 = framing.fade;
    const float* w12 = framing.tailWeight;
    const float* w22 = framing.olaInput;
    const int32_t e = l - r;

    for (int32_t step = 0; step < count; step++) {
        const int32_t ch = backwards ? count - 1 - step : step;
        float* x = channels + static_cast<intptr_t>(ch) * kBlockChannelStride;
        float* hist = buffer->history[ch];
        if (!framing.overlapAdd) {
            // The block start, cross-faded with the previous block's samples of the
            // same instants (which lie at E + j of that block).
            const int32_t fade_end = std::min(x_len, e);
            // With L = 1,024 and R = 256, E is 768 and sample 0 of this block is the instant of
            // sample 768 of the last one. The history holds raw input, so both sides of the fade
            // get their weight here. Reads at E + j stay ahead of the writes at j, so one array
            // serves both blocks.
            for (int32_t j = 0; j < fade_end; j++) {
                const float previous = hist[e + j];
                hist[j] = x[j];
                const float in = x[j] * w5[j] + previous * w5[e + j];
                x[j] = w4[j] * buffer->FilterSample(in, ch);
            }
            // Between the fade and the tail the input passes to the filter unweighted, and the
            // output takes no window.
            for (int32_t j = fade_end; j < e; j++) {
                hist[j] = x[j];
                x[j] = buffer->FilterSample(x[j], ch);
            }
            // The tail is filtered speculatively; the next block processes it
            // again from this checkpoint.
            buffer->SaveCheckpoint(ch, l - e);
            for (int32_t j = e; j < l; j++) {
                hist[j] = x[j];
                x[j] = w4[j] * buffer->FilterSample(w12[j] * x[j], ch);
            }
            // The position has now moved on by E net steps, the distance to the next block's
            // start. Without the rewind, the tail would sit in the delay line twice.
            buffer->RestoreCheckpoint(ch);
        } else {
            const int32_t m = std::min(std::max(e, x_len), l);
            const int32_t sum_end = std::min(m, l - p);
            for (int32_t j = 0; j < l; j++) {
                // Everything from the hop onwards returns in the next block, so the state is kept
                // just before that sample is filtered.
                if (j == p) buffer->SaveCheckpoint(ch, l - p);
                // Instants j < M were also in the previous block, at P + j.
                const float earlier = j < sum_end ? hist[p + j] : 0.0f;
                const float in = x[j] * w5[j] + earlier;
                // The history keeps the running sum rather than the raw block. With L = 1,024, P =
                // 256 and M at least 768, an instant can gather parts of four blocks. The sum is
                // stored before window 22, which weights only the filter's input.
                hist[j] = in;
                x[j] = w4[j] * buffer->FilterSample(w22[j] * in, ch);
            }
            // With a hop of the full length the loop never meets j == p. An empty checkpoint at
            // the current position makes the restore below a no-op instead of a return to an older
            // one.
            if (p >= l) buffer->SaveCheckpoint(ch, 0);
            buffer->RestoreCheckpoint(ch);
        }
    }
}
