#include "kelvane/vbi/segment_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KIVO_CUT_SCAN_X86 1
#endif

namespace Kelvane {
namespace VBI {

namespace {

const std::uint64_t WINDOW = 32;

typedef std::uint64_t (*CutFinder)(const signed char *b, std::uint64_t q, std::uint64_t fill,
                                   std::int32_t &sum);

// Finders of the first candidate in [q, fill) whose window sum (1 + the signed sum of the WINDOW
// bytes before it) has its low ten bits clear; they return it, or fill. sum is the window sum at q
// and, when no candidate is found, becomes the one at fill. Only the low ten bits of sum carry
// meaning, so the vector forms keep it in wrapping 16-bit lanes: lane k holds the sum at q + k,
// that is the sum at q plus the byte differences (entering minus leaving) in front of lane k.
std::uint64_t findCutBytewise(const signed char *b, std::uint64_t q, std::uint64_t fill,
                              std::int32_t &sum)
{
    while (q < fill && (sum & 0x3FF) != 0) {
        sum += b[q] - b[q - WINDOW];
        ++q;
    }
    return q;
}

#if KIVO_CUT_SCAN_X86
// Eight candidates at a time.
std::uint64_t findCutSse2(const signed char *b, std::uint64_t q, std::uint64_t fill,
                          std::int32_t &sum)
{
    if (q + 8 <= fill) {
        const __m128i low = _mm_set1_epi16(0x3FF);
        const __m128i zero = _mm_setzero_si128();
        __m128i base = _mm_set1_epi16((short)sum);
        for (; q + 8 <= fill; q += 8) {
            __m128i in = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + q));
            __m128i out = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + q - WINDOW));
            in = _mm_srai_epi16(_mm_unpacklo_epi8(in, in), 8);
            out = _mm_srai_epi16(_mm_unpacklo_epi8(out, out), 8);
            __m128i d = _mm_sub_epi16(in, out);
            // Running totals of the differences: lane k holds d[0] + ... + d[k].
            __m128i run = _mm_add_epi16(d, _mm_slli_si128(d, 2));
            run = _mm_add_epi16(run, _mm_slli_si128(run, 4));
            run = _mm_add_epi16(run, _mm_slli_si128(run, 8));
            __m128i at = _mm_add_epi16(base, _mm_sub_epi16(run, d));
            int hits = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(at, low), zero));
            if (hits)
                return q + (std::uint64_t)(__builtin_ctz((unsigned)hits) / 2);
            // All eight differences, in every lane.
            __m128i total = _mm_shufflehi_epi16(run, 0xFF);
            base = _mm_add_epi16(base, _mm_unpackhi_epi64(total, total));
        }
        sum = (short)_mm_cvtsi128_si32(base);
    }
    return findCutBytewise(b, q, fill, sum);
}

// Sixteen candidates at a time; the scan of every chunk's tail is most of the segmentation's
// own work.
__attribute__((target("avx2"))) std::uint64_t findCutAvx2(const signed char *b, std::uint64_t q,
                                                          std::uint64_t fill, std::int32_t &sum)
{
    if (q + 16 <= fill) {
        const __m256i low = _mm256_set1_epi16(0x3FF);
        const __m256i zero = _mm256_setzero_si256();
        __m256i base = _mm256_set1_epi16((short)sum);
        for (; q + 16 <= fill; q += 16) {
            __m256i in =
                _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + q)));
            __m256i out = _mm256_cvtepi8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + q - WINDOW)));
            __m256i d = _mm256_sub_epi16(in, out);
            // Running totals within each half, then the low half's total added to the high half.
            __m256i run = _mm256_add_epi16(d, _mm256_slli_si256(d, 2));
            run = _mm256_add_epi16(run, _mm256_slli_si256(run, 4));
            run = _mm256_add_epi16(run, _mm256_slli_si256(run, 8));
            __m256i carry = _mm256_permute2x128_si256(run, run, 0x08);
            carry = _mm256_shufflehi_epi16(carry, 0xFF);
            run = _mm256_add_epi16(run, _mm256_unpackhi_epi64(carry, carry));
            __m256i at = _mm256_add_epi16(base, _mm256_sub_epi16(run, d));
            unsigned hits =
                (unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_and_si256(at, low), zero));
            if (hits)
                return q + (std::uint64_t)(__builtin_ctz(hits) / 2);
            // All sixteen differences, in every lane.
            __m256i total = _mm256_permute4x64_epi64(run, 0xFF);
            total = _mm256_shufflehi_epi16(total, 0xFF);
            base = _mm256_add_epi16(base, _mm256_unpackhi_epi64(total, total));
        }
        sum = (short)_mm256_cvtsi256_si32(base);
    }
    return findCutSse2(b, q, fill, sum);
}

CutFinder chooseCutFinder()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? findCutAvx2 : findCutSse2;
}
#else
CutFinder chooseCutFinder()
{
    return findCutBytewise;
}
#endif

}  // namespace

std::uint64_t findCut(const signed char *b, std::uint64_t q, std::uint64_t fill, std::int32_t &sum)
{
    static const CutFinder finder = chooseCutFinder();
    return finder(b, q, fill, sum);
}

bool cutScanAvailable(CutScan form)
{
    switch (form) {
    case CutScan::BYTEWISE:
        return true;
#if KIVO_CUT_SCAN_X86
    case CutScan::SSE2:
        return true;
    case CutScan::AVX2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
#endif
    default:
        return false;
    }
}

std::uint64_t findCutWith(CutScan form, const signed char *b, std::uint64_t q, std::uint64_t fill,
                          std::int32_t &sum)
{
    switch (form) {
#if KIVO_CUT_SCAN_X86
    case CutScan::SSE2:
        return findCutSse2(b, q, fill, sum);
    case CutScan::AVX2:
        return findCutAvx2(b, q, fill, sum);
#endif
    default:
        return findCutBytewise(b, q, fill, sum);
    }
}

}  // namespace VBI
}  // namespace Kelvane
