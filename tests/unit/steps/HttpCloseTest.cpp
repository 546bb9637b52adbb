// When a client's request asks the proxy to close after the answer.
#include "proxy/steps/HttpStep.h"

#include <gtest/gtest.h>

namespace vs {
namespace {

// The version sets the default: the HTTP/1.0 GET without options closes, the 1.1 and 2.0 ones stay
// open. Connection and Proxy-Connection then override it, and close wins over keep-alive in one
// list. Options are compared as whole items without regard to case, so "closed" and "x-close" do
// not count. CONNECT, text that is no request and empty input give false.
TEST(HttpRequestAsksClose, ByVersionAndConnectionOptions)
{
    struct Case {
        // May run past the head: the POST row carries a 19-byte body that looks like a header
        // line.
        const char* head;
        bool close;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", true},
        {"GET /a HTTP/1.1\r\nconnection:TE,  CLOSE \r\n\r\n", true},
        {"GET /a HTTP/1.1\r\nConnection: TE\r\nConnection: close\r\n\r\n", true},
        {"GET /a HTTP/1.1\r\nProxy-Connection: close\r\n\r\n", true},
        {"GET /a HTTP/1.1\r\nConnection: closed, x-close\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nX-Connection: close\r\n\r\n", false},
        {"GET /a HTTP/1.1\nConnection: close\n\n", true},
        {"GET /a HTTP/1.0\r\n\r\n", true},
        {"GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
        {"GET /a HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", false},
        {"GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true},
        {"GET /a HTTP/2.0\r\n\r\n", false},
        // A header line in the body is no option of the request.
        {"POST /a HTTP/1.1\r\nContent-Length: 19\r\n\r\nConnection: close\r\n", false},
        {"CONNECT h:443 HTTP/1.0\r\n\r\n", false},
        {"not a request\r\nConnection: close\r\n\r\n", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HttpRequestAsksClose(c.head), c.close) << c.head;
}

} // namespace
} // namespace vs
