// DisplayBuffer: views, window refresh and rasterizer (see display_buffer.h).
#include "model/widgets/display_buffer.h"

#include <algorithm>
#include <cmath>

#include "model/model.h"
#include "model/widget_types.h"

namespace {
// Longest time a window may end in the past, seconds.
constexpr float kMaxLookBack = 10.0f;

// Row of a sample value: centre - k x value; a NaN or far-out row is `invalid`,
// anything else is kept on the canvas.
float row_of(float centre, float k, float value, float invalid, int32_t height) {
    // The row axis points down, so a larger value gives a smaller row: with centre 49 and k
    // 71/65536, the value 32768 lands on row 13.5 and -32768 on row 84.5.
    const float y = centre - k * value;
    // The test is negated so that a NaN, for which both comparisons are false, also takes the
    // `invalid` row.
    if (!(y > -400000.0f && y < 400000.0f)) return invalid;
    return std::min(std::max(y, 0.0f), static_cast<float>(height - 1));
}
}  // namespace

DisplayBuffer::DisplayBuffer(Widget* owner_widget) : owner(owner_widget) {
    for (int32_t v = 0; v < kViewCount; ++v) {
        views[v].view = v;
        views[v].owner = this;
    }
}

float DisplayBuffer::InstanceDelay(int32_t view) const {
    if (owner == nullptr || owner->instance == nullptr) return 0.0f;
    const float d = owner->instance->DisplayDelay(view);
    // A NaN, infinite or negative delay counts as no delay, so the clamping in Refresh starts from
    // a finite number.
    return std::isfinite(d) && d > 0.0f ? d : 0.0f;
}

void DisplayView::Refresh() {
    if (owner == nullptr) return;
    const float span = owner->GetInterval();
    const float d = owner->InstanceDelay(view);
    // The window must not reach back more than 10 seconds: a span of 4 with a delay of 8 gives 12,
    // so the delay is cut to 6. A span above 10 gets no delay at all.
    delay = d + span > kMaxLookBack ? std::max(kMaxLookBack - span, 0.0f) : d;
    count = std::min(owner->GetSampleCount(), kMaxDisplaySamples);
    needsMarks = owner->NeedsMarkBuffer();
    markShift = 0;
    if ((owner->owner && owner->owner->type == TYPE_MPX) || count <= 0) return;
    if (!owner->RequestHistory(count, delay)) {
        // Once -1, `fresh` stays -1 through later calls, because the sum below keeps a negative
        // value; it has to be reset from outside this method.
        fresh = -1;
        return;
    }
    owner->CaptureView(view, count, &markShift, delay);
    const int32_t w = owner->TakeNewSamples(view);
    // Added in 64 bits and capped, so a view that is not drawn for long cannot overflow the
    // counter.
    fresh = (w < 0 || fresh < 0) ? -1 : static_cast<int32_t>(std::min<int64_t>(int64_t{fresh} + w, INT32_MAX));
}

void DisplayBuffer::RasterizeView(int32_t view, int32_t W, int32_t H, int32_t first, DisplayScratch& scratch) {
    if (view < 0 || view >= kViewCount) return;
    const DisplayView& dv = views[view];
    const int32_t n = dv.count;
    if (n <= 0) return;
    W = std::min(std::max(W, 0), kCanvasMaxWidth);
    H = std::min(std::max(H, 0), kCanvasMaxHeight);
    first = std::min(std::max(first, 0), n);
    // The window must lie in the work buffers (a failed Reserve leaves them short).
    if (scratch.samples == nullptr || scratch.samplesCapacity < n || scratch.spans == nullptr) return;
    // One mark covers 2^shift samples, so sample i reads mark i >> shift; with a shift of 3,
    // samples 8 to 15 share mark 1.
    const int32_t shift = std::min(std::max(dv.markShift, 0), 3);
    const bool marking = HasMarks() && dv.needsMarks && scratch.marks != nullptr &&
                         scratch.marksCapacity > ((n - 1) >> shift);

    // Columns per sample: 400 columns for 1000 samples give 0.4.
    const float scale = static_cast<float>(W) / static_cast<float>(std::max(n, 1));
    // About a seventh of the height stays free above and below: H = 100 gives margin 14, usable 71
    // and centre row 49.
    const int32_t margin = static_cast<int32_t>(static_cast<float>(H + 1) * 0.14285715f + 0.5f);
    const int32_t usable = (H - 1) - 2 * margin;
    const int32_t centre_row = margin + usable / 2;
    const float centre = static_cast<float>(centre_row);
    const float k = static_cast<float>(usable) / 65536.0f;

    scratch.scroll_x = W + 1 - std::min(static_cast<int32_t>(static_cast<float>(first) * scale + 0.5f) + 4, W);
    // Rounds up to a whole column; the product needs 64 bits. W = 400, first = 900 and n = 1000
    // give column 360.
    scratch.start_data_x =
        static_cast<int32_t>((static_cast<int64_t>(W) * first + n - 1) / static_cast<int64_t>(std::max(n, 1)));
    scratch.ClearSpans(W + 5);

    const float* s = scratch.samples;
    // Starts one sample early so that the first new sample is joined to the part of the curve
    // before it.
    const int32_t p = std::max(first - 1, 0);
    float x_prev = static_cast<float>(p) * scale;
    float y_prev = row_of(centre, k, s[p], static_cast<float>(H + 1) / 2.0f, H);
    bool mark_prev = false;
    float x = x_prev;
    for (int32_t i = first; i < n; ++i) {
        x = static_cast<float>(i) * scale;
        const float y = row_of(centre, k, s[i], static_cast<float>(H - 1) / 2.0f, H);
        const bool marked = marking && scratch.marks[i >> shift] != 0.0f;
        const float dy = y - y_prev;
        const float step = std::max(std::fabs(dy), scale);
        // Neighbours more than one pixel apart are joined by a line. At 16 or more samples per
        // column the joining is skipped and only the samples themselves are plotted.
        if (i != 0 && scale > 0.0625f && step > 1.0f) {
            // A joining line counts as marked only when the samples at both its ends are.
            const bool between_marked = marked && mark_prev;
            float bx = x_prev;
            float by = y_prev;
            const int32_t steps = static_cast<int32_t>(step);
            for (int32_t j = 1; j <= steps; ++j) {
                bx += scale / step;
                by += dy / step;
                scratch.Plot(bx, by, between_marked, H);
            }
        }
        scratch.Plot(x, y, marked, H);
        x_prev = x;
        y_prev = y;
        mark_prev = marked;
    }
}
