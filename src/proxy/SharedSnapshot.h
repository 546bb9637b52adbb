#pragma once
// Immutable copies of fixed-size records shared by the sessions that hold
// the same bytes: every session of one client keeps "its own copy" of the
// rights and of its listener's record, but equal copies are one object, so
// an idle connection does not carry kilobytes of records.
//
// Thread: the engine thread.
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace vs {

template <class T, size_t N = 8>
class SharedSnapshots {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // A copy of value, shared with every earlier one of equal bytes still kept.
    std::shared_ptr<const T> Share(const T& value)
    {
        for (const auto& kept : m_kept)
            if (std::memcmp(kept.get(), &value, sizeof(T)) == 0)
                return kept;
        auto made = std::make_shared<const T>(value);
        if (m_kept.size() < N) {
            m_kept.push_back(made);
            return made;
        }
        // Replace one no session holds any more, else the oldest; sessions
        // keep theirs either way.
        size_t victim = m_next;
        for (size_t i = 0; i < m_kept.size(); ++i)
            if (m_kept[i].use_count() == 1) {
                victim = i;
                break;
            }
        m_kept[victim] = made;
        if (victim == m_next)
            m_next = (m_next + 1) % N;
        return made;
    }
    size_t Kept() const { return m_kept.size(); }

private:
    std::vector<std::shared_ptr<const T>> m_kept;
    size_t m_next = 0;
};

} // namespace vs
