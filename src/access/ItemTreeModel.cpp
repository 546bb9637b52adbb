/*
 * Turns tree nodes and their items into list rows and into yes or no answers for the window's
 * commands. ListRows picks the nodes under the database lock and builds each row through RowOf,
 * which asks ListAddressText for a user's address cell. A row keeps a raw node pointer, so once
 * the lock is released it is usable only while that node stays in the tree.
 */
#include "access/ItemTreeModel.h"

namespace vs {

std::string ListAddressText(const CItem& item)
{
    if (item.GetType() != kItemUser)
        return {};
    const auto& u = static_cast<const CUserItem&>(item);
    if (u.Dynamic())
        return "Dynamic";
    if (u.range6)
        return u.AddressShown();
    uint32_t a = 0;
    std::string text = u.AddressText();
    if (!ParseItemAddress(text, &a))
        return text;
    return a == 0 ? "Any" : FormatItemAddress(a);
}

namespace {

ItemListRow RowOf(CTreeNode* node)
{
    ItemListRow r;
    r.node = node;
    const CItem& item = *node->item;
    r.image = item.GetImage();
    r.name = item.NameText();
    bool user = item.GetType() == kItemUser;
    r.type = user ? "User" : "Group";
    if (user) {
        r.address = ListAddressText(item);
        r.computer = static_cast<const CUserItem&>(item).ComputerName();
    }
    return r;
}

} // namespace

std::vector<ItemListRow> ListRows(AccessDatabase& db, const CTreeNode* selected)
{
    std::lock_guard lock(db.Lock());
    std::vector<ItemListRow> rows;
    const CTreeNode* node = selected ? selected : db.Root();
    if (!node || !node->item)
        return rows;
    if (!node->children.empty()) {
        for (const auto& c : node->children) {
            // The cap counts rows, not children, so a child without an item uses up no place.
            if (int(rows.size()) >= kListMaxRows)
                break;
            if (c->item)
                rows.push_back(RowOf(c.get()));
        }
    } else if (node->item->GetType() == kItemUser) {
        rows.push_back(RowOf(const_cast<CTreeNode*>(node)));
    }
    return rows;
}

CTreeNode* ListInsertTarget(const CTreeNode* selectedRow, const CTreeNode* firstRow, CTreeNode* current)
{
    if (selectedRow)
        return const_cast<CTreeNode*>(selectedRow);
    if (firstRow)
        // A user shown alone is its own first row: its parent is then the target too.
        return firstRow->parent ? firstRow->parent : const_cast<CTreeNode*>(firstRow);
    return current;
}

bool ItemCommandEnabled(int id, ActiveView view, const AccessDatabase& db, const CTreeNode* selected)
{
    const CItem* item = selected ? selected->item : nullptr;
    switch (id) {
    case kCmdDeleteItem:
        return view == ActiveView::Tree && item && selected != db.Root();
    case kCmdPropagate:
        return view == ActiveView::List || (item && item->IsGroupLike());
    case kCmdEditSettings:
    case kCmdEditSettingsKey:
        return item != nullptr;
    case kCmdInsertGroup:
    case kCmdInsertUser:
        return true;
    default:
        return true;
    }
}

std::string ElidePathLeft(const std::string& path, const std::function<bool(const std::string&)>& fits)
{
    if (fits(path))
        return path;
    // Cuts one more byte from the front each time, so the first fit keeps the longest tail. With
    // room for 7 characters "abcdefgh" becomes "...efgh" at drop 4. The bare dots are returned
    // untested.
    for (size_t drop = 1; drop < path.size(); ++drop) {
        std::string t = "..." + path.substr(drop);
        if (fits(t))
            return t;
    }
    return "...";
}

} // namespace vs
