// Fuzz target: values from the browser's JSON channel applied to the widgets
// of the Model the program builds (every page), one widget of each type the
// channel takes a value for. Byte 0 chooses the widget type (low five bits,
// the types in the order of their codes) and the road (top three bits): the server's reply for the identifier with the
// value, the value alone then the reply, the value then the store and state
// passes that hand it to the processing, or the value sent twice. Byte 1 is
// the client's view, the rest the value text (cut at the first zero byte).
// What every road must keep: the reply is one valid JSON object, a view that
// may not change the widget leaves its value alone, and a slider's value
// stays a finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_instance.h"
#include "fuzz_json_check.h"
#include "instance/instance_pages.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/web_forms.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/float_widget.h"

namespace {

struct Chosen {
    Model* model = nullptr;
    std::vector<Widget*> widgets;  // one per type the JSON channel takes
};

bool editable_somewhere(const Widget* w) {
    for (int32_t v = 0; v < kViewCount; ++v)
        if (w->IsEditable(v)) return true;
    return false;
}

Chosen& chosen() {
    static Chosen* c = [] {
        auto* made = new Chosen;
        made->model = kvfuzz::built_instance().GetModel();
        Model& model = *made->model;
        for (int32_t type = 0; type < kWidgetTypeCount; ++type) {
            if (!json_channel_supports(type)) continue;
            Widget* pick = nullptr;
            if (type == TYPE_BUTTON) {
                // A press runs the button's function at once: the one taken
                // here only clears the RDS group counters.
                pick = model.GetWidget(PARAM_RDS_RESET_COUNTERS);
            } else {
                for (Widget* w : model.widgets) {
                    if (!w || w->type != type) continue;
                    if (!pick) pick = w;
                    if (editable_somewhere(w)) {
                        pick = w;
                        break;
                    }
                }
            }
            if (pick) made->widgets.push_back(pick);
        }
        if (made->widgets.empty()) std::abort();
        return made;
    }();
    return *c;
}

std::string entry_text(const Widget* w) {
    const char* t = w->GetEntryValueText(0);
    return t ? t : "";
}

// The server's reply for one identifier, checked as the object the client reads.
void reply_for(const WebRequest& request, Widget* w, const char* value) {
    static std::unique_ptr<char[]> reply(new char[kJsonReplySize]);
    reply[0] = '\0';
    append_json_for_identifier(reply.get(), request, w->id, w, value);
    const size_t n = strnlen(reply.get(), kJsonReplySize);
    check(n < static_cast<size_t>(kJsonReplySize));
    // A reply that reached the buffer's end is cut on purpose; any other must parse.
    if (n + 512 < static_cast<size_t>(kJsonReplySize))
        check(kvfuzz::JsonCheck::Valid("{" + std::string(reply.get(), n) + "}"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Chosen& c = chosen();
    Widget* w = c.widgets[(data[0] & 31u) % c.widgets.size()];
    const int32_t road = data[0] >> 5;
    WebRequest request;
    request.view = data[1] % kViewCount;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const char* value = text.c_str();

    // What the value may change: the widget's own value only from a view that
    // may edit it, and a slider's value never into a number that is not finite.
    // Displays (never editable) refresh their own value when asked.
    const bool control = editable_somewhere(w);
    const bool editable = w->IsEditable(request.view);
    const std::string before = entry_text(w);
    auto* slider = dynamic_cast<FloatWidget*>(w);
    const bool finite_before = !slider || std::isfinite(slider->value);
    auto expect_kept = [&] {
        if (control && !editable && w->type != TYPE_BUTTON && w->type != TYPE_PRESETS) check(entry_text(w) == before);
        if (slider && finite_before) check(std::isfinite(slider->value));
    };

    switch (road) {
    case 0:
    case 1:
        reply_for(request, w, value);
        expect_kept();
        break;
    case 2:
    case 3:
        w->SetFromJson(request, value);
        expect_kept();
        reply_for(request, w, nullptr);
        break;
    case 4:
    case 5:
        w->SetFromJson(request, value);
        expect_kept();
        instance_pages_store_to_parset(*c.model);
        instance_pages_update_enable_states(*c.model);
        reply_for(request, w, nullptr);
        break;
    default:
        reply_for(request, w, value);
        reply_for(request, w, value);
        expect_kept();
        break;
    }
    (void)w->GetValueText(request.view, 0);
    (void)w->GetShortValueText();
    return 0;
}
