// Hash streams against openssl dgst and python3's hashlib and zlib.crc32, over data read and
// written in uneven pieces.
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ostrel/streams/codec_streams.h"
#include "ostrel/streams/crc32.h"
#include "ostrel/streams/hash.h"
#include "ostrel/string.h"

using namespace Ostrel;

namespace {

// MD5 and SHA-1 pad with one marker byte and an 8-byte length up to a 64-byte block. 55 bytes
// still fit in one block (55 + 1 + 8 = 64), while 56 need a second. The last entry is 2 MiB.
const size_t kHashSizes[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 4096, 100003, 2 << 20};

// With no space or newline in the text, find_first_of gives npos and the whole text comes back.
std::string firstWord(const std::string &text)
{
    return text.substr(0, text.find_first_of(" \n"));
}

}  // namespace

TEST(CodecHashPeer, Md5AndSha1AgainstOpensslDgst)
{
    kivotest::TempDir dir;
    for (size_t n : kHashSizes) {
        std::string data = kivotest::randomData(n, static_cast<unsigned>(n) + 1);
        kivotest::writeFile(dir.file("d"), data);
        // The -r option prints the digest ahead of the file name, which is what firstWord relies
        // on.
        auto md5 = kivotest::runCommand("openssl dgst -md5 -r '" + dir.file("d") + "'");
        auto sha1 = kivotest::runCommand("openssl dgst -sha1 -r '" + dir.file("d") + "'");
        ASSERT_EQ(md5.status, 0);
        ASSERT_EQ(sha1.status, 0);

        auto source =
            boost::make_shared<kivotest::SourceStream>(data, 1000, static_cast<unsigned>(n));
        MD5Stream md5Read(source);
        // The digest covers the bytes that have passed through the stream, so the data must be
        // read to its end first, even though the result is thrown away.
        kivotest::readAll(md5Read, 777);
        EXPECT_EQ(hexstringFromData(md5Read.digest()), firstWord(md5.out)) << n;

        auto sink = boost::make_shared<kivotest::SinkStream>(333);
        SHA1Stream sha1Write(sink);
        kivotest::writeAll(sha1Write, data, 5000);
        // The digest is taken without closing the stream: unlike a cipher's last block, it does
        // not depend on close.
        EXPECT_EQ(hexstringFromData(sha1Write.digest()), firstWord(sha1.out)) << n;
    }
}

TEST(CodecHashPeer, Crc32AgainstPythonZlib)
{
    // One python run checks every size: the files are named on its command line.
    kivotest::TempDir dir;
    std::string args;
    for (size_t n : kHashSizes) {
        std::string name = dir.file("crc" + std::to_string(n));
        // The data is not kept. The second loop makes it again, so size and seed must stay the
        // same in both places.
        kivotest::writeFile(name, kivotest::randomData(n, static_cast<unsigned>(n) + 2));
        args += " '" + name + "'";
    }
    // The %08x keeps leading zeros, so each line has the eight digits that a four-byte digest
    // gives in hex.
    kivotest::writeFile(
        dir.file("crc.py"),
        "import sys, zlib\n"
        "for f in sys.argv[1:]: print('%08x' % zlib.crc32(open(f, 'rb').read()))\n");
    auto py = kivotest::runCommand(kivotest::python3() + " '" + dir.file("crc.py") + "'" + args);
    ASSERT_EQ(py.status, 0);
    std::string expected;
    for (size_t n : kHashSizes) {
        auto source = boost::make_shared<kivotest::SourceStream>(
            kivotest::randomData(n, static_cast<unsigned>(n) + 2), 300, 5);
        CRC32Stream crc(source);
        kivotest::readAll(crc, 1000);
        // print ends each line with a newline, so one is added here too. Both loops walk
        // kHashSizes in the same order, which lets the two outputs be compared as whole strings.
        expected += hexstringFromData(crc.digest()) + "\n";
    }
    EXPECT_EQ(expected, py.out);
}

// The script expands the message words without the one-bit rotation that SHA-1 has at that step.
// That is the difference between the two algorithms, so adding it would turn the reference into
// SHA-1.
TEST(CodecHashPeer, Sha0AgainstAPlainPythonImplementation)
{
    // Python's hashlib has no SHA-0 any more; this is the textbook algorithm in a few lines, fed the
    // same data in one piece, so that block and padding handling of the streaming code are checked.
    const std::string script =
        "import sys, struct\n"
        "def sha0(m):\n"
        "    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]\n"
        "    l = len(m) * 8\n"
        "    m += b'\\x80' + b'\\0' * ((55 - len(m)) % 64) + struct.pack('>Q', l)\n"
        "    r = lambda x, n: ((x << n) | (x >> (32 - n))) & 0xffffffff\n"
        "    for i in range(0, len(m), 64):\n"
        "        w = list(struct.unpack('>16I', m[i:i+64]))\n"
        "        for t in range(16, 80): w.append(w[t-3] ^ w[t-8] ^ w[t-14] ^ w[t-16])\n"
        "        a, b, c, d, e = h\n"
        "        for t in range(80):\n"
        "            if t < 20: f, k = (b & c) | (~b & d), 0x5A827999\n"
        "            elif t < 40: f, k = b ^ c ^ d, 0x6ED9EBA1\n"
        "            elif t < 60: f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC\n"
        "            else: f, k = b ^ c ^ d, 0xCA62C1D6\n"
        "            a, b, c, d, e = (r(a, 5) + f + e + k + w[t]) & 0xffffffff, a, r(b, 30), c, d\n"
        "        h = [(x + y) & 0xffffffff for x, y in zip(h, [a, b, c, d, e])]\n"
        "    return ''.join('%08x' % x for x in h)\n"
        "assert sha0(b'abc') == '0164b8a914cd2a5e74c4f7ff082c4d97f1edf880'\n"
        "for f in sys.argv[1:]: print(sha0(open(f, 'rb').read()))\n";
    // 119 and 120 repeat the padding edge one block later: 119 + 1 + 8 = 128 fills two blocks, and
    // 120 needs a third.
    const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 65537};
    kivotest::TempDir dir;
    kivotest::writeFile(dir.file("sha0.py"), script);
    std::string args, expected;
    for (size_t n : sizes) {
        std::string data = kivotest::randomData(n, static_cast<unsigned>(n) + 3);
        std::string name = dir.file("d" + std::to_string(n));
        kivotest::writeFile(name, data);
        args += " '" + name + "'";
        auto sink = boost::make_shared<kivotest::SinkStream>(17);
        SHA0Stream sha0(sink);
        // A limit of 129 is one more than two blocks, so a write can finish a partial block, hash
        // whole ones and leave a remainder.
        kivotest::writeAll(sha0, data, 129);
        expected += hexstringFromData(sha0.digest()) + "\n";
    }
    auto py = kivotest::runCommand(kivotest::python3() + " '" + dir.file("sha0.py") + "'" + args);
    // The script first checks itself against the known digest of abc. If that assert fails, python
    // exits with an error and the test stops here, before comparing with a wrong reference.
    ASSERT_EQ(py.status, 0);
    EXPECT_EQ(expected, py.out);
}
