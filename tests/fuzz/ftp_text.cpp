// What FTP clients and servers send on the control connection: the line
// framing, the command word, PORT and EPRT, the USER name@host split, the
// reply framing, the 227 and 229 readers and rewriters and the translation
// of data commands between the families must take any bytes and keep what
// they promise.
#include "proxy/steps/FtpStep.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void Line(std::string_view line, vs::ftp::ReplyFramer& replies, int& open)
{
    using namespace vs::ftp;
    Check(!line.empty() && line.size() <= LineAssembler::kMaxLine);

    const std::string word = CommandWord(line);
    Check(word.size() <= line.size());
    for (char c : word)
        Check(c >= 'A' && c <= 'Z');

    if (auto p = ParsePort(line)) {
        Check(p->port >= 0 && p->port <= 65535);
        auto again = ParsePort(PortCommand(p->addr, p->port));
        Check(again && again->addr == p->addr && again->port == p->port);
    }

    if (auto p = Parse227(line)) {
        Check(p->port >= 0 && p->port <= 65535);
        for (auto [addr, port] : {std::pair<uint32_t, int>{0x7F000001, 65535}, {0xFFFFFFFF, 0}, {p->addr, p->port}}) {
            std::string r = Rewrite227(line, addr, port);
            auto q = Parse227(r);
            Check(q && q->addr == addr && q->port == port);
            Check(r.compare(0, 3, "227") == 0);
        }
    } else {
        Check(Rewrite227(line, 1, 2) == line);
    }

    if (auto p = Parse229(line)) {
        Check(*p >= 1 && *p <= 65535);
        for (int port : {1, 65535, *p})
            Check(Parse229(Rewrite229(line, port)) == port);
    } else {
        Check(Rewrite229(line, 1) == line);
    }

    bool unknownProtocol = false;
    if (auto e = ParseEprt(line, &unknownProtocol)) {
        Check(!unknownProtocol && e->port >= 1 && e->port <= 65535);
        Check(e->address.IsV4() == (e->protocol == 1) && (e->protocol == 1 || e->protocol == 2));
        if (e->address.IsV4()) {
            auto again = ParsePort(ActiveCommand(e->address, e->port));
            Check(again && again->addr == e->address.V4() && again->port == e->port);
        } else {
            auto again = ParseEprt(ActiveCommand(e->address, e->port));
            Check(again && again->address == e->address && again->port == e->port);
        }
    }

    // The translation between the families, for each pair of them: a data
    // port it hands on is never privileged, every answer is one whole line.
    for (int families = 0; families < 8; ++families) {
        DataCommands dc;
        const DataCommands::Families f{(families & 1) != 0, (families & 2) != 0, (families & 4) != 0};
        DataCommands::ClientStep step = dc.FromClient(std::string(line), f, 2121);
        if (step.what == DataCommands::Do::Active)
            Check(step.dataPort >= 1024 && step.dataPort <= 65535);
        else if (step.what == DataCommands::Do::Answer)
            Check(step.text.size() > 5 && step.text.find('\n') == step.text.size() - 1);
        else
            Check(step.text == line || step.text == "EPSV\r\n");
        const int code = line.size() >= 3 ? std::atoi(std::string(line.substr(0, 3)).c_str()) : 0;
        DataCommands::Relay r = dc.FromServer(line, code);
        if (r.serverPort != 0) {
            Check(r.serverPort >= 1 && r.serverPort <= 65535);
            std::string answer = DataCommands::RelayAnswer(r, line, vs::NetAddress::FromV4(0x0A000001), 40000);
            Check(answer.compare(0, 3, r.form == DataCommands::Form::Rewrite229 ? "229" : "227") == 0);
        }
    }

    if (auto u = SplitUser(line)) {
        // "USER name" as it came, then "\r\n"; the host is what followed the first "@".
        Check(word == "USER");
        Check(u->line.size() >= 7 && u->line.compare(u->line.size() - 2, 2, "\r\n") == 0);
        const std::string_view name(u->line.data(), u->line.size() - 2);
        Check(name.find('@') == std::string_view::npos);
        Check(line.substr(0, name.size()) == name && line[name.size()] == '@');
        Check(line.substr(name.size() + 1, u->host.size()) == u->host);
        Check(u->host.empty() || (u->host.back() != '\r' && u->host.back() != '\n'));
    }

    const ReplyFramer::Line r = replies.Next(line);
    Check(r.code >= -1 && r.code <= 999);
    if (open >= 0) {
        Check(!r.first && r.code == open);
    } else {
        Check(r.first);
    }
    open = r.last ? -1 : r.code;
    Check(replies.InReply() == (open >= 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    vs::ftp::LineAssembler la;
    vs::ftp::ReplyFramer replies;
    int open = -1;
    // Fed in two parts, split where the first byte says, so framing is exercised too.
    size_t cut = size ? data[0] % (size + 1) : 0;
    std::string line, all;
    for (std::string_view part : {in.substr(0, cut), in.substr(cut)}) {
        la.Feed(part);
        while (la.Next(line)) {
            all += line;
            Line(line, replies, open);
        }
    }
    // The lines are the stream as it came, up to what is still partial.
    Check(in.substr(0, all.size()) == all);
    Check(la.HasPartial() == (all.size() < size));
    // The same lines whatever the read size (here a size the second byte picks).
    size_t piece = size > 1 ? 1 + data[1] * 37 % 9000 : 1;
    vs::ftp::LineAssembler again;
    std::string whole;
    for (size_t at = 0; at < size; at += piece) {
        again.Feed(in.substr(at, piece));
        while (again.Next(line)) {
            Check(line.size() <= vs::ftp::LineAssembler::kMaxLine);
            whole += line;
            whole += '\0'; // marks where each line ended
        }
    }
    std::string first;
    vs::ftp::LineAssembler once;
    once.Feed(in);
    while (once.Next(line)) {
        first += line;
        first += '\0';
    }
    Check(whole == first);
    return 0;
}
