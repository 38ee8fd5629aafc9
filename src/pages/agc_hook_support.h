// Helpers shared by the hand-written steps of the AGC page groups
// (hooks_agc_*.cpp): the position check every hook makes and the lookups of
// earlier widgets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/page_creator.h"

namespace agc_hooks {

// Stops when a hook runs at another widget than the ones it was written for
// (a row moved away from its hook).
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

// Raises the slider `w` to the value of the earlier slider `floor_id` when it
// lies below it (through SetValue, so the change is queued like any other);
// leaves it alone otherwise.
inline void raise_to(PageContext& ctx, Widget* w, int32_t floor_id) {
    auto* self = dynamic_cast<FloatWidget*>(w);
    if (!self || !ctx.model.GetWidget(floor_id)) return;
    const float floor = static_cast<float>(ctx.Value(floor_id));
    if (self->value < floor) self->SetValue(floor);
}

// The AGC type as read right after its choice was created (1, 2 or 3).
inline int32_t agc_type(const PageContext& ctx) { return static_cast<int32_t>(ctx.Value(PARAM_Agc_Type12)); }

}  // namespace agc_hooks
