// Page checks of the Wideband Compressor and stereo pages: visibility by
// compressor type, limit type and detection type, the speed and gate steps,
// the stereo delay's flip switch, the reverb room text and equalizer heading,
// sections, and the order of the page groups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "chain/settings_record.h"
#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/page_creator.h"
#include "pages/pages_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace wideband_stereo_pages_test {

namespace {

// Each test writes chosen values into the settings through a callback, lets the rig build the
// pages from them, and then reads the resulting widgets by identifier. Built wraps that cycle, and
// wideband narrows the callback to the records of the wideband compressor, while the stereo tests
// write to the settings directly. Visibility, texts and values are judged on the built widgets, so
// a new set of values needs a new Built. The last test looks at widget positions instead, and its
// counts have to follow when a group gains or loses a widget.
struct Built : kvtest::BuiltPages {
    // The base passes the settings first and the fields second; adjust takes them the other way
    // round. The lambda holds adjust by reference, and a temporary passed in lives only until the
    // constructing expression ends, so the callback has to run during construction. The default
    // nullptr makes an empty function, which is skipped.
    explicit Built(const std::function<void(ProcessingFields&, DspSettings&)>& adjust = nullptr)
        : BuiltPages([&adjust](DspSettings& s, ProcessingFields& f) { if (adjust) adjust(f, s); }) {}
    Widget* W(int32_t id) const { return Need(id); }
    // Reads visible alone. A widget under a hide request can still count as shown here, as
    // PARAM_Singleband3_allow_SPEEDUP does for types 1 and 2.
    bool shown(int32_t id) const { return W(id)->visible; }
    std::string text(int32_t id) const { return W(id)->GetValueText(0, 5); }
};

// The wideband compressor's records the page is bound to.
struct WidebandRecords {
    LevelControlSettings& lvl;
    BandEnvelopeSettings& env;
    BandGainSettings& gain;
};
using Adjust = std::function<void(WidebandRecords&)>;
Built wideband(const Adjust& a) {
    return Built([&](ProcessingFields&, DspSettings& s) {
        WidebandRecords r{s.envelope_2_level, s.envelope_2, s.gain_4};
        a(r);
    });
}

TEST(WidebandPage, MetersFollowSwitchAndType) {
    // With the switch off neither meter shows for the types tried. With it on, type 1 takes
    // ID_Singleband2_OutBar and types 2 and 3 share ID_Singleband_OutBar3, so at most one meter is
    // visible.
    struct Case {
        int on, type;
        bool digital_meter, other_meter;
    } cases[] = {{0, 1, false, false}, {0, 2, false, false}, {1, 1, true, false}, {1, 2, false, true}, {1, 3, false, true}};
    for (const Case& c : cases) {
        Built b = wideband([&](WidebandRecords& f) {
            f.lvl.on = static_cast<uint8_t>(c.on);
            f.lvl.Type12 = c.type;
        });
        SCOPED_TRACE("on " + std::to_string(c.on) + " type " + std::to_string(c.type));
        EXPECT_EQ(b.shown(ID_Singleband2_OutBar), c.digital_meter);
        EXPECT_EQ(b.shown(ID_Singleband_OutBar3), c.other_meter);
    }
}

TEST(WidebandPage, TypeChoosesRows) {
    for (int type : {1, 2, 3}) {
        Built b = wideband([&](WidebandRecords& f) { f.lvl.Type12 = type; });
        SCOPED_TRACE("type " + std::to_string(type));
        // Type 2, for example, shows the symmetric release, SPEEDUP, attackSpeedThreshold and
        // DetectionType rows and hides progressiveRelease, attack_gamma and feedback.
        EXPECT_EQ(b.shown(PARAM_Singleband3_symmetric_release_threshold_autopow2), type == 2);
        EXPECT_EQ(b.shown(PARAM_Singleband3_allow_SPEEDUP), type != 3);
        EXPECT_EQ(b.shown(PARAM_Singleband3A_ADAPTIVE_progressiveRelease), type == 3);
        EXPECT_EQ(b.shown(PARAM_Singleband2_attack_gamma), type == 1);
        EXPECT_EQ(b.shown(PARAM_Singleband3_attackSpeedThreshold), type == 2);
        EXPECT_EQ(b.shown(PARAM_Singleband2_DetectionType), type != 3);
        EXPECT_EQ(b.shown(PARAM_Singleband2_feedback), type == 3);
        // Both compatibility switches are deprecated: hidden by request.
        EXPECT_TRUE(b.W(PARAM_Singleband3_allow_SPEEDUP)->hide_request);
    }
}

TEST(WidebandPage, TraditionalLimiterSwapsLimiterRows) {
    for (int limit : {0, 3}) {
        for (int type : {1, 2}) {
            Built b = wideband([&](WidebandRecords& f) {
                f.gain.legacy_limiter = limit;
                f.lvl.Type12 = type;
                // A clip that reads as "off" would hide limit_before_compress by itself; 65536
                // does not, which leaves the limit type as the cause.
                f.lvl.clip = 65536.0f;
            });
            SCOPED_TRACE("limit type " + std::to_string(limit) + ", type " + std::to_string(type));
            EXPECT_EQ(b.shown(PARAM_Singleband2_clip), limit != 3);
            // This row needs both conditions: with limit type 0 it is hidden for type 1 and shown
            // for type 2, and with limit type 3 it is hidden for both.
            EXPECT_EQ(b.shown(PARAM_Singleband3_limit_speed), limit != 3 && type > 1);
            for (int32_t id : {PARAM_Singleband3A_ADAPTIVE_limiter, PARAM_Singleband3A_ADAPTIVE_limiter_attack,
                               PARAM_Singleband3A_ADAPTIVE_limiter_release})
                EXPECT_EQ(b.shown(id), limit == 3) << identifier_name(id);
            EXPECT_EQ(b.shown(PARAM_Singleband3_limit_before_compress), limit != 3);
        }
    }
}

TEST(WidebandPage, OffEndsSnapAndShowOff) {
    Built b = wideband([](WidebandRecords& f) {
        f.lvl.Type12 = 2;
        f.gain.threshold_stop = 1.0f;
        f.lvl.clip = 3000000.0f;
    });
    EXPECT_EQ(b.text(PARAM_Singleband3_threshold_stop), "off");
    EXPECT_EQ(b.text(PARAM_Singleband2_clip), "off");
    // An "off" limiter hides its follow-ups.
    EXPECT_FALSE(b.shown(ID_OPEN_SINGLEBAND3_MORE_LIMITER));
    EXPECT_FALSE(b.shown(PARAM_Singleband3_limit_before_compress));
}

TEST(WidebandPage, GatesRaisedToTheirFreezeLevels) {
    // Each gate ends up as the larger of itself and its hard gate: 100 against 200 gives 200, and
    // 0.25 against 0.5 gives 0.5.
    Built b = wideband([](WidebandRecords& f) {
        f.lvl.gate = 100.0f;
        f.gain.gate_threshold_hard = 200.0f;
        f.gain.ADAPTIVE_green_line_soft_gate = 0.25f;
        f.gain.ADAPTIVE_green_line_hard_gate = 0.5f;
    });
    EXPECT_FLOAT_EQ(static_cast<FloatWidget*>(b.W(PARAM_Singleband2_gate))->value, 200.0f);
    EXPECT_FLOAT_EQ(static_cast<FloatWidget*>(b.W(PARAM_Singleband3A_ADAPTIVE_green_line_soft_gate))->value, 0.5f);
    // A gate already above its hard gate is left alone, so 300 against 200 stays 300: the hard
    // gate is a lower bound, not a replacement.
    Built above = wideband([](WidebandRecords& f) {
        f.lvl.gate = 300.0f;
        f.gain.gate_threshold_hard = 200.0f;
    });
    EXPECT_FLOAT_EQ(static_cast<FloatWidget*>(above.W(PARAM_Singleband2_gate))->value, 300.0f);
}

TEST(WidebandPage, SpeedDisplayFactors) {
    struct Case {
        float attack, release, hot;
        const char* attack_speed;
        const char* release_speed;
        const char* release_time;
    } cases[] = {
        // 7500 / 0.001 is capped at 2500000, 1260 / 0.001 at 700000.
        {0.001f, 0.001f, 1.0f, "2500000.000 dB/s", "700000.000 dB/s", "0.0004 ms"},
        // 7500 / 30 = 250, 1260 / 75 = 16.8; release time x 0.4 / 0.5.
        {30.0f, 75.0f, 0.5f, "250.000 dB/s", "16.800 dB/s", "60 ms"},
    };
    for (const Case& c : cases) {
        Built b = wideband([&](WidebandRecords& f) {
            f.lvl.Type12 = 2;
            // The attack text is derived from downspeed and the release texts from upspeed;
            // swapped, the second case would show 7500 / 75 = 100 dB/s for the attack.
            f.lvl.downspeed = c.attack;
            f.lvl.upspeed = c.release;
            f.lvl.TotalMultiplier = c.hot;
            f.gain.attackSpeedThreshold = 1.0f;
            f.gain.releaseSpeedThreshold = 1.0f;
        });
        EXPECT_EQ(b.text(PARAM_Singleband3_attackSpeedThreshold), c.attack_speed);
        EXPECT_EQ(b.text(PARAM_Singleband3_releaseSpeedThreshold), c.release_speed);
        if (c.hot != 1.0f) {
            EXPECT_EQ(b.text(PARAM_Singleband2_upspeed), c.release_time);
        }
    }
}

TEST(WidebandPage, DetectionListAndPeakRows) {
    for (int type : {1, 2}) {
        Built b = wideband([&](WidebandRecords& f) { f.lvl.Type12 = type; });
        auto* e = static_cast<EnumWidget*>(b.W(PARAM_Singleband2_DetectionType));
        EXPECT_EQ(e->GetOptionList(),
                  find_page_option_list(type == 1 ? "opt_pages_sb1_detection1" : "opt_pages_sb1_detection2"));
    }
    // Type stays at 1 so that only the detection changes the rows: 0 brings the three PEAK rows,
    // and 4 replaces them with the RMS block size.
    for (int d : {0, 4}) {
        Built b = wideband([&](WidebandRecords& f) {
            f.lvl.Type12 = 1;
            f.lvl.DetectionType = d;
        });
        SCOPED_TRACE("detection " + std::to_string(d));
        EXPECT_EQ(b.shown(PARAM_Singleband2_RMS_block_size), d != 0);
        for (int32_t id : {PARAM_Singleband2_PEAK_base_value, PARAM_Singleband2_PEAK_bass_sensitivity,
                           PARAM_Singleband2_PEAK_bass_pow})
            EXPECT_EQ(b.shown(id), d == 0) << identifier_name(id);
    }
}

TEST(WidebandPage, ConstantSumNeedsSeparationOrLinking) {
    // Separation 1.0 with linking 32 is the pair that hides the row. Moving either one is enough
    // to show it: 0.5 with 32 does, and so does 1.0 with 10.
    struct Case {
        float separation, linking;
        bool shown;
    } cases[] = {{1.0f, 32.0f, false}, {0.5f, 32.0f, true}, {1.0f, 10.0f, true}};
    for (const Case& c : cases) {
        Built b = wideband([&](WidebandRecords& f) {
            f.lvl.Type12 = 2;
            f.lvl.channel_separation = c.separation;
            f.gain.channel_linking = c.linking;
        });
        EXPECT_EQ(b.shown(PARAM_Singleband3_keep_sum_of_channels_constant), c.shown)
            << c.separation << " " << c.linking;
    }
}

TEST(WidebandPage, DynamicAdjustmentRowsAndLinks) {
    for (float adjust : {1.0f, 4.0f}) {
        Built b = wideband([&](WidebandRecords& f) {
            f.lvl.Type12 = 2;
            f.gain.dynamicattackrelease_dynamic_speed_change = adjust;
        });
        // Strictly above 1: an adjustment of exactly 1 leaves the follow-up rows hidden, and 4
        // shows all four.
        const bool active = adjust > 1.0f;
        for (int32_t id : {PARAM_Singleband3_dynamicattackrelease_dynamic_threshold_fast,
                           PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_fast,
                           PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_slow,
                           PARAM_Singleband3_dynamicattackrelease_immediate_attack})
            EXPECT_EQ(b.shown(id), active) << identifier_name(id);
        EXPECT_EQ(b.text(PARAM_Singleband3_dynamicattackrelease_dynamic_speed_change_rel_slow), "none");
    }
}

TEST(StereoPages, DelayFlipFollowsDelay) {
    // A delay of 0 reads as "off" and hides the flip switch; a positive one such as 0.1 shows it.
    for (float delay : {0.0f, 0.1f}) {
        Built b([&](ProcessingFields&, DspSettings& s) { s.stereo_delay.delay = delay; });
        EXPECT_EQ(b.shown(PARAM_StereoDelay_flip_phase), delay > 0.0f);
        if (delay == 0.0f) {
            EXPECT_EQ(b.text(PARAM_StereoDelay_Delay), "off");
        }
    }
}

TEST(StereoPages, Sections) {
    Built b;
    struct Case {
        int32_t id;
        const char* section;
    } cases[] = {{PARAM_StereoBoost_Enabled, "Stereo"},
                 {PARAM_StereoLminRBoost, "Stereo"},
                 {PARAM_StereoDelay_Delay, "Stereo Delay"},
                 {PARAM_StereoDelay_Level, "Stereo Delay"},
                 {PARAM_stereo_reverb_wet, "Stereo L-R Reverb"},
                 {PARAM_REVERB_EQ_PEQ_Q_LF_ZEDIZ, "Stereo L-R Reverb"},
                 {PARAM_ChannelDelayLeftDelay, "Channel Delay"},
                 {PARAM_Singleband2_on, "Singleband Compressor 2"},
                 {PARAM_Singleband2_PEAK_bass_pow, "Singleband Compressor 2"}};
    for (const Case& c : cases)
        EXPECT_STREQ(b.W(c.id)->GetSectionRecord(0)->SettingsFileName(), c.section) << identifier_name(c.id);
    // Only the first of the two "Enabled" switches of the stereo page is registered under its identifier.
    EXPECT_FALSE(b.W(PARAM_StereoEnabled)->IsSaved());
}

TEST(StereoPages, RoomTextAndPlateRows) {
    // room_z is 3.0 in both cases, so its absence from the plate text comes from type 1 and not
    // from a zero height. The sizes print with one decimal.
    struct Case {
        int32_t type;
        float x, y, z;
        const char* text;
    } cases[] = {{1, 10.0f, 5.0f, 3.0f, "Plate, 10.0 x 5.0 meters"},
                 {0, 12.5f, 8.0f, 3.0f, "Room, 12.5 x 8.0 x 3.0 meters"}};
    for (const Case& c : cases) {
        Built b([&](ProcessingFields&, DspSettings& s) {
            s.stereo_reverb.type = c.type;
            s.stereo_reverb.room_x = c.x;
            s.stereo_reverb.room_y = c.y;
            s.stereo_reverb.room_z = c.z;
        });
        EXPECT_STREQ(static_cast<DisplayTextWidget*>(b.W(ID_TEXT_ROOMINFO))->GetPlainText(0), c.text);
        for (int32_t id : {PARAM_StereoReverb_size_room_z, PARAM_StereoReverb_source_room_z,
                           PARAM_StereoReverb_pos_room_z})
            EXPECT_EQ(b.shown(id), c.type != 1) << identifier_name(id);
    }
}

TEST(StereoPages, ParametricHeadingNeedsEqualizerOnAndParametricMode) {
    for (int on : {0, 1})
        for (int mode : {0, 1}) {
            // The two switches live in different records, one in DspSettings and one in
            // ProcessingFields, so the callback needs both arguments. Of the four combinations
            // only 1 and 1 shows the heading.
            Built b([&](ProcessingFields& p, DspSettings& s) {
                s.reverb_equalizer.on = static_cast<uint8_t>(on);
                p.wbst.reverb_parametric.on = mode;
            });
            EXPECT_EQ(b.shown(ID_REVERB_EQ_PEQ), on == 1 && mode == 1) << on << " " << mode;
        }
}

TEST(StereoPages, ChannelDelayInMilliseconds) {
    // The delay is stored in seconds and shown times 1000: 0.005 becomes 5.00 ms.
    Built b([](ProcessingFields&, DspSettings& s) { s.fake_stereo.delay = 0.005f; });
    EXPECT_EQ(b.text(PARAM_ChannelDelayLeftDelay), "5.00 ms");
}

// The groups follow each other, each with its stated widget count.
TEST(WidebandStereoPages, GroupsFollowEachOther) {
    Built b;
    // The count is the distance from a group's first widget to the first of the next. The 53
    // widgets of wideband_main and 85 of wideband_speeds put ID_SUBLEVEL_SINGLEBAND2_SIDECHAIN 138
    // places after ID_SUBLEVEL_SINGLEBAND2. The distance from there to ID_SUBLEVEL_STEREO is not
    // checked, so widgets added between them leave this table valid.
    struct Group {
        const char* name;
        int32_t first;
        size_t count;
        int32_t next;  // first widget after the group
    } groups[] = {{"wideband_main", ID_SUBLEVEL_SINGLEBAND2, 53, ID_OPEN_SINGLE_ATTACK3},
                  {"wideband_speeds", ID_OPEN_SINGLE_ATTACK3, 85, ID_SUBLEVEL_SINGLEBAND2_SIDECHAIN},
                  {"stereo", ID_SUBLEVEL_STEREO, 52, ID_SUBLEVEL_STEREO_DELAY},
                  {"stereo_delay", ID_SUBLEVEL_STEREO_DELAY, 40, ID_SUBLEVEL_STEREO_REVERB},
                  {"stereo_reverb", ID_SUBLEVEL_STEREO_REVERB, 71, ID_SUBLEVEL_BASSEFFECTS}};
    for (const Group& g : groups) {
        SCOPED_TRACE(g.name);
        const int32_t first = b.model->index_by_id[g.first];
        // A negative next marks a group at the very end of the pages; its count must then reach
        // made.size() exactly.
        if (g.next >= 0) {
            EXPECT_EQ(b.model->index_by_id[g.next], first + static_cast<int32_t>(g.count));
        } else {
            EXPECT_EQ(b.made.size(), static_cast<size_t>(first) + g.count);
        }
    }
}

}  // namespace

}  // namespace wideband_stereo_pages_test
