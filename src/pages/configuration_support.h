// Steps shared by the creator and the passes of the configuration page.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp/analysis/old_samples_bank.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/passes.h"
#include "model/widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/text_widget.h"

namespace configuration_support {

// The interface preferences ("Show tooltips", "Title bar info") belong to the
// display history bank; null when the pages have no bank (the page's own
// fields then stand alone).
inline InterfacePreferences* preferences(const PassSources* sources) {
    return sources && sources->bank ? &sources->bank->preferences : nullptr;
}

// Product name, version and uptime: texts set again by the creator and by
// passes A and B.
inline void show_fixed_text(Model& model, Widget* w) {
    const char* text = nullptr;
    if (w && w->id == NOSAVEPARAM_SWNAME) text = "Zorvik Kelvora";
    else if (w && w->id == NOSAVEPARAM_SWVERSION) text = "10.75";
    else if (w && w->id == NOSAVEPARAM_SWUPTIME) text = model.uptime_text;
    if (!text) {
        std::fprintf(stderr, "show_fixed_text runs at %d\n", w ? w->id : -1);
        std::abort();
    }
    static_cast<DisplayTextWidget*>(w)->SetFromText(-1, text, false);
}

// A text setting takes a fixed-size text field (terminated within its size).
template <size_t N>
void load_text(Widget* w, const char (&field)[N]) {
    char text[N];
    std::memcpy(text, field, N);
    text[N - 1] = 0;
    static_cast<StringWidget*>(w)->SetTextResetChildren(text);
}

// The language rule: a user's choice of a language other than the first shows
// the translation warning in every view (choosing the first again leaves it
// alone); the first language is the untranslated one, so choosing it puts the
// untranslated labels back, any other loads that language's file from the
// language folder (language_files.h).
void language_rule(Model& model, EnumWidget* choice);

}  // namespace configuration_support
