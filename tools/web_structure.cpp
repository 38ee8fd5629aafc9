// Writes the browser application's structure file: every page of the Model
// with its depth, its title and the identifiers of its widgets, in creation
// order. The file is made at build time from the Model the program builds,
// so the pages the browser offers cannot drift from the settings model.
//
//   kelvora-web-structure OUT.json
//
// Schema:
//   { "pages": [ { "id": <sub-level widget>, "depth": 0..4, "parent": <page id or -1>,
//                  "title": "<English label>", "widgets": [<id>, ...] }, ... ],
//     "top": [<id>, ...],
//     "overview": {"id": <heading>, "title": "<English label>", "widgets": [<id>, ...]},
//     "special": {"help": <help box>, "presets": <preset list>, "cpu": <CPU load meter>} }
// A page may also carry
//   "tags": {"<widget id>": "<text>", ...}: for the widgets whose label another
//           widget of the page shares, what tells them apart (from their
//           settings names: "Band 3", "Input", "HPF"); the application shows
//           it where rows with the same label are shown together;
//   "switch": <id>: the module switch that enables most of the page's
//           controls (found by turning each switch over in the model built
//           here), for the note the page shows while all its controls are off.
//   "notes": {"<widget id>": "<text>", ...}: for the settings that cannot act
//           as things stand, the note the page shows beside the value while
//           none of its conditions holds ("Acts only while: ...", "No effect
//           in this edition"; settings/effect_notes.h), in English.
// A page's widgets are those after its sub-level widget up to the next
// sub-level widget (of any depth); pages nested in it follow it with a greater
// depth and name it as their parent. "top" holds the widgets before the first
// page (dialogs, the help box, status widgets). Among them is the overview
// area of the main view (the input waveform and the BS.412 displays), which
// belongs to no page: "overview" names its heading and the widgets after it
// that share the heading's views, for the application to show as a page of
// its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_globals.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "instance/instance_pages.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/page_widget.h"
#include "settings/effect_notes.h"

namespace {

void append_json_text(std::string& out, const char* text) {
    out += '"';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", *p);
            out += escaped;
        } else {
            out += static_cast<char>(*p);
        }
    }
    out += '"';
}

std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_number(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The part of each settings name that the others do not share: the words
// between the common first and the common last words (case ignored), with
// brackets and dashes around it taken off. A number after "band", or any
// number of a processing setting, reads "Band N". Empty when a name is
// missing or two widgets would get the same text.
std::vector<std::string> telling_parts(const std::vector<std::string>& names, const std::vector<bool>& processing) {
    std::vector<std::vector<std::string>> words;
    for (const std::string& n : names) {
        words.push_back(words_of(n.c_str()));
        if (words.back().empty()) return {};
    }
    size_t shortest = words[0].size();
    for (const auto& w : words) shortest = std::min(shortest, w.size());
    // Word `at` counted from the front (or from the back) is the same in every name.
    auto shared = [&words](size_t at, bool from_back) {
        const auto word = [&](const std::vector<std::string>& w) { return lower(w[from_back ? w.size() - 1 - at : at]); };
        for (const auto& w : words)
            if (word(w) != word(words[0])) return false;
        return true;
    };
    size_t head = 0, tail = 0;
    while (head < shortest && shared(head, false)) ++head;
    while (head + tail < shortest && shared(tail, true)) ++tail;
    std::vector<std::string> out;
    for (size_t k = 0; k < words.size(); ++k) {
        const auto& w = words[k];
        std::string part;
        for (size_t i = head; i + tail < w.size(); ++i) part += (part.empty() ? "" : " ") + w[i];
        while (!part.empty() && (part.front() == '(' || part.front() == '-' || part.front() == ' ')) part.erase(0, 1);
        while (!part.empty() && (part.back() == ')' || part.back() == '-' || part.back() == ' ')) part.pop_back();
        // A text that does not read as a short name (a sentence, a format's
        // "%%", a bracket left open) tells nothing.
        if (part.empty() || part.size() > 28 || part.find('%') != std::string::npos ||
            std::count(part.begin(), part.end(), '(') != std::count(part.begin(), part.end(), ')'))
            return {};
        const bool after_band = head > 0 && lower(w[head - 1]) == "band";
        if (is_number(part) && (after_band || processing[k])) part = "Band " + part;
        for (const std::string& other : out)
            if (other == part) return {};
        out.push_back(part);
    }
    return out;
}

bool is_control(const Widget* w) {
    const int32_t t = w->GetWebType();
    return t != WEBTYPE_HEADER && t != WEBTYPE_SUBLEVEL;
}

struct Page {
    int32_t id;
    int32_t depth;
    int32_t parent;
    std::string title;
    std::vector<int32_t> widgets;
};

// The pages in model order with their widgets, and the widgets before the
// first page (`top`).
void collect_pages(const Model& model, std::vector<Page>& pages, std::vector<int32_t>& top) {
    std::vector<int32_t> open;  // the page of each depth along the current path
    for (const Widget* w : model.widgets) {
        if (!w || w->id < 0) continue;
        if (w->type == TYPE_SUBLEVEL) {
            const auto* s = static_cast<const SubLevelWidget*>(w);
            const int32_t depth = s->GetDepth();
            while (static_cast<int32_t>(open.size()) > depth) open.pop_back();
            const int32_t parent = open.empty() ? -1 : open.back();
            while (static_cast<int32_t>(open.size()) < depth) open.push_back(parent);
            open.push_back(w->id);
            pages.push_back({w->id, depth, parent, w->english_label, {}});
            // The page's own entry lists it too, so that its parent shows the
            // link and the page itself its title.
            if (pages.size() > 1) {
                for (auto it = pages.rbegin() + 1; it != pages.rend(); ++it) {
                    if (it->id == parent) {
                        it->widgets.push_back(w->id);
                        break;
                    }
                }
            }
            continue;
        }
        (pages.empty() ? top : pages.back().widgets).push_back(w->id);
    }

}

// What tells rows with one label apart, per page.
std::vector<std::map<int32_t, std::string>> label_tags(const Model& model, const std::vector<Page>& pages) {
    int32_t audio_first = -1, audio_end = -1;
    for (size_t k = 0; k < model.widgets.size(); ++k) {
        const Widget* w = model.widgets[k];
        if (w && w->id == ID_BEGIN_AUDIO_START) audio_first = static_cast<int32_t>(k);
        if (w && w->id == ID_BEGIN_AUDIO_END) audio_end = static_cast<int32_t>(k);
    }
    std::vector<std::map<int32_t, std::string>> tags(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        std::map<std::string, std::vector<const Widget*>> by_label;
        for (int32_t id : pages[i].widgets) {
            const Widget* w = model.GetWidget(id);
            if (w && is_control(w) && w->english_label[0]) by_label[w->english_label].push_back(w);
        }
        for (const auto& [label, group] : by_label) {
            if (group.size() < 2) continue;
            std::vector<std::string> names;
            std::vector<bool> processing;
            for (const Widget* w : group) {
                names.push_back(w->GetSettingName(0) ? w->GetSettingName(0) : "");
                const int32_t at = model.index_by_id[w->id];
                processing.push_back(at > audio_first && at < audio_end);
            }
            const std::vector<std::string> parts = telling_parts(names, processing);
            for (size_t k = 0; k < parts.size(); ++k) tags[i][group[k]->id] = parts[k];
        }
    }
    return tags;
}

// The module switch of each page (-1: none): every switch is turned over
// once, and the controls whose enabled state follows it are noted.
std::vector<int32_t> page_switches(Model& m, const std::vector<Page>& pages) {
    std::vector<int32_t> page_switch(pages.size(), -1);
    // The enabled states read the processing settings as well as the
    // widgets: a switch goes through the store pass first.
    auto enabled_now = [&m]() {
        instance_pages_store_to_parset(m);
        instance_pages_update_enable_states(m);
        std::vector<bool> on(m.widgets.size());
        for (size_t k = 0; k < m.widgets.size(); ++k) on[k] = m.widgets[k] && m.widgets[k]->IsEffectivelyEnabled();
        return on;
    };
    std::vector<bool> shown(m.widgets.size());
    for (size_t k = 0; k < m.widgets.size(); ++k) shown[k] = m.widgets[k] && m.widgets[k]->IsShown();
    const std::vector<bool> base = enabled_now();
    std::vector<size_t> best(pages.size(), 0);
    for (Widget* w : m.widgets) {
        if (!w || w->GetWebType() != WEBTYPE_BOOL_SWITCH) continue;
        auto* b = static_cast<BoolWidget*>(w);
        const uint8_t was = b->value;
        b->SetValue(was ? 0 : 1);
        const std::vector<bool> turned = enabled_now();
        b->SetValue(was);
        for (size_t i = 0; i < pages.size(); ++i) {
            size_t controls = 0, following = 0;
            for (int32_t id : pages[i].widgets) {
                const Widget* x = m.GetWidget(id);
                if (!x || !is_control(x) || x == w) continue;
                const int32_t at = m.index_by_id[id];
                if (!shown[at]) continue;
                ++controls;
                if (base[at] != turned[at]) ++following;
            }
            // The switch that enables most of the page, at least a
            // quarter of what it shows.
            if (following > best[i] && 4 * following >= controls) {
                best[i] = following;
                page_switch[i] = w->id;
            }
        }
    }
    enabled_now();
    return page_switch;
}

// The overview area: the run of widgets after its heading with the same
// views.
std::vector<int32_t> overview_widgets(const Model& model, const std::vector<int32_t>& top) {
    std::vector<int32_t> overview;
    const Widget* overview_heading = model.GetWidget(ID_GLOBAL_OVERVIEW);
    for (size_t k = 0; overview_heading && k < top.size(); ++k) {
        if (top[k] != ID_GLOBAL_OVERVIEW) continue;
        for (size_t j = k + 1; j < top.size(); ++j) {
            const Widget* w = model.GetWidget(top[j]);
            if (!w || w->view_mask != overview_heading->view_mask) break;
            overview.push_back(top[j]);
        }
        break;
    }
    return overview;
}

// The structure as JSON.
std::string structure_json(const Model& model, const std::vector<Page>& pages, const std::vector<int32_t>& top,
                           const std::vector<std::map<int32_t, std::string>>& tags,
                           const std::vector<int32_t>& page_switch, const std::vector<int32_t>& overview,
                           const effect_notes::Notes& notes) {
    const Widget* overview_heading = model.GetWidget(ID_GLOBAL_OVERVIEW);
    std::string out = "{\"pages\": [\n";
    for (size_t i = 0; i < pages.size(); ++i) {
        const Page& p = pages[i];
        out += "{\"id\": " + std::to_string(p.id) + ", \"depth\": " + std::to_string(p.depth) +
               ", \"parent\": " + std::to_string(p.parent) + ", \"title\": ";
        append_json_text(out, p.title.c_str());
        out += ", \"widgets\": [";
        for (size_t k = 0; k < p.widgets.size(); ++k) {
            if (k) out += ",";
            out += std::to_string(p.widgets[k]);
        }
        out += "]";
        if (!tags[i].empty()) {
            out += ", \"tags\": {";
            bool first = true;
            for (const auto& [id, text] : tags[i]) {
                out += (first ? "\"" : ", \"") + std::to_string(id) + "\": ";
                append_json_text(out, text.c_str());
                first = false;
            }
            out += "}";
        }
        if (page_switch[i] >= 0) out += ", \"switch\": " + std::to_string(page_switch[i]);
        bool first_note = true;
        for (const int32_t id : p.widgets) {
            if (!notes.Of(id)) continue;
            out += (first_note ? ", \"notes\": {\"" : ", \"") + std::to_string(id) + "\": ";
            append_json_text(out, notes.EnglishText(id).c_str());
            first_note = false;
        }
        if (!first_note) out += "}";
        out += i + 1 < pages.size() ? "},\n" : "}\n";
    }
    out += "],\n\"top\": [";
    for (size_t k = 0; k < top.size(); ++k) {
        if (k) out += ",";
        out += std::to_string(top[k]);
    }
    out += "],\n";
    if (!overview.empty()) {
        out += "\"overview\": {\"id\": " + std::to_string(ID_GLOBAL_OVERVIEW) + ", \"title\": ";
        append_json_text(out, overview_heading->english_label);
        out += ", \"widgets\": [";
        for (size_t k = 0; k < overview.size(); ++k) {
            if (k) out += ",";
            out += std::to_string(overview[k]);
        }
        out += "]},\n";
    }
    // The widgets the application shows on every page.
    out += "\"special\": {\"help\": " + std::to_string(ID_KvHelpBox) +
           ", \"presets\": " + std::to_string(ID_ENUMACTION_PRESETBREVAN) +
           ", \"cpu\": " + std::to_string(ID_CPU_ACTUAL) + "}}\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelvora-web-structure OUT.json\n");
        return 2;
    }
    // The build makes its folders under HOME: a private one, removed after.
    char home[] = "/tmp/kv-web-structure-XXXXXX";
    if (!mkdtemp(home)) {
        std::perror("mkdtemp");
        return 2;
    }
    setenv("HOME", home, 1);
    engine_globals_acquire();
    Instance* instance = new Instance();
    InstanceBuildOptions options;
    options.with_codec = false;
    if (!instance->Build(options) || !instance->model) {
        std::fprintf(stderr, "Error: the settings model could not be built.\n");
        return 2;
    }
    const Model& model = *instance->model;

    std::vector<Page> pages;
    std::vector<int32_t> top;
    collect_pages(model, pages, top);
    const std::vector<std::map<int32_t, std::string>> tags = label_tags(model, pages);
    const std::vector<int32_t> page_switch = page_switches(*instance->model, pages);
    const std::vector<int32_t> overview = overview_widgets(model, top);
    effect_notes::Notes notes;
    notes.Build(*instance->model);
    const std::string out = structure_json(model, pages, top, tags, page_switch, overview, notes);

    // An unchanged structure leaves the file and its time as they are, so the
    // web files built from it are not made and compiled again.
    {
        std::string old;
        if (std::FILE* in = std::fopen(argv[1], "rb")) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) old.append(buf, n);
            std::fclose(in);
        }
        if (old == out) {
            std::error_code ignored;
            std::filesystem::remove_all(home, ignored);
            std::_Exit(0);
        }
    }
    const std::string temporary = std::string(argv[1]) + ".tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    const bool ok = f && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (f && std::fclose(f) != 0) return 2;
    if (!ok || std::rename(temporary.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "Error: could not write %s\n", argv[1]);
        return 2;
    }
    std::fprintf(stderr, "%zu pages, %zu widgets before the first page (%zu in the overview area)\n", pages.size(),
                 top.size(), overview.size());
    // The process ends here: the instance's threads and folders go with it.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    std::_Exit(0);
}
