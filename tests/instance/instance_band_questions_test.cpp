// The band-count questions on a built instance: a user who changes the number
// of bands of a multiband section (both multiband compressors, Natural
// Dynamics, the Auto EQ and the bass spectrum correction) is asked whether the
// section's crossovers go to the defaults of the new count; "Yes" sets them,
// "No" keeps them. In the browser the answer is a press of the question's
// button; on the remote-control channel, which has no dialogs, the remembered
// answer of the question's own setting ("Always set to default", "Always keep
// settings") acts on the change.
#include <cmath>
#include <string>

#include "instance_rig.h"
#include "model/derived_settings.h"
#include "model/identifiers.h"
#include "model/web_forms.h"
#include "model/widgets/dialog.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"

namespace instance_band_questions_test {
namespace {

constexpr int32_t kView = 1;

struct Section {
    const char* name;
    int32_t kind;
    int32_t on;          // the section's switch
    int32_t count;       // the band count choice
    int32_t first;       // its first band frequency
    int32_t question;    // the band-count question
    int32_t remembered;  // the question's remembered answer
};

const Section kSections[] = {
    {"Multiband Compressor 1", 0, PARAM_multiband3_on, PARAM_Multiband3_Bands, PARAM_Multiband3_Freq_band0,
     PARAM_WARNING_MBBANDS, PARAM_multiband_reset_dontshow},
    {"Multiband Compressor 2", 2, PARAM_multiband5_on, PARAM_Multiband5_Bands, PARAM_Multiband5_Freq_band0,
     PARAM_WARNING_MB5BANDS, PARAM_multiband5_reset_dontshow},
    {"Natural Dynamics", 3, PARAM_NATURALDYNAMICS_On, PARAM_NATURALDYNAMICS_Bands, PARAM_NATURALDYNAMICS_Freq_band0,
     PARAM_WARNING_NDBANDS, PARAM_naturaldynamics_reset_dontshow},
    {"Auto EQ", 4, PARAM_NCME_on, PARAM_NCME_Bands, PARAM_NCME_Freq_band0, PARAM_WARNING_NCMEBANDS,
     PARAM_ncme_reset_dontshow},
    {"Bass spectrum correction", 5, PARAM_NCME_BASS_on, PARAM_NCME_BASS_Bands, PARAM_NCME_BASS_Freq_band0,
     PARAM_WARNING_NCMEBASSBANDS, PARAM_ncme_bass_reset_dontshow},
};

class InstanceBandQuestions : public kvtest::SharedInstanceTest {
protected:
    void SetUp() override { ASSERT_TRUE(built_); }

    static WebRequest Request() {
        WebRequest r;
        r.view = kView;
        return r;
    }
    // A value as the remote-control channel sets it.
    static void Json(int32_t id, const std::string& text) {
        Widget* w = W(id);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->SetFromJson(Request(), text.c_str())) << identifier_name(id) << " = " << text;
        instance_->UpdateParSetFromModel();
    }
    // A value as the browser's update channel sets it.
    static void Update(int32_t id, int32_t value) {
        Widget* w = W(id);
        ASSERT_NE(w, nullptr);
        WebRequest request = Request();
        const int32_t words[] = {id, value};
        w->ApplyUpdate(request, words, 1);
        instance_->UpdateParSetFromModel();
    }
    // In hertz (the slider's value; its float form is a fraction of 44,100).
    static float Frequency(const Section& s, int32_t band) {
        const auto* w = dynamic_cast<const FloatWidget*>(W(s.first + band));
        return w ? w->value : -1.0f;
    }

    // The section on, four bands, band 2 moved between its neighbours to a
    // value of its own (returned), the question's answer as given.
    static float Prepare(const Section& s, int32_t remembered) {
        Json(s.on, "1");
        Update(s.count, 4);
        Json(s.remembered, std::to_string(remembered));
        const float moved = std::round(0.4f * Frequency(s, 0) + 0.6f * Frequency(s, 2)) + 7.0f;
        Json(s.first + 1, std::to_string(static_cast<int>(moved)));
        EXPECT_NEAR(Frequency(s, 1), moved, 0.5f) << s.name;
        return moved;
    }
    static void ExpectDefaults(const Section& s, int32_t bands, const std::string& road) {
        float defaults[10] = {};
        ASSERT_EQ(default_band_frequencies(s.kind, bands, defaults), bands + 1);
        for (int32_t b = 0; b < bands; ++b)
            EXPECT_NEAR(Frequency(s, b), defaults[b], 0.5f) << s.name << ", " << road << ", band " << b + 1;
    }
};

// In the browser: the change opens the question in the view; "Yes" loads the
// new count's defaults, "No" keeps band 2 where the user put it, and either closes it.
TEST_F(InstanceBandQuestions, BrowserAnswerYesLoadsTheDefaultsAndNoKeepsTheCrossovers) {
    for (const Section& s : kSections) {
        for (const bool yes : {true, false}) {
            const float moved = Prepare(s, 0);
            auto* question = dynamic_cast<QuestionWidget*>(W(s.question));
            ASSERT_NE(question, nullptr) << s.name;
            Update(s.count, 6);
            ASSERT_EQ(widget_plain_value(W(s.count)), 6.0f) << s.name;
            EXPECT_TRUE(question->shown[kView]) << s.name << ": the question is put to the view that changed it";
            EXPECT_NEAR(Frequency(s, 1), moved, 0.5f) << s.name << ": nothing moves before the answer";
            Update(s.question, yes ? 3 : 2);
            EXPECT_FALSE(question->shown[kView]) << s.name;
            if (yes) ExpectDefaults(s, 6, "Yes");
            else EXPECT_NEAR(Frequency(s, 1), moved, 0.5f) << s.name << ", No";
        }
    }
}

// On the remote-control channel: the remembered answer acts on the change
// without a dialog ("Always set to default" 7, "Always keep settings" 1).
TEST_F(InstanceBandQuestions, RememberedAnswerActsOnARemoteControlChange) {
    for (const Section& s : kSections) {
        for (const bool yes : {true, false}) {
            const float moved = Prepare(s, yes ? 7 : 1);
            Json(s.count, "5");
            ASSERT_EQ(widget_plain_value(W(s.count)), 5.0f) << s.name;
            auto* question = dynamic_cast<QuestionWidget*>(W(s.question));
            ASSERT_NE(question, nullptr);
            EXPECT_FALSE(question->shown[kView]) << s.name << ": a remembered answer asks nothing";
            if (yes) ExpectDefaults(s, 5, "Always set to default");
            else EXPECT_NEAR(Frequency(s, 1), moved, 0.5f) << s.name << ", Always keep settings";
            Json(s.remembered, "0");
        }
    }
}

}  // namespace
}  // namespace instance_band_questions_test
