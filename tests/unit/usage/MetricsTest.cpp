/*
 * Checks a metrics endpoint's two string-level steps without opening a socket. ParseMetricsRequest
 * sorts a raw request head into a MetricsAsk, and MetricsText gathers families and samples into
 * one page that is compared byte for byte.
 */
#include "usage/MetricsText.h"

#include <gtest/gtest.h>

using namespace vs;

TEST(MetricsRequest, OnlyACompleteGetOfTheMetricsPathIsAnswered)
{
    struct Case {
        std::string head;
        MetricsAsk ask;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", MetricsAsk::Metrics},
        {"GET /metrics?name[]=x HTTP/1.0\n\n", MetricsAsk::Metrics},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", MetricsAsk::Metrics},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", MetricsAsk::Incomplete},
        {"GET /metricsx HTTP/1.1\r\n\r\n", MetricsAsk::NotFound},
        {"GET / HTTP/1.1\r\n\r\n", MetricsAsk::NotFound},
        {"POST /metrics HTTP/1.1\r\n\r\n", MetricsAsk::NotFound},
        {"GET http://h/metrics HTTP/1.1\r\n\r\n", MetricsAsk::NotFound},
        {"GET /metrics\r\n\r\n", MetricsAsk::BadRequest},
        {"GET /metrics HTTP/1.1 x\r\n\r\n", MetricsAsk::BadRequest},
        {"GET /metrics SSH-2.0\r\n\r\n", MetricsAsk::BadRequest},
        {std::string(9000, 'a'), MetricsAsk::BadRequest},
    };
    // The 9000-byte case holds no line end, yet it must give BadRequest and not Incomplete, so a
    // head cannot grow while the caller waits for its end.
    for (const Case& c : cases)
        EXPECT_EQ(ParseMetricsRequest(c.head), c.ask) << c.head.substr(0, 60);
}

TEST(MetricsText, LabelsAndHelpAreEscaped)
{
    MetricsText m;
    m.Family("vs_refusals_total", "counter", "Refused sessions\nby reason \\ kind");
    m.Sample("vs_refusals_total", {{"reason", "say \"no\"\\\n"}}, uint64_t(3));
    m.Sample("vs_line_up", {}, 1.0);
    // The quote, backslash and newline in the label value each gain a backslash. An empty label
    // list prints no braces, and 1.0 prints as 1.
    EXPECT_EQ(m.Text(), "# HELP vs_refusals_total Refused sessions\\nby reason \\\\ kind\n"
                        "# TYPE vs_refusals_total counter\n"
                        "vs_refusals_total{reason=\"say \\\"no\\\"\\\\\\n\"} 3\n"
                        "vs_line_up 1\n");
}
