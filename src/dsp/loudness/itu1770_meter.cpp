/*
 * Converts incoming audio to 48 kHz by windowed-sinc interpolation and turns it into running and
 * gated loudness values. Feed pushes frames through the converters, or past them at 48 kHz, into
 * ProcessSample, which filters into a ring per channel and calls AddBlock at quarter-ring marks.
 * AddBlock updates the running values and the histogram, then raises a flag that UpdateGating
 * takes up to scan the histogram in slices. The two sides share only atomics; filters, rings and
 * converters belong to the feeding side, the scan state to the scanning side. A converter has to
 * be configured before it is pulled, and both converters of a meter read one window table.
 */
#include "dsp/loudness/itu1770_meter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/aligned_alloc.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

constexpr double kInverseBlockSamples = 2.6041667e-05;      // 1 / 38,400
// Equals 10^(-kItu1770LufsOffset / 20), so 20 log10 of a scaled value is directly its LUFS figure.
// The two constants have to change together.
constexpr double kValueScale = 3.9828464650781825e-05;      // level -> linear loudness
constexpr float kDitherScale = 3.0517578125e-05f;           // 1 / 32,768

}  // namespace

// ---- 48 kHz converter ------------------------------------------------------

void loudness_store_init(float* store) {
    // Leaves the sinc entry at x = 0 at 0. loudness_resampler_configure tests that entry against
    // 1.0 to learn whether the table still has to be built.
    std::memset(store, 0, sizeof(float) * kLoudnessStoreFloats);
    float* body = store + kLoudnessWindowFloats;
    std::fill(body, body + kLoudnessSincHalf, -1.0f);
}

const float* loudness_shared_sinc() {
    // The table does not depend on anything: computed once per process (a
    // quarter of a million sines, a noticeable part of start-up).
    constexpr size_t kCount = 2 * static_cast<size_t>(kLoudnessSincHalf);
    // Initialisation of a function-local static runs once even when several threads arrive
    // together; the others wait until the table is complete.
    static const std::unique_ptr<float[]> sinc = [] {
        std::unique_ptr<float[]> t(new float[kCount]);  // every entry is written below
        float* center = t.get() + kLoudnessSincHalf;
        // sin(x) / x is even, and sin is odd to the bit (the sign is taken off
        // before the reduction and put back after): each positive entry serves
        // its mirror. The table reaches one entry further to the left.
        center[0] = 1.0f;
        // The loop includes i = kLoudnessSincHalf for the leftmost entry, center[-264192], which
        // is t[0]. Its mirror would lie one past the end, hence the test before the positive
        // write.
        for (int32_t i = 1; i <= kLoudnessSincHalf; ++i) {
            const double x = kPi * (static_cast<double>(i) / 256.0);
            const float v = static_cast<float>(std::sin(x) / x);
            center[-i] = v;
            if (i < kLoudnessSincHalf) center[i] = v;
        }
        return t;
    }();
    return sinc.get();
}

// Needs a store of the full kLoudnessStoreFloats; a store with the window part only would be
// overrun.
void loudness_store_build_sinc(float* store) {
    std::memcpy(store + kLoudnessWindowFloats, loudness_shared_sinc(),
                2 * static_cast<size_t>(kLoudnessSincHalf) * sizeof(float));
}

LoudnessResampler* LoudnessResampler::Create(float* store, bool shared_sinc) {
    void* block = aligned_calloc(static_cast<int32_t>(sizeof(LoudnessResampler)), "CLASS");
    if (!block) return nullptr;
    auto* c = static_cast<LoudnessResampler*>(block);
    // No constructor runs here: the ring and both positions rely on the zeroed allocation, and the
    // remaining fields are set by hand.
    c->half_length = 0;
    c->ratio = 1.0f;
    c->step = 1.0f;
    c->table = store;
    c->sinc = shared_sinc ? nullptr : store + kLoudnessWindowFloats;
    return c;
}

void LoudnessResampler::Destroy(LoudnessResampler* converter) { aligned_free(converter); }

void LoudnessResampler::Clear() {
    std::memset(ring, 0, sizeof(ring));
    write_index = 0;
    read_position = 0.0;
}

// Output needs the input up to tap +a, so strictly more than a samples must lie from the read
// position onwards: with a = 4 and position 0, the write index has to reach 5. The distance is
// taken modulo the ring, so a backlog of exactly 32,768 samples would count as none; callers drain
// as they push.
bool LoudnessResampler::Ready() const {
    const int32_t p = static_cast<int32_t>(read_position);
    return half_length < ((write_index - p) & (kLoudnessConverterRing - 1));
}

double LoudnessResampler::Weights(float* w) const {
    // Sinc entries from the table's start so that every index is positive:
    // entry kLoudnessSincHalf + 256 u holds sinc(u). With a <= 511 and a ratio
    // of at most 1, |u| <= 512 stays well inside the table.
    const float* window = table;
    const int32_t p = static_cast<int32_t>(read_position);
    const int32_t a = half_length;
    // At read position 10.25 with a = 4, start is -4.25 and the middle tap j = 4 lies at -0.25
    // input samples. The window follows the tap number j, while the sinc follows this exact
    // offset.
    const double start = static_cast<double>(p - a) - read_position;  // offset of tap -a
    double weight_sum = 0.0;
    for (int32_t j = 0; j <= 2 * a; ++j) {
        const double u = (start + static_cast<double>(j)) * ratio;
        const double f = static_cast<double>(kLoudnessSincHalf) + 256.0 * u;
        // f is positive, so truncation is a floor and frac stays in [0, 1) for the linear
        // interpolation between neighbouring entries.
        const int32_t i0 = static_cast<int32_t>(f);
        const float frac = static_cast<float>(f - i0);
        const float s = sinc[i0] + frac * (sinc[i0 + 1] - sinc[i0]);
        w[j] = window[j] * s;
        weight_sum += w[j];
    }
    return weight_sum;
}

float LoudnessResampler::Apply(const float* w, double weight_sum) const {
    constexpr int32_t kMask = kLoudnessConverterRing - 1;
    const int32_t a = half_length;
    // May be negative just after a wrap; the mask brings it back into the ring, for example -4 &
    // 32767 = 32764.
    const int32_t first = static_cast<int32_t>(read_position) - a;
    double sum = 0.0;
    for (int32_t j = 0; j <= 2 * a; ++j) sum += static_cast<double>(w[j]) * ring[(first + j) & kMask];
    // Dividing by the weight sum gives a constant input a gain of 1 whatever the fractional
    // position and ratio.
    return weight_sum != 0.0 ? static_cast<float>(sum / weight_sum) : 0.0f;
}

void LoudnessResampler::Advance() {
    read_position += step;
    // The position must stay below the ring size, since its integer part serves as a ring index.
    // It is wrapped by subtraction so that the fraction is kept.
    if (read_position >= kLoudnessConverterRing) read_position -= kLoudnessConverterRing;
}

bool LoudnessResampler::Pull(float* y) {
    if (!Ready()) return false;
    float w[2 * kLoudnessMaxHalfLength + 1];
    const double weight_sum = Weights(w);
    *y = Apply(w, weight_sum);
    Advance();
    return true;
}

bool LoudnessResampler::PullPair(LoudnessResampler* left, LoudnessResampler* right, float* y_left,
                                 float* y_right) {
    // Being in step covers the right converter's readiness too, as the positions and half-lengths
    // are equal. On false neither converter has moved, so the caller can go on with single pulls.
    if (!left->InStepWith(*right) || !left->Ready()) return false;
    float w[2 * kLoudnessMaxHalfLength + 1];
    const double weight_sum = left->Weights(w);
    *y_left = left->Apply(w, weight_sum);
    *y_right = right->Apply(w, weight_sum);
    left->Advance();
    right->Advance();
    return true;
}

// Keeps ratio, step and half-length, so both converters need the same configuration beforehand for
// InStepWith to hold afterwards.
void LoudnessResampler::FollowPositions(const LoudnessResampler& other) {
    std::memset(ring, 0, sizeof(ring));
    write_index = other.write_index;
    read_position = other.read_position;
}

void loudness_resampler_configure(LoudnessResampler* converter, int32_t parameter, bool build_table, float rate) {
    float ratio = 1.0f;
    float step = 1.0f;
    if (rate > 0.0f) {
        // Above 48 kHz the ratio stretches the sinc, which lowers its cut-off to suit the output
        // rate, and the half-length grows to match: 64,000 Hz with parameter 4 gives ratio 0.75
        // and a = trunc(5.33 + 0.5) = 5. At 44,100 Hz the ratio stays 1, a is 4 and the step is
        // 0.91875.
        ratio = std::min(48000.0f / rate, 1.0f);
        step = std::max(rate / 48000.0f, 0.001f);
    }
    int32_t a = static_cast<int32_t>(static_cast<float>(parameter) / ratio + 0.5f);
    a = std::clamp(a, 0, kLoudnessMaxHalfLength);
    converter->ratio = ratio;
    converter->step = step;
    converter->half_length = a;
    // A new rate starts from silence rather than from samples of the old one.
    converter->Clear();
    if (!converter->sinc) converter->sinc = loudness_shared_sinc();

    if (build_table) {
        float* window = converter->table;
        for (int32_t j = 0; j <= 2 * a; ++j) {
            // Dividing by a + 1 keeps d below 1, so the outermost taps still count: for a = 4 they
            // get about 0.095 and the centre gets 1.
            const double d = std::abs(j - a) / static_cast<double>(a + 1);
            window[j] = static_cast<float>(0.5 * (1.0 - std::cos(kPi * (1.0 - d))));
        }
        // The pointer test must come first: a converter on the process-wide table may have a store
        // without a sinc part, and the entry read next would lie outside it.
        if (converter->sinc == converter->table + kLoudnessWindowFloats &&
            converter->table[kLoudnessWindowFloats + kLoudnessSincHalf] != 1.0f)
            loudness_store_build_sinc(converter->table);
    }
}

// ---- the engine meter ----------------------------------------------------------

void* Itu1770Meter::operator new(std::size_t bytes) noexcept {
    return aligned_malloc(static_cast<int32_t>(bytes), 64, "CLASS");
}

void Itu1770Meter::operator delete(void* block) noexcept { aligned_free(block); }

Itu1770Meter* Itu1770Meter::Create() {
    Itu1770Meter* m = new Itu1770Meter;
    if (!m) return nullptr;
    // The converters read the process-wide sinc table (built by the first
    // rate set-up that needs a converter): the meter keeps the window only.
    m->block_store_ = static_cast<float*>(
        aligned_calloc(static_cast<int32_t>(sizeof(float)) * kLoudnessWindowFloats, "Itu1770Meter::store"));
    if (!m->block_store_) {
        // The destructor releases what has been allocated so far; members not reached yet still
        // hold the null of their initialisers.
        delete m;
        return nullptr;
    }
    for (LoudnessResampler*& c : m->converters_) {
        c = LoudnessResampler::Create(m->block_store_, true);
        if (!c) {
            delete m;
            return nullptr;
        }
    }
    return m;
}

Itu1770Meter::~Itu1770Meter() {
    for (LoudnessResampler* c : converters_) LoudnessResampler::Destroy(c);
    // The converters only borrow the store, so it is released once, here, after them.
    aligned_free(block_store_);
}

uint32_t Itu1770Meter::NextRandom() {
    // Unsigned arithmetic wraps modulo 2^32 by definition. Bits 16 to 30 are returned: from the
    // initial state 1 the first result is 16,838.
    random_state_ = random_state_ * 1103515245u + 12345u;
    return (random_state_ >> 16) & 0x7fffu;
}

void Itu1770Meter::ProcessSample(float x, int32_t channel, int32_t channels) {
    if (channel < 0 || channel > 1) return;
    channels = std::clamp(channels, 1, 2);
    ChannelStage& st = stages_[channel];

    const double y = st.k_weighting.Process(x);

    int32_t i = st.position;
    st.buffer[i] = static_cast<float>(y);
    // The sample is stored before this test, so a block includes the current frame. In stereo,
    // channel 0 wraps and sets primed_ before channel 1 gets here, giving the first block at 400
    // ms; in mono the flag is set after the test, giving it at 500 ms.
    if (channel == channels - 1 && primed_.load(std::memory_order_relaxed) &&
        (i + 1) % kItu1770QuarterFrames == 0)
        AddBlock(channels);
    if (++i >= kItu1770BlockFrames) {
        i = 0;
        primed_.store(1, std::memory_order_relaxed);
    }
    st.position = i;
}

void Itu1770Meter::AddBlock(int32_t channels) {
    // Mean square of the last 400 ms of every channel of the frame, always over
    // 38,400 samples.
    double s = 0.0;
    for (int32_t c = 0; c < channels; ++c) {
        const float* b = stages_[c].buffer;
        double part = 0.0;
        // The whole ring is summed, so the write position within it does not matter.
        for (int32_t j = 0; j < kItu1770BlockFrames; ++j) part += static_cast<double>(b[j]) * b[j];
        s += part;
    }
    const double rms = std::sqrt(s * kInverseBlockSamples);
    const float mean_square = static_cast<float>(rms * rms);

    for (int32_t k = 0; k < kItu1770Averages; ++k) {
        const int32_t length = kItu1770AverageLengths[k];
        float* ring = windows_[k];
        ring[window_positions_[k]] = mean_square;
        window_positions_[k] = (window_positions_[k] + 1) % length;
        double sum = 0.0;
        // Slots not filled yet count as silence, so the longer averages climb gradually: after one
        // block the 150-block value is the block level divided by sqrt(150).
        for (int32_t j = 0; j < length; ++j) sum += ring[j];
        values_[k].store(static_cast<float>(std::sqrt(sum / length) * kValueScale), std::memory_order_relaxed);
    }

    // Histogram bin of the level, dithered by one random value in [0, 1).
    const float u = static_cast<float>(NextRandom() & 32767u) * kDitherScale;
    // The dither makes truncation exact on average: a level of 100 gives 12.5 + u, hence bin 12 or
    // 13 equally often, which stand for 96 and 104.
    double b = rms * 0.125 + u;
    if (!(b >= 0.0)) b = 0.0;  // also NaN
    b = std::min(b, static_cast<double>(kItu1770HistogramBins - 1));
    const int32_t bin = static_cast<int32_t>(b);
    // One writer: plain load and store, no read-modify-write needed.
    histogram_[bin].store(histogram_[bin].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const float level = static_cast<float>(bin) * 8.0f;
    // Compares the quantised level, so with the default gate of about 7.94 bin 0 is left out and
    // bin 1, level 8, is the first to count.
    if (level > absolute_gate_) {
        gated_count_.store(gated_count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        gated_sum_.store(gated_sum_.load(std::memory_order_relaxed) + static_cast<double>(level) * level,
                         std::memory_order_relaxed);
    }
    value_new_.store(1, std::memory_order_relaxed);
    // Stored last with release order; the acquiring exchange in UpdateGating then sees the totals
    // and histogram including this block.
    gating_pending_.store(1, std::memory_order_release);
}

float Itu1770Meter::UpdateGating(int32_t steps) {
    // A new scan begins only when the last one has ended and a block has arrived since. The plain
    // load spares the exchange when nothing is pending. The flag starts at 1, so a scan over an
    // empty histogram is possible; the 1e-6 floor then gives about -208 LUFS.
    if (scan_position_ < 0 && gating_pending_.load(std::memory_order_relaxed) &&
        gating_pending_.exchange(0, std::memory_order_acq_rel)) {
        const int64_t n = gated_count_.load(std::memory_order_relaxed);
        const double sum = gated_sum_.load(std::memory_order_relaxed);
        const double mean = std::max(std::sqrt(sum / static_cast<double>(std::max<int64_t>(n, 1))), 1e-6);
        relative_gate_ = static_cast<float>(std::pow(10.0, (20.0 * std::log10(mean) - 10.0) / 20.0));
        // Adding 0.5 before truncation picks the nearest bin: a mean of 800 gives a gate of 253,
        // then 32.12, so the scan starts at bin 32, level 256.
        const double start = static_cast<double>(relative_gate_) * 0.125 + 0.5;
        scan_start_ = static_cast<int32_t>(std::min(start, static_cast<double>(kItu1770HistogramBins)));
        scan_position_ = scan_start_;
        scan_count_ = 0;
        scan_sum_ = 0.0;
    }
    if (scan_position_ < 0) return loudness_.load(std::memory_order_relaxed);

    // The 64-bit sum cannot overflow for a large step count, and negative steps count as 0.
    const int64_t end64 = static_cast<int64_t>(scan_position_) + std::max(steps, 0);
    const int32_t end = static_cast<int32_t>(std::min<int64_t>(end64, kItu1770HistogramBins));
    for (int32_t b = scan_position_; b < end; ++b) {
        const int64_t count = histogram_[b].load(std::memory_order_relaxed);
        if (count == 0) continue;
        const double level = static_cast<double>(b) * 8.0;
        scan_count_ += count;
        scan_sum_ += level * level * static_cast<double>(count);
    }
    if (end >= kItu1770HistogramBins) {
        const double rms = std::max(std::sqrt(scan_sum_ / static_cast<double>(std::max<int64_t>(scan_count_, 1))), 1e-6);
        const float value = static_cast<float>(20.0 * std::log10(rms) - kItu1770LufsOffset);
        loudness_.store(value, std::memory_order_relaxed);
        // Marks the scan idle, which lets the next call start another one.
        scan_position_ = -1;
        return value;
    }
    scan_position_ = end;
    return loudness_.load(std::memory_order_relaxed);
}

int32_t Itu1770Meter::GatingSteps(float rate, int32_t frames) {
    if (!(rate > 0.0f)) return 0;
    // At 48,000 Hz and 512 frames this is trunc(87.38 + 0.5) = 87 bins per call.
    return static_cast<int32_t>(8192.0f / rate * static_cast<float>(frames) + 0.5f);
}

void Itu1770Meter::Feed(const float* left, const float* right, int32_t count, int32_t channels, float rate) {
    if (count <= 0 || !(rate > 0.0f)) return;
    channels = std::clamp(channels, 1, 2);
    const bool stereo = channels == 2 && right;
    if (!stereo) channels = 1;
    float r = rate;
    int32_t d = 1;
    // 96,000 Hz becomes 48,000 with d = 2 and needs no converter; 88,200 becomes 44,100 with d = 2
    // and does.
    while (r > 64000.0f) {
        r *= 0.5f;
        d *= 2;
    }
    const bool direct = r == 48000.0f;
    // Compares the reduced rate, so going from 44,100 to 88,200 Hz keeps the converters and their
    // contents.
    if (r != rate_) {
        rate_ = r;
        if (!direct) {
            loudness_resampler_configure(converters_[0], converter_setting_, true, r);
            // Passes false because the call before it has just written the shared window for the
            // same half-length.
            loudness_resampler_configure(converters_[1], converter_setting_, false, r);
        }
    }
    // A second channel that joins starts from silence at the first channel's
    // positions, so that both converters stay in step.
    if (stereo && previous_channels_ == 1 && !direct) converters_[1]->FollowPositions(*converters_[0]);
    // Must follow the join test above, which needs the previous call's count. During mono feeds
    // only converter 0 moves, so converter 1 falls behind.
    previous_channels_ = channels;

    const int32_t frames = count / d;
    for (int32_t j = 0; j < frames; ++j) {
        // Counting restarts with each span: 5 frames at d = 2 feed frames 0 and 2.
        const int32_t f = j * d;
        if (direct) {
            ProcessSample(left[f], 0, channels);
            if (stereo) ProcessSample(right[f], 1, channels);
            continue;
        }
        // Draining after every push keeps the backlog far below the ring size. One push may yield
        // no output, one or several, depending on the step.
        converters_[0]->Push(left[f]);
        if (!stereo) {
            float y = 0.0f;
            while (converters_[0]->Pull(&y)) ProcessSample(y, 0, 1);
            continue;
        }
        converters_[1]->Push(right[f]);
        // Frame by frame while in step; out of step (not expected) each
        // converter goes on alone.
        loudness_drain_pair(converters_[0], converters_[1],
                            [this](int32_t channel, float v) { ProcessSample(v, channel, 2); });
    }
}
