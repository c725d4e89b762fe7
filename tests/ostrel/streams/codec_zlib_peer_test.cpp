// zlib, raw deflate and gzip streams against gzip(1) and python3's zlib and gzip modules, in both
// directions.
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ostrel/exception.h"
#include "ostrel/streams/codec_streams.h"
#include "ostrel/streams/zlib.h"

using namespace Ostrel;
using kivotest::CodecJob;
using kivotest::SinkStream;
using kivotest::SourceStream;

namespace {

// One container as both sides name it: `type` selects it for ZlibStream, and `wbits` goes into the
// CodecJob as text.
struct Form
{
    ZlibStream::Type type;
    const char *wbits;
};
// The numbers follow zlib's window-bits convention: 15 is a 32 KiB window with the zlib wrapper, a
// negative value means raw deflate without header or trailer, and adding 16 asks for gzip, so 31 =
// 16 + 15.
const Form kForms[] = {
    {ZlibStream::ZLIB, "15"}, {ZlibStream::DEFLATE, "-15"}, {ZlibStream::GZIP, "31"}};

// Built anew on every call, and WeDecodePythonOutput compares against a second call, so the seeds
// must stay fixed for both lists to be equal.
std::vector<std::string> zlibInputs()
{
    return {std::string(), "a", kivotest::sampleData(1 << 20, 21),
            kivotest::randomData(300000, 22)};
}

// The close has to come before `sink->data` is read, because it writes the end of the compressed
// stream and its trailer.
std::string compress(ZlibStream::Type type, const std::string &data)
{
    auto sink = boost::make_shared<SinkStream>(4000);
    ZlibStream stream(sink, true, type);
    kivotest::writeAll(stream, data, 10000);
    stream.close(Stream::BOTH);
    return sink->data;
}

// Errors are not caught here: an exception raised while reading goes straight to the caller, which
// the truncation and corruption checks rely on.
std::string decompress(ZlibStream::Type type, const std::string &data)
{
    auto source = boost::make_shared<SourceStream>(data, 3000);
    ZlibStream stream(source, true, type);
    return kivotest::readAll(stream, 20000);
}

}  // namespace

TEST(CodecZlibPeer, PythonDecodesOurOutput)
{
    std::vector<CodecJob> jobs;
    // Filled in step with `jobs`, so one index serves both. With four inputs per form, job 5 is
    // the second form, raw deflate, with the second input, "a".
    std::vector<std::string> expected;
    for (const Form &form : kForms) {
        for (const std::string &data : zlibInputs()) {
            jobs.push_back({"zdecompress", form.wbits, compress(form.type, data)});
            expected.push_back(data);
        }
    }
    std::vector<std::string> out = kivotest::pythonCodec(jobs);
    // Must be an ASSERT: the loop below indexes `expected` by the size of `out`.
    ASSERT_EQ(out.size(), jobs.size());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_TRUE(out[i] == expected[i]) << "job " << i;
}

TEST(CodecZlibPeer, GzipDecodesOurOutput)
{
    for (const std::string &data : zlibInputs()) {
        auto r = kivotest::runCommand("gzip -dc", compress(ZlibStream::GZIP, data));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == data) << data.size();
    }
}

TEST(CodecZlibPeer, WeDecodePythonOutput)
{
    std::vector<CodecJob> jobs;
    for (const Form &form : kForms)
        for (const std::string &data : zlibInputs())
            jobs.push_back({"zcompress", form.wbits, data});
    std::vector<std::string> out = kivotest::pythonCodec(jobs);
    ASSERT_EQ(out.size(), jobs.size());
    // Results come back as one flat list, so these loops must nest in the same order as the ones
    // that queued the jobs.
    size_t i = 0;
    for (const Form &form : kForms)
        for (const std::string &data : zlibInputs())
            EXPECT_TRUE(decompress(form.type, out[i++]) == data);
}

TEST(CodecZlibPeer, WeDecodeGzipOutputIncludingSeveralMembers)
{
    kivotest::TempDir dir;
    std::string a = kivotest::sampleData(200000, 31), b = kivotest::randomData(50000, 32);
    kivotest::writeFile(dir.file("a"), a);
    kivotest::writeFile(dir.file("b"), b);
    auto one = kivotest::runCommand("gzip -6 -c '" + dir.file("a") + "'");
    ASSERT_EQ(one.status, 0);
    EXPECT_TRUE(decompress(ZlibStream::GZIP, one.out) == a);
    // what `gzip -c a; gzip -c b` leaves is one file that gzip -d reads as a then b
    auto two =
        kivotest::runCommand("gzip -c '" + dir.file("a") + "'; gzip -1 -c '" + dir.file("b") + "'");
    ASSERT_EQ(two.status, 0);
    // gzip's own reading is settled first; only then is our decoder held to it.
    auto reference = kivotest::runCommand("gzip -dc", two.out);
    ASSERT_EQ(reference.status, 0);
    ASSERT_TRUE(reference.out == a + b);
    EXPECT_TRUE(decompress(ZlibStream::GZIP, two.out) == reference.out);
    std::vector<std::string> py = kivotest::pythonCodec({{"gzdecompress", "-", two.out}});
    ASSERT_EQ(py.size(), 1u);
    EXPECT_TRUE(py[0] == a + b);
}

TEST(CodecZlibPeer, AfterASyncFlushThePeerSeesEveryByteWritten)
{
    std::vector<CodecJob> jobs;
    std::vector<std::string> expected;
    for (const Form &form : kForms) {
        auto sink = boost::make_shared<SinkStream>(500);
        ZlibStream stream(sink, true, form.type);
        std::string written;
        // The pieces are 10000, 17000 and 24000 bytes, so the three partial jobs expect 10000,
        // 27000 and 51000 bytes. Each job decodes from the start of the stream, not from the last
        // flush.
        for (int round = 0; round < 3; ++round) {
            std::string piece = kivotest::sampleData(10000 + 7000 * round, 40 + round);
            kivotest::writeAll(stream, piece, 3000);
            written += piece;
            stream.flush(false);
            jobs.push_back({"zpartial", form.wbits, sink->data});
            expected.push_back(written);
        }
        // Only now is the stream complete, so this job can use the same full decode as
        // PythonDecodesOurOutput.
        stream.close(Stream::BOTH);
        jobs.push_back({"zdecompress", form.wbits, sink->data});
        expected.push_back(written);
    }
    std::vector<std::string> out = kivotest::pythonCodec(jobs);
    ASSERT_EQ(out.size(), jobs.size());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_TRUE(out[i] == expected[i])
            << "job " << i << ": " << out[i].size() << " of " << expected[i].size() << " bytes";
}

TEST(CodecZlibPeer, TruncatedAndCorruptedGzipFromGzipRaise)
{
    std::string data = kivotest::sampleData(100000, 50);
    auto packed = kivotest::runCommand("gzip -c", data);
    ASSERT_EQ(packed.status, 0);
    const std::string &p = packed.out;
    // A gzip member ends with four CRC bytes and four length bytes. Losing three cuts into the
    // length, with all the compressed data still present; the next cut falls much earlier.
    EXPECT_THROW(decompress(ZlibStream::GZIP, p.substr(0, p.size() - 3)), UnexpectedEofException);
    EXPECT_THROW(decompress(ZlibStream::GZIP, p.substr(0, p.size() / 3)), UnexpectedEofException);
    std::string badCrc = p;
    // The sixth byte from the end is the third of the four CRC bytes, so the data still inflates
    // and only the checksum disagrees.
    badCrc[badCrc.size() - 6] ^= 1;
    EXPECT_THROW(decompress(ZlibStream::GZIP, badCrc), CorruptedZlibStreamException);
    // gzip agrees that both are broken
    EXPECT_NE(kivotest::runCommand("gzip -dc", badCrc).status, 0);
    EXPECT_NE(kivotest::runCommand("gzip -dc", p.substr(0, p.size() - 3)).status, 0);
}
