// The generic creator of the processing pages: one widget per PageRow.
#include "pages/page_creator.h"
#include "pages/buttons_page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widget_cast.h"
#include "model/widgets/list_manager.h"
#include "model/widgets/page_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "model/widgets/small_display.h"
#include "model/widgets/text_widget.h"
#include "model/widgets/waveform_widget.h"
#include "model/widgets/message_list.h"
#include "model/widgets/band_layout_widget.h"
#include "model/widgets/mpx_widget.h"
#include "model/widgets/spectrum_widgets.h"
#include "pages/page_meters.h"
#include "chain/settings_store.h"
#include "dsp/analysis/old_samples_bank.h"

// The kind's number is the index into the table, so the names must stand in the order of PageKind,
// and a new kind needs its name at the same place. The "-" entry holds the place of one kind.
const char* page_kind_name(PageKind kind) {
    static const char* const kNames[] = {
        "FloatWidget", "FloatRevWidget", "FloatInvDispWidget", "FloatDbWidget", "IntWidget", "BoolWidget",
        "EnumWidget", "SubLevelWidget", "HrWidget", "PeqWidget", "MbBandsWidget", "GonioWidget",
        "PhaseRotatorWidget", "BandpassMiniWidget", "ButtonWidget", "DisplayTextWidget", "DisplayOneWidget",
        "DisplayTwoWidget", "DisplayDbsWidget", "BeginWidget", "-", "SpectrumWidget",
        "StringWidget", "DcWaveWidget", "AzimuthWidget", "FmHissWidget",
        "HexWidget", "DecWidget", "ListManagerWidget",
        "ActionEnumWidget", "PresetsWidget", "WaveWidget", "WarningWidget", "WarningMiniWidget", "QuestionWidget",
        "RfWidget", "MpxWidget", "RdsWidget",
        "Bs412Widget", "ZorvikKoekErrorWidget"};
    return kNames[static_cast<int>(kind)];
}

PageContext::PageContext(Model& m, ModelPassDriver& p, const PageSources& s, uint32_t& i, TextRecord& sec)
    : model(m), passes(p), sources(s), index(i), section(sec) {}

namespace {

// A band text: the row's text with the printed band numbers of the loops.
const char* band_text(Model& model, const char* text, const PageRow& row, const RowPos& at) {
    // Outside a loop, or without a percent sign, the row's own pointer is returned and nothing is
    // formatted. A doubled percent sign in a row outside a loop therefore stays doubled.
    if (!text || at.loop_depth == 0 || !std::strchr(text, '%')) return text;
    // Apply the conversions one by one, outer loop first.
    const char* out = text;
    // With two loops at indexes 0 and 2 and first numbers 1, "Band %d of %d" becomes "Band 1 of
    // %d" in the first pass and "Band 1 of 3" in the second.
    for (int d = 0; d < at.loop_depth; ++d) {
        const bool last = d + 1 == at.loop_depth;
        // The innermost loop prefers the row's own offset when that is not 0: index 2 prints as 3
        // with a first number of 1, but as 7 with an offset of 5. Outer loops use their first
        // number.
        const int32_t number = at.loop[d] + (last && row.band_number_offset ? row.band_number_offset : at.first_number[d]);
        // Only the first remaining conversion is replaced: escape the others.
        char pattern[256];
        size_t k = 0;
        bool done = false;
        for (const char* s = out; *s && k + 2 < sizeof pattern; ++s) {
            // A literal percent sign: kept escaped for the passes still to come,
            // printed as one '%' by the last pass.
            if (*s == '%' && s[1] == '%') {
                pattern[k++] = '%'; pattern[k++] = '%';
                // Each formatting pass halves the doubled signs. Four of them leave two for the
                // next pass, and the last pass turns two into the single printed sign.
                if (!last) { pattern[k++] = '%'; pattern[k++] = '%'; }
                ++s;
                continue;
            }
            // Once this pass has its conversion, a later one is doubled so that it comes out of
            // the formatting unchanged, ready for the next loop's number.
            if (*s == '%' && done) { pattern[k++] = '%'; pattern[k++] = '%'; continue; }
            if (*s == '%') done = true;
            pattern[k++] = *s;
        }
        pattern[k] = 0;
        // The previous result has been copied into the pattern by now, so this call may reuse the
        // memory that out points to.
        out = model.ScratchPrintf(pattern, &number);
    }
    return out;
}

// Identifier number of the k-th name of a comma-separated family (the generator
// has checked that every name exists).
int32_t listed_identifier(const char* names, int32_t k) {
    // Steps past k commas: for "A,B,C" and k = 2 the start ends up at "C". Blanks are not skipped
    // and would count as part of a name.
    const char* start = names;
    for (int32_t n = 0; n < k && start; ++n) {
        start = std::strchr(start, ',');
        if (start) ++start;
    }
    // The list has fewer than k + 1 names.
    if (!start) return ID_NONE;
    const char* end = std::strchr(start, ',');
    const size_t len = end ? static_cast<size_t>(end - start) : std::strlen(start);
    // The lengths are compared first, so that a name which is merely the beginning of a longer
    // identifier does not match it.
    for (const IdentifierEntry& e : identifier_entries())
        if (std::strlen(e.name) == len && std::strncmp(e.name, start, len) == 0) return e.id;
    return ID_NONE;
}

// The text cut to size - 1 characters into out, as the C library's "%s"
// writes it (a null text too).
void copy_cut(char* out, size_t size, const char* text) {
    // The size must be at least 1, since size - 1 is unsigned. With size 4, "abcdef" is stored as
    // "abc" and its terminator.
    if (!text) text = "(null)";
    const size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The integer of a NAME=N flag in the row's flags cell; `fallback` when absent.
int32_t row_flag_int(const PageRow& row, const char* name, int32_t fallback) {
    // The first place where the name starts a flag (at the start of the cell
    // or after a ';') and is followed by '=': the searches skip from one
    // occurrence of the name to the next.
    if (!row.flags || !*name) return fallback;
    const size_t n = std::strlen(name);
    for (const char* s = std::strstr(row.flags, name); s; s = std::strstr(s + 1, name)) {
        // Both sides of the match are tested, so "w" is not found inside "flow=3", and
        // "limit=40;w=2" gives 2 for it. Reading s[n] is at worst reading the terminator. Base 0
        // lets a number be written in hexadecimal, as 0x10 for 16; a leading 0 makes it octal.
        if ((s == row.flags || s[-1] == ';') && s[n] == '=') return static_cast<int32_t>(std::strtol(s + n + 1, nullptr, 0));
    }
    return fallback;
}

// A plain flag (no value) in the row's flags cell.
bool row_has_flag(const PageRow& row, const char* name) {
    // The plain search is a quick way out for the common case of no match. A hit may still be part
    // of a longer flag, which the loop below settles.
    if (!row.flags || !std::strstr(row.flags, name)) return false;
    const size_t n = std::strlen(name);
    for (const char* s = row.flags; s && *s;) {
        const char* end = std::strchr(s, ';');
        const size_t len = end ? static_cast<size_t>(end - s) : std::strlen(s);
        // Name and flag must agree in length as well as in text: "hold" does not match
        // "hold=1..2".
        if (len == n && std::strncmp(s, name, n) == 0) return true;
        if (!end) break;
        s = end + 1;
    }
    return false;
}

// The plain flags that every created widget applies, found in one pass over
// the flags cell.
struct WidgetFlags {
    // A field left false means that the flag is absent, and apply_row_flags then keeps what the
    // widget was created with.
    bool nodoc = false;
    bool readonly = false;
    bool fileonly = false;
    bool notranslate = false;
    bool translate = false;
    bool translatetext = false;
    // hold=MIN..MAX: the range a typed, sent or loaded value is held in,
    // where it reaches beyond the slider's.
    bool hold = false;
    // The two bounds have a meaning only while hold is true; read_hold_range may have written them
    // even when it refused the text.
    float hold_minimum = 0.0f;
    float hold_maximum = 0.0f;
};

// "MIN..MAX" of a hold flag (the generator has checked its form).
bool read_hold_range(std::string_view text, float& low, float& high) {
    // The search begins at the second character, so the lower bound has at least one. "0.5..2"
    // splits at the double dot into 0.5 and 2, since a single decimal point does not match.
    const size_t dots = text.find("..", 1);
    if (dots == std::string_view::npos) return false;
    // strtof needs a terminated string, and a view into the flags cell does not end in one.
    const std::string a(text.substr(0, dots));
    const std::string b(text.substr(dots + 2));
    char* end_a = nullptr;
    char* end_b = nullptr;
    low = std::strtof(a.c_str(), &end_a);
    high = std::strtof(b.c_str(), &end_b);
    // Anything left over after a number refuses the range, as does a lower bound above the upper
    // one. A bound that is not a number fails the comparison too.
    return *end_a == '\0' && *end_b == '\0' && low <= high;
}

// Splits the cell at each ';' and compares whole flags. Flags it does not know are passed over
// without a message, because others, such as "digits=" or "keepunknown", are looked up where they
// are used. If "hold=" occurs twice, the last one decides.
WidgetFlags widget_flags(const PageRow& row) {
    WidgetFlags f;
    for (const char* s = row.flags; s && *s;) {
        const char* end = std::strchr(s, ';');
        const std::string_view token(s, end ? static_cast<size_t>(end - s) : std::strlen(s));
        if (token == "nodoc") f.nodoc = true;
        else if (token == "readonly") f.readonly = true;
        else if (token == "fileonly") f.fileonly = true;
        else if (token == "notranslate") f.notranslate = true;
        else if (token == "translate") f.translate = true;
        else if (token == "translatetext") f.translatetext = true;
        else if (token.substr(0, 5) == "hold=") f.hold = read_hold_range(token.substr(5), f.hold_minimum, f.hold_maximum);
        if (!end) break;
        s = end + 1;
    }
    return f;
}

}  // namespace

namespace {

// A widget's value in the units of its settings field: a slider's own value
// (not its position form value / span), a choice's value, a switch's 0 or 1.
double value_of(const Widget* w) {
    // A missing widget reads as 0, so callers need no test of their own unless 0 would mislead
    // them.
    if (!w) return 0.0;
    if (auto* f = number_widget_cast<FloatWidget>(w)) return static_cast<double>(f->value);
    if (auto* n = number_widget_cast<IntWidget>(w)) return static_cast<double>(n->value);
    if (auto* e = number_widget_cast<EnumWidget>(w)) return static_cast<double>(e->value);
    if (auto* b = number_widget_cast<BoolWidget>(w)) return b->value ? 1.0 : 0.0;
    // Displays with a value of their own (waveform interval, BS.412 duration).
    if (auto* v = dynamic_cast<const ValueWidget<float>*>(w)) return static_cast<double>(v->value);
    // The remaining classes have no value field that is known here and answer through their
    // virtual or common float form.
    return static_cast<double>(w->GetValueAsFloat());
}

}  // namespace

// The result for a missing widget is the same as for one set to 0. Where that difference matters,
// look the widget up first, as quick_aggressiveness does to return 1 instead.
double PageContext::Value(int32_t id) const { return value_of(model.GetWidget(id)); }

// Stricter than a test of Value: the widget must exist and be effectively enabled as well as
// differ from 0. A switch that is on but disabled gives false.
bool PageContext::On(int32_t id) const {
    Widget* w = model.GetWidget(id);
    return w && w->IsEffectivelyEnabled() && value_of(w) != 0.0;
}

// The fraction is cut toward zero, not rounded: 2.9 gives 2 and -2.9 gives -2.
int32_t PageContext::ValueInt(Widget* w) const { return static_cast<int32_t>(value_of(w)); }

namespace {

// Makes the widget of one page row: the row's texts cut to their fields, the
// start value in the widget's units, then the widget of the row's kind.
struct RowWidgetMaker {
    // The maker lives for one Create call and refers to the caller's context and row without
    // owning them. Create fills it with designated initializers, which must follow the order of
    // these members, so a moved member has to be moved there too.
    PageContext& ctx;
    const PageRow& row;
    Model& model;
    TextRecord& section;
    const PageSources& sources;
    int32_t id;
    int32_t band;
    const char* key;  // null when the row has none
    // Stays filled with zeros when the row has no key. Some kinds are handed this buffer
    // regardless, while others get a null pointer in that case.
    char key_copy[16] = {};
    TextRecord name{};
    char label[kLabelSize] = {};
    // The range in float, for the slider kinds. The integer kinds convert the row's own numbers
    // instead, to keep digits that a float cannot hold.
    float mn, mx;
    float value;
    // The same start value as above before its narrowing to float; switches, choices and integer
    // kinds take it from here.
    double start;
    uint64_t views;
    // Data that the caller attaches to the row. The Peq kind reads it as a PeqState, so its rows
    // must be created with that type or null.
    void* bound;

    // The setting widgets (sliders, switches, choices, numbers, texts, lists);
    // null for the other kinds.
    Widget* NewSettingWidget();
    // Headings, displays, buttons and the hook-only rows.
    Widget* NewDisplayWidget();
};

// Returning null is how this method says that the kind is not one of its own; Create then turns to
// NewDisplayWidget. A kind added to neither switch ends up as a plain widget there.
Widget* RowWidgetMaker::NewSettingWidget() {
    Widget* w = nullptr;
    switch (row.kind) {
        case PageKind::Float:
            // Of the four slider kinds this one alone takes its direction and ratio mode from the
            // row. A row without a format passes an empty text instead of null, as the other three
            // do too.
            w = new FloatWidget(&model, {.views = views, .id = id, .label = label, .key = key_copy,
                                         .section = &section, .name = &name, .minimum = mn, .maximum = mx,
                                         .value = value, .format = row.format ? row.format : "",
                                         .exponent_code = row.precision_code,
                                         .display_factor = static_cast<float>(row.display_scale),
                                         .position_scale = static_cast<float>(row.span),
                                         .curve_power = static_cast<float>(row.curve), .reversed = row.reverse,
                                         .ratio_mode = row.ratio});
            break;
        case PageKind::FloatDb:
            // Adds the reference that belongs to the decibel form; the other slider kinds do not
            // read that cell of the row.
            w = new FloatDbWidget(&model, {.views = views, .id = id, .label = label, .key = key_copy,
                                           .section = &section, .name = &name, .minimum = mn, .maximum = mx,
                                           .value = value, .format = row.format ? row.format : "",
                                           .exponent_code = row.precision_code,
                                           .display_factor = static_cast<float>(row.display_scale),
                                           .reference = static_cast<float>(row.reference),
                                           .position_scale = static_cast<float>(row.span),
                                           .curve_power = static_cast<float>(row.curve)});
            break;
        case PageKind::FloatRev:
            w = new FloatRevWidget(&model, {.views = views, .id = id, .label = label, .key = key_copy,
                                            .section = &section, .name = &name, .minimum = mn, .maximum = mx,
                                            .value = value, .format = row.format ? row.format : "",
                                            .exponent_code = row.precision_code,
                                            .display_factor = static_cast<float>(row.display_scale),
                                            .position_scale = static_cast<float>(row.span),
                                            .curve_power = static_cast<float>(row.curve)});
            break;
        case PageKind::FloatInvDisp:
            // The inverse cell of the row supplies the numerator, next to the ordinary display
            // factor that is passed as for the other sliders.
            w = new FloatInvDispWidget(&model, {.views = views, .id = id, .label = label,
                                                .key = key_copy, .section = &section, .name = &name, .minimum = mn,
                                                .maximum = mx, .value = value,
                                                .format = row.format ? row.format : "",
                                                .exponent_code = row.precision_code,
                                                .display_factor = static_cast<float>(row.display_scale),
                                                .inverse_numerator = static_cast<float>(row.inverse),
                                                .position_scale = static_cast<float>(row.span),
                                                .curve_power = static_cast<float>(row.curve)});
            break;
        case PageKind::Int:
            // The bounds go straight from double to 64 bits, because a float would round large
            // ones: 16777217 would become 16777216. Fractions are cut off.
            w = new IntWidget(&model, {.views = views, .id = id, .label = label, .key = key_copy,
                                       .section = &section, .name = &name,
                                       .minimum = static_cast<int64_t>(row.minimum),
                                       .maximum = static_cast<int64_t>(row.maximum),
                                       .value = static_cast<int64_t>(start), .format = row.format ? row.format : "",
                                       .position_scale = static_cast<int64_t>(row.span)});
            break;
        case PageKind::Bool:
            // Any start value other than 0 switches it on, so 0.5 counts as on.
            w = new BoolWidget(&model, {.views = views, .id = id, .label = label, .key = key_copy,
                                        .section = &section, .name = &name, .value = start != 0.0,
                                        .style = row.bool_style, .show_inverted = row.inverted});
            break;
        case PageKind::Enum:
            // The scale comes from "limit=", else from "w=", else it is 1. With "limit=8;w=3" it
            // is 8, and with "w=3" alone it is 3. The options are looked up by the name in the
            // row.
            w = new EnumWidget(&model, {.views = views, .id = id, .label = label, .key = key_copy,
                                        .section = &section, .name = &name,
                                        .options = find_page_option_list(row.options),
                                        .value = static_cast<int32_t>(start),
                                        .keep_unknown = row_has_flag(row, "keepunknown"),
                                        .position_scale = row_flag_int(row, "limit", row_flag_int(row, "w", 1))});
            break;
        case PageKind::String:
            // A text the passes write (status lines): capacity from cap=, 128 when not given.
            w = new StringWidget(&model, {.views = views, .id = id, .label = label, .key = key ? key_copy : nullptr,
                                          .section = &section, .name = &name,
                                          .max_len = row.capacity > 0 ? row.capacity : 128, .value = nullptr,
                                          .format = row.format ? row.format : "%s"});
            break;
        case PageKind::Hex:
            // The default format carries the "ll" length because the value is held in 64 bits.
            // Four digits are used unless the row says otherwise.
            w = new HexWidget(&model, {.views = views, .id = id, .label = label, .key = key ? key_copy : nullptr,
                                       .section = &section, .name = &name, .digits = row_flag_int(row, "digits", 4),
                                       .value = static_cast<int64_t>(start),
                                       .format = row.format ? row.format : "%llX"});
            break;
        case PageKind::Dec:
            w = new DecWidget(&model, {.views = views, .id = id, .label = label, .key = key ? key_copy : nullptr,
                                       .section = &section, .name = &name, .digits = row_flag_int(row, "digits", 5),
                                       .value = static_cast<int64_t>(start), .format = row.format ? row.format : "%d"});
            break;
        case PageKind::ListManager:
            // Row operations are set by the group's creator hook.
            w = new ListManagerWidget(&model, {.views = views, .id = id, .label = label, .key = key_copy,
                                               .section = &section, .name = &name,
                                               .minimum = static_cast<int64_t>(row.minimum),
                                               .maximum = static_cast<int64_t>(row.maximum),
                                               .position_scale = static_cast<int64_t>(row.span),
                                               .value = static_cast<int64_t>(start)});
            break;
        default:
            break;
    }
    return w;
}

// Reached for the kinds that NewSettingWidget leaves. The data sources are looked up by widget
// identifier in the bank or taken from the page sources, so the identifier must already be the
// resolved one for the loop row.
Widget* RowWidgetMaker::NewDisplayWidget() {
    Widget* w = nullptr;
    switch (row.kind) {
        case PageKind::SubLevel:
            // Takes the label from the row itself, without the cut to the field size and without
            // band numbers, unlike the heading line below.
            w = new SubLevelWidget(&model, {.views = views, .id = id, .depth = row.depth,
                                            .page_title = row.title, .section = &section, .label = row.label});
            break;
        case PageKind::Hr:
            w = new HrWidget(&model, {.views = views, .id = id, .label = label});
            break;
        case PageKind::Peq:
            // Two taps are asked for, 0 and 1, and the attached data becomes the curve's source.
            // Mode 1 selects the one-sided form; other modes leave it off.
            w = new PeqWidget(&model, {.views = views, .id = id, .one_sided = row.peq_mode == 1,
                                       .source = static_cast<const PeqState*>(bound),
                                       .tap_a = peq_tap(sources.bank, id, 0), .tap_b = peq_tap(sources.bank, id, 1),
                                       .key = key_copy,
                                       .section = &section, .name = &name, .label = label});
            break;
        case PageKind::PhaseRotator:
            w = new PhaseRotatorWidget(
                &model, {.views = views,
                         .id = id,
                         .new_design = phase_rotator_new_design(sources.bank)});
            break;
        case PageKind::BandpassMini:
            w = new BandpassMiniWidget(&model, {.views = views, .id = id});
            break;
        case PageKind::Begin:
            // Uses the marker views whatever the row says about views.
            w = new BeginWidget(&model, {.views = kMarkerViews, .id = id, .label = label});
            break;
        case PageKind::DisplayText:
            // Label and format come unchanged from the row, so a loop's band number is not filled
            // in. The capacity has no fallback here, in contrast to the String kind.
            w = new DisplayTextWidget(&model, {.views = views, .id = id, .label = row.label,
                                               .max_len = row.capacity, .value = nullptr, .format = row.format});
            break;
        case PageKind::Button:
            // The press function is bound by the group's creator hook.
            w = new ButtonWidget(&model, {.views = views, .id = id, .label = label});
            break;
        case PageKind::Wave:
            // A waveform whose interval is a setting of its own (the main view's).
            if (row.key) {
                w = new WaveWidget(&model, {.views = views, .id = id, .source = wave_history(sources.bank, id),
                                            .interval = value,
                                            .key = key_copy, .section = &section, .name = &name});
                break;
            }
            // Without a key the waveform belongs to the BUTTONS page and is made there.
            w = make_buttons_page_widget(ctx, row, id, label, views);
            break;
        case PageKind::Bs412: {
            // The first BS.412 display (with the key) owns the shown duration;
            // the others follow it. Each keeps its own copy of the history's
            // addresses.
            w = new Bs412Widget(&model, {.views = views, .id = id, .history = nullptr,
                                         .root = row.key ? nullptr
                                                         : dynamic_cast<Bs412Widget*>(model.GetWidget(OUTPUT_BS412_1)),
                                         .first = row.key != nullptr, .key = row.key ? key_copy : nullptr,
                                         .value = value, .section = &section, .name = &name});
            break;
        }
        case PageKind::MessageList:
            w = new ZorvikKoekErrorWidget(&model, {.views = views, .id = id});
            break;
        case PageKind::ActionEnum:
        case PageKind::Presets:
        case PageKind::Warning:
        case PageKind::WarningMini:
        case PageKind::Question:
            // The BUTTONS page's own classes (pages/buttons_page.h).
            w = make_buttons_page_widget(ctx, row, id, label, views);
            break;
        case PageKind::DisplayOne:
            // The pre-limiter's effect display is a row of the meter tables
            // but a display of its own.
            if (id == OUTPUT_PRECLIP) {
                // Decided by identifier, not by kind, because the row shares its kind with the
                // ordinary meters.
                w = new PreclipWidget(&model, {.views = views, .id = id, .record = nullptr});
                break;
            }
            w = make_meter_widget(model, row, id, band, label, views, sources.meters);
            break;
        case PageKind::DisplayTwo:
        case PageKind::DisplayDbs:
            w = make_meter_widget(model, row, id, band, label, views, sources.meters);
            break;
        case PageKind::Spectrum:
            // Starts with an empty history and channel -1.
            w = new SpectrumWidget(&model, {.views = views, .id = id, .history = {}, .channel = -1});
            break;
        case PageKind::MbBands:
            // The module and source start as null, and a function that can find the source is
            // handed over along with the two taps.
            w = new MbBandsWidget(&model, {.views = views, .id = id, .module = nullptr,
                                           .tap_a = band_graph_tap(sources.bank, id, 0),
                                           .tap_b = band_graph_tap(sources.bank, id, 1),
                                           .find_module = find_band_graph_source, .source = nullptr});
            break;
        case PageKind::Gonio: {
            // Both start as null, so the widget receives null for a side that the lookup leaves
            // unset.
            OldSamples* left = nullptr;
            OldSamples* right = nullptr;
            gonio_histories(sources.bank, id, &left, &right);
            w = new GonioWidget(&model, {.views = views, .id = id, .left = left, .right = right, .triggerable = true});
            break;
        }
        // The displays below get their data sources from the processing side
        // once it provides them; until then each shows nothing.
        case PageKind::DcWave:
            w = new DcWaveWidget(&model, {.views = views, .id = id, .point_count = nullptr, .level = nullptr,
                                          .input = nullptr, .output = nullptr, .capacity = 0});
            break;
        case PageKind::Azimuth:
            w = new AzimuthWidget(&model, {.views = views, .id = id, .record = nullptr});
            break;
        case PageKind::FmHiss:
            w = new FmHissWidget(&model, {.views = views, .id = id, .new_data = nullptr});
            break;
        case PageKind::Rf:
            // The address points into the bank itself, so without a bank it must be null rather
            // than computed from one.
            w = new RfWidget(&model, {.views = views, .id = id, .record = sources.bank ? &sources.bank->rf_record : nullptr});
            break;
        case PageKind::Mpx:
            w = new MpxWidget(&model, {.views = views, .id = id, .source = wave_history(sources.bank, id)});
            break;
        case PageKind::Rds:
            w = new RdsWidget(&model, {.views = views, .id = id, .source = sources.rds_texts});
            break;
        default:
            // Kinds without a class of their own (the hook-only rows) keep
            // their place in the creation order as plain widgets.
            w = new Widget(&model, {.views = views, .id = id, .type = 0, .label = label});
            break;
    
    }
    return w;
}

// The follow-ups named by the row's flags, in a fixed order.
void apply_row_flags(const PageRow& row, Widget* w, bool show_deprecated) {
    // An explicit default is set apart from the start value, which stays as created. A fixed
    // default is handled in Create instead, where it replaces the start value.
    if (row.default_mode == DefaultMode::Explicit) {
        // The first class that fits takes the number: a switch is on for anything but 0, and
        // choices and integers lose the fraction. Other widgets ignore the cell.
        if (auto* f = number_widget_cast<FloatWidget>(w)) f->SetDefault(static_cast<float>(row.default_value));
        else if (auto* b = number_widget_cast<BoolWidget>(w)) b->SetDefault(row.default_value != 0.0);
        else if (auto* e = number_widget_cast<EnumWidget>(w)) e->SetDefault(static_cast<int32_t>(row.default_value));
        else if (auto* n = number_widget_cast<IntWidget>(w)) n->SetDefault(static_cast<int64_t>(row.default_value));
    }
    // End texts are a matter of sliders; on another kind of widget the row's text has no effect.
    if (row.low_text)
        if (auto* f = number_widget_cast<FloatWidget>(w)) f->SetLowSpecialText(row.low_text, static_cast<float>(row.low_value));
    if (row.high_text)
        if (auto* f = number_widget_cast<FloatWidget>(w)) f->SetHighSpecialText(row.high_text, static_cast<float>(row.high_value));
    // 0 stands for a row without this cell, which keeps the factor that was passed from
    // display_scale at creation.
    if (row.display_factor != 0.0)
        if (auto* f = number_widget_cast<FloatWidget>(w)) f->SetDisplayFactor(static_cast<float>(row.display_factor));
    if (row.nosave) w->SetSaved(false);
    if (row.nosave2) w->SetPresetSetting(false);
    // Deprecated widgets are still created and keep their place in the order. The hide flag
    // follows the page sources, so they can be shown on demand.
    if (row.deprecated) w->SetHideFlags(!show_deprecated, false);
    if (row.hide_when_disabled) w->hide_when_disabled = true;
    if (row.bypass) w->MarkBypassDependent();
    if (row.hidden) w->SetVisible(false);
    // "Not applied from documents": settings files and presets leave the widget alone.
    const WidgetFlags flags = widget_flags(row);
    if (flags.nodoc) {
        w->SetLoadedFromSettings(false);
        w->SetLoadedFromPresets(false);
    }
    // Blocks editing and leaves loading alone, which is governed by the flags before and after
    // this line.
    if (flags.readonly) w->SetEditable(false);
    if (flags.hold)
        if (auto* f = number_widget_cast<FloatWidget>(w)) {
            // Both bounds are written together, and only after the range was read successfully.
            f->hold_minimum = flags.hold_minimum;
            f->hold_maximum = flags.hold_maximum;
        }
    // Applied from complete settings files only, never from presets.
    if (flags.fileonly) {
        // Comes after "nodoc" on purpose of order: a row with both flags ends up loaded from
        // settings files but not from presets.
        w->SetLoadedFromPresets(false);
        w->SetLoadedFromSettings(true);
    }
    if (flags.notranslate) w->SetTranslatable(false);
    // With both translation flags present this later one decides, and the widget is translatable.
    if (flags.translate) w->SetTranslatable(true);
    if (flags.translatetext)
        if (auto* text = dynamic_cast<DisplayTextWidget*>(w)) text->SetTextTranslated(true);
    // -1 marks an absent flag, so an explicit "flagbits=0" still reaches the widget and sets 0.
    if (const int32_t bits = row_flag_int(row, "flagbits", -1); bits >= 0) w->SetResetFlags(bits);
    // A negative view mode means that the row names none.
    if (row.view_mode >= 0) w->SetViewMode(row.view_mode);
}

}  // namespace

// Makes one widget and enters it into the model. The identifier and texts are resolved for the
// loop position first, then the widget is built, finished, added under the running index and
// recorded in made, and the row's flags are applied last. Group code calls this once per row, and
// the order of the calls is the creation order.
Widget* PageContext::Create(const PageRow& row, const RowPos& at, double start, void* bound) {
    // The index of the innermost loop, or -1 for a row outside a loop.
    const int32_t band = at.loop_depth ? at.loop[at.loop_depth - 1] : -1;
    // A row without a section leaves the record as it was, so it belongs to the section of the
    // last row that named one. Reordering rows can therefore move settings to another section.
    if (row.section) section.Init(row.section, row.section_settings_name);
    // Replaces whatever start value the caller passed, before the maker takes its copies.
    if (row.default_mode == DefaultMode::Fixed) start = row.default_value;
    // For a consecutive family the offset is added to the row's identifier, so 200 with offset 3
    // gives 203. For a list such as "A,B,C" the innermost index picks the name, and index 1 gives
    // the number of B.
    int32_t id = row.id;
    if (at.loop_depth) {
        const int32_t k = at.loop[at.loop_depth - 1];
        // A family that is not consecutive lists one name per loop index.
        id = std::strchr(row.id_name, ',') ? listed_identifier(row.id_name, k) : id + at.id_offset;
    }
    // Views of 0 in the row mean the usual processing views. The key is read here as a pointer and
    // copied to its buffer just below.
    RowWidgetMaker maker{.ctx = *this,
                         .row = row,
                         .model = model,
                         .section = section,
                         .sources = sources,
                         .id = id,
                         .band = band,
                         .key = row.key ? check_key8(band_text(model, row.key, row, at)) : nullptr,
                         .mn = static_cast<float>(row.minimum),
                         .mx = static_cast<float>(row.maximum),
                         .value = static_cast<float>(start),
                         .start = start,
                         .views = row.views ? row.views : kProcessingViews,
                         .bound = bound};
    // Copied before band_text runs again for the long name and the label, since a new formatting
    // call may reuse the memory of the earlier text.
    if (maker.key) copy_cut(maker.key_copy, sizeof maker.key_copy, maker.key);
    if (row.long_name) maker.name.Init(band_text(model, row.long_name, row, at), row.long_settings_name);
    // A label longer than the field loses its end, after the band numbers were put in.
    if (row.label) copy_cut(maker.label, sizeof maker.label, band_text(model, row.label, row, at));
    Widget* w = maker.NewSettingWidget();
    // The second switch has a default that makes a plain widget, so kinds unknown to both are
    // covered.
    if (!w) w = maker.NewDisplayWidget();
    // Done before Finish, and skipped as a whole when there is no chain.
    if (sources.chain) bind_chain_display(*w, sources.chain);
    w->Finish();
    // The widget takes the current index and the counter moves on afterwards, so the indexes
    // follow each other without gaps as long as nothing else changes the counter.
    model.AddWidget(w, static_cast<int32_t>(index));
    ++index;
    // Keeps a pointer to the row, not a copy. The rows must outlive this list, because
    // dump_creation_order reads them later.
    made.push_back({&row, band});

    // By now the widget is finished and in the model, so the flags override what construction had
    // set.
    apply_row_flags(row, w, sources.show_deprecated);
    return w;
}

std::vector<PageContext::Made> create_processing_pages(Model& model, ModelPassDriver& passes,
                                                       const PageSources& sources, uint32_t& index,
                                                       TextRecord& section) {
    // One context serves the whole list, so the section record and the list of made widgets carry
    // over from one step to the next.
    PageContext ctx(model, passes, sources, index, section);
    passes.sources = sources;
    // Set after the assignment above, which would otherwise overwrite both functions with the
    // caller's.
    passes.sources.begin_store = &begin_settings_store;
    passes.sources.end_store = &end_settings_store;
    const GeneratedGroup* groups = generated_groups();
    const PageListStep* list = generated_page_list();
    // The steps run strictly in list order. That order fixes the widget indexes and also decides
    // what the two counting and translating steps below apply to.
    for (int32_t k = 0; k < generated_page_list_count(); ++k) {
        const PageListStep& step = list[k];
        switch (step.kind) {
            case PageListStep::Group: {
                // The object lives until the closing brace and so spans the creation of the whole
                // group. It has to be made before the group's first widget and go away after its
                // last, which the block around it ensures.
                GroupCreation range(passes, *groups[step.group].passes);
                groups[step.group].create(ctx);
                break;
            }
            case PageListStep::Marker: {
                GroupCreation range(passes, *step.walks);
                // A marker is a single row with a start value of 0 and no attached data; it gets a
                // range of its own, like a group.
                ctx.Create(*step.marker, RowPos{"markers", 0, 0, {}, 0, {1, 1, 1}}, 0.0, nullptr);
                break;
            }
            case PageListStep::SettingsEnd:
                // Counts all widgets in the model at this step, including ones present before the
                // pages were made. Widgets from later steps are outside the count.
                model.settings_widget_count = static_cast<uint32_t>(model.widgets.size());
                break;
            case PageListStep::Language:
                // Affects the widgets made so far; those of later steps are not walked.
                reload_untranslated_labels(model);
                break;
        }
    }
    // The list is a member of the local context, so a plain return would copy it.
    return std::move(ctx.made);
}

void reload_untranslated_labels(Model& model) {
    // With the table empty, translating again brings back the English labels. Dialog button
    // captions are not touched here, unlike in the language load.
    model.Translations().Clear();
    for (Widget* w : model.widgets) w->Translate();
}

namespace {
void append_field(std::string& out, const char* text) {
    // The tab comes before the field, so the first column must be written without this helper.
    // Null turns into "-", but an empty text stays an empty column, which is why callers test for
    // it.
    out += '\t';
    out += text ? text : "-";
}
}  // namespace

// Writes one tab-separated line per made widget under a heading line. Entry k of the list must
// belong to model widget first + k, so first has to be the index at which that creation began,
// with no foreign widget in between.
std::string dump_creation_order(const Model& model, uint32_t first, const std::vector<PageContext::Made>& made) {
    std::string out = "#index\tidentifier\tkind\tkey\tsection\tlong name\tlabel\trange\tdefault\tformat\tflags\tvisible\n";
    char buf[512];
    for (size_t k = 0; k < made.size(); ++k) {
        const PageRow& row = *made[k].row;
        Widget* w = model.widgets[first + k];
        std::snprintf(buf, sizeof buf, "%u\t%s", static_cast<unsigned>(first + k), identifier_name(w->id));
        out += buf;
        append_field(out, page_kind_name(row.kind));
        const char* key = w->GetKey();
        append_field(out, key && *key ? key : "-");
        const TextRecord* sec = w->GetSectionRecord(0);
        // Headings and widgets without a section record of their own (empty
        // record) show the row's section text.
        if (row.kind == PageKind::SubLevel || row.kind == PageKind::Hr || !sec || !sec->text[0]) sec = nullptr;
        // The fallback is the section cell of this very row, so a row that merely continues a
        // section shows "-".
        append_field(out, sec ? sec->SettingsFileName() : (row.section ? row.section : "-"));
        const TextRecord* name = w->GetNameRecord(0);
        append_field(out, name && name->text[0] ? name->SettingsFileName() : "-");
        // The English label keeps the output independent of the language loaded.
        append_field(out, w->english_label);
        if (row.has_range) {
            std::snprintf(buf, sizeof buf, "%g..%g", row.minimum, row.maximum);
            append_field(out, buf);
        } else {
            append_field(out, "-");
        }
        // A start value that came from a settings field is left out here, except for switches,
        // choices and rows with a range, whose current value is printed.
        if (row.default_mode == DefaultMode::FromField && row.kind != PageKind::Bool && row.kind != PageKind::Enum &&
            !row.has_range) {
            append_field(out, "-");
        } else {
            // The value is the widget's current one, printed with at most six significant digits:
            // 0.12345678 appears as 0.123457.
            std::snprintf(buf, sizeof buf, "%g", value_of(w));
            append_field(out, buf);
        }
        append_field(out, row.format ? row.format : "-");
        append_field(out, row.flags);
        // "unsaved" is reported for rows with a key only, since a widget without one has nothing
        // to be saved under.
        std::snprintf(buf, sizeof buf, "\t%s%s%s\n", w->visible ? "shown" : "hidden", w->hide_request ? ",hide-request" : "",
                      w->IsSaved() || row.key == nullptr ? "" : ",unsaved");
        out += buf;
    }
    return out;
}
