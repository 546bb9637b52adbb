// The UDP relay's bookkeeping: outstanding DNS queries matched only by their
// own reply, bounded and aged; per-client mappings of forwarded ports.
#include "proxy/udp/DnsQueryTable.h"
#include "proxy/udp/UdpClientMap.h"

#include <gtest/gtest.h>

#include <set>

namespace vs {
namespace {

int kSocketA = 0, kSocketB = 1;

NetEndpoint V4(uint32_t addr, uint16_t port)
{
    return {NetAddress::FromV4(addr), port};
}
// Questions as the table keeps them (dns::Question::key): "k1" and "k2", type A, class IN.
const std::string kKey1("\2k1\0\0\1\0\1", 8), kKey2("\2k2\0\0\1\0\1", 8);

// A reply with this ID whose question is key.
std::string Reply(uint16_t id, const std::string& key)
{
    return std::string{char(id >> 8), char(id & 0xFF), char(0x81), char(0x80), 0, 1, 0, 0, 0, 0, 0, 0} + key;
}

DnsQuery Sent(uint16_t id, const std::string& key, uint16_t clientPort)
{
    DnsQuery q;
    q.upstreamId = id;
    q.clientId = 0x4242;
    q.questionKey = key;
    q.client = {NetAddress::FromV4(0x7F000001), clientPort};
    q.serverHost = "10.0.0.53";
    q.server = {NetAddress::FromV4(0x0A000035), 53};
    q.socket = &kSocketA;
    return q;
}

TEST(DnsQueryTable, OnlyTheMatchingReplyTakesAQuery)
{
    DnsQueryTable t;
    SteadyTime now{};
    t.Add(Sent(100, kKey1, 5000), now);
    t.Add(Sent(200, kKey2, 5001), now);
    // Each field of the match on its own: ID, socket, server address and port, question.
    EXPECT_FALSE(t.TakeReply(Reply(101, kKey1), &kSocketA, V4(0x0A000035, 53)));
    EXPECT_FALSE(t.TakeReply(Reply(100, kKey1), &kSocketB, V4(0x0A000035, 53)));
    EXPECT_FALSE(t.TakeReply(Reply(100, kKey1), &kSocketA, V4(0x0A000036, 53)));
    EXPECT_FALSE(t.TakeReply(Reply(100, kKey1), &kSocketA, V4(0x0A000035, 5353)));
    EXPECT_FALSE(t.TakeReply(Reply(100, kKey2), &kSocketA, V4(0x0A000035, 53)));
    EXPECT_FALSE(t.TakeReply(Reply(100, kKey1).substr(0, 19), &kSocketA, V4(0x0A000035, 53))); // cut short
    EXPECT_FALSE(t.TakeReply(Reply(100, std::string("\2k1\0\0\1\0\3", 8)), &kSocketA, V4(0x0A000035, 53)));
    EXPECT_EQ(t.Size(), 2u); // a near miss leaves the query for its real reply
    // Only the name's letters may differ in case, not the type's bytes.
    const std::string typeInLetters("\2k3\0ab\0\1", 8);
    t.Add(Sent(300, typeInLetters, 5002), now);
    EXPECT_FALSE(t.TakeReply(Reply(300, std::string("\2k3\0AB\0\1", 8)), &kSocketA, V4(0x0A000035, 53)));
    EXPECT_TRUE(t.TakeReply(Reply(300, std::string("\2K3\0ab\0\1", 8)), &kSocketA, V4(0x0A000035, 53)));

    // The question may come back in other letter case.
    std::optional<DnsQuery> q = t.TakeReply(Reply(200, std::string("\2K2\0\0\1\0\1", 8)), &kSocketA, V4(0x0A000035, 53));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->client.port, 5001);
    EXPECT_EQ(q->clientId, 0x4242);
    EXPECT_FALSE(t.TakeReply(Reply(200, kKey2), &kSocketA, V4(0x0A000035, 53))); // a second copy finds nothing
    EXPECT_EQ(t.Size(), 1u);
}

TEST(DnsQueryTable, BoundedAndAged)
{
    DnsQueryTable t(3);
    SteadyTime now{};
    for (uint16_t id = 1; id <= 3; ++id)
        EXPECT_FALSE(t.Add(Sent(id, "k", id), now + Millis(id)));
    std::optional<DnsQuery> dropped = t.Add(Sent(4, "k", 4), now + Millis(4));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->upstreamId, 1); // the oldest goes
    EXPECT_FALSE(t.Contains(1));
    EXPECT_EQ(t.Size(), 3u);

    EXPECT_TRUE(t.Expire(now + DnsQueryTable::kLifetime).empty());
    std::vector<DnsQuery> gone = t.Expire(now + DnsQueryTable::kLifetime + Millis(3));
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0].upstreamId, 2);
    EXPECT_EQ(gone[1].upstreamId, 3);
    EXPECT_TRUE(t.Contains(4));
}

TEST(DnsQueryTable, WaitingQueriesAndForgottenSockets)
{
    DnsQueryTable t;
    SteadyTime now{};
    DnsQuery w = Sent(7, "k", 1);
    w.waiting = true;
    w.serverHost = "dns.provider";
    w.datagram = "query bytes";
    t.Add(w, now);
    t.Add(Sent(8, "k", 2), now);
    // A waiting query has not been sent: no reply can take it.
    EXPECT_FALSE(t.TakeReply(Reply(7, "k"), nullptr, V4(0, 53)));
    std::vector<DnsQuery> ready = t.TakeWaiting("dns.provider");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].datagram, "query bytes");
    t.ForgetSocket(&kSocketA);
    EXPECT_EQ(t.Size(), 0u);
}

TEST(DnsQueryTable, FreshIdsAreUnusedAndSpread)
{
    DnsQueryTable t;
    std::set<uint16_t> seen;
    for (int i = 0; i < 2000; ++i) {
        uint16_t id = t.FreshId();
        EXPECT_FALSE(t.Contains(id));
        t.Add(Sent(id, "k", 1), SteadyTime{});
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // Not a counter: ids land all over the 16-bit space.
    EXPECT_GT(*seen.rbegin() - *seen.begin(), 60000);
}

TEST(UdpClientMap, OneEntryPerClientWithIdleExpiryAndEviction)
{
    UdpClientMap<int> m(2);
    SteadyTime t0{};
    int* added = nullptr;
    EXPECT_FALSE(m.Add(V4(1, 1000), 10, t0, &added));
    EXPECT_EQ(*added, 10);
    EXPECT_FALSE(m.Add(V4(1, 1001), 11, t0 + Millis(1), nullptr)); // same address, other port: its own entry
    ASSERT_TRUE(m.Find(V4(1, 1000), t0 + Millis(2)));
    EXPECT_EQ(*m.Find(V4(1, 1000), t0 + Millis(2)), 10);
    EXPECT_FALSE(m.Find(V4(2, 1000), t0));
    // Full: the entry idle longest (1:1001, since 1:1000 was just used) goes.
    std::optional<int> evicted = m.Add(V4(2, 1000), 20, t0 + Millis(3), nullptr);
    ASSERT_TRUE(evicted);
    EXPECT_EQ(*evicted, 11);
    std::vector<int> idle = m.Expire(t0 + Millis(1002), Millis(1000));
    EXPECT_EQ(idle, std::vector<int>{10});
    EXPECT_EQ(m.Size(), 1u);
}

} // namespace
} // namespace vs
