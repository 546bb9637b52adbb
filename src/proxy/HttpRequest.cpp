#include "proxy/HttpRequest.h"

#include "proxy/steps/ProtocolStep.h"

#include "http/HttpHead.h"


namespace vs {

namespace {

using httphead::StartsWithNoCase;

// The scheme may be at most this long: "://" must start before it.
constexpr size_t kSchemeLimit = 15;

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
        value = value * 10 + (c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

HttpTarget ExtractHttpTarget(std::string& block, std::string& host, int& port, int defaultPort, bool keepPort)
{
    if (!IsHttpRequest(block))
        return HttpTarget::NotRequest;
    size_t method = block[3] == ' ' ? 4 : 5;
    std::string_view text = std::string_view(block).substr(method);
    size_t scheme = text.find("://");
    if (scheme == std::string_view::npos || scheme >= kSchemeLimit)
        return HttpTarget::None;
    size_t hostStart = scheme + 3;
    size_t hostEnd = text.find_first_of("/ ?#", hostStart);
    if (hostEnd == std::string_view::npos)
        return HttpTarget::None;
    std::string_view hostPart = text.substr(hostStart, hostEnd - hostStart);

    int target = keepPort ? port : defaultPort;
    size_t colon = hostPart.find(':');
    std::string_view name = hostPart.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view digits = hostPart.substr(colon + 1);
        digits = digits.substr(0, digits.find('\r'));
        if (!digits.empty()) {
            std::optional<int> p = ParsePort(digits);
            if (!p)
                return HttpTarget::Bad;
            target = *p;
        }
    }
    port = target;
    size_t cr = name.find('\r');
    if (cr != std::string_view::npos)
        name = name.substr(0, cr);
    host.assign(name);
    // The page stored under this URI must be the page of this URI's host, so
    // the origin is told the same host (RFC 9112 asks this of a proxy).
    std::string authority(hostPart.find_first_of("\r\n") == std::string_view::npos ? hostPart : name);

    block.erase(method, hostEnd);
    if (block[method] != '/')
        block.insert(method, 1, '/');
    // A fragment is the client's own: it never goes on the wire.
    size_t targetEnd = block.find_first_of(" \r\n", method);
    if (targetEnd == std::string::npos)
        targetEnd = block.size();
    size_t hash = block.find('#', method);
    if (hash < targetEnd)
        block.erase(hash, targetEnd - hash);
    if (!authority.empty())
        httphead::ReplaceHeader(block, "Host:", "Host: " + authority + "\r\n");
    return HttpTarget::Found;
}

std::string HttpFailureAnswer(SessionFailure why)
{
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
    answer += "\r\nContent-Type: text/plain\r\nContent-Length: ";
    answer += std::to_string(body.size());
    answer += "\r\nConnection: close\r\n\r\n";
    answer += body;
    return answer;
}

} // namespace vs
