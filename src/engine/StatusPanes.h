#pragma once
// The four status-bar panes as a model: 0 messages, 1 active clients,
// 2 connection state, 3 idle time left. Engine thread only.
#include <array>
#include <functional>
#include <string>

namespace vs {

class StatusPanes {
public:
    static constexpr int kCount = 4;
    StatusPanes();
    const std::string& Text(int pane) const { return m_texts[size_t(pane)]; }
    void SetText(int pane, const std::string& text);
    std::function<void(int pane)> onChanged;

private:
    std::array<std::string, kCount> m_texts;
};

} // namespace vs
