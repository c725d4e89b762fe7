// The string helpers checked against independent implementations: openssl dgst, coreutils base64
// and python3's strict codecs.
#include "ostrel/string.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/exception.h"
#include "peers/command.h"

using namespace Ostrel;
using kivotest::runCommand;

namespace {

// Each call starts a fresh engine, so the same n and seed give the same bytes on every run and a
// failing size can be replayed. The data may hold zero bytes, so whatever reads it must go by
// length.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// The sizes sit around block edges. MD5 and SHA-1 append one marker byte and an 8-byte length, so
// 55 bytes just fill a 64-byte block (55 + 1 + 8) while 56 spill into a second one. Sizes 0 to 3
// cover the base64 remainders.
const size_t kSizes[] = {0, 1, 2, 3, 55, 56, 63, 64, 65, 1000, 4097, 1 << 20};

// If the text has neither a space nor a newline, find_first_of gives npos and substr returns the
// whole text.
std::string firstWord(const std::string &text)
{
    return text.substr(0, text.find_first_of(" \n"));
}

}  // namespace

TEST(StringPeer, DigestsMatchOpensslDgst)
{
    // A missing program fails the test here instead of skipping it.
    ASSERT_TRUE(kivotest::haveProgram("openssl")) << "openssl is installed by scripts/setup";
    kivotest::TempDir dir;
    for (size_t n : kSizes) {
        std::string data = randomBytes(n, static_cast<unsigned>(n) + 7);
        std::string path = dir.file("data");
        kivotest::writeFile(path, data);
        auto md5Out = runCommand("openssl dgst -md5 -r '" + path + "'");
        auto sha1Out = runCommand("openssl dgst -sha1 -r '" + path + "'");
        // Without a successful exit the output is no reference, so the test stops before
        // comparing.
        ASSERT_EQ(md5Out.status, 0);
        ASSERT_EQ(sha1Out.status, 0);
        EXPECT_EQ(md5Hex(data), firstWord(md5Out.out)) << n;
        EXPECT_EQ(sha1Hex(data), firstWord(sha1Out.out)) << n;
        // The raw digest goes through the hex helper and must match the same reference, which ties
        // md5, md5Hex and hexstringFromData together.
        EXPECT_EQ(hexstringFromData(md5(data.data(), data.size())), firstWord(md5Out.out)) << n;
    }
}

TEST(StringPeer, Base64MatchesCoreutilsBothWays)
{
    for (size_t n : kSizes) {
        std::string data = randomBytes(n, static_cast<unsigned>(n) * 3 + 1);
        // -w0 switches off line wrapping and the final newline. Both would break the checks below,
        // since base64encode emits no line breaks and base64decode rejects them.
        auto encoded = runCommand("base64 -w0", data);
        ASSERT_EQ(encoded.status, 0);
        EXPECT_EQ(base64encode(data), encoded.out) << n;
        EXPECT_EQ(base64decode(encoded.out), data) << n;
        // The reverse direction: the tool must accept our text and give back the original bytes.
        auto decoded = runCommand("base64 -d", base64encode(data));
        ASSERT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.out, data) << n;
    }
}

namespace {

// Asks python3 for its strict verdict on each input: the hex of the converted bytes, or ERR.
std::vector<std::string> pythonConvert(const std::vector<std::string> &inputs, const char *from,
                                       const char *to)
{
    // Protocol: one hex line per input, one answer line each. A lone '-' stands for an empty
    // string in both directions, because blank lines are skipped, including the one split() yields
    // after the last newline. Errors other than the two Unicode ones end the script with a
    // non-zero status.
    std::string script = "import sys\n"
                         "for line in sys.stdin.read().split('\\n'):\n"
                         "    if line == '-': line = ''\n"
                         "    elif not line: continue\n"
                         "    try:\n"
                         "        print(bytes.fromhex(line).decode('" +
                         std::string(from) + "').encode('" + to +
                         "').hex() or '-')\n"
                         "    except (UnicodeDecodeError, UnicodeEncodeError):\n"
                         "        print('ERR')\n";
    kivotest::TempDir dir;
    kivotest::writeFile(dir.file("conv.py"), script);
    std::string input;
    // Hex keeps newlines and zero bytes inside an input from breaking the line protocol.
    for (const std::string &s : inputs)
        input += (s.empty() ? std::string("-") : hexstringFromData(s)) + "\n";
    auto r = runCommand(kivotest::python3() + " '" + dir.file("conv.py") + "'", input);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line == "-" ? "" : line);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed run is only
    // recorded here and callers compare the number of answers before indexing.
    EXPECT_EQ(r.status, 0);
    return lines;
}

// Writes the low byte first whatever the host's byte order, so 0x20AC becomes AC 20. No byte order
// mark is added, which matches python's utf-16-le.
std::string u16ToLeBytes(const std::u16string &s)
{
    std::string b;
    for (char16_t c : s) {
        b += static_cast<char>(c & 0xFF);
        b += static_cast<char>(c >> 8);
    }
    return b;
}

}  // namespace

TEST(StringPeer, Utf8ToUtf16AgreesWithPython)
{
    // The first nine entries are valid, the rest malformed. The "bom" literal is split because a
    // hex escape would otherwise swallow the following 'b' as another digit.
    std::vector<std::string> inputs = {
        "",
        "abc",
        "caf\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xF4\x8F\xBF\xBF",
        "\xEF\xBB\xBF"
        "bom",
        "\xED\x9F\xBF",
        "\xEE\x80\x80",
        // overlong, surrogates, out of range, truncated, stray continuation
        "\xC0\xAF",
        "\xC1\x81",
        "\xE0\x80\xAF",
        "\xF0\x80\x80\xAF",
        "\xED\xA0\x80",
        "\xED\xB0\x80",
        "\xF4\x90\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "\xC3",
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\x80",
        "a\xBF",
        "\xFE",
        "\xFF",
    };
    // Random short byte strings biased towards lead and continuation bytes probe the boundaries.
    std::mt19937 rng(1113);
    // Besides lead bytes, the values include the limits that apply to the second byte after E0,
    // ED, F0 and F4.
    const unsigned char palette[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                     0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                     0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        int n = 1 + rng() % 6;
        for (int k = 0; k < n; ++k)
            s += static_cast<char>(palette[rng() % sizeof(palette)]);
        inputs.push_back(s);
    }
    std::vector<std::string> expected = pythonConvert(inputs, "utf-8", "utf-16-le");
    // Answers are matched to inputs by index, so a missing line would shift or overrun the loop
    // below.
    ASSERT_EQ(expected.size(), inputs.size());
    int rejected = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string ours;
        try {
            ours = hexstringFromData(u16ToLeBytes(toUtf16(inputs[i])));
        } catch (const InvalidUnicodeException &) {
            ours = "ERR";
            ++rejected;
        }
        EXPECT_EQ(ours, expected[i]) << "input " << hexstringFromData(inputs[i]);
    }
    // the random set must exercise both outcomes to mean anything
    EXPECT_GT(rejected, 100);
    // At least 101 inputs must also be accepted, or the comparison would mostly match one ERR
    // against another.
    EXPECT_LT(rejected, static_cast<int>(inputs.size()) - 100);
}

TEST(StringPeer, Utf16ToUtf8AgreesWithPython)
{
    std::vector<std::u16string> inputs = {
        u"",
        u"abc",
        u"\u00e9",
        u"\U0001F600",
        u"\U0010FFFF",
        std::u16string(1, char16_t(0xD800)),
        std::u16string(1, char16_t(0xDFFF)),
        std::u16string({char16_t(0xD83D), char16_t(0xDE00)}),
        std::u16string({char16_t(0xDE00), char16_t(0xD83D)}),
        std::u16string({char16_t(0xD83D), u'x'}),
    };
    std::mt19937 rng(16);
    // The values surround the step from two to three UTF-8 bytes (07FF, 0800) and both ends of the
    // high and low surrogate ranges.
    const char16_t palette[] = {0x0041, 0x00E9, 0x07FF, 0x0800, 0xD7FF, 0xD800,
                                0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    for (int i = 0; i < 3000; ++i) {
        std::u16string s;
        int n = 1 + rng() % 5;
        for (int k = 0; k < n; ++k)
            s += palette[rng() % (sizeof(palette) / sizeof(palette[0]))];
        inputs.push_back(s);
    }
    // The byte form serves twice: as python's input and as readable hex in failure messages.
    std::vector<std::string> asBytes;
    for (const auto &s : inputs)
        asBytes.push_back(u16ToLeBytes(s));
    std::vector<std::string> expected = pythonConvert(asBytes, "utf-16-le", "utf-8");
    ASSERT_EQ(expected.size(), inputs.size());
    int rejected = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string ours;
        try {
            ours = hexstringFromData(toUtf8(inputs[i]));
        } catch (const InvalidUnicodeException &) {
            ours = "ERR";
            ++rejected;
        }
        EXPECT_EQ(ours, expected[i]) << "input " << hexstringFromData(asBytes[i]);
        // Rejected inputs are left out because toUtf8 would throw again, this time outside the try
        // block.
        if (ours != "ERR") {
            // and back again: what python accepted survives the round trip exactly
            EXPECT_EQ(toUtf16(toUtf8(inputs[i])), inputs[i]);
        }
    }
    EXPECT_GT(rejected, 100);
    EXPECT_LT(rejected, static_cast<int>(inputs.size()) - 100);
}
