// The web interface, I/O and codec stream pages (see stream_pages.h).
#include "pages/stream_pages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "chain/record_parts.h"
#include "codec/nimbrel_stream_settings.h"
#include "model/identifiers.h"
#include "model/list_rows.h"
#include "model/model.h"
#include "model/web_forms.h"
#include "model/whitelist.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/list_manager.h"
#include "model/widgets/page_widget.h"
#include "model/widgets/text_widget.h"
#include "pages/page_creator.h"
#include "pages/pass_api.h"
#include "pages/stream_codec.h"

#include <sodium.h>

namespace {

// Both masks are repeated as literals in the flag texts of STREAM_ROWS, and the stream one once
// more in the constructor of StreamButton, so a new value has to be entered in those places too.
constexpr uint64_t kWebViews = 0x10000000100ull;
constexpr uint64_t kStreamViews = 0x2000000020ull;
// A dulm edition has two destinations, the others have kStreamPageOutputs (100). The choice sets
// how many destination rows are made, the maximum of the destination list and the result of
// web_io_stream_widget_count, so all three must use the same number.
constexpr int32_t kDulmOutputs = 2;
// Only destinations 0 to 29 have a multicast TTL widget. Creation skips it from row 30 on, and
// walk_destinations asks for it with the same test, so ttl is null there for the later rows.
constexpr int32_t kTtlRows = 30;

// ---------------------------------------------------------------------------
// Widget classes of these pages

// The web server's own settings: editable only in the views that show them
// (view mode 1: view 0), so a browser view cannot change the server's port,
// switch or access list even when a request names the identifier.
template <class Base>
class ShownViewsOnly : public Base {
public:
    using Base::Base;
    // The base class can only narrow the answer: its refusal is final. A negative view stands for
    // no particular view and skips the view test. Mode 0 admits every view, mode 1 only view 0,
    // any other mode every view except 0. With mode 1, a request from view 3 is refused even if
    // shown[3] is set.
    bool IsEditable(int32_t view) const override {
        if (!Base::IsEditable(view)) return false;
        if (view < 0) return true;
        const int32_t mode = this->view_mode;
        const bool admitted = mode == 0 ? true : mode == 1 ? view == 0 : view != 0;
        // The range test stands before the index on purpose: shown has no entry for a view of
        // kViewCount or more, and such a view counts as not editable.
        return admitted && view < kViewCount && this->shown[view];
    }
};

// The client whitelist: a text that is no whole, valid list (longer than
// the field holds, or an entry not of the form) is refused on every road (a
// settings file, the page, the JSON channel), never cut, and the list stays
// as it was; a list from any of them that admits other machines than this
// one is taken and said. Both are said on standard error and in the message
// list. (The command line's -W is read by the command line, which says the
// same.)
class WhitelistWidget : public ShownViewsOnly<StringWidget> {
public:
    using ShownViewsOnly<StringWidget>::ShownViewsOnly;

    // Acceptable does more than test: each call that finds a problem also writes the refusal to
    // standard error and the message list. These two methods are therefore not silent questions,
    // and a further call for the same text says the refusal again. A null text is refused without
    // a message.
    bool TextHoldsValue(const char* text) const override { return text && Acceptable(text); }
    bool RefusesText(const char* text) const override { return !text || !Acceptable(text); }
    // The text is checked before the base class touches the value, so a refused list leaves the
    // old one whole. The notice about other clients comes only after the base class has reported
    // the text as stored, because SayWhenWide reads the stored value and not the argument.
    bool SetFromText(int32_t view, const char* text, bool by_user) override {
        if (!text || !Acceptable(text)) return false;
        const bool stored = ShownViewsOnly<StringWidget>::SetFromText(view, text, by_user);
        if (stored) SayWhenWide();
        return stored;
    }
    // Here the base class decides whether the text is taken. The comparison afterwards finds out
    // whether it was: value equals the text both after a change and when the same list was loaded
    // again, so a wide list is announced in either case. The return value still tells only what
    // the base class reported.
    bool SetEntryFromText(int32_t entry, const char* text) override {
        const bool changed = ShownViewsOnly<StringWidget>::SetEntryFromText(entry, text);
        if (!keeping_ && text && value && std::strcmp(text, value) == 0) SayWhenWide();
        return changed;
    }
    // A document without the key keeps the list in force: nothing new to say.
    bool KeepEntryValue(int32_t entry) override {
        // While this flag is set, a SetEntryFromText that runs inside the base class call stays
        // silent. It must be cleared again before returning, or later documents would load a wide
        // list without the notice.
        keeping_ = true;
        const bool kept = ShownViewsOnly<StringWidget>::KeepEntryValue(entry);
        keeping_ = false;
        return kept;
    }
    // The old list is copied into a string first because value may be rewritten during the call;
    // comparing pointers or reading value later would lose it. The notice is given only when the
    // request was taken and the text really differs, so sending the list in force again says
    // nothing.
    bool SetFromJson(const WebRequest& request, const char* text) override {
        const std::string before = value ? value : "";
        const bool taken = ShownViewsOnly<StringWidget>::SetFromJson(request, text);
        if (taken && before != (value ? value : "")) SayWhenWide();
        return taken;
    }

private:
    // A list typed in that admits other machines is taken, and said.
    void SayWhenWide() const {
        // whitelist_other_clients returns the entries that reach beyond this machine as one text,
        // which goes into the message as it is. An empty result means the list admits nobody else,
        // and then nothing is said.
        const std::string others = web::whitelist_other_clients(value ? value : "");
        if (others.empty()) return;
        Say("The web interface whitelist admits clients other than this machine (" + others +
                "); the web server listens on every network address.",
            kWhitelistWideMessageCode);
    }
    // An empty problem text means the list is acceptable. Otherwise the problem becomes the middle
    // of the sentence that is reported, so whitelist_text_problem has to return a phrase without a
    // closing full stop.
    bool Acceptable(const char* text) const {
        const std::string problem = web::whitelist_text_problem(text);
        if (problem.empty()) return true;
        Say("The web interface whitelist was not changed: " + problem + ".", kWhitelistRefusedMessageCode);
        return false;
    }
    // Standard error gets the text in any case; the message list only when the widget belongs to a
    // model. The code passed along tells the wide-list notice from the refusal.
    void Say(const std::string& text, int32_t code) const {
        std::fprintf(stderr, "Warning: %s\n", text.c_str());
        if (model) model->AddMessage(text.c_str(), code);
    }

    bool keeping_ = false;
};

// A text typed in and never sent back: the typed password and key. The
// browser gets an empty value, the password flag of the description, and
// nothing to save.
class WriteOnlyStringWidget : public StringWidget {
public:
    using StringWidget::StringWidget;
    // The real value is ignored and the base class formats an empty text in its place, so
    // view-dependent formatting stays the same. The value member itself keeps what was typed:
    // store_text reads it from there into the record, where the two button callbacks pick it up.
    const char* FormatValue(int32_t view, const char* const&) const override {
        return StringWidget::FormatValue(view, "");
    }
    const char* GetPlainText(int32_t) const override { return ""; }
    const char* GetEntryValueText(int32_t) const override { return ""; }
    const char* GetShortValueText() const override { return ""; }
    // All three members are written even though two are empty, so that a client still finds the
    // usual shape of a string widget in the reply.
    void AppendJson(const WebRequest&, char* reply) override {
        append_json_member(reply, "value_text", std::string_view());
        append_json_member(reply, "value", std::string_view());
        append_json_member(reply, "type", "string");
    }
    // The seven static words of a text widget with the password word set.
    void WriteUpdate(UpdateWords& out) override {
        // The reader takes these words by position, so order and width matter: five calls of Put
        // give one word each and Put32 gives the last two, seven in all. Words may not be added,
        // dropped or swapped on this side alone.
        out.Put(static_cast<uint16_t>(max_len));
        out.Put(1);
        out.Put(1);
        out.Put(SupportsNewline() ? 1 : 0);
        out.Put(IsResetAllowed() ? 1 : 0);
        out.Put32(static_cast<uint32_t>(-1));
    }
};

// The active stream key: kept, saved and loaded as it is, but every client
// of the web server (and the message list's readers) sees only whether a key
// is set and its last four digits, enough to tell two keys apart.
class MaskedKeyStringWidget : public StringWidget {
public:
    using StringWidget::StringWidget;
    // Only the display methods are replaced. Code that reads the value member directly, such as
    // text_of in walk_stream_security, still gets the full key and can test its length and digits.
    const char* FormatValue(int32_t view, const char* const&) const override {
        return StringWidget::FormatValue(view, Masked());
    }
    const char* GetPlainText(int32_t) const override { return Masked(); }
    void AppendJson(const WebRequest&, char* reply) override {
        append_json_member(reply, "value_text", Masked());
        append_json_member(reply, "value", Masked());
        append_json_member(reply, "type", "string");
    }

private:
    // The text is built in mask_, which the widget owns and the next call overwrites; a caller
    // that needs it longer must copy it. A key ending in 9f3c gives "Set (ends in 9f3c)", 18
    // characters and a terminator, which fits the 32 bytes. A null or empty value gives the fixed
    // text "Not set".
    const char* Masked() const {
        const size_t n = value ? std::strlen(value) : 0;
        if (n == 0) return "Not set";
        std::snprintf(mask_, sizeof mask_, "Set (ends in %s)", value + (n > 4 ? n - 4 : 0));
        return mask_;
    }
    // Mutable because the const display methods fill it. It is shared by all of them, so two
    // results of one widget cannot be held side by side.
    mutable char mask_[32] = {};
};

// ---------------------------------------------------------------------------
// Rows of the creation dump (one per table row; the widgets are made below)

#define STREAM_ROWS(X)                                                                                      \
    X(W1, ID_SUBLEVEL_GLOBAL_WEB, SubLevel, nullptr, "primary;depth=1;views=0x10000000100")                 \
    X(W2, ID_OPEN_WEB, Hr, nullptr, "primary;views=0x10000000100")                                          \
    X(W3, PARAM_WebserverEnable, Bool, nullptr, "primary;switch;viewmode=1;fullfileonly;flagbits=0;shownviewsonly") \
    X(W4, PARAM_WebserverPort, Dec, "%d", "primary;digits=5;viewmode=1;fullfileonly;flagbits=1;shownviewsonly")  \
    X(W5, PARAM_WebServer_Whitelist, String, "%s", "primary;cap=1024;viewmode=1;fullfileonly;flagbits=1;newline;shownviewsonly") \
    X(I1, ID_SUBLEVEL_IO, SubLevel, nullptr, "depth=0;views=0x2000000020")                                  \
    X(I2, ID_OPEN_SC_MANAGEMENT, Hr, nullptr, "-")                                                          \
    X(I3, NOSAVEPARAM__gardlo_overrule_winampoutput, Bool, nullptr, "nodoc")                                \
    X(I4, NOSAVEPARAM__gardlo_overrule_winampoutput_target, Enum, nullptr, "opts=opt_output_source;nodoc")  \
    X(S1, ID_SUBLEVEL_NBRX, SubLevel, nullptr, "codec;depth=1;shown=fm output")                             \
    X(S2, ID_SUBLEVEL_NBRX_PHR_STREAM, Hr, nullptr, "codec")                                                \
    X(S3, ID_SUBLEVEL_NBRX_PHR_TOP, Hr, nullptr, "codec")                                                   \
    X(S4, ID_SUBLEVEL_NBRX_PHR, Hr, nullptr, "codec")                                                       \
    X(S5, PARAM_NBRX_Encoder_Enabled, Bool, nullptr, "codec;switch;encoder state check")                    \
    X(S6, PARAM_NBRX_Version, Enum, nullptr, "codec;opts=opt_nbrx_version")                                 \
    X(S7, PARAM_NBRX_PlusEnabled, Bool, nullptr, "codec")                                                   \
    X(S8, PARAM_NBRX_Bitrate_V0, Enum, nullptr, "codec;opts=opt_nbrx_bitrate_v0;shown=version 0")           \
    X(S9, PARAM_NBRX_Bitrate_V1, Enum, nullptr, "codec;opts=opt_nbrx_bitrate_v1;shown=version>0 and no plus") \
    X(S10, PARAM_NBRX_Bitrate_V4PLUS, Enum, nullptr, "codec;opts=opt_nbrx_bitrate_v4plus;shown=plus")       \
    X(S11, PARAM_NBRX_VariableBitrate, Bool, nullptr, "codec;shown=plus")                                   \
    X(S12, PARAM_NBRX_VariableBitrateBits, Enum, nullptr, "codec;opts=opt_nbrx_vbr_noise_threshold;shown=vbr") \
    X(S13, PARAM_NBRX_VariableBitrateQuality, Enum, nullptr, "codec;opts=opt_nbrx_vbr_max_bitrate;shown=vbr") \
    X(S14, PARAM_NBRX_ResetInterval, Float, "%.1f sec", "codec;p=1;r=3600")                                  \
    X(S15, ID_OPEN_NBRX_SECURITY, Hr, nullptr, "codec")                                                     \
    X(S16, ID_OPEN_NBRX_SECURITY_TOP, Hr, nullptr, "codec")                                                 \
    X(S17, PARAM_NBRX_PasswordProtectStream, Bool, nullptr, "codec")                                        \
    X(S18, PARAM_NBRX_Key, String, "%s", "codec;cap=32;readonly")                                           \
    X(S19, NOSAVEPARAM_NBRX_NOHASH, DisplayText, nullptr, "codec;cap=0;shown=protect and no key")           \
    X(S20, NOSAVEPARAM_NBRX_Password, String, "%s", "codec;cap=128;flagbits=0;nodoc;nosave;writeonly")      \
    X(S21, NOSAVEPARAM_NBRX_Password_Apply, Button, nullptr, "codec;callback=password to hash")             \
    X(S22, NOSAVEPARAM_NBRX_Hash, String, "%s", "codec;cap=32;flagbits=0;nodoc;nosave;writeonly")           \
    X(S23, NOSAVEPARAM_NBRX_Hash_Apply, Button, nullptr, "codec;callback=activate hash")                    \
    X(S24, ID_OPEN_NBRX, Hr, nullptr, "codec")                                                              \
    X(S25, PARAM_NBRX_OUTPUTCOUNT, ListManager, nullptr, "codec;r=1000;rows=destinations")                  \
    X(S26, PARAM_NBRX_MulticastTTL_dummy, Dec, "%d", "codec;digits=3;hidden")                               \
    X(D1, PARAM_NBRX_Enabled_0, Bool, nullptr, "codec;switch;takechanged")                                  \
    X(D2, PARAM_NBRX_RIST_0, Bool, nullptr, "codec;switch;takechanged")                                     \
    X(D3, PARAM_NBRX_Decoder_Port_RistMode_0, Enum, nullptr, "codec;opts=opt_rist_mode;takechanged")        \
    X(D4, PARAM_EncoderDecoder_RIST_AdvancedURL_0, String, "%s", "codec;cap=128;takechanged")               \
    X(D5, PARAM_NBRX_IP_0, String, "%s", "codec;cap=64;flagbits=1;takechanged")                             \
    X(D6, PARAM_NBRX_Port_0, Dec, "%d", "codec;digits=5;flagbits=1;takechanged")                            \
    X(D6E, PARAM_NBRX_Port_0, Enum, nullptr, "codec;dulm;opts=opt_ports_8854_8855;free;flagbits=1;takechanged") \
    X(D7, PARAM_NBRX_MulticastTTL_0, Dec, "%d", "codec;bands=0-29;digits=3;flagbits=1;takechanged")         \
    X(D8, PARAM_NBRX_Interface_0, Enum, nullptr, "codec;opts=interfaces;free;takechanged;interface name")   \
    X(D9, PARAM_NBRX_NAME_0, String, "%s", "codec;cap=32")                                                  \
    X(S27, ID_SUBLEVEL_NBRX_PHR_RECOVERY, Hr, nullptr, "codec")                                             \
    X(S28, PARAM_NBRX_RedundancyPacketDelay, Int, "%d packets", "codec;r=4096")                             \
    X(S29, PARAM_NBRX_RedundancyPacketOverhead, Int, "%d packets", "codec;r=4096")                          \
    X(S30, PARAM_NBRX_TRPMaxBytesPerSecond, Int, "%d kbit/s", "codec;r=16384;display offset=rate-limit offset") \
    X(S31, NOSAVEPARAM_NBRX_FEC_INFO, DisplayText, "%s", "codec;cap=95;hidewhendisabled")                   \
    X(G1, ID_SUBLEVEL_NBRX_GPS, SubLevel, nullptr, "codec;standard;depth=2")                                \
    X(G2, ID_OPEN_NBRX_GPS_SFN, Hr, nullptr, "codec;standard")                                              \
    X(G3, ID_OPEN_NBRX_GPS, Hr, nullptr, "codec;standard")                                                  \
    X(G4, ID_OPEN_NBRX_SETTINGS_GPS, Hr, nullptr, "codec;standard")                                         \
    X(G5, PARAM_NBRX_gps_stamping_enabled, Bool, nullptr, "codec;standard;switch")                          \
    X(G6, ID_OPEN_NBRX_GPS_NMEA_PPS, Hr, nullptr, "codec;standard")                                         \
    X(G7, PARAM_NBRX_GpsNmeaDeviceSelection, Enum, nullptr, "codec;standard;opts=opt_gps_nmea_device;flagbits=1") \
    X(G8, PARAM_NBRX_GpsNmeaDeviceName, String, "%s", "codec;standard;cap=256;flagbits=1;shown=device -1")  \
    X(G9, PARAM_NBRX_GpsSystemClockOffset, Float, "%+.2f s", "codec;standard;p=2;r=10;shown=device -2")    \
    X(G10, PARAM_NBRX_GpsNmeaDeviceBaudrate, Enum, nullptr, "codec;standard;opts=opt_gps_nmea_baudrate;flagbits=1;shown=device not -2") \
    X(G11, PARAM_NBRX_GpsStampingDelay, Float, "%.3f s", "codec;standard;p=3;r=10;shown=device not -2")     \
    X(G12, ID_OPEN_NBRX_GPS_STATUS, Hr, nullptr, "codec;standard;hidewhendisabled")                         \
    X(G13, NOSAVEPARAM_has_gps_lock, Bool, nullptr, "codec;standard;status;shown=gps on")                   \
    X(G14, NOSAVEPARAM_has_nmea_timestamps, Bool, nullptr, "codec;standard;status;shown=gps on")            \
    X(G15, NOSAVEPARAM_has_nmea_timestamps_timestamp, String, "%s", "codec;standard;cap=64;nodoc;readonly;shown=gps on") \
    X(G16, NOSAVEPARAM_has_gps_encoderOffset, String, "%s", "codec;standard;cap=64;nodoc;readonly;shown=gps on") \
    X(G17, NOSAVEPARAM_gpsStatus_stamperSampleRate, String, "%s", "codec;standard;cap=64;nodoc;readonly;shown=gps on") \
    X(P1, ID_OPEN_NBRX_GPO, Hr, nullptr, "codec")                                                           \
    X(P2, PARAM_Nimbrel_USE_GPO, Bool, nullptr, "codec")                                                    \
    X(P3, ID_OPEN_NBRX_GPO_PINS, Hr, nullptr, "codec")                                                      \
    X(P4, PARAM_GPO0, Bool, nullptr, "codec;switch;pins 0-7")                                               \
    X(T1, ID_SUBLEVEL_NBRX_STATS, SubLevel, nullptr, "codec;depth=2")                                       \
    X(T2, ID_OPEN_NBRX_STATIC, Hr, nullptr, "codec")                                                        \
    X(T3, NOSAVEPARAM_NBRX_STATS_AVG_BITRATE, String, "%s", "codec;cap=33;nodoc;readonly")                  \
    X(T4, NOSAVEPARAM_NBRX_STATS_TTL_BITRATE, String, "%s", "codec;cap=33;nodoc;readonly")                  \
    X(T5, NOSAVEPARAM_NBRX_STATS_RESET, Button, nullptr, "codec;callback=reset measurements")

// The enumerators come from the same list as the rows, in the same order, so k##tag is the index
// of its row: kW1 is 0, kW2 is 1, kRowCount is the number of rows. A row added to or moved in
// STREAM_ROWS keeps both sides in step without further edits.
enum RowIndex : int32_t {
#define STREAM_ROW_ENUM(tag, id, kind, format, flags) k##tag,
    STREAM_ROWS(STREAM_ROW_ENUM)
#undef STREAM_ROW_ENUM
    kRowCount
};

// The table is built once, at the first call, and never changes afterwards. That matters because
// Maker::Add stores the address of the returned row in ctx.made: a vector that grew later would
// leave those pointers dangling. kRowCount itself is not a valid argument, as it lies one past the
// last row.
const PageRow& row_of(RowIndex k) {
    static const std::vector<PageRow> rows = [] {
        std::vector<PageRow> out;
#define STREAM_ROW_DEF(tag, ident, kind_, format_, flags_) \
    {                                                      \
        PageRow r{};                                       \
        r.pos = -1;                                        \
        r.id_name = #ident;                                \
        r.id = ident;                                      \
        r.kind = PageKind::kind_;                          \
        r.format = format_;                                \
        r.flags = flags_;                                  \
        r.field = "-";                                     \
        r.view_mode = -1;                                  \
        out.push_back(r);                                  \
    }
        // Each row is filled from one entry of the list. The identifier is used twice, as a number
        // and, through #ident, as its own spelling, so id_name cannot drift from id. Position,
        // field and view mode get the fixed values -1, "-" and -1 in every row.
        STREAM_ROWS(STREAM_ROW_DEF)
#undef STREAM_ROW_DEF
        return out;
    }();
    return rows[static_cast<size_t>(k)];
}

// A button of these pages: it carries what its callback acts on (the Model,
// the settings record and the pages' own record), so the context lives exactly as
// long as the button.
class StreamButton : public ButtonWidget {
public:
    // The callback holds the address of the button's own context member, not of the argument c,
    // which may be a temporary. The button must therefore stay where it was made: a copy would
    // carry a callback that still points into the first object.
    StreamButton(Model* m, int32_t id, const char* label, ButtonFunction f, const StreamButtonContext& c)
        : ButtonWidget(m, {.views = 0x2000000020ull, .id = id, .label = label}), context(c) {
        callback = {.context = &context, .function = f};
    }
    StreamButtonContext context;
};

// Either edition bit is enough. The answer decides the number of destinations, the widget class of
// the port and whether the GPS rows exist. Creation and the passes each work it out from their own
// sources, so both must see the same editions, or a pass would ask for widgets that were not made.
bool dulm_of(const PassSources& s) { return (s.editions & (kEditionDulm2 | kEditionDulm4)) != 0; }

// The effective value of a widget (its value while it is enabled), also by
// identifier (false when the widget does not exist).
bool effective_by_id(const Model& m, int32_t id) {
    // The widget is looked up at each call, so this also works for widgets of other pages, such as
    // the FM switches in walk_encoder_switch. A missing widget counts as off, which lets a page be
    // absent without a special case.
    Widget* w = m.GetWidget(id);
    return w && w->IsEffectivelyEnabled() && pass_fields::widget_number(w) != 0.0;
}
bool effective(const Widget* w) { return w && w->IsEffectivelyEnabled() && pass_fields::widget_number(w) != 0.0; }

// Gives an empty text for a null pointer, for a widget that is no text widget and for a text
// widget without a value, so callers can use the result without testing it. The pointer belongs to
// the widget and lasts only as long as its value is unchanged.
const char* text_of(const Widget* w) {
    auto* t = dynamic_cast<const TextValueWidget*>(w);
    return t && t->value ? t->value : "";
}

// 32 hexadecimal digits: a key the stream protection can use.
bool usable_key_text(const char* text) {
    // The length is settled first, so a text of 31 or 33 digits fails before any character is
    // read. The cast to unsigned char is needed because isxdigit is undefined for negative values,
    // which a plain char above 127 can be.
    if (std::strlen(text) != kStreamKeyDigits) return false;
    for (const char* c = text; *c; ++c)
        if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
    return true;
}

// Copies a text field into a fixed array (cut, terminated).
template <size_t N>
void put_text(char (&field)[N], const char* text) {
    // The array size comes from the type, so a field of 33 bytes takes at most 32 characters and
    // always ends in a terminator. Null is stored as an empty text. Source and target must not
    // overlap, since snprintf does not allow it.
    std::snprintf(field, N, "%s", text ? text : "");
}

// The interface name a destination's interface choice stands for.
void write_interface_name(EnumWidget* d8, char* field, bool dulm) {
    // Looks up the option whose value equals the widget's and takes its short text. A missing
    // widget, a missing option list or a value that is not in the list leaves the text empty, the
    // same result as the choice "Automatic".
    const char* text = "";
    if (d8 && d8->options) {
        for (int32_t k = 0; k < d8->options->Count(); ++k)
            if (d8->options->At(k).value == d8->value) {
                text = d8->options->At(k).ShortText();
                break;
            }
    }
    if (std::strcmp(text, "Automatic") == 0) text = "";
    // In dulm editions two choices are shown under the label of the socket and stored under the
    // system's interface name. The comparison is with the exact option text, so renaming one of
    // these options would store the label instead.
    if (dulm && std::strcmp(text, "ETH 1/2") == 0) text = "bond0";
    if (dulm && std::strcmp(text, "ETH 4") == 0) text = "enp5s0";
    // strncpy fills the rest of the 64 bytes with zeros, so nothing of a longer earlier name stays
    // behind, but it writes no terminator for a text of 64 or more characters. The next line does
    // that, which is why the field must have at least 65 bytes.
    std::strncpy(field, text, 64);
    field[64] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------

StreamPagesHost* stream_pages_host(const Model& model) { return dynamic_cast<StreamPagesHost*>(model.instance); }

// The rates 48000 and 96000 are not in this list; walk_encoder_switch accepts them beside it.
bool is_mpx_network_rate(int32_t rate) { return rate == 192000 || rate == 38400 || rate == 76800 || rate == 153600; }

// This sum has to follow the creation functions by hand: a widget added there needs its number
// raised here. Primary, standard edition, with codec: 9 for web and I/O, 26 up to the destination
// list, 800 for the destinations, 30 TTL rows, 5 recovery, 17 GPS and 16 GPO and statistics, 903
// in all. Primary dulm gives 9 + 26 + 16 + 2 + 5 + 0 + 16 = 74.
int32_t web_io_stream_widget_count(bool primary, bool has_codec, bool dulm) {
    int32_t n = 4 + (primary ? 5 : 0);
    if (!has_codec) return n;
    const int32_t outputs = dulm ? kDulmOutputs : kStreamPageOutputs;
    const int32_t ttl_rows = std::min(outputs, kTtlRows);
    return n + 26 + 8 * outputs + ttl_rows + 5 + (dulm ? 0 : 17) + 16;
}

// The output is made empty before the conditions are tested, so a caller always gets a terminated
// text; a size of zero or less leaves the buffer alone. An empty text is the result when the
// encoder is off or either recovery value is zero. With a delay of 64: 64 * 0.010625074 + 0.09 is
// about 0.77, shown as 0.8 seconds. The float is widened because a variadic call passes doubles.
void stream_latency_text(bool encoder_on, int32_t delay, int32_t overhead, char* out, int32_t size) {
    if (size <= 0) return;
    out[0] = '\0';
    if (!(encoder_on && delay > 0 && overhead > 0)) return;
    const float seconds = static_cast<float>(delay) * 0.010625074f + 0.09f;
    std::snprintf(out, static_cast<size_t>(std::min(size, 95)),
                  "Minimum required decoder latency for error correction: %.1f seconds", static_cast<double>(seconds));
}

// ---------------------------------------------------------------------------
// Creator (Model::CreateWebIoStreamPages)

namespace {

// Shortens the creation code: each helper fills the widget's description, adds it and notes its
// row. It keeps references to the page context and its model and must not outlive the creation
// call.
class Maker {
public:
    explicit Maker(PageContext& c) : ctx(c), m(c.model) {}

    template <class W>
    W* Add(W* w, RowIndex k, int32_t band = -1) {
        // Finish comes before the widget enters the model, and the index is read before it is
        // raised, so positions follow the order of the calls. That order is a contract with the
        // walk functions further down, which take or skip the same identifiers in the same
        // sequence; moving a widget here means moving it there too. The band is the destination or
        // pin number, or -1 for a single widget.
        w->Finish();
        m.AddWidget(w, static_cast<int32_t>(ctx.index));
        ++ctx.index;
        ctx.made.push_back({&row_of(k), band});
        return w;
    }
    SubLevelWidget* Sub(uint64_t views, int32_t id, int32_t depth, const char* title, const char* label, RowIndex k) {
        return Add(new SubLevelWidget(&m, {.views = views, .id = id, .depth = depth, .page_title = title,
                                           .section = &ctx.section, .label = label}),
                   k);
    }
    HrWidget* Hr(uint64_t views, int32_t id, const char* label, RowIndex k) {
        return Add(new HrWidget(&m, {.views = views, .id = id, .label = label}), k);
    }
    BoolWidget* Bool(uint64_t views, int32_t id, const char* key, const char* name, const char* label, bool value,
                     int32_t style, RowIndex k, int32_t band = -1) {
        // The name record is a local whose address goes into the description, so it serves the
        // construction of the widget and is gone when the helper returns. The other helpers with a
        // name do the same.
        TextRecord n{};
        n.Init(name, nullptr);
        return Add(new BoolWidget(&m, {.views = views, .id = id, .label = label, .key = key, .section = &ctx.section,
                                       .name = &n, .value = value, .style = style}),
                   k, band);
    }
    // With free set, the widget keeps a value that is not among its options. The pages use it for
    // the interface choice and the dulm port, where a stored value need not be in the present
    // list.
    EnumWidget* Enum(uint64_t views, int32_t id, const char* key, const char* name, const char* label,
                     OptionList* options, int32_t value, bool free, RowIndex k, int32_t band = -1) {
        TextRecord n{};
        n.Init(name, nullptr);
        return Add(new EnumWidget(&m, {.views = views, .id = id, .label = label, .key = key, .section = &ctx.section,
                                       .name = &n, .options = options, .value = value, .keep_unknown = free}),
                   k, band);
    }
    StringWidget* String(StringWidget* w, RowIndex k, int32_t band = -1) { return Add(w, k, band); }
    StringWidget::Desc StringDesc(uint64_t views, int32_t id, const char* key, const TextRecord* name,
                                  const char* label, int32_t len, const char* value) {
        return {.views = views, .id = id, .label = label, .key = key, .section = &ctx.section, .name = name,
                .max_len = len, .value = value, .format = "%s"};
    }
    DecWidget* Dec(uint64_t views, int32_t id, const char* key, const char* name, const char* label, int32_t digits,
                   int64_t value, RowIndex k, int32_t band = -1) {
        TextRecord n{};
        n.Init(name, nullptr);
        return Add(new DecWidget(&m, {.views = views, .id = id, .label = label, .key = key, .section = &ctx.section,
                                      .name = &n, .digits = digits, .value = value, .format = "%d"}),
                   k, band);
    }
    // The lower end is fixed at 0. The limit parameter does not bound the value: mx does that,
    // while limit is passed on as the position scale.
    IntWidget* Int(int32_t id, const char* key, const char* name, const char* label, int64_t mx, int64_t limit,
                   int64_t value, const char* format, RowIndex k) {
        TextRecord n{};
        n.Init(name, nullptr);
        return Add(new IntWidget(&m, {.views = kStreamViews, .id = id, .label = label, .key = key,
                                      .section = &ctx.section, .name = &n, .minimum = 0, .maximum = mx,
                                      .value = value, .format = format, .position_scale = limit}),
                   k);
    }
    FloatWidget* Float(int32_t id, const char* key, const char* name, const char* label, float mn, float mx,
                       float limit, int32_t decimals, float value, const char* format, RowIndex k) {
        TextRecord n{};
        n.Init(name, nullptr);
        return Add(new FloatWidget(&m, {.views = kStreamViews, .id = id, .label = label, .key = key,
                                        .section = &ctx.section, .name = &n, .minimum = mn, .maximum = mx,
                                        .value = value, .format = format, .exponent_code = decimals,
                                        .position_scale = limit}),
                   k);
    }
    ButtonWidget* Button(int32_t id, const char* label, ButtonFunction f, RowIndex k) {
        // The button's context gets pointers to the model, the settings record and the pages'
        // record, not copies, so a callback sees the values of the moment it runs. All three must
        // outlive the button.
        return Add(new StreamButton(&m, id, label, f, StreamButtonContext{&m, &ctx.S(), &ctx.C(), dulm_of(ctx.sources)}),
                   k);
    }
    // "%d"-style key or name with the destination or pin number.
    const char* Num(const char* format, int32_t n) { return m.ScratchPrintf(format, &n); }

    PageContext& ctx;
    Model& m;
};

// For widgets that mirror a running state or hold typed secrets: neither a preset nor a settings
// file may set them. This concerns loading only; where nothing may be saved either, the caller
// also calls SetSaved(false).
void not_from_documents(Widget* w) {
    w->SetLoadedFromPresets(false);
    w->SetLoadedFromSettings(false);
}
// Presets and partial documents leave the widget alone; a complete settings file sets it.
void complete_files_only(Widget* w) {
    w->SetLoadedFromPresets(false);
    w->SetLoadedFromSettings(true);
    w->SetPresetSetting(false);
}

// The encoder state check: a change of the encoder's effective state draws a
// new random start value.
void encoder_state_check(Model& m, StreamCodecLink* codec, bool effective_on) {
    // Works on changes only: the last state is kept in the model, so repeated calls with the same
    // state return at once and every pass may call it. Going from off to on draws once, and going
    // back to off draws once more. Without a codec the state is still recorded, and nothing is
    // drawn.
    const uint8_t e = effective_on ? 1 : 0;
    if (e == m.stream_page_last) return;
    if (codec) codec->DrawRandomValue();
    m.stream_page_last = e;
}

}  // namespace

namespace {

// What every section of the stream pages' creation reads.
struct StreamMake {
    Maker& mk;
    PageContext& ctx;
    Model& m;
    StreamPageFields& fields;
    NimbrelStreamSettings& stream;
    bool dulm;
};

// The web server's settings (primary instance only).
void create_web_settings(StreamMake& p) {
    Maker& mk = p.mk;
    PageContext& ctx = p.ctx;
    StreamPageFields& f = p.fields;
    // The section is set before the first widget is made, because every description that follows
    // points at ctx.section. It stays in force until the next Init, so the order of Init calls and
    // widgets decides which section a key belongs to.
    ctx.section.Init("BrevanKVZ Configuration", "Kelvora Configuration");
    mk.Sub(kWebViews, ID_SUBLEVEL_GLOBAL_WEB, 1, "Web interface", "Web interface", kW1);
    mk.Hr(kWebViews, ID_OPEN_WEB, "Web interface", kW2);
    TextRecord n{};
    n.Init("Enable web interface", nullptr);
    auto* enable = mk.Add(new ShownViewsOnly<BoolWidget>(
                              &p.m, {.views = kWebViews, .id = PARAM_WebserverEnable, .label = "Enable web interface",
                                     .key = "WebEnab", .section = &ctx.section, .name = &n,
                                     .value = f.web_enable != 0, .style = kBoolSwitch}),
                          kW3);
    enable->SetViewMode(1);
    complete_files_only(enable);
    enable->SetResetFlags(0);
    n.Init("Port", nullptr);
    auto* port = mk.Add(new ShownViewsOnly<DecWidget>(
                            &p.m, {.views = kWebViews, .id = PARAM_WebserverPort, .label = "Port", .key = "WebPort",
                                   .section = &ctx.section, .name = &n, .digits = 5, .value = f.web_port,
                                   .format = "%d"}),
                        kW4);
    port->SetViewMode(1);
    complete_files_only(port);
    port->SetResetFlags(1);
    n.Init("Whitelist", nullptr);
    // The length limit comes from the whitelist rules rather than from the size of the field.
    // store_text compares the two when the list is stored, so the copy stays bounded even if they
    // ever differ.
    auto* whitelist = mk.Add(new WhitelistWidget(&p.m, mk.StringDesc(kWebViews, PARAM_WebServer_Whitelist, "WebWhite",
                                                                     &n, "Whitelist",
                                                                     static_cast<int32_t>(web::kWhitelistTextLimit),
                                                                     f.web_whitelist)),
                             kW5);
    whitelist->SetViewMode(1);
    complete_files_only(whitelist);
    whitelist->SetResetFlags(1);
    whitelist->supports_newline = true;
}

void create_io_page(StreamMake& p) {
    Maker& mk = p.mk;
    // The sub level is made before the section changes and is therefore built with the section in
    // force until then. walk_io_page keeps the same order, passing the sub level before it sets
    // its own section.
    mk.Sub(kStreamViews, ID_SUBLEVEL_IO, 0, "I/O", "I/O", kI1);
    p.ctx.section.Init("Soundcard - Input", nullptr);
    mk.Hr(kStreamViews, ID_OPEN_SC_MANAGEMENT, "Miscellaneous", kI2);
    // These two widgets have neither key nor label and are closed to documents; their values reach
    // the record only through the passes.
    not_from_documents(mk.Bool(kStreamViews, NOSAVEPARAM__gardlo_overrule_winampoutput, "", "", "",
                               p.fields.io_overrule_output != 0, kBoolCheckBox, kI3));
    not_from_documents(mk.Enum(kStreamViews, NOSAVEPARAM__gardlo_overrule_winampoutput_target, "", "", "",
                               find_page_option_list("opt_output_source"), p.fields.io_overrule_target, false, kI4));
}

// The encoder switch and its quality settings; returns the switch.
BoolWidget* create_encoder_and_quality(StreamMake& p, StreamPagesHost* host, StreamCodecLink* codec) {
    Maker& mk = p.mk;
    StreamPageFields& f = p.fields;
    const uint64_t V = kStreamViews;
    // The page shows only with the FM output enabled. This is decided here once; the passes skip
    // the sub level and do not set its visibility again.
    mk.Sub(V, ID_SUBLEVEL_NBRX, 1, "Nimbrel", "Nimbrel", kS1)->SetVisible(host->FmOutputEnabled());
    mk.Hr(V, ID_SUBLEVEL_NBRX_PHR_STREAM, "Stream", kS2);
    mk.Hr(V, ID_SUBLEVEL_NBRX_PHR_TOP, "Stream", kS3);
    mk.Hr(V, ID_SUBLEVEL_NBRX_PHR, "Quality settings", kS4);
    auto* encoder = mk.Bool(V, PARAM_NBRX_Encoder_Enabled, "NBRXOn", "Zorvik Nimbrel Enabled", "Nimbrel Enabled",
                            p.stream.encoder_enabled != 0, kBoolSwitch, kS5);
    // The check must follow the creation of the switch, since it compares the effective state of
    // the widget, not the stored field. If the record starts with the encoder on, the first random
    // value is drawn here.
    encoder_state_check(p.m, codec, effective(encoder));
    auto* version = mk.Enum(V, PARAM_NBRX_Version, "NBRXVers", "Zorvik Nimbrel  version", "Version",
                            find_page_option_list("opt_nbrx_version"), p.stream.version, false, kS6);
    auto* plus = mk.Bool(V, PARAM_NBRX_PlusEnabled, "NBRXPlus", "Use Zorvik Nimbrel Plus",
                         "Encode Nimbrel+ (very low bitrates)", f.plus_enabled != 0, kBoolCheckBox, kS7);
    // Visibility is worked out from the values the widgets hold, not from the record. The same
    // rules stand again in walk_encoder_quality and must be kept alike, or the rows would jump at
    // the first pass. With version 3 and plus off only the second bitrate row shows; with plus set
    // the plus row replaces it.
    const int32_t v = version->value;
    const bool plus_set = plus->value;
    mk.Enum(V, PARAM_NBRX_Bitrate_V0, "NBRXBaud", "Zorvik Nimbrel Bitrate", "Bitrate (V1)",
            find_page_option_list("opt_nbrx_bitrate_v0"), f.bitrate_v0, false, kS8)
        ->SetVisible(v == 0);
    mk.Enum(V, PARAM_NBRX_Bitrate_V1, "NBRXBau1", "Zorvik Nimbrel Bitrate V2", "Bitrate",
            find_page_option_list("opt_nbrx_bitrate_v1"), f.bitrate_v1, false, kS9)
        ->SetVisible(v > 0 && !plus_set);
    mk.Enum(V, PARAM_NBRX_Bitrate_V4PLUS, "NBRXBa4P", "Zorvik Nimbrel Bitrate Nimbrel Plus", "Bitrate",
            find_page_option_list("opt_nbrx_bitrate_v4plus"), f.bitrate_v4plus, false, kS10)
        ->SetVisible(plus_set);
    auto* variable = mk.Bool(V, PARAM_NBRX_VariableBitrate, "NBRXVBR", "Use Zorvik Nimbrel Plus variable bitrate",
                             "Variable bitrate", f.variable_bitrate != 0, kBoolCheckBox, kS11);
    variable->SetVisible(plus_set);
    mk.Enum(V, PARAM_NBRX_VariableBitrateBits, "NBRXVBRB", "Use Zorvik Nimbrel Plus variable bitrate - Noise level",
            "VBR noise threshold", find_page_option_list("opt_nbrx_vbr_noise_threshold"), f.vbr_noise_bits, false,
            kS12)
        ->SetVisible(variable->value);
    mk.Enum(V, PARAM_NBRX_VariableBitrateQuality, "NBRXVBRM",
            "Use Zorvik Nimbrel Plus variable bitrate - Maximum bitrate", "VBR maximum bitrate",
            find_page_option_list("opt_nbrx_vbr_max_bitrate"), f.vbr_max_bitrate, false, kS13)
        ->SetVisible(variable->value);
    mk.Float(PARAM_NBRX_ResetInterval, "NBRXRInt", "Zorvik Nimbrel Reset packet interval", "Keyframe interval", 0.0f,
             5.0f, 3600.0f, 1, f.reset_interval, "%.1f sec", kS14);
    return encoder;
}

// The stream key, the password and hash entries, and the destination list.
void create_security_and_destination_list(StreamMake& p, int32_t outputs) {
    Maker& mk = p.mk;
    Model& m = p.m;
    StreamPageFields& f = p.fields;
    const uint64_t V = kStreamViews;
    mk.Hr(V, ID_OPEN_NBRX_SECURITY, "Security", kS15);
    mk.Hr(V, ID_OPEN_NBRX_SECURITY_TOP, "Security", kS16);
    auto* protect = mk.Bool(V, PARAM_NBRX_PasswordProtectStream, "NBRXPWP", "Password protect stream",
                            "Password protect stream", f.password_protect != 0, kBoolCheckBox, kS17);
    TextRecord n{};
    n.Init("Stream hash key", nullptr);
    // This widget class masks the key in everything it displays, and the next step makes it
    // read-only. A new key comes in through the two buttons or a loaded document, not by typing
    // here.
    auto* key = mk.String(new MaskedKeyStringWidget(&m, mk.StringDesc(V, PARAM_NBRX_Key, "NBRXPWKe", &n,
                                                                      "Active hash", 32, f.key)),
                          kS18);
    key->SetEditable(false);
    mk.Add(new DisplayTextWidget(&m, {.views = V, .id = NOSAVEPARAM_NBRX_NOHASH, .type = TYPE_DISPLAYTEXT,
                                      .label = "Password protection requires a hash code", .max_len = 0,
                                      .value = ""}),
           kS19)
        ->SetVisible(protect->value && key->value[0] == '\0');
    n.Init("Password (unsaved)", nullptr);
    auto* password = mk.String(new WriteOnlyStringWidget(&m, mk.StringDesc(V, NOSAVEPARAM_NBRX_Password, "NBRXPW", &n,
                                                                           "New password", 128, f.password)),
                               kS20);
    password->SetResetFlags(0);
    // Together with SetSaved(false) this keeps the typed password out of documents in both
    // directions: none can set it and none receives it. The typed hash key further down is treated
    // the same way.
    not_from_documents(password);
    password->SetSaved(false);
    mk.Button(NOSAVEPARAM_NBRX_Password_Apply, "Password to hash", on_activate_stream_hash, kS21);
    n.Init("Hash key (unsaved)", nullptr);
    auto* hash = mk.String(new WriteOnlyStringWidget(&m, mk.StringDesc(V, NOSAVEPARAM_NBRX_Hash, "NBRXKE", &n,
                                                                       "New hash", 32, f.new_hash)),
                           kS22);
    hash->SetResetFlags(0);
    not_from_documents(hash);
    hash->SetSaved(false);
    mk.Button(NOSAVEPARAM_NBRX_Hash_Apply, "Activate hash", on_activate_hash_key, kS23);
    mk.Hr(V, ID_OPEN_NBRX, "Destinations", kS24);
    n.Init("Number of active outputs", nullptr);
    // walk_destinations reads the maximum of this list to learn how many rows exist, so it must
    // equal the number of destinations made afterwards. The stored count is clamped to it: a
    // record with 5 active outputs shows 2 in a dulm edition, and 0 becomes 1.
    mk.Add(new ListManagerWidget(&m, {.views = V, .id = PARAM_NBRX_OUTPUTCOUNT, .label = "Nimbrel targets",
                                      .key = "nbrxNofO", .section = &p.ctx.section, .name = &n,
                                      .minimum = 1, .maximum = outputs, .position_scale = 1000,
                                      .value = std::clamp<int64_t>(f.output_count, 1, outputs),
                                      .clear_row = clear_target_row, .copy_row = copy_target_row,
                                      .show_row = show_target_row, .row_free_test = is_target_row_free}),
           kS25);
    mk.Dec(V, PARAM_NBRX_MulticastTTL_dummy, "", "-", "Multicast TTL", 3, 0, kS26)->SetVisible(false);
}

// The widgets of destination `d`; their changed flags start taken, so that
// only a later change shows the row.
void create_destination(StreamMake& p, int32_t d) {
    Maker& mk = p.mk;
    Model& m = p.m;
    NimbrelStreamSettings& s = p.stream;
    const uint64_t V = kStreamViews;
    // Each identifier is the one of row 0 plus the destination number, so every _0 identifier
    // needs an unbroken run behind it, 100 long in the standard edition and 30 for the TTL.
    mk.Bool(V, PARAM_NBRX_Enabled_0 + d, mk.Num("NBROn%d", d), mk.Num("Zorvik Nimbrel Enabled %d", d), "On",
            s.enabled[d] != 0, kBoolSwitch, kD1, d)
        ->TakeChanged(kPassView);
    mk.Bool(V, PARAM_NBRX_RIST_0 + d, mk.Num("NBRRI%d", d), mk.Num("Zorvik Nimbrel use RIST %d", d), "RIST",
            s.rist[d] != 0, kBoolSwitch, kD2, d)
        ->TakeChanged(kPassView);
    mk.Enum(V, PARAM_NBRX_Decoder_Port_RistMode_0 + d, mk.Num("NBRXRM%02d", d),
            mk.Num("Zorvik Nimbrel Port RIST mode %d", d), "RIST mode", find_page_option_list("opt_rist_mode"),
            s.rist_mode[d], false, kD3, d)
        ->TakeChanged(kPassView);
    TextRecord n{};
    char key[16];
    // The key is copied out of the scratch text before the name is formatted, so it does not
    // depend on how long the scratch text lasts. The number formats differ per key and are part of
    // it: destination 7 gives NBRXSI07 here, NBRIP7 for the address and NBMT007 for the TTL.
    // Another format would no longer match keys already stored.
    std::snprintf(key, sizeof key, "%s", mk.Num("NBRXSI%02d", d));
    n.Init(mk.Num("RIST advanced URL %d", d), nullptr);
    mk.String(new StringWidget(&m, mk.StringDesc(V, PARAM_EncoderDecoder_RIST_AdvancedURL_0 + d, key, &n,
                                                 "RIST advanced URL", 128, s.rist_url[d])),
              kD4, d)
        ->TakeChanged(kPassView);
    std::snprintf(key, sizeof key, "%s", mk.Num("NBRIP%d", d));
    n.Init(mk.Num("Zorvik Nimbrel IP %d", d), nullptr);
    auto* ip = mk.String(new StringWidget(&m, mk.StringDesc(V, PARAM_NBRX_IP_0 + d, key, &n, "IP", 64, s.ip[d])),
                         kD5, d);
    ip->SetResetFlags(1);
    ip->TakeChanged(kPassView);
    std::snprintf(key, sizeof key, "%s", mk.Num("NBRPo%d", d));
    Widget* port;
    // Both kinds use the same identifier and key, so a stored port suits either edition. The dulm
    // choice keeps a port that is not among its options. walk_destinations must ask for the same
    // class under the same condition.
    if (p.dulm)
        port = mk.Enum(V, PARAM_NBRX_Port_0 + d, key, mk.Num("Zorvik Nimbrel Port %d", d), "Port",
                       find_page_option_list("opt_ports_8854_8855"), s.port[d], true, kD6E, d);
    else
        port = mk.Dec(V, PARAM_NBRX_Port_0 + d, key, mk.Num("Zorvik Nimbrel Port %d", d), "Port", 5, s.port[d], kD6,
                      d);
    port->SetResetFlags(1);
    port->TakeChanged(kPassView);
    if (d < kTtlRows) {
        std::snprintf(key, sizeof key, "%s", mk.Num("NBMT%03d", d));
        Widget* ttl = mk.Dec(V, PARAM_NBRX_MulticastTTL_0 + d, key, mk.Num("Zorvik Nimbrel Multicast TTL %d", d),
                             "Multicast TTL", 3, s.multicast_ttl[d], kD7, d);
        ttl->SetResetFlags(1);
        ttl->TakeChanged(kPassView);
    }
    std::snprintf(key, sizeof key, "%s", mk.Num("NBRIf%d", d));
    auto* interface = mk.Enum(V, PARAM_NBRX_Interface_0 + d, key, mk.Num("Zorvik Nimbrel Interface %d", d), "NIC",
                              &m.interface_list, s.interface_index[d], true, kD8, d);
    // A fresh widget may report a change. It is used here to write the interface name that belongs
    // to the chosen index, and taking the flag also keeps the row from being shown as changed in
    // the first pass.
    if (interface->TakeChanged(kPassView)) write_interface_name(interface, s.name[d], p.dulm);
    std::snprintf(key, sizeof key, "%s", mk.Num("NBRDe%d", d));
    n.Init(mk.Num("Zorvik Nimbrel target description %d", d), nullptr);
    mk.String(new StringWidget(&m, mk.StringDesc(V, PARAM_NBRX_NAME_0 + d, key, &n, "Description (for info only)",
                                                 32, p.fields.description[d])),
              kD9, d);
}

void create_error_recovery(StreamMake& p, bool encoder_on) {
    Maker& mk = p.mk;
    StreamPageFields& f = p.fields;
    mk.Hr(kStreamViews, ID_SUBLEVEL_NBRX_PHR_RECOVERY, "Error recovery", kS27);
    auto* delay = mk.Int(PARAM_NBRX_RedundancyPacketDelay, "NBRXRPD", "Zorvik Nimbrel Redundancy packet delay",
                         "Send error recovery data every", 255, 4096, f.redundancy_delay, "%d packets", kS28);
    auto* overhead = mk.Int(PARAM_NBRX_RedundancyPacketOverhead, "NBRXRPO",
                            "Zorvik Nimbrel Redundancy packet overhead", "Number of errror recovery packets to send",
                            255, 4096, f.redundancy_overhead, "%d packets", kS29);
    mk.Int(PARAM_NBRX_TRPMaxBytesPerSecond, "NBRXTMBS", "Zorvik Nimbrel Rate limiter", "Limit total bitrate to", 512,
           16384, f.rate_limit, "%d kbit/s", kS30)
        ->SetDisplayOffset(f.rate_limit_offset);
    // The buffer has room for the 95 characters the widget allows and a terminator. The text is
    // built from the widgets' values, so it agrees with the two rows above it.
    char latency[96];
    stream_latency_text(encoder_on, static_cast<int32_t>(delay->value), static_cast<int32_t>(overhead->value),
                        latency, sizeof latency);
    mk.Add(new DisplayTextWidget(&p.m, {.views = kStreamViews, .id = NOSAVEPARAM_NBRX_FEC_INFO,
                                        .type = TYPE_DISPLAYTEXT, .label = nullptr, .max_len = 95, .value = latency,
                                        .format = "%s"}),
           kS31)
        ->hide_when_disabled = true;
}

// GPS time stamping (standard edition only).
void create_gps(StreamMake& p) {
    Maker& mk = p.mk;
    Model& m = p.m;
    StreamPageFields& f = p.fields;
    const uint64_t V = kStreamViews;
    mk.Sub(V, ID_SUBLEVEL_NBRX_GPS, 2, "GPS", nullptr, kG1);
    mk.Hr(V, ID_OPEN_NBRX_GPS_SFN, "Single Frequency Network (SFN) GPS synchronization", kG2);
    mk.Hr(V, ID_OPEN_NBRX_GPS, "SFN synchronization", kG3);
    mk.Hr(V, ID_OPEN_NBRX_SETTINGS_GPS, "GPS synchronization", kG4);
    auto* enabled = mk.Bool(V, PARAM_NBRX_gps_stamping_enabled, "NBRGPSON", "Zorvik Nimbrel GPS time stamping enabled",
                            "GPS time stamping", f.gps_enabled != 0, kBoolSwitch, kG5);
    mk.Hr(V, ID_OPEN_NBRX_GPS_NMEA_PPS, "GPS USB device", kG6);
    auto* device = mk.Enum(V, PARAM_NBRX_GpsNmeaDeviceSelection, "NBRGPSSe", "Zorvik Nimbrel GPS NMEA device",
                           "GPS NMEA device", find_page_option_list("opt_gps_nmea_device"), f.gps_device, false, kG7);
    device->SetResetFlags(1);
    // The device choice decides which rows show: -1 brings up the device name, -2 the clock
    // offset, and every value but -2 the baud rate and the reception delay. So -1 shows three of
    // the four rows. walk_gps applies the same rules in every pass.
    const int32_t chosen = device->value;
    TextRecord n{};
    n.Init("Zorvik Nimbrel GPS NMEA device name", nullptr);
    auto* device_name = mk.String(new StringWidget(&m, mk.StringDesc(V, PARAM_NBRX_GpsNmeaDeviceName, "NBRGPSDe", &n,
                                                                     "Device name", 256, f.gps_device_name)),
                                  kG8);
    device_name->SetVisible(chosen == -1);
    device_name->SetResetFlags(1);
    mk.Float(PARAM_NBRX_GpsSystemClockOffset, "NBRGPSCO", "Zorvik Nimbrel GPS System clock offset",
             "System clock offset vs GPS clock", -1.0f, 1.0f, 10.0f, 2, f.gps_clock_offset, "%+.2f s", kG9)
        ->SetVisible(chosen == -2);
    auto* baud_rate = mk.Enum(V, PARAM_NBRX_GpsNmeaDeviceBaudrate, "NBRGPSBa",
                              "Zorvik Nimbrel GPS NMEA device baud rate", "Baudrate",
                              find_page_option_list("opt_gps_nmea_baudrate"), p.stream.gps_baud_rate, false, kG10);
    baud_rate->SetVisible(chosen != -2);
    baud_rate->SetResetFlags(1);
    mk.Float(PARAM_NBRX_GpsStampingDelay, "NBRGPSSO", "Zorvik Nimbrel GPS NMEA USB timestamp reception delay",
             "USB reception delay", 0.0f, 0.5f, 10.0f, 3, p.stream.gps_stamping_delay, "%.3f s", kG11)
        ->SetVisible(chosen != -2);
    mk.Hr(V, ID_OPEN_NBRX_GPS_STATUS, "Status", kG12)->hide_when_disabled = true;
    // The status rows follow the effective state, so they stay hidden while the encoder keeps the
    // GPS switch disabled, even if its value is set.
    const bool gps_on = effective(enabled);
    mk.Bool(V, NOSAVEPARAM_has_gps_lock, "", "", "GPS lock", m.pulse_status.gps_lock != 0, kBoolStatus, kG13)
        ->SetVisible(gps_on);
    mk.Bool(V, NOSAVEPARAM_has_nmea_timestamps, "", "", "NMEA data", m.pulse_status.has_time_stamps != 0,
            kBoolStatus, kG14)
        ->SetVisible(gps_on);
    // These three rows differ only in identifier, label, source text and table row. They must stay
    // in this order, since walk_gps takes them in the same one.
    const struct {
        int32_t id;
        const char* label;
        const char* text;
        RowIndex row;
    } status_texts[] = {
        {NOSAVEPARAM_has_nmea_timestamps_timestamp, "GPS NMEA data", m.pulse_status.time_stamp, kG15},
        {NOSAVEPARAM_has_gps_encoderOffset, "Remaining offset to be compensated", m.pulse_status.encoder_offset,
         kG16},
        {NOSAVEPARAM_gpsStatus_stamperSampleRate, "Average samples between NMEA", m.pulse_status.sample_offset,
         kG17},
    };
    for (const auto& st : status_texts) {
        auto* text = mk.String(new StringWidget(&m, mk.StringDesc(V, st.id, "", nullptr, st.label, 64, st.text)),
                               st.row);
        text->SetVisible(gps_on);
        not_from_documents(text);
        text->SetEditable(false);
    }
}

void create_gpo_and_statistics(StreamMake& p) {
    Maker& mk = p.mk;
    const uint64_t V = kStreamViews;
    mk.Hr(V, ID_OPEN_NBRX_GPO, "GPO", kP1);
    mk.Bool(V, PARAM_Nimbrel_USE_GPO, "GPO_on", "Zorvik Nimbrel send GPO", "Send GPO data", p.fields.gpo_enabled != 0,
            kBoolCheckBox, kP2);
    mk.Hr(V, ID_OPEN_NBRX_GPO_PINS, "GPO pins", kP3);
    // All eight pins share the table row kP4; the band k tells them apart. The keys run from
    // GPOpin00 to GPOpin07, and the identifiers from PARAM_GPO0 upwards without a gap.
    for (int32_t k = 0; k < 8; ++k) {
        char key[16], name[64], label[16];
        std::snprintf(key, sizeof key, "GPOpin%02d", k);
        std::snprintf(name, sizeof name, "Zorvik Nimbrel GPO pin %d", k);
        std::snprintf(label, sizeof label, "Pin %d", k);
        mk.Bool(V, PARAM_GPO0 + k, key, name, label, p.fields.gpo_pin[k] != 0, kBoolSwitch, kP4, k);
    }
    mk.Sub(V, ID_SUBLEVEL_NBRX_STATS, 2, "Statistics", nullptr, kT1);
    mk.Hr(V, ID_OPEN_NBRX_STATIC, "Nimbrel statistics", kT2);
    for (auto [id, label, row] : {std::tuple{NOSAVEPARAM_NBRX_STATS_AVG_BITRATE, "Average bitrate", kT3},
                                  std::tuple{NOSAVEPARAM_NBRX_STATS_TTL_BITRATE, "Total bitrate (excl. RIST)", kT4}}) {
        auto* t = mk.String(new StringWidget(&p.m, mk.StringDesc(V, id, "", nullptr, label, 33, "")), row);
        not_from_documents(t);
        t->SetEditable(false);
    }
    mk.Button(NOSAVEPARAM_NBRX_STATS_RESET, "RESET MEASUREMENTS", on_reset_stream_measurements, kT5);
}

}  // namespace

// Creation runs in a fixed order that walk_web_io_stream_pages repeats: web settings for the
// primary instance only, the I/O page always, the rest only with a codec. The conditions must be
// the same in both, because each pass asks for exactly the widgets made here.
void create_web_io_stream_pages(PageContext& ctx) {
    Maker mk(ctx);
    Model& m = ctx.model;
    StreamMake p{mk, ctx, m, ctx.C().sys_stream, record_parts::stream(ctx.S()), dulm_of(ctx.sources)};
    StreamPagesHost* host = stream_pages_host(m);
    StreamCodecLink* codec = host ? host->StreamCodec() : nullptr;

    if (ctx.sources.primary_instance) create_web_settings(p);
    create_io_page(p);

    // The codec stream pages exist only with a codec stream output.
    ctx.section.Init("Zorvik Nimbrel", nullptr);
    // The section is already set when this returns, so whatever is created afterwards starts from
    // the same section with or without a codec. The walk also sets its scratch section before it
    // leaves. After this line host cannot be null, because codec was obtained from it.
    if (!codec) return;
    BoolWidget* encoder = create_encoder_and_quality(p, host, codec);
    const int32_t outputs = p.dulm ? kDulmOutputs : kStreamPageOutputs;
    create_security_and_destination_list(p, outputs);
    for (int32_t d = 0; d < outputs; ++d) create_destination(p, d);
    // The effective state is read only now, after the destinations, but from the same switch whose
    // state was checked when it was made. It is needed for the latency text.
    create_error_recovery(p, effective(encoder));
    if (!p.dulm) create_gps(p);
    create_gpo_and_statistics(p);
}

// ---------------------------------------------------------------------------
// The four passes (Model::LoadStreamPages, StoreStreamPages,
// UpdateStreamPageStates, UpdateStreamPageStatus)

namespace {

void set_text(Widget* w, const char* text) {
    // Does nothing for a null pointer or a widget that is no text widget, since the cast then
    // yields null.
    if (auto* t = dynamic_cast<TextValueWidget*>(w)) t->SetValue(text ? text : "");
}

// Writes a widget's text into a fixed field (bounded: the field may be shorter
// than the widget's text).
template <size_t N>
void store_text(Widget* w, char (&field)[N]) {
    auto* s = dynamic_cast<StringWidget*>(w);
    // An unchanged text is not copied, which spares the work on every store pass. It also means
    // that a field altered elsewhere is not overwritten by an old widget text.
    if (!s || !s->text_changed) return;
    // The direct copy is taken only if the widget's longest text and its terminator fit: 128 + 1
    // fits the 129 bytes of the password field. Otherwise the text is cut to the field, and the
    // changed flag is cleared by hand so that the same text is not stored again in the next pass.
    if (static_cast<size_t>(s->max_len) + 1 <= N) {
        s->CopyTextTo(field);
    } else {
        put_text(field, s->value);
        s->text_changed = false;
    }
}

// The statistics texts: the measured bit rates once there are any.
void write_bitrate_texts(StreamCodecLink* codec, StringWidget* t3, StringWidget* t4) {
    double average = 0.0, total = 0.0;
    if (codec->GetAverageBitrates(average, total)) {
        char text[40];
        // The rate arrives in bit/s. Adding 0.5 before the conversion, which cuts the fraction,
        // rounds to the nearest kbit/s: 320400 gives 320 and 320600 gives 321.
        std::snprintf(text, sizeof text, "%d kbit/s", static_cast<int32_t>(static_cast<float>(average) * 0.001f + 0.5f));
        t3->SetTextResetChildren(text);
        std::snprintf(text, sizeof text, "%d kbit/s", static_cast<int32_t>(static_cast<float>(total) * 0.001f + 0.5f));
        t4->SetTextResetChildren(text);
    } else {
        // Both rows get the same note, because the codec output reports either both rates or
        // neither. Neither row keeps an older number after the measurements were reset.
        t3->SetTextResetChildren("Waiting for sufficient data");
        t4->SetTextResetChildren("Waiting for sufficient data");
    }
}

// What every section of the stream pages' walk reads: the pass kind and the
// records its widgets load from and store to.
struct StreamWalk {
    PassWalk& walk;
    Model& m;
    // At most one of these is true in a walk, since all four come from comparing the same pass
    // kind. That is why the sections may chain them with else.
    bool load, store, state, status;
    StreamPageFields& fields;
    NimbrelStreamSettings& stream;
    bool dulm;
    StreamPagesHost* host;
    StreamCodecLink* codec;
};

// A field kept by one widget: loaded into it in the load pass, stored back
// in the store pass.
template <class W, class T>
void move_field(const StreamWalk& p, W* widget, T& field) {
    // In the state and status passes this does nothing, so it can stand in front of the state
    // handling without a condition. In the load pass the widget holds the new value right after
    // the call, and the visibility rules that follow already see it.
    if (p.load) pass_fields::load(widget, field);
    if (p.store) pass_fields::store(widget, field);
}

void walk_web_settings(StreamWalk& p) {
    p.walk.scratch.Init("BrevanKVZ Configuration", "Kelvora Configuration");
    p.walk.Skip(ID_SUBLEVEL_GLOBAL_WEB);
    auto* head = p.walk.Take<HrWidget>(ID_OPEN_WEB);
    auto* enable = p.walk.Take<BoolWidget>(PARAM_WebserverEnable);
    auto* port = p.walk.Take<DecWidget>(PARAM_WebserverPort);
    auto* whitelist = p.walk.Take<StringWidget>(PARAM_WebServer_Whitelist);
    StreamPageFields& f = p.fields;
    move_field(p, enable, f.web_enable);
    move_field(p, port, f.web_port);
    if (p.load) {
        // Texts do not go through move_field: loading replaces the widget's text outright, while
        // storing goes through store_text with its changed flag and length check.
        whitelist->SetTextResetChildren(f.web_whitelist);
    } else if (p.store) {
        store_text(whitelist, f.web_whitelist);
    } else if (p.state) {
        head->SetEnabled(true);
        enable->SetEnabled(true);
        // The switch must be enabled before its effective value is read, because a disabled widget
        // counts as off. Read earlier, port and whitelist would follow the enabled state left by
        // the last pass.
        const bool on = effective(enable);
        port->SetEnabled(on);
        whitelist->SetEnabled(on);
    }
}

void walk_io_page(StreamWalk& p) {
    p.walk.Skip(ID_SUBLEVEL_IO);
    p.walk.scratch.Init("Soundcard - Input", nullptr);
    auto* head = p.walk.Take<HrWidget>(ID_OPEN_SC_MANAGEMENT);
    auto* overrule = p.walk.Take<BoolWidget>(NOSAVEPARAM__gardlo_overrule_winampoutput);
    auto* target = p.walk.Take<EnumWidget>(NOSAVEPARAM__gardlo_overrule_winampoutput_target);
    move_field(p, overrule, p.fields.io_overrule_output);
    move_field(p, target, p.fields.io_overrule_target);
    if (p.state) {
        for (Widget* w : {static_cast<Widget*>(head), static_cast<Widget*>(overrule), static_cast<Widget*>(target)})
            w->SetEnabled(true);
    }
}

// The encoder switch and the headings above it; returns whether the encoder
// is effectively on, which every later section's state follows.
bool walk_encoder_switch(StreamWalk& p) {
    p.walk.Skip(ID_SUBLEVEL_NBRX);
    Widget* heads[3] = {p.walk.Take<HrWidget>(ID_SUBLEVEL_NBRX_PHR_STREAM),
                        p.walk.Take<HrWidget>(ID_SUBLEVEL_NBRX_PHR_TOP), p.walk.Take<HrWidget>(ID_SUBLEVEL_NBRX_PHR)};
    if (p.state) {
        // The headings follow the effective state the switch had when this pass began; its own
        // enabled state is worked out again only after this block.
        const bool on_before = effective_by_id(p.m, PARAM_NBRX_Encoder_Enabled);
        for (Widget* h : heads) h->SetEnabled(on_before);
    }
    auto* enabled = p.walk.Take<BoolWidget>(PARAM_NBRX_Encoder_Enabled);
    move_field(p, enabled, p.stream.encoder_enabled);
    if (p.state) {
        const int32_t rate = static_cast<int32_t>(p.host->ProcessingSampleRate());
        // The switch can be used only if the FM section is on together with the RDS or the stereo
        // encoder, and if the processing runs at one of the listed rates. At 44100 the switch is
        // disabled whatever the FM settings are. Its value is kept, so the encoder is effectively
        // on again once the conditions return.
        const bool composite_on =
            effective_by_id(p.m, PARAM_FM_Enabled) &&
            (effective_by_id(p.m, PARAM_FM_RdsEncoder) || effective_by_id(p.m, PARAM_FM_StereoEncoder));
        const bool rate_usable = rate == 96000 || rate == 48000 || is_mpx_network_rate(rate);
        enabled->SetEnabled(composite_on && rate_usable);
    }
    // Read after the enabled state was set, so a change of sample rate or of the FM switches
    // counts as a change of the encoder's state and draws a new random value, just as pressing the
    // switch does. The result is worked out in every pass, not only in the state pass.
    const bool encoder_on = effective(enabled);
    encoder_state_check(p.m, p.codec, encoder_on);
    return encoder_on;
}

void walk_encoder_quality(StreamWalk& p, bool encoder_on) {
    auto* version = p.walk.Take<EnumWidget>(PARAM_NBRX_Version);
    auto* plus = p.walk.Take<BoolWidget>(PARAM_NBRX_PlusEnabled);
    auto* bitrate_v0 = p.walk.Take<EnumWidget>(PARAM_NBRX_Bitrate_V0);
    auto* bitrate_v1 = p.walk.Take<EnumWidget>(PARAM_NBRX_Bitrate_V1);
    auto* bitrate_plus = p.walk.Take<EnumWidget>(PARAM_NBRX_Bitrate_V4PLUS);
    auto* variable = p.walk.Take<BoolWidget>(PARAM_NBRX_VariableBitrate);
    auto* vbr_bits = p.walk.Take<EnumWidget>(PARAM_NBRX_VariableBitrateBits);
    auto* vbr_quality = p.walk.Take<EnumWidget>(PARAM_NBRX_VariableBitrateQuality);
    auto* reset_interval = p.walk.Take<FloatWidget>(PARAM_NBRX_ResetInterval);
    StreamPageFields& f = p.fields;
    move_field(p, version, p.stream.version);
    move_field(p, plus, f.plus_enabled);
    move_field(p, bitrate_v0, f.bitrate_v0);
    move_field(p, bitrate_v1, f.bitrate_v1);
    move_field(p, bitrate_plus, f.bitrate_v4plus);
    move_field(p, variable, f.variable_bitrate);
    move_field(p, vbr_bits, f.vbr_noise_bits);
    move_field(p, vbr_quality, f.vbr_max_bitrate);
    move_field(p, reset_interval, f.reset_interval);
    if (p.state) {
        const int32_t v = version->value;
        version->SetEnabled(encoder_on);
        // Plus needs version 3 or higher. The order of the following lines matters, as each
        // effective value depends on the enabled state set just before it: first plus, then the
        // bitrate rows and the variable switch, then the two rows that depend on variable bitrate.
        plus->SetEnabled(encoder_on && v > 2);
        const bool plus_on = effective(plus);
        bitrate_v0->SetEnabled(encoder_on && v == 0);
        bitrate_v1->SetEnabled(encoder_on && v > 0 && !plus_on);
        bitrate_plus->SetEnabled(plus_on);
        variable->SetEnabled(plus_on);
        vbr_bits->SetEnabled(effective(variable));
        vbr_quality->SetEnabled(effective(variable));
        reset_interval->SetEnabled(encoder_on);
    }
    // Which quality rows show follows the version and the plus switch in
    // every pass.
    const int32_t v = version->value;
    // Visibility uses the plain value while the enabled states use the effective one. With the
    // encoder off, a set plus switch still shows its rows, greyed by their disabled state, so the
    // choice stays readable.
    const bool plus_set = plus->value;
    bitrate_v0->SetVisible(v == 0);
    bitrate_v1->SetVisible(v >= 1 && !plus_set);
    bitrate_plus->SetVisible(plus_set);
    variable->SetVisible(plus_set);
    vbr_bits->SetVisible(variable->value);
    vbr_quality->SetVisible(variable->value);
}

void walk_stream_security(StreamWalk& p, bool encoder_on) {
    auto* head = p.walk.Take<HrWidget>(ID_OPEN_NBRX_SECURITY);
    auto* head_top = p.walk.Take<HrWidget>(ID_OPEN_NBRX_SECURITY_TOP);
    auto* protect = p.walk.Take<BoolWidget>(PARAM_NBRX_PasswordProtectStream);
    auto* key = p.walk.Take<StringWidget>(PARAM_NBRX_Key);
    StreamPageFields& f = p.fields;
    move_field(p, protect, f.password_protect);
    if (p.load) {
        key->SetTextResetChildren(f.key);
    } else if (p.store) {
        // The old key is kept so that the codec is given a key only when it really changes; every
        // store pass comes through here, and SetStreamKey applies the output settings. 32 digits
        // are compared, and the terminators are set by hand so that both texts end within their 33
        // bytes whatever the field held before.
        char before[kStreamKeyDigits + 1];
        std::memcpy(before, f.key, kStreamKeyDigits);
        before[kStreamKeyDigits] = '\0';
        f.key[kStreamKeyDigits] = '\0';
        key->CopyTextTo(f.key);
        // This call comes in the middle of the store pass, before the destinations are stored. The
        // values written afterwards reach the codec through its comparison on a later block. The
        // block lock is held by this thread at this point; being recursive, it can be taken again
        // within the call.
        if (std::strncmp(before, f.key, kStreamKeyDigits) != 0) p.codec->SetStreamKey(f.key);
        f.key[kStreamKeyDigits] = '\0';
    } else if (p.state) {
        head->SetEnabled(encoder_on);
        head_top->SetEnabled(encoder_on);
        // Protection can be switched only with a key present, and key_present is written by the
        // codec output, not by this page. The key row in turn follows the effective state of the
        // switch, so it has to come second.
        protect->SetEnabled(encoder_on && f.key_present != 0);
        key->SetEnabled(effective(protect));
    }
    auto* no_key_note = p.walk.Take<DisplayTextWidget>(NOSAVEPARAM_NBRX_NOHASH);
    if (p.state) no_key_note->SetEnabled(encoder_on);
    no_key_note->SetVisible(protect->value && text_of(key)[0] == '\0');
    if (p.status) {
        // A protected stream without a usable key sends nothing (the codec
        // says so on standard error): the message list says it too, once a
        // time it comes about (a settings file loaded, the key cleared).
        const bool missing = encoder_on && protect->value && !usable_key_text(text_of(key));
        // The last result is kept in the model, so the message comes once when the state begins
        // and not at every status pass. When the key is there again the mark goes back to 0, and
        // the next loss is reported anew.
        if (missing != (p.m.stream_key_missing_last != 0)) {
            p.m.stream_key_missing_last = missing ? 1 : 0;
            if (missing) p.m.AddMessage(kStreamKeyMissingMessage, kStreamKeyMissingMessageCode);
        }
    }
}

// The password and hash entries and the destination list's own widgets;
// returns the list, whose size and rows the destinations follow.
ListManagerWidget* walk_password_and_output_list(StreamWalk& p, bool encoder_on) {
    auto* password = p.walk.Take<StringWidget>(NOSAVEPARAM_NBRX_Password);
    auto* password_apply = p.walk.Take<ButtonWidget>(NOSAVEPARAM_NBRX_Password_Apply);
    auto* hash = p.walk.Take<StringWidget>(NOSAVEPARAM_NBRX_Hash);
    auto* hash_apply = p.walk.Take<ButtonWidget>(NOSAVEPARAM_NBRX_Hash_Apply);
    auto* head = p.walk.Take<HrWidget>(ID_OPEN_NBRX);
    auto* outputs = p.walk.Take<ListManagerWidget>(PARAM_NBRX_OUTPUTCOUNT);
    auto* ttl_placeholder = p.walk.Take<DecWidget>(PARAM_NBRX_MulticastTTL_dummy);
    StreamPageFields& f = p.fields;
    if (p.load) {
        password->SetTextResetChildren(f.password);
        hash->SetTextResetChildren(f.new_hash);
        outputs->SetRowCount(f.output_count);
        ttl_placeholder->SetValue(0);
    } else if (p.store) {
        store_text(password, f.password);
        store_text(hash, f.new_hash);
        f.output_count = static_cast<int32_t>(outputs->value);
    } else if (p.state) {
        password->SetEnabled(true);
        // The button follows the field in the record, not the widget, because the callback works
        // on the field. A typed password therefore enables the button only after a store pass has
        // copied it over.
        password_apply->SetEnabled(f.password[0] != '\0');
        hash->SetEnabled(true);
        hash_apply->SetEnabled(f.new_hash[0] != '\0');
        head->SetEnabled(encoder_on);
        outputs->SetEnabled(encoder_on);
        ttl_placeholder->SetEnabled(false);
    }
    return outputs;
}

// One row per destination; returns whether an active destination sends with
// its own address settings (the recovery rows apply only then).
bool walk_destinations(StreamWalk& p, bool encoder_on, ListManagerWidget* list) {
    NimbrelStreamSettings& n = p.stream;
    // Every row that was made is walked, not only the active ones, since the widgets of the
    // inactive rows also stand in the sequence. The active count is used for any_plain alone.
    const int32_t rows = list->GetMaximum();
    const int32_t active = static_cast<int32_t>(list->value);
    bool any_plain = false;
    for (int32_t d = 0; d < rows; ++d) {
        auto* enabled = p.walk.Take<BoolWidget>(PARAM_NBRX_Enabled_0 + d);
        auto* rist = p.walk.Take<BoolWidget>(PARAM_NBRX_RIST_0 + d);
        auto* rist_mode = p.walk.Take<EnumWidget>(PARAM_NBRX_Decoder_Port_RistMode_0 + d);
        auto* rist_url = p.walk.Take<StringWidget>(PARAM_EncoderDecoder_RIST_AdvancedURL_0 + d);
        auto* ip = p.walk.Take<StringWidget>(PARAM_NBRX_IP_0 + d);
        // The class must be the one create_destination made: a choice list in dulm editions, a
        // number field otherwise. Both are handled as plain Widget pointers from here on.
        Widget* port = p.dulm ? static_cast<Widget*>(p.walk.Take<EnumWidget>(PARAM_NBRX_Port_0 + d))
                              : static_cast<Widget*>(p.walk.Take<DecWidget>(PARAM_NBRX_Port_0 + d));
        Widget* ttl = p.walk.TakeIf<DecWidget>(d < kTtlRows, PARAM_NBRX_MulticastTTL_0 + d);
        auto* interface = p.walk.Take<EnumWidget>(PARAM_NBRX_Interface_0 + d);
        auto* name = p.walk.Take<StringWidget>(PARAM_NBRX_NAME_0 + d);
        if (p.load) {
            pass_fields::load(enabled, n.enabled[d]);
            pass_fields::load(rist, n.rist[d]);
            pass_fields::load(rist_mode, n.rist_mode[d]);
            rist_url->SetTextResetChildren(n.rist_url[d]);
            ip->SetTextResetChildren(n.ip[d]);
            pass_fields::load(port, n.port[d]);
            if (ttl) pass_fields::load(ttl, n.multicast_ttl[d]);
            pass_fields::load(interface, n.interface_index[d]);
        } else if (p.store) {
            pass_fields::store(enabled, n.enabled[d]);
            pass_fields::store(rist, n.rist[d]);
            pass_fields::store(rist_mode, n.rist_mode[d]);
            store_text(rist_url, n.rist_url[d]);
            store_text(ip, n.ip[d]);
            pass_fields::store(port, n.port[d]);
            if (ttl) pass_fields::store(ttl, n.multicast_ttl[d]);
            pass_fields::store(interface, n.interface_index[d]);
        } else if (p.state) {
            enabled->SetEnabled(encoder_on);
            // Each level is enabled before its effective value is read: the row's own switch, then
            // RIST, then the RIST mode. RIST can be switched only when the codec output has marked
            // it as available.
            const bool row_on = effective(enabled);
            rist->SetEnabled(row_on && p.fields.rist_available);
            rist_mode->SetEnabled(effective(rist));
            const bool uses_rist = p.fields.rist_available && rist->value;
            // Without RIST the mode counts as 0, which leaves all address rows usable. With RIST,
            // modes 0, 11 and 21 use the address, every mode but 23 uses the port, and only mode 0
            // uses TTL and interface. Mode 21 thus leaves address and port open; mode 23 leaves
            // only the URL and the description.
            int32_t mode = 0;
            bool own_address = true, ip_usable = true;
            if (uses_rist) {
                mode = rist_mode->value;
                rist_url->SetEnabled(row_on && mode == 23);
                own_address = mode == 0;
                ip_usable = mode == 0 || mode == 11 || mode == 21;
            } else {
                rist_url->SetEnabled(false);
            }
            ip->SetEnabled(encoder_on && row_on && ip_usable);
            port->SetEnabled(encoder_on && row_on && mode != 23);
            if (ttl) ttl->SetEnabled(encoder_on && row_on && own_address);
            interface->SetEnabled(encoder_on && row_on && own_address);
            name->SetEnabled(encoder_on && row_on);
            // Only rows below the active count matter here. The result is set in the state pass
            // alone and stays false in the others, which is enough because walk_error_recovery
            // reads it only in its state branch.
            if (d < active && own_address) any_plain = true;
        }
        // Changed flags: a destination whose settings changed is shown.
        bool any = false;
        for (Widget* w : {static_cast<Widget*>(enabled), static_cast<Widget*>(rist), static_cast<Widget*>(rist_mode),
                          static_cast<Widget*>(rist_url), static_cast<Widget*>(ip), port, ttl})
            if (w && w->TakeChanged(kPassView)) any = true;
        const bool interface_changed = interface->TakeChanged(kPassView);
        // The name is derived from the interface choice and has no widget of its own, so it is
        // written whenever the choice changes, in any pass. The block lock held by the caller
        // keeps the codec from reading it half-written.
        if (interface_changed) write_interface_name(interface, n.name[d], p.dulm);
        if (p.load) name->SetTextResetChildren(p.fields.description[d]);
        if (p.store) store_text(name, p.fields.description[d]);
        if (interface_changed || any) list->MarkEntryUsed(d);
    }
    return any_plain;
}

void walk_error_recovery(StreamWalk& p, bool encoder_on, bool any_plain) {
    auto* head = p.walk.Take<HrWidget>(ID_SUBLEVEL_NBRX_PHR_RECOVERY);
    auto* delay = p.walk.Take<IntWidget>(PARAM_NBRX_RedundancyPacketDelay);
    auto* overhead = p.walk.Take<IntWidget>(PARAM_NBRX_RedundancyPacketOverhead);
    auto* rate_limit = p.walk.Take<IntWidget>(PARAM_NBRX_TRPMaxBytesPerSecond);
    auto* latency_note = p.walk.Take<DisplayTextWidget>(NOSAVEPARAM_NBRX_FEC_INFO);
    StreamPageFields& f = p.fields;
    move_field(p, delay, f.redundancy_delay);
    move_field(p, overhead, f.redundancy_overhead);
    move_field(p, rate_limit, f.rate_limit);
    if (p.state) {
        head->SetEnabled(encoder_on);
        delay->SetEnabled(encoder_on && any_plain);
        overhead->SetEnabled(encoder_on && any_plain);
        // Rate limit and latency note need both recovery values above zero as well as a
        // destination with its own address settings. Setting either value to 0 disables both rows.
        const bool redundancy_on = encoder_on && delay->value > 0 && overhead->value > 0;
        rate_limit->SetEnabled(any_plain && redundancy_on);
        latency_note->SetEnabled(any_plain && redundancy_on);
    }
    // The text depends on values that change only by loading or storing, so it is rebuilt just in
    // those passes. The state pass merely enables or disables the row.
    if (p.load || p.store) {
        char latency[96];
        stream_latency_text(encoder_on, static_cast<int32_t>(delay->value), static_cast<int32_t>(overhead->value),
                            latency, sizeof latency);
        set_text(latency_note, latency);
    }
    // Done in every pass because the codec output writes the offset on its own schedule, not when
    // a widget changes.
    rate_limit->SetDisplayOffset(f.rate_limit_offset);
}

// GPS time stamping (standard edition only).
void walk_gps(StreamWalk& p, bool encoder_on) {
    p.walk.Take<SubLevelWidget>(ID_SUBLEVEL_NBRX_GPS);
    Widget* heads[3] = {p.walk.Take<HrWidget>(ID_OPEN_NBRX_GPS_SFN), p.walk.Take<HrWidget>(ID_OPEN_NBRX_GPS),
                        p.walk.Take<HrWidget>(ID_OPEN_NBRX_SETTINGS_GPS)};
    auto* enabled = p.walk.Take<BoolWidget>(PARAM_NBRX_gps_stamping_enabled);
    auto* source_head = p.walk.Take<HrWidget>(ID_OPEN_NBRX_GPS_NMEA_PPS);
    auto* device = p.walk.Take<EnumWidget>(PARAM_NBRX_GpsNmeaDeviceSelection);
    auto* device_name = p.walk.Take<StringWidget>(PARAM_NBRX_GpsNmeaDeviceName);
    auto* clock_offset = p.walk.Take<FloatWidget>(PARAM_NBRX_GpsSystemClockOffset);
    auto* baud_rate = p.walk.Take<EnumWidget>(PARAM_NBRX_GpsNmeaDeviceBaudrate);
    auto* stamping_delay = p.walk.Take<FloatWidget>(PARAM_NBRX_GpsStampingDelay);
    auto* status_head = p.walk.Take<HrWidget>(ID_OPEN_NBRX_GPS_STATUS);
    auto* lock = p.walk.Take<BoolWidget>(NOSAVEPARAM_has_gps_lock);
    auto* has_stamps = p.walk.Take<BoolWidget>(NOSAVEPARAM_has_nmea_timestamps);
    StringWidget* status_texts[3] = {p.walk.Take<StringWidget>(NOSAVEPARAM_has_nmea_timestamps_timestamp),
                                     p.walk.Take<StringWidget>(NOSAVEPARAM_has_gps_encoderOffset),
                                     p.walk.Take<StringWidget>(NOSAVEPARAM_gpsStatus_stamperSampleRate)};
    auto& pulse = p.m.pulse_status;
    // These point straight into the model's status record, in the same order as the three widgets
    // above, so index k must mean the same row in both arrays.
    char* status[3] = {pulse.time_stamp, pulse.encoder_offset, pulse.sample_offset};
    StreamPageFields& f = p.fields;
    if (p.load) {
        pass_fields::load(enabled, f.gps_enabled);
        pass_fields::load(device, f.gps_device);
        device_name->SetTextResetChildren(f.gps_device_name);
        pass_fields::load(clock_offset, f.gps_clock_offset);
        pass_fields::load(baud_rate, p.stream.gps_baud_rate);
        pass_fields::load(stamping_delay, p.stream.gps_stamping_delay);
        pass_fields::load(lock, pulse.gps_lock);
        pass_fields::load(has_stamps, pulse.has_time_stamps);
        for (int32_t k = 0; k < 3; ++k) status_texts[k]->SetTextResetChildren(status[k]);
    } else if (p.store) {
        pass_fields::store(enabled, f.gps_enabled);
        pass_fields::store(device, f.gps_device);
        store_text(device_name, f.gps_device_name);
        pass_fields::store(clock_offset, f.gps_clock_offset);
        pass_fields::store(baud_rate, p.stream.gps_baud_rate);
        pass_fields::store(stamping_delay, p.stream.gps_stamping_delay);
        pass_fields::store(lock, pulse.gps_lock);
        pass_fields::store(has_stamps, pulse.has_time_stamps);
        // The status texts hold 63 characters: the widgets' 64th is cut.
        for (int32_t k = 0; k < 3; ++k) {
            // The size 64 is written out because the array elements are plain pointers that no
            // longer carry the array size; each of the three status texts must have at least 64
            // bytes. Clearing the flag afterwards stands in for what store_text would do.
            std::snprintf(status[k], 64, "%s", status_texts[k]->value);
            status_texts[k]->text_changed = false;
        }
    } else if (p.state) {
        for (Widget* h : heads) h->SetEnabled(encoder_on);
        enabled->SetEnabled(encoder_on);
        const bool gps = effective(enabled);
        source_head->SetEnabled(gps);
        device->SetEnabled(gps);
        const int32_t chosen = device->value;
        // The device row was enabled from the GPS state just before, so its effective state is up
        // to date here. Name and clock offset exclude each other: the first needs choice -1, the
        // second -2.
        const bool device_on = device->IsEffectivelyEnabled();
        device_name->SetEnabled(chosen == -1 && device_on);
        clock_offset->SetEnabled(chosen == -2 && device_on);
        baud_rate->SetEnabled(gps);
        stamping_delay->SetEnabled(gps);
        status_head->SetEnabled(gps);
        lock->SetEnabled(gps);
        has_stamps->SetEnabled(gps);
        // The three texts are enabled while time stamps are arriving, by the value of the status
        // row, although their visibility depends on the GPS switch alone.
        for (StringWidget* t : status_texts) t->SetEnabled(has_stamps->value);
    }
    // Which GPS rows show follows the device choice in every pass.
    const int32_t chosen = device->value;
    const bool gps = effective(enabled);
    device_name->SetVisible(chosen == -1);
    clock_offset->SetVisible(chosen == -2);
    baud_rate->SetVisible(chosen != -2);
    stamping_delay->SetVisible(chosen != -2);
    lock->SetVisible(gps);
    has_stamps->SetVisible(gps);
    for (StringWidget* t : status_texts) t->SetVisible(gps);
}

void walk_gpo_pins(StreamWalk& p, bool encoder_on) {
    auto* head = p.walk.Take<HrWidget>(ID_OPEN_NBRX_GPO);
    auto* use_gpo = p.walk.Take<BoolWidget>(PARAM_Nimbrel_USE_GPO);
    auto* pins_head = p.walk.Take<HrWidget>(ID_OPEN_NBRX_GPO_PINS);
    // The switch is loaded and enabled before the pins are reached, since each pin reads its
    // effective state. The pins keep their values while the switch is off.
    move_field(p, use_gpo, p.fields.gpo_enabled);
    if (p.state) {
        head->SetEnabled(encoder_on);
        use_gpo->SetEnabled(encoder_on);
        pins_head->SetEnabled(effective(use_gpo));
    }
    for (int32_t k = 0; k < 8; ++k) {
        auto* pin = p.walk.Take<BoolWidget>(PARAM_GPO0 + k);
        move_field(p, pin, p.fields.gpo_pin[k]);
        if (p.state) pin->SetEnabled(effective(use_gpo));
    }
}

void walk_statistics(StreamWalk& p, bool encoder_on) {
    p.walk.Skip(ID_SUBLEVEL_NBRX_STATS);
    auto* head = p.walk.Take<HrWidget>(ID_OPEN_NBRX_STATIC);
    auto* average = p.walk.Take<StringWidget>(NOSAVEPARAM_NBRX_STATS_AVG_BITRATE);
    auto* total = p.walk.Take<StringWidget>(NOSAVEPARAM_NBRX_STATS_TTL_BITRATE);
    auto* reset = p.walk.Take<ButtonWidget>(NOSAVEPARAM_NBRX_STATS_RESET);
    if (p.load) {
        // Loading empties both texts, so no old rate stays on the page; the next status pass
        // writes either the rates or the waiting note.
        average->SetTextResetChildren("");
        total->SetTextResetChildren("");
    } else if (p.state) {
        head->SetEnabled(encoder_on);
        average->SetEnabled(true);
        total->SetEnabled(true);
        reset->SetEnabled(true);
    } else if (p.status) {
        write_bitrate_texts(p.codec, average, total);
    }
}

}  // namespace

void walk_web_io_stream_pages(PassWalk& walk) {
    const PassSources& src = *walk.sources;
    StreamPagesHost* host = stream_pages_host(walk.model);
    // Both records are held by reference, so the sections load from and store to the live
    // settings, not copies. The codec pointer is null without a host, and the return further down
    // relies on that.
    StreamWalk p{walk,
                 walk.model,
                 walk.kind == PassKind::Load,
                 walk.kind == PassKind::Store,
                 walk.kind == PassKind::State,
                 walk.kind == PassKind::Status,
                 src.config->sys_stream,
                 record_parts::stream(*src.settings),
                 dulm_of(src),
                 host,
                 host ? host->StreamCodec() : nullptr};

    if (src.primary_instance) walk_web_settings(p);
    walk_io_page(p);

    walk.scratch.Init("Zorvik Nimbrel", nullptr);
    if (!p.codec) return;
    // The codec compares the stream block on every processed block and writes
    // the stream fields it works out (its rate limit, whether RIST is usable):
    // no pass sees the block half written, nor writes it beside the codec.
    std::unique_lock<std::recursive_mutex> hold(p.codec->BlockLock());

    // The order is fixed by the widgets' sequence and by the data: the encoder state feeds every
    // later section, the list gives the destinations their number of rows, and any_plain is known
    // only after all destinations were walked.
    const bool encoder_on = walk_encoder_switch(p);
    walk_encoder_quality(p, encoder_on);
    walk_stream_security(p, encoder_on);
    ListManagerWidget* list = walk_password_and_output_list(p, encoder_on);
    const bool any_plain = walk_destinations(p, encoder_on, list);
    walk_error_recovery(p, encoder_on, any_plain);
    if (!p.dulm) walk_gps(p, encoder_on);
    walk_gpo_pins(p, encoder_on);
    walk_statistics(p, encoder_on);
}

void refresh_stream_statistics(Model& m) {
    StreamPagesHost* host = stream_pages_host(m);
    StreamCodecLink* codec = host ? host->StreamCodec() : nullptr;
    // Rewrites the two rows outside a pass, looking them up by identifier. Where the pages were
    // made without a codec the widgets do not exist, and the call does nothing.
    auto* t3 = dynamic_cast<StringWidget*>(m.GetWidget(NOSAVEPARAM_NBRX_STATS_AVG_BITRATE));
    auto* t4 = dynamic_cast<StringWidget*>(m.GetWidget(NOSAVEPARAM_NBRX_STATS_TTL_BITRATE));
    if (codec && t3 && t4) write_bitrate_texts(codec, t3, t4);
}

// ---------------------------------------------------------------------------
// Stream authentication key

bool g_stream_key_derivation_fails = false;

namespace {

// The derivation salt: one fixed value, so that every installation derives
// the same key from the same password (receivers derive it too).
constexpr unsigned char kStreamKeySalt[crypto_pwhash_SALTBYTES] = {
    0x4b, 0x76, 0x5a, 0x2d, 0x73, 0x74, 0x72, 0x65, 0x61, 0x6d, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x31};
// Fails to build if the library's salt size is ever not 16. A larger array would otherwise be
// filled up with zeros without notice, and every password would give another key.
static_assert(sizeof kStreamKeySalt == 16);

void report_failure(StreamCodecLink* codec, const char* text) {
    // The message list always gets the failure, the log only while logging is on. Callers pass
    // fixed texts, so neither the password nor the key can end up in either.
    if (!codec) return;
    codec->PostMessage(kStreamMessageError, text);
    if (codec->LoggingEnabled()) codec->Log(kStreamLogError, text);
}

void set_widget_text(Model& m, int32_t id, const char* text) {
    if (auto* s = dynamic_cast<StringWidget*>(m.GetWidget(id))) s->SetTextResetChildren(text);
}

}  // namespace

int32_t derive_stream_key(const char* password, char digits[33]) {
    // Returns 0 on success, 1 if the key could not be derived and 2 if it could not be written as
    // text. The output is emptied first, so a failure in the derivation leaves an empty text and
    // not an old key. A null password is treated as an empty one.
    digits[0] = '\0';
    // sodium_init returns 1 when the library was initialised before, so only a negative result is
    // a failure and the call may be repeated on every use.
    if (sodium_init() < 0) return 1;
    unsigned char key[16];
    const char* pw = password ? password : "";
    // Salt, operation limit 4, memory limit 33554432 bytes (32 MiB) and algorithm all enter the
    // result. Changing any of them turns the same password into a different key that no longer
    // matches the receivers. The flag makes one derivation fail and is cleared right after, so the
    // next call runs normally.
    int result = g_stream_key_derivation_fails
                     ? -1
                     : crypto_pwhash(key, sizeof key, pw, std::strlen(pw), kStreamKeySalt, 4, 33554432,
                                     crypto_pwhash_ALG_ARGON2I13);
    g_stream_key_derivation_fails = false;
    if (result != 0) return 1;
    // 16 bytes become 32 digits and a terminator, exactly the 33 bytes of the output. The raw key
    // is wiped before returning, with sodium_memzero because a compiler may drop a plain memset of
    // a variable that is not read again.
    const char* hex = sodium_bin2hex(digits, 33, key, sizeof key);
    sodium_memzero(key, sizeof key);
    return hex ? 0 : 2;
}

int32_t on_activate_stream_hash(void* context, int32_t) {
    auto* c = static_cast<StreamButtonContext*>(context);
    if (!c || !c->model || !c->config) return 0;
    Model& m = *c->model;
    StreamPageFields& F = c->config->sys_stream;
    StreamPagesHost* host = stream_pages_host(m);
    StreamCodecLink* codec = host ? host->StreamCodec() : nullptr;
    if (!codec) return 0;

    // The password is taken from the record, where the last store pass put it, not from the
    // widget. The local copy is wiped as soon as the key is derived, on success and on failure
    // alike.
    char password[sizeof F.password];
    put_text(password, F.password);
    char digits[33];
    const int32_t failed = derive_stream_key(password, digits);
    sodium_memzero(password, sizeof password);
    if (failed == 1) report_failure(codec, "Failed to derive key from password");
    if (failed == 2) report_failure(codec, "Failed to convert new key to hexadecimal format");
    if (!failed) {
        // The key itself is neither posted nor logged: every web client reads the
        // message list. It is shown read-only as "Active hash".
        codec->PostMessage(kStreamMessageInfo,
                           "New authentication key created: see \"Active hash\". Set this key on your server and all "
                           "your clients so that they can authenticate the stream.");
        // The key text is set first and applied by the call after this block; SetKeyText alone
        // does not apply anything. On a failed derivation the codec keeps its former key, and the
        // settings are applied all the same.
        codec->SetKeyText(digits);
    }
    codec->ApplyOutputSettings();
    if (!failed) {
        // Record and widget both get the new key. If only one of them did, the next store pass
        // would either see a change and set the key a second time or put the old text back.
        put_text(F.key, digits);
        set_widget_text(m, PARAM_NBRX_Key, digits);
    }
    // The typed password goes after every attempt (it is never kept once used).
    sodium_memzero(F.password, sizeof F.password);
    // The widget has to be emptied together with the field, or the typed password would remain in
    // the widget and could be stored into the record again.
    set_widget_text(m, NOSAVEPARAM_NBRX_Password, "");
    sodium_memzero(digits, sizeof digits);
    return 0;
}

int32_t on_activate_hash_key(void* context, int32_t) {
    auto* c = static_cast<StreamButtonContext*>(context);
    if (!c || !c->model || !c->config) return 0;
    Model& m = *c->model;
    StreamPageFields& F = c->config->sys_stream;
    StreamPagesHost* host = stream_pages_host(m);
    StreamCodecLink* codec = host ? host->StreamCodec() : nullptr;
    if (!codec) return 0;
    char h[kStreamKeyDigits + 1];
    put_text(h, F.new_hash);
    // An empty entry ends the call without a message. Any other text goes to DecodeKey, which
    // posts the failure itself, so a wrong entry needs no report here.
    if (h[0] == '\0') return 0;
    uint8_t key[16];
    // Decoding serves only as a check; the bytes are wiped at once and the codec gets the text.
    // When it fails, the entry stays in the field and the widget, so it can be corrected rather
    // than typed again.
    if (!codec->DecodeKey(h, key)) return 0;
    sodium_memzero(key, sizeof key);
    codec->SetKeyText(h);
    codec->ApplyOutputSettings();
    put_text(F.key, h);
    set_widget_text(m, PARAM_NBRX_Key, h);
    // The entry is cleared only after it was accepted and applied, in the record and in the
    // widget. The next state pass then disables the button, since it tests this field.
    std::memset(F.new_hash, 0, sizeof F.new_hash);
    set_widget_text(m, NOSAVEPARAM_NBRX_Hash, "");
    return 0;
}

int32_t on_reset_stream_measurements(void* context, int32_t) {
    auto* c = static_cast<StreamButtonContext*>(context);
    if (!c || !c->model) return 0;
    StreamPagesHost* host = stream_pages_host(*c->model);
    // The counters belong to the codec output, so nothing is changed in the record or the widgets
    // here; the rows follow at the next status pass or refresh_stream_statistics.
    if (StreamCodecLink* codec = host ? host->StreamCodec() : nullptr) codec->ResetMeasurements();
    return 0;
}
