#pragma once
// The HTTP step of the session pipeline: request detection and target
// extraction with the rewrite of the request line to origin form. Pure
// functions over one client block.
#include <optional>
#include <string>
#include <string_view>

namespace vs {

namespace http {
class RequestHead;
}

// The block begins with "GET ", "POST " or "HEAD " (ignoring case).
bool IsHttpRequest(std::string_view block);

enum class HttpTarget {
    NotRequest, // not a GET/POST/HEAD block: left to the session type's own step
    None, // a request without a usable absolute URI
    Found, // host and port set, the request line rewritten to origin form
    Bad, // the URI names a port that is not 1-65535: the request is refused
};

// A port written in decimal digits only, 1 to 65535; none for anything else
// (a sign, blanks, an overflow).
std::optional<int> ParsePort(std::string_view digits);

// Takes the target from the request line "GET http://host:port/path HTTP/1.0"
// and rewrites the line to "GET /path HTTP/1.0": the host part ends at "/",
// "?", "#" or a blank, a missing path becomes "/", and a "#fragment" is
// dropped. Every Host header gives way to one naming the URI's authority
// ("Host: host:port"); the rest of the block (the other headers and any
// body) is unchanged. port is first set to defaultPort unless keepPort
// (SOCKS sessions keep the port of their request); an empty port after ":"
// is that port too. An IPv6 literal in brackets ("[::1]:8080") gives its
// address text without them ("::1", canonical); the Host header keeps them.
// A malformed bracket form ("[::1", "[zz]", "[::1]x") is Bad.
HttpTarget ExtractHttpTarget(std::string& block, std::string& host, int& port, int defaultPort, bool keepPort);
// The same for a framed request head, edited in place: the bytes it writes
// are the bytes the block form gives for the same head.
HttpTarget ExtractHttpTarget(http::RequestHead& head, std::string& host, int& port, int defaultPort, bool keepPort);

enum class SessionFailure;
// The whole answer for a session that ends without its server's: 403, 502
// or 504 with a one-line text body, and the connection closing.
std::string HttpFailureAnswer(SessionFailure why);
// An answer with a short text body ("403 Forbidden", "...\n"), closing the connection.
std::string HttpTextAnswer(std::string_view status, std::string_view body);

} // namespace vs
