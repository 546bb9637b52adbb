/*
 * Feed appends to one buffer and Next cuts lines off its front by moving m_pos, leaving an
 * unfinished line for later calls.
 */
#include "proxy/steps/LineAssembler.h"

#include <algorithm>
#include <cstring>

namespace vs {

void LineAssembler::Feed(std::string_view bytes)
{
    // m_scanned counts from m_pos, so it stays right across this erase.
    if (m_pos > 0) {
        m_buf.erase(0, m_pos);
        m_pos = 0;
    }
    m_buf.append(bytes.data(), bytes.size());
}

bool LineAssembler::Next(std::string& line)
{
    const size_t avail = m_buf.size() - m_pos;
    const size_t limit = std::min(avail, kMaxLine);
    size_t len = 0;
    if (m_scanned < limit) {
        const char* from = m_buf.data() + m_pos + m_scanned;
        if (const void* nl = std::memchr(from, '\n', limit - m_scanned))
            len = size_t(static_cast<const char*>(nl) - (m_buf.data() + m_pos)) + 1;
    }
    // A found "\n" makes len at least 1, so 0 means none.
    if (len == 0) {
        if (avail < kMaxLine) {
            m_scanned = avail;
            return false;
        }
        // With 8192 letters and then "\n", the letters come out first and "\n" alone is the next
        // line.
        len = kMaxLine;
    }
    line.assign(m_buf, m_pos, len);
    m_pos += len;
    m_scanned = 0;
    if (m_pos == m_buf.size()) {
        m_buf.clear();
        m_pos = 0;
    }
    return true;
}

} // namespace vs
