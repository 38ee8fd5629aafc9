// Model: widget table and lookup, creation order, shared buffers and the lists
// that the Model builds itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/enum_widget.h"
#include "runtime/cpu_presets.h"
#include "runtime/timed_locks.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace model_table_test {

namespace {

// One network interface as a test describes it. The address is plain text, which may be empty or
// malformed, so that the handling of unusable addresses can be tested too.
struct Interface {
    std::string name, address;
};

// Stands in for the host that a Model asks while it is constructed. The interface, language and
// edition lists are built in the constructor, so a test sets these fields first and makes a new
// Model after changing them. The fixture owns the host, so it outlives the Models, which are local
// to the test bodies.
class FakeHost : public ModelHost {
public:
    std::vector<Interface> interfaces;
    std::string language_folder;
    bool dulm = false;
    bool GlobalBypass() const override { return false; }
    void MarkSettingsDirty() override {}
    int32_t NetworkInterfaceCount() override { return static_cast<int32_t>(interfaces.size()); }
    bool NetworkInterfaceAddress(int32_t i, std::string& name, std::string& address,
                                 std::string& other) override {
        // The index is checked at both ends, and a false return leaves the three strings
        // untouched.
        if (i < 0 || i >= static_cast<int32_t>(interfaces.size())) return false;
        name = interfaces[i].name;
        address = interfaces[i].address;
        other.clear();
        return true;
    }
    std::string LanguageFolder() const override { return language_folder; }
    bool IsDulmEdition() const override { return dulm; }
};

// Records the order in which widgets are deleted.
std::vector<int32_t>* g_deleted = nullptr;

// Widget whose destructor reports its identifier. The tests hand these to AddWidget and do not
// delete them; the Model does that when it is destroyed, and the log shows how often and in which
// order.
class CountedWidget : public Widget {
public:
    CountedWidget(Model* model, int32_t id, int32_t type = TYPE_HR)
        : Widget(model, {.views = ~0ull, .id = id, .type = type, .label = "w"}) {}
    ~CountedWidget() override {
        // The derived destructor runs before the base part is destroyed, so id is still readable
        // here. The pointer is null outside a running fixture.
        if (g_deleted) g_deleted->push_back(id);
    }
};

// The short texts of a list's entries, in list order.
std::vector<std::string> short_texts(OptionList& list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.At(i).ShortText());
    return out;
}

// Points the deletion log at a vector of the fixture, which gtest creates anew for each test.
// TearDown clears the pointer so that no later widget deletion can write into a vector that is
// gone.
class ModelTableTest : public ::testing::Test {
protected:
    FakeHost host;
    std::vector<int32_t> deleted;
    void SetUp() override { g_deleted = &deleted; }
    void TearDown() override { g_deleted = nullptr; }
};

TEST_F(ModelTableTest, InitialState) {
    auto model = std::make_unique<Model>(&host);
    EXPECT_EQ(model->instance, &host);
    EXPECT_TRUE(model->widgets.empty());
    // An entry of -1 marks an identifier without a widget. It cannot be 0, because 0 is the
    // creation index of the first widget.
    EXPECT_EQ(model->index_by_id[0], -1);
    EXPECT_EQ(model->index_by_id[ID_IDCOUNT - 1], -1);
    EXPECT_EQ(model->scratch_next, 0);
    EXPECT_EQ(model->deprecated_pending, 0);
    EXPECT_EQ(model->last_page_ids[0], ID_SUBLEVEL_TOP2);
    EXPECT_EQ(model->last_page_ids[1], ID_SUBLEVEL_INSTANCES_BLOCKS);
    EXPECT_EQ(model->rds_pages_flag, 1);
    EXPECT_EQ(model->stream_page_flag, 1);
    EXPECT_EQ(model->load_busy.load(), 0);
    for (int v = 0; v < kViewCount; ++v) {
        // As a mask, -1 has all bits set.
        EXPECT_EQ(model->view_show_mask[v], -1);
        EXPECT_EQ(model->view_value_mask[v], -1);
    }
    EXPECT_EQ(model->Translations().Size(), 0u);
    EXPECT_EQ(sizeof(model->view_text), 12u * 16386u);
    EXPECT_EQ(sizeof(model->scratch_text), 8u * 16386u);
}

TEST_F(ModelTableTest, GetWidgetBounds) {
    auto model = std::make_unique<Model>(&host);
    EXPECT_EQ(model->GetWidget(-1), nullptr);
    EXPECT_EQ(model->GetWidget(ID_IDCOUNT), nullptr);
    EXPECT_EQ(model->GetWidget(INT_MIN), nullptr);
    EXPECT_EQ(model->GetWidget(INT_MAX), nullptr);
    // This identifier is in range, unlike the four above; the result is null because no widget is
    // registered for it yet.
    EXPECT_EQ(model->GetWidget(ID_IDCOUNT - 1), nullptr);
    // The two ends of the identifier range are registered in reverse, the last identifier at
    // position 0 and identifier 0 at position 1, so a lookup that confused identifier and position
    // would fail.
    Widget* last = new CountedWidget(model.get(), ID_IDCOUNT - 1);
    Widget* first = new CountedWidget(model.get(), 0);
    model->AddWidget(last, 0);
    model->AddWidget(first, 1);
    EXPECT_EQ(model->GetWidget(ID_IDCOUNT - 1), last);
    EXPECT_EQ(model->GetWidget(0), first);
    EXPECT_EQ(model->GetWidget(1), nullptr);
}

// AddWidget keeps every widget in the creation list, but the identifier table takes in-range
// identifiers only, and the first widget with an identifier wins. The second 77 is therefore found
// at widgets[3] but not through GetWidget. It still belongs to the Model and is deleted with it.
TEST_F(ModelTableTest, OutOfRangeAndDuplicateIdentifiers) {
    {
        // The inner block destroys the Model before the deletion order is compared.
        auto model = std::make_unique<Model>(&host);
        Widget* none = new CountedWidget(model.get(), ID_NONE);
        Widget* beyond = new CountedWidget(model.get(), ID_IDCOUNT);
        Widget* a = new CountedWidget(model.get(), 77);
        Widget* b = new CountedWidget(model.get(), 77);
        model->AddWidget(none, 0);
        model->AddWidget(beyond, 1);
        model->AddWidget(a, 2);
        model->AddWidget(b, 3);
        ASSERT_EQ(model->widgets.size(), 4u);
        EXPECT_EQ(model->widgets[0], none);
        EXPECT_EQ(model->widgets[3], b);
        EXPECT_EQ(model->GetWidget(77), a);
        EXPECT_EQ(model->index_by_id[77], 2);
        // The whole table is scanned, so an out-of-range identifier that wrote to some other entry
        // would show up here.
        for (int32_t i = 0; i < ID_IDCOUNT; ++i) {
            if (i != 77) {
                ASSERT_EQ(model->index_by_id[i], -1) << i;
            }
        }
    }
    // Every widget is deleted once, in creation order.
    EXPECT_EQ(deleted, (std::vector<int32_t>{ID_NONE, ID_IDCOUNT, 77, 77}));
}

// Page creation behind the construction hook: a few widgets with a running
// creation counter.
struct BuildLog {
    std::vector<std::string> steps;
    size_t interface_count_at_pages = 0;
    size_t language_count_at_pages = 0;
    size_t cpu_core_count_at_presets = 0;
    bool band_defaults = false;
};

// Builds steps that write down their order and what the Model's lists held when they ran. The
// lambdas capture nothing and find their log through steps.context, so the caller must point that
// at a BuildLog before constructing the Model; the cast pointer is used without a check.
ModelBuildSteps logged_steps() {
    ModelBuildSteps steps;
    steps.build_cpu_preset_lists = [](Model& m) {
        auto* log = static_cast<BuildLog*>(m.steps.context);
        log->steps.push_back("cpu presets");
        log->cpu_core_count_at_presets = m.cpu_lists[3].Count();
        m.cpu_lists[0].Append(0, "Preset", "Preset");
    };
    steps.create_all_pages = [](Model& m) {
        auto* log = static_cast<BuildLog*>(m.steps.context);
        log->steps.push_back("pages");
        log->interface_count_at_pages = m.interface_list.Count();
        log->language_count_at_pages = m.language_list.Count();
        int32_t index = 0;
        // The mix is deliberate: 11 appears twice and ID_NONE has no table entry. The positions
        // run 10 at 0, 11 at 1, ID_NONE at 2, 12 at 3, the second 11 at 4 and 13 at 5.
        const int32_t ids[] = {10, 11, ID_NONE, 12, 11, 13};
        for (int32_t id : ids) {
            // Identifier 12 alone becomes a list manager, which
            // InitWidgetViewsVisitsListManagersOnly relies on.
            auto* w = new CountedWidget(&m, id, id == 12 ? TYPE_LISTMANAGER : TYPE_HR);
            if (id == 13) w->view_mode = 1;  // the final view pass must apply it
            m.AddWidget(w, index++);
        }
        // Differs from the six widgets added, so the later check proves that the constructor keeps
        // the step's number and does not replace it with its own count.
        m.settings_widget_count = 4;
    };
    steps.build_reset_menu = [](Model& m) {
        static_cast<BuildLog*>(m.steps.context)->steps.push_back("reset menu");
    };
    steps.refresh_band_layouts = [](Model& m, bool load_defaults) {
        auto* log = static_cast<BuildLog*>(m.steps.context);
        log->steps.push_back("band layouts");
        log->band_defaults = load_defaults;
    };
    return steps;
}

// Pins the order that the steps depend on: the interface and language lists are filled before the
// pages, so page widgets can refer to them, while the CPU preset step still sees an empty core
// list.
TEST_F(ModelTableTest, ConstructionRunsStepsInOrder) {
    host.interfaces = {{"eth0", "10.0.0.1"}};
    BuildLog log;
    ModelBuildSteps steps = logged_steps();
    steps.context = &log;
    // Read during construction, so it must be set first. Two processors give four core entries:
    // "Any", "0", "1" and "Use mask".
    online_processor_count = 2;
    auto model = std::make_unique<Model>(&host, steps);

    EXPECT_EQ(log.steps,
              (std::vector<std::string>{"cpu presets", "pages", "reset menu", "band layouts"}));
    EXPECT_EQ(log.cpu_core_count_at_presets, 0u);  // core list follows the preset lists
    EXPECT_EQ(model->cpu_lists[3].Count(), 4);
    EXPECT_EQ(model->cpu_lists[0].Count(), 1);
    // "Automatic" plus eth0. The language count below is 1 because no built-in names or folder are
    // given, which leaves the standard entry.
    EXPECT_EQ(log.interface_count_at_pages, 2u);
    EXPECT_EQ(log.language_count_at_pages, 1u);
    EXPECT_TRUE(log.band_defaults);
    EXPECT_EQ(model->settings_widget_count, 4u);

    // The creation index of every registered identifier is its position.
    ASSERT_EQ(model->widgets.size(), 6u);
    // ID_NONE is left out because it has no table entry to follow.
    for (int32_t id : {10, 11, 12, 13}) {
        const int32_t index = model->index_by_id[id];
        ASSERT_GE(index, 0);
        EXPECT_EQ(model->widgets[index], model->GetWidget(id));
    }
    EXPECT_EQ(model->index_by_id[11], 1);  // the first of the two

    // The view pass at the end of construction applied the view mode.
    Widget* w13 = model->GetWidget(13);
    // View mode 1 shows the widget in view 0 and hides it in view 1.
    EXPECT_TRUE(w13->shown[0]);
    EXPECT_FALSE(w13->shown[1]);
}

TEST_F(ModelTableTest, InitWidgetViewsVisitsListManagersOnly) {
    // Static, so that the lambda below can use it without a capture; cleared because it would
    // otherwise keep its entries when the test is repeated in one process.
    static std::vector<int32_t> visited;
    visited.clear();
    BuildLog log;
    ModelBuildSteps steps = logged_steps();
    steps.context = &log;
    steps.init_list_manager_rows = [](Widget& w) { visited.push_back(w.id); };
    auto model = std::make_unique<Model>(&host, steps);
    // Construction alone does not run the row step; it takes the explicit InitWidgetViews call,
    // which then picks 12 out of the six widgets.
    EXPECT_TRUE(visited.empty());
    model->InitWidgetViews();
    EXPECT_EQ(visited, std::vector<int32_t>{12});
}

TEST_F(ModelTableTest, EveryIdentifierLooksUpItsWidget) {
    auto model = std::make_unique<Model>(&host);
    for (int32_t id = 0; id < ID_IDCOUNT; ++id) model->AddWidget(new CountedWidget(model.get(), id), id);
    for (int32_t id = 0; id < ID_IDCOUNT; ++id) {
        ASSERT_EQ(model->GetWidget(id), model->widgets[id]);
        ASSERT_EQ(model->index_by_id[id], id);
    }
}

// Calls 0 to 7 fill the eight texts and call 8 returns to the first one. The pointer from call 0
// then reads "NCBThr08", and the next index is 9 modulo 8, which is 1. A caller may therefore hold
// a returned text only until eight more have been made.
TEST_F(ModelTableTest, ScratchTextsRotateThroughEight) {
    auto model = std::make_unique<Model>(&host);
    const char* first = nullptr;
    for (int32_t i = 0; i < 9; ++i) {
        const char* text = model->ScratchPrintf("NCBThr%02d", &i);
        if (i == 0) {
            first = text;
        } else if (i == 8) {
            EXPECT_EQ(text, first);
        } else {
            EXPECT_NE(text, first);
        }
    }
    EXPECT_STREQ(first, "NCBThr08");
    EXPECT_EQ(model->scratch_next, 1);

    float f = 2.5f;
    EXPECT_STREQ(model->ScratchPrintfFloat("%.2f dB", &f), "2.50 dB");
    int32_t n = 1;
    // The width asks for 9000 characters, and the result is cut to 8192.
    const char* wide = model->ScratchPrintf("%9000d", &n);
    EXPECT_EQ(std::strlen(wide), 8192u);
}

// The number texts against printf itself, for the formats the pages use
// ("%d" with and without "%%", others printf makes) and the values at the
// edges of the range, a long format among them; each still takes the next
// scratch text.
TEST_F(ModelTableTest, ScratchNumberTextsAreWhatPrintfMakes) {
    auto model = std::make_unique<Model>(&host);
    // The longest number, INT32_MIN, has 11 characters, so this text reaches 8181 and still fits.
    const std::string long_format = std::string(8170, 'x') + "%d";
    // This one straddles the limit: with 0 it is 8185 + 1 + 1 = 8187 characters and fits, while
    // 123456789 makes 8195 and must be cut exactly where snprintf cuts.
    const std::string longer_format = std::string(8185, 'y') + "%d%%";
    // An escaped percent sign must not be taken for a number: "Max %d %% of %%d" with 9 gives "Max
    // 9 % of %d".
    const char* formats[] = {"%d",       "Band %d",    "%d%%",        "%%%d %%",       "Max %d %% of %%d", "%02d",
                             "NCBThr%2d", "%+d",       "no number",     "",                 "100%",
                             "%x",        "%5d dB",    long_format.c_str(), longer_format.c_str()};
    const int32_t values[] = {0, 1, 9, 10, -1, -10, 123456789, INT32_MAX, INT32_MIN};
    char want[kModelTextMax + 1];
    for (const char* format : formats) {
        for (const int32_t value : values) {
            SCOPED_TRACE(std::string(format).substr(0, 40) + " " + std::to_string(value));
            // Taken before the call, which moves the index on; it names the text that the call
            // must fill, whatever the format.
            const int32_t next = model->scratch_next;
            std::snprintf(want, sizeof want, format, value);
            const char* got = model->ScratchPrintf(format, &value);
            EXPECT_EQ(got, model->scratch_text[next]);
            EXPECT_STREQ(got, want);
        }
    }
}

// A key of more than eight characters is written to standard error with a line feed but is still
// returned unchanged. The captured text holds just the nine-character key, so the eight-character
// one printed nothing.
TEST_F(ModelTableTest, CheckKey8ReportsLongKeys) {
    kvtest::CaptureStderr capture;
    const char* ok = "NCBThr01";
    const char* longer = "NCBThr001";
    EXPECT_EQ(check_key8(ok), ok);
    EXPECT_EQ(check_key8(longer), longer);
    EXPECT_EQ(capture.take(), "NCBThr001\n");
}

TEST_F(ModelTableTest, CpuCoreList) {
    struct Case {
        int32_t processors;
        size_t entries;
    };
    // The list has one entry per processor, at most 32, plus "Any" and "Use mask". So 40
    // processors give 32 + 2 = 34 entries, and 0 processors leave just the two fixed ones, for
    // which the loop below does not run.
    for (Case c : {Case{40, 34}, Case{4, 6}, Case{32, 34}, Case{0, 2}}) {
        online_processor_count = c.processors;
        auto model = std::make_unique<Model>(&host);
        OptionVector& list = model->cpu_lists[3];
        ASSERT_EQ(list.Count(), static_cast<int32_t>(c.entries)) << c.processors;
        const int32_t last = list.Count() - 1;
        EXPECT_EQ(list.Item(0).value, 1022);
        EXPECT_EQ(list.Item(0).short_text, "Any");
        EXPECT_EQ(list.Item(last).value, 1023);
        EXPECT_EQ(list.Item(last).short_text, "Use mask");
        // Core entries start after "Any", so position 1 holds core 0.
        for (int32_t i = 1; i < last; ++i) {
            EXPECT_EQ(list.Item(i).value, i - 1);
            EXPECT_EQ(list.Item(i).short_text, std::to_string(i - 1));
            EXPECT_EQ(list.Item(i).long_text, std::to_string(i - 1));
        }
    }
}

TEST_F(ModelTableTest, InterfaceList) {
    {
        auto model = std::make_unique<Model>(&host);  // no codec sender
        EXPECT_EQ(short_texts(model->interface_list), std::vector<std::string>{"Automatic"});
        EXPECT_EQ(model->interface_list.At(0).value, 0);
    }
    // "lo" has no address and "odd" has one that does not parse; both are missing from the
    // expected list, and the others keep the host's order.
    host.interfaces = {{"eth0", "192.168.1.2"}, {"lo", ""}, {"bond0", "10.1.2.3"},
                       {"enp5s0", "172.16.0.9"}, {"odd", "not an address"}};
    {
        auto model = std::make_unique<Model>(&host);
        EXPECT_EQ(short_texts(model->interface_list),
                  (std::vector<std::string>{"Automatic", "eth0", "bond0", "enp5s0"}));
        EXPECT_EQ(static_cast<uint32_t>(model->interface_list.At(1).value), 0xC0A80102u);
        EXPECT_STREQ(model->interface_list.At(1).DisplayText(), "eth0");
    }
    host.dulm = true;
    {
        auto model = std::make_unique<Model>(&host);
        EXPECT_EQ(short_texts(model->interface_list),
                  (std::vector<std::string>{"Automatic", "ETH 1/2", "ETH 4"}));
        EXPECT_EQ(static_cast<uint32_t>(model->interface_list.At(1).value), 0x0A010203u);
    }
    host.dulm = false;
    // Identical interfaces are not merged, and the list stops at 512 entries although the host
    // offers 600.
    host.interfaces.assign(600, Interface{"eth", "10.0.0.1"});
    {
        auto model = std::make_unique<Model>(&host);
        EXPECT_EQ(model->interface_list.Count(), 512);
    }
}

TEST_F(ModelTableTest, LanguageList) {
    kvtest::TempDir dir;
    // The extension is matched in either case, "notes.txt" is ignored, and ".kvl" is skipped
    // because no name remains before the extension.
    for (const char* name : {"German.KVL", "notes.txt", ".kvl", "Dutch.kvl"}) {
        std::ofstream(dir.file(name)) << "x = y\n";
    }
    host.language_folder = dir.path();
    static const char* const builtin[] = {"Bulgarian (Български).kvl", "Czech.KVL", "German.kvl"};
    ModelBuildSteps steps;
    steps.builtin_language_names = builtin;
    steps.builtin_language_count = 3;
    auto model = std::make_unique<Model>(&host, steps);

    std::vector<std::string> names = short_texts(model->language_list);
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "Standard (English)");
    EXPECT_EQ(names[1], "Bulgarian (Български)");
    EXPECT_EQ(names[2], "Czech");
    EXPECT_EQ(names[3], "German");
    // The folder's files follow in directory order; duplicates stay.
    std::vector<std::string> folder(names.begin() + 4, names.end());
    std::sort(folder.begin(), folder.end());
    EXPECT_EQ(folder, (std::vector<std::string>{"Dutch", "German"}));
    // The value of a language is its position in the list, so the order of the sources decides the
    // values.
    for (int32_t i = 0; i < model->language_list.Count(); ++i) {
        EXPECT_EQ(model->language_list.Item(i).value, i);
        EXPECT_EQ(model->language_list.Item(i).long_text, names[i]);
    }

    // A folder that does not exist adds nothing and does not stop construction. This Model also
    // has no built-in names, so one entry remains.
    host.language_folder = dir.file("missing");
    auto without = std::make_unique<Model>(&host);
    EXPECT_EQ(short_texts(without->language_list), std::vector<std::string>{"Standard (English)"});
}

// The Model's own lists are what its enum widgets show: choosers made by the page
// step hold them, and the reset menu filled after the pages reaches its widget.
TEST_F(ModelTableTest, EnumWidgetsHoldTheModelLists) {
    host.interfaces = {{"eth0", "192.168.1.2"}, {"eth1", "10.0.0.7"}};
    online_processor_count = 2;
    ModelBuildSteps steps;
    steps.create_all_pages = [](Model& m) {
        TextRecord section, name;
        section.Init("Stream", nullptr);
        name.Init("Interface", nullptr);
        int32_t index = 0;
        m.AddWidget(new EnumWidget(&m, EnumWidget::Desc{.views = ~0ull,
                                                        .id = PARAM_NBRX_Interface_0,
                                                        .label = "Interface",
                                                        .key = "NbrxIf0",
                                                        .section = &section,
                                                        .name = &name,
                                                        .options = &m.interface_list,
                                                        .value = 0,
                                                        .keep_unknown = true}),
                    index++);
        m.AddWidget(new EnumWidget(&m, EnumWidget::Desc{.views = ~0ull,
                                                        .id = PARAM_Language,
                                                        .label = "Language",
                                                        .key = "Language",
                                                        .section = &section,
                                                        .name = &name,
                                                        .options = &m.language_list,
                                                        .value = 0,
                                                        .keep_unknown = true}),
                    index++);
        // The reset menu is still empty when its widget is made here; the widget refers to the
        // Model's list, which the later step fills.
        m.AddWidget(EnumWidget::InitAction(&m, ~0ull, ID_ENUMACTION_RESET, &m.reset_menu, name,
                                           "Reset settings...", false),
                    index++);
    };
    steps.build_reset_menu = [](Model& m) {
        m.reset_menu.Clear();
        m.reset_menu.Insert(m.reset_menu.Count(), ID_SAVE_AUDIO, "Reset all audio settings",
                            "Reset all audio settings", 0, true);
        m.reset_menu.Insert(m.reset_menu.Count(), ID_SAVE_ALLSETTINGS,
                            "Reset all settings (factory reset)", "Reset all settings (factory reset)", 0,
                            true);
        // Called after the entries are in, so that the widget takes up the changed list. The cast
        // relies on the page step having registered an EnumWidget under this identifier.
        static_cast<EnumWidget*>(m.GetWidget(ID_ENUMACTION_RESET))->ReapplyValue();
    };
    auto model = std::make_unique<Model>(&host, steps);

    auto* iface = static_cast<EnumWidget*>(model->GetWidget(PARAM_NBRX_Interface_0));
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->GetOptionList(), &model->interface_list);
    EXPECT_STREQ(iface->GetValueText(0, 5), "Automatic");
    iface->SetEntryFromText(0, "eth1");
    EXPECT_EQ(static_cast<uint32_t>(iface->value), 0x0A000007u);
    EXPECT_STREQ(iface->GetEntryValueText(0), "eth1");
    // An interface this machine lacks is kept by name.
    iface->SetEntryFromText(0, "eth7");
    EXPECT_TRUE(iface->IsUnknownActive());
    EXPECT_STREQ(iface->GetEntryValueText(0), "eth7");

    auto* language = static_cast<EnumWidget*>(model->GetWidget(PARAM_Language));
    EXPECT_STREQ(language->GetValueText(0, 5), "Standard (English)");
    EXPECT_STREQ(language->OptionText(&model->language_list, 0), "Standard (English)");

    auto* reset = static_cast<EnumWidget*>(model->GetWidget(ID_ENUMACTION_RESET));
    ASSERT_EQ(model->reset_menu.Count(), 2);
    EXPECT_EQ(reset->GetOptionList()->Count(), 2);
    // Looks the text up by option value, not by position, and does not select the entry: the
    // widget still has no value afterwards.
    EXPECT_STREQ(reset->FormatValue(0, ID_SAVE_ALLSETTINGS), "Reset all settings (factory reset)");
    EXPECT_EQ(reset->value, kNoOptionValue);
}

// The same thread can lock twice, so a method that holds the lock may call another that takes it.
// Each lock needs its own unlock, and both are released before the Model is destroyed.
TEST_F(ModelTableTest, ModelMutexIsRecursive) {
    auto model = std::make_unique<Model>(&host);
    ASSERT_EQ(mutex_lock_10s(&model->model_mutex), 0);
    ASSERT_EQ(mutex_lock_10s(&model->model_mutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(&model->model_mutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(&model->model_mutex), 0);
}

// The update walks the creation list, not the identifier table; otherwise b, which GetWidget(1)
// cannot reach, would be missed. Mode 2 shows a widget in view 1 and hides it in view 0, the
// reverse of mode 1.
TEST_F(ModelTableTest, UpdateAllViewFlagsVisitsEveryWidget) {
    auto model = std::make_unique<Model>(&host);
    Widget* a = new CountedWidget(model.get(), 1);
    Widget* b = new CountedWidget(model.get(), 1);  // duplicate, still walked
    model->AddWidget(a, 0);
    model->AddWidget(b, 1);
    a->view_mode = 2;
    b->view_mode = 1;
    model->UpdateAllViewFlags();
    EXPECT_FALSE(a->shown[0]);
    EXPECT_TRUE(a->shown[1]);
    EXPECT_TRUE(b->shown[0]);
    EXPECT_FALSE(b->shown[1]);
}

}  // namespace

}  // namespace model_table_test
