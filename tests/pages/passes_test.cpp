// The pass framework of the processing pages: the walk contract (every pass
// crosses exactly the widgets the creator made), the field manifest (widths,
// fields bound twice, saved settings without a field), the plain load and
// store of every bound field (a full round trip), the first store after the
// build, the chain switches derived from what the store wrote, the rotating
// scratch texts, and the store sequence that keeps a block from deriving
// from a half-written record.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_context.h"
#include "chain/settings_record.h"
#include "engine/parset.h"
#include "model/identifiers.h"
#include "pages/pass_api.h"
#include "pages_rig.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace passes_test {

namespace {

using kvtest::BuiltPages;

constexpr uint32_t kProcessingWidgets = 4186;
constexpr const char* kFirstProcessingGroup = "phase_effects";
constexpr const char* kLastProcessingGroup = "stereo_reverb";

// ---------------------------------------------------------------------------
// Walk contract

uint32_t g_after_index[kPassKindCount];
uint32_t g_before_index[kPassKindCount];

void sentinel_before(PassWalk& walk) {
    g_before_index[static_cast<int>(walk.kind)] = walk.index;
    walk.Skip(ID_BEGIN_AUDIOFM_END);
}
void sentinel_after(PassWalk& walk) {
    g_after_index[static_cast<int>(walk.kind)] = walk.index;
    walk.Skip(ID_BEGIN_PROCESSING_END);
}
const PageGroup kBefore{"sentinel before", {sentinel_before, sentinel_before, sentinel_before, sentinel_before}};
const PageGroup kAfter{"sentinel after", {sentinel_after, sentinel_after, sentinel_after, sentinel_after}};

Widget* sentinel(Model& model, int32_t id, uint32_t& index) {
    auto* w = new Widget(&model, {.views = kProcessingViews, .id = id, .type = 0, .label = "sentinel"});
    w->Finish();
    model.AddWidget(w, static_cast<int32_t>(index++));
    return w;
}

// The processing pages between two sentinel widgets of other groups, made
// group by group as the creator makes them; `inject` may add widgets into
// the range of one group before it is created.
struct SentinelModel {
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    std::unique_ptr<ModelPassDriver> passes = std::make_unique<ModelPassDriver>(*model);
    DspSettings* settings = DspSettings::Create();
    ConfigFields config;
    uint32_t index = 0;
    TextRecord section{};

    explicit SentinelModel(const char* inject_into = nullptr, int32_t inject_id = 0) {
        section.Init("Previous", nullptr);
        {
            GroupCreation g(*passes, kBefore);
            sentinel(*model, ID_BEGIN_AUDIOFM_END, index);
        }
        PageContext ctx(*model, *passes, PageSources{settings, &settings->page_fields, &config, false}, index, section);
        passes->sources = PageSources{settings, &settings->page_fields, &config, false};
        const GeneratedGroup* groups = generated_groups();
        // The groups before the processing pages (overview, configuration,
        // repair ...) are left out: the sentinel stands for them.
        int32_t first = 0;
        while (first < generated_group_count() && std::strcmp(groups[first].name, kFirstProcessingGroup) != 0) ++first;
        for (int32_t g = first; g < generated_group_count(); ++g) {
            {
                GroupCreation range(*passes, *groups[g].passes);
                if (inject_into && std::strcmp(groups[g].name, inject_into) == 0) sentinel(*model, inject_id, index);
                groups[g].create(ctx);
            }
            // The processing pages end with the stereo reverb page; groups of
            // other pages may follow.
            if (std::strcmp(groups[g].name, kLastProcessingGroup) == 0) {
                GroupCreation after(*passes, kAfter);
                sentinel(*model, ID_BEGIN_PROCESSING_END, index);
            }
        }
    }
    ~SentinelModel() {
        model.reset();
        DspSettings::Destroy(settings);
    }
};

TEST(PassWalkContract, EveryPassCrossesExactlyTheProcessingPages) {
    SentinelModel m;
    int32_t stated = 0;
    bool inside = false;
    for (int32_t g = 0; g < generated_group_count(); ++g) {
        const GeneratedGroup& group = generated_groups()[g];
        if (std::strcmp(group.name, kFirstProcessingGroup) == 0) inside = true;
        if (inside) stated += group.stated_count;
        if (std::strcmp(group.name, kLastProcessingGroup) == 0) break;
    }
    EXPECT_EQ(stated, static_cast<int32_t>(kProcessingWidgets));
    EXPECT_EQ(m.model->index_by_id[ID_OPEN_PHASE_EFFECTS], 1);
    EXPECT_EQ(m.model->index_by_id[ID_BEGIN_PROCESSING_END], static_cast<int32_t>(1 + kProcessingWidgets));
    for (PassKind kind : {PassKind::Load, PassKind::Store, PassKind::State, PassKind::Status}) {
        SCOPED_TRACE(pass_letter(kind));
        const int k = static_cast<int>(kind);
        g_before_index[k] = g_after_index[k] = 0;
        ASSERT_NO_THROW(m.passes->RunWalk(kind));
        EXPECT_EQ(g_before_index[k], 0u);
        // The pages took the cursor from the first widget after the sentinel
        // to the first sentinel after them: exactly 4,173 widgets further.
        EXPECT_EQ(g_after_index[k], 1 + kProcessingWidgets);
    }
    // The model-wide entry points run the same walks.
    EXPECT_NO_THROW(m.passes->LoadFromParSet());
    EXPECT_NO_THROW(m.passes->StoreToParSet());
    EXPECT_NO_THROW(m.passes->UpdateStatus(true));
}

// One widget more at the start of a group's creation range: every pass stops
// at that very widget, naming what it expected and what it found.
TEST(PassWalkContract, AnExtraWidgetStopsEveryPassAtItsPosition) {
    SentinelModel m("stereo", PARAM_QUICK_Density);
    const int32_t at = m.model->index_by_id[PARAM_QUICK_Density];
    ASSERT_GT(at, 0);
    for (PassKind kind : {PassKind::Load, PassKind::Store, PassKind::State, PassKind::Status}) {
        SCOPED_TRACE(pass_letter(kind));
        try {
            m.passes->RunWalk(kind);
            ADD_FAILURE() << "no drift reported";
        } catch (const PassWalkError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("group \"stereo\""), std::string::npos) << text;
            EXPECT_NE(text.find("PARAM_QUICK_Density"), std::string::npos) << text;
            EXPECT_NE(text.find("index " + std::to_string(at)), std::string::npos) << text;
        }
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The data side of the contract: a row inserted into a group's file moves
// every later row; the checker names the first row whose stated position no
// longer holds (and nothing is generated), so the walk can never be built
// from a file that drifted from the positions it states.
TEST(PassWalkContract, ADataFileWithOneExtraRowFailsAtTheExactRow) {
    namespace fs = std::filesystem;
    kvtest::TempDir dir;
    const std::string data = dir.file("data"), out = dir.file("out");
    fs::copy(KV_PAGES_DATA_DIR, data);
    fs::create_directory(out);
    const std::string path = data + "/phase_effects.tsv";
    std::stringstream in(read_file(path));
    std::string line, text;
    int line_no = 0, inserted_at = 0, next_row_line = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (line.rfind("@count", 0) == 0) line = "@count 29";
        if (line.rfind("14\t", 0) == 0 && !inserted_at) {
            // An extra heading before the row of position 14.
            text += ".\tID_BEGIN_PROCESSING_END\tHrWidget\t-\tPhase Rotator\t-\tExtra\t-\t-\t-\t-\t-\n";
            inserted_at = line_no;
            next_row_line = line_no + 1;
        }
        text += line + "\n";
    }
    ASSERT_GT(inserted_at, 0);
    std::ofstream(path) << text;
    const std::string command = std::string("'") + KV_PAGES_GEN + "' '" + KV_IDENTIFIERS_TSV + "' '" + data + "' '" +
                                out + "' '" + KV_PAGES_SRC_DIR + "' 2>'" + dir.file("messages") + "'";
    const int status = std::system(command.c_str());
    const std::string messages = read_file(dir.file("messages"));
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << messages;
    EXPECT_NE(messages.find("phase_effects.tsv:" + std::to_string(next_row_line) +
                            ": stated position 14 but the row is made at 15"),
              std::string::npos)
        << messages;
    EXPECT_FALSE(fs::exists(out + "/phase_effects.cpp"));
}

// A pass step named in the data must be registered, like a creator hook.
TEST(PassWalkContract, CheckerRefusesUnregisteredPassStepsAndRulelessHookRows) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        const char* rows;
        const char* message;
    };
    const Case cases[] = {
        {"unregistered store step",
         "0\tPARAM_StereoAzimuth_Enabled\tBoolWidget\tXgOne\tStereo\tOne\tOne\t-\t-\t-\tstore=no_such_step\t"
         "P.bandpass_hear\n",
         "pass step store=no_such_step is not registered"},
        {"unknown pass flag",
         "0\tPARAM_StereoAzimuth_Enabled\tBoolWidget\tXgOne\tStereo\tOne\tOne\t-\t-\t-\tvisibleE=true\t"
         "P.bandpass_hear\n",
         "unknown flag 'visibleE=true'"},
        {"noload without a field",
         "0\tPARAM_StereoAzimuth_Enabled\tBoolWidget\tXgOne\tStereo\tOne\tOne\t-\t-\t-\tnoload\t-\n",
         "noload / nostore on a row without a bound field"},
        {"hook row without a step", "-\t-\t-\t-\t-\t-\t-\t-\t-\t-\tvisible=true\t-\n", "takes only hook flags"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::TempDir dir;
        const std::string data = dir.file("data"), out = dir.file("out");
        fs::copy(KV_PAGES_DATA_DIR, data);
        fs::create_directory(out);
        std::ofstream(data + "/groups.txt", std::ios::app) << "extra_group\n";
        const bool widget = c.rows[0] != '-';
        std::ofstream(data + "/extra_group.tsv") << "@group extra_group\n@count " << (widget ? 1 : 0) << "\n"
                                                 << c.rows;
        const std::string command = std::string("'") + KV_PAGES_GEN + "' '" + KV_IDENTIFIERS_TSV + "' '" + data +
                                    "' '" + out + "' '" + KV_PAGES_SRC_DIR + "' 2>'" + dir.file("messages") + "'";
        const int status = std::system(command.c_str());
        const std::string messages = read_file(dir.file("messages"));
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << messages;
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
}

// ---------------------------------------------------------------------------
// Scratch texts

TEST(ScratchRing, NinthCallReusesTheFirstBufferAndFormsShareOneIndex) {
    kvtest::FakeModelHost host;
    Model model(&host);
    model.scratch_next = 0;
    // Seven integer calls, then one text call: buffers 0 .. 7 in turn.
    std::vector<const char*> buffers;
    for (int32_t i = 0; i < 7; ++i) buffers.push_back(model.ScratchPrintf("n%d", &i));
    const char* group = "1+2";
    buffers.push_back(model.ScratchPrintfText("Band %s upspeed", &group));
    for (size_t k = 0; k < buffers.size(); ++k) EXPECT_EQ(buffers[k], model.scratch_text[k]) << k;
    EXPECT_STREQ(buffers[7], "Band 1+2 upspeed");
    // The next call of any form (here the float form) reuses buffer 0.
    const float f = 2.5f;
    EXPECT_EQ(model.ScratchPrintfFloat("%.1f", &f), model.scratch_text[0]);
    EXPECT_STREQ(buffers[0], "2.5");
    // The text form cuts a long result to 8,191 characters.
    const std::string long_text(9000, 'x');
    const char* p = long_text.c_str();
    const char* cut = model.ScratchPrintfText("%s", &p);
    EXPECT_EQ(std::strlen(cut), 8191u);
    EXPECT_EQ(cut, model.scratch_text[1]);
}

// ---------------------------------------------------------------------------
// Field manifest

std::vector<FieldManifestEntry> manifest_of(BuiltPages& b) {
    std::vector<FieldManifestEntry> out;
    for (int32_t g = 0; g < generated_group_count(); ++g)
        generated_groups()[g].manifest(*b.settings, b.fields, *b.config, out);
    return out;
}

bool has_flag(const PageRow& row, const char* flag) {
    const std::string flags = std::string(";") + (row.flags ? row.flags : "") + ";";
    return flags.find(std::string(";") + flag + ";") != std::string::npos ||
           flags.find(std::string(";") + flag + "=") != std::string::npos;
}

// Widgets that write one field together on purpose.
const std::set<std::string> kSharedFields = {};

TEST(FieldManifest, WidthsMatchKindsAndNoFieldHasTwoWidgets) {
    BuiltPages b;
    const auto entries = manifest_of(b);
    ASSERT_FALSE(entries.empty());
    std::vector<std::string> wrong_width;
    std::map<const void*, std::vector<int32_t>> by_address;
    for (const FieldManifestEntry& e : entries) {
        const PageKind k = e.row->kind;
        bool ok = true;
        switch (k) {
            case PageKind::Bool: ok = e.type == 'b'; break;
            case PageKind::Int:
            case PageKind::Hex:
            case PageKind::Dec:
            case PageKind::Enum: ok = (e.type == 'i' || e.type == 'e') && e.size == 4; break;
            case PageKind::Float:
            case PageKind::FloatRev:
            case PageKind::FloatInvDisp:
            case PageKind::FloatDb: ok = e.type == 'f'; break;
            case PageKind::Peq: ok = e.type == 'r'; break;
            default: ok = false; break;  // a display with a bound field
        }
        if (!ok)
            wrong_width.push_back(std::string(e.group) + " " + identifier_name(e.id) + " (" + page_kind_name(k) +
                                  ") -> " + e.row->field + " type " + e.type + " size " + std::to_string(e.size));
        by_address[e.address].push_back(e.id);
    }
    std::string text;
    for (const auto& w : wrong_width) text += w + "\n";
    EXPECT_TRUE(wrong_width.empty()) << text;
    std::string shared;
    for (const auto& [address, ids] : by_address) {
        if (ids.size() < 2) continue;
        std::string line;
        for (int32_t id : ids) line += std::string(line.empty() ? "" : ",") + identifier_name(id);
        if (!kSharedFields.count(line)) shared += line + "\n";
    }
    EXPECT_TRUE(shared.empty()) << "fields bound to more than one widget:\n" << shared;
}

// Every saved setting of the pages has a field, unless its row says why not
// (noload / drop / loadconst). The count of those without is reported, not
// hidden by invented fields.
TEST(FieldManifest, SavedSettingsWithoutAField) {
    BuiltPages b;
    const auto entries = manifest_of(b);
    std::set<int32_t> bound;
    for (const auto& e : entries) bound.insert(e.id);
    int32_t saved = 0, without = 0;
    std::string list;
    for (size_t k = 0; k < b.made.size(); ++k) {
        const PageRow& row = *b.made[k].row;
        Widget* w = b.model->widgets[k];
        if (!row.key || !w->IsSaved()) continue;
        ++saved;
        if (bound.count(w->id) || has_flag(row, "noload") || has_flag(row, "drop") || has_flag(row, "loadconst"))
            continue;
        ++without;
        if (without <= 40) list += std::string(identifier_name(w->id)) + " ";
    }
    std::printf("[ manifest ] %d saved settings, %d bound fields, %d saved settings without a field%s%s\n", saved,
                static_cast<int>(entries.size()), without, without ? ": " : "", list.c_str());
    RecordProperty("saved_without_field", without);
    EXPECT_GT(saved, 0);
}

// ---------------------------------------------------------------------------
// Plain load and store

// A distinct non-default in-range value for a setting widget, derived from
// its position so neighbouring fields never hold the same value.
void set_distinct(Widget* w, uint32_t k) {
    const double frac = 0.13 + 0.74 * std::fmod(k * 0.6180339887, 1.0);
    if (auto* f = dynamic_cast<FloatWidget*>(w)) {
        float v = static_cast<float>(f->minimum + (f->maximum - f->minimum) * frac);
        if (v == f->value) v = static_cast<float>(f->minimum + (f->maximum - f->minimum) * (1.0 - frac));
        f->SetValue(v);
    } else if (auto* n = dynamic_cast<IntWidget*>(w)) {
        if (n->IsUnbounded() || n->maximum <= n->minimum) return;
        int64_t v = n->minimum + static_cast<int64_t>(static_cast<double>(n->maximum - n->minimum) * frac);
        if (v == n->value) v = v < n->maximum ? v + 1 : v - 1;
        n->SetValue(v);
    } else if (auto* e = dynamic_cast<EnumWidget*>(w)) {
        OptionList* list = e->GetOptionList();
        if (!list || list->Count() < 2) return;
        int32_t idx = static_cast<int32_t>(frac * list->Count()) % list->Count();
        if (list->At(idx).value == e->value) idx = (idx + 1) % list->Count();
        e->SetValue(list->At(idx).value);
    } else if (auto* bw = dynamic_cast<BoolWidget*>(w)) {
        bw->SetValue(bw->value ? 0 : 1);
    }
}

// A value other than the one the round trip set, to overwrite the widgets.
void overwrite(Widget* w) {
    if (auto* f = dynamic_cast<FloatWidget*>(w)) f->SetValue(f->value == f->minimum ? f->maximum : f->minimum);
    else if (auto* n = dynamic_cast<IntWidget*>(w)) n->SetValue(n->value == n->minimum ? n->maximum : n->minimum);
    else if (auto* e = dynamic_cast<EnumWidget*>(w)) e->SetValue(e->value + 1000);
    else if (auto* bw = dynamic_cast<BoolWidget*>(w)) bw->SetValue(bw->value ? 0 : 1);
}

std::string shown_value(const Widget* w) {
    char buf[64];
    if (auto* f = dynamic_cast<const FloatWidget*>(w)) {
        uint32_t bits;
        std::memcpy(&bits, &f->value, 4);
        std::snprintf(buf, sizeof buf, "%.9g (0x%08x)", static_cast<double>(f->value), bits);
    } else {
        std::snprintf(buf, sizeof buf, "%.17g", pass_fields::widget_number(w));
    }
    return buf;
}

// Rows whose stored value legitimately differs from what the widget was set
// to: the floors of the store pass (a gate raised to its hard threshold, a
// soft gate to its hard gate, the full detection threshold to its minimum).
// Matched by identifier part; each with its reason.
struct Floor {
    const char* part;
    const char* reason;
};
const Floor kFloors[] = {
    {"_green_line_soft_gate", "soft gate raised to the hard gate"},
    {"PARAM_itu1770_Display", "never stored: its field follows \"Show GUI elements that are CPU heavy\""},
    {"_gate_threshold_soft_band", "soft gate raised to the hard gate"},
    {"sudden_jump_full_detection_threshold", "full detection threshold raised to its minimum"},
    {"PARAM_Multiband4_gate", "gate raised to the hard threshold"},
    {"PARAM_Multiband5_gate", "gate raised to the hard threshold"},
    {"PARAM_Singleband2_gate", "gate raised to the hard threshold"},
    {"PARAM_Llb_gate", "gate raised to the hard threshold"},
    {"PARAM_Language", "an index into the Model's language list, which this Model lacks"},
    {"_AGC2_gate", "gate raised to the hard threshold"},
    {"_Multiband3_gate_band", "gate raised to the hard threshold"},
    {"_CPU_AFFINITY", "core lists derived from the CPU preference"},
    {"PARAM_cpu_nof_threads", "thread count derived from the CPU preference"},
    {"PARAM_ALLOW_MULTICORE_new", "channel threads derived from the CPU preference"},
    {"PollStsTimeSchedule_Test", "only one schedule item is tested at a time"},
};
const char* floor_reason(int32_t id) {
    const std::string name = identifier_name(id);
    for (const Floor& f : kFloors) {
        const std::string part = f.part;
        const bool whole = part.rfind("PARAM_", 0) == 0;
        if (whole ? name == part : name.find(part) != std::string::npos) return f.reason;
    }
    return nullptr;
}

// Every bound setting set through its widget to a distinct value; pass B;
// the widgets overwritten; pass A: every widget shows what was set.
TEST(PlainPasses, EveryBoundSettingComesBackThroughStoreAndLoad) {
    BuiltPages b;
    const auto entries = manifest_of(b);
    std::vector<Widget*> bound;
    std::set<const void*> seen;
    for (const auto& e : entries) {
        if (e.row->kind == PageKind::Peq) continue;
        if (!seen.insert(e.address).second) continue;  // a field shared by two widgets
        Widget* w = b.W(e.id);
        ASSERT_NE(w, nullptr) << identifier_name(e.id);
        bound.push_back(w);
    }
    std::map<Widget*, std::string> set_to;
    for (size_t k = 0; k < bound.size(); ++k) {
        set_distinct(bound[k], static_cast<uint32_t>(k));
        set_to[bound[k]] = shown_value(bound[k]);
    }
    ASSERT_NO_THROW(b.passes->RunWalk(PassKind::Store));
    for (Widget* w : bound) overwrite(w);
    ASSERT_NO_THROW(b.passes->RunWalk(PassKind::Load));
    std::string differ;
    int32_t differing = 0;
    for (Widget* w : bound) {
        const std::string now = shown_value(w);
        if (now == set_to[w] || floor_reason(w->id)) continue;
        // The test switches of schedule items without an identifier name: only
        // one item is tested at a time.
        if (w->GetNameRecord(0) && std::string(w->GetNameRecord(0)->text).rfind("Test scheduler", 0) == 0) continue;
        ++differing;
        differ += std::string(identifier_name(w->id)) + ": set " + set_to[w] + ", loaded " + now + "\n";
    }
    EXPECT_EQ(differing, 0) << differ;
    std::printf("[ round trip ] %zu bound settings\n", bound.size());
}

// The record a freshly built Model was made from: the first pass B writes
// every widget's start value back, so every bound field keeps its default.
TEST(PlainPasses, FirstStoreAfterTheBuildWritesTheDefaults) {
    BuiltPages b;
    DspSettings* fresh = DspSettings::Create();
    const auto fresh_config = std::make_unique<ConfigFields>();
    b.passes->StoreToParSet();
    const auto entries = manifest_of(b);
    std::string differ;
    int32_t compared = 0, compared_config = 0;
    for (const auto& e : entries) {
        const auto* at = static_cast<const unsigned char*>(e.address);
        // The field's record (the settings record or the pages' own) and
        // the same record made fresh.
        const auto* base = reinterpret_cast<const unsigned char*>(b.settings);
        const auto* fresh_base = reinterpret_cast<const unsigned char*>(fresh);
        const auto* config = reinterpret_cast<const unsigned char*>(b.config.get());
        if (at >= config && at + e.size <= config + sizeof(ConfigFields)) {
            base = config;
            fresh_base = reinterpret_cast<const unsigned char*>(fresh_config.get());
            ++compared_config;
        } else if (at < base || at + e.size > base + sizeof(DspSettings)) {
            continue;  // behind a pointer
        }
        ++compared;
        if (floor_reason(e.id)) continue;
        // Of a curve record the store writes the points and their extra key;
        // the rest (table caches, padding) belongs to the processing.
        if (e.type == 'r') {
            const auto* now = reinterpret_cast<const ResponseCurve*>(at);
            const auto* was = reinterpret_cast<const ResponseCurve*>(fresh_base + (at - base));
            if (std::memcmp(now->curve, was->curve, sizeof now->curve) != 0 || now->extra_key != was->extra_key)
                differ += std::string(identifier_name(e.id)) + " -> " + e.row->field + " (curve points)\n";
            continue;
        }
        if (std::memcmp(at, fresh_base + (at - base), e.size) != 0)
        {
            size_t first = 0;
            while (first < e.size && at[first] == fresh_base[(at - base) + first]) ++first;
            differ += std::string(identifier_name(e.id)) + " -> " + e.row->field + " (first differing byte " +
                      std::to_string(first) + " of " + std::to_string(e.size) + ")\n";
        }
    }
    EXPECT_GT(compared, 1000);
    EXPECT_GT(compared_config, 100);
    EXPECT_TRUE(differ.empty()) << differ;
    EXPECT_EQ(b.settings->store_sequence.load() % 2, 0u);
    EXPECT_EQ(b.settings->store_sequence.load(), 2u);
    DspSettings::Destroy(fresh);
}

// ---------------------------------------------------------------------------
// Chain switches from what pass B wrote

struct SwitchCase {
    const char* what;
    std::vector<std::pair<int32_t, double>> widgets;  // set before pass B
    SwitchByte StageSwitches::*sw;
    uint8_t expected;
};

void set_widget(BuiltPages& b, int32_t id, double v) {
    Widget* w = b.Need(id);
    ASSERT_NE(w, nullptr);
    pass_fields::load_number(w, v);
}

TEST(ChainSwitches, DerivedFromWhatTheStorePassWrote) {
    const SwitchCase cases[] = {
        {"rotation on, early", {{PARAM_AllPhase_Enabled, 1}, {PARAM_PhaseRotator_Enabled, 1}, {PARAM_PhaseRotator_EARLY, 1}},
         &StageSwitches::fft_rotation, 1},
        {"rotation on, placed late", {{PARAM_AllPhase_Enabled, 1}, {PARAM_PhaseRotator_Enabled, 1}, {PARAM_PhaseRotator_EARLY, 0}},
         &StageSwitches::fft_rotation, 0},
        {"rotation, all phase off", {{PARAM_AllPhase_Enabled, 0}, {PARAM_PhaseRotator_Enabled, 1}},
         &StageSwitches::fft_rotation, 0},
        {"phase delay on", {{PARAM_AllPhase_Enabled, 1}, {PARAM_phaseequalizer_on, 1}},
         &StageSwitches::phase_equalizer, 1},
        {"phase delay, all phase off", {{PARAM_AllPhase_Enabled, 0}, {PARAM_phaseequalizer_on, 1}},
         &StageSwitches::phase_equalizer, 0},
        {"precise highpass", {{PARAM_LowpassFilterEnabled, 1}, {PARAM_highpass_precise_filter_2019, 1}},
         &StageSwitches::precise_highpass, 1},
        {"precise highpass, bandpass off", {{PARAM_LowpassFilterEnabled, 0}, {PARAM_highpass_precise_filter_2019, 1}},
         &StageSwitches::precise_highpass, 0},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.what);
        BuiltPages b;
        for (const auto& [id, v] : c.widgets) set_widget(b, id, v);
        b.passes->StoreToParSet();
        ChainContext context;
        ParSet p;
        p.settings = b.settings;
        p.PARAM_QualityLatency_BlockSize = 12;
        p.UpdateChainSwitches(&context);
        EXPECT_EQ(context.stage_switches.*c.sw, c.expected);
        p.settings = nullptr;
    }
}

// The highpass pair (frequency, order) as a block derives it: a derivation
// while a store is running keeps the previous pair; the next one after the
// store takes the new pair whole.
TEST(ChainSwitches, DerivationDuringAStoreKeepsThePreviousValues) {
    BuiltPages b;
    ChainContext context;
    ParSet p;
    p.settings = b.settings;
    set_widget(b, PARAM_HighpassFilterFrequency, 40);
    set_widget(b, PARAM_HighpassFilter_non_phase_linear_order, 2);
    b.passes->StoreToParSet();
    p.UpdateChainSwitches(&context);
    EXPECT_EQ(p.highpass_setup.frequency.load(), 40.0f);
    EXPECT_EQ(p.highpass_setup.order.load(), 2);
    // A store pass half done: the frequency is written, the order not yet.
    b.settings->BeginStore();
    pass_fields::write(b.fields.highpass_frequency, 90.0f);
    const uint32_t kept = p.derivations_kept;
    p.UpdateChainSwitches(&context);
    EXPECT_EQ(p.derivations_kept, kept + 1);
    EXPECT_EQ(p.highpass_setup.frequency.load(), 40.0f);
    EXPECT_EQ(p.highpass_setup.order.load(), 2);
    pass_fields::write(b.fields.highpass_order, 8);
    b.settings->EndStore();
    p.UpdateChainSwitches(&context);
    EXPECT_EQ(p.highpass_setup.frequency.load(), 90.0f);
    EXPECT_EQ(p.highpass_setup.order.load(), 8);
    p.settings = nullptr;
}

// Store passes with random values on one thread while another derives the
// block switches over and over: no derivation sees the highpass frequency of
// one store with the order of another (run under ThreadSanitizer by the tsan
// pass: no race between the store's writes and the block's reads either).
TEST(ChainSwitches, ConcurrentStoresNeverShowAHalfWrittenPair) {
    BuiltPages b;
    ChainContext context;
    ParSet p;
    p.settings = b.settings;
    const auto entries = manifest_of(b);
    std::vector<Widget*> randomised;
    for (const auto& e : entries)
        if (e.row->kind == PageKind::Float || e.row->kind == PageKind::Bool) randomised.push_back(b.W(e.id));
    // Pairs the writer stores: order k <-> frequency 30 + 10 k.
    static const int32_t kOrders[] = {2, 4, 6, 8};
    Widget* frequency = b.Need(PARAM_HighpassFilterFrequency);
    Widget* order = b.Need(PARAM_HighpassFilter_non_phase_linear_order);
    pass_fields::load_number(frequency, 30.0);
    pass_fields::load_number(order, kOrders[0]);
    b.passes->StoreToParSet();
    p.UpdateChainSwitches(&context);
    std::atomic<bool> done{false};
    std::atomic<int32_t> torn{0}, derived{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            p.UpdateChainSwitches(&context);
            const float f = p.highpass_setup.frequency.load();
            const int32_t o = p.highpass_setup.order.load();
            const int32_t k = static_cast<int32_t>(std::lround((f - 30.0f) / 10.0f));
            if (k < 0 || k > 3 || kOrders[k] != o) torn.fetch_add(1);
            derived.fetch_add(1);
        }
    });
    std::mt19937 rng(7);
    for (int32_t run = 0; run < 60; ++run) {
        for (size_t k = 0; k < randomised.size(); ++k)
            if (rng() % 4 == 0) set_distinct(randomised[k], static_cast<uint32_t>(rng()));
        const int32_t k = static_cast<int32_t>(rng() % 4);
        pass_fields::load_number(frequency, 30.0 + 10.0 * k);
        pass_fields::load_number(order, kOrders[k]);
        b.passes->StoreToParSet();
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(derived.load(), 0);
    p.settings = nullptr;
}

}  // namespace

}  // namespace passes_test
