/*
 * Holds the status pane texts, three preset from the string table, and reports a pane through
 * onChanged only when its text differs.
 */
#include "engine/StatusPanes.h"

#include "platform/StringTable.h"

namespace vs {

StatusPanes::StatusPanes()
{
    m_texts[1] = LoadString(1131);
    m_texts[2] = LoadString(1130);
    m_texts[3] = LoadString(1106);
}

void StatusPanes::SetText(int pane, const std::string& text)
{
    if (pane < 0 || pane >= kCount || m_texts[size_t(pane)] == text)
        return;
    m_texts[size_t(pane)] = text;
    if (onChanged)
        onChanged(pane);
}

} // namespace vs
