// The structural widgets that give the flat creation order its page tree, and
// the table of the five preset categories.
//
//   SubLevelWidget  a page or a tab, nesting depth 0 (main page) to 4. Every
//                   widget after it in creation order, up to the next sub-level
//                   of the same or a smaller depth, belongs to it.
//   HrWidget        a group heading inside a page
//   BeginWidget     an invisible start or end marker of a save category
//                   ("---PROCESSING START---"); never translated
#pragma once

#include <cstdint>

#include "model/text_record.h"
#include "model/widget.h"
#include "model/widget_types.h"

class IntWidget;
class Model;

class SubLevelWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        int32_t depth;                         // 0..4
        const char* page_title = nullptr;      // kept as a pointer: must outlive the widget
        const TextRecord* section = nullptr;   // kept in the Model's record store; null: an empty record
        const char* label = nullptr;
    };

    SubLevelWidget(Model* model, const Desc& desc);

    int32_t GetDepth() const { return depth; }

    // The Widget operation, then the editable flags from the high 32 bits of the
    // view mask and the Model's view_value_mask; a flag that moves raises its
    // editable_changed entry.
    void UpdateViewFlags() override;
    // One word: the shown flag of the request's view (sent every time asked).
    void WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) override;
    // One word: has_page_title.
    void WriteUpdate(UpdateWords& out) override;
    // The view's editable flag for 0..11; false for any other view.
    bool IsEditable(int32_t view) const override;
    // View -1: all twelve entries; 0..10: that entry; always entry 11.
    void MarkEditableChanged(int32_t view) override;
    bool TakeEditableChanged(int32_t view) override;
    const TextRecord* GetSectionRecord(int32_t entry) const override { return section_record; }
    bool IsAtDefault() const override { return true; }

    const char* page_title;
    bool has_page_title;
    const TextRecord* section_record;      // never null; not owned (the Model's record store)
    int32_t depth;
    bool editable[kViewCount];
    bool editable_changed[kViewCount] = {};
};

class HrWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
    };
    HrWidget(Model* model, const Desc& desc);
    bool IsAtDefault() const override { return true; }
};

class BeginWidget : public Widget {
public:
    struct Desc {
        uint64_t views;
        int32_t id;
        const char* label = nullptr;
    };
    // Clears the translate flag: marker texts are never translated.
    BeginWidget(Model* model, const Desc& desc);
};

// The end (exclusive) of the creation-order range of the sub-level at
// `creation_index`: the index of the first later SubLevelWidget whose depth is
// not greater, or the number of widgets when none follows. The range itself
// starts at creation_index + 1. Returns creation_index + 1 when the index does
// not hold a SubLevelWidget.
uint32_t sub_level_range_end(const Model& model, uint32_t creation_index);

// ---------------------------------------------------------------------------
// Preset categories: 0 "All", 1 "BIMP", 2 "Repair", 3 "Processing",
// 4 "Broadcasting". The number is taken as an unsigned 16-bit value, so negative
// numbers count as large ones.

constexpr int32_t kPresetCategoryCount = 5;

// The category's name, or "Unknown category".
const char* preset_category_name(int32_t category);
// The category's main page (ID_SUBLEVEL_GLOBAL, ID_SUBLEVEL_BIMP, ID_SUBLEVEL_TOP1,
// ID_SUBLEVEL_TOP2, ID_SUBLEVEL_SIGNAL), or -1.
int32_t preset_category_page(int32_t category);
// The category's active-preset hash setting (ID_PRESETBREVAN_ACTIVE_CONFIG_H,
// _BIMP_H, _REPAIR_H, _PROCESSING_H, _TRANSMITTER_H), or -1.
int32_t preset_category_hash_id(int32_t category);
// The active-preset hash setting of the category in the Model, or null for a
// number outside 0..4 or when the Model holds no integer widget under it.
IntWidget* active_preset_widget(int32_t category, const Model& model);
