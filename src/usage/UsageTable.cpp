/*
 * Counts sessions and traffic per protocol, user and group, keeps them in one text file per day
 * and reports on those files. In UsageMeter, m_base is what today's file held when loaded and the
 * slots hold what was counted since; Flush writes their sum over the whole file. Tick must be
 * called regularly, as it drives both the flush and the change of day. SummarizeUsage adds the day
 * files up, and FormatUsage turns the rows into a table or CSV.
 */
#include "usage/UsageTable.h"

#include "platform/Fs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <dirent.h>

namespace vs {

namespace {

constexpr std::string_view kHeader = "# velmar-share usage 1";
constexpr auto kFlushEvery = std::chrono::seconds(60);

// Writes blanks, control bytes, bytes from 0x7f up, commas and backslashes as a backslash and
// three decimal digits: a blank becomes \032, a comma \044. A written name can thus hold neither
// the field separator nor a line end.
void AppendName(std::string& out, std::string_view name)
{
    for (unsigned char c : name) {
        if (c > 0x20 && c < 0x7f && c != ',' && c != '\\') {
            out += char(c);
        } else {
            char buf[5] = {'\\', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10), 0};
            out += buf;
        }
    }
}

// Reverses AppendName. An escape needs three digits and a value up to 255, so \256 or a cut-off
// \04 fails, and so does an empty field.
bool ReadName(std::string_view field, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (i + 3 >= field.size())
            return false;
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
            char d = field[i + k];
            if (d < '0' || d > '9')
                return false;
            v = v * 10 + (d - '0');
        }
        if (v > 255)
            return false;
        out += char(v);
        i += 3;
    }
    return !out.empty();
}

// The whole field must be one unsigned decimal number: 12x, -1 and a value beyond 64 bits are
// refused.
bool ReadNumber(std::string_view field, uint64_t& v)
{
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    return ec == std::errc() && p == field.data() + field.size() && !field.empty();
}

std::vector<std::string_view> SplitFields(std::string_view line)
{
    std::vector<std::string_view> f;
    size_t at = 0;
    while (true) {
        size_t comma = line.find(',', at);
        f.push_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (comma == std::string_view::npos)
            return f;
        at = comma + 1;
    }
}

} // namespace

void UsageTable::Add(const std::string& protocol, const std::string& user, const std::string& group,
                     const UsageCounts& c)
{
    m_rows[Key{protocol, user, group}] += c;
}

void UsageTable::Merge(const UsageTable& other)
{
    for (const auto& [k, c] : other.m_rows)
        m_rows[k] += c;
}

std::string UsageTable::Serialize() const
{
    std::string out(kHeader);
    out += '\n';
    for (const auto& [k, c] : m_rows) {
        AppendName(out, std::get<0>(k));
        out += ',';
        AppendName(out, std::get<1>(k));
        out += ',';
        AppendName(out, std::get<2>(k));
        for (uint64_t n : {c.sessions, c.fromClient, c.toClient}) {
            out += ',';
            out += std::to_string(n);
        }
        out += '\n';
    }
    return out;
}

// Adds to out as it goes and does not clear it first. A damaged line stops it with false, but the
// rows above stay in out, and both callers here use them.
bool UsageTable::Parse(std::string_view text, UsageTable& out, std::string& error)
{
    int lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++lineNo;
        if (lineNo == 1) {
            if (line != kHeader) {
                error = "line 1 is not a usage file header";
                return false;
            }
            continue;
        }
        if (line.empty())
            continue;
        std::vector<std::string_view> f = SplitFields(line);
        std::string protocol, user, group;
        UsageCounts c;
        if (f.size() != 6 || !ReadName(f[0], protocol) || !ReadName(f[1], user) || !ReadName(f[2], group) ||
            !ReadNumber(f[3], c.sessions) || !ReadNumber(f[4], c.fromClient) || !ReadNumber(f[5], c.toClient)) {
            error = "line " + std::to_string(lineNo) + " is damaged";
            return false;
        }
        out.Add(protocol, user, group, c);
    }
    if (lineNo == 0) {
        error = "the file is empty";
        return false;
    }
    return true;
}

std::string UsageDayName(WallTime t)
{
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

bool ValidUsageDay(std::string_view d)
{
    if (d.size() != 10 || d[4] != '-' || d[7] != '-')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9')
            return false;
    int month = (d[5] - '0') * 10 + (d[6] - '0');
    int day = (d[8] - '0') * 10 + (d[9] - '0');
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

UsageMeter::UsageMeter(std::string folder, const Clock& clock) : m_folder(std::move(folder)), m_clock(clock)
{
    // m_day has to be set before LoadToday, which builds the file name from it.
    m_day = UsageDayName(m_clock.WallNow());
    m_lastFlush = m_clock.Now();
    LoadToday();
}

void UsageMeter::LoadToday()
{
    // Emptied first: after a change of day, a missing file must leave no rows of the day before.
    m_base = UsageTable{};
    if (m_folder.empty())
        return;
    std::string text;
    if (!ReadWholeFile(m_folder + "/" + m_day, &text))
        return;
    std::string error;
    UsageTable::Parse(text, m_base, error); // a damaged tail loses only its own rows
}

// Returns the slot for a key, adding it on first use. Nothing here removes a slot, so a number
// stays usable across a change of day.
uint32_t UsageMeter::Key(std::string_view protocol, std::string_view user, std::string_view group)
{
    UsageTable::Key k{std::string(protocol), std::string(user.empty() ? "-" : user), std::string(group)};
    auto it = m_index.find(k);
    if (it != m_index.end())
        return it->second;
    uint32_t slot = uint32_t(m_slots.size());
    m_slots.push_back(Slot{std::get<0>(k), std::get<1>(k), std::get<2>(k), {}, {}});
    m_index.emplace(std::move(k), slot);
    return slot;
}

// Moves one session to another protocol under the same user and group and returns the key to count
// on from then on. Traffic already counted stays with the old key.
uint32_t UsageMeter::Rekey(uint32_t key, std::string_view protocol)
{
    Slot old = m_slots[key]; // Key may grow the table
    uint32_t moved = Key(protocol, old.user, old.group);
    // After a change of day counts starts from 0; a session counted the day before is then not
    // moved, and the unsigned count does not wrap below 0.
    if (moved != key && m_slots[key].counts.sessions > 0) {
        m_slots[key].counts.sessions--;
        m_slots[moved].counts.sessions++;
    }
    return moved;
}

UsageTable UsageMeter::Today() const
{
    UsageTable t = m_base;
    for (const Slot& s : m_slots)
        if (s.counts.sessions || s.counts.fromClient || s.counts.toClient)
            t.Add(s.protocol, s.user, s.group, s.counts);
    return t;
}

// past and counts together cover the whole run; m_base is left out, since it can hold an earlier
// run's counts.
std::map<std::string, UsageCounts> UsageMeter::ProcessTotals() const
{
    std::map<std::string, UsageCounts> by;
    for (const Slot& s : m_slots) {
        UsageCounts& c = by[s.protocol];
        c += s.past;
        c += s.counts;
    }
    return by;
}

bool UsageMeter::Flush(std::string* error)
{
    // Set even if the write then fails, so Tick tries again after a full interval and not on each
    // call.
    m_lastFlush = m_clock.Now();
    UsageTable t = Today();
    if (t.Empty() || m_folder.empty()) // no home: counted, never written
        return true;
    // The slots are not folded into m_base, so writing again counts nothing twice.
    if (!MakeDirs(m_folder, 0750) || !AtomicWriteFile(m_folder + "/" + m_day, t.Serialize(), 0640)) {
        if (error)
            *error = "could not write " + m_folder + "/" + m_day + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void UsageMeter::Tick()
{
    std::string day = UsageDayName(m_clock.WallNow());
    if (day != m_day) {
        Flush(); // the old day's last minute goes to the old day's file
        // Flush names its file by m_day, so the new day is set only after it.
        m_day = day;
        for (Slot& s : m_slots) {
            // Kept for ProcessTotals, which runs on past midnight while the day's counts start
            // afresh.
            s.past += s.counts;
            s.counts = {};
        }
        LoadToday();
        return;
    }
    if (m_clock.Now() - m_lastFlush >= kFlushEvery)
        Flush();
}

std::vector<UsageRow> SummarizeUsage(const std::string& folder, const UsageQuery& q, std::vector<std::string>& warnings)
{
    std::vector<std::string> days;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // Names of the form YYYY-MM-DD compare as text in date order; both ends of the range
            // count.
            if (ValidUsageDay(name) && name >= q.from && name <= q.to)
                days.push_back(name);
        }
        closedir(d);
    }
    std::sort(days.begin(), days.end());
    UsageTable sum;
    for (const std::string& day : days) {
        std::string text, error;
        UsageTable t;
        if (!ReadWholeFile(folder + "/" + day, &text))
            warnings.push_back(folder + "/" + day + ": " + std::strerror(errno));
        else if (!UsageTable::Parse(text, t, error))
            warnings.push_back(folder + "/" + day + ": " + error);
        // Runs after a failed parse too, so the rows above the damage are counted beside the
        // warning.
        for (const auto& [k, c] : t.Rows()) {
            const auto& [protocol, user, group] = k;
            // Fields outside the grouping become *, so rows that differ only there fall on one key
            // and add up.
            switch (q.by) {
            case UsageBy::User: sum.Add("*", user, group, c); break;
            case UsageBy::Group: sum.Add("*", "*", group, c); break;
            case UsageBy::Protocol: sum.Add(protocol, "*", "*", c); break;
            }
        }
    }
    std::vector<UsageRow> rows;
    for (const auto& [k, c] : sum.Rows())
        rows.push_back(UsageRow{std::get<0>(k), std::get<1>(k), std::get<2>(k), c});
    // Largest traffic first; equal totals keep the order of sum.Rows().
    std::stable_sort(rows.begin(), rows.end(), [](const UsageRow& a, const UsageRow& b) {
        return a.counts.fromClient + a.counts.toClient > b.counts.fromClient + b.counts.toClient;
    });
    if (q.top && rows.size() > q.top)
        rows.resize(q.top);
    return rows;
}

} // namespace vs

namespace vs {

namespace {

std::string CsvField(const std::string& s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Control bytes of a name never reach the terminal as they are.
std::string Printable(const std::string& s)
{
    std::string out;
    AppendName(out, s);
    // Turns only real blanks back: a backslash in the name is itself written \092, so a literal
    // \032 comes out as \092032 and does not match.
    for (size_t i = 0; (i = out.find("\\032", i)) != std::string::npos;)
        out.replace(i, 4, " ");
    return out;
}

} // namespace

std::string FormatUsage(const std::vector<UsageRow>& rows, UsageBy by, bool csv)
{
    std::vector<std::string> head;
    if (by == UsageBy::User)
        head = {"USER", "GROUP"};
    else if (by == UsageBy::Group)
        head = {"GROUP"};
    else
        head = {"PROTOCOL"};
    for (const char* h : {"SESSIONS", "FROM CLIENT", "TO CLIENT", "TOTAL"})
        head.push_back(h);
    std::vector<std::vector<std::string>> table{head};
    for (const UsageRow& r : rows) {
        std::vector<std::string> line;
        if (by == UsageBy::User)
            line = {r.user, r.group};
        else if (by == UsageBy::Group)
            line = {r.group};
        else
            line = {r.protocol};
        for (uint64_t n : {r.counts.sessions, r.counts.fromClient, r.counts.toClient,
                           r.counts.fromClient + r.counts.toClient})
            line.push_back(std::to_string(n));
        table.push_back(std::move(line));
    }
    std::string out;
    if (csv) {
        for (const auto& line : table) {
            for (size_t i = 0; i < line.size(); ++i)
                out += (i ? "," : "") + CsvField(line[i]);
            out += '\n';
        }
        return out;
    }
    // The last 4 columns are numbers: by user the names take 2 columns, otherwise 1.
    size_t names = head.size() - 4;
    std::vector<size_t> width(head.size(), 0);
    for (auto& line : table)
        for (size_t i = 0; i < line.size(); ++i) {
            // Escaped before it is measured, and then pure ASCII, so the byte count is the width
            // on screen.
            if (i < names)
                line[i] = Printable(line[i]);
            width[i] = std::max(width[i], line[i].size());
        }
    for (const auto& line : table) {
        std::string text;
        for (size_t i = 0; i < line.size(); ++i) {
            std::string pad(width[i] - line[i].size(), ' ');
            text += (i ? "  " : "") + (i < names ? line[i] + pad : pad + line[i]);
        }
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out += text + '\n';
    }
    return out;
}

// day must have the form ValidUsageDay accepts, as stoi throws on text that is no number. mktime
// carries a day of 0 or less into earlier months: 1 March less 1 is day 0 of March, the last of
// February.
std::string UsageDayBefore(const std::string& day, int days)
{
    std::tm tm{};
    tm.tm_year = std::stoi(day.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(day.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(day.substr(8, 2)) - days;
    // Noon keeps an hour's shift for summer time from moving the result to a neighbouring day;
    // tm_isdst -1 lets mktime work out whether it applies.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    return UsageDayName(std::chrono::system_clock::from_time_t(t));
}

} // namespace vs
