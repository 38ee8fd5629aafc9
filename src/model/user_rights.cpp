// The user-rights tree (see user_rights.h).
#include "model/user_rights.h"

#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget.h"
#include "model/widget_types.h"

void SubLevelNode::BuildTree() {
    for (SubLevelNode* child : children) {
        child->depth = depth + 1;
        child->BuildTree();
    }
}

UserRights::UserRights() {
    static const int32_t kCategoryPages[] = {ID_SUBLEVEL_GLOBAL, ID_SUBLEVEL_BIMP, ID_SUBLEVEL_TOP1,
                                             ID_SUBLEVEL_TOP2, ID_SUBLEVEL_SIGNAL};
    for (int32_t id : kCategoryPages) {
        SubLevelNode node;
        node.id = id;
        nodes.push_back(node);
    }
}

UserRights::UserRights(const Model& model) {
    SubLevelNode* current = nullptr;
    for (Widget* widget : model.widgets) {
        if (!widget) continue;
        if (widget->type == TYPE_SUBLEVEL) {
            SubLevelNode* node = new SubLevelNode();
            node->id = widget->id;
            node->widget = widget;
            // The sub-level widgets carry no depth of their own yet: every node
            // is a root until the pages give their nesting.
            tree.push_back(node);
            roots.push_back(node);
            current = node;
        } else if (current && widget->IsLoadable(true)) {
            current->holds_settings = true;
        }
    }
    for (SubLevelNode* root : roots) root->BuildTree();
}

UserRights::~UserRights() {
    for (SubLevelNode* node : tree) delete node;
}

void UserRights::FindSubLevel(int32_t user, const PresetContents& contents) {
    if (user < 0 || user >= SubLevelNode::kUsers) return;
    for (SubLevelNode& node : nodes) {
        const int32_t id = node.id > 15065 ? node.id - 15066 : node.id;
        uint32_t count = 0;
        for (const auto& [content_id, flag] : contents) {
            if (content_id == id && flag == 1) ++count;
        }
        node.count[user] = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
    }
}

bool UserRights::MayChange(int32_t /*user*/, int32_t /*sub_level_id*/, int32_t /*flag*/) const {
    // Every user column keeps its default state: all changes allowed.
    return true;
}
