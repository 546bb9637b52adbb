/*
 * Builds a metrics page as text in m_out and recognises the request that asks for it. Family
 * writes the HELP and TYPE lines, then each Sample call adds one line, with Head writing its name
 * and labels. Calls are appended as they come, so a family's samples must follow it directly.
 * ParseMetricsRequest keeps no state and needs the head from its start each time.
 */
#include "usage/MetricsText.h"

#include <charconv>
#include <cmath>

namespace vs {

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help)
{
    m_out.append("# HELP ").append(name).append(" ");
    for (char c : help) {
        if (c == '\\')
            m_out += "\\\\";
        else if (c == '\n')
            m_out += "\\n";
        else
            m_out += c;
    }
    m_out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Ends with the blank before the value: name{a="x",b="y"} and a blank for two labels. Quotes are
// escaped here and not in HELP text, as only label values stand in quotes.
void MetricsText::Head(std::string_view name, Labels labels)
{
    m_out.append(name);
    if (labels.size() == 0) {
        m_out += ' ';
        return;
    }
    m_out += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
        if (!first)
            m_out += ',';
        first = false;
        m_out.append(k).append("=\"");
        for (char c : v) {
            if (c == '\\' || c == '"')
                m_out += '\\', m_out += c;
            else if (c == '\n')
                m_out += "\\n";
            else
                m_out += c;
        }
        m_out += '"';
    }
    m_out += "} ";
}

void MetricsText::Sample(std::string_view name, Labels labels, uint64_t value)
{
    Head(name, labels);
    m_out.append(std::to_string(value)).append("\n");
}

void MetricsText::Sample(std::string_view name, Labels labels, double value)
{
    Head(name, labels);
    // to_chars would write nan, which the format spells NaN.
    if (std::isnan(value)) {
        m_out += "NaN\n";
        return;
    }
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    m_out.append(buf, ec == std::errc() ? p : buf).append("\n");
}

} // namespace vs

namespace vs {

MetricsAsk ParseMetricsRequest(std::string_view head)
{
    size_t end = head.find("\r\n\r\n");
    size_t bare = head.find("\n\n");
    // Without a blank line yet, 8192 bytes still wait for more and 8193 are refused.
    if (end == std::string_view::npos && bare == std::string_view::npos)
        return head.size() > kMaxMetricsHead ? MetricsAsk::BadRequest : MetricsAsk::Incomplete;
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    // Exactly two blanks are allowed. GET /metrics?x=1 HTTP/1.1 gives sp1 = 3 and sp2 = 16, so
    // target has 12 characters and path drops the query.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return MetricsAsk::BadRequest;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return MetricsAsk::BadRequest;
    std::string_view path = target.substr(0, target.find('?'));
    if ((method == "GET" || method == "HEAD") && path == "/metrics")
        return MetricsAsk::Metrics;
    // A well-formed request with another method, such as POST, ends here too.
    return MetricsAsk::NotFound;
}

} // namespace vs
