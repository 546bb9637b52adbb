// The data-connection commands between a client and a server of either
// family: EPRT read, PORT/EPRT and PASV/EPSV translated to the server's
// family and the passive answers built back in the client's, over whole
// transcripts fed in two pieces at every split.
#include "proxy/steps/FtpStep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vs::ftp {
namespace {

TEST(FtpDataCommands, ExtendedPortCommands)
{
    // unknownProtocol keeps a well-formed command for an unsupported protocol number apart from a
    // malformed one, because the client gets a different answer: 522 for the first, 500 for the
    // second.
    struct Case {
        const char* line;
        bool ok;
        bool unknownProtocol;
        const char* address;
        int port;
    };
    // The delimiter is whichever character follows the blank, as the row with "!" shows, but it
    // may not be a digit. The line end may be CR LF, LF or absent. Addresses come back in their
    // normal form, so 200C:417A is expected in lower case. An IPv4 address written inside an IPv6
    // one is refused under protocol 2.
    const Case cases[] = {
        { "EPRT |1|132.235.1.2|6275|\r\n", true, false, "132.235.1.2", 6275 },
        { "eprt |2|1080::8:800:200C:417A|5282|\r\n", true, false, "1080::8:800:200c:417a", 5282 },
        { "EPRT !2!::1!65535!\n", true, false, "::1", 65535 },
        { "EPRT |2|2001:db8::1|21|", true, false, "2001:db8::1", 21 },
        { "EPRT |3|132.235.1.2|6275|\r\n", false, true, "", 0 },
        { "EPRT |1|::1|6275|\r\n", false, false, "", 0 }, // the family must match
        { "EPRT |2|10.0.0.1|6275|\r\n", false, false, "", 0 },
        { "EPRT |2|::ffff:10.0.0.1|6275|\r\n", false, false, "", 0 },
        { "EPRT |1|132.235.1.2|0|\r\n", false, false, "", 0 },
        { "EPRT |1|132.235.1.2|65536|\r\n", false, false, "", 0 },
        { "EPRT |1|132.235.1.2|6275\r\n", false, false, "", 0 },
        { "EPRT |1|132.235.1.2|6275|x\r\n", false, false, "", 0 },
        { "EPRT |1|132.235.1.2||\r\n", false, false, "", 0 },
        { "EPRT ||132.235.1.2|6275|\r\n", false, false, "", 0 },
        { "EPRT 1|1|1.2.3.4|5|1\r\n", false, false, "", 0 }, // a digit cannot delimit
        { "EPRT |1|1.2.3.4 |5|\r\n", false, false, "", 0 },
        { "EPRT\r\n", false, false, "", 0 },
        { "EPRTX |1|1.2.3.4|5|\r\n", false, false, "", 0 },
        { "", false, false, "", 0 },
    };
    for (const Case& c : cases) {
        // Preset to true, so ParseEprt has to clear it itself for every line that is not about an
        // unknown protocol.
        bool unknown = true;
        std::optional<ExtendedPort> e = ParseEprt(c.line, &unknown);
        // Must stop the test on a mismatch, since the lines below read the value.
        ASSERT_EQ(e.has_value(), c.ok) << c.line;
        EXPECT_EQ(unknown, c.unknownProtocol) << c.line;
        if (c.ok) {
            EXPECT_EQ(e->address.ToString(), c.address) << c.line;
            EXPECT_EQ(e->port, c.port) << c.line;
        }
    }
    // PORT and 227 give the port as two numbers, high byte first: 1025 = 4 * 256 + 1 and 40000 =
    // 156 * 256 + 64. EPRT writes it as one decimal number, with the address in its shortest form.
    EXPECT_EQ(ActiveCommand(NetAddress::FromV4(0xC0A80005), 1025), "PORT 192,168,0,5,4,1\r\n");
    EXPECT_EQ(ActiveCommand(*NetAddress::Parse("2001:DB8:0:0::5"), 50000), "EPRT |2|2001:db8::5|50000|\r\n");
    EXPECT_EQ(PassiveReply(0x0A000001, 40000), "227 Entering Passive Mode (10,0,0,1,156,64).\r\n");
}

// One control connection's data commands through LineAssembler, ReplyFramer
// and DataCommands, as the step joins them: what reaches the server ("S:"),
// what the client gets ("C:"), and each listener the step is to open
// ("active N": for the client's data port N; "relay N": to the server's port N).
// Our end towards the server is kServerSide, the LAN end kLanSide; each
// listener gets port 50000.
struct Turn {
    // All client lines of a turn are handled before the server's replies, so a turn may hold two
    // commands and one reply. An empty server text is for commands answered without the server.
    std::string client; // one or more command lines
    std::string server; // the server's replies to them
};

const NetAddress kLanV4 = NetAddress::FromV4(0xC0A80101); // 192.168.1.1
const NetAddress kLanV6 = *NetAddress::Parse("fd00::1");
const NetAddress kServerSideV4 = NetAddress::FromV4(0x0A000002); // 10.0.0.2
const NetAddress kServerSideV6 = *NetAddress::Parse("2001:db8::2");
// The client's own port on the control connection, used when a PORT command gives data port 0.
constexpr int kControlPort = 40123;

// Plays one connection from start to end and returns the transcript. The objects are local, so a
// partial line or a passive command still waiting for its answer carries over between turns but
// not between runs.
std::string Run(const std::vector<Turn>& turns, const DataCommands::Families& families, size_t cut)
{
    DataCommands dc;
    LineAssembler client, server;
    ReplyFramer framer;
    std::string out, line;
    // Each side is told an address of its own family: the LAN address goes into the passive
    // answers for the client, the server-side one into PORT or EPRT for the server.
    const NetAddress& lan = families.clientV6 ? kLanV6 : kLanV4;
    const NetAddress& serverSide = families.serverV6 ? kServerSideV6 : kServerSideV4;
    for (const Turn& t : turns) {
        // The first substr shortens itself, but a start beyond the end would throw, so the second
        // is limited to the text's size. A short text then gives an empty second piece.
        for (std::string_view piece : { std::string_view(t.client).substr(0, cut),
                 std::string_view(t.client).substr(std::min(cut, t.client.size())) }) {
            client.Feed(piece);
            // One piece can complete no line or several, so the assembler is emptied before the
            // next piece is fed.
            while (client.Next(line)) {
                DataCommands::ClientStep s = dc.FromClient(line, families, kControlPort);
                // For an active command the client's own line does not go to the server. A
                // listener is noted for the client's port, and the server gets a new command with
                // that listener's port, 50000.
                if (s.what == DataCommands::Do::Active)
                    out += "active " + std::to_string(s.dataPort) + "\nS: " + ActiveCommand(serverSide, 50000);
                else
                    out += (s.what == DataCommands::Do::Answer ? "C: " : "S: ") + s.text;
            }
        }
        for (std::string_view piece : { std::string_view(t.server).substr(0, cut),
                 std::string_view(t.server).substr(std::min(cut, t.server.size())) }) {
            server.Feed(piece);
            while (server.Next(line)) {
                // The framer must see every line to know where a reply of several lines ends.
                ReplyFramer::Line at = framer.Next(line);
                DataCommands::Relay r;
                // Only the last line of a reply can carry the passive answer. For the others r
                // keeps its empty state and the line is passed on as it is, as with "229-first
                // line".
                if (at.last)
                    r = dc.FromServer(line, at.code);
                if (r.serverPort != 0)
                    out += "relay " + std::to_string(r.serverPort) + "\n";
                // RelayAnswer covers two cases: a usable answer, rebuilt with our address and
                // port, and an unusable one, which becomes a 425 for the client.
                out += "C: "
                    + (r.serverPort != 0 || r.unusable ? DataCommands::RelayAnswer(r, line, lan, 50000) : line);
            }
        }
    }
    return out;
}

// The transcript must not depend on how the bytes arrive, so the same expected text is used for
// each split.
void CheckAtEverySplit(
    const std::vector<Turn>& turns, const DataCommands::Families& families, const std::string& expected)
{
    size_t longest = 0;
    for (const Turn& t : turns)
        longest = std::max({ longest, t.client.size(), t.server.size() });
    // Cut 0 leaves the first piece empty and the last cut gives each text whole, so delivery in
    // one piece is covered as well.
    for (size_t cut = 0; cut <= longest; ++cut)
        ASSERT_EQ(Run(turns, families, cut), expected) << "cut at " << cut;
}

TEST(FtpDataCommands, Ipv4BothSidesAsBefore)
{
    // The members are clientV6, serverV6 and passiveRelay, in this order.
    DataCommands::Families f { false, false, true };
    // Port 200,10 is 200 * 256 + 10 = 51210, the server's 117,48 is 30000, and our 50000 is
    // written 195,80. In the last turn port 22 is refused with a 500 and never reaches the server,
    // while port 0 falls back to the control port, 40123. EPRT is answered here with 522, so that
    // turn has no server text.
    CheckAtEverySplit({ { "PORT 192,168,1,5,200,10\r\n", "200 PORT command successful.\r\n" },
                          { "PASV\r\n", "227 Entering Passive Mode (10,0,0,9,117,48).\r\n" },
                          { "EPSV\r\n", "229 Entering Extended Passive Mode (|||30001|)\r\n" },
                          { "EPRT |1|192.168.1.5|6000|\r\n", "" },
                          { "PORT 192,168,1,5,0,22\r\nPORT 192,168,1,5,0,0\r\n", "200 ok\r\n" } },
        f,
        "active 51210\nS: PORT 10,0,0,2,195,80\r\n"
        "C: 200 PORT command successful.\r\n"
        "S: PASV\r\n"
        "relay 30000\nC: 227 Entering Passive Mode (192,168,1,1,195,80).\r\n"
        "S: EPSV\r\n"
        "relay 30001\nC: 229 Entering Extended Passive Mode (|||50000|)\r\n"
        "C: 522 EPRT not supported, use PORT or PASV\r\n"
        "C: 500 Illegal PORT command\r\n"
        "active 40123\nS: PORT 10,0,0,2,195,80\r\n"
        "C: 200 ok\r\n");
    // Without the relay the passive commands and their answers pass untouched.
    f.passiveRelay = false;
    CheckAtEverySplit(
        { { "PASV\r\n", "227 Entering Passive Mode (10,0,0,9,117,48).\r\n" }, { "EPSV\r\n", "229 (|||30001|)\r\n" } },
        f,
        "S: PASV\r\nC: 227 Entering Passive Mode (10,0,0,9,117,48).\r\n"
        "S: EPSV\r\nC: 229 (|||30001|)\r\n");
}

TEST(FtpDataCommands, ServerOverIpv6GetsExtendedCommands)
{
    // The relay is off: a server over IPv6 is relayed all the same.
    DataCommands::Families f { false, true, false };
    // PASV goes out as EPSV and its 229 returns as a 227, the form this client asked for; a client
    // that sent EPSV gets a 229 back. "EPSV 1" loses its argument, since the number names the
    // client's family and not the server's. A refusal passes unchanged, a 229 without a readable
    // port becomes a 425, and EPSV ALL goes through as it is because it opens no data connection.
    CheckAtEverySplit({ { "PORT 192,168,1,5,200,10\r\n", "200 EPRT command successful.\r\n" },
                          { "PASV\r\n", "229 Entering extended passive mode (|||30000|).\r\n" },
                          { "EPSV 1\r\n", "229-first line\r\n229 Entering Extended Passive Mode (|||30001|)\r\n" },
                          { "PASV\r\n", "500 EPSV not understood\r\n" }, { "PASV\r\n", "229 garbled\r\n" },
                          { "EPSV ALL\r\n", "200 ok\r\n" } },
        f,
        "active 51210\nS: EPRT |2|2001:db8::2|50000|\r\n"
        "C: 200 EPRT command successful.\r\n"
        "S: EPSV\r\n"
        "relay 30000\nC: 227 Entering Passive Mode (192,168,1,1,195,80).\r\n"
        "S: EPSV\r\n"
        "C: 229-first line\r\n"
        "relay 30001\nC: 229 Entering Extended Passive Mode (|||50000|)\r\n"
        "S: EPSV\r\nC: 500 EPSV not understood\r\n"
        "S: EPSV\r\nC: 425 Can't open data connection.\r\n"
        "S: EPSV ALL\r\nC: 200 ok\r\n");
}

TEST(FtpDataCommands, ClientOverIpv6KeepsItsExtendedCommands)
{
    DataCommands::Families f { true, false, true };
    // EPSV is not turned into PASV for the IPv4 server, because a 229 carries only a port and
    // suits either family. PASV is answered here with 425, as a 227 has no room for an IPv6
    // address. In the last turn port 1023 is refused, protocol 9 gets the 522 and the line without
    // a port gets a 500, all without reaching the server.
    CheckAtEverySplit({ { "EPRT |2|fd00::5|6000|\r\n", "200 PORT command successful.\r\n" },
                          { "EPSV\r\n", "229 Entering Extended Passive Mode (|||30001|)\r\n" }, { "PASV\r\n", "" },
                          { "EPRT |2|fd00::5|1023|\r\nEPRT |9|x|6000|\r\nEPRT |2|fd00::5\r\n", "" } },
        f,
        "active 6000\nS: PORT 10,0,0,2,195,80\r\n"
        "C: 200 PORT command successful.\r\n"
        "S: EPSV\r\n"
        "relay 30001\nC: 229 Entering Extended Passive Mode (|||50000|)\r\n"
        "C: 425 Use EPSV on an IPv6 connection.\r\n"
        "C: 500 Illegal EPRT command\r\n"
        "C: 522 Network protocol not supported, use (1,2)\r\n"
        "C: 500 Illegal EPRT command\r\n");
    // With IPv6 on both sides EPRT is still rewritten with our address and port. In the 229 only
    // the port changes; the server's wording around it stays.
    f.serverV6 = true;
    CheckAtEverySplit({ { "EPRT |2|fd00::5|6000|\r\n", "200 ok\r\n" }, { "EPSV 2\r\n", "229 (|||30001|)\r\n" } }, f,
        "active 6000\nS: EPRT |2|2001:db8::2|50000|\r\nC: 200 ok\r\n"
        "S: EPSV\r\nrelay 30001\nC: 229 (|||50000|)\r\n");
}

TEST(FtpDataCommands, OnlyTheAnswerToThePassiveCommandIsRelayed)
{
    // The relay is on, so these answers stay unchanged only because none matches a passive command
    // still waiting for it. In the last turn a 227 follows EPSV, which needs a 229. The 227 with
    // port 0,0 is also passed on as it is and not replaced by a 425.
    DataCommands::Families f { false, false, true };
    // A 227 nobody asked for, one after a refusal, and one after another command
    // took the place of PASV go to the client as they came.
    CheckAtEverySplit({ { "NOOP\r\n", "227 Entering Passive Mode (10,0,0,9,117,48).\r\n" },
                          { "PASV\r\n", "425 no\r\n227 Entering Passive Mode (10,0,0,9,117,48).\r\n" },
                          { "PASV\r\n", "150 wait\r\n227 Entering Passive Mode (10,0,0,9,0,0).\r\n" },
                          { "EPSV\r\n", "227 Entering Passive Mode (10,0,0,9,117,48).\r\n" } },
        f,
        "S: NOOP\r\nC: 227 Entering Passive Mode (10,0,0,9,117,48).\r\n"
        "S: PASV\r\nC: 425 no\r\nC: 227 Entering Passive Mode (10,0,0,9,117,48).\r\n"
        "S: PASV\r\nC: 150 wait\r\nC: 227 Entering Passive Mode (10,0,0,9,0,0).\r\n"
        "S: EPSV\r\nC: 227 Entering Passive Mode (10,0,0,9,117,48).\r\n");
}

} // namespace
} // namespace vs::ftp
