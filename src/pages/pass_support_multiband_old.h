// Pass rules of the old multiband compressor pages (data/pages/multiband_old.tsv).
// OM, the old compressor's switch enabled and on, is read once per run at the
// page widget (before the switch's own row: its enabled state as the previous
// run left it) and kept in the group's locals (L.om) for the rules after it.
#pragma once

#include "model/identifiers.h"
#include "pages/pass_api.h"

struct multiband_old_pass_locals {
    bool om = false;  // OM
};

namespace mbold {

// "Enable Hear and Difference/Monitor buttons" (on without that widget).
inline bool hear_buttons(const PassContext& ctx) {
    return !ctx.model.GetWidget(PARAM_GUI_enable_hear_and_difference) ||
           ctx.val(PARAM_GUI_enable_hear_and_difference) != 0.0;
}

// The enabled flag of a widget as it stands.
inline bool enabled_of(const PassContext& ctx, int32_t id) {
    const Widget* w = ctx.model.GetWidget(id);
    return w && w->enabled;
}

}  // namespace mbold
