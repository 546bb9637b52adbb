#pragma once
// The HTTP step of the session pipeline: request detection and target
// extraction with the rewrite of the request line to origin form. Pure
// functions over one client block.
#include <string>
#include <string_view>

namespace vs {

// The block begins with "GET ", "POST " or "HEAD " (ignoring case).
bool IsHttpRequest(std::string_view block);

enum class HttpTarget {
    NotRequest, // not a GET/POST/HEAD block: left to the session type's own step
    None, // a request without a usable absolute URI
    Found, // host and port set, the request line rewritten to origin form
};

// Takes the target from the request line "GET http://host:port/path HTTP/1.0"
// and rewrites the line to "GET /path HTTP/1.0"; every Host header gives way
// to one naming the URI's authority ("Host: host:port"); the rest of the
// block (the other headers and any body) is unchanged. port is first set to
// defaultPort unless keepPort (SOCKS sessions keep the port of their request).
HttpTarget ExtractHttpTarget(std::string& block, std::string& host, int& port, int defaultPort, bool keepPort);

enum class SessionFailure;
// The whole answer for a session that ends without its server's: 403, 502
// or 504 with a one-line text body, and the connection closing.
std::string HttpFailureAnswer(SessionFailure why);
// An answer with a short text body ("403 Forbidden", "...\n"), closing the connection.
std::string HttpTextAnswer(std::string_view status, std::string_view body);

} // namespace vs
