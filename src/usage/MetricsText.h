#pragma once
// The text exposition format that metrics scrapers read: families of
// counters and gauges, each with HELP and TYPE lines and labelled samples.
// Pure.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vs {

class MetricsText {
public:
    using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

    // Starts a family; its samples follow.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, Labels labels, double value);
    void Sample(std::string_view name, Labels labels, uint64_t value);
    const std::string& Text() const { return m_out; }

    inline static constexpr const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

private:
    void Head(std::string_view name, Labels labels);
    std::string m_out;
};

} // namespace vs

namespace vs {

// What a scrape asks for, from its request head (up to the blank line).
enum class MetricsAsk { Incomplete, Metrics, NotFound, BadRequest };
inline constexpr size_t kMaxMetricsHead = 8192;
MetricsAsk ParseMetricsRequest(std::string_view head);

} // namespace vs
