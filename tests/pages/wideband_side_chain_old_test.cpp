// The wideband compressor's side-chain page and the old wideband compressor
// page: sections, the old page offered only while the new compressor is off,
// the style switch choosing its rows, and the speed and level texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/float_widget.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"

namespace {

// Builds the pages through the shared rig, then finds widgets by identifier to check their
// settings section, visibility and value text. An optional callback changes the processing fields
// for the build, and a flag asks for deprecated pages to be shown. A test that tries several
// settings makes a new build per pass instead of changing the last one. The callback is a plain
// function pointer, which limits it to functions and lambdas that capture nothing.
struct WbBuilt : kvtest::BuiltPages {
    explicit WbBuilt(void (*adjust)(ProcessingFields&) = nullptr, bool show_deprecated = false)
        : BuiltPages([adjust](DspSettings&, ProcessingFields& f) { if (adjust) adjust(f); }, show_deprecated) {}
};

// The cast is unchecked, so the identifier must belong to a FloatWidget. The value stays set on
// the widget afterwards.
std::string text_at(Widget* w, float v) {
    static_cast<FloatWidget*>(w)->SetValue(v);
    return w->GetValueText(0, 5);
}

TEST(WidebandSideChainOld, SectionsSwitchBeforeTheOldPage) {
    WbBuilt b;
    EXPECT_STREQ(b.W(PARAM_Singleband2_peq_on)->GetSectionRecord(0)->SettingsFileName(), "Singleband Compressor 2");
    EXPECT_STREQ(b.W(PARAM_Singleband2_peq)->GetSectionRecord(0)->SettingsFileName(), "Singleband Compressor 2");
    EXPECT_STREQ(b.W(PARAM_Singleband_on)->GetSectionRecord(0)->SettingsFileName(), "Singleband Compressor");
    EXPECT_STREQ(b.W(PARAM_Singleband_AgcStyle_remove_remaining_peaks_above)->GetSectionRecord(0)->SettingsFileName(),
                 "Singleband Compressor");
}

TEST(WidebandSideChainOld, OldPageIsDeprecatedAndOfferedWhileTheNewCompressorIsOff) {
    for (bool show : {false, true}) {
        WbBuilt b(nullptr, show);
        SCOPED_TRACE(show ? "deprecated shown" : "deprecated hidden");
        Widget* wideband = b.W(PARAM_Singleband2_on);
        // A switch that is not visible itself counts as off, whatever value it holds.
        const bool new_on = wideband && wideband->visible && wideband->GetValueAsFloat() != 0.0f;
        for (int32_t id : {ID_SUBLEVEL_SINGLEBAND, PARAM_Singleband_on, ID_Singleband_OutBar2})
            EXPECT_EQ(b.W(id)->visible, !new_on) << identifier_name(id);
        // Two independent flags: visible follows the new compressor whatever show is, while
        // hide_request follows show alone. The output bar has no hide request in either pass.
        EXPECT_EQ(b.W(ID_SUBLEVEL_SINGLEBAND)->hide_request, !show);
        EXPECT_EQ(b.W(PARAM_Singleband_on)->hide_request, !show);
        EXPECT_FALSE(b.W(ID_Singleband_OutBar2)->hide_request);
    }
}

TEST(WidebandSideChainOld, StyleSwitchChoosesTheRows) {
    const int32_t normal[] = {ID_OPEN_SINGLE_SPEEDS, PARAM_Singleband_compr_maxvol, PARAM_Singleband_compr_upspeed,
                              PARAM_Singleband_compr_downspeed, PARAM_Singleband_compr_limiter};
    const int32_t rms[] = {ID_OPEN_SINGLE_AGCSPEEDS, PARAM_Singleband_AgcStyle_target_level,
                           PARAM_singlebandFinalAgc_compr_upspeed, PARAM_singlebandFinalAgc_compr_downspeed,
                           PARAM_Singleband_AgcStyle_remove_remaining_peaks_above};
    for (int style : {0, 1}) {
        // Static, so that a lambda without captures can read it; capturing style would not convert
        // to the function pointer WbBuilt takes.
        static int current;
        current = style;
        WbBuilt b([](ProcessingFields& f) { f.wideband.old_agc_style = static_cast<uint8_t>(current); });
        SCOPED_TRACE("RMS style " + std::to_string(style));
        for (int32_t id : normal) EXPECT_EQ(b.W(id)->visible, style == 0) << identifier_name(id);
        for (int32_t id : rms) EXPECT_EQ(b.W(id)->visible, style == 1) << identifier_name(id);
    }
}

TEST(WidebandSideChainOld, SpeedAndLevelTexts) {
    WbBuilt b;
    // Speeds show value x 381735 (attack) and value x 37279.5625 (decay).
    EXPECT_EQ(text_at(b.W(PARAM_Singleband_compr_upspeed), 0.25f), "95433.75000 dB/sec/6 dB");
    // 0.5 x 37279.5625 = 18639.78125 is exact in a float, so all five decimals can be compared.
    EXPECT_EQ(text_at(b.W(PARAM_Singleband_compr_downspeed), 0.5f), "18639.78125 dB/sec/6 dB");
    EXPECT_EQ(text_at(b.W(PARAM_singlebandFinalAgc_compr_upspeed), 0.25f), "95433.75000 dB/sec/6 dB");
    // The RMS-style target level is in dB against 87100.
    EXPECT_EQ(text_at(b.W(PARAM_Singleband_AgcStyle_target_level), 87100.0f), "0.00 dB");
}

}  // namespace
