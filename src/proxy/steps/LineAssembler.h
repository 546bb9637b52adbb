#pragma once
// Complete lines out of a byte stream, in any split, for the steps that read
// text commands and replies line by line (FTP both ways, POP3's client side).
#include <cstddef>
#include <string>
#include <string_view>

namespace vs {

// A line keeps its "\n" (and "\r" before it). A line longer than kMaxLine
// comes out cut at that length, its rest as the next line, however the
// bytes were read: a peer without line ends cannot grow the buffer, and the
// same stream gives the same lines in every split.
class LineAssembler {
public:
    static constexpr size_t kMaxLine = 8192;
    void Feed(std::string_view bytes);
    bool Next(std::string& line);
    bool HasPartial() const { return m_pos < m_buf.size(); }

private:
    std::string m_buf;
    size_t m_pos = 0; // the first byte not handed out; the buffer is compacted once per Feed
    size_t m_scanned = 0; // bytes from m_pos known to hold no "\n"
};

} // namespace vs
