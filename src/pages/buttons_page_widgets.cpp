// The BUTTONS page's own widgets (reset action menus, preset browser,
// waveforms, notification strips, boxes and questions), the rule inputs of its
// main display, and the button and answer callbacks that belong to it.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/option_lists.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/dialog.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/preset_widget.h"
#include "model/widgets/waveform_widget.h"
#include "pages/buttons_page.h"
#include "pages/page_meters.h"

// Builds the menu, preset, waveform, warning and question widgets of a page, evaluates a set of
// display conditions, and carries out the actions behind the answer buttons. The page object is
// reached through model.instance by a checked cast that can give null, so the conditions fall back
// to a fixed answer and the callbacks do nothing without it. Texts and answers come from static
// tables searched by widget identifier. A question is made in two steps: make_buttons_page_widget
// constructs it, and add_question_answers attaches its buttons once it has been added. Pressing an
// answer then runs a callback with the page object as its context, which changes switches through
// the model or hands the request to that object.
ButtonsPageHost* buttons_page_host(const Model& model) { return dynamic_cast<ButtonsPageHost*>(model.instance); }

// ---------------------------------------------------------------------------
// Rule inputs

namespace bp {

// The position in this list is the slot in sys_buttons.placement that copy_placements writes, so
// the second identifier lands in placement[1]. Reordering the list moves values to other slots
// without any compile error, and a changed length must be matched by the loop bound there.
const int32_t kPlacementIds[6] = {PARAM_NCME_BASS_after_mb1, PARAM_biyf_before_mb,   PARAM_bassboost_before_mb,
                                  PARAM_BassClipper_Location, PARAM_BassBrasko_place, PARAM_HE_place};

// Gives false when there is no host, whereas n2 gives true in that case.
bool fmo(const Model& model) {
    const ButtonsPageHost* h = buttons_page_host(model);
    return h && h->FmOutput();
}

// Three cases: without a host the result is true, with the FM output off it is true as well, and
// with the FM output on MainOutputMode2 alone decides. A false result therefore implies that a
// host exists and its FM output is on.
bool n2(const Model& model) {
    const ButtonsPageHost* h = buttons_page_host(model);
    if (!h || !h->FmOutput()) return true;
    return h->MainOutputMode2();
}

// Starts at the input waveform and moves along the linked pointers until a widget has no further
// link, then asks whether that last widget's value is near zero.
bool nz(const Model& model) {
    // The waveform's interval is the value of the last widget of its link chain.
    Widget* w = model.GetWidget(PARAM_INPUT_WAVE);
    // The limit of 16 steps ends the walk if widgets link to each other in a ring, such as A to B
    // to A, where the self-link test below would not stop it. In a longer chain the widget reached
    // after 16 steps is used.
    for (int guard = 0; guard < 16; ++guard) {
        // The link is tested before w moves on, so w never becomes null inside the loop. A widget
        // that is not a waveform also ends the walk and becomes the one that is tested.
        auto* wave = dynamic_cast<WaveWidget*>(w);
        if (!wave || !wave->linked || wave->linked == wave) break;
        w = wave->linked;
    }
    return FloatWidget::IsNearZero(w);
}

// An identifier without a widget counts as not shown, so the rules below can name displays that
// were not made. The -1 takes the place of a view number, as the question is not about one
// particular view.
bool shown_any(const Model& model, int32_t id) {
    const Widget* w = model.GetWidget(id);
    return w && w->IsShownInView(-1);
}

// One visible bar of the two is enough, and the second lookup is skipped when the first bar is
// shown.
bool sb1(const Model& model) {
    return shown_any(model, ID_Singleband1_OutBar) || shown_any(model, ID_Singleband1_OutBar2);
}

bool wb1(const Model& model) { return shown_any(model, ID_Singleband_OutBar2); }

// The numbers in the identifiers do not follow the rule names: ID_Singleband_OutBar2 belongs to
// wb1, while ID_Singleband_OutBar3 counts here together with ID_Singleband2_OutBar.
bool wb2(const Model& model) {
    return shown_any(model, ID_Singleband2_OutBar) || shown_any(model, ID_Singleband_OutBar3);
}

// Answers from one of two sources, chosen by the AGC type. With type 1 the state of the output bar
// decides; with another type, or without the type widget, the host is asked.
bool wideband_agc(const Model& model) {
    const Widget* type = model.GetWidget(PARAM_Agc_Type12);
    // The exact comparison is sound for a whole number, because 1 is represented exactly in a
    // float.
    if (type && widget_plain_value(type) == 1.0f) {
        const Widget* bar = model.GetWidget(ID_Agc_OutBar_S);
        // This result is final for type 1: with the bar missing, hidden or disabled the answer is
        // false, and the host is not consulted as a second opinion.
        return bar && bar->IsShownInView(-1) && bar->enabled;
    }
    const ButtonsPageHost* h = buttons_page_host(model);
    return h && h->WidebandAgcRunning();
}

// Copies the values of the six placement widgets into the config record, from where they can be
// read without going through the widgets.
void copy_placements(const Model& model, ConfigFields& fields) {
    for (int i = 0; i < 6; ++i) {
        const Widget* w = model.GetWidget(kPlacementIds[i]);
        // The conversion cuts off a fraction towards zero, so 2.0 becomes 2 and 2.9 would also
        // become 2.
        const int32_t v = static_cast<int32_t>(widget_plain_value(w));
        // The atomic store lets another thread that loads the slot atomically see a whole value,
        // never half of one. Relaxed order promises nothing between the slots, so a reader may
        // briefly see a mix of old and new placements.
        std::atomic_ref<int32_t>(fields.sys_buttons.placement[i]).store(v, std::memory_order_relaxed);
    }
}

}  // namespace bp

// ---------------------------------------------------------------------------
// Callbacks

namespace {

// Casting back from void* is valid when the stored pointer was a ButtonsPageHost* to begin with,
// which is how add_question_answers fills the callback. Registering one of these callbacks with a
// pointer to a derived or other class would break this, since no check takes place here.
ButtonsPageHost* as_host(void* context) { return static_cast<ButtonsPageHost*>(context); }

// Uses the same relaxed atomic store as copy_placements, so a byte that another thread reads
// atomically is not torn or raced on.
void clear_byte(uint8_t& field) { std::atomic_ref<uint8_t>(field).store(0, std::memory_order_relaxed); }

// A switch set to false by the program: nothing when it is false already or
// may not be changed.
void switch_off(Model* model, int32_t id) {
    // A null model, an identifier without a widget and a widget that is not a switch all end up as
    // a null b, so one test covers the three cases.
    auto* b = model ? dynamic_cast<BoolWidget*>(model->GetWidget(id)) : nullptr;
    if (b && b->value && b->change_allowed) b->SetValue(false);
}

// A switch set to false as a user change in a view (marks the instance dirty
// when it changes anything).
void switch_off_by_user(Model* model, int32_t id, int32_t view) {
    // Unlike switch_off, this does not look at change_allowed itself; it skips a switch that is
    // off already and leaves the rest to SetValueByUser, which also gets the view.
    auto* b = model ? dynamic_cast<BoolWidget*>(model->GetWidget(id)) : nullptr;
    if (b && b->value) b->SetValueByUser(view, false);
}

// A callback receives just a context and one integer, with no room for the question's number or
// the answer. Both are therefore template arguments, and each combination becomes a function of
// its own: answer_band_question<2, false> reports "no" for kind 2. The integer argument is not
// used.
template <int32_t Kind, bool Yes>
int32_t answer_band_question(void* context, int32_t) {
    if (ButtonsPageHost* h = as_host(context)) h->AnswerBandQuestion(Kind, Yes);
    return 0;
}

}  // namespace

// The browser is marked as changed only after the host reports success; with a false result the
// list on screen is left as it is.
int32_t OnClearRecentPresets(void* context, int32_t) {
    ButtonsPageHost* h = as_host(context);
    if (!h || !h->ClearRecentPresets()) return 0;
    // The browser lists the recent presets again.
    if (Model* m = h->PageModel())
        if (Widget* browser = m->GetWidget(ID_ENUMACTION_PRESETBREVAN)) browser->MarkChangedAll(true);
    return 0;
}

// The config byte and the switch are handled independently: the byte is cleared even if the switch
// is off already or may not be changed, and the switch is still tried when there is no config
// record.
int32_t OnTurnOffLegacyAgcBass(void* context, int32_t) {
    ButtonsPageHost* h = as_host(context);
    if (!h) return 0;
    if (ConfigFields* c = h->ConfigValues()) clear_byte(c->sys_buttons.legacy_agc_bass);
    switch_off(h->PageModel(), PARAM_PreCompBass_on);
    return 0;
}

// Turns off two legacy switches as user changes, each followed by its config byte. The view is
// passed on because SetValueByUser needs it. Without a config record the switches are still
// changed and just the two bytes are skipped.
int32_t OnEnableClipperImprovements(void* context, int32_t view) {
    ButtonsPageHost* h = as_host(context);
    if (!h) return 0;
    ConfigFields* c = h->ConfigValues();
    switch_off_by_user(h->PageModel(), PARAM_loudHighsGapProtection_high_frequency_priority_legacy_on, view);
    if (c) clear_byte(c->sys_buttons.legacy_clipper_highs);
    switch_off_by_user(h->PageModel(), PARAM_clipper_bass_high_imd_reduction_legacy, view);
    if (c) clear_byte(c->sys_buttons.legacy_clipper_imd);
    return 0;
}

// Reached from both "Yes" answers of the close question; the closing itself is left to the host.
int32_t OnCloseConfirmed(void* context, int32_t) {
    if (ButtonsPageHost* h = as_host(context)) h->RequestClose();
    return 0;
}

int32_t OnCopyMultibandSettings(void* context, int32_t) {
    if (ButtonsPageHost* h = as_host(context)) h->CopyMultibandSettings();
    return 0;
}

// ---------------------------------------------------------------------------
// Boxes and questions

namespace {

// One button of a question. Whether option_text is null decides in add_question_answers how the
// button is added, so it is more than a display text.
struct Answer {
    const char* caption;
    int32_t code;
    const char* option_text;  // null: a plain button; else an answer that is remembered
    // May be null, as for a plain "No": such an answer carries its code but runs no action of this
    // page.
    ButtonFunction callback;
    bool is_default;
};

// Text and behaviour of one box, warning or question. The last two members have defaults, so rows
// without answers can leave them out and end up with a null pointer and a count of 0.
struct Box {
    int32_t id;
    const char* message;
    // The lookup in linked_setting accepts an enum widget here; an identifier of another widget
    // type gives no link.
    int32_t linked;       // ID_NONE: no linked setting
    bool warn_option;     // "Don't show this warning again" options on the linked setting
    // Points to a static array and has to agree with answer_count, which is why the ANSWERS macro
    // fills in both together.
    const Answer* answers = nullptr;  // questions only
    int32_t answer_count = 0;
};

// The four answers shared by the band questions. K becomes a template argument, so it has to be a
// compile-time constant. The plain and the remembered form of an answer use the same callback and
// differ in code and option_text, so "don't ask again" also performs the action this time.
#define BAND_ANSWERS(K)                                                                                     \
    {{"Yes", 3, nullptr, answer_band_question<K, true>, false},                                             \
     {"Yes, and don't ask again", 7, "Always set to default", answer_band_question<K, true>, false},       \
     {"No", 2, nullptr, answer_band_question<K, false>, true},                                              \
     {"No, and don't ask again", 1, "Always keep settings", answer_band_question<K, false>, false}}

// Has no remembered answers, which fits its row in kBoxes having no linked setting to remember
// them in.
const Answer kAgcBassAnswers[] = {{"Yes", 3, nullptr, OnTurnOffLegacyAgcBass, false},
                                  {"No", 2, nullptr, nullptr, true}};
// The number given to the macro is what reaches AnswerBandQuestion as the kind. It does not follow
// the order of the rows in kBoxes, where the five questions use 0, 2, 4, 5 and 3, so the arrays
// and their rows have to be kept paired by hand.
const Answer kBand0Answers[] = BAND_ANSWERS(0);
const Answer kBand2Answers[] = BAND_ANSWERS(2);
const Answer kBand4Answers[] = BAND_ANSWERS(4);
const Answer kBand5Answers[] = BAND_ANSWERS(5);
const Answer kBand3Answers[] = BAND_ANSWERS(3);
// "No, and don't ask again" has option text but no callback: the choice can be remembered while
// nothing is changed now.
const Answer kClipperAnswers[] = {{"Yes", 3, nullptr, OnEnableClipperImprovements, false},
                                  {"No", 2, nullptr, nullptr, true},
                                  {"Yes, and don't ask again", 7, "Always update", OnEnableClipperImprovements, false},
                                  {"No, and don't ask again", 1, "Never update", nullptr, false}};
// The table order is the order in which the buttons are added, so here the default "No" comes
// first, unlike in the other questions.
const Answer kCloseAnswers[] = {{"No", 2, nullptr, nullptr, true},
                                {"Yes", 3, nullptr, OnCloseConfirmed, false},
                                {"Yes, and don't ask again", 1, "Always close", OnCloseConfirmed, false}};
#undef BAND_ANSWERS

// Shared by five questions, so a change of wording shows up in all of them.
const char kBandQuestion[] =
    "Do you want to load the default frequency settings for the newly selected number of bands?\n\nIf you "
    "choose yes, you will lose all current frequency settings.";

// Expands to two initialisers, the array and its element count, so adding an answer updates the
// count by itself; for kCloseAnswers it gives 3. The argument must be a real array, because sizeof
// on a pointer would yield a wrong count.
#define ANSWERS(a) a, static_cast<int32_t>(sizeof(a) / sizeof(a[0]))

// Rows are found by identifier, so their order is free as long as no identifier occurs twice.
// Warnings with a "dontshow" setting set warn_option to true. Questions leave it false even with a
// linked setting, because their remembered answers carry the option texts instead.
const Box kBoxes[] = {
    {ID_KvHelpBox, "Information about the requested setting should appear here", ID_NONE, false},
    {ID_KvMessageBox, "There's a message for you", ID_NONE, false},
    {PARAM_WARNING_EXCEPTION, "An exception occurred in Kelvora", ID_NONE, false},
    {PARAM_WARNING_PNR,
     "Dehummer is disabled because the current processing settings differ from those used when the Dehummer "
     "data was collected and analysed. Restore the previous settings (Latency, Quality, Sample rate, number of "
     "channels) or re-run the analysis.",
     ID_NONE, false},
    {PARAM_WARNING_ADBP_SMOOTH_SLOPE,
     "The new 'Smooth Slope' setting in Advanced Clipper -> Distortion which was introduced in version 7.60 has "
     "been automatically enabled. This gives a much warmer sound with better bass.\n\nIn some very rare "
     "combinations of settings this can cause the sound to loose too much highs. If that occurs either disable "
     "Smooth Slope or change the bass clipping settings to make room for the highs again.\n\nTo access the Smooth "
     "Slope settings, the GUI Operating Mode (under Configuration) must be set to Extreme Tweaker.",
     ID_NONE, false},
    {PARAM_ERROR_SOUNDCARD, "An I/O error occurred", ID_NONE, false},
    {PARAM_WARNING_LATENCY,
     "Lowering the latency reduces the audio quality.\nOnly lower the latency if you need a smaller audio "
     "delay.\n\n- Latency 4096 samples: Best quality, delay 93 ms\n- Latency 2048 samples: Very slightly reduced "
     "quality, delay 46 ms\n- Latency 1024 samples: Slightly reduced quality, delay 23 ms. Set Quality slider "
     "above 100%.\n- Latency   512 samples: Reduced quality, delay 12 ms. Set Quality slider above 100%.\n- "
     "Latency   256 samples: Half-way in quality between 4096 and 128, delay 6 ms. Set Quality slider to "
     "150%.\n- Latency   128 samples: Lowest audio quality, delay 3 ms. Set Quality slider to 150%.\n\nHigher "
     "Quality settings are especially important for lower latencies.",
     PARAM_low_latency_quality_warning_dontshow, true},
    {PARAM_WARNING_FMCALIB,
     "FM Calibration has been superseded by FM Tilt calibration in the main FM sound card section.\n\n"
     "To calibrate by hand, set the transmitter's deviation to 75 kHz with a tone of about 400 Hz first.\n\n"
     "1. Tick 'Vol test' and adjust the volume of each frequency until it matches.\n"
     "2. Adjust the level of the 19 kHz pilot.\n"
     "3. Tick 'Phase test' and adjust the phase of each frequency, from 640 Hz up to 10 kHz and from 320 Hz "
     "down.\n\nSteps 2 and 3 can cause spikes in the broadcast signal. Adjustments of the low frequencies cause "
     "artifacts and extra latency.\n\nIn all three test modes the right channel should be silent.",
     ID_NONE, false},
    {PARAM_WARNING_BS412,
     "ITU-R.BS412 is a mandatory standard for FM broadcasts in some European countries. It limits the "
     "multiplex power of the broadcast signal over any 60 seconds.\n\n"
     "The BS412 limiter works best on audio that is already constant in level, so keep the AGC and the "
     "compressors working as usual.\n\n"
     "BS412 allows stereo to be 3 dB louder than mono, so Stereo Boost may be raised. The AGC acts slightly "
     "differently when BS412 is enabled.\n\n"
     "Set the input level slider so that the black line (the output level over 60 seconds) stays close to "
     "0 dB.\n\n"
     "The red and green/pink lines should rarely drop below -2 dB.\n\n"
     "ITU-R.BS412 ist fuer UKW-Sendungen in einigen europaeischen Laendern vorgeschrieben. Er begrenzt die "
     "Multiplexleistung des Sendesignals ueber jeweils 60 Sekunden.\n\n"
     "Der BS412-Begrenzer arbeitet am besten mit Audio, das bereits einen gleichmaessigen Pegel hat.\n\n"
     "BS412 erlaubt Stereo 3 dB lauter als Mono, Stereo Boost darf also erhoeht werden. Die AGC arbeitet "
     "etwas anders, wenn BS412 eingeschaltet ist.\n\n"
     "Den Eingangspegel so einstellen, dass die schwarze Linie (Ausgangspegel ueber 60 Sekunden) nahe 0 dB "
     "bleibt.\n\n"
     "Die rote und die gruene/rosa Linie sollten selten unter -2 dB fallen.",
     PARAM_bs412_quality_warning_dontshow, true},
    {PARAM_WARNING_BS412AC,
     "The BS412 control is working very hard, which can lead to audible volume level effects. It was built to "
     "just do the last 1, in extreme cases 2 dB of adjustment, but not more than that.\n\nPlease reduce the "
     "BS412 Input Drive slider until the red and the green/purple line stay close to the top (no more than 2 dB "
     "down). But don't lower it below the point where the black line (the BS412 output level) gets further away "
     "from the top.",
     PARAM_bs412action_warning_dontshow, true},
    {PARAM_WARNING_POLARST,
     "Polar Stereo is an old stereo standard that is still in use in some Eastern European countries, on FM "
     "stations on the OIRT band (64-73 MHz). YOU PROBABLY DON'T WANT THIS.",
     PARAM_polarstereo_warning_dontshow, true},
    {PARAM_WARNING_FM_QUAL,
     "Pre-emphasis is needed for FM broadcasts, but it reduces the audio quality.\n\nIf you don't use an FM "
     "transmitter, turn FM processing off to get brighter highs.",
     PARAM_fm_quality_warning_dontshow, true},
    {PARAM_WARNING_STRDS,
     "The current FM sound card output sample rate is too low to output a stereo coded signal with RDS. Please "
     "set the sample rate to 176.4 or 192 kHz.",
     PARAM_stereords_dontshow, true},
    {PARAM_WARNING_WEBINTE,
     "Make sure to set a proper whitelist and/or password to avoid having other people connect to this web "
     "interface. And you probably want to use this in a network that's already protected. Anyone who can get in "
     "can change Kelvora settings when the web interface is enabled.",
     ID_NONE, false},
    {PARAM_WARNING_TRANSLA,
     "Translations are automatically generated. We cannot guarrantee that they are accurate.\n\nPlease contact "
     "us if you find any problems.\n",
     ID_NONE, false},
    {PARAM_WARNING_BUT_DEE,
     "If you de-emphasize the output from Kelvora and use another device for pre-emphasis, chances are that the "
     "pre-emphasis of that device is not phase linear. Usually a 1st order Butterworth filter is used. Enabling "
     "'Non-phase linear de-emphasis' matches the behavior of this filter, which gives far better peak "
     "control.\n\nBe aware that this can cause peaks in the de-emphasized signal, so you need to give the signal "
     "some headroom.",
     PARAM_butterworth_deemphasis_warning_dontshow, true},
    {PARAM_WARNING_NOISEGA,
     "The noise gate seems to be removing more audio than what's usually needed. This may result in a very dull "
     "and weird sound. Please reduce the noise gate level or adjust the input sound card gain (under Sound cards "
     "-> Input) to compensate.\n\nIf you are playing content with a lot of noise that you're trying to remove, "
     "or content that's often extremely quiet such as classical music, this might be ok and you can ignore this "
     "message.",
     PARAM_noisegate_warning_dontshow, true},
    {PARAM_WARNING_AGC,
     "The AGC seems to do very little. This may result in inconsistent audio levels. Please increase the AGC "
     "drive or or adjust the input sound card gain (under Sound cards -> Input) to compensate.\n\nIf you are "
     "playing content that's often extremely quiet such as classical music, this might be ok and you can ignore "
     "this message.",
     PARAM_agclevel_warning_dontshow, true},
    {PARAM_WARNING_LOWINPU,
     "The input level is very low. This may cause issues with the Noise Gate (which may remove too much audio) "
     "and AGC (which can't control the audio). Please adjust the input sound card gain (under Sound cards -> "
     "Input) to compensate. Most of the built-in presets expect peaks in music to be between -6 and 0 dB. "
     "Increasing the input sound card gain under Sound Cards -> Input will NEVER cause clipping distortion.\n\n"
     "If you are playing content that's often extremely quiet such as classical music, this might be ok and you "
     "can ignore this message.",
     PARAM_lowinput_warning_dontshow, true},
    {PARAM_WARNING_HIGHCPU,
     "The CPU load is very high. This can lead to audio hiccups.\n\nYou can change the CPU Usage setting under "
     "Configuration -> CPU & Latency to have more processing power available.",
     PARAM_toohighcpu_warning_dontshow, true},
    {PARAM_WARNING_AGCBASS,
     "This preset is using the 'Legacy AGC' 'AGC Bass (Deprecated)' filter because of a compatibility bug. Do "
     "you want to turn it off?\n\nTurning it off may change the sound.",
     ID_NONE, false, ANSWERS(kAgcBassAnswers)},
    {PARAM_WARNING_MBBANDS, kBandQuestion, PARAM_multiband_reset_dontshow, false, ANSWERS(kBand0Answers)},
    {PARAM_WARNING_MB5BANDS, kBandQuestion, PARAM_multiband5_reset_dontshow, false, ANSWERS(kBand2Answers)},
    {PARAM_WARNING_NCMEBANDS, kBandQuestion, PARAM_ncme_reset_dontshow, false, ANSWERS(kBand4Answers)},
    {PARAM_WARNING_NCMEBASSBANDS, kBandQuestion, PARAM_ncme_bass_reset_dontshow, false, ANSWERS(kBand5Answers)},
    {PARAM_WARNING_NDBANDS, kBandQuestion, PARAM_naturaldynamics_reset_dontshow, false, ANSWERS(kBand3Answers)},
    {PARAM_WARNING_LEGACYCLIPPER,
     "The Advanced Clipper has had several improvements since this preset was made. Do you want to enable those "
     "improvements? Doing so may slightly change your sound.\n\nThe following settings will be disabled:\n  - "
     "Advanced Clipper: Highs: Legacy highest vs lowest highs priority behavior\n  - Advanced Clipper: "
     "Distortion: Legacy highs/bass IMD protection",
     PARAM_warning_legacyclipper_dontshow, false, ANSWERS(kClipperAnswers)},
    {PARAM_WARNING_CLOSE, "Do you really want to close Kelvora? If you choose YES, processing will stop!",
     PARAM_close_dontshow, false, ANSWERS(kCloseAnswers)},
    {PARAM_WARNING_DECLIPGUISRATE,
     "When 'Ignore high frequencies' is enabled, the input waveform in the GUI doesn't show which samples are "
     "detected as being clipped.",
     PARAM_declipguisrate_dontshow, true},
    {PARAM_WARNING_SCHEDULER,
     "When a preset file is loaded, no settings are reset, so settings not available in the settings file are "
     "kept as-is.\n\nWhen a preset uses different algorithms, or for example a different number of bands, "
     "switching may cause audio glitches. You can however safely change things like thresholds, attack/release "
     "speeds etc.\n\nUse 'Test' to verify correct loading and smooth transitions.",
     PARAM_scheduler_dontshow, true},
    {PARAM_WARNING_CONTROLKE,
     "To set a slider to a precise value:\n  - Press the CONTROL key on the keyboard\n  - While dragging with "
     "the left mouse key, click with the right mouse key\nEither of these will give you a much finer "
     "granularity.\n\nAlternatively, you can use the cursor keys on your keyboard.\n  - Combined with CONTROL "
     "they move slower.\n  - Combined with SHIFT they move faster.",
     PARAM_controlkey_dontshow, true},
    {PARAM_WARNING_NIMBREL0,
     "You're using a legacy Nimbrel stream format.\nUpdate all decoders and then switch to Version 2 for "
     "improved codec behavior.",
     PARAM_nimbrel0_dontshow, true},
    {PARAM_WARNING_NORBUFF,
     "The HD Output sound card buffer is deviating too much from the target level. This is typically caused by "
     "differences in exact clock speeds between different sound cards, and can cause audio dropouts.\n\nThings "
     "to check:\n- Synchronize to output under the Sound card -> Input settings is set to Auto or On\n- When FM "
     "Output is also used, Synchronize to FM Output is set to Auto or On.\n\nAuto means that Kelvora checks the "
     "sound card names, and only turns synchronization on when they are different.\n\nIf a clock speed has a "
     "very big offset, even synchronization might not be able to compensate for it, unless you change to "
     "settings to allow much bigger clock speed adjustments to occur.",
     PARAM_buffer_normal_failed_warning_dontshow, true},
    {PARAM_WARNING_FM_BUFF,
     "The FM Output sound card buffer is deviating too much from the target level. This is typically caused by "
     "differences in exact clock speeds between different sound cards, and can cause audio dropouts.\n\nThings "
     "to check:\n- Synchronize to output under the Sound card -> Input settings is set to Auto or On\n\nAuto "
     "means that Kelvora checks the sound card names, and only turns synchronization on when they are "
     "different.\n\nIf a clock speed has a very big offset, even synchronization might not be able to compensate "
     "for it, unless you change to settings to allow much bigger clock speed adjustments to occur.",
     PARAM_buffer_fm_failed_warning_dontshow, true},
    {PARAM_WARNING_AUTODEP,
     "Some deprecated settings that are not currently used in this preset have been automatically updated to "
     "their new default values.\n\nIf you don't want this to happen in the future, enable 'Keep deprecated "
     "settings on preset load' under Configuration.",
     PARAM_autodep_dontshow, true},
    {PARAM_WARNING_PRESET_NOT_LOADED,
     "You just imported a preset from file, but no settings have been loaded yet!\nYou can load the preset you "
     "just imported (as well as edit, export or remove it) in the preset information page that opens when a "
     "preset file was successfully.",
     PARAM_preset_not_loaded_dontshow, true},
};
#undef ANSWERS

// A linear search that returns the first match. The pointer refers to static storage and stays
// valid for the whole run; null means the identifier has no row, which callers must check before
// reading a text.
const Box* find_box(int32_t id) {
    for (const Box& b : kBoxes)
        if (b.id == id) return &b;
    return nullptr;
}

// ID_NONE is answered without a lookup. The result is null too when the widget found is not an
// enum.
EnumWidget* linked_setting(Model& model, int32_t id) {
    return id == ID_NONE ? nullptr : dynamic_cast<EnumWidget*>(model.GetWidget(id));
}

// The waveform displays follow the interval of the input waveform, except the
// phase rotator's output, which follows the phase rotator's input.
int32_t wave_link(int32_t id) {
    // These are the links that bp::nz follows: an output waveform points to PARAM_INPUT_WAVE,
    // whose own entry falls to the default and so ends the chain after one step.
    switch (id) {
        case OUTPUT_NORMAL_WAVE:
        case OUTPUT_NORMAL_WAVE_ALWAYS:
        case OUTPUT_FM_WAVE:
        case OUTPUT_FM_WAVE_ALWAYS: return PARAM_INPUT_WAVE;
        case OUTPUT_WAVE_PHASEROTATION: return INPUT_WAVE_PHASEROTATION;
        default: return ID_NONE;
    }
}

// Being noreturn, it lets the compiler accept that make_buttons_page_widget ends in this call
// without a return value. The message names the identifier, which points straight to the row that
// lacks an entry.
[[noreturn]] void no_table_entry(int32_t id) {
    throw std::logic_error(std::string("the buttons page has no table entry for ") + identifier_name(id));
}

}  // namespace

// Turns one page row into a widget according to its kind and returns a raw pointer for the caller
// to take over. Every path either returns a widget or throws, so a row that cannot be handled
// stops the creation instead of leaving a gap. The lookups of linked widgets happen during this
// call, which makes the order of creation matter.
Widget* make_buttons_page_widget(PageContext& ctx, const PageRow& row, int32_t id, const char* label,
                                 uint64_t views) {
    Model& model = ctx.model;
    ButtonsPageHost* host = buttons_page_host(model);
    switch (row.kind) {
        case PageKind::ActionEnum: {
            // The per-page reset menu (filled once all pages exist) or the three global resets.
            OptionList* options = id == ID_ENUMACTION_RESET ? static_cast<OptionList*>(&model.reset_menu)
                                                            : static_cast<OptionList*>(&opt_reset_actions);
            // A row without a long name is given an empty string, so Init does not receive a null
            // text.
            TextRecord name{};
            name.Init(row.long_name ? row.long_name : "", nullptr);
            return EnumWidget::InitAction(&model, views, id, options, name, label, false);
        }
        // Without a host the widget is still made, with an empty preset text and no browser behind
        // it.
        case PageKind::Presets: {
            std::string text = host ? host->SelectedPresetText() : std::string();
            // Cuts the text to at most kPresetNameChars bytes; a text of exactly that length stays
            // whole.
            if (text.size() > static_cast<size_t>(kPresetNameChars)) text.resize(kPresetNameChars);
            return new PresetsWidget(&model, {.views = views,
                                              .id = id,
                                              .label = label,
                                              .value = text.c_str(),
                                              .format = row.format ? row.format : "Preset: %s",
                                              .host = host ? host->PresetBrowser() : nullptr});
        }
        // The link is looked up once, at this point, so the waveform named by wave_link has to be
        // in the model already. If the output waveform were made before the input waveform, it
        // would not get its link and would not follow the input's interval. For identifiers
        // without an entry in wave_link the lookup is made with ID_NONE.
        case PageKind::Wave: {
            auto* linked = dynamic_cast<WaveWidget*>(model.GetWidget(wave_link(id)));
            TextRecord empty{};
            return new WaveWidget(&model, {.views = views,
                                           .id = id,
                                           .source = wave_history(ctx.sources.bank, id),
                                           .linked = linked,
                                           .interval = 0.025f,
                                           .marks = false,
                                           .triggerable = true,
                                           .fixed_lookback = false,
                                           .key = "",
                                           .name = &empty});
        }
        // Needs no row in kBoxes, as the small form takes neither a message nor a linked setting
        // from here.
        case PageKind::WarningMini: return WarningWidget::InitMini(&model, views, id);
        case PageKind::Warning: {
            const Box* box = find_box(id);
            // Checked before the row is read, so a warning added to the page data without a text
            // in kBoxes fails by name here rather than through a null pointer.
            if (!box) no_table_entry(id);
            return new WarningWidget(&model, {.views = views,
                                              .id = id,
                                              .linked = linked_setting(model, box->linked),
                                              .title = label,
                                              .message = box->message,
                                              .has_option = box->warn_option});
        }
        // Uses the same table as the warnings but passes no option flag; the remembered choices
        // arrive later with the answers.
        case PageKind::Question: {
            const Box* box = find_box(id);
            if (!box) no_table_entry(id);
            auto* q = new QuestionWidget(&model, {.views = views,
                                                  .id = id,
                                                  .linked = linked_setting(model, box->linked),
                                                  .question = label,
                                                  .message = box->message});
            return q;  // answers follow the add (add_question_answers)
        }
        default: break;
    }
    // Reached for the kinds that have no case above. It throws, so a new kind sent here needs a
    // case of its own first.
    no_table_entry(id);
}

// The second step of making a question: adds its answers in table order. The widget must be a
// question with a row in kBoxes; a row with a count of 0 adds nothing and is not an error.
void add_question_answers(Model& model, Widget* w) {
    auto* q = dynamic_cast<QuestionWidget*>(w);
    // A null or differently typed widget leaves box null as well, so the single test below catches
    // both a wrong widget and an identifier missing from the table.
    const Box* box = q ? find_box(q->id) : nullptr;
    if (!box) throw std::logic_error("add_question_answers: not a question of the buttons page");
    ButtonsPageHost* host = buttons_page_host(model);
    for (int32_t k = 0; k < box->answer_count; ++k) {
        const Answer& a = box->answers[k];
        // Without a host the callback is dropped too, so the button remains but runs none of this
        // page's actions. With a host, the pointer stored here is the context that as_host casts
        // back.
        const ButtonCallback cb{host, host ? a.callback : nullptr};
        const uint8_t flags = a.is_default ? kDialogButtonDefault : 0;
        // The option text picks the call: in kBand0Answers "Yes" and "No" become plain buttons,
        // while the two "don't ask again" entries go through AddAnswer with "Always set to
        // default" and "Always keep settings". Code, flags and callback are passed in both cases,
        // but in a different order.
        if (a.option_text) q->AddAnswer(a.caption, a.option_text, cb, a.code, flags);
        else q->AddButton(a.caption, false, flags, cb, a.code);
    }
}
