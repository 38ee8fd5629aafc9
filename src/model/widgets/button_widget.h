// ButtonWidget: a push button without a value. Pressing it in the browser runs
// a function of the system (clear the recent presets, reset counters, copy one
// multiband's settings to the other, export a language, ...).
//
// A press runs its function under the parameter set's action lock, so that it
// never interleaves with another high-level action on the same parameter set,
// and then brings the parameter set up to date from the Model. When the lock
// cannot be had within its time limit the press is dropped: the function does
// not run unlocked.
#pragma once

#include <cstdint>

#include "model/widget.h"
#include "model/widget_types.h"

class ModelHost;

// What a press needs of the processing instance beyond ModelHost. The instance
// that owns the Model implements it next to ModelHost (a press finds it with a
// cast from the widget's ModelHost):
//   LockAction            ParSet::LockAction: the parameter set's recursive
//                         action mutex within 1,000 ms; false (lock not held)
//                         after the time-out, which it reports itself.
//   UnlockAction          ParSet::UnlockAction.
//   UpdateParSetFromModel Instance::UpdateParSetFromModel.
class ActionLockHost {
public:
    virtual ~ActionLockHost() = default;
    virtual bool LockAction() = 0;
    virtual void UnlockAction() = 0;
    virtual void UpdateParSetFromModel() = 0;
};

// The action host of a Model's instance, or null when the instance does not
// provide one.
ActionLockHost* action_lock_host(ModelHost* instance);

// Runs action() under the action lock of host, then brings the parameter set
// up to date, then releases the lock (also when either step throws). Returns
// false without running anything when there is no host or the lock was not
// obtained. Shared by every press (buttons, dialog buttons).
template <typename Action>
bool run_under_action_lock(ActionLockHost* host, Action&& action) {
    if (!host || !host->LockAction()) return false;
    struct Unlock {
        ActionLockHost* host;
        ~Unlock() { host->UnlockAction(); }
    } unlock{host};
    action();
    host->UpdateParSetFromModel();
    return true;
}

// A button's function: called with its context and the view the press came
// from. The result is not used.
using ButtonFunction = int32_t (*)(void* context, int32_t view);

struct ButtonCallback {
    void* context = nullptr;      // not owned; must outlive the button
    ButtonFunction function = nullptr;
};

class ButtonWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t type = TYPE_BUTTON;
        const char* label = nullptr;
        ButtonCallback callback = {};  // none: a press runs nothing
    };

    ButtonWidget(Model* model, const Desc& desc);

    // Presses the button for a view: nothing when the button is disabled or not
    // editable in the view. Otherwise runs the callback under the action lock and
    // updates the parameter set. Returns whether the callback ran.
    bool Press(int32_t view);

    // ---- Widget operations ------------------------------------------------------------
    // Editable flags from the high 32 bits of the view mask and the Model's
    // editable masks.
    void UpdateViewFlags() override;
    // Any number presses the button (when enabled and editable); the numbers are
    // consumed either way. No number: 0.
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    // The master flag, for a view >= 0 also the view's flag, and the interface
    // override's change permission.
    bool IsEditable(int32_t view) const override;
    void SetEditable(bool on) override;
    // View -1: all 12 flags; view 11: flag 11; another view: its flag and flag 11.
    void MarkEditableChanged(int32_t view) override;
    bool TakeEditableChanged(int32_t view) override;
    // A null or empty text or the text "0" does nothing; any other text presses.
    bool SetFromJson(const WebRequest& request, const char* text) override;

    // ---- Fields ------------------------------------------------------------------------
    ButtonCallback callback;
    bool editable_master = true;
    bool editable[kViewCount];
    bool editable_changed[kViewCount] = {};
};
