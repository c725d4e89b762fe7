#pragma once
// The engine's quota figures: what the client shows (QuotaInfo) and the engine's running count of
// the bytes its container holds (QuotaUsed).
#include <atomic>
#include <cstdint>

#include "sync/db/quota_info.h"

namespace Kelvane {
struct NamedObject;
}

namespace Sync {

class VandrilClientEx;

// Changed from fibers on several threads (the engine's I/O manager, the send queue's completion
// callbacks): the fields are atomics, and adjust's clamped addition is one compare-and-swap loop.
class QuotaUsed
{
public:
    // Adds the current version's size of a live listed file (the full sync's count).
    void addListedObject(const Kelvane::NamedObject &object);
    // total += delta, clamped at 0. Callers mark the figure estimated afterwards.
    void adjust(std::int64_t delta);
    // When estimated, asks the service's TOTAL_FILE_SIZE and takes it; else only a TRACE line.
    // Errors of the query reach the caller and change nothing.
    void update(VandrilClientEx &client);

    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> estimated{false};
};

}  // namespace Sync
