// Small helpers shared by the hand-written steps of the Multiband Compressor 2
// sub-pages (hooks_multiband5_*.cpp).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/hook_support.h"
#include "pages/page_creator.h"

namespace mb5_steps {

// The band index of a loop row's widget; stops the program when the hook runs
// at another row than the family (base + band) it was written for.
inline int band_of(const Widget* w, const RowPos& at, int32_t base, const char* hook) {
    const int band = at.loop_depth ? at.loop[at.loop_depth - 1] : -1;
    if (!w || band < 0 || w->id != base + band) {
        std::fprintf(stderr, "pages: hook %s runs at %s, written for %s + band\n", hook,
                     w ? identifier_name(w->id) : "no widget", identifier_name(base));
        std::abort();
    }
    return band;
}

inline void expect_at(const Widget* w, int32_t id, const char* hook) {
    if (!w || w->id != id) {
        std::fprintf(stderr, "pages: hook %s runs at %s, written for %s\n", hook,
                     w ? identifier_name(w->id) : "no widget", identifier_name(id));
        std::abort();
    }
}

using hook_support::float_at;

inline void set_factor(Widget* w, double factor) {
    static_cast<FloatWidget*>(w)->SetDisplayFactor(static_cast<float>(factor));
}

// The slider exists and stands between its end texts.
inline bool within_limits(PageContext& ctx, int32_t id) {
    FloatWidget* f = float_at(ctx, id);
    return f && f->IsWithinLinkedLimits();
}

// The band count n and the compressor type of the main page.
inline int bands(PageContext& ctx) { return static_cast<int>(ctx.Value(PARAM_Multiband5_Bands)); }
inline bool adaptive(PageContext& ctx) {
    const int t = static_cast<int>(ctx.Value(PARAM_Multiband55_Type12));
    return t == 3 || t == 7;
}

// The larger of the widget's value and the value of `floor_id` (the floor's
// value when they are equal).
inline void raise_to(PageContext& ctx, Widget* w, int32_t floor_id) {
    auto* f = static_cast<FloatWidget*>(w);
    const float floor = static_cast<float>(ctx.Value(floor_id));
    const float own = f->value;
    f->SetValue(own > floor ? own : floor);
}

}  // namespace mb5_steps
