/*
 * Converts between time_t, the SystemTime record and HTTP date text. Current readings take the
 * wall time of the Clock passed in, break it down with localtime_r or gmtime_r and copy it through
 * FromTm. Dates are written and read by hand with fixed English names. The parser moves a bounded
 * cursor over the text, trying one form after another, checks the ranges and lets timegm build the
 * result.
 */
#include "platform/Time.h"

#include <cstring>
#include <string_view>
#include <strings.h>

namespace vs {

namespace {

SystemTime FromTm(const std::tm& tm, int ms)
{
    SystemTime st;
    // A tm counts years from 1900 and months from 0, so 94 and 10 become 1994 and 11.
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
    // A time before 1970 can leave a negative remainder, which would wrap to a large value in the
    // unsigned field, so it becomes 0.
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

// The weekday and milliseconds of st are ignored. timegm normalises fields beyond their range, so
// 31 April gives 1 May.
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

namespace {

// Appends v in decimal with at least width digits, as "%0*d" would.
void AppendNumber(std::string& out, long v, int width)
{
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic keeps the most negative long defined, whose positive value
    // does not fit a long.
    unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        // Digits come out lowest first and are popped in reverse below. For 6 with width 2, one
        // digit is stored, one zero is padded and the result is "06".
        digits[n++] = char('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) {
        out += '-';
        // The sign takes one column of the width.
        --width;
    }
    for (int i = n; i < width; ++i)
        out += '0';
    while (n > 0)
        out += digits[--n];
}

// A cursor over the date's text; every read stops at its end.
struct DateText {
    const char* p;
    const char* end;

    bool AtSpace() const { return p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')); }
    void SkipSpace()
    {
        while (AtSpace())
            ++p;
    }
    bool Take(char c)
    {
        if (p >= end || *p != c)
            return false;
        ++p;
        return true;
    }
    // Leading white space, then one to nine digits (no sign).
    bool Number(int* out)
    {
        SkipSpace();
        int v = 0, n = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            // Nine digits fit an int (at most 999999999); a tenth fails the whole number instead
            // of overflowing.
            if (++n > 9)
                return false;
            v = v * 10 + (*p++ - '0');
        }
        *out = v;
        return n > 0;
    }
    // Leading white space, then up to three characters other than white space.
    std::string_view Word()
    {
        SkipSpace();
        const char* start = p;
        // A longer word is split: "Sunday" gives "Sun" and leaves the cursor at "day".
        while (p < end && p - start < 3 && !AtSpace())
            ++p;
        return std::string_view(start, size_t(p - start));
    }
    // "08:49:37", white space allowed before each number.
    bool Clock(int* h, int* m, int* s) { return Number(h) && Take(':') && Number(m) && Take(':') && Number(s); }
};

int MonthIndex(std::string_view s)
{
    // The text is not NUL-terminated, so the length is settled before three characters are
    // compared. Case is ignored: "nov" gives 10.
    if (s.size() != 3)
        return -1;
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(s.data(), kMonths[i], 3) == 0)
            return i;
    return -1;
}

// The day, month and year of the RFC 850 form: "06-Nov-94".
bool DashedDate(DateText& in, int* day, int* month, int* year)
{
    if (!in.Number(day) || !in.Take('-'))
        return false;
    *month = MonthIndex(in.Word());
    return *month >= 0 && in.Take('-') && in.Number(year);
}

} // namespace

std::string FormatRfc1123(std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out;
    // The form has a fixed length of 29 characters for four-digit years.
    out.reserve(29);
    out += kDays[unsigned(tm.tm_wday) % 7];
    out += ", ";
    AppendNumber(out, tm.tm_mday, 2);
    out += ' ';
    out += kMonths[unsigned(tm.tm_mon) % 12];
    out += ' ';
    AppendNumber(out, long(tm.tm_year) + 1900, 4);
    out += ' ';
    AppendNumber(out, tm.tm_hour, 2);
    out += ':';
    AppendNumber(out, tm.tm_min, 2);
    out += ':';
    AppendNumber(out, tm.tm_sec, 2);
    out += " GMT";
    return out;
}

std::optional<std::time_t> ParseHttpDate(const std::string& text)
{
    // Read as the C string it was always read as: a NUL ends it.
    std::string_view all(text.c_str());
    DateText in{all.data(), all.data() + all.size()};
    int day = 0, mi = -1, year = 0, h = 0, m = 0, sec = 0;
    size_t comma = all.find(',');
    if (comma != std::string_view::npos) {
        // The weekday before the comma is not checked. RFC 1123: "06 Nov 1994
        // 08:49:37 GMT"; RFC 850: "06-Nov-94 08:49:37 GMT". The zone is not read.
        in.p = all.data() + comma + 1;
        // Works on a copy, so a failed try leaves in just after the comma for the dashed form.
        // With "06-Nov-94" the number reads 6, the next word is "-No", no month matches, and the
        // dashed form takes over.
        DateText spaced = in;
        bool ok = spaced.Number(&day) && (mi = MonthIndex(spaced.Word())) >= 0 && spaced.Number(&year) &&
                  spaced.Clock(&h, &m, &sec);
        if (!ok) {
            DateText dashed = in;
            ok = DashedDate(dashed, &day, &mi, &year) && dashed.Clock(&h, &m, &sec);
        }
        if (!ok)
            return std::nullopt;
        // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
        if (year < 100)
            year += year < 70 ? 2000 : 1900;
    } else {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (in.Word().empty())
            return std::nullopt;
        mi = MonthIndex(in.Word());
        if (mi < 0 || !in.Number(&day) || !in.Clock(&h, &m, &sec) || !in.Number(&year))
            return std::nullopt;
    }
    // Second 60 admits a leap second, which timegm carries into the next minute.
    if (mi < 0 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60 || year < 1970)
        return std::nullopt;
    std::tm tm{};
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
    // The cast keeps the low 32 bits. Unsigned subtraction of two readings still works across the
    // wrap: from 4294967290 to 4 is 10 ms.
    return uint32_t(std::chrono::duration_cast<Millis>(clock.Now().time_since_epoch()).count());
}

} // namespace vs
