// Helpers shared by the hand-written steps of the AGC page groups
// (hooks_agc_*.cpp): the position check every hook makes and the lookups of
// earlier widgets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/hook_support.h"
#include "pages/page_creator.h"

namespace agc_hooks {

using hook_support::expect_one_of;

using hook_support::float_at;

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
