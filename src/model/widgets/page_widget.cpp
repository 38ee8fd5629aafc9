// Pages, tabs, headings and save-category markers (see page_widget.h).
#include "model/widgets/page_widget.h"

#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/int_widget.h"

namespace {

bool is_view(int32_t view) { return view >= 0 && view < kViewCount; }

}  // namespace

SubLevelWidget::SubLevelWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_SUBLEVEL, .label = d.label}),
      page_title(d.page_title),
      has_page_title(d.page_title != nullptr),
      section_record(stored_text_record(model ? &model->text_records : nullptr, d.section)),
      depth(d.depth) {
    // Views start editable with no change entry raised, so the first UpdateViewFlags reports just
    // the views that turn out not to be editable.
    for (bool& e : editable) e = true;
}

void SubLevelWidget::UpdateViewFlags() {
    Widget::UpdateViewFlags();
    // The high half of view_mask is matched against each view's value mask. With view_mask
    // 0x0000000400000001 the edit bits are 4, so a view is editable only if bit 2 of its
    // view_value_mask is set. Without a Model the flags all go to false.
    const uint32_t edit_bits = static_cast<uint32_t>(view_mask >> 32);
    for (int32_t v = 0; v < kViewCount; ++v) {
        const bool on = model && (edit_bits & static_cast<uint32_t>(model->view_value_mask[v])) != 0;
        if (on != editable[v]) {
            editable[v] = on;
            MarkEditableChanged(v);
        }
    }
}

void SubLevelWidget::WriteUpdateIfChanged(const WebRequest& request, UpdateWords& out) {
    out.Put(is_view(request.view) && shown[request.view] ? 1 : 0);
}

void SubLevelWidget::WriteUpdate(UpdateWords& out) { out.Put(has_page_title ? 1 : 0); }

bool SubLevelWidget::IsEditable(int32_t view) const { return is_view(view) && editable[view]; }

void SubLevelWidget::MarkEditableChanged(int32_t view) {
    if (view == -1) {
        RaiseAll(editable_changed);
    } else if (view >= 0 && view < kPassView) {
        editable_changed[view] = true;
    }
    // This runs for whatever number was passed, so kPassView itself, or a view out of range, ends
    // up raising just this entry.
    editable_changed[kPassView] = true;
}

bool SubLevelWidget::TakeEditableChanged(int32_t view) {
    if (!is_view(view)) return false;
    // Reading clears the entry, so a change is handed out once per view and the other views keep
    // theirs.
    const bool was = editable_changed[view];
    editable_changed[view] = false;
    return was;
}

HrWidget::HrWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_HR, .label = d.label}) {}

BeginWidget::BeginWidget(Model* model, const Desc& d)
    : Widget(model, {.views = d.views, .id = d.id, .type = TYPE_BEGIN, .label = d.label}) {
    translate = false;
}

uint32_t sub_level_range_end(const Model& model, uint32_t creation_index) {
    const uint32_t n = static_cast<uint32_t>(model.widgets.size());
    if (creation_index >= n) return creation_index + 1;
    const auto* page = dynamic_cast<const SubLevelWidget*>(model.widgets[creation_index]);
    if (!page) return creation_index + 1;
    for (uint32_t i = creation_index + 1; i < n; ++i) {
        const auto* later = dynamic_cast<const SubLevelWidget*>(model.widgets[i]);
        // With depths 0, 1, 2, 1, 0 at indexes 0 to 4, the page at 1 ends at 3, because the deeper
        // one at 2 lies inside it, and the page at 0 ends at 4.
        if (later && later->GetDepth() <= page->GetDepth()) return i;
    }
    return n;
}

namespace {

struct CategoryRow {
    const char* name;
    int32_t page;
    int32_t hash_id;
};

// A row's position is its category number, so the order must not change, and a new category needs
// both a row here and a larger kPresetCategoryCount.
const CategoryRow kCategories[kPresetCategoryCount] = {
    {"All", ID_SUBLEVEL_GLOBAL, ID_PRESETBREVAN_ACTIVE_CONFIG_H},
    {"BIMP", ID_SUBLEVEL_BIMP, ID_PRESETBREVAN_ACTIVE_BIMP_H},
    {"Repair", ID_SUBLEVEL_TOP1, ID_PRESETBREVAN_ACTIVE_REPAIR_H},
    {"Processing", ID_SUBLEVEL_TOP2, ID_PRESETBREVAN_ACTIVE_PROCESSING_H},
    {"Broadcasting", ID_SUBLEVEL_SIGNAL, ID_PRESETBREVAN_ACTIVE_TRANSMITTER_H},
};

const CategoryRow* category_row(int32_t category) {
    // Only the low 16 bits count. -1 becomes 65535 and fails the comparison below, so one unsigned
    // test covers both ends of the table.
    const uint16_t c = static_cast<uint16_t>(category);
    return c < kPresetCategoryCount ? &kCategories[c] : nullptr;
}

}  // namespace

const char* preset_category_name(int32_t category) {
    const CategoryRow* row = category_row(category);
    return row ? row->name : "Unknown category";
}

int32_t preset_category_page(int32_t category) {
    const CategoryRow* row = category_row(category);
    return row ? row->page : -1;
}

int32_t preset_category_hash_id(int32_t category) {
    const CategoryRow* row = category_row(category);
    return row ? row->hash_id : -1;
}

IntWidget* active_preset_widget(int32_t category, const Model& model) {
    const CategoryRow* row = category_row(category);
    if (!row) return nullptr;
    return dynamic_cast<IntWidget*>(model.GetWidget(row->hash_id));
}
