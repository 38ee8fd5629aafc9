// What the BUTTONS page reads and asks of its instance (ButtonsPageHost).
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/parset.h"
#include "instance/instance.h"
#include "model/derived_settings.h"
#include "pages/multiband_copy.h"
#include "settings/preset_recent.h"
#include "settings/preset_store.h"

std::string Instance::SelectedPresetText() const {
    if (!preset_store) return std::string();
    const char* text = preset_store->browserText;
    return std::string(text, strnlen(text, sizeof preset_store->browserText));
}

void Instance::SetSelectedPresetText(const std::string& text) {
    if (!preset_store) return;
    char* out = preset_store->browserText;
    const size_t n = std::min(text.size(), sizeof preset_store->browserText - 1);
    std::memcpy(out, text.data(), n);
    std::memset(out + n, 0, sizeof preset_store->browserText - n);
}

bool Instance::ClearRecentPresets() { return preset_store && clear_recent_presets(*preset_store); }

void Instance::CopyMultibandSettings() {
    if (model) copy_multiband_settings(*model);
}

// The press runs under the action lock and brings the processing up to date
// afterwards; the changed frequencies reach it there.
void Instance::AnswerBandQuestion(int32_t kind, bool yes) {
    if (model) update_band_count(*model, kind, yes, false);
}
