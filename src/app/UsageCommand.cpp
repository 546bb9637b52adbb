/*
 * Turns the words after "usage" into a UsageQuery, runs it over the day files and prints the
 * table. Parsing finishes before any file is read, so a usage error prints no partial report.
 * Missing days are filled in only after the loop, because the default for one end depends on
 * whether the other was given. The report goes to out, while errors and warnings go to err.
 */
#include "app/UsageCommand.h"

#include "platform/Clock.h"
#include "usage/UsageTable.h"

#include <charconv>
#include <ostream>

namespace vs {

namespace {

constexpr char kUsageHelp[] =
    "usage: velmar-share admin usage [--from DAY] [--to DAY] [--by user|group|protocol] [--top N] [--csv]\n"
    "  The sessions and bytes of each client item (user or group as admitted) and protocol, from the\n"
    "  day files in <home>/usage/ (written once a minute by the running program). DAY is YYYY-MM-DD;\n"
    "  --from and --to default to today, and one given alone is the range of that one day. Bytes are\n"
    "  counted on the client's connection, protocol headers included. --by defaults to user; rows are\n"
    "  sorted by total bytes, largest first; --top N keeps the first N.\n";

} // namespace

int RunUsageCommand(const std::string& home, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err)
{
    UsageQuery q;
    bool csv = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next word and moves i past it, so it is not parsed as an option. With no word
        // left it returns false, and the option falls through to the final else as a usage error.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size())
                return false;
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            out << kUsageHelp;
            return 0;
        } else if (a == "--csv") {
            // An option given twice is no error; the last value wins.
            csv = true;
        } else if ((a == "--from" || a == "--to") && value(v)) {
            if (!ValidUsageDay(v)) {
                err << "velmar-share: " << a << ": \"" << v << "\" is not a day (YYYY-MM-DD)\n";
                return 2;
            }
            (a == "--from" ? q.from : q.to) = v;
        } else if (a == "--by" && value(v)) {
            if (v == "user")
                q.by = UsageBy::User;
            else if (v == "group")
                q.by = UsageBy::Group;
            else if (v == "protocol")
                q.by = UsageBy::Protocol;
            else {
                err << "velmar-share: --by: \"" << v << "\" is not user, group or protocol\n";
                return 2;
            }
        } else if (a == "--top" && value(v)) {
            size_t n = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // The whole word must be a number: "10x" stops at the x, "-5" does not parse as
            // unsigned, and a value too large for size_t sets ec.
            if (ec != std::errc() || p != v.data() + v.size() || n == 0) {
                err << "velmar-share: --top: \"" << v << "\" is not a positive number\n";
                return 2;
            }
            q.top = n;
        } else {
            err << kUsageHelp;
            return 2;
        }
    }
    std::string today = UsageDayName(SystemClock::Instance().WallNow());
    if (q.from.empty() && q.to.empty())
        q.from = q.to = today;
    else if (q.from.empty())
        q.from = q.to;
    else if (q.to.empty())
        q.to = q.from;
    // Comparing as text gives date order, since year, month and day have fixed widths:
    // "2024-09-30" sorts before "2024-10-01".
    if (q.from > q.to) {
        err << "velmar-share: --from " << q.from << " is after --to " << q.to << "\n";
        return 2;
    }
    std::vector<std::string> warnings;
    std::vector<UsageRow> rows = SummarizeUsage(home + "/usage", q, warnings);
    // Warnings do not change the exit code, and on err they stay out of redirected CSV.
    for (const std::string& w : warnings)
        err << "velmar-share: " << w << "; its counts are left out\n";
    out << FormatUsage(rows, q.by, csv);
    return 0;
}

} // namespace vs
