// What every hand-written page step uses: the check that a step runs at the
// widget it was written for, and the slider look-up of an earlier widget.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/page_creator.h"

namespace hook_support {

// Stops loudly when a step runs at another widget than the ones it was
// written for (a row moved away from its step).
inline void expect_one_of(const Widget* w, std::initializer_list<int32_t> ids, const char* hook) {
    if (w)
        for (int32_t id : ids)
            if (w->id == id) return;
    std::fprintf(stderr, "pages: hook %s runs at %s, written for %s\n", hook, w ? identifier_name(w->id) : "no widget",
                 identifier_name(*ids.begin()));
    std::abort();
}

// The slider of an earlier row; null when that widget is not a slider or was
// not made.
inline FloatWidget* float_at(PageContext& ctx, int32_t id) {
    return dynamic_cast<FloatWidget*>(ctx.model.GetWidget(id));
}

}  // namespace hook_support
