#pragma once
// An array that grows by segments that never move: segment k holds First << k elements, so an
// element keeps its address for the life of the array and readers find it without a lock.
// Segments are added by make() under the owner's lock; nothing is ever freed (the owners live as
// long as the process).
#include <atomic>
#include <cstdint>
#include <new>

namespace platform {

template <class T, std::uint64_t First, unsigned Segments>
class SegmentedArray
{
public:
    static constexpr std::uint64_t kCapacity = First * ((std::uint64_t(1) << Segments) - 1);

    // The element of an index, or null when its segment was never made.
    T *at(std::uint64_t index) const
    {
        unsigned segment;
        std::uint64_t offset;
        if (!locate(index, segment, offset))
            return nullptr;
        T *base = m_segments[segment].load(std::memory_order_acquire);
        return base ? base + offset : nullptr;
    }

    // The element of an index, its segment made (value-initialised) when missing; null when the
    // index is beyond the capacity or memory runs out. Called under the owner's lock.
    T *make(std::uint64_t index)
    {
        unsigned segment;
        std::uint64_t offset;
        if (!locate(index, segment, offset))
            return nullptr;
        T *base = m_segments[segment].load(std::memory_order_relaxed);
        if (!base) {
            base = new (std::nothrow) T[First << segment]();
            if (!base)
                return nullptr;
            m_segments[segment].store(base, std::memory_order_release);
        }
        return base + offset;
    }

private:
    static bool locate(std::uint64_t index, unsigned &segment, std::uint64_t &offset)
    {
        if (index >= kCapacity)
            return false;
        std::uint64_t scaled = index / First + 1;  // segment k covers [2^k, 2^(k+1))
        segment = 63u - static_cast<unsigned>(__builtin_clzll(scaled));
        offset = index - First * ((std::uint64_t(1) << segment) - 1);
        return true;
    }

    std::atomic<T *> m_segments[Segments] = {};
};

}  // namespace platform
