// List manager widget (see list_manager.h).
#include "model/widgets/list_manager.h"

#include <algorithm>
#include <cstring>

#include "model/model.h"

namespace {

constexpr const char* kAddItem = "Add item";
// Largest row array a list may have.
constexpr int64_t kMaxRows = 65536;

}  // namespace

ListManagerWidget::ListManagerWidget(Model* model, const Desc& d)
    : IntWidget(model, {.views = d.views,
                        .id = d.id,
                        .type = TYPE_LISTMANAGER,
                        .label = d.label,
                        .key = d.key,
                        .section = d.section,
                        .name = d.name,
                        .minimum = d.minimum,
                        .maximum = d.maximum,
                        .value = d.value,
                        .format = "",
                        .position_scale = d.position_scale}),
      fixed_rows(d.fixed_rows),
      clear_row(d.clear_row),
      copy_row(d.copy_row),
      show_row(d.show_row),
      row_free_test(d.row_free_test),
      row_count_(static_cast<int32_t>(std::clamp<int64_t>(d.maximum, 0, kMaxRows))) {
    row_used = std::make_unique<bool[]>(static_cast<size_t>(row_count_) + 1);
    row_shown = std::make_unique<bool[]>(static_cast<size_t>(row_count_) + 1);
    const int32_t fixed = std::clamp(fixed_rows, 0, row_count_);
    for (int32_t r = 0; r < fixed; ++r) row_used[r] = true;
    used_count = fixed;
    std::snprintf(caption, sizeof caption, "%s", kAddItem);
}

// ---------------------------------------------------------------------------
// Row calls

void ListManagerWidget::Clear(int32_t view, int32_t row) {
    if (clear_row && model && row >= 0 && row < Rows()) clear_row(*model, view, row);
}

void ListManagerWidget::Copy(int32_t from, int32_t to) {
    if (copy_row && model && from >= 0 && from < Rows() && to >= 0 && to < Rows()) copy_row(*model, from, to);
}

void ListManagerWidget::Show(int32_t row, bool on) {
    if (show_row && model && row >= 0 && row < Rows()) show_row(*model, row, on);
}

// ---------------------------------------------------------------------------
// Row counts

int64_t ListManagerWidget::LimitSpecial(int64_t c) const {
    if (high_special_text && c > high_special_value) return high_special_value;
    return c;
}

void ListManagerWidget::StoreCount(int64_t c) {
    const bool before = IsShown();
    value = c;
    RaiseAll(changed);
    value_source = kSourceDirect;
    if (IsShown() != before) MarkRedraw(-1, true);
}

int32_t ListManagerWidget::ApplyRowCount(int32_t view, int64_t n) {
    const int64_t low = std::max<int64_t>(minimum, 0);
    const int32_t c = static_cast<int32_t>(std::clamp<int64_t>(n, std::min<int64_t>(low, Rows()), Rows()));
    if (compact) {
        for (int32_t r = 0; r < c; ++r) Show(r, true);
        for (int32_t r = c; r < Rows(); ++r) {
            Clear(view, r);
            Show(r, false);
        }
    } else {
        int64_t unused_shown = 0;
        for (int32_t r = 0; r < Rows(); ++r) {
            bool on = row_used[r];
            if (!on && used_count + unused_shown < c) {
                on = true;
                ++unused_shown;
            }
            row_shown[r] = on;
            Show(r, on);
        }
    }
    return c;
}

bool ListManagerWidget::SetRowCount(int64_t n) {
    const int64_t c = LimitSpecial(ApplyRowCount(-1, n));
    if (c == value || !change_allowed) return false;
    StoreCount(c);
    return true;
}

bool ListManagerWidget::SetValue(const int64_t& v) {
    if (!change_allowed) return false;
    return SetRowCount(v);
}

bool ListManagerWidget::SetValueByUser(int32_t view, const int64_t& v) {
    if (!change_allowed || v < minimum || v > maximum) return false;
    const int64_t c = LimitSpecial(ApplyRowCount(view, v));
    if (c == value) return false;
    StoreCount(c);
    AfterUserChange(view);
    return true;
}

bool ListManagerWidget::SelectValue(int32_t view, int32_t source, bool by_user) {
    compact = false;
    if (!change_allowed || reset_flags == 0) return false;
    int64_t n;
    switch (source) {
        case kSourceBaseReplacingStored:
            stored_value = base_default;
            n = base_default;
            break;
        case kSourceBase:
            n = base_default;
            break;
        case kSourceRuntime:
            if (runtime_default == base_default) {
                value_source = source;
                return false;
            }
            [[fallthrough]];
        case kSourceRuntimeReplacingStored:
            stored_value = runtime_default;
            n = runtime_default;
            break;
        default:
            n = stored_value;
            break;
    }
    const int64_t c = LimitSpecial(ApplyRowCount(-1, n));
    bool stored = false;
    if (c != value) {
        StoreCount(c);
        stored = true;
        if (by_user) AfterUserChange(view);
    }
    value_source = source;
    return stored;
}

void ListManagerWidget::MarkEntryUsed(int32_t row) {
    if (row < 0 || row >= Rows()) return;
    if (!compact) {
        if (!row_used[row]) {
            row_used[row] = true;
            row_shown[row] = true;
            ++used_count;
            if (change_allowed) SetRowCount(std::max<int64_t>(value, used_count));
        }
    } else if (row >= value && change_allowed) {
        SetRowCount(row + 1);
    }
    RaiseAll(changed);
    value_source = kSourceDirect;
}

void ListManagerWidget::Compact(int32_t view) {
    compact = true;
    int32_t j = 0;
    int64_t unused_shown = 0;
    const int64_t wanted = std::max<int64_t>(value, minimum);
    for (int32_t i = 0; i < Rows(); ++i) {
        if (!row_used[i]) {
            if (used_count + unused_shown < wanted) {
                Show(i, true);
                ++unused_shown;
                ++j;
            }
            continue;
        }
        if (j < i) {
            Copy(i, j);
            Show(j, true);
            Clear(view, i);
            Show(i, false);
        }
        ++j;
    }
    if (change_allowed) SetRowCount(j);
    RaiseAll(changed);
    value_source = kSourceDirect;
}

bool ListManagerWidget::CanDeleteRow(int32_t row) const {
    if (!copy_row) return row == value - 1;
    if (row_free_test) return row >= 0 && row < Rows() && model && row_free_test(*model, row, const_cast<ListManagerWidget*>(this));
    return true;
}

bool ListManagerWidget::IsRowListed(int32_t row) const {
    if (row < 0) return false;
    if (compact) return row < value && row < Rows();
    return row < Rows() && row_shown[row];
}

bool ListManagerWidget::IsRowHidden(int32_t row) const {
    if (compact) return row >= value;
    return row < 0 || row >= Rows() || !row_shown[row];
}

bool ListManagerWidget::IsDeleteClickable(int32_t view, int32_t row) const {
    return IsEditable(view) && minimum < value && row >= fixed_rows && IsRowListed(row) && CanDeleteRow(row);
}

// ---------------------------------------------------------------------------
// Row commands

void ListManagerWidget::DeleteRow(int32_t view, int32_t row) {
    if (!IsDeleteClickable(view, row)) return;
    if (!compact) {
        Compact(view);
        // The compaction may have moved the rows; the row must still be listed.
        if (!IsRowListed(row)) return;
    }
    for (int64_t r = row + 1; r < value; ++r) {
        Copy(static_cast<int32_t>(r), static_cast<int32_t>(r - 1));
        Show(static_cast<int32_t>(r - 1), true);
    }
    SetValueByUser(view, value - 1);
    const int32_t n = static_cast<int32_t>(value);
    Clear(view, n);
    Show(n, false);
}

void ListManagerWidget::InsertRow(int32_t view, int32_t position) {
    if (!IsEditable(view) || value >= maximum) return;
    if (position < 0 || position > value) return;
    if (!compact) Compact(view);
    if (position > value || value >= Rows()) return;
    for (int64_t i = value; i > position; --i) {
        Copy(static_cast<int32_t>(i - 1), static_cast<int32_t>(i));
        Show(static_cast<int32_t>(i), true);
    }
    Clear(view, position);
    Show(position, true);
    SetValueByUser(view, value + 1);
}

int32_t ListManagerWidget::ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) {
    CommandReader in(numbers, count);
    int32_t command = 0;
    if (!in.Take(command)) return 0;
    int32_t row = 0;
    if (!in.TakePair(row)) return 1;
    if (command == kListCmdDelete) DeleteRow(request.view, row);
    else if (command == kListCmdInsert) InsertRow(request.view, row);
    return 1;
}

// ---------------------------------------------------------------------------
// Update words

void ListManagerWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    const bool was = TakeChanged(request.view);
    if (!was && !request.full_reply) return;
    out.Put32(static_cast<uint32_t>(static_cast<int32_t>(value)));
    for (int32_t g = 0; g * 16 < Rows(); ++g) {
        uint16_t deletable = 0, hidden = 0;
        for (int32_t k = 0; k < 16 && g * 16 + k < Rows(); ++k) {
            const int32_t row = g * 16 + k;
            if (IsDeleteClickable(request.view, row)) deletable |= static_cast<uint16_t>(1u << k);
            if (IsRowHidden(row)) hidden |= static_cast<uint16_t>(1u << k);
        }
        out.Put(deletable);
        out.Put(hidden);
    }
}

void ListManagerWidget::WriteUpdate(UpdateWords& out) {
    out.Put32(static_cast<uint32_t>(minimum));
    out.Put32(static_cast<uint32_t>(maximum));
}

void ListManagerWidget::MarkEditableChanged(int32_t view) {
    IntWidget::MarkEditableChanged(view);
    if (view == -1) {
        for (int32_t v = 0; v < kPassView; ++v) changed[v] = true;
    } else if (view >= 0 && view < kPassView) {
        changed[view] = true;
    }
    value_source = kSourceDirect;
}

void ListManagerWidget::Translate() {
    IntWidget::Translate();
    if (!model) return;
    char before[kLabelSize];
    std::memcpy(before, caption, sizeof caption);
    model->Translations().Translate(caption, kLabelSize, kAddItem, kKeyNumbers, translate ? 1 : 0);
    if (std::strncmp(before, caption, kLabelSize) != 0) RaiseAll(label_changed);
}

void ListManagerWidget::ExportTexts(std::FILE* file, ExportedKeys& exported) {
    IntWidget::ExportTexts(file, exported);
    if (model) model->Translations().ExportLine(file, exported, kAddItem, kKeyNumbers);
}

bool ListManagerWidget::IsOwnType() const { return type == TYPE_LISTMANAGER; }

void init_list_manager_rows(Widget& widget) {
    if (auto* list = dynamic_cast<ListManagerWidget*>(&widget)) list->ApplyRowCount(-1, list->value);
}
