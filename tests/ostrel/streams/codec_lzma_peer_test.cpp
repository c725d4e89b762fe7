// xz streams against xz(1) and python3's lzma module, in both directions.
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ostrel/exception.h"
#include "ostrel/streams/codec_streams.h"
#include "ostrel/streams/lzma2.h"

using namespace Ostrel;
using kivotest::CodecJob;
using kivotest::SinkStream;
using kivotest::SourceStream;

namespace {

// Covers empty input, one byte, a compressible megabyte and random bytes that hardly shrink. The
// seeds are fixed, so a repeated call returns the same strings, and the tests rely on that to
// match results with inputs.
std::vector<std::string> inputs()
{
    return {std::string(), "a", kivotest::sampleData(1 << 20, 61),
            kivotest::randomData(200000, 62)};
}

// The sink takes at most 7000 bytes per write, so larger output needs several writes. Only close
// ends the xz stream, so the data is collected after it.
std::string lzmaCompress(const std::string &data)
{
    auto sink = boost::make_shared<SinkStream>(7000);
    LZMAStream stream(sink);
    kivotest::writeAll(stream, data, 20000);
    stream.close(Stream::BOTH);
    return sink->data;
}

// Exceptions from the decoder pass through to the caller, as the damage test needs.
std::string lzmaDecompress(const std::string &data)
{
    auto source = boost::make_shared<SourceStream>(data, 5000);
    LZMAStream stream(source);
    return kivotest::readAll(stream, 30000);
}

}  // namespace

TEST(CodecLzmaPeer, XzAndPythonDecodeOurOutput)
{
    std::vector<CodecJob> jobs;
    for (const std::string &data : inputs()) {
        std::string packed = lzmaCompress(data);
        auto r = kivotest::runCommand("xz -dc", packed);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == data) << data.size();
        // The "-" fills the argument column: the python script splits each job line on blanks and
        // expects four fields.
        jobs.push_back({"xzdecompress", "-", packed});
    }
    std::vector<std::string> out = kivotest::pythonCodec(jobs);
    // pythonCodec returns an empty list when the script fails, so the size is checked before
    // indexing.
    ASSERT_EQ(out.size(), jobs.size());
    size_t i = 0;
    for (const std::string &data : inputs())
        EXPECT_TRUE(out[i++] == data);
}

TEST(CodecLzmaPeer, OurOutputUsesTheX86AndLzma2FiltersWithCrc64)
{
    kivotest::TempDir dir;
    kivotest::writeFile(dir.file("d.xz"), lzmaCompress(kivotest::sampleData(100000)));
    auto r = kivotest::runCommand("xz --robot -lvv '" + dir.file("d.xz") + "'");
    ASSERT_EQ(r.status, 0);
    std::string blockLine = r.out.substr(r.out.find("\nblock"));
    // The text starts with the newline that was searched for, so the search for the line's end
    // begins at position 1.
    blockLine = blockLine.substr(0, blockLine.find('\n', 1));
    EXPECT_NE(blockLine.find("CRC64"), std::string::npos) << r.out;
    // The order matters: the x86 filter runs first, and LZMA2 has to be the last filter of an xz
    // chain.
    EXPECT_NE(blockLine.find("--x86 --lzma2="), std::string::npos) << r.out;
}

TEST(CodecLzmaPeer, WeDecodeXzAndPythonOutput)
{
    for (const std::string &data : inputs()) {
        auto r = kivotest::runCommand("xz -6 -c", data);
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(lzmaDecompress(r.out) == data) << data.size();
    }
    std::vector<CodecJob> jobs;
    for (const std::string &data : inputs())
        jobs.push_back({"xzcompress", "6", data});
    std::vector<std::string> out = kivotest::pythonCodec(jobs);
    ASSERT_EQ(out.size(), jobs.size());
    size_t i = 0;
    for (const std::string &data : inputs())
        EXPECT_TRUE(lzmaDecompress(out[i++]) == data);
}

TEST(CodecLzmaPeer, StrongestPresetStillDecodes)
{
    std::string data = kivotest::sampleData(300000, 63);
    // Both presets use a 64 MiB dictionary, which the decoder's memory limit has to admit; "e"
    // only makes the encoder search harder.
    for (const char *preset : {"-9", "-9e"}) {
        auto r = kivotest::runCommand(std::string("xz -c ") + preset, data);
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(lzmaDecompress(r.out) == data) << preset;
    }
}

TEST(CodecLzmaPeer, ConcatenatedXzStreamsWithPadding)
{
    kivotest::TempDir dir;
    std::string a = kivotest::sampleData(100000, 64), b = kivotest::randomData(30000, 65);
    // Standard input can carry just one text, so the two inputs go into files for a single shell
    // command to join.
    kivotest::writeFile(dir.file("a"), a);
    kivotest::writeFile(dir.file("b"), b);
    // xz -dc reads stream, padding, stream as one; so must we
    auto joined = kivotest::runCommand("xz -c '" + dir.file("a") +
                                       "'; head -c 12 /dev/zero; xz -1 -c '" + dir.file("b") + "'");
    ASSERT_EQ(joined.status, 0);
    // xz decodes the joined bytes first, which shows they are valid before our decoder is judged.
    // The 12 zero bytes fit the format, which wants padding in multiples of four.
    auto reference = kivotest::runCommand("xz -dc", joined.out);
    ASSERT_EQ(reference.status, 0);
    ASSERT_TRUE(reference.out == a + b);
    EXPECT_TRUE(lzmaDecompress(joined.out) == a + b);
    // ours and theirs mixed
    EXPECT_TRUE(lzmaDecompress(lzmaCompress(a) + joined.out + std::string(4, '\0') + lzmaCompress(b)) ==
                a + a + b + b);
}

TEST(CodecLzmaPeer, TruncatedAndCorruptedXzFromXzRaise)
{
    auto r = kivotest::runCommand("xz -c", kivotest::sampleData(200000, 66));
    ASSERT_EQ(r.status, 0);
    const std::string &p = r.out;
    // The missing byte belongs to the stream footer, so all the content is there and only the end
    // is incomplete. That must still raise.
    EXPECT_THROW(lzmaDecompress(p.substr(0, p.size() - 1)), LZMAException);
    EXPECT_NE(kivotest::runCommand("xz -dc", p.substr(0, p.size() - 1)).status, 0);
    std::string bad = p;
    // Flips a single bit in the middle of the file, far from the header and the footer.
    bad[bad.size() / 2] ^= 0x10;
    EXPECT_THROW(lzmaDecompress(bad), CorruptedLZMAStreamException);
    EXPECT_NE(kivotest::runCommand("xz -dc", bad).status, 0);
}
