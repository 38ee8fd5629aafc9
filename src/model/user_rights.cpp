// The sub-level tree and the per-view part selections (see user_rights.h).
#include "model/user_rights.h"

#include <cstdio>

#include "model/model.h"
#include "model/widgets/page_widget.h"

namespace {

// Guards the array index in Entry(), which does no range check of its own and treats a set other
// than 1 as the load selection.
bool is_view(int32_t view) { return view >= 0 && view < kViewCount; }
bool is_set(int32_t set) { return set == kLoadSelection || set == kSaveSelection; }

// The view's flag of a sub-level widget (null: on).
bool widget_flag(const SubLevelWidget* widget, int32_t view, int32_t set) {
    if (!widget) return true;
    return set == kLoadSelection ? widget->IsEditable(view) : widget->shown[view];
}

int32_t count_nodes(const SubLevelNode* node) {
    int32_t n = 1;
    for (const SubLevelNode* child : node->children) n += count_nodes(child);
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Wire helpers

void NibblePacker::Put(uint16_t nibble) {
    // The first nibble of a word stores the whole word, so its upper 12 bits start at zero for the
    // later ORs. If the position did not advance by one, the word was not taken, and word_ok_
    // keeps the next three nibbles from being ORed into the word before it.
    if (bit_ == 0) {
        const int32_t before = out_.position;
        out_.Put(static_cast<uint16_t>(nibble & 0xF));
        word_ok_ = out_.position == before + 1;
    } else if (word_ok_) {
        out_.words[out_.position - 1] |= static_cast<uint16_t>((nibble & 0xF) << bit_);
    }
    bit_ = (bit_ + 4) & 15;
}

bool SelectionBitReader::Next() {
    bool on = false;
    // The unsigned cast keeps the sign bit out of the shift. Past the end the bit reads 0, yet the
    // position below still advances, so a short input leaves the caller's position where a full
    // one would.
    if (*position >= 0 && *position < end) on = ((static_cast<uint32_t>(words[*position]) >> bit) & 1u) != 0;
    if (++bit == 32) {
        bit = 0;
        ++*position;
    }
    return on;
}

void SelectionBitReader::Close() {
    // After exactly 32 bits Next() has already moved on, so bit 0 means there is nothing to skip.
    if (bit != 0) {
        bit = 0;
        ++*position;
    }
}

// ---------------------------------------------------------------------------
// SubLevelNode

SubLevelNode::~SubLevelNode() { DestroyChildren(children); }

void SubLevelNode::DestroyChildren(std::vector<SubLevelNode*>& nodes) {
    // Each delete runs the node's destructor, which comes back here for its children. The swap
    // also gives up the vector's storage.
    for (SubLevelNode* node : nodes) delete node;
    std::vector<SubLevelNode*>().swap(nodes);
}

bool SubLevelNode::HasPageTitle() const { return !widget || widget->has_page_title; }

bool SubLevelNode::Flag(int32_t view, int32_t set) const { return widget_flag(widget, view, set); }

bool SubLevelNode::InheritedFlag(const SubLevelWidget* w, const SubLevelNode* parent, int32_t view,
                                 int32_t set) {
    if (!widget_flag(w, view, set)) return false;
    for (const SubLevelNode* p = parent; p; p = p->parent) {
        if (!p->Flag(view, set)) return false;
    }
    return true;
}

// Works bottom-up: a child without a title passes its direct settings up to this node, while a
// titled child keeps them for itself.
void SubLevelNode::BuildTree() {
    bool titled_child = false;
    for (SubLevelNode* child : children) {
        child->BuildTree();
        if (child->HasPageTitle()) {
            titled_child = true;
        } else if (child->has_direct_settings) {
            has_direct_settings = true;
        }
    }
    // A titled page with both titled children and settings of its own gets an extra child that
    // stands for just those settings. It is appended after the loop, which would otherwise iterate
    // over a growing vector. The extra test makes a second run add nothing.
    if (HasPageTitle() && titled_child && has_direct_settings && !extra) {
        auto* x = new SubLevelNode();
        x->widget = widget;
        x->id = id + ID_IDCOUNT;
        x->parent = this;
        children.push_back(x);
        extra = x;
    }
}

// Example: children in states 2 and 0 give 1 if the unchecked one is listed and selectable. If
// that one cannot be changed it is ignored, and the result is 2, or 3 when this node is implied.
int16_t SubLevelNode::StateFromChildren(int32_t view, int32_t set) const {
    bool partly = false, checked = false, open = false;
    for (const SubLevelNode* child : children) {
        const SelectionEntry& e = child->Entry(view, set);
        if (e.state == 1) partly = true;
        if (e.Selected()) checked = true;
        if (e.state == 0 && e.listed && e.selectable) open = true;
    }
    if (partly || (checked && open)) return 1;
    if (checked) return static_cast<int16_t>(Entry(view, set).implied + 2);
    return 0;
}

// Marks travel down and states travel up: each node turns the mark from its parent into its own,
// hands it to its children, then takes its state from their finished entries. A leaf uses its mark
// as its state.
void SubLevelNode::PrepareSelection(int32_t view, const PresetContents* contents, int32_t set, int32_t mark) {
    if (!is_view(view) || !is_set(set)) return;
    int32_t m = mark;
    int32_t implied = 0;
    // Keeps the parent's mark; implied follows it so that a later re-check gives the same state, 2
    // or 3.
    auto keep = [&] { implied = m == 3 ? 1 : 0; };

    if (set == kSaveSelection) {
        if (Flag(view, set)) {
            m = 2;
            implied = 0;
        } else {
            keep();
        }
    } else if (!Flag(view, set)) {
        // The contents are not consulted for a page the view may not edit; it takes over its
        // parent's mark and is made unselectable below.
        keep();
    } else {
        int32_t flag = -1;
        bool found = false;
        if (contents) {
            // The first pair with this id wins if there are duplicates.
            for (const auto& [node_id, node_flag] : *contents) {
                if (node_id == id) {
                    flag = node_flag;
                    found = true;
                    break;
                }
            }
            if (!found) std::printf("Couldn't find sublevel %s\n", identifier_name(id));
        }
        if (found && flag == 1) {
            m = 2;
            implied = 0;
        } else if (found && flag == 0) {
            m = 0;
            implied = 0;
        } else if (found && flag != -1) {
            keep();
        } else if (!parent) {
            // A root that the contents do not state keeps the mark it was called with, which is 2
            // from UserRights.
            keep();
        } else if (m == 0) {
            // Below an unchecked parent an unstated node stays unchecked.
            implied = 0;
        } else if (HasPageTitle()) {
            // An unstated titled page below a checked parent is checked by implication, state 3.
            // An untitled one shares its parent's mark instead.
            m = 3;
            implied = 1;
        } else {
            keep();
        }
    }

    SelectionEntry& e = Entry(view, set);
    if (!children.empty()) {
        for (SubLevelNode* child : children) child->PrepareSelection(view, contents, set, m);
        // implied has to be stored before StateFromChildren() runs, because that reads it from
        // this entry. The children's states override the node's own mark: with flag 0 here, one
        // child flagged 1 and another flagged 0, the second child is unselectable, so this node
        // ends at 2.
        e.implied = static_cast<uint8_t>(implied);
        e.state = StateFromChildren(view, set);
    } else {
        e.state = static_cast<int16_t>(m);
        e.implied = static_cast<uint8_t>(implied);
    }

    // These flags come after the state, as they depend on it: an editable node in state 0 becomes
    // unselectable, so a part the preset lacks cannot be checked later. A root in state 0 is also
    // unlisted, while a titled child stays listed.
    const bool own = Flag(view, set);
    bool ancestors = true;
    for (const SubLevelNode* p = parent; p; p = p->parent) ancestors = ancestors && p->Flag(view, set);
    const bool title = HasPageTitle();
    const bool has_parent = parent != nullptr;
    if (own && ancestors) {
        e.selectable = e.state != 0 ? 1 : 0;
        e.listed = e.state != 0 ? title : (title && has_parent);
    } else if (ancestors) {
        e.selectable = 0;
        e.listed = title && (has_parent || e.state != 0);
    } else {
        e.selectable = 0;
        e.listed = title;
    }
}

// Any non-zero value means on, so the parent's state can be passed straight down; each node then
// picks 2 or 3 from its own implied. A node already in the target state ends the descent, and its
// subtree is not visited.
void SubLevelNode::SetRightsRecursive(int32_t view, int32_t set, int32_t on) {
    SelectionEntry& e = Entry(view, set);
    if (!e.selectable) return;
    const int16_t state = on ? static_cast<int16_t>(e.implied + 2) : 0;
    if (state == e.state) return;
    e.state = state;
    for (SubLevelNode* child : children) child->SetRightsRecursive(view, set, state);
}

void SubLevelNode::UpdateAncestors(int32_t view, int32_t set) {
    int16_t child_state = Entry(view, set).state;
    for (SubLevelNode* p = parent; p; p = p->parent) {
        // A partly checked child makes its parent partly checked without looking at the siblings.
        const int16_t state = child_state == 1 ? 1 : p->StateFromChildren(view, set);
        SelectionEntry& e = p->Entry(view, set);
        // Higher nodes depend on their direct children's entries, so once one state is unchanged
        // nothing above it can change.
        if (state == e.state) return;
        e.state = state;
        child_state = state;
    }
}

void SubLevelNode::UnpackRights(int32_t view, int32_t set, SelectionBitReader& bits) {
    // The bit is taken before any check, so that each node uses up one bit even for an invalid
    // view or an unselectable node.
    const bool on = bits.Next();
    if (on && is_view(view) && is_set(set)) {
        SelectionEntry& e = Entry(view, set);
        // A node the view may not change is never checked by the client's bits.
        if (e.selectable && e.state != e.implied + 2) {
            e.state = static_cast<int16_t>(e.implied + 2);
            for (SubLevelNode* child : children) {
                SelectionEntry& c = child->Entry(view, set);
                if (c.selectable && c.state != c.implied + 2) {
                    c.state = static_cast<int16_t>(c.implied + 2);
                    for (SubLevelNode* grandchild : child->children)
                        grandchild->SetRightsRecursive(view, set, c.state);
                }
            }
            // The node's children were set above, so the parent rule starts from this node. With
            // bit 0 here and bit 1 on one of two open children, the child's call turns this node
            // to 1.
            UpdateAncestors(view, set);
        }
    }
    // Runs after a 0 bit as well, since the descendants' bits follow in the stream. A 0 bit below
    // a checked node does not uncheck anything.
    for (SubLevelNode* child : children) child->UnpackRights(view, set, bits);
}

void SubLevelNode::WriteShape(UpdateWords& out) const {
    // Example: id 70000 is 0x11170 and goes out as 0x1170, then 1.
    out.Put(static_cast<uint16_t>(static_cast<uint32_t>(id) & 0xFFFFu));
    out.Put(static_cast<uint16_t>(static_cast<uint32_t>(id >> 16) & 0xFFFFu));
    out.Put(static_cast<uint16_t>(children.size()));
    for (const SubLevelNode* child : children) child->WriteShape(out);
}

void SubLevelNode::PackRights(int32_t view, int32_t set, NibblePacker& out) const {
    if (!is_view(view)) return;
    const SelectionEntry& e = Entry(view, set);
    // Bit 0 is inverted: it is set for a node that is not listed. A listed, selectable node in
    // state 2 gives 0 + 2 + 8 = 10; in state 3 it gives 14.
    out.Put(static_cast<uint16_t>((e.listed ? 0 : 1) | (e.selectable ? 2 : 0) | ((e.state & 3) << 2)));
    for (const SubLevelNode* child : children) child->PackRights(view, set, out);
}

void SubLevelNode::PackRightsA(int32_t view, NibblePacker& out) const { PackRights(view, kLoadSelection, out); }
void SubLevelNode::PackRightsB(int32_t view, NibblePacker& out) const { PackRights(view, kSaveSelection, out); }

SubLevelNode* SubLevelNode::FindNode(int32_t page_id) {
    if (PageId() == page_id) return this;
    for (SubLevelNode* child : children) {
        if (SubLevelNode* hit = child->FindNode(page_id)) return hit;
    }
    return nullptr;
}

SubLevelNode* SubLevelNode::FindExact(int32_t node_id) {
    if (id == node_id) return this;
    for (SubLevelNode* child : children) {
        if (SubLevelNode* hit = child->FindExact(node_id)) return hit;
    }
    return nullptr;
}

std::string contains_text(const SubLevelWidget* page, bool other) {
    std::string text = "Contains ";
    if (other) text += "other ";
    // A null page or title adds nothing, which leaves two spaces between the words.
    if (page && page->page_title) text += page->page_title;
    text += " settings";
    return text;
}

// ---------------------------------------------------------------------------
// UserRights

UserRights::UserRights() {
    // These roots have no widget, so they count as titled and every flag reads as on.
    for (int32_t c = 0; c < kPresetCategoryCount; ++c) {
        auto* node = new SubLevelNode();
        node->id = preset_category_page(c);
        roots.push_back(node);
    }
}

UserRights::UserRights(const Model& model) {
    SubLevelNode* current = nullptr;
    for (Widget* w : model.widgets) {
        if (!w) continue;
        auto* page = w->type == TYPE_SUBLEVEL ? dynamic_cast<SubLevelWidget*>(w) : nullptr;
        if (page) {
            auto* node = new SubLevelNode();
            node->widget = page;
            node->id = page->id;
            // Climbs from the latest page to the nearest one of smaller depth. With depths 1, 2, 2
            // the third page climbs past the second and becomes its sibling below the first. This
            // relies on the Model listing a page before its subpages.
            SubLevelNode* parent = current;
            while (parent && parent->widget->GetDepth() >= page->GetDepth()) parent = parent->parent;
            node->parent = parent;
            (parent ? parent->children : roots).push_back(node);
            current = node;
        } else if (current && w->IsSaved()) {
            // A saved widget belongs to the latest page before it in the list; those ahead of the
            // first page are not counted.
            current->has_direct_settings = true;
        }
    }
    // Needs the finished tree, because extra nodes depend on all children and settings of a page.
    for (SubLevelNode* root : roots) root->BuildTree();
}

UserRights::~UserRights() { SubLevelNode::DestroyChildren(roots); }

void UserRights::PrepareLoadSelection(int32_t view, const PresetContents* contents) {
    for (SubLevelNode* root : roots) root->PrepareSelection(view, contents, kLoadSelection, 2);
}

void UserRights::PrepareSaveSelection(int32_t view) {
    // The save branch does not read contents, so null is enough here.
    for (SubLevelNode* root : roots) root->PrepareSelection(view, nullptr, kSaveSelection, 2);
}

void UserRights::ApplySelection(int32_t view, const PresetContents* contents, int32_t set, const int32_t* words,
                                int32_t end, int32_t* position) {
    int32_t local = 0;
    if (!position) position = &local;
    // Null words give an end of 0, so every bit reads 0.
    SelectionBitReader bits{words, words ? end : 0, position};
    const bool valid = is_view(view) && is_set(set);
    // A load selection without contents is not recomputed; the entries from an earlier preparation
    // stay in use.
    if (valid && (contents || set == kSaveSelection)) {
        for (SubLevelNode* root : roots) root->PrepareSelection(view, contents, set, 2);
    }
    for (SubLevelNode* root : roots) {
        if (valid) {
            SelectionEntry& e = root->Entry(view, set);
            // Clears the root before its bits are read, since a 0 bit leaves a node unchanged.
            // Below the root, an unselectable node keeps its state, which is why FindState() also
            // tests the flags.
            if (e.state != 0) {
                e.state = 0;
                for (SubLevelNode* child : root->children) {
                    SelectionEntry& c = child->Entry(view, set);
                    if (c.selectable && c.state != 0) {
                        c.state = 0;
                        for (SubLevelNode* grandchild : child->children)
                            grandchild->SetRightsRecursive(view, set, 0);
                    }
                }
            }
        }
        root->UnpackRights(view, set, bits);
    }
    // Moves the position to a whole word, where the caller can go on reading.
    bits.Close();
}

SubLevelNode* UserRights::FindForState(int32_t id, bool prefer_extra, SubLevelNode** root_out) const {
    for (SubLevelNode* root : roots) {
        SubLevelNode* node = root->FindExact(id);
        if (!node) continue;
        // Swaps in the extra node, whose state covers the page's own settings and not its
        // subpages.
        if (prefer_extra && node->extra) node = node->extra;
        *root_out = root;
        return node;
    }
    return nullptr;
}

bool UserRights::FindState(int32_t view, int32_t id, int32_t set, bool prefer_extra) const {
    SubLevelNode* root = nullptr;
    SubLevelNode* node = FindForState(id, prefer_extra, &root);
    // An id outside the tree is not blocked, and this is decided before the view and set are
    // checked.
    if (!node) return false;
    if (!is_view(view) || !is_set(set)) return true;
    // A partly checked page, state 1, counts as blocked too.
    if (!node->Entry(view, set).Selected()) return true;
    // The node's own flag and that of every page above it: a page the view may
    // not change stays blocked whatever the client's bits said.
    return !SubLevelNode::InheritedFlag(node->widget, node->parent, view, set);
}

bool UserRights::IsBlocked(int32_t view, int32_t id, int32_t set) const { return FindState(view, id, set, false); }

bool UserRights::WriteEntries(int32_t view, const SubLevelWidget* page, const PresetInfoSink& sink) const {
    if (!page) return false;
    // Judged by the extra node if there is one, so the result tells whether the page's own
    // settings are blocked.
    const bool blocked = FindState(view, page->id, kSaveSelection, true);
    if (!page->has_page_title) return blocked;
    const SubLevelNode* node = FindNode(page->id);
    const bool has_extra = node && node->extra;
    if (sink) sink(contains_text(page, has_extra), blocked ? "0" : "1");
    if (has_extra && sink) {
        // The second entry covers the whole page. With one subpage unchecked and the own settings
        // checked, the page is in state 1, so the entries are "1" for the other settings and "0"
        // here.
        const bool whole_blocked = blocked || IsBlocked(view, page->id, kSaveSelection);
        sink(contains_text(page, false), whole_blocked ? "0" : "1");
    }
    return blocked;
}

void UserRights::WriteShape(UpdateWords& out) const {
    out.Put(static_cast<uint16_t>(roots.size()));
    for (const SubLevelNode* root : roots) root->WriteShape(out);
}

void UserRights::PackSelection(int32_t view, int32_t set, UpdateWords& out) const {
    // One packer serves all roots, so a root's first nibble may share a word with the previous
    // root's last.
    NibblePacker packer(out);
    for (const SubLevelNode* root : roots) {
        if (set == kSaveSelection) root->PackRightsB(view, packer);
        else root->PackRightsA(view, packer);
    }
    packer.Close();
}

SubLevelNode* UserRights::FindNode(int32_t id) const {
    for (SubLevelNode* root : roots) {
        if (SubLevelNode* hit = root->FindNode(id)) return hit;
    }
    return nullptr;
}

int32_t UserRights::NodeCount() const {
    int32_t n = 0;
    for (const SubLevelNode* root : roots) n += count_nodes(root);
    return n;
}
