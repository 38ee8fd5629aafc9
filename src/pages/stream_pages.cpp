// The web interface, I/O and codec stream pages (see stream_pages.h).
#include "pages/stream_pages.h"

#include <algorithm>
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

constexpr uint64_t kWebViews = 0x10000000100ull;
constexpr uint64_t kStreamViews = 0x2000000020ull;
constexpr int32_t kDulmOutputs = 2;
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
    bool IsEditable(int32_t view) const override {
        if (!Base::IsEditable(view)) return false;
        if (view < 0) return true;
        const int32_t mode = this->view_mode;
        const bool admitted = mode == 0 ? true : mode == 1 ? view == 0 : view != 0;
        return admitted && view < kViewCount && this->shown[view];
    }
};

// A text typed in and never sent back: the typed password and key. The
// browser gets an empty value, the password flag of the description, and
// nothing to save.
class WriteOnlyStringWidget : public StringWidget {
public:
    using StringWidget::StringWidget;
    const char* FormatValue(int32_t view, const char* const&) const override {
        return StringWidget::FormatValue(view, "");
    }
    const char* GetPlainText(int32_t) const override { return ""; }
    const char* GetEntryValueText(int32_t) const override { return ""; }
    const char* GetShortValueText() const override { return ""; }
    void AppendJson(const WebRequest&, char* reply) override {
        append_json_member(reply, "value_text", std::string_view());
        append_json_member(reply, "value", std::string_view());
        append_json_member(reply, "type", "string");
    }
    // The seven static words of a text widget with the password word set.
    void WriteUpdate(UpdateWords& out) override {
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
    const char* Masked() const {
        const size_t n = value ? std::strlen(value) : 0;
        if (n == 0) return "Not set";
        std::snprintf(mask_, sizeof mask_, "Set (ends in %s)", value + (n > 4 ? n - 4 : 0));
        return mask_;
    }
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

enum RowIndex : int32_t {
#define STREAM_ROW_ENUM(tag, id, kind, format, flags) k##tag,
    STREAM_ROWS(STREAM_ROW_ENUM)
#undef STREAM_ROW_ENUM
    kRowCount
};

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
    StreamButton(Model* m, int32_t id, const char* label, ButtonFunction f, const StreamButtonContext& c)
        : ButtonWidget(m, {.views = 0x2000000020ull, .id = id, .label = label}), context(c) {
        callback = {.context = &context, .function = f};
    }
    StreamButtonContext context;
};

bool dulm_of(const PassSources& s) { return (s.editions & (kEditionDulm2 | kEditionDulm4)) != 0; }

// The effective value of a widget (its value while it is enabled), also by
// identifier (false when the widget does not exist).
bool effective_by_id(const Model& m, int32_t id) {
    Widget* w = m.GetWidget(id);
    return w && w->IsEffectivelyEnabled() && pass_fields::widget_number(w) != 0.0;
}
bool effective(const Widget* w) { return w && w->IsEffectivelyEnabled() && pass_fields::widget_number(w) != 0.0; }

const char* text_of(const Widget* w) {
    auto* t = dynamic_cast<const TextValueWidget*>(w);
    return t && t->value ? t->value : "";
}

// Copies a text field into a fixed array (cut, terminated).
template <size_t N>
void put_text(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text ? text : "");
}

// The interface name a destination's interface choice stands for.
void write_interface_name(EnumWidget* d8, char* field, bool dulm) {
    const char* text = "";
    if (d8 && d8->options) {
        for (int32_t k = 0; k < d8->options->Count(); ++k)
            if (d8->options->At(k).value == d8->value) {
                text = d8->options->At(k).ShortText();
                break;
            }
    }
    if (std::strcmp(text, "Automatic") == 0) text = "";
    if (dulm && std::strcmp(text, "ETH 1/2") == 0) text = "bond0";
    if (dulm && std::strcmp(text, "ETH 4") == 0) text = "enp5s0";
    std::strncpy(field, text, 64);
    field[64] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------

StreamPagesHost* stream_pages_host(const Model& model) { return dynamic_cast<StreamPagesHost*>(model.instance); }

bool is_mpx_network_rate(int32_t rate) { return rate == 192000 || rate == 38400 || rate == 76800 || rate == 153600; }

int32_t web_io_stream_widget_count(bool primary, bool has_codec, bool dulm) {
    int32_t n = 4 + (primary ? 5 : 0);
    if (!has_codec) return n;
    const int32_t outputs = dulm ? kDulmOutputs : kStreamPageOutputs;
    const int32_t ttl_rows = std::min(outputs, kTtlRows);
    return n + 26 + 8 * outputs + ttl_rows + 5 + (dulm ? 0 : 17) + 16;
}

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

class Maker {
public:
    explicit Maker(PageContext& c) : ctx(c), m(c.model) {}

    template <class W>
    W* Add(W* w, RowIndex k, int32_t band = -1) {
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
        TextRecord n{};
        n.Init(name, nullptr);
        return Add(new BoolWidget(&m, {.views = views, .id = id, .label = label, .key = key, .section = &ctx.section,
                                       .name = &n, .value = value, .style = style}),
                   k, band);
    }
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
        return Add(new StreamButton(&m, id, label, f, StreamButtonContext{&m, &ctx.S(), &ctx.C(), dulm_of(ctx.sources)}),
                   k);
    }
    // "%d"-style key or name with the destination or pin number.
    const char* Num(const char* format, int32_t n) { return m.ScratchPrintf(format, &n); }

    PageContext& ctx;
    Model& m;
};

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
    const uint8_t e = effective_on ? 1 : 0;
    if (e == m.stream_page_last) return;
    if (codec) codec->DrawRandomValue();
    m.stream_page_last = e;
}

}  // namespace

void create_web_io_stream_pages(PageContext& ctx) {
    Maker mk(ctx);
    Model& m = ctx.model;
    DspSettings& S = ctx.S();
    StreamPageFields& F = ctx.C().sys_stream;
    NimbrelStreamSettings& N = record_parts::stream(S);
    const bool primary = ctx.sources.primary_instance;
    const bool dulm = dulm_of(ctx.sources);
    StreamPagesHost* host = stream_pages_host(m);
    StreamCodecLink* codec = host ? host->StreamCodec() : nullptr;

    // ---- Web interface (primary instance only)
    if (primary) {
        ctx.section.Init("BrevanKVZ Configuration", "Kelvora Configuration");
        mk.Sub(kWebViews, ID_SUBLEVEL_GLOBAL_WEB, 1, "Web interface", "Web interface", kW1);
        mk.Hr(kWebViews, ID_OPEN_WEB, "Web interface", kW2);
        TextRecord n{};
        n.Init("Enable web interface", nullptr);
        auto* w3 = mk.Add(new ShownViewsOnly<BoolWidget>(
                              &m, {.views = kWebViews, .id = PARAM_WebserverEnable, .label = "Enable web interface",
                                   .key = "WebEnab", .section = &ctx.section, .name = &n,
                                   .value = F.web_enable != 0, .style = kBoolSwitch}),
                          kW3);
        w3->SetViewMode(1);
        complete_files_only(w3);
        w3->SetResetFlags(0);
        n.Init("Port", nullptr);
        auto* w4 = mk.Add(new ShownViewsOnly<DecWidget>(
                              &m, {.views = kWebViews, .id = PARAM_WebserverPort, .label = "Port", .key = "WebPort",
                                   .section = &ctx.section, .name = &n, .digits = 5, .value = F.web_port,
                                   .format = "%d"}),
                          kW4);
        w4->SetViewMode(1);
        complete_files_only(w4);
        w4->SetResetFlags(1);
        n.Init("Whitelist", nullptr);
        auto* w5 = mk.Add(new ShownViewsOnly<StringWidget>(
                              &m, mk.StringDesc(kWebViews, PARAM_WebServer_Whitelist, "WebWhite", &n, "Whitelist",
                                                1024, F.web_whitelist)),
                          kW5);
        w5->SetViewMode(1);
        complete_files_only(w5);
        w5->SetResetFlags(1);
        w5->supports_newline = true;
    }

    // ---- I/O page
    mk.Sub(kStreamViews, ID_SUBLEVEL_IO, 0, "I/O", "I/O", kI1);
    ctx.section.Init("Soundcard - Input", nullptr);
    mk.Hr(kStreamViews, ID_OPEN_SC_MANAGEMENT, "Miscellaneous", kI2);
    not_from_documents(mk.Bool(kStreamViews, NOSAVEPARAM__gardlo_overrule_winampoutput, "", "", "",
                               F.io_overrule_output != 0, kBoolCheckBox, kI3));
    not_from_documents(mk.Enum(kStreamViews, NOSAVEPARAM__gardlo_overrule_winampoutput_target, "", "", "",
                               find_page_option_list("opt_output_source"), F.io_overrule_target, false, kI4));

    // ---- Codec stream pages (only with a codec stream output)
    ctx.section.Init("Zorvik Nimbrel", nullptr);
    if (!codec) return;
    const uint64_t V = kStreamViews;
    mk.Sub(V, ID_SUBLEVEL_NBRX, 1, "Nimbrel", "Nimbrel", kS1)->SetVisible(host->FmOutputEnabled());
    mk.Hr(V, ID_SUBLEVEL_NBRX_PHR_STREAM, "Stream", kS2);
    mk.Hr(V, ID_SUBLEVEL_NBRX_PHR_TOP, "Stream", kS3);
    mk.Hr(V, ID_SUBLEVEL_NBRX_PHR, "Quality settings", kS4);
    auto* s5 = mk.Bool(V, PARAM_NBRX_Encoder_Enabled, "NBRXOn", "Zorvik Nimbrel Enabled", "Nimbrel Enabled",
                       N.encoder_enabled != 0, kBoolSwitch, kS5);
    encoder_state_check(m, codec, effective(s5));
    auto* s6 = mk.Enum(V, PARAM_NBRX_Version, "NBRXVers", "Zorvik Nimbrel  version", "Version",
                       find_page_option_list("opt_nbrx_version"), N.version, false, kS6);
    auto* s7 = mk.Bool(V, PARAM_NBRX_PlusEnabled, "NBRXPlus", "Use Zorvik Nimbrel Plus",
                       "Encode Nimbrel+ (very low bitrates)", F.plus_enabled != 0, kBoolCheckBox, kS7);
    const int32_t v = s6->value;
    const bool p = s7->value;
    mk.Enum(V, PARAM_NBRX_Bitrate_V0, "NBRXBaud", "Zorvik Nimbrel Bitrate", "Bitrate (V1)",
            find_page_option_list("opt_nbrx_bitrate_v0"), F.bitrate_v0, false, kS8)
        ->SetVisible(v == 0);
    mk.Enum(V, PARAM_NBRX_Bitrate_V1, "NBRXBau1", "Zorvik Nimbrel Bitrate V2", "Bitrate",
            find_page_option_list("opt_nbrx_bitrate_v1"), F.bitrate_v1, false, kS9)
        ->SetVisible(v > 0 && !p);
    mk.Enum(V, PARAM_NBRX_Bitrate_V4PLUS, "NBRXBa4P", "Zorvik Nimbrel Bitrate Nimbrel Plus", "Bitrate",
            find_page_option_list("opt_nbrx_bitrate_v4plus"), F.bitrate_v4plus, false, kS10)
        ->SetVisible(p);
    auto* s11 = mk.Bool(V, PARAM_NBRX_VariableBitrate, "NBRXVBR", "Use Zorvik Nimbrel Plus variable bitrate",
                        "Variable bitrate", F.variable_bitrate != 0, kBoolCheckBox, kS11);
    s11->SetVisible(p);
    mk.Enum(V, PARAM_NBRX_VariableBitrateBits, "NBRXVBRB", "Use Zorvik Nimbrel Plus variable bitrate - Noise level",
            "VBR noise threshold", find_page_option_list("opt_nbrx_vbr_noise_threshold"), F.vbr_noise_bits, false,
            kS12)
        ->SetVisible(s11->value);
    mk.Enum(V, PARAM_NBRX_VariableBitrateQuality, "NBRXVBRM",
            "Use Zorvik Nimbrel Plus variable bitrate - Maximum bitrate", "VBR maximum bitrate",
            find_page_option_list("opt_nbrx_vbr_max_bitrate"), F.vbr_max_bitrate, false, kS13)
        ->SetVisible(s11->value);
    mk.Float(PARAM_NBRX_ResetInterval, "NBRXRInt", "Zorvik Nimbrel Reset packet interval", "Keyframe interval", 0.0f,
             5.0f, 3600.0f, 1, F.reset_interval, "%.1f sec", kS14);
    mk.Hr(V, ID_OPEN_NBRX_SECURITY, "Security", kS15);
    mk.Hr(V, ID_OPEN_NBRX_SECURITY_TOP, "Security", kS16);
    auto* s17 = mk.Bool(V, PARAM_NBRX_PasswordProtectStream, "NBRXPWP", "Password protect stream",
                        "Password protect stream", F.password_protect != 0, kBoolCheckBox, kS17);
    TextRecord n{};
    n.Init("Stream hash key", nullptr);
    auto* s18 = mk.String(new MaskedKeyStringWidget(&m, mk.StringDesc(V, PARAM_NBRX_Key, "NBRXPWKe", &n,
                                                                      "Active hash", 32, F.key)),
                          kS18);
    s18->SetEditable(false);
    mk.Add(new DisplayTextWidget(&m, {.views = V, .id = NOSAVEPARAM_NBRX_NOHASH, .type = TYPE_DISPLAYTEXT,
                                      .label = "Password protection requires a hash code", .max_len = 0,
                                      .value = ""}),
           kS19)
        ->SetVisible(s17->value && s18->value[0] == '\0');
    n.Init("Password (unsaved)", nullptr);
    auto* s20 = mk.String(new WriteOnlyStringWidget(&m, mk.StringDesc(V, NOSAVEPARAM_NBRX_Password, "NBRXPW", &n,
                                                                      "New password", 128, F.password)),
                          kS20);
    s20->SetResetFlags(0);
    not_from_documents(s20);
    s20->SetSaved(false);
    mk.Button(NOSAVEPARAM_NBRX_Password_Apply, "Password to hash", on_activate_stream_hash, kS21);
    n.Init("Hash key (unsaved)", nullptr);
    auto* s22 = mk.String(new WriteOnlyStringWidget(&m, mk.StringDesc(V, NOSAVEPARAM_NBRX_Hash, "NBRXKE", &n,
                                                                      "New hash", 32, F.new_hash)),
                          kS22);
    s22->SetResetFlags(0);
    not_from_documents(s22);
    s22->SetSaved(false);
    mk.Button(NOSAVEPARAM_NBRX_Hash_Apply, "Activate hash", on_activate_hash_key, kS23);
    mk.Hr(V, ID_OPEN_NBRX, "Destinations", kS24);
    const int32_t outputs = dulm ? kDulmOutputs : kStreamPageOutputs;
    n.Init("Number of active outputs", nullptr);
    auto* s25 = mk.Add(new ListManagerWidget(&m, {.views = V, .id = PARAM_NBRX_OUTPUTCOUNT, .label = "Nimbrel targets",
                                                  .key = "nbrxNofO", .section = &ctx.section, .name = &n,
                                                  .minimum = 1, .maximum = outputs, .position_scale = 1000,
                                                  .value = std::clamp<int64_t>(F.output_count, 1, outputs),
                                                  .clear_row = clear_target_row, .copy_row = copy_target_row,
                                                  .show_row = show_target_row, .row_free_test = is_target_row_free}),
                       kS25);
    (void)s25;
    mk.Dec(V, PARAM_NBRX_MulticastTTL_dummy, "", "-", "Multicast TTL", 3, 0, kS26)->SetVisible(false);

    OptionList* interfaces = &m.interface_list;
    for (int32_t d = 0; d < outputs; ++d) {
        mk.Bool(V, PARAM_NBRX_Enabled_0 + d, mk.Num("NBROn%d", d), mk.Num("Zorvik Nimbrel Enabled %d", d), "On",
                N.enabled[d] != 0, kBoolSwitch, kD1, d)
            ->TakeChanged(kPassView);
        mk.Bool(V, PARAM_NBRX_RIST_0 + d, mk.Num("NBRRI%d", d), mk.Num("Zorvik Nimbrel use RIST %d", d), "RIST",
                N.rist[d] != 0, kBoolSwitch, kD2, d)
            ->TakeChanged(kPassView);
        mk.Enum(V, PARAM_NBRX_Decoder_Port_RistMode_0 + d, mk.Num("NBRXRM%02d", d),
                mk.Num("Zorvik Nimbrel Port RIST mode %d", d), "RIST mode", find_page_option_list("opt_rist_mode"),
                N.rist_mode[d], false, kD3, d)
            ->TakeChanged(kPassView);
        char key[16];
        std::snprintf(key, sizeof key, "%s", mk.Num("NBRXSI%02d", d));
        n.Init(mk.Num("RIST advanced URL %d", d), nullptr);
        mk.String(new StringWidget(&m, mk.StringDesc(V, PARAM_EncoderDecoder_RIST_AdvancedURL_0 + d, key, &n,
                                                     "RIST advanced URL", 128, N.rist_url[d])),
                  kD4, d)
            ->TakeChanged(kPassView);
        std::snprintf(key, sizeof key, "%s", mk.Num("NBRIP%d", d));
        n.Init(mk.Num("Zorvik Nimbrel IP %d", d), nullptr);
        auto* d5 = mk.String(new StringWidget(&m, mk.StringDesc(V, PARAM_NBRX_IP_0 + d, key, &n, "IP", 64, N.ip[d])),
                             kD5, d);
        d5->SetResetFlags(1);
        d5->TakeChanged(kPassView);
        std::snprintf(key, sizeof key, "%s", mk.Num("NBRPo%d", d));
        Widget* d6;
        if (dulm)
            d6 = mk.Enum(V, PARAM_NBRX_Port_0 + d, key, mk.Num("Zorvik Nimbrel Port %d", d), "Port",
                         find_page_option_list("opt_ports_8854_8855"), N.port[d], true, kD6E, d);
        else
            d6 = mk.Dec(V, PARAM_NBRX_Port_0 + d, key, mk.Num("Zorvik Nimbrel Port %d", d), "Port", 5, N.port[d], kD6,
                        d);
        d6->SetResetFlags(1);
        d6->TakeChanged(kPassView);
        if (d < kTtlRows) {
            std::snprintf(key, sizeof key, "%s", mk.Num("NBMT%03d", d));
            Widget* d7 = mk.Dec(V, PARAM_NBRX_MulticastTTL_0 + d, key, mk.Num("Zorvik Nimbrel Multicast TTL %d", d),
                                "Multicast TTL", 3, N.multicast_ttl[d], kD7, d);
            d7->SetResetFlags(1);
            d7->TakeChanged(kPassView);
        }
        std::snprintf(key, sizeof key, "%s", mk.Num("NBRIf%d", d));
        auto* d8 = mk.Enum(V, PARAM_NBRX_Interface_0 + d, key, mk.Num("Zorvik Nimbrel Interface %d", d), "NIC",
                           interfaces, N.interface_index[d], true, kD8, d);
        if (d8->TakeChanged(kPassView)) write_interface_name(d8, N.name[d], dulm);
        std::snprintf(key, sizeof key, "%s", mk.Num("NBRDe%d", d));
        n.Init(mk.Num("Zorvik Nimbrel target description %d", d), nullptr);
        mk.String(new StringWidget(&m, mk.StringDesc(V, PARAM_NBRX_NAME_0 + d, key, &n, "Description (for info only)",
                                                     32, F.description[d])),
                  kD9, d);
    }

    mk.Hr(V, ID_SUBLEVEL_NBRX_PHR_RECOVERY, "Error recovery", kS27);
    auto* s28 = mk.Int(PARAM_NBRX_RedundancyPacketDelay, "NBRXRPD", "Zorvik Nimbrel Redundancy packet delay",
                       "Send error recovery data every", 255, 4096, F.redundancy_delay, "%d packets", kS28);
    auto* s29 = mk.Int(PARAM_NBRX_RedundancyPacketOverhead, "NBRXRPO", "Zorvik Nimbrel Redundancy packet overhead",
                       "Number of errror recovery packets to send", 255, 4096, F.redundancy_overhead, "%d packets",
                       kS29);
    mk.Int(PARAM_NBRX_TRPMaxBytesPerSecond, "NBRXTMBS", "Zorvik Nimbrel Rate limiter", "Limit total bitrate to", 512,
           16384, F.rate_limit, "%d kbit/s", kS30)
        ->SetDisplayOffset(F.rate_limit_offset);
    char latency[96];
    stream_latency_text(effective(s5), static_cast<int32_t>(s28->value), static_cast<int32_t>(s29->value), latency,
                        sizeof latency);
    mk.Add(new DisplayTextWidget(&m, {.views = V, .id = NOSAVEPARAM_NBRX_FEC_INFO, .type = TYPE_DISPLAYTEXT,
                                      .label = nullptr, .max_len = 95, .value = latency, .format = "%s"}),
           kS31)
        ->hide_when_disabled = true;

    if (!dulm) {
        mk.Sub(V, ID_SUBLEVEL_NBRX_GPS, 2, "GPS", nullptr, kG1);
        mk.Hr(V, ID_OPEN_NBRX_GPS_SFN, "Single Frequency Network (SFN) GPS synchronization", kG2);
        mk.Hr(V, ID_OPEN_NBRX_GPS, "SFN synchronization", kG3);
        mk.Hr(V, ID_OPEN_NBRX_SETTINGS_GPS, "GPS synchronization", kG4);
        auto* g5 = mk.Bool(V, PARAM_NBRX_gps_stamping_enabled, "NBRGPSON", "Zorvik Nimbrel GPS time stamping enabled",
                           "GPS time stamping", F.gps_enabled != 0, kBoolSwitch, kG5);
        mk.Hr(V, ID_OPEN_NBRX_GPS_NMEA_PPS, "GPS USB device", kG6);
        auto* g7 = mk.Enum(V, PARAM_NBRX_GpsNmeaDeviceSelection, "NBRGPSSe", "Zorvik Nimbrel GPS NMEA device",
                           "GPS NMEA device", find_page_option_list("opt_gps_nmea_device"), F.gps_device, false, kG7);
        g7->SetResetFlags(1);
        const int32_t dev = g7->value;
        n.Init("Zorvik Nimbrel GPS NMEA device name", nullptr);
        auto* g8 = mk.String(new StringWidget(&m, mk.StringDesc(V, PARAM_NBRX_GpsNmeaDeviceName, "NBRGPSDe", &n,
                                                                "Device name", 256, F.gps_device_name)),
                             kG8);
        g8->SetVisible(dev == -1);
        g8->SetResetFlags(1);
        mk.Float(PARAM_NBRX_GpsSystemClockOffset, "NBRGPSCO", "Zorvik Nimbrel GPS System clock offset",
                 "System clock offset vs GPS clock", -1.0f, 1.0f, 10.0f, 2, F.gps_clock_offset, "%+.2f s", kG9)
            ->SetVisible(dev == -2);
        auto* g10 = mk.Enum(V, PARAM_NBRX_GpsNmeaDeviceBaudrate, "NBRGPSBa", "Zorvik Nimbrel GPS NMEA device baud rate",
                            "Baudrate", find_page_option_list("opt_gps_nmea_baudrate"), N.gps_baud_rate, false, kG10);
        g10->SetVisible(dev != -2);
        g10->SetResetFlags(1);
        mk.Float(PARAM_NBRX_GpsStampingDelay, "NBRGPSSO", "Zorvik Nimbrel GPS NMEA USB timestamp reception delay",
                 "USB reception delay", 0.0f, 0.5f, 10.0f, 3, N.gps_stamping_delay, "%.3f s", kG11)
            ->SetVisible(dev != -2);
        mk.Hr(V, ID_OPEN_NBRX_GPS_STATUS, "Status", kG12)->hide_when_disabled = true;
        const bool gps_on = effective(g5);
        mk.Bool(V, NOSAVEPARAM_has_gps_lock, "", "", "GPS lock", m.pulse_status.gps_lock != 0, kBoolStatus, kG13)
            ->SetVisible(gps_on);
        mk.Bool(V, NOSAVEPARAM_has_nmea_timestamps, "", "", "NMEA data", m.pulse_status.has_time_stamps != 0,
                kBoolStatus, kG14)
            ->SetVisible(gps_on);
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
            auto* g = mk.String(new StringWidget(&m, mk.StringDesc(V, st.id, "", nullptr, st.label, 64, st.text)),
                                st.row);
            g->SetVisible(gps_on);
            not_from_documents(g);
            g->SetEditable(false);
        }
    }

    mk.Hr(V, ID_OPEN_NBRX_GPO, "GPO", kP1);
    mk.Bool(V, PARAM_Nimbrel_USE_GPO, "GPO_on", "Zorvik Nimbrel send GPO", "Send GPO data", F.gpo_enabled != 0,
            kBoolCheckBox, kP2);
    mk.Hr(V, ID_OPEN_NBRX_GPO_PINS, "GPO pins", kP3);
    for (int32_t k = 0; k < 8; ++k) {
        char key[16], name[64], label[16];
        std::snprintf(key, sizeof key, "GPOpin%02d", k);
        std::snprintf(name, sizeof name, "Zorvik Nimbrel GPO pin %d", k);
        std::snprintf(label, sizeof label, "Pin %d", k);
        mk.Bool(V, PARAM_GPO0 + k, key, name, label, F.gpo_pin[k] != 0, kBoolSwitch, kP4, k);
    }
    mk.Sub(V, ID_SUBLEVEL_NBRX_STATS, 2, "Statistics", nullptr, kT1);
    mk.Hr(V, ID_OPEN_NBRX_STATIC, "Nimbrel statistics", kT2);
    for (auto [id, label, row] : {std::tuple{NOSAVEPARAM_NBRX_STATS_AVG_BITRATE, "Average bitrate", kT3},
                                  std::tuple{NOSAVEPARAM_NBRX_STATS_TTL_BITRATE, "Total bitrate (excl. RIST)", kT4}}) {
        auto* t = mk.String(new StringWidget(&m, mk.StringDesc(V, id, "", nullptr, label, 33, "")), row);
        not_from_documents(t);
        t->SetEditable(false);
    }
    mk.Button(NOSAVEPARAM_NBRX_STATS_RESET, "RESET MEASUREMENTS", on_reset_stream_measurements, kT5);
}

// ---------------------------------------------------------------------------
// The four passes (Model::LoadStreamPages, StoreStreamPages,
// UpdateStreamPageStates, UpdateStreamPageStatus)

namespace {

void set_text(Widget* w, const char* text) {
    if (auto* t = dynamic_cast<TextValueWidget*>(w)) t->SetValue(text ? text : "");
}

// Writes a widget's text into a fixed field (bounded: the field may be shorter
// than the widget's text).
template <size_t N>
void store_text(Widget* w, char (&field)[N]) {
    auto* s = dynamic_cast<StringWidget*>(w);
    if (!s || !s->text_changed) return;
    if (static_cast<size_t>(s->max_len) + 1 <= N) {
        s->CopyTextTo(field);
    } else {
        put_text(field, s->value);
        s->text_changed = false;
    }
}

}  // namespace

void walk_web_io_stream_pages(PassWalk& walk) {
    Model& m = walk.model;
    const PassKind K = walk.kind;
    const bool A = K == PassKind::Load, B = K == PassKind::Store, C = K == PassKind::State, D = K == PassKind::Status;
    const PassSources& src = *walk.sources;
    DspSettings& S = *src.settings;
    StreamPageFields& F = src.config->sys_stream;
    NimbrelStreamSettings& N = record_parts::stream(S);
    const bool primary = src.primary_instance;
    const bool dulm = dulm_of(src);
    StreamPagesHost* host = stream_pages_host(m);
    StreamCodecLink* codec = host ? host->StreamCodec() : nullptr;

    // ---- Web interface
    if (primary) {
        walk.scratch.Init("BrevanKVZ Configuration", "Kelvora Configuration");
        walk.Skip(ID_SUBLEVEL_GLOBAL_WEB);
        auto* w2 = walk.Take<HrWidget>(ID_OPEN_WEB);
        auto* w3 = walk.Take<BoolWidget>(PARAM_WebserverEnable);
        auto* w4 = walk.Take<DecWidget>(PARAM_WebserverPort);
        auto* w5 = walk.Take<StringWidget>(PARAM_WebServer_Whitelist);
        if (A) {
            pass_fields::load(w3, F.web_enable);
            pass_fields::load(w4, F.web_port);
            w5->SetTextResetChildren(F.web_whitelist);
        } else if (B) {
            pass_fields::store(w3, F.web_enable);
            pass_fields::store(w4, F.web_port);
            store_text(w5, F.web_whitelist);
        } else if (C) {
            w2->SetEnabled(true);
            w3->SetEnabled(true);
            const bool on = effective(w3);
            w4->SetEnabled(on);
            w5->SetEnabled(on);
        }
    }

    // ---- I/O page
    walk.Skip(ID_SUBLEVEL_IO);
    walk.scratch.Init("Soundcard - Input", nullptr);
    auto* i2 = walk.Take<HrWidget>(ID_OPEN_SC_MANAGEMENT);
    auto* i3 = walk.Take<BoolWidget>(NOSAVEPARAM__gardlo_overrule_winampoutput);
    auto* i4 = walk.Take<EnumWidget>(NOSAVEPARAM__gardlo_overrule_winampoutput_target);
    if (A) {
        pass_fields::load(i3, F.io_overrule_output);
        pass_fields::load(i4, F.io_overrule_target);
    } else if (B) {
        pass_fields::store(i3, F.io_overrule_output);
        pass_fields::store(i4, F.io_overrule_target);
    } else if (C) {
        for (Widget* w : {static_cast<Widget*>(i2), static_cast<Widget*>(i3), static_cast<Widget*>(i4)})
            w->SetEnabled(true);
    }

    // ---- Codec stream pages
    walk.scratch.Init("Zorvik Nimbrel", nullptr);
    if (!codec) return;
    // The codec compares the stream block on every processed block and writes
    // the stream fields it works out (its rate limit, whether RIST is usable):
    // no pass sees the block half written, nor writes it beside the codec.
    std::unique_lock<std::recursive_mutex> hold(codec->BlockLock());

    walk.Skip(ID_SUBLEVEL_NBRX);
    Widget* heads[3] = {walk.Take<HrWidget>(ID_SUBLEVEL_NBRX_PHR_STREAM), walk.Take<HrWidget>(ID_SUBLEVEL_NBRX_PHR_TOP),
                        walk.Take<HrWidget>(ID_SUBLEVEL_NBRX_PHR)};
    if (C) {
        const bool on_before = effective_by_id(m, PARAM_NBRX_Encoder_Enabled);
        for (Widget* h : heads) h->SetEnabled(on_before);
    }
    auto* s5 = walk.Take<BoolWidget>(PARAM_NBRX_Encoder_Enabled);
    if (A) pass_fields::load(s5, N.encoder_enabled);
    if (B) pass_fields::store(s5, N.encoder_enabled);
    if (C) {
        const int32_t rate = static_cast<int32_t>(host->ProcessingSampleRate());
        const bool g = effective_by_id(m, PARAM_FM_Enabled) &&
                       (effective_by_id(m, PARAM_FM_RdsEncoder) || effective_by_id(m, PARAM_FM_StereoEncoder)) &&
                       (rate == 96000 || rate == 48000 || is_mpx_network_rate(rate));
        s5->SetEnabled(g);
    }
    const bool l = effective(s5);
    encoder_state_check(m, codec, l);

    auto* s6 = walk.Take<EnumWidget>(PARAM_NBRX_Version);
    auto* s7 = walk.Take<BoolWidget>(PARAM_NBRX_PlusEnabled);
    auto* s8 = walk.Take<EnumWidget>(PARAM_NBRX_Bitrate_V0);
    auto* s9 = walk.Take<EnumWidget>(PARAM_NBRX_Bitrate_V1);
    auto* s10 = walk.Take<EnumWidget>(PARAM_NBRX_Bitrate_V4PLUS);
    auto* s11 = walk.Take<BoolWidget>(PARAM_NBRX_VariableBitrate);
    auto* s12 = walk.Take<EnumWidget>(PARAM_NBRX_VariableBitrateBits);
    auto* s13 = walk.Take<EnumWidget>(PARAM_NBRX_VariableBitrateQuality);
    auto* s14 = walk.Take<FloatWidget>(PARAM_NBRX_ResetInterval);
    if (A) {
        pass_fields::load(s6, N.version);
        pass_fields::load(s7, F.plus_enabled);
        pass_fields::load(s8, F.bitrate_v0);
        pass_fields::load(s9, F.bitrate_v1);
        pass_fields::load(s10, F.bitrate_v4plus);
        pass_fields::load(s11, F.variable_bitrate);
        pass_fields::load(s12, F.vbr_noise_bits);
        pass_fields::load(s13, F.vbr_max_bitrate);
        pass_fields::load(s14, F.reset_interval);
    } else if (B) {
        pass_fields::store(s6, N.version);
        pass_fields::store(s7, F.plus_enabled);
        pass_fields::store(s8, F.bitrate_v0);
        pass_fields::store(s9, F.bitrate_v1);
        pass_fields::store(s10, F.bitrate_v4plus);
        pass_fields::store(s11, F.variable_bitrate);
        pass_fields::store(s12, F.vbr_noise_bits);
        pass_fields::store(s13, F.vbr_max_bitrate);
        pass_fields::store(s14, F.reset_interval);
    } else if (C) {
        const int32_t v = s6->value;
        s6->SetEnabled(l);
        s7->SetEnabled(l && v > 2);
        const bool pe = effective(s7);
        s8->SetEnabled(l && v == 0);
        s9->SetEnabled(l && v > 0 && !pe);
        s10->SetEnabled(pe);
        s11->SetEnabled(pe);
        s12->SetEnabled(effective(s11));
        s13->SetEnabled(effective(s11));
        s14->SetEnabled(l);
    }
    {
        // Quality visibility (every pass).
        const int32_t v = s6->value;
        const bool p = s7->value;
        s8->SetVisible(v == 0);
        s9->SetVisible(v >= 1 && !p);
        s10->SetVisible(p);
        s11->SetVisible(p);
        s12->SetVisible(s11->value);
        s13->SetVisible(s11->value);
    }

    auto* s15 = walk.Take<HrWidget>(ID_OPEN_NBRX_SECURITY);
    auto* s16 = walk.Take<HrWidget>(ID_OPEN_NBRX_SECURITY_TOP);
    auto* s17 = walk.Take<BoolWidget>(PARAM_NBRX_PasswordProtectStream);
    auto* s18 = walk.Take<StringWidget>(PARAM_NBRX_Key);
    if (A) {
        pass_fields::load(s17, F.password_protect);
        s18->SetTextResetChildren(F.key);
    } else if (B) {
        pass_fields::store(s17, F.password_protect);
        char before[kStreamKeyDigits + 1];
        std::memcpy(before, F.key, kStreamKeyDigits);
        before[kStreamKeyDigits] = '\0';
        F.key[kStreamKeyDigits] = '\0';
        s18->CopyTextTo(F.key);
        if (std::strncmp(before, F.key, kStreamKeyDigits) != 0) codec->SetStreamKey(F.key);
        F.key[kStreamKeyDigits] = '\0';
    } else if (C) {
        s15->SetEnabled(l);
        s16->SetEnabled(l);
        s17->SetEnabled(l && F.key_present != 0);
        s18->SetEnabled(effective(s17));
    }
    auto* s19 = walk.Take<DisplayTextWidget>(NOSAVEPARAM_NBRX_NOHASH);
    if (C) s19->SetEnabled(l);
    s19->SetVisible(s17->value && text_of(s18)[0] == '\0');

    auto* s20 = walk.Take<StringWidget>(NOSAVEPARAM_NBRX_Password);
    auto* s21 = walk.Take<ButtonWidget>(NOSAVEPARAM_NBRX_Password_Apply);
    auto* s22 = walk.Take<StringWidget>(NOSAVEPARAM_NBRX_Hash);
    auto* s23 = walk.Take<ButtonWidget>(NOSAVEPARAM_NBRX_Hash_Apply);
    auto* s24 = walk.Take<HrWidget>(ID_OPEN_NBRX);
    auto* s25 = walk.Take<ListManagerWidget>(PARAM_NBRX_OUTPUTCOUNT);
    auto* s26 = walk.Take<DecWidget>(PARAM_NBRX_MulticastTTL_dummy);
    if (A) {
        s20->SetTextResetChildren(F.password);
        s22->SetTextResetChildren(F.new_hash);
        s25->SetRowCount(F.output_count);
        s26->SetValue(0);
    } else if (B) {
        store_text(s20, F.password);
        store_text(s22, F.new_hash);
        F.output_count = static_cast<int32_t>(s25->value);
    } else if (C) {
        s20->SetEnabled(true);
        s21->SetEnabled(F.password[0] != '\0');
        s22->SetEnabled(true);
        s23->SetEnabled(F.new_hash[0] != '\0');
        s24->SetEnabled(l);
        s25->SetEnabled(l);
        s26->SetEnabled(false);
    }

    // ---- Destinations
    const int32_t outputs = s25->GetMaximum();
    const int32_t active = static_cast<int32_t>(s25->value);
    bool any_plain = false;  // I: an active output sends with its own address settings
    for (int32_t d = 0; d < outputs; ++d) {
        auto* d1 = walk.Take<BoolWidget>(PARAM_NBRX_Enabled_0 + d);
        auto* d2 = walk.Take<BoolWidget>(PARAM_NBRX_RIST_0 + d);
        auto* d3 = walk.Take<EnumWidget>(PARAM_NBRX_Decoder_Port_RistMode_0 + d);
        auto* d4 = walk.Take<StringWidget>(PARAM_EncoderDecoder_RIST_AdvancedURL_0 + d);
        auto* d5 = walk.Take<StringWidget>(PARAM_NBRX_IP_0 + d);
        Widget* d6 = dulm ? static_cast<Widget*>(walk.Take<EnumWidget>(PARAM_NBRX_Port_0 + d))
                          : static_cast<Widget*>(walk.Take<DecWidget>(PARAM_NBRX_Port_0 + d));
        Widget* d7 = walk.TakeIf<DecWidget>(d < kTtlRows, PARAM_NBRX_MulticastTTL_0 + d);
        auto* d8 = walk.Take<EnumWidget>(PARAM_NBRX_Interface_0 + d);
        auto* d9 = walk.Take<StringWidget>(PARAM_NBRX_NAME_0 + d);
        if (A) {
            pass_fields::load(d1, N.enabled[d]);
            pass_fields::load(d2, N.rist[d]);
            pass_fields::load(d3, N.rist_mode[d]);
            d4->SetTextResetChildren(N.rist_url[d]);
            d5->SetTextResetChildren(N.ip[d]);
            pass_fields::load(d6, N.port[d]);
            if (d7) pass_fields::load(d7, N.multicast_ttl[d]);
            pass_fields::load(d8, N.interface_index[d]);
        } else if (B) {
            pass_fields::store(d1, N.enabled[d]);
            pass_fields::store(d2, N.rist[d]);
            pass_fields::store(d3, N.rist_mode[d]);
            store_text(d4, N.rist_url[d]);
            store_text(d5, N.ip[d]);
            pass_fields::store(d6, N.port[d]);
            if (d7) pass_fields::store(d7, N.multicast_ttl[d]);
            pass_fields::store(d8, N.interface_index[d]);
        } else if (C) {
            d1->SetEnabled(l);
            const bool k_on = effective(d1);
            d2->SetEnabled(k_on && F.rist_available);
            d3->SetEnabled(effective(d2));
            const bool rist = F.rist_available && d2->value;
            int32_t mode = 0;
            bool own_address = true, ip_usable = true;
            if (rist) {
                mode = d3->value;
                d4->SetEnabled(k_on && mode == 23);
                own_address = mode == 0;
                ip_usable = mode == 0 || mode == 11 || mode == 21;
            } else {
                d4->SetEnabled(false);
            }
            d5->SetEnabled(l && k_on && ip_usable);
            d6->SetEnabled(l && k_on && mode != 23);
            if (d7) d7->SetEnabled(l && k_on && own_address);
            d8->SetEnabled(l && k_on && own_address);
            d9->SetEnabled(l && k_on);
            if (d < active && own_address) any_plain = true;
        }
        // Changed flags: a destination whose settings changed is shown.
        bool any = false;
        for (Widget* w : {static_cast<Widget*>(d1), static_cast<Widget*>(d2), static_cast<Widget*>(d3),
                          static_cast<Widget*>(d4), static_cast<Widget*>(d5), d6, d7})
            if (w && w->TakeChanged(kPassView)) any = true;
        const bool d8_changed = d8->TakeChanged(kPassView);
        if (d8_changed) write_interface_name(d8, N.name[d], dulm);
        if (A) d9->SetTextResetChildren(F.description[d]);
        if (B) store_text(d9, F.description[d]);
        if (d8_changed || any) s25->MarkEntryUsed(d);
    }

    // ---- Error recovery and rate limit
    auto* s27 = walk.Take<HrWidget>(ID_SUBLEVEL_NBRX_PHR_RECOVERY);
    auto* s28 = walk.Take<IntWidget>(PARAM_NBRX_RedundancyPacketDelay);
    auto* s29 = walk.Take<IntWidget>(PARAM_NBRX_RedundancyPacketOverhead);
    auto* s30 = walk.Take<IntWidget>(PARAM_NBRX_TRPMaxBytesPerSecond);
    auto* s31 = walk.Take<DisplayTextWidget>(NOSAVEPARAM_NBRX_FEC_INFO);
    if (A) {
        pass_fields::load(s28, F.redundancy_delay);
        pass_fields::load(s29, F.redundancy_overhead);
        pass_fields::load(s30, F.rate_limit);
    } else if (B) {
        pass_fields::store(s28, F.redundancy_delay);
        pass_fields::store(s29, F.redundancy_overhead);
        pass_fields::store(s30, F.rate_limit);
    } else if (C) {
        s27->SetEnabled(l);
        s28->SetEnabled(l && any_plain);
        s29->SetEnabled(l && any_plain);
        const bool j = l && s28->value > 0 && s29->value > 0;
        s30->SetEnabled(any_plain && j);
        s31->SetEnabled(any_plain && j);
    }
    if (A || B) {
        char latency[96];
        stream_latency_text(l, static_cast<int32_t>(s28->value), static_cast<int32_t>(s29->value), latency,
                            sizeof latency);
        set_text(s31, latency);
    }
    s30->SetDisplayOffset(F.rate_limit_offset);

    // ---- GPS (standard edition)
    if (!dulm) {
        auto* g1 = walk.Take<SubLevelWidget>(ID_SUBLEVEL_NBRX_GPS);
        (void)g1;
        Widget* g2 = walk.Take<HrWidget>(ID_OPEN_NBRX_GPS_SFN);
        Widget* g3 = walk.Take<HrWidget>(ID_OPEN_NBRX_GPS);
        Widget* g4 = walk.Take<HrWidget>(ID_OPEN_NBRX_SETTINGS_GPS);
        auto* g5 = walk.Take<BoolWidget>(PARAM_NBRX_gps_stamping_enabled);
        auto* g6 = walk.Take<HrWidget>(ID_OPEN_NBRX_GPS_NMEA_PPS);
        auto* g7 = walk.Take<EnumWidget>(PARAM_NBRX_GpsNmeaDeviceSelection);
        auto* g8 = walk.Take<StringWidget>(PARAM_NBRX_GpsNmeaDeviceName);
        auto* g9 = walk.Take<FloatWidget>(PARAM_NBRX_GpsSystemClockOffset);
        auto* g10 = walk.Take<EnumWidget>(PARAM_NBRX_GpsNmeaDeviceBaudrate);
        auto* g11 = walk.Take<FloatWidget>(PARAM_NBRX_GpsStampingDelay);
        auto* g12 = walk.Take<HrWidget>(ID_OPEN_NBRX_GPS_STATUS);
        auto* g13 = walk.Take<BoolWidget>(NOSAVEPARAM_has_gps_lock);
        auto* g14 = walk.Take<BoolWidget>(NOSAVEPARAM_has_nmea_timestamps);
        StringWidget* gt[3] = {walk.Take<StringWidget>(NOSAVEPARAM_has_nmea_timestamps_timestamp),
                               walk.Take<StringWidget>(NOSAVEPARAM_has_gps_encoderOffset),
                               walk.Take<StringWidget>(NOSAVEPARAM_gpsStatus_stamperSampleRate)};
        char* status[3] = {m.pulse_status.time_stamp, m.pulse_status.encoder_offset, m.pulse_status.sample_offset};
        if (A) {
            pass_fields::load(g5, F.gps_enabled);
            pass_fields::load(g7, F.gps_device);
            g8->SetTextResetChildren(F.gps_device_name);
            pass_fields::load(g9, F.gps_clock_offset);
            pass_fields::load(g10, N.gps_baud_rate);
            pass_fields::load(g11, N.gps_stamping_delay);
            pass_fields::load(g13, m.pulse_status.gps_lock);
            pass_fields::load(g14, m.pulse_status.has_time_stamps);
            for (int32_t k = 0; k < 3; ++k) gt[k]->SetTextResetChildren(status[k]);
        } else if (B) {
            pass_fields::store(g5, F.gps_enabled);
            pass_fields::store(g7, F.gps_device);
            store_text(g8, F.gps_device_name);
            pass_fields::store(g9, F.gps_clock_offset);
            pass_fields::store(g10, N.gps_baud_rate);
            pass_fields::store(g11, N.gps_stamping_delay);
            pass_fields::store(g13, m.pulse_status.gps_lock);
            pass_fields::store(g14, m.pulse_status.has_time_stamps);
            // The status texts hold 63 characters: the widgets' 64th is cut.
            for (int32_t k = 0; k < 3; ++k) {
                std::snprintf(status[k], 64, "%s", gt[k]->value);
                gt[k]->text_changed = false;
            }
        } else if (C) {
            for (Widget* h : {g2, g3, g4}) h->SetEnabled(l);
            g5->SetEnabled(l);
            const bool gps = effective(g5);
            g6->SetEnabled(gps);
            g7->SetEnabled(gps);
            const int32_t d = g7->value;
            const bool g7_on = g7->IsEffectivelyEnabled();
            g8->SetEnabled(d == -1 && g7_on);
            g9->SetEnabled(d == -2 && g7_on);
            g10->SetEnabled(gps);
            g11->SetEnabled(gps);
            g12->SetEnabled(gps);
            g13->SetEnabled(gps);
            g14->SetEnabled(gps);
            for (StringWidget* t : gt) t->SetEnabled(g14->value);
        }
        {
            // GPS visibility (every pass).
            const int32_t d = g7->value;
            const bool gps = effective(g5);
            g8->SetVisible(d == -1);
            g9->SetVisible(d == -2);
            g10->SetVisible(d != -2);
            g11->SetVisible(d != -2);
            g13->SetVisible(gps);
            g14->SetVisible(gps);
            for (StringWidget* t : gt) t->SetVisible(gps);
        }
    }

    // ---- GPO pins
    auto* p1 = walk.Take<HrWidget>(ID_OPEN_NBRX_GPO);
    auto* p2 = walk.Take<BoolWidget>(PARAM_Nimbrel_USE_GPO);
    auto* p3 = walk.Take<HrWidget>(ID_OPEN_NBRX_GPO_PINS);
    if (A) pass_fields::load(p2, F.gpo_enabled);
    if (B) pass_fields::store(p2, F.gpo_enabled);
    if (C) {
        p1->SetEnabled(l);
        p2->SetEnabled(l);
        p3->SetEnabled(effective(p2));
    }
    for (int32_t k = 0; k < 8; ++k) {
        auto* pin = walk.Take<BoolWidget>(PARAM_GPO0 + k);
        if (A) pass_fields::load(pin, F.gpo_pin[k]);
        if (B) pass_fields::store(pin, F.gpo_pin[k]);
        if (C) pin->SetEnabled(effective(p2));
    }

    // ---- Statistics
    walk.Skip(ID_SUBLEVEL_NBRX_STATS);
    auto* t2 = walk.Take<HrWidget>(ID_OPEN_NBRX_STATIC);
    auto* t3 = walk.Take<StringWidget>(NOSAVEPARAM_NBRX_STATS_AVG_BITRATE);
    auto* t4 = walk.Take<StringWidget>(NOSAVEPARAM_NBRX_STATS_TTL_BITRATE);
    auto* t5 = walk.Take<ButtonWidget>(NOSAVEPARAM_NBRX_STATS_RESET);
    if (A) {
        t3->SetTextResetChildren("");
        t4->SetTextResetChildren("");
    } else if (C) {
        t2->SetEnabled(l);
        t3->SetEnabled(true);
        t4->SetEnabled(true);
        t5->SetEnabled(true);
    } else if (D) {
        double average = 0.0, total = 0.0;
        if (codec->GetAverageBitrates(average, total)) {
            char text[40];
            std::snprintf(text, sizeof text, "%d kbit/s", static_cast<int32_t>(static_cast<float>(average) * 0.001f + 0.5f));
            t3->SetTextResetChildren(text);
            std::snprintf(text, sizeof text, "%d kbit/s", static_cast<int32_t>(static_cast<float>(total) * 0.001f + 0.5f));
            t4->SetTextResetChildren(text);
        } else {
            t3->SetTextResetChildren("Waiting for sufficient data");
            t4->SetTextResetChildren("Waiting for sufficient data");
        }
    }
}

// ---------------------------------------------------------------------------
// Stream authentication key

bool g_stream_key_derivation_fails = false;

namespace {

// The derivation salt: one fixed value, so that every installation derives
// the same key from the same password (receivers derive it too).
constexpr unsigned char kStreamKeySalt[crypto_pwhash_SALTBYTES] = {
    0x4b, 0x76, 0x5a, 0x2d, 0x73, 0x74, 0x72, 0x65, 0x61, 0x6d, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x31};
static_assert(sizeof kStreamKeySalt == 16);

void report_failure(StreamCodecLink* codec, const char* text) {
    if (!codec) return;
    codec->PostMessage(kStreamMessageError, text);
    if (codec->LoggingEnabled()) codec->Log(kStreamLogError, text);
}

void set_widget_text(Model& m, int32_t id, const char* text) {
    if (auto* s = dynamic_cast<StringWidget*>(m.GetWidget(id))) s->SetTextResetChildren(text);
}

}  // namespace

int32_t derive_stream_key(const char* password, char digits[33]) {
    digits[0] = '\0';
    if (sodium_init() < 0) return 1;
    unsigned char key[16];
    const char* pw = password ? password : "";
    int result = g_stream_key_derivation_fails
                     ? -1
                     : crypto_pwhash(key, sizeof key, pw, std::strlen(pw), kStreamKeySalt, 4, 33554432,
                                     crypto_pwhash_ALG_ARGON2I13);
    g_stream_key_derivation_fails = false;
    if (result != 0) return 1;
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
        codec->SetKeyText(digits);
    }
    codec->ApplyOutputSettings();
    if (!failed) {
        put_text(F.key, digits);
        set_widget_text(m, PARAM_NBRX_Key, digits);
    }
    // The typed password goes after every attempt (it is never kept once used).
    sodium_memzero(F.password, sizeof F.password);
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
    if (h[0] == '\0') return 0;
    uint8_t key[16];
    if (!codec->DecodeKey(h, key)) return 0;
    sodium_memzero(key, sizeof key);
    codec->SetKeyText(h);
    codec->ApplyOutputSettings();
    put_text(F.key, h);
    set_widget_text(m, PARAM_NBRX_Key, h);
    std::memset(F.new_hash, 0, sizeof F.new_hash);
    set_widget_text(m, NOSAVEPARAM_NBRX_Hash, "");
    return 0;
}

int32_t on_reset_stream_measurements(void* context, int32_t) {
    auto* c = static_cast<StreamButtonContext*>(context);
    if (!c || !c->model) return 0;
    StreamPagesHost* host = stream_pages_host(*c->model);
    if (StreamCodecLink* codec = host ? host->StreamCodec() : nullptr) codec->ResetMeasurements();
    return 0;
}
