/*
 * Thin adapters that pass the exchange code's tracing and host name calls to the trace manager and
 * the mailbox store, plus the formatting of the report date.
 */
#include "mail/exchange/ExchangeSupport.h"

#include "mail/store/MailStore.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

void ExTraceWriteV(ExTraceManager* tm, const char* fmt, va_list ap)
{
    if (tm)
        TraceWriteV(tm, 1, fmt, ap);
}

void ExTraceWrite(ExTraceManager* tm, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ExTraceWriteV(tm, fmt, ap);
    va_end(ap);
}

std::string ExReportDateLine(const vs::Clock& clock)
{
    std::time_t t = std::chrono::system_clock::to_time_t(clock.WallNow());
    std::tm local{};
    localtime_r(&t, &local);
    char when[64];
    std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S", &local);
    long offset = local.tm_gmtoff; // seconds east of UTC
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first so that both divisions work on a positive number: -12600 seconds
    // gives '-', 3 hours and 30 minutes, printed as "-0330".
    if (offset < 0)
        offset = -offset;
    char line[128];
    std::snprintf(line, sizeof line, "Date: %s %c%02ld%02ld\r\n", when, sign, offset / 3600, (offset % 3600) / 60);
    return line;
}

ExTraceManager* ExStoreTrace()
{
    return MBXSTrace();
}

std::string ExHostName()
{
    return MBXSHostName();
}
