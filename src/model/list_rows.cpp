// Row operations of the list-manager tables (see list_rows.h).
#include "model/list_rows.h"

#include <cstring>
#include <string_view>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/value_widget.h"
#include "model/widgets/text_widget.h"

namespace {

// An identifier by its name; ID_NONE when the table holds no such name.
int32_t id_named(std::string_view name) {
    // The entries ascend by number, so if a name occurred twice the lowest identifier would win.
    // The scan is linear, which is why the schedule identifiers are looked up once and kept.
    for (const IdentifierEntry& e : identifier_entries()) {
        if (name == e.name) return e.id;
    }
    return ID_NONE;
}

// Identifiers of row 0 of the schedule settings, found by name instead of through constants. A
// name that is not found leaves ID_NONE in its place, which row_widget turns into a null widget,
// so the other settings of the row still work.
struct ScheduleIds {
    int32_t time, file, test, active;
    // Must stay declared after the four single identifiers: members are initialised in declaration
    // order, and this array is filled from them.
    int32_t list[4];
    ScheduleIds()
        : time(id_named("NOSAVEPARAM_PollStsTimeScheduleTime_0")),
          file(id_named("NOSAVEPARAM_PollStsTimeScheduleFile_0")),
          test(id_named("NOSAVEPARAM_PollStsTimeSchedule_Test_0")),
          active(id_named("NOSAVEPARAM_PollStsTimeSchedule_Active_0")),
          list{time, file, test, active} {}
};

const ScheduleIds& schedule_ids() {
    // Built on the first call and shared from then on; the language makes this first construction
    // thread-safe.
    static const ScheduleIds ids;
    return ids;
}

// Identifiers of row 0; row n of a setting is its base plus n, so row 3 of the first one is
// PARAM_UECP_EonOn_S000 + 3.
const int32_t kEonBases[] = {
    PARAM_UECP_EonOn_S000,      PARAM_UECP_EonPsnSelection_S000, PARAM_UECP_EonPsnPi_S000,
    PARAM_UECP_EonPsnPs_S000,   PARAM_UECP_EonPsnPty_S000,       PARAM_PSN_SendPIN_S000,
    PARAM_UECP_EonPsnPin_S000,  PARAM_UECP_EonPsnTp_S000,        PARAM_UECP_EonPsnTa_S000,
    PARAM_PSN_SendLinkage_S000, PARAM_UECP_EonPsnLink_S000,      PARAM_UECP_EonPsnAf_S000,
    PARAM_PSN_SendBurst14B_S000,
};

// The loops over this table treat the multicast TTL apart, because that setting covers fewer rows
// than the table has.
const int32_t kTargetBases[] = {
    PARAM_NBRX_Enabled_0, PARAM_NBRX_IP_0,   PARAM_NBRX_Port_0,
    PARAM_NBRX_MulticastTTL_0, PARAM_NBRX_Interface_0, PARAM_NBRX_RIST_0,
    PARAM_NBRX_Decoder_Port_RistMode_0, PARAM_EncoderDecoder_RIST_AdvancedURL_0, PARAM_NBRX_NAME_0,
};

// A cast across to a second interface of the same object. It gives null both when the Model has no
// instance and when the instance does not implement ListRowHost, so callers test the result.
ListRowHost* row_host(Model& model) { return dynamic_cast<ListRowHost*>(model.instance); }

bool in_rows(int32_t row, int32_t sets) { return row >= 0 && row < sets; }

Widget* row_widget(Model& model, int32_t base, int32_t row) {
    // Without the ID_NONE test, a missing base would still give valid identifiers: -1 + 1 is 0,
    // which belongs to another setting.
    return base == ID_NONE ? nullptr : model.GetWidget(base + row);
}

// Sets a number setting of any value kind.
void set_number(Model& model, int32_t base, int32_t row, int64_t v) {
    Widget* w = row_widget(model, base, row);
    if (!w) return;
    // The value kind is found by trying each type in turn. The value is narrowed to the kind
    // found, and a widget of none of these four kinds is left as it is.
    if (auto* i64 = dynamic_cast<ValueWidget<int64_t>*>(w)) i64->SetValue(v);
    else if (auto* i32 = dynamic_cast<ValueWidget<int32_t>*>(w)) i32->SetValue(static_cast<int32_t>(v));
    else if (auto* u8 = dynamic_cast<ValueWidget<uint8_t>*>(w)) u8->SetValue(static_cast<uint8_t>(v));
    else if (auto* f = dynamic_cast<ValueWidget<float>*>(w)) f->SetValue(static_cast<float>(v));
}

void set_text(Model& model, int32_t base, int32_t row, const char* text) {
    // A missing widget needs no test of its own, since dynamic_cast of a null pointer gives null.
    if (auto* t = dynamic_cast<TextValueWidget*>(row_widget(model, base, row))) t->SetValue(text);
}

template <typename T>
bool copy_kind(Widget* from, Widget* to) {
    auto* a = dynamic_cast<ValueWidget<T>*>(from);
    auto* b = dynamic_cast<ValueWidget<T>*>(to);
    // Both widgets must hold the same kind T; false tells copy_setting to try the next kind.
    if (!a || !b) return false;
    b->SetValue(a->GetValue(kValueCurrent));
    return true;
}

// Row `to` takes the current value (or text) of the same widget of row `from`.
void copy_setting(Model& model, int32_t base, int32_t from, int32_t to) {
    Widget* a = row_widget(model, base, from);
    Widget* b = row_widget(model, base, to);
    // Copying a row onto itself ends here, as does a setting that is missing in either row.
    if (!a || !b || a == b) return;
    if (copy_kind<const char*>(a, b) || copy_kind<int64_t>(a, b) || copy_kind<int32_t>(a, b) ||
        copy_kind<uint8_t>(a, b))
        return;
    copy_kind<float>(a, b);
}

// Shows or hides a widget without it counting as a change for the passes.
void show_setting(Model& model, int32_t base, int32_t row, bool visible) {
    if (Widget* w = row_widget(model, base, row)) {
        w->SetVisible(visible);
        // Has to follow SetVisible, so that the mark left by the change of visibility is the one
        // taken.
        w->TakeChanged(kPassView);
    }
}

}  // namespace

// The three tables point into static storage, so callers may keep them and must not free them.
ListRowTable schedule_row_widgets() { return {schedule_ids().list, 4}; }
ListRowTable eon_row_widgets() { return {kEonBases, static_cast<int32_t>(std::size(kEonBases))}; }
ListRowTable target_row_widgets() { return {kTargetBases, static_cast<int32_t>(std::size(kTargetBases))}; }

// ---------------------------------------------------------------------------
// Time schedule

void clear_schedule_row(Model& model, int32_t, int32_t row) {
    if (!in_rows(row, kScheduleRowSets)) return;
    const ScheduleIds& ids = schedule_ids();
    set_text(model, ids.time, row, "");
    set_text(model, ids.file, row, "");
    set_number(model, ids.test, row, 0);
    set_number(model, ids.active, row, 0);
}

void copy_schedule_row(Model& model, int32_t from, int32_t to) {
    if (!in_rows(from, kScheduleRowSets) || !in_rows(to, kScheduleRowSets)) return;
    for (int32_t base : schedule_ids().list) copy_setting(model, base, from, to);
    if (ListRowHost* host = row_host(model)) {
        if (int32_t* entry = host->CurrentScheduleEntry()) {
            // Copying row 5 to row 4 turns a current entry of 5 into 4. An entry of 4 becomes -1,
            // because that row's contents were overwritten; an entry of 7 stays. The second test
            // must remain an else, or an entry just moved to 4 would be reset at once.
            if (*entry == from) *entry = to;
            else if (*entry == to) *entry = -1;
        }
    }
}

void show_schedule_row(Model& model, int32_t row, bool visible) {
    if (!in_rows(row, kScheduleRowSets)) return;
    for (int32_t base : schedule_ids().list) show_setting(model, base, row, visible);
}

// ---------------------------------------------------------------------------
// Other networks

void clear_eon_row(Model& model, int32_t, int32_t row) {
    if (!in_rows(row, kEonRowSets)) return;
    for (int32_t base : kEonBases) {
        // Each widget supplies its own default here, whereas clear_target_row writes its values
        // out.
        if (Widget* w = row_widget(model, base, row)) w->SelectValue(-1, kSourceBaseReplacingStored, false);
    }
}

void copy_eon_row(Model& model, int32_t from, int32_t to) {
    if (!in_rows(from, kEonRowSets) || !in_rows(to, kEonRowSets)) return;
    for (int32_t base : kEonBases) copy_setting(model, base, from, to);
}

void show_eon_row(Model& model, int32_t row, bool visible) {
    if (!in_rows(row, kEonRowSets)) return;
    // Visibility and switch are tied together: showing a row always writes 1, even if the entry
    // was off before it was hidden.
    set_number(model, PARAM_UECP_EonOn_S000, row, visible ? 1 : 0);
    for (int32_t base : kEonBases) show_setting(model, base, row, visible);
}

// ---------------------------------------------------------------------------
// Destinations

void clear_target_row(Model& model, int32_t, int32_t row) {
    if (!in_rows(row, kTargetRowSets)) return;
    set_number(model, PARAM_NBRX_Enabled_0, row, 0);
    set_text(model, PARAM_NBRX_IP_0, row, "");
    set_number(model, PARAM_NBRX_Port_0, row, 8854);
    // Row 29 is the last with a TTL; from row 30 on, base plus row would be the identifier of some
    // other setting.
    if (row < kTargetTtlRows) set_number(model, PARAM_NBRX_MulticastTTL_0, row, 1);
    set_number(model, PARAM_NBRX_Interface_0, row, 0);
    set_number(model, PARAM_NBRX_RIST_0, row, 0);
    set_number(model, PARAM_NBRX_Decoder_Port_RistMode_0, row, 21);
    set_text(model, PARAM_EncoderDecoder_RIST_AdvancedURL_0, row, "rist://127.0.0.1:8854");
    set_text(model, PARAM_NBRX_NAME_0, row, "");
    // The host keeps its own copy of the slot, so clearing the settings alone would leave the old
    // destination there.
    if (ListRowHost* host = row_host(model)) host->ClearTargetSlot(row);
}

void copy_target_row(Model& model, int32_t from, int32_t to) {
    if (!in_rows(from, kTargetRowSets) || !in_rows(to, kTargetRowSets)) return;
    for (int32_t base : kTargetBases) {
        if (base == PARAM_NBRX_MulticastTTL_0) {
            // Three cases: 12 to 11 copies the TTL; 30 to 29 has no source TTL, so the target gets
            // 1, the same value clear_target_row writes; 31 to 30 has no target TTL and does
            // nothing.
            if (from < kTargetTtlRows && to < kTargetTtlRows) copy_setting(model, base, from, to);
            else if (to < kTargetTtlRows) set_number(model, base, to, 1);
            // Keeps the TTL away from the general copy below, which has no row limit of its own.
            continue;
        }
        copy_setting(model, base, from, to);
    }
    if (ListRowHost* host = row_host(model)) host->CopyTargetSlot(from, to);
}

void show_target_row(Model& model, int32_t row, bool visible) {
    if (!in_rows(row, kTargetRowSets)) return;
    for (int32_t base : kTargetBases) {
        if (base == PARAM_NBRX_MulticastTTL_0 && row >= kTargetTtlRows) continue;
        show_setting(model, base, row, visible);
    }
}

bool is_target_row_free(Model& model, int32_t row, ListManagerWidget*) {
    // A row outside the table counts as not free, while a row inside it whose switch widget is
    // missing counts as free. Only the switch decides; address and name are not looked at.
    if (!in_rows(row, kTargetRowSets)) return false;
    Widget* w = row_widget(model, PARAM_NBRX_Enabled_0, row);
    return !w || w->GetValueAsFloat() == 0.0f;
}
