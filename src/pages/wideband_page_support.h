// Helpers shared by the hand-written steps of the wideband compressor pages.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/hook_support.h"
#include "pages/page_creator.h"

namespace wideband_pages {

using hook_support::expect_one_of;

using hook_support::float_at;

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
