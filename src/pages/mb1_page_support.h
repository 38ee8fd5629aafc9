// Helpers shared by the hand-written steps of the Multiband Compressor 1 pages
// (hooks_multiband1_*.cpp): the position checks of the hooks, the type and band
// count read from the main page, and the slider look-ups.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/hook_support.h"
#include "pages/page_creator.h"

namespace mb1_pages {

using hook_support::expect_one_of;

// The band index of a band row; aborts unless the widget is band i of one of
// the families (band-0 identifiers) the hook was written for. Returns which
// family matched (index into `bases`).
inline int32_t expect_band_row(const Widget* w, const RowPos& at, std::initializer_list<int32_t> bases,
                               const char* hook) {
    if (w && at.loop_depth == 1) {
        int32_t k = 0;
        for (int32_t base : bases) {
            if (w->id == base + at.loop[0]) return k;
            ++k;
        }
    }
    std::fprintf(stderr, "pages: hook %s runs at %s, written for the bands of %s\n", hook,
                 w ? identifier_name(w->id) : "no widget", identifier_name(*bases.begin()));
    std::abort();
}

// A stand-alone step: aborts unless the last widget made is `id_name`.
inline void expect_after(const PageContext& ctx, const char* id_name, const char* hook) {
    if (!ctx.made.empty() && std::strcmp(ctx.made.back().row->id_name, id_name) == 0) return;
    std::fprintf(stderr, "pages: hook %s does not follow %s\n", hook, id_name);
    std::abort();
}

using hook_support::float_at;

// A slider that exists and stands between its end texts (not "off", "unlimited").
inline bool within_limits(PageContext& ctx, int32_t id) {
    FloatWidget* f = float_at(ctx, id);
    return f && f->IsWithinLinkedLimits();
}

inline void set_factor(Widget* w, double factor) {
    static_cast<FloatWidget*>(w)->SetDisplayFactor(static_cast<float>(factor));
}

// t: the compressor type of the main page (1 old, 2 new, 3 adaptive).
inline int32_t type_of(PageContext& ctx) { return static_cast<int32_t>(ctx.Value(PARAM_Multiband34_Type12)); }
// n: the band count of the main page.
inline int32_t bands_of(PageContext& ctx) { return static_cast<int32_t>(ctx.Value(PARAM_Multiband3_Bands)); }
// c_b: band i is in use with one of the new types.
inline bool band_in_use_new(PageContext& ctx, int32_t i) { return type_of(ctx) != 1 && i < bands_of(ctx); }

// q: the quick aggressiveness, at least 0.01; 1 when that widget does not exist.
inline double quick_aggressiveness(PageContext& ctx) {
    if (!ctx.model.GetWidget(PARAM_QUICK_Aggressiveness)) return 1.0;
    const double v = ctx.Value(PARAM_QUICK_Aggressiveness);
    return v < 0.01 ? 0.01 : v;
}

// k: the release factor of the "Hotter" value a, 1 / a; 100 below 0.01.
inline double hotter_release_factor(PageContext& ctx) {
    const double a = ctx.Value(PARAM_Multiband3_TotalMultiplier);
    return a < 0.01 ? 100.0 : 1.0 / a;
}

}  // namespace mb1_pages
