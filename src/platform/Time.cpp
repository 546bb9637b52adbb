#include "platform/Time.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vs {

namespace {

SystemTime FromTm(const std::tm& tm, int ms)
{
    SystemTime st;
    st.year = uint16_t(tm.tm_year + 1900);
    st.month = uint16_t(tm.tm_mon + 1);
    st.dayOfWeek = uint16_t(tm.tm_wday);
    st.day = uint16_t(tm.tm_mday);
    st.hour = uint16_t(tm.tm_hour);
    st.minute = uint16_t(tm.tm_min);
    st.second = uint16_t(tm.tm_sec);
    st.milliseconds = uint16_t(ms);
    return st;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(const char* s)
{
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(s, kMonths[i], 3) == 0)
            return i;
    return -1;
}

} // namespace

namespace {

// The clock's wall time broken down by localtime_r or gmtime_r.
SystemTime BrokenDownNow(const Clock& clock, std::tm* (*breakDown)(const std::time_t*, std::tm*))
{
    auto now = clock.WallNow();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    int ms = int(std::chrono::duration_cast<Millis>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    breakDown(&t, &tm);
    return FromTm(tm, ms < 0 ? 0 : ms);
}

} // namespace

SystemTime LocalTime(const Clock& clock)
{
    return BrokenDownNow(clock, localtime_r);
}

SystemTime UtcTime(const Clock& clock)
{
    return BrokenDownNow(clock, gmtime_r);
}

SystemTime ToSystemTimeUtc(std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    return FromTm(tm, 0);
}

SystemTime ToSystemTimeLocal(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return FromTm(tm, 0);
}

std::time_t FromSystemTimeUtc(const SystemTime& st)
{
    std::tm tm{};
    tm.tm_year = st.year - 1900;
    tm.tm_mon = st.month - 1;
    tm.tm_mday = st.day;
    tm.tm_hour = st.hour;
    tm.tm_min = st.minute;
    tm.tm_sec = st.second;
    return timegm(&tm);
}

std::string FormatRfc1123(std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<std::time_t> ParseHttpDate(const std::string& text)
{
    const char* s = text.c_str();
    while (*s == ' ' || *s == '\t')
        ++s;
    std::tm tm{};
    char mon[4] = {};
    int day = 0, year = 0, h = 0, m = 0, sec = 0;
    const char* comma = std::strchr(s, ',');
    if (comma) {
        const char* p = comma + 1;
        // RFC 1123: "06 Nov 1994 08:49:37 GMT"; RFC 850: "06-Nov-94 08:49:37 GMT"
        if (std::sscanf(p, " %d %3s %d %d:%d:%d", &day, mon, &year, &h, &m, &sec) != 6
            && std::sscanf(p, " %d-%3s-%d %d:%d:%d", &day, mon, &year, &h, &m, &sec) != 6) {
            // "%3s" stops at three letters; RFC 850 needs the dash form
            char dm[16] = {};
            if (std::sscanf(p, " %15s %d:%d:%d", dm, &h, &m, &sec) != 4)
                return std::nullopt;
            if (std::sscanf(dm, "%d-%3[A-Za-z]-%d", &day, mon, &year) != 3)
                return std::nullopt;
        }
        if (year < 100)
            year += year < 70 ? 2000 : 1900;
    } else {
        // asctime: "Sun Nov  6 08:49:37 1994"
        char wd[4] = {};
        if (std::sscanf(s, "%3s %3s %d %d:%d:%d %d", wd, mon, &day, &h, &m, &sec, &year) != 7)
            return std::nullopt;
    }
    int mi = MonthIndex(mon);
    if (mi < 0 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60 || year < 1970)
        return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = mi;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    return timegm(&tm);
}

uint32_t TickCount(const Clock& clock)
{
    return uint32_t(std::chrono::duration_cast<Millis>(clock.Now().time_since_epoch()).count());
}

} // namespace vs
