// ListManagerWidget: a list of rows that the user adds and removes in the
// browser (the time schedule, the other networks of RDS, the codec stream
// destinations). Its integer value is the number of rows shown; it remembers
// which rows are in use, shows and hides rows, and moves rows by calling the
// row operations of its list (list_rows.h) when the user deletes or inserts a
// row.
//
// Two modes:
//   sparse   (after construction and every SelectValue: settings, presets,
//            resets) rows in use stay where they are; the value asks for extra
//            empty rows after the used ones
//   compact  (from the first delete or insert command) rows 0 .. value - 1 form
//            the list
//
// Row numbers from the browser are bounded: a delete names a listed row, an
// insert a position 0 .. value; anything else is ignored.
#pragma once

#include <cstdint>
#include <memory>

#include "model/widgets/int_widget.h"

class ListManagerWidget;

// The row operations of one list, acting on the Model by identifier.
using ListRowClear = void (*)(Model& model, int32_t view, int32_t row);
using ListRowCopy = void (*)(Model& model, int32_t from, int32_t to);
using ListRowShow = void (*)(Model& model, int32_t row, bool visible);
using ListRowFreeTest = bool (*)(Model& model, int32_t row, ListManagerWidget* list);

// Row commands of the update channel.
constexpr int32_t kListCmdDelete = 1;
constexpr int32_t kListCmdInsert = 2;

class ListManagerWidget : public IntWidget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
        const char* key = nullptr;
        const TextRecord* section = nullptr;
        const TextRecord* name = nullptr;
        int32_t fixed_rows = 0;          // rows 0 .. fixed_rows - 1 are always in use
        int64_t minimum;                 // least number of rows shown
        int64_t maximum;                 // rows of the list
        int64_t position_scale;
        int64_t value;                   // rows shown at the start
        ListRowClear clear_row = nullptr;
        ListRowCopy copy_row = nullptr;  // none: only the last row can be deleted
        ListRowShow show_row = nullptr;
        ListRowFreeTest row_free_test = nullptr;  // none: every listed row may go
    };

    ListManagerWidget(Model* model, const Desc& desc);

    // A row whose settings are in use (load passes, status pass).
    void MarkEntryUsed(int32_t row);
    // Shows and hides the rows for n rows (clamped to minimum .. maximum) and
    // returns the clamped count.
    int32_t ApplyRowCount(int32_t view, int64_t n);
    // ApplyRowCount, then stores the count when it differs and changes are
    // allowed. Returns whether it stored.
    bool SetRowCount(int64_t n);
    // Switches to compact mode and closes the gaps between used rows.
    void Compact(int32_t view);
    bool CanDeleteRow(int32_t row) const;
    // The row is listed: sparse mode row_shown, compact mode below the value.
    bool IsRowListed(int32_t row) const;
    bool IsRowHidden(int32_t row) const;
    // The delete button of the row works in the view.
    bool IsDeleteClickable(int32_t view, int32_t row) const;
    int32_t RowCount() const { return static_cast<int32_t>(value); }

    // ---- Widget and value operations ----------------------------------------------------
    int32_t ApplyUpdate(WebRequest& request, const int32_t* numbers, int32_t count) override;
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    // Four words: minimum (low, high), maximum (low, high).
    void WriteUpdate(UpdateWords& out) override;
    bool SetValue(const int64_t& v) override;
    bool SetValueByUser(int32_t view, const int64_t& v) override;
    bool SelectValue(int32_t view, int32_t source, bool by_user) override;
    void MarkEditableChanged(int32_t view) override;
    void Translate() override;
    void ExportTexts(std::FILE* file, ExportedKeys& exported) override;
    bool IsOwnType() const override;

    // ---- Fields ---------------------------------------------------------------------------
    int32_t fixed_rows;
    ListRowClear clear_row;
    ListRowCopy copy_row;
    ListRowShow show_row;
    ListRowFreeTest row_free_test;
    std::unique_ptr<bool[]> row_used;   // `maximum` entries
    std::unique_ptr<bool[]> row_shown;  // `maximum` entries (sparse mode)
    int64_t used_count;
    bool compact = false;
    char caption[kLabelSize];           // "Add item", translated

private:
    int32_t Rows() const { return row_count_; }
    // Limits a count by the high special value (when its text is set).
    int64_t LimitSpecial(int64_t c) const;
    // Stores a new count with the marking of SetValue.
    void StoreCount(int64_t c);
    void Clear(int32_t view, int32_t row);
    void Copy(int32_t from, int32_t to);
    void Show(int32_t row, bool on);
    void DeleteRow(int32_t view, int32_t row);
    void InsertRow(int32_t view, int32_t position);

    int32_t row_count_;  // `maximum` as an array size (0 when not positive)
};

// Applies a list manager's row states for its current row count
// (ModelBuildSteps::init_list_manager_rows); other widgets are left alone.
void init_list_manager_rows(Widget& widget);
