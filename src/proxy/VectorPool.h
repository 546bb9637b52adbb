#pragma once
// Vector storage recycled on the engine thread: the per-request lists (the
// framer's pieces, a client read's commands) and the output queues' block
// lists take a kept vector instead of allocating one per request, and give
// it back empty. Only small vectors are kept, and only a few, so the pool
// costs a few kilobytes whatever the number of connections.
#include <cstddef>
#include <utility>
#include <vector>

namespace vs {

template <class T>
class VectorPool {
public:
    static constexpr size_t kMaxKept = 16;
    static constexpr size_t kMaxCapacity = 16; // elements

    // An empty vector, with the capacity of one kept before if there is one.
    static std::vector<T> Take()
    {
        std::vector<std::vector<T>>& kept = Kept();
        if (kept.empty())
            return {};
        std::vector<T> v = std::move(kept.back());
        kept.pop_back();
        return v;
    }
    // Leaves v empty, without storage.
    static void Give(std::vector<T>& v)
    {
        v.clear();
        std::vector<std::vector<T>>& kept = Kept();
        if (v.capacity() > 0 && v.capacity() <= kMaxCapacity && kept.size() < kMaxKept) {
            kept.push_back(std::move(v));
            v = std::vector<T>();
        } else {
            std::vector<T>().swap(v);
        }
    }
    static size_t KeptCount() { return Kept().size(); }

private:
    static std::vector<std::vector<T>>& Kept()
    {
        thread_local std::vector<std::vector<T>> kept;
        return kept;
    }
};

// A vector from the pool for one scope.
template <class T>
class PooledVector {
public:
    PooledVector() : m_v(VectorPool<T>::Take()) {}
    ~PooledVector() { VectorPool<T>::Give(m_v); }
    PooledVector(const PooledVector&) = delete;
    PooledVector& operator=(const PooledVector&) = delete;
    std::vector<T>& operator*() { return m_v; }

private:
    std::vector<T> m_v;
};

} // namespace vs
