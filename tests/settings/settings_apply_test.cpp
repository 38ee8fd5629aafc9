// Loading settings into a Model with the processing pages, building the
// settings text, and saving: round trips, changed settings reaching the
// processing parameters, malformed files, and the save refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/record_parts.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/passes.h"
#include "model/widget_cast.h"
#include "model/widget_types.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/number_format.h"
#include "model/widgets/text_widget.h"
#include "modules/phase/phase_rotator_settings.h"
#include "pages/page_creator.h"
#include "runtime/assert_handler.h"
#include "settings/settings_apply.h"
#include "settings/settings_text.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace settings_apply_test {

namespace {

// A Model with every processing page group, its passes and its settings record.
struct Built {
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model;
    std::unique_ptr<ModelPassDriver> passes;
    DspSettings* settings = nullptr;
    ProcessingFields fields;
    ConfigFields config;
    uint32_t index = 0;
    TextRecord section{};
    int store_runs = 0;
    int status_runs = 0;
    SettingsTarget target;

    Built() {
        settings = record_parts::create();
        model = std::make_unique<Model>(&host);
        passes = std::make_unique<ModelPassDriver>(*model);
        section.Init("Previous", nullptr);
        create_processing_pages(*model, *passes, PageSources{settings, &fields, &config, false}, index, section);
        passes->LoadFromParSet();
        target.model = model.get();
        page_count = model->widgets.size();
        target.store_to_parset = [this] {
            ++store_runs;
            PagesOnly pages(*this);
            passes->StoreToParSet();
        };
        target.update_status = [this] {
            ++status_runs;
            PagesOnly pages(*this);
            passes->UpdateStatus(true);
        };
    }
    // The passes walk the page groups only: widgets a test adds after them
    // are set aside while a pass runs.
    struct PagesOnly {
        Built& b;
        std::vector<Widget*> extra;
        explicit PagesOnly(Built& built) : b(built) {
            extra.assign(b.model->widgets.begin() + static_cast<long>(b.page_count), b.model->widgets.end());
            b.model->widgets.resize(b.page_count);
        }
        ~PagesOnly() { b.model->widgets.insert(b.model->widgets.end(), extra.begin(), extra.end()); }
    };
    size_t page_count = 0;
    ~Built() {
        model.reset();
        record_parts::destroy(settings);
    }
    Widget* W(int32_t id) const { return model->GetWidget(id); }
    std::string Text(int32_t category = ID_SAVE_TOTALINI) {
        std::string out;
        EXPECT_TRUE(build_settings_text(target, category, -1, out));
        return out;
    }
};

void write_text(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

SettingsDoc parse(const std::string& text) {
    SettingsDoc doc;
    read_settings_text(text.data(), text.size(), doc, false);
    return doc;
}

// The name lookup (a hash table made once) against the table itself: every
// named identifier is found under its own name, and a name that is not in the
// table, a cut or lengthened one among them, is not.
TEST(IdentifierByName, FindsEveryNameOfTheTableAndNoOther) {
    for (const IdentifierEntry& e : identifier_entries()) ASSERT_EQ(identifier_by_name(e.name), e.id) << e.name;
    const std::string some = identifier_entries()[identifier_entries().size() / 2].name;
    for (const std::string& other : {std::string(), some.substr(0, some.size() - 1), some + "X",
                                     std::string("ID_NO_SUCH_IDENTIFIER"), std::string("id_save_totalini")})
        EXPECT_EQ(identifier_by_name(other.c_str()), -1) << other;
    EXPECT_EQ(identifier_by_name(nullptr), -1);
}

TEST(SettingsRoundTrip, DefaultsSaveLoadSaveIsIdentical) {
    kvtest::TempDir dir;
    Built a;
    const std::string first = a.Text();
    // Every saved setting of the pages is in the text.
    const SettingsDoc doc = parse(first);
    int32_t saved = 0;
    for (Widget* w : a.model->widgets) saved += w->IsSaved() && w->GetNameRecord(0) && w->GetNameRecord(0)->SettingsFileName()[0];
    size_t keys = 0;
    for (const auto& [name, s] : doc.sections) keys += name == "Preset info" || name == "Recent presets" ? 0 : s.entries.size();
    EXPECT_GT(saved, 100);
    EXPECT_GE(keys, static_cast<size_t>(saved));
    ASSERT_TRUE(save_settings(a.target, dir.file("a.kvs").c_str(), ID_SAVE_TOTALINI, -1));

    Built b;
    ApplyResult result;
    ASSERT_TRUE(load_settings(b.target, false, dir.file("a.kvs").c_str(), ID_SAVE_TOTALINI, false, -1, &result));
    EXPECT_EQ(result.values_refused, 0);
    // Only the preset information is read by no setting (apart from the active
    // preset names and hashes the overview keeps under that section).
    int32_t preset_info_read = 0;
    for (Widget* w : b.model->widgets)
        if (w->IsSaved() && w->GetSectionRecord(0) && w->GetNameRecord(0) &&
            std::string(w->GetSectionRecord(0)->SettingsFileName()) == "Preset info" &&
            doc.FindSection("Preset info")->Find(w->GetNameRecord(0)->SettingsFileName()))
            ++preset_info_read;
    const auto info_keys = static_cast<int32_t>(doc.FindSection("Preset info")->entries.size());
    EXPECT_LE(result.keys_unused, info_keys);
    EXPECT_GE(result.keys_unused, info_keys - preset_info_read);
    EXPECT_EQ(first.find("\n[]\n"), std::string::npos);
    const std::string second = b.Text();
    EXPECT_EQ(second, first);
    if (second != first) {
        write_text("/tmp/kvs1_first.kvs", first);
        write_text("/tmp/kvs1_second.kvs", second);
    }
}

TEST(SettingsRoundTrip, ChangedSettingOfEveryPageGroupSurvives) {
    kvtest::TempDir dir;
    Built a;
    SettingsDoc doc = parse(a.Text());
    // In each page group, flip its first saved switch that settings files set
    // (a switch whose document flag is cleared is written but never read back).
    std::map<int32_t, std::string> flipped;
    for (const GroupRange& g : a.passes->Groups()) {
        for (uint32_t p = g.first; p < g.end; ++p) {
            Widget* w = a.model->widgets[p];
            if (w->type != TYPE_BOOL || !w->IsSaved() || !w->IsLoadable(true) ||
                !w->GetNameRecord(0)->SettingsFileName()[0])
                continue;
            const std::string now = w->GetEntryValueText(0);
            const std::string other = now == "0" ? "1" : "0";
            doc.SetValue(*w->GetSectionRecord(0), *w->GetNameRecord(0), other, false);
            flipped[w->id] = other;
            break;
        }
    }
    ASSERT_GE(flipped.size(), 4u);
    std::string changed;
    doc.ToText(changed);
    write_text(dir.file("changed.kvs"), changed);

    Built b;
    ASSERT_TRUE(load_settings(b.target, false, dir.file("changed.kvs").c_str(), ID_SAVE_TOTALINI, false, -1));
    for (const auto& [id, text] : flipped) {
        SCOPED_TRACE(identifier_name(id));
        EXPECT_EQ(std::string(b.W(id)->GetEntryValueText(0)), text);
    }
    // The same settings as the changed file (its multi-entry lines were
    // re-sorted by the document, so the texts are compared as documents).
    std::string again;
    parse(b.Text()).ToText(again);
    EXPECT_EQ(again, changed);
}

TEST(SettingsLoad, SwitchingAStageOnReachesTheProcessingParameters) {
    kvtest::TempDir dir;
    Built b;
    ASSERT_EQ(record_parts::phase_rotator(*b.settings).enabled, 0);
    write_text(dir.file("on.kvs"), "[Phase Rotator]\nEnabled=1\n");
    ASSERT_TRUE(load_settings(b.target, false, dir.file("on.kvs").c_str(), ID_SAVE_TOTALINI, false, -1));
    EXPECT_EQ(std::string(b.W(PARAM_PhaseRotator_Enabled)->GetEntryValueText(0)), "1");
    // The store pass that carries it into the settings record ran once, and
    // the widget is marked for it.
    EXPECT_EQ(b.store_runs, 1);
    EXPECT_EQ(b.passes->runs[static_cast<int>(PassKind::Store)], 1u);
    EXPECT_EQ(b.status_runs, 1);
    EXPECT_EQ(b.model->load_busy.load(), 0);
    EXPECT_EQ(b.model->deprecated_pending, 1);
}

TEST(SettingsLoad, MalformedFileLoadsWhatIsValidAndReportsTheRest) {
    kvtest::TempDir dir;
    Built b;
    const float before = b.W(PARAM_PhaseRotator_StartFreq)->GetValueAsFloat();
    std::string text = std::string("\x01\x02\xff\n", 4) + "[Phase Rotator]\nEnabled=1\nStart frequency=99999\n" +
                       "Number of rotations=abc\nNo such key=1\n[No such section]\nx=1\n" +
                       "[Phase Equalizer]\nEnabled=1\r[Phase Rotator]\rHear=1\n" + std::string(50000, 'k') + "\n";
    write_text(dir.file("bad.kvs"), text);
    ApplyResult r;
    ASSERT_TRUE(load_settings(b.target, false, dir.file("bad.kvs").c_str(), ID_SAVE_TOTALINI, false, -1, &r));
    EXPECT_EQ(std::string(b.W(PARAM_PhaseRotator_Enabled)->GetEntryValueText(0)), "1");
    EXPECT_EQ(std::string(b.W(PARAM_phaseequalizer_on)->GetEntryValueText(0)), "1");
    EXPECT_EQ(std::string(b.W(PARAM_phaseRotator_hear)->GetEntryValueText(0)), "1");
    // Out of range: held at the range's end, and reported as a value not
    // taken as written, as a text that is no number is.
    EXPECT_EQ(std::string(b.W(PARAM_PhaseRotator_StartFreq)->GetEntryValueText(0)), "5000");
    EXPECT_NE(b.W(PARAM_PhaseRotator_StartFreq)->GetValueAsFloat(), before);
    EXPECT_EQ(r.values_refused, 2);
    EXPECT_EQ(r.keys_unused, 2);  // "No such key", and "x" of the unknown section
}

TEST(SettingsLoad, VerboseListsEverySettingLoaded) {
    kvtest::TempDir dir;
    Built b;
    write_text(dir.file("v.kvs"), "[Phase Rotator]\nEnabled=1\n");
    b.target.report = std::tmpfile();
    ASSERT_NE(b.target.report, nullptr);
    ASSERT_TRUE(load_settings(b.target, false, dir.file("v.kvs").c_str(), ID_SAVE_TOTALINI, true, -1));
    std::rewind(b.target.report);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, b.target.report)) > 0) out.append(buf, n);
    std::fclose(b.target.report);
    EXPECT_NE(out.find("Phase Rotator:Enabled = 1\n"), std::string::npos);
    size_t lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_GT(lines, 100u);
}

TEST(SettingsLoad, UnreadableFileChangesNothing) {
    kvtest::TempDir dir;
    Built b;
    const std::string before = b.Text();
    kvtest::CaptureStderr err;
    EXPECT_FALSE(load_settings(b.target, false, dir.file("none.kvs").c_str(), ID_SAVE_TOTALINI, false, -1));
    err.take();
    EXPECT_EQ(b.store_runs, 0);
    EXPECT_EQ(b.model->load_busy.load(), 0);
    EXPECT_EQ(b.Text(), before);
}

TEST(SettingsLoad, StopThresholdConversionDependsOnVersion) {
    for (const char* version : {"10.40", "10.41"}) {
        SCOPED_TRACE(version);
        kvtest::TempDir dir;
        Built b;
        Widget* stop = b.W(PARAM_Singleband1A_threshold_stop);
        ASSERT_NE(stop, nullptr);
        const float before = stop->GetValueAsFloat();
        write_text(dir.file("old.kvs"), std::string("[Preset info]\nSoftware version=") + version +
                                             "\n[Post Agc Compressor]\nRelative stop threshold level=200000\n");
        ASSERT_TRUE(load_settings(b.target, false, dir.file("old.kvs").c_str(), ID_SAVE_ALLSETTINGS, false, -1));
        const std::string text = stop->GetEntryValueText(0);
        if (std::string(version) == "10.40") {
            // Set to 0, which is the stage's "off" end (its low special value).
            EXPECT_NE(text.find("(off)"), std::string::npos) << text;
            EXPECT_EQ(stop->GetValueAsFloat(), before);
        } else {
            // Taken from the file, held at the slider's top.
            EXPECT_EQ(text.find("(off)"), std::string::npos) << text;
            EXPECT_GT(stop->GetValueAsFloat(), before);
        }
    }
}

TEST(SettingsLoad, SymmetricReleaseRepairOnlyForFilesWithoutTheSwitch) {
    // A file written before the switch existed gets it switched on; a file
    // that holds it (every file this program writes) keeps its value.
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"[Multiband Compressor 5]\nEnabled=1\n", "1"},
        {"[Multiband Compressor 5]\nEnabled=1\nFix symmetry behavior=0\n", "0"},
        {"[Multiband Compressor 5]\nFix symmetry behavior=1\n", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kvtest::TempDir dir;
        Built b;
        Widget* fix = b.W(PARAM_Multiband5_symmetric_release_threshold_autopow2);
        ASSERT_NE(fix, nullptr);
        ASSERT_EQ(std::string(fix->GetEntryValueText(0)), "0");
        write_text(dir.file("s.kvs"), c.text);
        ASSERT_TRUE(load_settings(b.target, false, dir.file("s.kvs").c_str(), ID_SAVE_TOTALINI, false, -1));
        EXPECT_EQ(std::string(fix->GetEntryValueText(0)), c.expected);
    }
}

// A setting whose parser fails the way a programming error would.
class ThrowingWidget : public Widget {
public:
    explicit ThrowingWidget(Model* m) : Widget(m, {.views = 0, .id = -1, .type = TYPE_BOOL}) {
        record.Init("Phase Rotator", nullptr);
        name.Init("Throws", nullptr);
    }
    bool IsSaved() const override { return true; }
    bool IsSavedInView(int32_t) const override { return true; }
    bool IsLoadableInView(bool, int32_t) const override { return true; }
    int32_t GetEntryCount() const override { return 1; }
    const char* GetEntryValueText(int32_t) const override { return "0"; }
    const TextRecord* GetSectionRecord(int32_t) const override { return &record; }
    const TextRecord* GetNameRecord(int32_t) const override { return &name; }
    bool SetEntryFromText(int32_t, const char*) override { throw std::out_of_range("widget list"); }
    TextRecord record{}, name{};
};

TEST(SettingsLoad, FailedApplyStillSynchronisesTheParameters) {
    kvtest::TempDir dir;
    Built b;
    b.model->AddWidget(new ThrowingWidget(b.model.get()), static_cast<int32_t>(b.model->widgets.size()));
    write_text(dir.file("f.kvs"), "[Phase Rotator]\nEnabled=1\n");
    ApplyResult r;
    EXPECT_FALSE(load_settings(b.target, false, dir.file("f.kvs").c_str(), ID_SAVE_TOTALINI, false, -1, &r));
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(last_error().text, "LoadKvs");
    // What was applied before the failure reached the processing.
    EXPECT_EQ(std::string(b.W(PARAM_PhaseRotator_Enabled)->GetEntryValueText(0)), "1");
    // The store pass that carries it into the settings record ran once, and
    // the widget is marked for it.
    EXPECT_EQ(b.store_runs, 1);
    EXPECT_EQ(b.passes->runs[static_cast<int>(PassKind::Store)], 1u);
    EXPECT_EQ(b.model->load_busy.load(), 0);
}

// ---------------------------------------------------------------------------
// Saving

struct WithText : Built {
    TextRecord sec{}, key{};
    StringWidget* text = nullptr;
    explicit WithText(int32_t id = -1) {
        sec.Init("Phase Rotator", nullptr);
        key.Init("Comment", nullptr);
        text = new StringWidget(model.get(), {.views = 0, .id = id, .section = &sec, .name = &key, .max_len = 60000});
        model->AddWidget(text, static_cast<int32_t>(model->widgets.size()));
    }
};

TEST(SettingsSave, LineBreaksInATextCannotAddSettings) {
    kvtest::TempDir dir;
    WithText a;
    const std::string injected = "note\r[Phase Rotator]\rEnabled=1\n[Phase Equalizer]\nEnabled=1";
    a.text->SetValue(injected.c_str());
    ASSERT_TRUE(save_settings(a.target, dir.file("t.kvs").c_str(), ID_SAVE_TOTALINI, -1));
    WithText b;
    ASSERT_TRUE(load_settings(b.target, false, dir.file("t.kvs").c_str(), ID_SAVE_TOTALINI, false, -1));
    EXPECT_EQ(std::string(b.text->GetEntryValueText(0)), injected);
    EXPECT_EQ(std::string(b.W(PARAM_PhaseRotator_Enabled)->GetEntryValueText(0)), "0");
    EXPECT_EQ(std::string(b.W(PARAM_phaseequalizer_on)->GetEntryValueText(0)), "0");
}

TEST(SettingsSave, ValueLongerThanTheLineLimitIsRefused) {
    kvtest::TempDir dir;
    WithText a;
    const std::string path = dir.file("s.kvs");
    ASSERT_TRUE(save_settings(a.target, path.c_str(), ID_SAVE_TOTALINI, -1));
    const std::string before = kvtest::read_file(path);
    a.text->SetValue(std::string(40000, 'x').c_str());
    std::string reason;
    EXPECT_FALSE(save_settings(a.target, path.c_str(), ID_SAVE_TOTALINI, -1, &reason));
    EXPECT_NE(reason.find("too long"), std::string::npos);
    EXPECT_EQ(kvtest::read_file(path), before);
}

// The settings part of the text made through a document, entry by entry as
// the text describes it (the plain way): a key's entry is looked up in its
// section, a first value replaces it, further entries are added to it.
std::string plain_settings_text(const Built& b) {
    SettingsDoc doc;
    for (Widget* w : b.model->widgets) {
        if (!w || !w->IsSavedInView(-1) || w->id == PARAM_NBRX_Key) continue;
        const int32_t n = w->GetEntryCount();
        const TextRecord* section = w->GetSectionRecord(0);
        const TextRecord* first_key = n > 0 ? w->GetNameRecord(0) : nullptr;
        if (!section || !first_key || !*section->SettingsFileName() || !*first_key->SettingsFileName()) continue;
        SettingsSection& in = doc.GetSection(section->SettingsFileName());
        std::string* value = nullptr;
        std::string previous;
        for (int32_t e = 0; e < n; ++e) {
            const TextRecord* key = w->GetNameRecord(e);
            const std::string name = key ? settings_file_key(key->SettingsFileName()) : "";
            if (e > 0 && name.compare(0, 127, previous, 0, 127) == 0) continue;
            previous = name;
            const char* text = w->GetEntryValueText(e);
            std::string shown = text ? text : "";
            if (w->type == TYPE_STRING && e == 0) {
                escape_setting_text(shown);
            } else {
                for (char& c : shown) c = c == '\n' || c == '\r' ? ' ' : c;
            }
            if (e == 0) {
                if (name.empty()) break;
                value = &in.GetEntry(name);
                if (text) *value = shown;
            } else if (text) {
                std::string line = name;
                for (char& c : line) c = c == '\n' || c == '\r' ? ' ' : c;
                *value += "\n" + line + "=" + shown;
            }
        }
    }
    std::string out;
    doc.ToText(out);
    return out;
}

// The text as made against the plain way, for the pages' settings and for
// settings that share a section and key with one before them (a later value
// replaces an earlier one, a curve's further points follow it), keys in a
// label's own form ("86%%") and texts with line breaks and backslashes.
TEST(SettingsSave, TextIsTheDocumentOfTheSettings) {
    WithText a;
    a.text->SetValue("one\\two\nthree\rfour");
    TextRecord rotator{}, enabled{}, percent{}, comment{};
    rotator.Init("Phase Rotator", nullptr);
    enabled.Init("Enabled", nullptr);
    percent.Init("Mix 86%%", nullptr);
    comment.Init("Comment", nullptr);
    auto add_text = [&](const TextRecord* key, const char* value) {
        auto* w = new StringWidget(a.model.get(), {.views = 0, .id = -1, .section = &rotator, .name = key, .max_len = 200});
        a.model->AddWidget(w, static_cast<int32_t>(a.model->widgets.size()));
        w->SetValue(value);
    };
    add_text(&enabled, "replaced");
    add_text(&percent, "86 percent");
    add_text(&comment, "second\ncomment");
    std::string whole = a.Text();
    // The preset information and the recent presets come first in byte order
    // of their sections; the settings part is the rest of the document.
    SettingsDoc doc = parse(whole);
    doc.sections.erase("Preset info");
    doc.sections.erase("Recent presets");
    std::string settings;
    doc.ToText(settings);
    SettingsDoc plain = parse(plain_settings_text(a));
    plain.sections.erase("Preset info");
    std::string want;
    plain.ToText(want);
    EXPECT_EQ(settings, want);
    EXPECT_NE(whole.find("[Phase Rotator]\n"), std::string::npos);
    EXPECT_NE(whole.find("\nComment=second\\ncomment\n"), std::string::npos);
    EXPECT_NE(whole.find("\nEnabled=replaced\n"), std::string::npos);
    EXPECT_NE(whole.find("\nMix 86%=86 percent\n"), std::string::npos);
}

// Every float setting of the pages, at its start value and after a file set
// some, writes the text its number gives through the decimals (whole numbers
// are written without them).
TEST(SettingsSave, FloatTextsOfEveryPageAreThoseOfTheirDecimals) {
    kvtest::TempDir dir;
    Built a;
    write_text(dir.file("f.kvs"), "[Pre Compressor]\nEnabled=1\nDrive=24.5\n[AGC]\nAGC Gate=-33.25\n");
    ASSERT_TRUE(load_settings(a.target, false, dir.file("f.kvs").c_str(), ID_SAVE_TOTALINI, false, -1));
    size_t checked = 0;
    for (Widget* w : a.model->widgets) {
        const FloatWidget* f = number_widget_cast<FloatWidget>(w);
        if (!f) continue;
        char number[512];
        format_float_entry_decimals(number, sizeof number, f->EntryValue());
        char want[kModelTextSize];
        format_float_entry(want, sizeof want, f->EntryValue(), f->Specials());
        const std::string text = f->GetEntryValueText(0);
        ASSERT_EQ(text, want) << identifier_name(w->id);
        ASSERT_EQ(text.compare(0, std::strlen(number), number), 0) << identifier_name(w->id);
        const std::string rest = text.substr(std::strlen(number));
        ASSERT_TRUE(rest.empty() || rest.compare(0, 2, " (") == 0) << identifier_name(w->id) << " " << text;
        ++checked;
    }
    EXPECT_GT(checked, 3000u);
}

// A text of some sections holds each of them (and the preset information)
// as the whole text does, whatever sections are asked for; what else it holds
// is also as in the whole text.
TEST(SettingsSave, TextOfSomeSectionsHoldsThemAsTheWholeText) {
    kvtest::TempDir dir;
    WithText a;
    a.text->SetValue("a note\\ with\nbreaks");
    write_text(dir.file("c.kvs"),
               "[Kelvora Configuration]\nCPU threads=3\n[Phase Rotator]\nEnabled=1\n"
               "[Pre Compressor]\nEnabled=1\nDrive=24\n");
    ASSERT_TRUE(load_settings(a.target, false, dir.file("c.kvs").c_str(), ID_SAVE_TOTALINI, false, -1));
    const SettingsDoc whole = parse(a.Text());
    ASSERT_GT(whole.SectionCount(), 20u);
    std::vector<std::string> names;
    for (const auto& entry : whole.sections) names.push_back(entry.first);
    std::set<std::string> every_fifth;
    for (size_t i = 0; i < names.size(); i += 5) every_fifth.insert(names[i]);
    const std::vector<std::set<std::string>> cases = {
        {},
        {"Kelvora Configuration"},
        {"Phase Rotator", "Pre Compressor", "No Such Section"},
        {"Preset info"},
        every_fifth,
        std::set<std::string>(names.begin(), names.end()),
    };
    for (const std::set<std::string>& sections : cases) {
        SCOPED_TRACE(sections.size());
        std::string out;
        ASSERT_TRUE(build_settings_text_of(a.target, ID_SAVE_TOTALINI, sections, out));
        const SettingsDoc part = parse(out);
        std::set<std::string> compared = sections;
        compared.insert("Preset info");
        compared.insert("Recent presets");
        for (const std::string& name : compared) {
            SCOPED_TRACE(name);
            const SettingsSection* want = whole.FindSection(name);
            const SettingsSection* got = part.FindSection(name);
            ASSERT_EQ(got == nullptr, want == nullptr);
            if (want) {
                EXPECT_EQ(got->entries, want->entries);
            }
        }
        for (const auto& [name, section] : part.sections) {
            const SettingsSection* in_whole = whole.FindSection(name);
            ASSERT_NE(in_whole, nullptr) << name;
            for (const auto& [key, value] : section.entries) {
                const std::string* v = in_whole->Find(key);
                ASSERT_NE(v, nullptr) << name << " " << key;
                EXPECT_EQ(*v, value) << name << " " << key;
            }
        }
    }
    // The whole text of everything asked for is the whole text.
    std::string all;
    ASSERT_TRUE(build_settings_text_of(a.target, ID_SAVE_TOTALINI, std::set<std::string>(names.begin(), names.end()), all));
    EXPECT_EQ(all, a.Text());
    // A text too long for a line fails in a text of other sections too.
    a.text->SetValue(std::string(40000, 'x').c_str());
    std::string out;
    std::string reason;
    EXPECT_FALSE(build_settings_text_of(a.target, ID_SAVE_TOTALINI, {"Kelvora Configuration"}, out, &reason));
    EXPECT_NE(reason.find("too long"), std::string::npos);
}

// The stream key is written with its setting, so that a protected stream
// restores from the file (the file is its owner's alone, safe_save).
TEST(SettingsSave, StreamKeyIsWrittenSoThatTheStreamRestores) {
    WithText a(PARAM_NBRX_Key);
    a.text->SetValue("0123456789abcdef0123456789abcdef");
    const std::string text = a.Text();
    EXPECT_NE(text.find("=0123456789abcdef0123456789abcdef\n"), std::string::npos) << text.substr(0, 400);
}

TEST(SettingsSave, PresetInfoAndCategoryFlags) {
    Built b;
    const SettingsDoc total = parse(b.Text(ID_SAVE_TOTALINI));
    const SettingsSection* info = total.FindSection("Preset info");
    ASSERT_NE(info, nullptr);
    std::string keys;
    for (const auto& [k, v] : info->entries) keys += k + ",";
    EXPECT_EQ(keys,
              "Author,BIMP source,BIMP source hash,Config source,Config source hash,Contains Cleanup,"
              "Contains Configuration,Contains FM,Contains Processing,Date,Description,Format,Name,"
              "Processing source,Processing source hash,Repair source,Repair source hash,Software class,"
              "Software name,Software version,Transmitter source,Transmitter source hash,");
    EXPECT_EQ(info->entries.at("Software version"), "10.75");
    EXPECT_NE(total.FindSection("Recent presets"), nullptr);
    const SettingsDoc processing = parse(b.Text(ID_SAVE_PROCESSING));
    EXPECT_EQ(processing.GetValue("Preset info", "Contains Processing", ""), "1");
    EXPECT_EQ(processing.GetValue("Preset info", "Contains Cleanup", ""), "0");
    EXPECT_EQ(processing.FindSection("Recent presets"), nullptr);
}

}  // namespace

}  // namespace settings_apply_test
