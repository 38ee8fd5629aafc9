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
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_globals.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/page_widget.h"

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

    struct Page {
        int32_t id;
        int32_t depth;
        int32_t parent;
        std::string title;
        std::vector<int32_t> widgets;
    };
    std::vector<Page> pages;
    std::vector<int32_t> top;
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

    // The overview area: its heading and the run of widgets after it with the
    // same views.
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
        out += i + 1 < pages.size() ? "]},\n" : "]}\n";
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
