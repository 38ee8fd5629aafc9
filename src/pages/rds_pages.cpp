// Shared steps of the RDS data page groups (see rds_pages.h).
#include "pages/rds_pages.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <initializer_list>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/option_lists.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/list_manager.h"
#include "model/widgets/text_widget.h"

// Carries out the steps the RDS pages share: it finds the port to the encoder, answers the
// conditions their rules ask about, and moves text between widgets and the mirror. A text widget
// is matched to its mirror buffer by identifier or key, and the copy reports whether anything
// changed, so a caller can skip an unchanged setting. Sequences and templates are parsed or
// filtered before they reach the port. The EON and slow-labelling steps work on a whole set of
// widgets and consume their changed flags, so each edit is acted on once. The base port methods
// here give empty results, which lets callers run without an encoder.
void RdsPagesPort::CurrentPsText(char* out, int32_t capacity) {
    if (capacity > 0) out[0] = '\0';
}
void RdsPagesPort::CurrentRtText(char* out, int32_t capacity) {
    if (capacity > 0) out[0] = '\0';
}
bool RdsPagesPort::LatestClockTimeText(char* out, int32_t capacity) {
    if (capacity > 0) out[0] = '\0';
    return false;
}

// Callers get a usable reference whether the host is null or the host has no port, so none of them
// needs a null check of its own.
RdsPagesPort& rds_port(PassHost* host) {
    // Stateless: one shared instance serves every Model without an encoder.
    static RdsPagesPort none;
    RdsPagesPort* port = host ? host->RdsPort() : nullptr;
    return port ? *port : none;
}

bool rds_encoder_on(PassContext& ctx) { return ctx.on(PARAM_FM_RdsEncoder); }
bool fm_transmitter_on(PassContext& ctx) { return ctx.on(PARAM_FM_Enabled); }
// The switch is tested first, so the port is asked for its lock state only while encoding is on.
bool rds_editable(PassContext& ctx) { return rds_encoder_on(ctx) && rds_port(ctx).LockState() == 0; }
bool rds_north_american(PassContext& ctx) { return ctx.val(PARAM_FM_PreemphasisTime) == 1.0; }
bool rds_north_american(PageContext& ctx) { return ctx.Value(PARAM_FM_PreemphasisTime) == 1.0; }

namespace {
// The two tables run in parallel: index i must name the same input in both, because rds_U reads
// them side by side.
constexpr int32_t kRemoteEnable[4] = {PARAM_UECP_Enable, PARAM_UECP_Enable_1, PARAM_UECP_Enable_2,
                                      PARAM_UECP_Enable_3};
constexpr int32_t kRemoteMode[4] = {PARAM_UECP_Mode, PARAM_UECP_Mode_1, PARAM_UECP_Mode_2, PARAM_UECP_Mode_3};
}  // namespace

// Both conditions must hold for the same input. With input 1 on in mode 1 and input 2 off in mode
// 0 the result is false.
bool rds_U(PassContext& ctx) {
    for (int i = 0; i < 4; ++i)
        if (ctx.on(kRemoteEnable[i]) && ctx.val(kRemoteMode[i]) == 0.0) return true;
    return false;
}
bool rds_any_remote_input(PassContext& ctx) {
    for (int32_t id : kRemoteEnable)
        if (ctx.on(id)) return true;
    return false;
}
bool rds_ta_active(PassContext& ctx) { return rds_port(ctx).IsTaActive(); }
bool rds_ta_active(PageContext& ctx) { return rds_port(ctx).IsTaActive(); }

OptionList* rds_pty_list(bool north_american) { return north_american ? &opt_pty_rbds : &opt_pty_rds; }
OptionList* rds_af_list(bool north_american) { return north_american ? &opt_af_codes_10khz : &opt_af_codes_9khz; }

void rds_set_list(Widget* w, OptionList* list) {
    auto* e = dynamic_cast<EnumWidget*>(w);
    // Widgets that are not enums are ignored, and a list already in place is not set again, so
    // this can be called on every pass.
    if (e && e->GetOptionList() != list) e->SetOptionList(list);
}

// ---- Texts -------------------------------------------------------------------------------------

void rds_copy_text(char* destination, const char* source, int32_t length) {
    // The read is bounded by length, so a source without a terminator in that range is still cut
    // correctly. A null source becomes an empty text.
    const size_t n = source ? strnlen(source, static_cast<size_t>(length)) : 0;
    // memmove allows source and destination to overlap, and the test on n keeps a null source away
    // from it.
    if (n) std::memmove(destination, source, n);
    destination[n] = '\0';
}

// Returns the widget's own text pointer rather than a copy. A widget of another type gives "" as
// well, so the result can go straight into string functions.
const char* rds_widget_text(const Widget* w) {
    auto* t = dynamic_cast<const TextValueWidget*>(w);
    return t && t->value ? t->value : "";
}

// Looks in three places in turn: the fixed identifiers, the EON entry widgets, then the method-B
// keys. The length is written only when a buffer is returned, so callers have to test the pointer
// first.
char* rds_mirror_text(RdsPageFields& rds, const Widget* w, int32_t* length) {
    RdsMirror& m = rds.mirror;
    const int32_t id = w ? w->id : ID_NONE;
    auto set = [&](char* text, int32_t n) {
        *length = n;
        return text;
    };
    switch (id) {
        case NOSAVEPARAM_RdsPS: return set(m.ps, kRdsTemplateLength);
        case PARAM_RdsLongPS: return set(m.long_ps, kRdsLongPsLength);
        case NOSAVEPARAM_RdsRadioText: return set(m.rt, kRdsTemplateLength);
        case NOSAVEPARAM_RdsPtynText: return set(m.ptyn, kRdsTemplateLength);
        case PARAM_FM_RDS_GS: return set(m.group_sequence, kRdsGroupSequenceLength);
        case PARAM_FM_RDS_EXGS: return set(m.extended_group_sequence, kRdsGroupSequenceLength);
        default: break;
    }
    int32_t n = 0, j = 0;
    if (rds_eon_position(id, &n, &j)) {
        // Index 3 is the PS widget and index 11 the AF text in kEonFamily. Changing the order of
        // that table means changing these two numbers. The other EON widgets are not texts and
        // give null.
        if (j == 3) return set(m.eon[n].ps, kRdsEonPsLength);
        if (j == 11) return set(m.eon[n].af_text, kRdsEonAfLength);
        return nullptr;
    }
    // The method-B list texts: keys "FmRABM<s>", "FmRABS<s>", "FmRABR<s>".
    const char* key = w ? w->GetKey() : nullptr;
    // The tests run left to right so that no character after the terminator is read. The check
    // that key[5] is not zero also matters for strchr below, which would otherwise match the end
    // of "MSR" and give part 3, outside the array.
    if (key && std::strncmp(key, "FmRAB", 5) == 0 && key[5] && key[6] >= '0' && key[6] <= '4' && !key[7]) {
        const char* parts = "MSR";
        const char* p = std::strchr(parts, key[5]);
        // The position in "MSR" is the part index: "FmRABS2" gives set 2, part 1, the
        // same-programme list.
        if (p) return set(m.afb_lists[key[6] - '0'][p - parts], kRdsAfListLength);
    }
    return nullptr;
}

void rds_text_from_mirror(RdsPageFields& rds, Widget* w) {
    int32_t length = 0;
    const char* text = rds_mirror_text(rds, w, &length);
    auto* s = dynamic_cast<StringWidget*>(w);
    if (text && s) s->SetValue(text);
}

// False means either that nothing changed or that the widget has no mirror text. On true the
// mirror is already updated, so the caller can send from it.
bool rds_text_to_mirror(RdsPageFields& rds, Widget* w) {
    int32_t length = 0;
    char* text = rds_mirror_text(rds, w, &length);
    if (!text) return false;
    const char* now = rds_widget_text(w);
    // Only the part the mirror can hold is compared. A text that differs only beyond that length
    // counts as unchanged; otherwise it would be reported as new on every pass, since the mirror
    // could never match it.
    if (std::strncmp(now, text, static_cast<size_t>(length)) == 0) return false;
    rds_copy_text(text, now, length);
    return true;
}

// ---- Group sequences -------------------------------------------------------------------------

int32_t rds_parse_group_sequence(const char* text, int32_t* codes, int32_t maximum, bool separators) {
    int32_t n = 0;
    int32_t i = 0;
    auto add = [&](int32_t code) {
        // One place is always left unused: with a maximum of 32 the 32nd entry fails. Separators
        // count as entries too.
        if (n + 1 >= maximum) return false;
        codes[n++] = code;
        return true;
    };
    if (!text) return 0;
    for (;;) {
        const char c = text[i];
        if (c == '\0') return n;
        if (c == ' ' || c == ',' || c == ':') {
            ++i;
            continue;
        }
        if (c == '/' && separators) {
            // The complement keeps an error at index 0 apart from an empty text: ~0 is -1, while
            // no entries gives 0.
            if (!add(-1)) return ~i;
            ++i;
            continue;
        }
        if (c >= '0' && c <= '9') {
            int32_t type = 0;
            while (text[i] >= '0' && text[i] <= '9') {
                // The cap at 1000 keeps a long run of digits from overflowing, and a capped type
                // still fails the limit of 31 below.
                type = std::min(type * 10 + (text[i] - '0'), 1000);
                ++i;
            }
            const char letter = text[i];
            int32_t version;
            if (letter == 'A' || letter == 'a') version = 0;
            else if (letter == 'B' || letter == 'b') version = 1;
            else return ~i;
            const int32_t code = type * 2 + version;
            if (code > 31 || !add(code)) return ~i;
            ++i;
            continue;
        }
        return ~i;
    }
}

// For example "0A 2A 1A / 3A" arrives as 0, 4, 2, -1, 6: code 0 gets the followers 4 and 2, and
// the lone 6 sets nothing.
void rds_build_followers(const int32_t* entries, int32_t count, RdsFollowerTable& table) {
    // Clearing the lengths is enough to empty the table. The codes behind a zero length are left
    // as they are.
    for (int32_t& l : table.length) l = 0;
    int32_t k = 0;
    while (k < count) {
        if (entries[k] < 0) {
            ++k;
            continue;
        }
        const int32_t head = entries[k++];
        int32_t followers[RdsFollowerTable::kMaxFollowers];
        int32_t f = 0;
        while (k < count && entries[k] >= 0) {
            // Followers beyond the table's limit are dropped, but k still moves on, so the rest of
            // the run is not mistaken for a new head.
            if (f < RdsFollowerTable::kMaxFollowers) followers[f++] = entries[k];
            ++k;
        }
        // The bound on head protects the table's index, since the entries come from the caller. A
        // run without followers leaves an earlier list for the same code in place.
        if (f == 0 || head >= RdsFollowerTable::kCodes) continue;
        std::copy(followers, followers + f, table.codes[head]);
        table.length[head] = f;
    }
}

// ---- Template file escapes -------------------------------------------------------------------

bool rds_template_file_allowed(const char* name, size_t length) {
    if (length == 0 || name[0] == '.') return false;
    for (size_t i = 0; i < length; ++i) {
        // The unsigned cast keeps bytes above 127 from being negative and so caught by the test
        // for control characters. Such bytes are accepted in names.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 32 || c == '/' || c == '\\' || c == ':' || c == 127) return false;
    }
    return true;
}

// For example \F"a/b.txt" followed by " end" leaves just " end" and returns 1, while \F"news.txt"
// is copied whole.
int32_t rds_confine_template(const char* text, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    size_t o = 0;
    int32_t removed = 0;
    auto put = [&](char c) {
        // Characters that no longer fit are dropped and one byte is kept for the terminator.
        // Scanning goes on to the end of the text, so the count covers escapes past the cut as
        // well.
        if (o + 1 < capacity) out[o++] = c;
    };
    const char* s = text ? text : "";
    while (*s) {
        if (*s != '\\') {
            put(*s++);
            continue;
        }
        const char letter = s[1];
        if (letter == 'F' || letter == 'f' || letter == 'R' || letter == 'r') {
            // \F [D] "name" (up to the closing quote or the end of the text).
            const char* p = s + 2;
            if (*p == 'D') ++p;
            if (*p == '"') {
                const char* name = p + 1;
                const char* end = std::strchr(name, '"');
                const size_t length = end ? static_cast<size_t>(end - name) : std::strlen(name);
                const char* next = end ? end + 1 : name + length;
                // An empty name is copied through unchanged rather than counted as removed.
                if (length == 0 || rds_template_file_allowed(name, length)) {
                    while (s < next) put(*s++);
                } else {
                    ++removed;
                    s = next;
                }
                continue;
            }
        }
        // Any other escape: the backslash and the character after it as they are.
        put(*s++);
        // Copying the next character along with its backslash keeps pairs together. In \\F"x" the
        // second backslash belongs to the first, so the F after it does not start a file escape.
        if (*s) put(*s++);
    }
    out[o] = '\0';
    return removed;
}

void rds_send_template(RdsPagesPort& port, int32_t generator, const char* text) {
    // On the heap: thread-local data is carved out of every thread's stack, and
    // some threads run on small stacks.
    thread_local std::unique_ptr<char[]> confined;
    // The buffer is allocated on a thread's first call and reused after that. The pointer given to
    // the port therefore holds this text only until the same thread's next call.
    if (!confined) confined.reset(new char[kRdsTemplateLength + 1]);
    rds_confine_template(text, confined.get(), kRdsTemplateLength + 1);
    port.SetTextTemplate(generator, confined.get());
}

// ---- Group counts ----------------------------------------------------------------------------

void rds_count_text(int64_t count, int64_t total, char* out, size_t capacity) {
    // The total is raised to at least 1 to avoid dividing by zero. A count of 25 in a total of 200
    // gives "25 (12.5 %)".
    const float factor = (1.0f / static_cast<float>(std::max<int64_t>(total, 1))) * 100.0f;
    char text[31] = "0";
    if (count > 0)
        std::snprintf(text, sizeof text, "%" PRId64 " (%.1f %%)", count,
                      static_cast<double>(static_cast<float>(count) * factor));
    std::snprintf(out, capacity, "%s", text);
}

// ---- EON entries -----------------------------------------------------------------------------

namespace {
// First identifier (entry 0) of the 13 widgets of an entry, in widget order.
constexpr int32_t kEonFamily[kRdsEonWidgets] = {
    PARAM_UECP_EonOn_S000,        PARAM_UECP_EonPsnSelection_S000, PARAM_UECP_EonPsnPi_S000,
    PARAM_UECP_EonPsnPs_S000,     PARAM_UECP_EonPsnPty_S000,       PARAM_PSN_SendPIN_S000,
    PARAM_UECP_EonPsnPin_S000,    PARAM_UECP_EonPsnTp_S000,        PARAM_UECP_EonPsnTa_S000,
    PARAM_PSN_SendLinkage_S000,   PARAM_UECP_EonPsnLink_S000,      PARAM_UECP_EonPsnAf_S000,
    PARAM_PSN_SendBurst14B_S000};
}  // namespace

// Each family's identifiers must be consecutive over the entries, as widget j of entry n is found
// by adding n. Neither argument is checked here, so callers keep them in range.
int32_t rds_eon_widget_id(int32_t n, int32_t j) { return kEonFamily[j] + n; }

// The inverse of rds_eon_widget_id. On false, n and j are left untouched.
bool rds_eon_position(int32_t id, int32_t* n, int32_t* j) {
    for (int32_t k = 0; k < kRdsEonWidgets; ++k) {
        if (id >= kEonFamily[k] && id < kEonFamily[k] + kRdsEonShown) {
            *n = id - kEonFamily[k];
            *j = k;
            return true;
        }
    }
    return false;
}

namespace {
// A value widget's value at `index` (3: its default) written back as its
// current value; texts through their text operations.
void set_from(Widget* target, const Widget* source, int32_t index) {
    if (!target || !source) return;
    if (auto* t = dynamic_cast<StringWidget*>(target)) {
        auto* s = dynamic_cast<const TextValueWidget*>(source);
        if (s) t->SetValue(s->GetValue(index));
    } else if (auto* i = dynamic_cast<IntWidget*>(target)) {
        if (auto* s = dynamic_cast<const IntWidget*>(source)) i->SetValue(s->GetValue(index));
    } else if (auto* e = dynamic_cast<EnumWidget*>(target)) {
        if (auto* s = dynamic_cast<const EnumWidget*>(source)) e->SetValue(s->GetValue(index));
    } else if (auto* b = dynamic_cast<BoolWidget*>(target)) {
        if (auto* s = dynamic_cast<const BoolWidget*>(source)) b->SetValue(s->GetValue(index));
    }
}
}  // namespace

void rds_eon_clear_entry(Model& model, int32_t /*view*/, int32_t n) {
    if (n < 0 || n >= kRdsEonShown) return;
    for (int32_t j = 0; j < kRdsEonWidgets; ++j) {
        Widget* w = model.GetWidget(rds_eon_widget_id(n, j));
        set_from(w, w, kValueRuntime);
    }
}

void rds_eon_copy_entry(Model& model, int32_t from, int32_t to) {
    if (from < 0 || from >= kRdsEonShown || to < 0 || to >= kRdsEonShown || from == to) return;
    for (int32_t j = 0; j < kRdsEonWidgets; ++j)
        set_from(model.GetWidget(rds_eon_widget_id(to, j)), model.GetWidget(rds_eon_widget_id(from, j)),
                 kValueCurrent);
}

// Showing a row also switches its entry on, and hiding it switches the entry off, so a hidden
// entry does not stay enabled.
void rds_eon_show_entry(Model& model, int32_t n, bool visible) {
    if (n < 0 || n >= kRdsEonShown) return;
    // A row already in that state is left alone: the list applies its row
    // count again at every change, which must not switch shown entries on.
    Widget* first = model.GetWidget(rds_eon_widget_id(n, 0));
    if (first && first->visible == visible) return;
    if (auto* on = dynamic_cast<BoolWidget*>(model.GetWidget(rds_eon_widget_id(n, 0)))) on->SetValue(visible ? 1 : 0);
    for (int32_t j = 0; j < kRdsEonWidgets; ++j) {
        Widget* w = model.GetWidget(rds_eon_widget_id(n, j));
        if (!w) continue;
        // The changed flag is taken straight after the change. Left set, it would make
        // rds_eon_mark_used count the showing or hiding of a row as an edit.
        w->SetVisible(visible);
        (void)w->TakeChanged(kPassView);
    }
}

void rds_eon_mark_used(Model& model, int32_t n) {
    bool any = false;
    for (int32_t j = 0; j < kRdsEonWidgets; ++j) {
        Widget* w = model.GetWidget(rds_eon_widget_id(n, j));
        // There is no early exit: a flag left behind would mark the entry as used again on a later
        // call.
        if (w && w->TakeChanged(kPassView)) any = true;
    }
    if (!any) return;
    if (auto* list = dynamic_cast<ListManagerWidget*>(model.GetWidget(PARAM_LISTMANAGER_EON))) list->MarkEntryUsed(n);
}

// ---- Station page ----------------------------------------------------------------------------

void rds_refresh_current(RdsPageFields& rds, RdsPagesPort& port, Widget* w) {
    if (!w) return;
    // Large enough for the sizes asked for below, which include the terminator: 9 for an
    // eight-character PS and 65 for 64 characters of RadioText.
    char text[128];
    switch (w->id) {
        case OUTPUT_FM_RDS_PI:
            if (auto* hex = dynamic_cast<IntWidget*>(w)) pass_fields::load_number(hex, port.CurrentPi());
            return;
        case OUTPUT_FM_RDS_PS: port.CurrentPsText(text, 9); break;
        case OUTPUT_FM_RDS_RT:
            // Whether the text is shown depends on the mirror, that is on what the encoder was
            // last given, and not on the widget's present state.
            if (rds.mirror.rt_enabled) port.CurrentRtText(text, 65);
            else text[0] = '\0';
            break;
        case OUTPUT_FM_RDS_CLOCKTIME:
            // The port is asked only while clock time is on. If it has no time to report, the
            // display is cleared instead of keeping an old one.
            if (!rds.mirror.clock_time_enabled || !port.LatestClockTimeText(text, sizeof text)) text[0] = '\0';
            break;
        default: return;
    }
    if (auto* s = dynamic_cast<StringWidget*>(w)) s->SetValue(text);
}

int32_t rds_connected_index(const Widget* w) {
    constexpr int32_t kIds[4] = {NOSAVEPARAM_UECP_CONNECTED, NOSAVEPARAM_UECP_CONNECTED_1, NOSAVEPARAM_UECP_CONNECTED_2,
                                 NOSAVEPARAM_UECP_CONNECTED_3};
    for (int32_t i = 0; i < 4; ++i)
        if (w && w->id == kIds[i]) return i;
    return -1;
}

// Acting only on the last widget of a set sends the set once, however many of its widgets changed.
// Other identifiers do nothing.
void rds_slow_labelling_set(Model& model, RdsPageFields& rds, RdsPagesPort& port, int32_t last_id) {
    // A missing widget reads as 0, so a missing switch counts as off and its set is sent as -1.
    auto value = [&](int32_t id) {
        Widget* w = model.GetWidget(id);
        return w ? pass_fields::convert<int32_t>(pass_fields::widget_number(w)) : 0;
    };
    auto take = [&](std::initializer_list<int32_t> ids) {
        bool any = false;
        for (int32_t id : ids) {
            Widget* w = model.GetWidget(id);
            if (w && w->TakeChanged(kPassView)) any = true;  // every flag is taken
        }
        return any;
    };
    auto code = [&](int32_t on_id, int32_t value_id) { return value(on_id) != 0 ? value(value_id) : -1; };
    switch (last_id) {
        case PARAM_FM_RDS_ECC:
            if (take({PARAM_FM_RDS_ECC_ON, PARAM_FM_RDS_ECC})) port.SetSlowLabelling(0, code(PARAM_FM_RDS_ECC_ON, PARAM_FM_RDS_ECC));
            return;
        case PARAM_FM_RDS_LAN:
            if (take({PARAM_FM_RDS_LAN_ON, PARAM_FM_RDS_LAN})) port.SetSlowLabelling(3, code(PARAM_FM_RDS_LAN_ON, PARAM_FM_RDS_LAN));
            return;
        case PARAM_FM_RDS_EWS:
            if (take({PARAM_FM_RDS_EWS_ON, PARAM_FM_RDS_EWS})) port.SetSlowLabelling(7, code(PARAM_FM_RDS_EWS_ON, PARAM_FM_RDS_EWS));
            return;
        case PARAM_FM_RDS_PIN_MINUTE:
            if (take({PARAM_FM_RDS_PIN_ON, PARAM_FM_RDS_PIN_DAY, PARAM_FM_RDS_PIN_HOUR, PARAM_FM_RDS_PIN_MINUTE})) {
                // Day 5, 14:30 gives 5 x 2048 + 14 x 64 + 30 = 11166. Hour and minute must stay
                // below 32 and 64, or they would run into the next field.
                const int32_t pin = value(PARAM_FM_RDS_PIN_ON) != 0
                                        ? value(PARAM_FM_RDS_PIN_DAY) * 2048 + value(PARAM_FM_RDS_PIN_HOUR) * 64 +
                                              value(PARAM_FM_RDS_PIN_MINUTE)
                                        : -1;
                // The mirror is written before the port is called, so it already holds the value
                // that is being sent.
                rds.mirror.pin = pin;
                port.SetPin(pin);
            }
            return;
        default: return;
    }
}

// A parse error comes back negative and is sent as zero entries, so the part read before the error
// is not used.
void rds_send_main_sequence(RdsPagesPort& port, const char* text) {
    int32_t codes[kRdsGroupSequenceLength];
    const int32_t n = rds_parse_group_sequence(text, codes, kRdsGroupSequenceLength, false);
    port.SetMainGroupSequence(codes, n < 1 ? 0 : n);
}

// A negative count from a parse error goes straight to rds_build_followers, whose loop then does
// not run and leaves every list empty. That empty table is still sent and replaces the previous
// one.
void rds_send_extended_sequence(RdsPagesPort& port, const char* text) {
    int32_t entries[RdsFollowerTable::kMaxFollowers];
    const int32_t n = rds_parse_group_sequence(text, entries, RdsFollowerTable::kMaxFollowers, true);
    RdsFollowerTable table;
    rds_build_followers(entries, n, table);
    port.SetExtendedGroupSequence(table);
}

// ---- Alternative frequencies -----------------------------------------------------------------

bool rds_afb_flag_position(const Widget* w, int32_t* kind, int32_t* k) {
    const char* key = w ? w->GetKey() : nullptr;
    if (!key || std::strncmp(key, "AFB", 3) != 0 || (key[3] != 'S' && key[3] != 'L')) return false;
    // atoi gives 0 when no digits follow, which the range test rejects. "AFBS881" gives kind 0 and
    // k 6, standing for 88.1 MHz; the last valid number is 1080, for 108.0 MHz.
    const int32_t f = std::atoi(key + 4);
    if (f < 875 || f >= 875 + kRdsAfFlagCount) return false;
    *kind = key[3] == 'S' ? 0 : 1;
    *k = f - 875;
    return true;
}

bool rds_set_count_text(RdsPagesPort& port, Widget* w) {
    if (!w) return false;
    int32_t type, version;
    // The sixteen identifiers of each version must be consecutive, because the group type is the
    // offset from the first one.
    if (w->id >= NOSAVEPARAM_RDS_COUNT_0A && w->id < NOSAVEPARAM_RDS_COUNT_0A + 16) {
        type = w->id - NOSAVEPARAM_RDS_COUNT_0A;
        version = 0;
    } else if (w->id >= NOSAVEPARAM_RDS_COUNT_0B && w->id < NOSAVEPARAM_RDS_COUNT_0B + 16) {
        type = w->id - NOSAVEPARAM_RDS_COUNT_0B;
        version = 1;
    } else {
        return false;
    }
    // The total is summed again from the port for each widget, over sixteen types in two versions,
    // so the shares follow the counters as they run.
    int64_t total = 0;
    for (int32_t v = 0; v < 2; ++v)
        for (int32_t t = 0; t < 16; ++t) total += port.GroupCounter(t, v);
    char text[31];
    rds_count_text(port.GroupCounter(type, version), total, text, sizeof text);
    if (auto* d = dynamic_cast<DisplayTextWidget*>(w)) d->SetValue(text);
    return true;
}

bool rds_eon_row_listed(PassContext& ctx, int32_t n) {
    auto* list = dynamic_cast<ListManagerWidget*>(ctx.model.GetWidget(PARAM_LISTMANAGER_EON));
    // Without a list manager each row counts as listed, so the entry's rules still apply.
    return !list || list->IsRowListed(n);
}
