/*
 * Holds audit entries as comma-separated text in a bounded list and cuts cells out of that text on
 * request. Both insert calls end in InsertSwap, which reuses row strings after a clear. Cell and
 * Image read a row through EntryField, and the heading and width tables follow the same column
 * numbers.
 */
#include "audit/TrafficList.h"

#include <strings.h>

namespace vs {

void TrafficList::Insert(std::unique_ptr<AuditListEntry> entry)
{
    if (entry)
        InsertSwap(entry->text);
}

void TrafficList::InsertSwap(std::string& text)
{
    // Checked before the insert: at 501 rows the count drops to 0 and the new entry takes row 0. A
    // view hears of the clear before the insert.
    if (m_count > kMaxRowsBeforeClear) {
        m_count = 0;
        if (onCleared)
            onCleared();
    }
    if (m_rows.empty())
        m_rows.reserve(kMaxRowsBeforeClear + 1); // rows never move
    if (m_count == m_rows.size())
        m_rows.emplace_back();
    m_rows[m_count].text.swap(text);
    ++m_count;
    if (onInserted)
        onInserted(m_count - 1);
}

std::string EntryField(const std::string& text, int k)
{
    size_t start = 0;
    // Skips k commas. In "10:00:00,Web,pc,80", k = 2 starts at "pc", while k = 4 runs out of
    // commas and gives an empty string.
    for (int i = 0; i < k; ++i) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            return {};
        start = comma + 1;
    }
    if (k >= 6)
        return text.substr(start);
    size_t end = text.find(',', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int KindImage(const std::string& kind)
{
    static const struct {
        const char* kind;
        int image;
    } kKinds[] = {{"Web", 0}, {"Disk", 1}, {"Update", 2}, {"Sys", 3}, {"Sock", 3},
                  {"Stop", 5}, {"Ras", 6}, {"Mail", 7}, {"VurivArid", 8}};
    for (auto& k : kKinds)
        if (strcasecmp(kind.c_str(), k.kind) == 0)
            return k.image;
    return -1;
}

std::string TrafficList::Cell(size_t row, int column) const
{
    if (row >= m_count || column <= 0 || column >= kColumns)
        return {};
    const std::string& t = m_rows[row].text;
    // Column 1 is the time (entry field 0); columns 2..6 are record fields 2..5 and the rest.
    return EntryField(t, column == 1 ? 0 : column);
}

int TrafficList::Image(size_t row) const
{
    if (row >= m_count)
        return -1;
    return KindImage(EntryField(m_rows[row].text, 1));
}

const char* TrafficColumnHeading(int column)
{
    static const char* const kHeadings[] = {"Status", "Time", "Computer name", "Port", "Protocol", "URL", "Command"};
    // The table needs kColumns entries, as this check relies on it.
    return column >= 0 && column < TrafficList::kColumns ? kHeadings[column] : "";
}

int TrafficColumnWidth(int column)
{
    static const int kWidths[] = {20, 56, 100, 36, 65, 130, 264};
    return column >= 0 && column < TrafficList::kColumns ? kWidths[column] : 0;
}

} // namespace vs
