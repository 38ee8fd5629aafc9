// MPX spectrum widget (see mpx_widget.h).
#include "model/widgets/mpx_widget.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "model/model.h"

namespace {

// Acquire load of a plain field that other threads may store to. The const_cast is there because
// std::atomic_ref is built on a non-const object here; nothing is written through it.
template <class T>
T load(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
}

// Longest display delay the window may trail the newest sample by, seconds.
constexpr float kMaxDelay = 10.0f;

// Brings a ring position into 0 .. d-1. The % operator keeps the sign of its left side, so a
// negative rest is lifted by d: wrap(-3, 10) gives -3 and then 7. An empty ring gives 0 instead of
// a division by zero.
int64_t wrap(int64_t i, int32_t d) {
    if (d <= 0) return 0;
    i %= d;
    return i < 0 ? i + d : i;
}

}  // namespace

MpxWidget::MpxWidget(Model* model, const Desc& d)
    : WaveWidget(model, {.views = d.views, .id = d.id, .type = TYPE_MPX, .source = d.source,
                         .mark_source = nullptr, .linked = nullptr, .interval = -static_cast<float>(kMpxWindow),
                         .marks = true, .triggerable = d.triggerable, .fixed_lookback = false}),
      topFrequency(d.top_frequency) {
    // The base is given its interval above, so GetInterval can already be asked here. The analyser
    // is set to its largest size once; DrawSpectrum later sets the size it needs within the same
    // bounds.
    for (float& l : lastInterval) l = GetInterval();
    analyser_.SetSize(BlackmanHarris::kMaxLog2);
}

void MpxWidget::SetMaxFrequency(int32_t hertz) {
    std::atomic_ref<int32_t>(topFrequency).store(hertz, std::memory_order_release);
}

int32_t MpxWidget::GetMaxFrequency() const { return load(topFrequency); }

int32_t MpxWidget::SourceStep() const {
    if (!source) return 1;
    return load(source->factor) >= 2 ? OldSamples::kOvRatio : 1;
}

int32_t MpxWidget::BinCount(int32_t n) const {
    const float rate = source ? load(source->scaled_rate) : 0.0f;
    const float step = static_cast<float>(SourceStep());
    const float top = static_cast<float>(GetMaxFrequency());
    // The first branch also covers a missing source or a rate of 0, where dividing by the rate
    // would fail. Example: 62000 Hz at a rate of 192000 with step 1 gives f = 0.3229, and 8192
    // points give 2645 bins; a rate of 768000 with step 4 gives the same.
    float f = rate / step < 1.0f ? std::min(top, 0.5f) : std::min(top * step / rate, 0.5f);
    // Written as a negated test so that NaN ends as 0 too.
    if (!(f > 0.0f)) f = 0.0f;
    return static_cast<int32_t>(static_cast<float>(n) * f + 0.5f);
}

const char* MpxWidget::FormatValue(int32_t, const float&) const { return ""; }

int32_t MpxWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    // Canvases only; the window never changes.
    if (numbers && count >= 2 && request.canvases)
        request.canvases->Parse(numbers, count, kCanvasMaxWidth, kCanvasMaxHeight);
    return 0;
}

void MpxWidget::RefreshDisplay(int32_t view) {
    if (!source || view < 0 || view >= kViewCount) return;
    // Ask for the window, the display delay and the writer's margin.
    const float rate = load(source->scaled_rate);
    const int32_t step = SourceStep();
    const float delay = std::min(InstanceDelay(view), kMaxDelay);
    // Computed in double and limited before the cast, because converting a value beyond int32_t is
    // undefined. With step 4, rate 768000 and a delay of 10 s it asks for 33792 + 7680000 + 1 =
    // 7713793 samples. The 256 extra steps match the margin DrawSpectrum keeps at zero delay.
    const double need = static_cast<double>(kMpxWindow + 256) * step + static_cast<double>(rate) * delay + 1.0;
    source->RequestLength(static_cast<int32_t>(std::min(need, 2147483647.0)));
    WaveWidget::RefreshDisplay(view);
}

// Fills the scratch's spans for one canvas. The spans are cleared first, so each early return
// below leaves empty columns that WriteUpdateIfChanged can still send.
void MpxWidget::DrawSpectrum(int32_t view, int32_t width, int32_t height, DisplayScratch& s) {
    s.ClearSpans(width);
    s.scroll_x = 0;
    s.start_data_x = 0;
    // The transform size: the window rounded to a power of two the analyser has.
    const int32_t want = std::max(GetSampleCount(), 1);
    const int32_t log2n = std::clamp(static_cast<int32_t>(std::log2(static_cast<double>(want)) + 0.5),
                                     BlackmanHarris::kMinLog2, BlackmanHarris::kMaxLog2);
    const int32_t n = 1 << log2n;
    if (!s.Reserve(n, false)) return;
    // Two floats beyond n are needed because the Nyquist bin is moved to x[n] and x[n + 1] after
    // the transform.
    if (!source || s.samples == nullptr || s.samplesCapacity < n + 2) return;
    float* x = s.samples;

    // Read every step-th sample of the window, scaled by the step. Nothing is
    // read while the ring is being replaced: the previous contents are drawn.
    const int32_t step = SourceStep();
    const float rate = load(source->scaled_rate);
    const float delay = std::min(InstanceDelay(view), kMaxDelay);
    const int32_t entry = 2 * view;  // lane 0 of the view
    SampleHolder* holder = source->HoldRing(entry);
    if (holder != nullptr && holder->data != nullptr) {
        // The reader counts itself in before it looks at swapping, and both operations are
        // sequentially consistent. In the other order the ring could be replaced between the check
        // and the count. No return may be put between here and the fetch_sub.
        source->reader_busy.fetch_add(1);
        const int32_t d = load(source->history_length);
        if (d > 0 && source->swapping.load() == 0) {
            // Start of the window, in 64 bits because it may be negative before wrap. With step 1,
            // a read position of 10000, n = 8192 and no delay it is 10000 - 8192 - 256 = 1552. The
            // 256 steps keep an undelayed window behind the samples being written.
            int64_t p = int64_t{load(source->read_pos[entry])} - int64_t{n} * step -
                        static_cast<int64_t>(static_cast<double>(rate) * delay + 0.5);
            if (delay == 0.0f) p -= 256LL * step;
            p = wrap(p, d);
            const float scale = static_cast<float>(step);
            for (int32_t k = 0; k < n; ++k) {
                x[k] = scale * std::atomic_ref<float>(holder->data[p]).load(std::memory_order_relaxed);
                p += step;
                while (p >= d) p -= d;
            }
        }
        source->reader_busy.fetch_sub(1);
    }
    // Gives back what HoldRing returned on every path, a null holder included.
    source->ReleaseRing(entry, holder);

    // Window from both ends, transform, Nyquist to slot n.
    analyser_.SetSize(log2n);
    // The window is symmetrical, so one table entry weights a sample at each end. The limit n / 2
    // keeps the two halves from meeting: for n = 8192 the last pair is x[4095] and x[4096], and no
    // sample is weighted twice.
    const int32_t half = std::min(analyser_.hop, n / 2);
    for (int32_t i = 0; i < half; ++i) {
        const float w = analyser_.window_table[i];
        x[i] *= w;
        x[n - 1 - i] *= w;
    }
    const RealFftSetup* setup = fft_setups[log2n];
    if (setup == nullptr || analyser_.fft_work_area == nullptr) return;
    RealFftSetup::Forward(setup, x, x, analyser_.fft_work_area);
    // The packed result holds the real Nyquist value in the imaginary place of bin 0. Moving it
    // lets the loop below read each bin as the pair x[2k], x[2k + 1].
    x[n] = x[1];
    x[1] = 0.0f;
    x[n + 1] = 0.0f;

    // One point per bin: the sum of three neighbouring magnitudes on a log
    // scale of 45 dB per unit of the canvas height.
    const int32_t bins = std::min(BinCount(n), n / 2 + 1);
    const float dx = static_cast<float>(width - 1) / static_cast<float>(std::max(bins, 1));
    const float h = static_cast<float>(height);
    float px = 0.0f;
    float m1 = 0.0f;
    float m2 = 0.0f;
    for (int32_t k = 0; k < bins; ++k) {
        const float re = x[2 * k];
        const float im = x[2 * k + 1];
        const float p = re * re + im * im;
        // Overflowing or NaN power counts as silence.
        const float m = p <= kMpxPowerLimit ? std::sqrt(p) * 0.5f : 0.0f;
        // The sum covers this bin and the two before it; the first two bins have fewer neighbours
        // and add zeros.
        const float sum = m + m1 + m2;
        m2 = m1;
        m1 = m;
        // A sum of 1.1e8 makes the logarithm's argument 1 and lands at the top; a tenth of it
        // gives v = -0.222, which is y = 44.4 on a canvas 200 high. The 1e-35 keeps the logarithm
        // finite for a sum of 0.
        const float v = 0.09650988f * std::log(sum * 9.0909094e-9f + 1e-35f);
        float y = v > 0.0f ? 0.0f : std::min(-v, 2.0f) * h;
        y = std::min(y, h - 1.1f);
        s.Plot(px, y, false, height);
        px += dx;
    }
}

// Sends, for each received canvas, its index and then either a single 0 (nothing new) or width,
// height and the span words of each column. A canvas 300 wide takes 3 + 300 x 6 = 1803 words. A
// hidden widget returns before TakeChanged is called.
void MpxWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const int32_t view = request.view;
    if (view < 0 || view >= kViewCount || !IsShownInView(view) || !show_allowed) return;
    const bool due = TakeChanged(view);
    if (!request.canvases) return;
    const int32_t canvas_count = std::min(std::max(request.canvases->count, 0), kMaxCanvases);
    for (int32_t i = 0; i < canvas_count; ++i) {
        const Canvas& c = request.canvases->canvases[i];
        if (c.index < 0) continue;  // not received
        out.Put(static_cast<uint16_t>(c.index));
        // A canvas marked full is drawn even when the view has no change.
        if (c.width < 1 || (!due && !c.full)) {
            out.Put(0);
            continue;
        }
        const int32_t width = std::min(c.width, kCanvasMaxWidth);
        const int32_t height = std::min(std::max(c.height, 0), kCanvasMaxHeight);
        out.Put(static_cast<uint16_t>(width));
        out.Put(static_cast<uint16_t>(height));
        DisplayScratch* s = request.scratch;
        if (s == nullptr || s->spans == nullptr) {
            // Nothing to draw with: empty columns keep the reply's shape.
            ColumnSpans empty;
            for (int32_t k = 0; k < 4; ++k) {
                empty.top[k] = kNoTop;
                empty.bottom[k] = kNoBottom;
            }
            empty.lowerMarkTop = kNoTop;
            empty.upperMarkBottom = kNoBottom;
            for (int32_t col = 0; col < width; ++col) write_span_words(empty, out);
            continue;
        }
        DrawSpectrum(view, width, height, *s);
        --s->users;
        for (int32_t col = 0; col < width; ++col) write_span_words(s->spans[col], out);
    }
}
