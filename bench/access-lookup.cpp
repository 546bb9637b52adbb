// access-lookup: the cost of one client lookup in a full tree (300 items:
// IPv4 and IPv6 groups with users), per call: the listener's old way (the
// address formatted as text, then parsed back) against the numeric lookup,
// for IPv4 clients, and the numeric lookup for IPv6 clients.
//
// usage: access-lookup [CALLS]   (default 2000000)
#include "access/AccessDatabase.h"
#include "engine/Configuration.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vs;

int Add(AccessDatabase& db, CTreeNode* parent, std::unique_ptr<CItem> item)
{
    item->CopySetsFrom(*parent->item);
    db.SetCurrentNode(parent);
    return db.InsertItem(item);
}

void BuildTree(AccessDatabase& db)
{
    db.CreateDefaultTree();
    // 24 IPv4 and 24 IPv6 groups of 5 users each: 289 items with the root.
    for (int g = 0; g < 24; ++g) {
        for (bool v6 : {false, true}) {
            auto group = db.NewGroup();
            GroupEditData d;
            d.name = (v6 ? "net6-" : "net-") + std::to_string(g);
            d.rangeSet = true;
            d.first = v6 ? "2001:db8:" + std::to_string(g + 1) + "::/64" : "10." + std::to_string(g) + ".0.0";
            d.last = v6 ? "" : "10." + std::to_string(g) + ".255.255";
            group->SetEditData(d);
            if (Add(db, db.Root(), std::move(group)) != 0)
                std::abort();
            CTreeNode* node = db.Root()->children.back().get();
            for (auto& c : db.Root()->children)
                if (c->item->NameText() == d.name)
                    node = c.get();
            for (int u = 0; u < 5; ++u) {
                auto user = db.NewUser();
                UserEditData ud;
                ud.name = "pc" + std::to_string(u);
                ud.address = v6 ? "2001:db8:" + std::to_string(g + 1) + "::" + std::to_string(u + 10)
                                : "10." + std::to_string(g) + ".0." + std::to_string(u + 10);
                user->SetEditData(ud);
                if (Add(db, node, std::move(user)) != 0)
                    std::abort();
            }
        }
    }
}

template <typename F>
double NsPerCall(long calls, F lookup)
{
    auto start = std::chrono::steady_clock::now();
    int found = 0;
    for (long i = 0; i < calls; ++i)
        found += lookup(i);
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (found == 0)
        std::abort(); // every client asked is in the tree
    return took.count() / double(calls);
}

} // namespace

int main(int argc, char** argv)
{
    const long calls = argc > 1 ? std::atol(argv[1]) : 2000000;
    AccessDatabase db;
    BuildTree(db);
    std::printf("items\t%d\n", db.ItemCount());
    ClientRights r;
    // Half the clients are users, half only inside a group's range.
    auto v4 = [](long i) { return uint32_t(0x0A000000u | uint32_t(i % 24) << 16 | uint32_t(10 + i % 10)); };
    std::vector<NetAddress> v6(240);
    for (size_t i = 0; i < v6.size(); ++i)
        v6[i] = *NetAddress::Parse("2001:db8:" + std::to_string(i % 24 + 1) + "::" + std::to_string(10 + i % 10));
    std::printf("ipv4 by text\t%.1f ns\n", NsPerCall(calls, [&](long i) {
                    return db.FindClientByAddressText(AddressToText(v4(i)).c_str(), r);
                }));
    std::printf("ipv4 numeric\t%.1f ns\n",
                NsPerCall(calls, [&](long i) { return db.FindClient(NetAddress::FromV4(v4(i)), r); }));
    std::printf("ipv6 numeric\t%.1f ns\n", NsPerCall(calls, [&](long i) { return db.FindClient(v6[size_t(i) % 240], r); }));
    return 0;
}
