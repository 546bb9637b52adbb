#pragma once
// Builds trees through the same path as the edit dialogs: a scratch item with
// its parent's port sets, SetEditData, then the database's insert or modify.
#include "access/AccessDatabase.h"

#include <string>

namespace vs::test {

inline int AddGroup(AccessDatabase& db, CTreeNode* parent, const std::string& name, const std::string& first = "",
                    const std::string& last = "", bool enabled = true)
{
    auto g = db.NewGroup();
    g->CopySetsFrom(*parent->item);
    GroupEditData d;
    d.name = name;
    d.enabled = enabled;
    d.rangeSet = !first.empty();
    d.first = first;
    d.last = last;
    g->SetEditData(d);
    std::unique_ptr<CItem> x = std::move(g);
    db.SetCurrentNode(parent);
    return db.InsertItem(x);
}

inline int AddUser(AccessDatabase& db, CTreeNode* parent, const std::string& name, const std::string& address,
                   const std::string& computer = "", bool dynamic = false, bool enabled = true)
{
    auto u = db.NewUser();
    u->CopySetsFrom(*parent->item);
    UserEditData d;
    d.name = name;
    d.address = address;
    d.computer = computer;
    d.dynamic = dynamic;
    d.enabled = enabled;
    d.login = name;
    u->SetEditData(d);
    std::unique_ptr<CItem> x = std::move(u);
    db.SetCurrentNode(parent);
    return db.InsertItem(x);
}

inline CTreeNode* Child(CTreeNode* parent, const std::string& name)
{
    for (auto& c : parent->children)
        if (c->item->NameText() == name)
            return c.get();
    return nullptr;
}

// Edits the item of node through a scratch copy, as the edit dialog does.
template <typename F>
int Edit(AccessDatabase& db, CTreeNode* node, F change)
{
    auto copy = db.CopyOf(*node->item);
    change(*copy);
    db.SetCurrentNode(node);
    return db.Modify(*copy);
}

inline void SetGroupRange(CItem& item, const std::string& first, const std::string& last)
{
    auto& g = static_cast<CGroupItem&>(item);
    GroupEditData d = g.GetEditData();
    d.rangeSet = !first.empty();
    d.first = first;
    d.last = last;
    g.SetEditData(d);
}

inline void SetUserAddress(CItem& item, const std::string& address)
{
    auto& u = static_cast<CUserItem&>(item);
    UserEditData d = u.GetEditData();
    d.dynamic = false;
    d.address = address;
    u.SetEditData(d);
}

} // namespace vs::test
