// The processing pages built from data/pages: acceptance cases of the phase,
// bandpass and equalizer pages, model-wide invariants, the page rules every
// row keeps and one golden dump of the generator's output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chain/record_parts.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widget_cast.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "pages/page_creator.h"
#include "pages/stream_pages.h"
#include "pages_rig.h"

namespace {

struct Built {
    kvtest::FakeModelHost host;
    std::unique_ptr<Model> model;
    std::unique_ptr<ModelPassDriver> passes;
    DspSettings* settings = nullptr;
    ProcessingFields fields;
    ConfigFields config;
    uint32_t index = 0;
    TextRecord section{};
    std::vector<PageContext::Made> made;

    explicit Built(void (*adjust)(ProcessingFields&) = nullptr) {
        if (adjust) adjust(fields);
        settings = record_parts::create();
        model = std::make_unique<Model>(&host);
        passes = std::make_unique<ModelPassDriver>(*model);
        section.Init("Previous", nullptr);
        made = create_processing_pages(*model, *passes, PageSources{settings, &fields, &config, false}, index, section);
    }
    ~Built() {
        model.reset();
        record_parts::destroy(settings);
    }
    Widget* W(int32_t id) const { return model->GetWidget(id); }
    int32_t IndexOf(int32_t id) const { return model->index_by_id[id]; }
};

std::string text_of(Widget* w, float v) {
    static_cast<FloatWidget*>(w)->SetValue(v);
    return w->GetValueText(0, 5);
}

TEST(PagesAcceptance, ValueTextsAndEndTexts) {
    Built b;
    EXPECT_EQ(text_of(b.W(PARAM_PhaseRotator_StartFreq), 1000.0f), "1000 Hz");
    EXPECT_EQ(text_of(b.W(PARAM_HighpassFilterFrequency), 0.0f), "off");
    EXPECT_EQ(text_of(b.W(PARAM_HighpassFilterFrequency), 80.0f), "80 Hz");
    EXPECT_EQ(text_of(b.W(PARAM_LowpassFilterFrequency), 23999.99f), "off");
    EXPECT_EQ(text_of(b.W(PARAM_LowpassFilterFrequency), 15000.0f), "15000 Hz");
    // Typed values above the "off" point end there: it is the effective maximum.
    Widget* lp = b.W(PARAM_LowpassFilterFrequency);
    lp->SetEntryFromText(0, "24000");
    EXPECT_LE(lp->GetValueAsFloat(), 23999.99f);
}

TEST(PagesAcceptance, PhaseLinearModeDecidesStartingVisibility) {
    struct Case {
        int32_t mode;
        bool side_on;
        bool order, side, offsets;
    };
    const Case cases[] = {
        {0, true, true, true, true},   {1, true, false, true, true},  {2, true, true, false, false},
        {0, false, true, true, false}, {1, false, false, true, false},
    };
    for (const Case& c : cases) {
        static Case current;
        current = c;
        Built b([](ProcessingFields& f) {
            f.highpass_phase_linear_mode = current.mode;
            f.highpass_in_side_chains = current.side_on;
        });
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " side " + std::to_string(c.side_on));
        EXPECT_EQ(b.W(PARAM_HighpassFilter_non_phase_linear_order)->visible, c.order);
        EXPECT_EQ(b.W(PARAM_highpass_in_side_chains)->visible, c.side);
        EXPECT_EQ(b.W(PARAM_highpass_sidechain_offset)->visible, c.offsets);
        EXPECT_EQ(b.W(PARAM_highpass_sidechain_offset_bigstep)->visible, c.offsets);
    }
}

TEST(PagesAcceptance, EqualizerLocationPrecedesItsPageButSavesUnderEqualizer) {
    Built b;
    const int32_t loc = b.IndexOf(PARAM_equalizer_before_mb);
    EXPECT_EQ(loc + 1, b.IndexOf(ID_SUBLEVEL_EQ));
    EXPECT_STREQ(b.W(PARAM_equalizer_before_mb)->GetSectionRecord(0)->SettingsFileName(), "Equalizer");
    EXPECT_STREQ(b.W(PARAM_LowpassFilterFrequency)->GetSectionRecord(0)->SettingsFileName(), "Output Filter");
    EXPECT_STREQ(b.W(PARAM_PhaseRotator_StartFreq)->GetSectionRecord(0)->SettingsFileName(), "Phase Rotator");
    // Position inside the processing pages the passes rely on.
    EXPECT_EQ(b.IndexOf(ID_SUBLEVEL_EQ) - b.IndexOf(ID_OPEN_PHASE_EFFECTS), 55);
    EXPECT_FALSE(b.W(PARAM_AllPhase_Enabled)->IsSaved());
    EXPECT_FALSE(b.W(PARAM_equalizer_hear)->IsSaved());
    EXPECT_TRUE(b.W(PARAM_equalizer_diff)->IsSaved());
    EXPECT_TRUE(b.W(PARAM_PhaseRotator_EARLY)->hide_request);  // deprecated settings hidden
}

TEST(PagesInvariants, KeysIdentifiersSectionsAndRunningIndex) {
    Built b;
    EXPECT_EQ(b.index, b.model->widgets.size());
    // The stated counts of the groups, one widget per section marker, and the
    // web, I/O and stream pages, whose count depends on the instance (here: the
    // primary instance without a codec output).
    int32_t stated = 0;
    for (int32_t s = 0; s < generated_page_list_count(); ++s) {
        const PageListStep& step = generated_page_list()[s];
        if (step.kind == PageListStep::Marker) stated += 1;
        if (step.kind != PageListStep::Group) continue;
        const GeneratedGroup& group = generated_groups()[step.group];
        stated += std::strcmp(group.name, "web_io_stream") == 0 ? web_io_stream_widget_count(true, false, false)
                                                                 : group.stated_count;
    }
    EXPECT_EQ(b.index, static_cast<uint32_t>(stated));
    // Only what the data files declare with @dup may repeat.
    const DeclaredDuplicates dups = declared_duplicates();
    const std::set<std::string> dup_ids(dups.identifiers, dups.identifiers + dups.identifier_count);
    const std::set<std::string> dup_names(dups.names, dups.names + dups.name_count);
    std::set<int32_t> ids;
    std::set<std::string> keys;
    std::map<std::string, int32_t> names;
    for (size_t k = 0; k < b.made.size(); ++k) {
        Widget* w = b.model->widgets[k];
        const PageRow& row = *b.made[k].row;
        if (!dup_ids.count(row.id_name)) {
            EXPECT_TRUE(ids.insert(w->id).second) << identifier_name(w->id);
            EXPECT_EQ(b.IndexOf(w->id), static_cast<int32_t>(k));
        }
        if (b.made[k].band >= 0 && !std::strchr(row.id_name, ',')) {
            EXPECT_EQ(w->id, row.id + b.made[k].band) << row.id_name;
        } else if (b.made[k].band >= 0) {
            // A family that is not consecutive names each member.
            std::stringstream list(row.id_name);
            std::string name;
            for (int32_t n = 0; n <= b.made[k].band; ++n) std::getline(list, name, ',');
            EXPECT_EQ(identifier_name(w->id), name) << row.id_name;
        }
        const char* key = w->GetKey();
        if (key && *key) {
            EXPECT_LE(std::strlen(key), 8u) << key;
            EXPECT_TRUE(keys.insert(key).second) << key;
            const std::string pair = std::string(w->GetSectionRecord(0)->SettingsFileName()) + "|" +
                                     w->GetNameRecord(0)->SettingsFileName();
            EXPECT_TRUE(++names[pair] == 1 || dup_names.count(pair)) << pair;
        }
    }
    // A declaration without the duplicate it excuses is stale.
    for (const std::string& pair : dup_names) EXPECT_GE(names[pair], 2) << pair;
    EXPECT_STREQ(b.W(PARAM_EQ_PEQ_Gain_5)->GetKey(), "StPGain6");
    EXPECT_STREQ(b.W(PARAM_EQ_PEQ_Q_0)->GetNameRecord(0)->text, "Parametric equalizer Q 1");
    b.passes->CheckLayout();
}

// The passes tell the number widgets apart by their family tag: on every widget
// of the built pages the tag must give what dynamic_cast gives (a family class
// whose constructor forgot the tag, or a widget in two families, shows here).
TEST(PagesInvariants, NumberFamilyTagAgreesWithTheClassOfEveryWidget) {
    kvtest::BuiltPages b;
    int32_t numbers = 0;
    for (Widget* w : b.model->widgets) {
        const int families = (dynamic_cast<FloatWidget*>(w) != nullptr) + (dynamic_cast<IntWidget*>(w) != nullptr) +
                             (dynamic_cast<EnumWidget*>(w) != nullptr) + (dynamic_cast<BoolWidget*>(w) != nullptr);
        EXPECT_LE(families, 1) << identifier_name(w->id);
        numbers += families;
        EXPECT_EQ(number_widget_cast<FloatWidget>(w), dynamic_cast<FloatWidget*>(w)) << identifier_name(w->id);
        EXPECT_EQ(number_widget_cast<IntWidget>(w), dynamic_cast<IntWidget*>(w)) << identifier_name(w->id);
        EXPECT_EQ(number_widget_cast<EnumWidget>(w), dynamic_cast<EnumWidget*>(w)) << identifier_name(w->id);
        EXPECT_EQ(number_widget_cast<BoolWidget>(w), dynamic_cast<BoolWidget*>(w)) << identifier_name(w->id);
        const Widget* c = w;
        EXPECT_EQ(number_widget_cast<FloatWidget>(c), dynamic_cast<const FloatWidget*>(c)) << identifier_name(w->id);
    }
    EXPECT_GT(numbers, 4000);
}

// Every entry the settings files save, written as the writer writes it and
// read back the way a load reads it, keeps its text and its value: a start
// value outside its widget's range or a text with too few digits would make a
// saved file load as something else. All offenders are listed at once.
TEST(PagesInvariants, EverySavedEntryReadsBackAsWritten) {
    kvtest::BuiltPages b;
    std::vector<std::string> offenders;
    int32_t checked = 0;
    for (Widget* w : b.model->widgets) {
        if (!w->IsSaved()) continue;
        for (int32_t e = 0; e < w->GetEntryCount(); ++e) {
            const TextRecord* section = w->GetSectionRecord(e);
            const TextRecord* name = w->GetNameRecord(e);
            const char* text = w->GetEntryValueText(e);
            if (!section || !name || !name->SettingsFileName()[0] || !text) continue;
            ++checked;
            const std::string written = text;
            w->SetEntryFromText(e, written.c_str());
            const char* now = w->GetEntryValueText(e);
            const std::string read = now ? now : "(none)";
            // A float holds exactly the number its text states (a value
            // beyond a special end is written as that end's value).
            const FloatWidget* f = dynamic_cast<const FloatWidget*>(w);
            const bool same_value = !f || f->value == static_cast<float>(std::strtod(written.c_str(), nullptr));
            if (read != written || !same_value) {
                offenders.push_back(std::string(identifier_name(w->id)) + " \"" + section->SettingsFileName() +
                                    ":" + name->SettingsFileName() + "\" written " + written + ", read back " + read);
            }
        }
    }
    EXPECT_GT(checked, 3000);
    std::string list;
    for (const std::string& o : offenders) list += o + "\n";
    EXPECT_TRUE(offenders.empty()) << offenders.size() << " entries do not read back:\n" << list;
}

TEST(PagesPrecision, CodeTableBoundaries) {
    struct Case {
        int32_t code;
        bool half, coarse, three;
        int32_t e;
    };
    const Case cases[] = {
        {0, false, false, false, 0},
        {-1, false, false, false, -1},
        {0x10000000 - 101, false, false, false, 0x10000000 - 101},
        {0x10000000 - 100, true, false, false, -100},
        {0x11000000 - 101, true, false, false, 0x11000000 - 101 - 0x10000000},
        {0x11000000 - 100, false, true, false, -100},
        {0x11000000, false, true, false, 0},
        {0x12000000 - 101, false, true, false, 0x12000000 - 101 - 0x11000000},
        {0x12000000 - 100, false, false, true, -100},
        {0x12000000 - 1, false, false, true, -1},
    };
    for (const Case& c : cases) {
        const ExponentCode d = decode_exponent_code(c.code);
        SCOPED_TRACE(c.code);
        EXPECT_EQ(d.half_steps, c.half);
        EXPECT_EQ(d.coarse, c.coarse);
        EXPECT_EQ(d.three_digit, c.three);
        EXPECT_EQ(d.exponent, c.e);
    }
}

// The generator's output for one small group, widget by widget (kinds,
// keys, sections, ranges, defaults, formats, flags, start visibility). The
// other groups are held by the page rules below instead of dumps of their own.
// KV_UPDATE_GOLDEN=1 rewrites tests/pages/golden/bass_clipper.tsv.
TEST(PagesGolden, BassClipperCreationDump) {
    kvtest::BuiltPages b;
    kvtest::expect_group_golden(b, ID_SUBLEVEL_BASSCLIPPER, 46, "bass_clipper");
}

// Every row of every processing page keeps the page rules (pages_rig.h).
TEST(PagesRules, EveryRowOfEveryPage) {
    kvtest::BuiltPages b;
    EXPECT_GT(kvtest::expect_page_rules(*b.model, b.made), 2000u);
}

}  // namespace
