#pragma once
// Calendar time in the system's shapes: a SYSTEMTIME-like record, local and UTC
// readings from a Clock, RFC 1123 dates both ways, and a millisecond tick count.
#include "platform/Clock.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace vs {

struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0; // 1..12
    uint16_t dayOfWeek = 0; // 0 = Sunday
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

SystemTime LocalTime(const Clock& clock = SystemClock::Instance());
SystemTime UtcTime(const Clock& clock = SystemClock::Instance());
SystemTime ToSystemTimeUtc(std::time_t t);
SystemTime ToSystemTimeLocal(std::time_t t);
std::time_t FromSystemTimeUtc(const SystemTime& st);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string FormatRfc1123(std::time_t t);
// Accepts RFC 1123, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime forms.
std::optional<std::time_t> ParseHttpDate(const std::string& text);

// Milliseconds since an arbitrary start, wrapping at 2^32 like the system's tick count.
uint32_t TickCount(const Clock& clock = SystemClock::Instance());

} // namespace vs
