#pragma once
// The traffic list of the main window, without widgets: the entries on
// screen (at most 501), the seven columns of a row, and the image of a kind.
// Engine thread only; other threads reach it through posted command 1124.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vs {

// One row: the record behind its "hh:mm:ss," time prefix.
struct AuditListEntry {
    std::string text;
};

class TrafficList {
public:
    static constexpr int kColumns = 7;
    static constexpr size_t kMaxRowsBeforeClear = 500;

    // The 502nd entry clears the list and becomes its first row.
    void Insert(std::unique_ptr<AuditListEntry> entry);
    // The same for an entry's text, swapped into a row: text comes back with
    // the storage of a cleared row (unspecified contents), so a caller that
    // reuses it allocates nothing once the list has filled.
    void InsertSwap(std::string& text);
    size_t Rows() const { return m_count; }
    const AuditListEntry& Row(size_t i) const { return m_rows[i]; }
    // The text of a cell: column 0 has none (it shows the image).
    std::string Cell(size_t row, int column) const;
    int Image(size_t row) const;

    // Model change notifications for a view: cleared, then inserted at row.
    std::function<void()> onCleared;
    std::function<void(size_t row)> onInserted;

private:
    // Rows past m_count are cleared ones kept for their storage.
    std::vector<AuditListEntry> m_rows;
    size_t m_count = 0;
};

// Entry field k (0: time; 1..5: record fields 1..5; 6: the rest, commas included).
std::string EntryField(const std::string& entryText, int k);
// Image index of a record kind (compared without case), -1 for none.
int KindImage(const std::string& kind);

const char* TrafficColumnHeading(int column);
int TrafficColumnWidth(int column);

} // namespace vs
