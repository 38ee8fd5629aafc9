// The creator of the processing pages: one generic function makes a widget from
// its PageRow; the generated code of each page group (from data/pages/*.tsv)
// calls it row by row, with the group's loops, visibility expressions and
// hooks around it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/passes.h"
#include "model/text_record.h"
#include "pages/page_row.h"
#include "pages/config_fields.h"
#include "pages/processing_fields.h"

struct DspSettings;
class OptionList;
class Widget;

// View mask of every processing widget (bits 3 and 35); rows of other pages
// give their own (views=).
constexpr uint64_t kProcessingViews = 0x800000008ull;
// View mask of the section markers.
constexpr uint64_t kMarkerViews = 0x200000002ull;

// What the pages read when they are built (and the passes afterwards):
// S, P, C and "Show deprecated settings".
using PageSources = PassSources;

class PageContext {
public:
    PageContext(Model& model, ModelPassDriver& passes, const PageSources& sources, uint32_t& index,
                TextRecord& section);

    Model& model;
    ModelPassDriver& passes;
    PageSources sources;
    uint32_t& index;       // running creation index
    TextRecord& section;   // scratch section record
    bool taken_any = false;  // OR of the changed flags taken by `takechanged` rows
    // Locals one group's creator hands to later groups (a `let=` read with
    // `@uses` in data/pages; slots given by the generator).
    int32_t shared_lets[8] = {};
    // The row and loop index of every widget made, in creation order.
    struct Made {
        const PageRow* row;
        int32_t band;
    };
    std::vector<Made> made;

    DspSettings& S() { return *sources.settings; }
    ProcessingFields& P() { return *sources.fields; }
    ConfigFields& C() { return *sources.config; }

    // Steps 1-6 of one widget and the follow-ups the row's flags name. `band`
    // is the loop index (-1 outside loops); `start` the start value read from
    // the bound field; `bound` the field's address (curve editors).
    Widget* Create(const PageRow& row, const RowPos& at, double start, void* bound);

    // Value of an earlier widget in the units of its settings field (a
    // slider's value, a choice's value, a switch's 0 or 1); 0 when there is
    // no such widget. This is val(ID) of the data files.
    double Value(int32_t id) const;
    // Earlier widget is effectively enabled and its value is not 0.
    bool On(int32_t id) const;
    // The same value of a widget just made, as int (let=NAME).
    int32_t ValueInt(Widget* w) const;
};

// A hand-written step the data names with hook=NAME.
using PageHook = void (*)(PageContext& ctx, Widget* w, const PageRow& row, const RowPos& at);
// One row of a hooks file's table (hooks_<group>.cpp): a hook and the name the
// page rows give it.
struct PageHookEntry {
    const char* name;
    PageHook hook;
};
PageHook find_page_hook(const char* name);

// Option lists of the processing pages (data/pages/options.tsv); null when unknown.
OptionList* find_page_option_list(const char* name);

struct FieldManifestEntry;
// The field manifest of a group: one entry per bound row instance (loops
// expanded, bands= filters applied), fields over the given S, P and C.
using GroupManifest = void (*)(DspSettings& S, ProcessingFields& P, ConfigFields& C,
                               std::vector<FieldManifestEntry>& out);

// One generated page group.
struct GeneratedGroup {
    const char* name;
    const PageRow* rows;
    int32_t row_count;
    int32_t stated_count;      // widgets the group creates
    void (*create)(PageContext& ctx);
    const PageGroup* passes;   // walks of the group (null walks: stepped over)
    GroupManifest manifest;    // its bound fields
};
const GeneratedGroup* generated_groups();
int32_t generated_group_count();

// One step of the Model's page list (data/pages/groups.txt), in creation order.
struct PageListStep {
    enum Kind : uint8_t {
        Group,        // create generated_groups()[group]
        Marker,       // create the section marker of `marker`; walked by `walks`
        SettingsEnd,  // the total settings range ends here (Model::settings_widget_count)
        Language,     // language load without folder and name: English labels again
    };
    Kind kind;
    int32_t group;
    const PageRow* marker;
    const PageGroup* walks;
};
const PageListStep* generated_page_list();
int32_t generated_page_list_count();

// Empties the Model's translation table and puts the untranslated label back
// on every widget made so far.
void reload_untranslated_labels(Model& model);

// Intended duplicates the data files declare with @dup, across all groups:
// identifier names, and pairs "section settings name|long name".
struct DeclaredDuplicates {
    const char* const* identifiers;
    int32_t identifier_count;
    const char* const* names;
    int32_t name_count;
};
DeclaredDuplicates declared_duplicates();

// Model::CreateAllPages: runs the page list in order - every page group and
// section marker with the shared running index and section record, recording
// each one's creation range on the passes (a marker is a group of its own),
// the end of the total settings range and the language reloads.
// Returns what was made (row and band per widget, in creation order; a
// marker's row is its generated marker row).
std::vector<PageContext::Made> create_processing_pages(Model& model, ModelPassDriver& passes,
                                                       const PageSources& sources, uint32_t& index,
                                                       TextRecord& section);

// The creation-order dump of the widgets [first, end): one line per widget,
// index, identifier, kind, key, section, long name, label, range, default,
// format, flags, visible, hide request, saved.
std::string dump_creation_order(const Model& model, uint32_t first, const std::vector<PageContext::Made>& made);
