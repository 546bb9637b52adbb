#pragma once
// What the tree and list views of the administration window show and allow,
// without widgets: the list's rows for the selected node, the insert target
// of the list, the enabling of the item commands, and the unlinked-node
// question's path eliding. Callers hold no database lock; the row builder
// takes it while it reads the tree.
#include "access/AccessDatabase.h"

#include <functional>
#include <string>
#include <vector>

namespace vs {

// Item commands of the window (menu, toolbar, context menu, keys).
enum : int {
    kCmdInsertGroup = 32787,
    kCmdInsertUser = 32788,
    kCmdEditSettings = 32789,
    kCmdEditSettingsKey = 32790,
    kCmdPropagate = 32801,
    kCmdPreferences = 32776,
    kCmdDeleteItem = 57635,
    kCmdHelpTopics = 57667,
};

constexpr int kListMaxRows = 300;

struct ItemListRow {
    CTreeNode* node = nullptr;
    int image = 0;
    std::string name;     // "Name"
    std::string type;     // "Type": "Group" or "User"
    std::string address;  // "IP-Address": users only
    std::string computer; // "Computer name": users only
};

// "Dynamic", the dotted address, or "Any" for 0.0.0.0; "" for a group.
std::string ListAddressText(const CItem& item);
// The list for the tree's selected node (the root when none): its children,
// or the user alone when it is a childless user, or nothing. At most 300 rows.
std::vector<ItemListRow> ListRows(AccessDatabase& db, const CTreeNode* selected);

// The node the list's "Insert" works on: the selected row's node; without a
// selected row the node whose children the list shows (the parent of the
// first row's node); with an empty list the current node.
CTreeNode* ListInsertTarget(const CTreeNode* selectedRow, const CTreeNode* firstRow, CTreeNode* current);

enum class ActiveView { Tree, List };
// Whether an item command is available: Delete never for the root, nothing
// selected, or while the list is active; Propagate for a group-like current
// item in the tree, always in the list; Edit needs an item.
bool ItemCommandEnabled(int id, ActiveView view, const AccessDatabase& db, const CTreeNode* selected);

// "..." plus the tail of path that fits: fits(text) says whether a text fits
// its control. The whole path when it fits.
std::string ElidePathLeft(const std::string& path, const std::function<bool(const std::string&)>& fits);

} // namespace vs
