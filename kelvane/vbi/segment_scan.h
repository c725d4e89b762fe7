#pragma once
// The scan for a segment boundary: the first candidate position whose window sum has its low ten
// bits clear. Most of the segmentation's own work, so it runs in the widest vector form the
// processor has; every form gives the same positions.
#include <cstdint>

namespace Kelvane {
namespace VBI {

// The first candidate in [q, fill) of the bytes b whose window sum (1 + the signed sum of the 32
// bytes before it) has its low ten bits clear, or fill when there is none; q is at least 32. sum
// is the window sum at q and, when no candidate is found, becomes the one at fill (only its low
// ten bits carry meaning).
std::uint64_t findCut(const signed char *b, std::uint64_t q, std::uint64_t fill, std::int32_t &sum);

// The forms of the scan, to compare them with each other.
enum class CutScan { BYTEWISE, SSE2, AVX2 };
// False when this processor (or build) lacks the form.
bool cutScanAvailable(CutScan form);
// findCut in the given form, which must be available.
std::uint64_t findCutWith(CutScan form, const signed char *b, std::uint64_t q, std::uint64_t fill,
                          std::int32_t &sum);

}  // namespace VBI
}  // namespace Kelvane
