#pragma once
// Who used how much: per client item and protocol, the sessions and the bytes
// each way, kept for the current day in memory and written once a minute to
// one file per day under <home>/usage/.
//
// Day file (text, one row a line, written whole to a temporary name and
// renamed into place):
//   # velmar-share usage 1
//   PROTOCOL,USER,GROUP,SESSIONS,BYTES_FROM_CLIENT,BYTES_TO_CLIENT
// USER is "-" for a client admitted by a group's range; bytes outside
// 0x21-0x7E, the comma and the backslash in a name are written as \DDD.
//
// Thread: UsageMeter belongs to the engine thread; the readers are pure.
#include "platform/Clock.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vs {

struct UsageCounts {
    uint64_t sessions = 0;
    uint64_t fromClient = 0;
    uint64_t toClient = 0;
    UsageCounts& operator+=(const UsageCounts& o)
    {
        sessions += o.sessions;
        fromClient += o.fromClient;
        toClient += o.toClient;
        return *this;
    }
};

struct UsageRow {
    std::string protocol, user, group;
    UsageCounts counts;
};

// One day's counts, keyed by protocol, user and group.
class UsageTable {
public:
    using Key = std::tuple<std::string, std::string, std::string>;

    void Add(const std::string& protocol, const std::string& user, const std::string& group, const UsageCounts& c);
    void Merge(const UsageTable& other);
    const std::map<Key, UsageCounts>& Rows() const { return m_rows; }
    bool Empty() const { return m_rows.empty(); }

    std::string Serialize() const;
    // False with a message naming the line for a damaged file; rows before it are kept.
    static bool Parse(std::string_view text, UsageTable& out, std::string& error);

private:
    std::map<Key, UsageCounts> m_rows;
};

// "YYYY-MM-DD" of a wall time in local time: the day file's name.
std::string UsageDayName(WallTime t);
bool ValidUsageDay(std::string_view day);

// Counts on the engine thread. Sessions are given a key once at admission
// (Key), then each count is an add into a small array: no lookup, no
// allocation, no system call per block.
class UsageMeter {
public:
    static constexpr uint32_t kNoKey = UINT32_MAX;

    UsageMeter(std::string folder, const Clock& clock);

    // The slot of one (protocol, user, group); the same slot for the same names.
    uint32_t Key(std::string_view protocol, std::string_view user, std::string_view group);
    void Session(uint32_t key) { m_slots[key].counts.sessions++; }
    void FromClient(uint32_t key, uint64_t bytes) { m_slots[key].counts.fromClient += bytes; }
    void ToClient(uint32_t key, uint64_t bytes) { m_slots[key].counts.toClient += bytes; }
    // The same user and group under another protocol (a CONNECT tunnel on
    // the http port); the session counted under key moves with it.
    uint32_t Rekey(uint32_t key, std::string_view protocol);

    // Once a second from the engine's timer: writes the day file once a
    // minute, and starts a new day at midnight.
    void Tick();
    // Writes today's file now (at stop). False with the reason when it could not.
    bool Flush(std::string* error = nullptr);
    // Today's counts as they are now, written or not.
    UsageTable Today() const;
    // Everything this process counted (not reset at midnight), by protocol.
    std::map<std::string, UsageCounts> ProcessTotals() const;
    const std::string& Folder() const { return m_folder; }

private:
    struct Slot {
        std::string protocol, user, group;
        UsageCounts counts;
        UsageCounts past; // of earlier days of this process
    };
    void LoadToday();

    std::string m_folder;
    const Clock& m_clock;
    std::string m_day;
    UsageTable m_base; // counts of today written before this process started
    std::vector<Slot> m_slots;
    std::map<UsageTable::Key, uint32_t> m_index;
    SteadyTime m_lastFlush;
};

enum class UsageBy { User, Group, Protocol };

struct UsageQuery {
    std::string from, to; // days, inclusive; empty: today
    UsageBy by = UsageBy::User;
    size_t top = 0; // 0: every row
};

// Reads the day files of the range and sums them by the query's column,
// largest total first. Files that cannot be read are named in `warnings`.
std::vector<UsageRow> SummarizeUsage(const std::string& folder, const UsageQuery& q, std::vector<std::string>& warnings);

} // namespace vs

namespace vs {

// The rows as `admin usage` prints them: aligned columns with a header, or
// CSV (a header line, then one line a row; names quoted where needed).
std::string FormatUsage(const std::vector<UsageRow>& rows, UsageBy by, bool csv);
// The day `days` days before today's name (for "the last 30 days").
std::string UsageDayBefore(const std::string& day, int days);

} // namespace vs
