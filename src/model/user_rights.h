// The sub-level tree and the per-view part selections of presets.
//
// UserRights mirrors the tree of sub-levels (pages and tabs) of the Model and
// holds, for each of the 12 views, two selections over it: the load selection
// (which parts of one preset file are loaded) and the save selection (which
// parts go into a new preset file). Each node of a selection is a tri-state
// check box. A page that the view may not edit is not selectable in the load
// selection; a page that the view does not show is not selectable in the save
// selection, and the client's selection bits can never check a node that is not
// selectable.
//
// Wire formats (all in pre-order: each root, then below each node its children,
// extra nodes included):
//   shape words      one word with the number of roots; per node: id low 16
//                    bits, id high 16 bits, number of children
//   selection nibbles  four bits per node, bit 0 first: bit 0 = not listed,
//                    bit 1 = selectable, bits 2-3 = state; a partly filled last
//                    word is closed
//   selection bits   32-bit command words, one bit per node (bit 0 first);
//                    1 = check the node, 0 = leave it; a partly used last word
//                    is skipped
//
// No lock: the users hold the instance (web workers under the registry lock,
// the main thread while starting). The views have separate entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/identifiers.h"
#include "model/web_forms.h"
#include "model/widget.h"

class Model;
class SubLevelWidget;

// What a preset contains: (node identifier, flag) pairs; flag 1 contained, 0
// not, -1 not stated. An extra node's identifier is its page's + ID_IDCOUNT.
using PresetContents = std::vector<std::pair<int32_t, int32_t>>;

// The two selections.
constexpr int32_t kLoadSelection = 0;
constexpr int32_t kSaveSelection = 1;

struct SelectionEntry {
    uint8_t listed = 1;      // shown in the client's selection list
    uint8_t selectable = 1;  // the state may be changed (client, propagation)
    uint8_t implied = 0;     // a checked state is 3 instead of 2
    int16_t state = 2;       // 0 unchecked, 1 partly, 2 checked, 3 checked (implied)

    bool Selected() const { return state == 2 || state == 3; }
};

// Writes the nibbles of a selection into update words; the first nibble of a
// word zeroes it. Close() ends a partly filled word.
class NibblePacker {
public:
    explicit NibblePacker(UpdateWords& out) : out_(out) {}
    void Put(uint16_t nibble);
    void Close() { bit_ = 0; }

private:
    UpdateWords& out_;
    int32_t bit_ = 0;
    bool word_ok_ = false;  // the word being filled was really written
};

// Reads selection bits from 32-bit command words: bits of words[position ..
// end - 1], bit 0 first. Past the last word every bit reads 0.
struct SelectionBitReader {
    const int32_t* words;
    int32_t end;
    int32_t* position;
    int32_t bit = 0;

    bool Next();
    // Skips the rest of a partly used word.
    void Close();
};

struct SubLevelNode {
    SubLevelWidget* widget = nullptr;   // not owned; an extra node shares its owner's
    int32_t id = 0;                     // widget identifier; extra node: + ID_IDCOUNT
    SubLevelNode* parent = nullptr;     // null for a root
    std::vector<SubLevelNode*> children;  // owned; an extra node is the last child
    SubLevelNode* extra = nullptr;
    SelectionEntry load_selection[kViewCount];
    SelectionEntry save_selection[kViewCount];
    bool has_direct_settings = false;   // while building

    SubLevelNode() = default;
    SubLevelNode(const SubLevelNode&) = delete;
    SubLevelNode& operator=(const SubLevelNode&) = delete;
    ~SubLevelNode();

    // The page identifier the node stands for (an extra node's less ID_IDCOUNT).
    int32_t PageId() const { return id >= ID_IDCOUNT ? id - ID_IDCOUNT : id; }
    bool IsExtra() const { return id >= ID_IDCOUNT; }
    // A node without a widget (a tree built without a Model) counts as a titled
    // page that every view shows and may edit.
    bool HasPageTitle() const;
    // The view's editable flag (set 0) or shown flag (set 1) of the node's
    // widget.
    bool Flag(int32_t view, int32_t set) const;
    // The entry of a selection (set 0 load, 1 save) for a view 0..11.
    SelectionEntry& Entry(int32_t view, int32_t set) {
        return set == kSaveSelection ? save_selection[view] : load_selection[view];
    }
    const SelectionEntry& Entry(int32_t view, int32_t set) const {
        return set == kSaveSelection ? save_selection[view] : load_selection[view];
    }

    // Adds the extra nodes below the node and its subtree.
    void BuildTree();
    // Computes the entries of one selection of one view for the node and its
    // subtree (roots are called with mark 2).
    void PrepareSelection(int32_t view, const PresetContents* contents, int32_t set, int32_t mark);
    // Checks (on) or unchecks the node and its subtree; a node that is not
    // selectable keeps its subtree as it is.
    void SetRightsRecursive(int32_t view, int32_t set, int32_t on);
    // The parent rule upwards from this changed node.
    void UpdateAncestors(int32_t view, int32_t set);
    // The state the parent rule gives this node from its children's entries.
    int16_t StateFromChildren(int32_t view, int32_t set) const;
    // Reads the node's subtree from the selection bits: a 1 bit checks a
    // selectable node and its selectable children, then runs the parent rule.
    void UnpackRights(int32_t view, int32_t set, SelectionBitReader& bits);
    // Shape words of the node and its subtree.
    void WriteShape(UpdateWords& out) const;
    // Nibbles of the load (A) or save (B) selection of the node and its subtree.
    void PackRightsA(int32_t view, NibblePacker& out) const;
    void PackRightsB(int32_t view, NibblePacker& out) const;
    // First node in pre-order whose page identifier equals `id` (so the owner
    // comes before its extra node); null when none.
    SubLevelNode* FindNode(int32_t id);
    // First node in pre-order whose own identifier equals `id`.
    SubLevelNode* FindExact(int32_t id);

    // The AND, over the widget and the widgets of `parent` and all its
    // ancestors, of the view's flag (set 0 editable, set 1 shown).
    static bool InheritedFlag(const SubLevelWidget* widget, const SubLevelNode* parent, int32_t view,
                              int32_t set);
    // Deletes the nodes with their subtrees and empties the vector.
    static void DestroyChildren(std::vector<SubLevelNode*>& nodes);

private:
    void PackRights(int32_t view, int32_t set, NibblePacker& out) const;
};

// "Contains " + ("other " when other) + the page title + " settings".
std::string contains_text(const SubLevelWidget* page, bool other);

// Receives one "[Preset info]" entry of a preset being saved: key and "0"/"1".
using PresetInfoSink = std::function<void(const std::string& key, const char* value)>;

class UserRights {
public:
    // A tree without a Model: one root per preset category page (what the
    // command line needs to match presets to categories).
    UserRights();
    // The tree of the Model's sub-level widgets, with extra nodes.
    explicit UserRights(const Model& model);
    ~UserRights();
    UserRights(const UserRights&) = delete;
    UserRights& operator=(const UserRights&) = delete;

    // Prepares the load selection of the view for a preset's contents (null:
    // nothing is named).
    void PrepareLoadSelection(int32_t view, const PresetContents* contents);
    // The same, under the name the command line uses.
    void FindSubLevel(int32_t view, const PresetContents& contents) { PrepareLoadSelection(view, &contents); }
    // Prepares the save selection of the view.
    void PrepareSaveSelection(int32_t view);
    // Prepares the selection (load set: only with contents), clears it and reads
    // the client's selection bits from words[*position .. end - 1] into it;
    // *position ends after the last word read (a partly used word counts).
    // Nothing is changed for a view outside 0..11 or a set other than 0 and 1,
    // but the bits are still stepped over.
    void ApplySelection(int32_t view, const PresetContents* contents, int32_t set, const int32_t* words,
                        int32_t end, int32_t* position);
    // Whether the sub-level is blocked in that selection of that view: its node
    // is not checked, or the node's own flag or that of any page above it is
    // off in the view. Not in the tree: false. Invalid view or set: true.
    bool IsBlocked(int32_t view, int32_t id, int32_t set) const;
    // As IsBlocked; with prefer_extra a page with an extra node is judged by its
    // extra node (its own settings).
    bool FindState(int32_t view, int32_t id, int32_t set, bool prefer_extra) const;
    // Writes the "Contains ..." entries of a titled page into the preset being
    // saved; returns whether the page is blocked in the save selection.
    bool WriteEntries(int32_t view, const SubLevelWidget* page, const PresetInfoSink& sink) const;
    // Shape words of the whole tree.
    void WriteShape(UpdateWords& out) const;
    // Nibbles of one selection of every root, the last word closed.
    void PackSelection(int32_t view, int32_t set, UpdateWords& out) const;
    // First node (pre-order over the roots) whose page identifier is `id`.
    SubLevelNode* FindNode(int32_t id) const;
    // Number of nodes, extra nodes included.
    int32_t NodeCount() const;

    std::vector<SubLevelNode*> roots;  // owned

private:
    SubLevelNode* FindForState(int32_t id, bool prefer_extra, SubLevelNode** root) const;
};
