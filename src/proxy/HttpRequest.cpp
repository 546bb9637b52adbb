/*
 * Turns a proxy-style request, whose first line carries a whole URI, into the host and port to
 * connect to plus a request an origin server accepts. Both ExtractHttpTarget forms take the same
 * path: check the method, locate the authority after "://", read host and port into locals, and
 * edit the request once those have passed. They share ParsePort for the port digits and
 * ReadBracketed for IPv6 literals, and differ in whether they edit raw text or a framed head. The
 * answers come from HttpFailureAnswer, which picks a status and body and leaves the assembly to
 * HttpTextAnswer.
 */
#include "proxy/HttpRequest.h"

#include "proxy/steps/ProtocolStep.h"

#include "http/HttpHead.h"
#include "http/RequestHead.h"
#include "platform/net/NetAddress.h"


namespace vs {

namespace {

using httphead::StartsWithNoCase;

// The scheme may be at most this long: "://" must start before it.
constexpr size_t kSchemeLimit = 15;

// A bracketed IPv6 authority: host gets the address's canonical text and
// port the port written, if any. False for a malformed form or port.
bool ReadBracketed(std::string_view authority, std::string& host, int& port)
{
    std::optional<http::Authority> a = http::SplitAuthority(authority);
    if (!a || !a->bracketed)
        return false;
    // "[::1]:" has a colon but no digits, so port keeps the value the caller put there.
    if (a->hasPort && !a->port.empty()) {
        std::optional<int> p = ParsePort(a->port);
        if (!p)
            return false;
        port = *p;
    }
    host = NetAddress::Parse(a->host)->ToString();
    return true;
}

} // namespace

bool IsHttpRequest(std::string_view block)
{
    return StartsWithNoCase(block, "GET ") || StartsWithNoCase(block, "POST ") || StartsWithNoCase(block, "HEAD ");
}

std::optional<int> ParsePort(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The range is checked after every digit, so value cannot overflow however long the text
        // is: "65536" stops at 6553 * 10 + 6.
        value = value * 10 + (c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    // Tested after the loop so that "000" is refused like "0", while "0080" still gives 80.
    if (value == 0)
        return std::nullopt;
    return value;
}

HttpTarget ExtractHttpTarget(std::string& block, std::string& host, int& port, int defaultPort, bool keepPort)
{
    if (!IsHttpRequest(block))
        return HttpTarget::NotRequest;
    // The blank matched by IsHttpRequest guarantees that index 3 exists. It is the blank itself
    // for GET, so the target starts at 4; for POST and HEAD it starts at 5.
    size_t method = block[3] == ' ' ? 4 : 5;
    std::string_view text = std::string_view(block).substr(method);
    // The search covers the whole block, so for "GET / HTTP/1.0" it may hit the "://" of a later
    // Referer header; the limit on its position turns such a match down.
    size_t scheme = text.find("://");
    if (scheme == std::string_view::npos || scheme >= kSchemeLimit)
        return HttpTarget::None;
    size_t hostStart = scheme + 3;
    size_t hostEnd = text.find_first_of("/ ?#", hostStart);
    if (hostEnd == std::string_view::npos)
        return HttpTarget::None;
    std::string_view hostPart = text.substr(hostStart, hostEnd - hostStart);

    int target = keepPort ? port : defaultPort;
    std::string name;
    std::string authority;
    if (!hostPart.empty() && hostPart.front() == '[') {
        hostPart = hostPart.substr(0, hostPart.find_first_of("\r\n"));
        if (!ReadBracketed(hostPart, name, target))
            return HttpTarget::Bad;
        authority.assign(hostPart);
    } else {
        size_t colon = hostPart.find(':');
        std::string_view shown = hostPart.substr(0, colon);
        if (colon != std::string_view::npos) {
            std::string_view digits = hostPart.substr(colon + 1);
            digits = digits.substr(0, digits.find('\r'));
            // Digits are tested for emptiness first because ParsePort refuses an empty text,
            // whereas "host:" must keep the preset port.
            if (!digits.empty()) {
                std::optional<int> p = ParsePort(digits);
                if (!p)
                    return HttpTarget::Bad;
                target = *p;
            }
        }
        size_t cr = shown.find('\r');
        if (cr != std::string_view::npos)
            shown = shown.substr(0, cr);
        name.assign(shown);
        // The page stored under this URI must be the page of this URI's host, so
        // the origin is told the same host (RFC 9112 asks this of a proxy).
        authority.assign(hostPart.find_first_of("\r\n") == std::string_view::npos ? hostPart : shown);
    }
    // The outputs are written only from here on, so None and Bad leave host, port and block as the
    // caller passed them. name and authority are copies by now, since hostPart views block and the
    // edits below invalidate it.
    port = target;
    host = std::move(name);

    block.erase(method, hostEnd);
    if (block[method] != '/')
        block.insert(method, 1, '/');
    // A fragment is the client's own: it never goes on the wire.
    size_t targetEnd = block.find_first_of(" \r\n", method);
    if (targetEnd == std::string::npos)
        targetEnd = block.size();
    // Without a "#" the result is npos, which is never below targetEnd; a "#" in a later header or
    // the body fails the same test.
    size_t hash = block.find('#', method);
    if (hash < targetEnd)
        block.erase(hash, targetEnd - hash);
    if (!authority.empty())
        httphead::ReplaceHeader(block, "Host:", "Host: " + authority + "\r\n");
    return HttpTarget::Found;
}

HttpTarget ExtractHttpTarget(http::RequestHead& head, std::string& host, int& port, int defaultPort, bool keepPort)
{
    if (!head.Valid() || !(head.MethodIs("GET") || head.MethodIs("POST") || head.MethodIs("HEAD")))
        return HttpTarget::NotRequest;
    std::string_view target = head.Target();
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme >= kSchemeLimit)
        return HttpTarget::None;
    size_t hostStart = scheme + 3;
    // The target is already cut out of its line, so a URI that ends with its host is complete and
    // the end of the text closes the authority.
    size_t hostEnd = std::min(target.find_first_of("/?#", hostStart), target.size());
    std::string_view hostPart = target.substr(hostStart, hostEnd - hostStart);
    int to = keepPort ? port : defaultPort;
    std::string name;
    if (!hostPart.empty() && hostPart.front() == '[') {
        if (!ReadBracketed(hostPart, name, to))
            return HttpTarget::Bad;
    } else {
        size_t colon = hostPart.find(':');
        name = hostPart.substr(0, colon);
        if (colon != std::string_view::npos && colon + 1 < hostPart.size()) {
            std::optional<int> p = ParsePort(hostPart.substr(colon + 1));
            if (!p)
                return HttpTarget::Bad;
            to = *p;
        }
    }
    port = to;
    host = std::move(name);
    // Copied before SetTarget replaces the text that hostPart looks into; the Host header below
    // still needs it.
    std::string authority(hostPart);
    // A fragment is the client's own: it never goes on the wire.
    std::string_view rest = target.substr(hostEnd);
    // substr accepts npos as a length, so a target without a fragment is kept whole. From "?q#f"
    // this leaves "?q", which then becomes "/?q".
    rest = rest.substr(0, rest.find('#'));
    std::string path;
    path.reserve(rest.size() + 1);
    if (rest.empty() || rest.front() != '/')
        path = "/";
    path.append(rest);
    head.SetTarget(std::move(path));
    // The page stored under this URI must be the page of this URI's host, so
    // the origin is told the same host (RFC 9112 asks this of a proxy).
    if (!authority.empty())
        head.Replace("Host", authority);
    return HttpTarget::Found;
}

std::string HttpFailureAnswer(SessionFailure why)
{
    // The defaults serve a refusal and any reason not named below. Loop replaces just the body and
    // so remains a 403.
    const char* status = "403 Forbidden";
    const char* body = "Access denied: this computer or protocol is not allowed through the proxy.\n";
    if (why == SessionFailure::Unreachable) {
        status = "502 Bad Gateway";
        body = "The server cannot be reached.\n";
    } else if (why == SessionFailure::TimedOut) {
        status = "504 Gateway Timeout";
        body = "The server did not accept the connection in time.\n";
    } else if (why == SessionFailure::Loop) {
        body = "The proxy does not connect to its own addresses.\n";
    } else if (why == SessionFailure::BadTarget) {
        status = "400 Bad Request";
        body = "The request names a port that does not exist.\n";
    }
    return HttpTextAnswer(status, body);
}

std::string HttpTextAnswer(std::string_view status, std::string_view body)
{
    std::string answer = "HTTP/1.1 ";
    answer += status;
    // The length is taken from the body itself, so the two always agree: "The server cannot be
    // reached.\n" gives 30. The status goes in as it stands and must hold no line break.
    answer += "\r\nContent-Type: text/plain\r\nContent-Length: ";
    answer += std::to_string(body.size());
    answer += "\r\nConnection: close\r\n\r\n";
    answer += body;
    return answer;
}

} // namespace vs
