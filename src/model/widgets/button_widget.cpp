/*
 * Turns a press from the browser or from stored text into one call of the button's callback. Both
 * routes end in Press, which asks IsEditable first and then hands the callback to
 * run_under_action_lock. UpdateViewFlags recomputes the per-view flags that IsEditable reads, and
 * changes to them wait in editable_changed until TakeEditableChanged collects them.
 */
#include "model/widgets/button_widget.h"

#include "model/model.h"

ActionLockHost* action_lock_host(ModelHost* instance) {
    return dynamic_cast<ActionLockHost*>(instance);
}

ButtonWidget::ButtonWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = d.type, .label = d.label}),
      callback(d.callback) {
    for (bool& e : editable) e = true;
}

bool ButtonWidget::Press(int32_t view) {
    if (!enabled || !IsEditable(view)) return false;
    // Also true for a button without a function: the lock is still taken and the parameter set
    // still brought up to date.
    return run_under_action_lock(action_lock_host(instance), [&] {
        if (callback.function) callback.function(callback.context, view);
    });
}

void ButtonWidget::UpdateViewFlags() {
    Widget::UpdateViewFlags();
    const uint32_t edit_bits = static_cast<uint32_t>(view_mask >> 32);
    for (int32_t v = 0; v < kViewCount; ++v) {
        const bool on = model && (edit_bits & static_cast<uint32_t>(model->view_value_mask[v])) != 0;
        if (on != editable[v]) {
            editable[v] = on;
            // With the master flag off, IsEditable answers false before and after, so there is no
            // change to report.
            if (editable_master) MarkEditableChanged(v);
        }
    }
}

int32_t ButtonWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    CommandReader reader(numbers, count);
    if (reader.Count() < 1) return 0;
    Press(request.view);  // checks enabled and editable itself
    return 1;
}

bool ButtonWidget::IsEditable(int32_t view) const {
    if (!editable_master) return false;
    if (view >= 0 && !(view < kViewCount && editable[view])) return false;
    return change_allowed;
}

void ButtonWidget::SetEditable(bool on) {
    if (on == editable_master) return;
    editable_master = on;
    MarkEditableChanged(kPassView);
}

void ButtonWidget::MarkEditableChanged(int32_t view) {
    if (view == -1) {
        RaiseAll(editable_changed);
        return;
    }
    if (view >= 0 && view < kViewCount) editable_changed[view] = true;
    editable_changed[kPassView] = true;
}

bool ButtonWidget::TakeEditableChanged(int32_t view) {
    if (view < 0 || view >= kViewCount) return false;
    const bool was = editable_changed[view];
    editable_changed[view] = false;
    return was;
}

bool ButtonWidget::SetFromJson(const WebRequest& request, const char* text) {
    if (!text || text[0] == '\0') return true;
    // Only the exact text "0" is passed over; "00" or "0.0" presses.
    if (text[0] == '0' && text[1] == '\0') return true;
    Press(request.view);
    return true;
}
