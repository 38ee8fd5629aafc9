// The browser application's own texts (see page_texts.h).
#include "web/page_texts.h"

#include "model/model.h"
#include "model/translation.h"
#include "model/web_forms.h"

const char* const kPageTexts[] = {
    // Questions before an action that replaces many settings at once.
    "Cancel",
    "Continue",
    "This replaces many settings of the processing on air at once.",
    // The main screen.
    "Gain reduction",
    "Final limiter",
    // Texts of the model that the main screen uses as well.
    "Input",
    "Output",
    "Loudness",
    "Peak",
    "Multiband",
    "Clipper",
    "Bass",
    "Stream",
    "On",
    "Off",
    "Warnings",
    "No warnings",
    "Preset on air",
    "Unsaved changes",
    "No unsaved changes",
    // A view that gets no updates.
    "Not updating",
    "This view gets no new values from the server: the figures shown are old.",
    "The server serves eight views at once and another view has taken this one's place. Show this view to take a place again.",
    nullptr,
};

std::string page_texts_declaration(Model& model) {
    const TranslationTable& table = model.Translations();
    std::string out = "const PAGE_TEXTS = {";
    for (int i = 0; kPageTexts[i]; ++i) {
        std::string shown;
        table.TranslateToString(shown, kPageTexts[i], true);
        if (shown.empty()) shown = kPageTexts[i];
        if (i) out += ", ";
        out += '"';
        append_json_escaped(out, kPageTexts[i]);
        out += "\": \"";
        append_json_escaped(out, shown);
        out += '"';
    }
    out += "};\n";
    return out;
}
