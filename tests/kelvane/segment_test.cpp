// Content-defined segmentation, the signature stream and the patch helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "container_util.h"
#include "kelvane/vbi/patch_helper.h"
#include "kelvane/vbi/segment.h"
#include "kelvane/vbi/segment_scan.h"
#include "ostrel/config.h"
#include "ostrel/log.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/null.h"
#include "ostrel/string.h"
#include "peers/command.h"

using namespace kelvanetest;
using Kelvane::Pallox::SignatureStream;
using Kelvane::VBI::PatchHelper;
using Kelvane::VBI::Segmenter;
using Kelvane::VBI::Signature;

namespace {

// The cut rule straight from its definition: the first position p (minimum <= p, with a byte
// after it, below the maximum) where 1 + the signed sum of the 32 bytes before p has its low ten
// bits clear; else the maximum; the rest at the end.
std::vector<std::uint64_t> referenceCuts(const std::string &data, std::uint64_t minimum,
                                         std::uint64_t maximum)
{
    std::vector<std::uint64_t> lengths;
    size_t start = 0;
    while (start < data.size()) {
        std::uint64_t rest = data.size() - start, cut = 0;
        for (std::uint64_t p = minimum; p < std::min(maximum, rest) && !cut; ++p) {
            std::int32_t sum = 1;
            for (std::uint64_t i = p - 32; i < p; ++i)
                sum += static_cast<signed char>(data[start + i]);
            if ((sum & 0x3FF) == 0)
                cut = p;
        }
        if (!cut)
            cut = rest >= maximum ? maximum : rest;
        lengths.push_back(cut);
        start += cut;
    }
    return lengths;
}

std::vector<std::uint64_t> segment(const std::string &data, std::uint64_t minimum,
                                   std::uint64_t maximum, size_t writeSize)
{
    std::vector<std::uint64_t> lengths;
    Segmenter s(minimum, [&](const void *, std::uint64_t n) { lengths.push_back(n); });
    s.setMaxChunkSize(maximum);
    size_t at = 0;
    while (at < data.size()) {
        std::uint64_t took = s.write(data.data() + at, std::min(writeSize, data.size() - at));
        EXPECT_GT(took, 0u);
        at += took;
    }
    s.flush();
    return lengths;
}

// The same through writeAll, which takes every byte offered; the chunks handed on are checked
// against the bytes themselves, since most of them come straight from the caller's memory.
std::vector<std::uint64_t> segmentAll(const std::string &data, std::uint64_t minimum,
                                      std::uint64_t maximum, size_t writeSize)
{
    std::vector<std::uint64_t> lengths;
    size_t delivered = 0;
    Segmenter s(minimum, [&](const void *p, std::uint64_t n) {
        EXPECT_EQ(0, std::memcmp(p, data.data() + delivered, (size_t)n)) << delivered;
        lengths.push_back(n);
        delivered += (size_t)n;
    });
    s.setMaxChunkSize(maximum);
    for (size_t at = 0; at < data.size();) {
        size_t n = std::min(writeSize, data.size() - at);
        EXPECT_EQ(n, s.writeAll(data.data() + at, n));
        at += n;
        // Only an unfinished chunk is ever held.
        EXPECT_LT(at - delivered, maximum);
    }
    s.flush();
    return lengths;
}

Signature::ptr signData(const std::string &data, std::uint64_t maxChunk = 0)
{
    SignatureStream::ptr s(new SignatureStream(Ostrel::NullStream::get_ptr(),
                                               Kelvane::VBI::SignatureMap::ptr(), true));
    if (maxChunk)
        s->setMaxChunkSize(maxChunk);
    size_t at = 0;
    while (at < data.size())
        at += s->write(data.data() + at, data.size() - at);
    s->close();
    return s->signature();
}

// A stream that only reports a size, for the chunk-size rule.
class SizedStream : public Ostrel::Stream
{
public:
    explicit SizedStream(std::int64_t size) : m_size(size) {}
    bool hasSize() override { return m_size >= 0; }
    std::int64_t size() override { return m_size; }

private:
    std::int64_t m_size;
};

}  // namespace

TEST(Segmenter, CutsMatchTheRuleWhateverTheWriteSizes)
{
    std::string data = randomBytes(300000, 21);
    // Runs of equal bytes hold no content boundary: chunks of the maximum there.
    data += std::string(50000, '\0') + randomBytes(20000, 22);
    std::vector<std::uint64_t> expected = referenceCuts(data, 4096, 16384);
    ASSERT_GT(expected.size(), 20u);
    for (size_t writeSize : {1, 31, 4096, 20000, 1 << 20}) {
        EXPECT_EQ(expected, segment(data, 4096, 16384, writeSize)) << writeSize;
        EXPECT_EQ(expected, segmentAll(data, 4096, 16384, writeSize)) << writeSize;
    }
    EXPECT_EQ(referenceCuts(data, 64, 1024), segment(data, 64, 1024, 777));
    EXPECT_EQ(referenceCuts(data, 64, 1024), segmentAll(data, 64, 1024, 777));
    EXPECT_EQ(referenceCuts(data, 64, 1024), segmentAll(data, 64, 1024, 5));
}

TEST(Segmenter, WriteAndWriteAllMixedGiveTheSameCuts)
{
    // A held chunk finished by either call, and either call's leftovers taken by the other.
    std::string data = randomBytes(400000, 26) + std::string(40000, '\x7f') + randomBytes(9000, 27);
    std::vector<std::uint64_t> expected = referenceCuts(data, 4096, 16384);
    std::vector<std::uint64_t> lengths;
    Segmenter s(4096, [&](const void *, std::uint64_t n) { lengths.push_back(n); });
    s.setMaxChunkSize(16384);
    const size_t sizes[] = {5000, 70000, 1, 4095, 16384, 33, 100000};
    size_t at = 0;
    for (int i = 0; at < data.size(); ++i) {
        size_t n = std::min(sizes[i % 7], data.size() - at);
        at += i % 2 ? s.writeAll(data.data() + at, n) : s.write(data.data() + at, n);
    }
    s.flush();
    EXPECT_EQ(expected, lengths);
}

TEST(Segmenter, EveryScanFormFindsTheSameCandidate)
{
    // Bytes drawn from a narrow range make candidates frequent, so that a hit falls in every lane
    // of the vector forms; random bytes give the long scans without one.
    std::string narrow = randomBytes(60000, 28);
    for (char &c : narrow)
        c = (char)((unsigned char)c % 5 - 2);
    for (const std::string &data : {narrow, randomBytes(60000, 29)}) {
        const signed char *b = reinterpret_cast<const signed char *>(data.data());
        for (Kelvane::VBI::CutScan form :
             {Kelvane::VBI::CutScan::SSE2, Kelvane::VBI::CutScan::AVX2}) {
            if (!Kelvane::VBI::cutScanAvailable(form))
                continue;
            size_t hits = 0;
            for (std::uint64_t q = 32; q < data.size(); q += 7) {
                std::uint64_t fill = std::min<std::uint64_t>(data.size(), q + (q % 200));
                std::int32_t expectedSum = 1, sum = 1;
                for (std::uint64_t i = q - 32; i < q; ++i)
                    expectedSum += b[i];
                sum = expectedSum;
                std::uint64_t expected = Kelvane::VBI::findCutWith(Kelvane::VBI::CutScan::BYTEWISE,
                                                                   b, q, fill, expectedSum);
                std::uint64_t got = Kelvane::VBI::findCutWith(form, b, q, fill, sum);
                ASSERT_EQ(expected, got) << (int)form << " at " << q << " to " << fill;
                if (got == fill)
                    ASSERT_EQ(expectedSum & 0x3FF, sum & 0x3FF) << (int)form << " at " << q;
                else
                    ++hits;
            }
            EXPECT_GT(hits, 100u) << (int)form;
        }
    }
    std::int32_t sum = 1;
    std::string data = randomBytes(5000, 30);
    std::uint64_t any =
        Kelvane::VBI::findCut(reinterpret_cast<const signed char *>(data.data()), 40, 40, sum);
    EXPECT_EQ(40u, any);
}

TEST(Segmenter, ZerosCutAtTheMaximumAndShortContentIsOneChunk)
{
    std::vector<std::uint64_t> zeros = segment(std::string(100000, '\0'), 4096, 16384, 65536);
    std::vector<std::uint64_t> expected(6, 16384);
    expected.push_back(100000 - 6 * 16384);
    EXPECT_EQ(expected, zeros);
    EXPECT_EQ(std::vector<std::uint64_t>{1000}, segment(randomBytes(1000, 1), 4096, 16384, 10));
    EXPECT_TRUE(segment("", 4096, 16384, 10).empty());
}

TEST(Segmenter, MinimumAboveTheMaximumStillCutsAtTheMaximum)
{
    std::string data = randomBytes(50000, 25);
    std::vector<std::uint64_t> expected = {16384, 16384, 16384, 50000 - 3 * 16384};
    EXPECT_EQ(expected, segment(data, 65536, 16384, 5000));
    // The same through the signature stream with a block size above its default maximum.
    Ostrel::ScopedConfigVarOverride big("patch.blocksize", "65536");
    Signature::ptr sig = signData(data);
    ASSERT_EQ(4u, sig->blocks.size());
    EXPECT_EQ(16384u, sig->blocks[0].length);
}

TEST(Segmenter, TakesOnlyTheFreeSpace)
{
    std::vector<std::uint64_t> lengths;
    Segmenter s(4096, [&](const void *, std::uint64_t n) { lengths.push_back(n); });
    s.setMaxChunkSize(16384);
    std::string zeros(40000, '\0');
    EXPECT_EQ(16384u, s.write(zeros.data(), zeros.size()));
    EXPECT_EQ(std::vector<std::uint64_t>{16384}, lengths);
    EXPECT_EQ(16384u, s.write(zeros.data(), zeros.size()));
    EXPECT_EQ(0u + 0, s.flush());
    EXPECT_EQ(0u, s.flush());
    // Without a maximum nothing can be taken: write takes nothing, writeAll refuses.
    Segmenter unsized(4096, [&](const void *, std::uint64_t n) { lengths.push_back(n); });
    EXPECT_EQ(0u, unsized.write(zeros.data(), zeros.size()));
    EXPECT_THROW(unsized.writeAll(zeros.data(), zeros.size()), std::logic_error);
    EXPECT_EQ(0u, unsized.writeAll(zeros.data(), 0));
}

TEST(SignatureStream, BlocksTotalsAndChunkLimits)
{
    std::string data = randomBytes(1 << 20, 23);
    for (std::uint64_t maxChunk : {0ull, 100ull, 16384ull}) {
        Signature::ptr sig = signData(data, maxChunk);
        EXPECT_EQ(data.size(), sig->total);
        std::uint64_t sum = 0;
        for (size_t i = 0; i < sig->blocks.size(); ++i) {
            const Signature::Block &b = sig->blocks[i];
            EXPECT_EQ(Ostrel::sha1(data.substr(sum, b.length)), b.digest());
            if (i + 1 < sig->blocks.size()) {
                EXPECT_GE(b.length, 4096u);
                EXPECT_LE(b.length, 16384u);
            }
            sum += b.length;
        }
        EXPECT_EQ(data.size(), sum);
    }
    // A larger maximum: segments between a quarter of it and it.
    Signature::ptr big = signData(data, 65536);
    for (size_t i = 0; i + 1 < big->blocks.size(); ++i) {
        EXPECT_GE(big->blocks[i].length, 16384u);
        EXPECT_LE(big->blocks[i].length, 65536u);
    }
    Signature::ptr empty = signData("");
    EXPECT_EQ(0u, empty->total);
    EXPECT_TRUE(empty->blocks.empty());
}

// Content from a 64-bit linear congruential generator (the top byte of each state): the same bytes
// on every platform, so that the signature below can be pinned.
std::string generated(size_t n, std::uint64_t seed)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = (char)(seed >> 56);
    }
    return out;
}

TEST(SignatureStream, KnownSignatureOfGeneratedContent)
{
    // The figures come from a separate program written from the cut rule and SHA-1 alone; a run
    // of zeros in the middle makes segments of the maximum. Segments and their stored form must
    // never change: signatures of both forms are kept beside contents and in the snapshot.
    std::string data = generated(1 << 20, 2026) + std::string(40000, '\0') + generated(100000, 7);
    for (size_t writeSize : {data.size(), (size_t)4093, (size_t)1, (size_t)65536}) {
        SignatureStream::ptr s(new SignatureStream(Ostrel::NullStream::get_ptr(),
                                                   Kelvane::VBI::SignatureMap::ptr(), true));
        for (size_t at = 0; at < data.size();)
            at += s->write(data.data() + at, std::min(writeSize, data.size() - at));
        s->close();
        Signature::ptr sig = s->signature();
        ASSERT_EQ(231u, sig->blocks.size()) << writeSize;
        EXPECT_EQ(1188576u, sig->total);
        EXPECT_EQ(5552u, sig->blocks[0].length);
        EXPECT_EQ(5157u, sig->blocks[1].length);
        EXPECT_EQ("62ada05e6fb2d1f57e26e65a1a03c523b8a8a8d2", Ostrel::sha1Hex(sig->toString()))
            << writeSize;
    }
}

TEST(SignatureStream, SizeHintsChangeNothingButTheReservation)
{
    std::string data = randomBytes(300000, 31);
    Signature::ptr plain = signData(data);
    // Too small, right, and far too large (the reservation is bounded).
    for (std::uint64_t hint : {0ull, 300000ull, 1ull << 50}) {
        SignatureStream::ptr s(new SignatureStream(Ostrel::NullStream::get_ptr(),
                                                   Kelvane::VBI::SignatureMap::ptr(), true));
        s->expectSize(hint);
        EXPECT_EQ(data.size(), s->write(data.data(), data.size()));
        s->close();
        EXPECT_TRUE(s->signature()->sameBlocks(*plain)) << hint;
        EXPECT_EQ(plain->toString(), s->signature()->toString()) << hint;
    }
}

TEST(SignatureStream, EmptyContentFinishesTheWriter)
{
    Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
    SignatureStream::ptr s(new SignatureStream(Ostrel::NullStream::get_ptr(),
                                               Kelvane::VBI::SignatureMap::ptr(), true));
    s->patchWriter.reset(
        new Kelvane::Pallox::DiskPatchWriter(out, Kelvane::Pallox::DiskPatchWriter::Options()));
    s->close();
    EXPECT_EQ(36u, contents(out).size());
    s->close();  // a second close writes nothing more
    EXPECT_EQ(36u, contents(out).size());
}

TEST(PatchHelper, ChunkSizeGrowsWithTheContent)
{
    struct Case
    {
        std::int64_t size;
        std::uint64_t chunk;
    } cases[] = {{-1, 16384},          {0, 16384},
                 {1ll << 30, 16384},   {(1ll << 30) + (1 << 20), 32768},
                 {2ll << 30, 32768},   {4ll << 30, 65536},
                 {1ll << 40, 16777216}};
    for (const Case &c : cases)
        EXPECT_EQ(c.chunk,
                  PatchHelper::maxChunkSizeFor(Ostrel::Stream::ptr(new SizedStream(c.size))))
            << c.size;
    Ostrel::ScopedConfigVarOverride tiny("patch.blocksize", "0");
    EXPECT_EQ(128u, PatchHelper::maxChunkSizeFor(Ostrel::Stream::ptr(new SizedStream(100))));
}

TEST(PatchHelper, SignsStreamsAndFiles)
{
    kivotest::TempDir dir;
    std::string data = randomBytes(200000, 24);
    kivotest::writeFile(dir.file("f"), data);
    Signature::ptr fromFile = PatchHelper::signatureForFile(dir.file("f"));
    ASSERT_TRUE(fromFile);
    EXPECT_TRUE(fromFile->sameBlocks(*signData(data)));
    EXPECT_EQ(data.size(), fromFile->total);
    EXPECT_TRUE(PatchHelper::signatureForStream(memoryOf(data))->sameBlocks(*fromFile));

    ostreltest::LogCapture log("vbi:patchhelper");
    EXPECT_FALSE(PatchHelper::signatureForFile(dir.file("missing")));
    auto errors = log.texts(Ostrel::ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].find("error creating signature for " + dir.file("missing") + ": "))
        << errors[0];
}
