// Helpers shared by the hand-written steps of the wideband compressor pages.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/page_creator.h"

namespace wideband_pages {

// Stops loudly when a hook runs at another widget than the ones it was written for.
inline void expect_one_of(const Widget* w, std::initializer_list<int32_t> ids, const char* hook) {
    if (w)
        for (int32_t id : ids)
            if (w->id == id) return;
    std::fprintf(stderr, "pages: hook %s runs at %s, written for %s\n", hook, w ? identifier_name(w->id) : "no widget",
                 identifier_name(*ids.begin()));
    std::abort();
}

inline FloatWidget* float_at(PageContext& ctx, int32_t id) {
    return dynamic_cast<FloatWidget*>(ctx.model.GetWidget(id));
}

// The slider exists and its value is not at one of its "off" ends.
inline bool within_limits(PageContext& ctx, int32_t id) {
    FloatWidget* f = float_at(ctx, id);
    return f && f->IsWithinLinkedLimits();
}

// Compressor type: 1 digital, 2 analog, 3 adaptive.
inline int32_t compressor_type(const PageContext& ctx) {
    return static_cast<int32_t>(ctx.Value(PARAM_Singleband2_Type12));
}

// Raises a slowdown gate to its freeze level when it lies at or below it.
inline void raise_to(PageContext& ctx, Widget* w, int32_t freeze_id) {
    auto* gate = static_cast<FloatWidget*>(w);
    const float freeze = static_cast<float>(ctx.Value(freeze_id));
    gate->SetValue(gate->value > freeze ? gate->value : freeze);
}

}  // namespace wideband_pages
