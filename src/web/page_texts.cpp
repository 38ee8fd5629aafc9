// The browser application's own texts (see page_texts.h).
#include "web/page_texts.h"

#include <cstdint>
#include <cstdio>

#include "model/model.h"
#include "model/translation.h"
#include "model/web_forms.h"

// Turns a fixed list of English texts into two JavaScript constants: an object that maps each text
// to its translation, and a hash of that object. page_texts_declaration builds the object once and
// passes the same string to page_texts_mark, so both constants come from one reading of the
// translation table. The English text is the lookup key, the object's key and the fallback at
// once, so rewording an entry changes all three. The closing nullptr is what ends the loop over
// the list.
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
    // The bar and the connection's state.
    "Pages",
    "CPU load",
    "About",
    "connecting",
    "live",
    "live (POST)",
    "reconnecting",
    "offline",
    "new session",
    // Controls of the pages ("%s" stands for a name the page puts in).
    "Help",
    "Close",
    "OK",
    "Page",
    "Back to the stored value",
    "Not taken: no number the setting accepts",
    "Every setting of this page is greyed: with the current settings it has no effect (it needs a mode or a stage that other settings leave off).",
    "Nothing on this page is in use with the current settings.",
    "The module",
    "%s is off, so the settings of this page have no effect.",
    "Turn it on",
    // The preset list.
    "Presets",
    "Load",
    "Delete",
    "Load the preset \"%s\"?",
    "Delete the preset \"%s\"?",
    "Loaded: %s",
    "Not loaded: changes need the password",
    "Could not load requested preset",
    "Saved",
    "Could not save the preset",
    "Deleted",
    "Could not delete the preset",
    "Name",
    "Author",
    "Description",
    "Save as preset",
    "Save settings",
    "Write the settings into the settings file the program was started with (-s)",
    "Settings not saved: no answer from the program",
    "Upload preset",
    "Compare",
    "(choose a preset)",
    "Choose the preset %s first",
    "Compare presets A and B: each click loads its preset in place of the settings on air. Go on?",
    "On air: %s (%s)",
    // The password for changes.
    "Password for changes",
    "Unlock",
    "Locked",
    "Unlocked",
    "Wrong password",
    nullptr,
};

std::string page_texts_object(Model& model) {
    const TranslationTable& table = model.Translations();
    std::string out = "{";
    for (int i = 0; kPageTexts[i]; ++i) {
        std::string shown;
        table.TranslateToString(shown, kPageTexts[i], true);
        // An empty translation falls back to the English text, so the page is not given an empty
        // caption.
        if (shown.empty()) shown = kPageTexts[i];
        if (i) out += ", ";
        out += '"';
        // Key and value are both escaped, since texts such as the question before loading a preset
        // hold quotation marks that would otherwise end the string early.
        append_json_escaped(out, kPageTexts[i]);
        out += "\": \"";
        append_json_escaped(out, shown);
        out += '"';
    }
    out += "}";
    return out;
}

std::string page_texts_mark(const std::string& object) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    // The byte is taken as unsigned, because a sign-extended character above 0x7F would also
    // change the upper bits of h. The multiplication wraps modulo 2^64, which the hash relies on.
    for (unsigned char c : object) h = (h ^ c) * 1099511628211ull;
    // Room for sixteen hex digits and the closing zero; padding with zeros keeps the mark at one
    // length.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string page_texts_declaration(Model& model) {
    const std::string object = page_texts_object(model);
    return "const PAGE_TEXTS = " + object + ";\nconst PAGE_TEXTS_MARK = \"" + page_texts_mark(object) + "\";\n";
}
