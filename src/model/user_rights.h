// The user-rights tree: one node per sub-level widget of the settings model,
// with per user column the number of settings of the last examined preset that
// fall under it. The instance owns one tree; the command line matches presets
// to their categories with it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

class Model;

// What a preset contains: (node identifier, flag) pairs; flag 1 contained, 0
// not, -1 not stated.
using PresetContents = std::vector<std::pair<int32_t, int32_t>>;

// One sub-level node of the user-rights tree: its identifier (an identifier
// above 15065 stands for that identifier less 15066) and, per user, how many
// settings of the last examined preset fall under it.
struct SubLevelNode {
    static constexpr int32_t kUsers = 4;
    int32_t id = 0;
    uint16_t count[kUsers] = {};
    void* widget = nullptr;                // the sub-level widget (not owned)
    SubLevelNode* parent = nullptr;        // null for a root
    std::vector<SubLevelNode*> children;   // owned by the tree (UserRights)
    bool holds_settings = false;           // a stored setting follows the node's widget
    int32_t depth = 0;
    uint8_t state[kUsers] = {};            // per user column: 0 = default state

    // Completes the tree below the node: every child gets the depth below it.
    void BuildTree();
};

class UserRights {
public:
    // A tree with one node per preset category page.
    UserRights();
    // The tree of the Model's sub-level widgets (see the build).
    explicit UserRights(const Model& model);
    ~UserRights();
    UserRights(const UserRights&) = delete;
    UserRights& operator=(const UserRights&) = delete;

    // Counts, per node and for `user`, the settings of a preset (its
    // `contents`) that fall under the node: here the pairs that name the node
    // with flag 1.
    void FindSubLevel(int32_t user, const PresetContents& contents);
    bool MayChange(int32_t user, int32_t sub_level_id, int32_t flag) const;

    std::vector<SubLevelNode> nodes;   // the category nodes of the default tree
    std::vector<SubLevelNode*> roots;  // roots of the Model's tree
    std::vector<SubLevelNode*> tree;   // every node of the Model's tree, in creation order (owned)
};
