/*
 * Pins the string helpers to fixed expected values: base64, hex, digests, replacing, splitting and
 * UTF conversion. Two ways of failing are checked: malformed base64 gives an empty string, while
 * bad hex and bad Unicode throw exceptions whose attached details are examined too. Tests share no
 * state and can run in any order. Inputs with zero bytes are built with an explicit length,
 * because a plain literal would be cut at the first zero.
 */
#include "ostrel/string.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "ostrel/exception.h"

using namespace Ostrel;

namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error where char is
// signed. Zeros are kept as ordinary bytes.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

}  // namespace

TEST(Base64, EncodesWithPaddingAndNoLineBreaks)
{
    EXPECT_EQ(base64encode(std::string()), "");
    EXPECT_EQ(base64encode(std::string("a")), "YQ==");
    EXPECT_EQ(base64encode(std::string("ab")), "YWI=");
    EXPECT_EQ(base64encode(std::string("abc")), "YWJj");
    // The bits regroup as 111110 111111 111110 111111, that is 62 63 62 63, so both
    // non-alphanumeric symbols of the alphabet appear.
    EXPECT_EQ(base64encode(bytes({0xFB, 0xFF, 0xBF})), "+/+/");
    std::string big(1000, 'x');
    std::string text = base64encode(big.data(), big.size());
    // 1000 bytes make 333 full groups and one partial one: 334 * 4 = 1336 characters.
    EXPECT_EQ(text.size(), 1336u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(base64decode(text), big);
}

TEST(Base64, DecodesValidText)
{
    // Empty input is valid, yet its result equals the one for malformed text, so the return value
    // alone does not tell the two apart.
    EXPECT_EQ(base64decode(""), "");
    EXPECT_EQ(base64decode("YWI="), "ab");
    EXPECT_EQ(base64decode("YQ=="), "a");
    EXPECT_EQ(base64decode("YWJj"), "abc");
    EXPECT_EQ(base64decode("+/+/"), bytes({0xFB, 0xFF, 0xBF}));
    // bits beyond the decoded bytes of a padded group are ignored
    EXPECT_EQ(base64decode("YR=="), "a");
    // Covers every byte value; 256 is 85 * 3 + 1, so the last group ends in two pads.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(base64decode(base64encode(all)), all);
}

TEST(Base64, RejectsMalformedText)
{
    // Several entries are a multiple of four long, such as "YW J" and "YWJ\tYWJj", so the length
    // alone cannot reject them: each character has to be checked.
    const char *bad[] = {
        "YQ",  // no padding
        "YQ==YQ==",  // padding before the end
        "YQ===",  // too many pads / not a multiple of four
        "Y===",  // three pads in a group
        "====",  // only pads
        "YW J",  // space
        "YWJj\n",  // trailing line feed
        "YW-_",  // URL-safe alphabet
        "YQ=a",  // data after a pad in the same group
        "YWJ\tYWJj", "Y\rJj",
    };
    for (const char *text : bad)
        EXPECT_EQ(base64decode(text), "") << text;
    // Where char is signed this byte is negative, so a table lookup must convert it to unsigned
    // first. The text is four characters long, which leaves the alphabet check to reject it.
    EXPECT_EQ(base64decode(std::string("YW") + static_cast<char>(0xC3) + "j"), "");
}

TEST(Hex, EncodesLowerCaseHighNibbleFirst)
{
    EXPECT_EQ(hexstringFromData(bytes({0x00, 0xAB, 0xFF})), "00abff");
    EXPECT_EQ(hexstringFromData(std::string()), "");
    // The pointer form takes the length in bytes and yields two digits for each.
    EXPECT_EQ(hexstringFromData("\x12\x3c", 2), "123c");
}

TEST(Hex, DecodesBothCases)
{
    EXPECT_EQ(dataFromHexstring("00AbfF"), bytes({0x00, 0xAB, 0xFF}));
    EXPECT_EQ(dataFromHexstring(""), "");
    EXPECT_EQ(dataFromHexstring("0123456789abcdefABCDEF", 22),
              bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}));
}

// The message tells which rule was broken. "0g" and "g0" put the bad digit in the low and the high
// half of a byte, and "00 1" shows that spaces are not skipped.
TEST(Hex, RejectsOddLengthAndBadDigits)
{
    struct Case
    {
        const char *text;
        const char *what;
    } cases[] = {{"abc", "length"},   {"zz", "hexstring"},   {"0g", "hexstring"},
                 {"g0", "hexstring"}, {"00 1", "hexstring"}, {"1", "length"}};
    for (const Case &c : cases) {
        try {
            dataFromHexstring(std::string(c.text));
            // Reached only if nothing was thrown; the loop still goes on to the other cases.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.what) << c.text;
            // raised through the framework, so the throw location travels with it
            const boost::exception *be = dynamic_cast<const boost::exception *>(&e);
            // The cast gives null for an exception without the boost base, so this must hold
            // before the pointer is dereferenced.
            ASSERT_NE(be, nullptr);
            EXPECT_NE(boost::get_error_info<boost::throw_file>(*be), nullptr);
        }
    }
}

TEST(Hex, BufferFormKeepsBytesOfEarlierPairsAndWritesNothingOnOddLength)
{
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Pairs are converted from left to right straight into the buffer: 01 and 02 are stored, then
    // "zz" throws before the third byte is touched. A caller that catches the exception has a
    // partly filled buffer.
    EXPECT_THROW(dataFromHexstring("0102zz04", 8, out), std::invalid_argument);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(out[2], 0xEE);
    unsigned char untouched[2] = {0xEE, 0xEE};
    // The length is checked before any conversion, so even the valid pair "01" is not stored.
    EXPECT_THROW(dataFromHexstring("010", 3, untouched), std::invalid_argument);
    EXPECT_EQ(untouched[0], 0xEE);
}

TEST(Digest, KnownVectorsAndSizes)
{
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // md5 and sha1 return raw bytes; the Hex variants are twice as long.
    EXPECT_EQ(md5("abc").size(), 16u);
    EXPECT_EQ(sha1("abc").size(), 20u);
    EXPECT_EQ(md5("abc", 3), md5(std::string("abc")));
    EXPECT_EQ(sha1("abc", 3), sha1(std::string("abc")));
    std::string zeros(5, '\0');
    EXPECT_NE(sha1(zeros), sha1(""));  // zero bytes are data, not terminators
}

TEST(Replace, CharacterInPlace)
{
    std::string text = "a/b/c";
    replace(text, '/', '\\');
    EXPECT_EQ(text, "a\\b\\c");
    std::string env = "FIBER_DEFAULTSTACKSIZE";
    replace(env, '_', '.');
    EXPECT_EQ(env, "FIBER.DEFAULTSTACKSIZE");
}

// The search resumes behind the inserted text. For "aa" with "a" replaced by "aa", each original
// letter is doubled once, giving "aaaa"; rescanning the insertion would never end.
TEST(Replace, AllOccurrencesNeverRescanningInsertedText)
{
    struct Case
    {
        const char *text;
        const char *find;
        const char *with;
        const char *expect;
    } cases[] = {
        {"aa", "a", "aa", "aaaa"}, {"a/b/c", "/", "\\", "a\\b\\c"},
        {"aaa", "aa", "b", "ba"},  // overlapping occurrences replaced from the left
        {"xyz", "q", "r", "xyz"},  {"abab", "ab", "", ""},
        {"", "a", "b", ""},        {"/x/", "/", "//", "//x//"},
    };
    for (const Case &c : cases) {
        // Copied into a string because replaceAll edits its argument in place.
        std::string text = c.text;
        replaceAll(text, c.find, c.with);
        EXPECT_EQ(text, c.expect) << c.text << " " << c.find << " " << c.with;
    }
    std::string text = "abc";
    replaceAll(text, "", "x");  // an empty search string must not loop
    EXPECT_EQ(text, "abc");
}

TEST(Split, CharacterDelimiter)
{
    typedef std::vector<std::string> V;
    // Empty text gives no pieces at all, whereas a lone delimiter gives two empty ones.
    EXPECT_EQ(split("", ','), V());
    EXPECT_EQ(split(",a,,b,", ','), V({"", "a", "", "b", ""}));
    // The limit is the largest number of pieces: the last one keeps the remaining text with its
    // delimiters and the leading space.
    EXPECT_EQ(split("k: v: w", ':', 2), V({"k", " v: w"}));
    EXPECT_EQ(split("a,b,c,d,e", ',', 4), V({"a", "b", "c", "d,e"}));
    EXPECT_EQ(split("a,b", ',', 4), V({"a", "b"}));
    // Limits of 0 and 1 both behave as no limit, so 1 does not return the text whole.
    EXPECT_EQ(split("a,b,c", ',', 0), V({"a", "b", "c"}));
    EXPECT_EQ(split("a,b,c", ',', 1), V({"a", "b", "c"}));
    EXPECT_EQ(split("abc", ','), V({"abc"}));
    EXPECT_EQ(split(",", ','), V({"", ""}));
}

TEST(Split, DelimiterSet)
{
    typedef std::vector<std::string> V;
    // Each character of the set cuts on its own, so "\r\n" makes two cuts with an empty piece
    // between them.
    EXPECT_EQ(split("a\r\nb", "\r\n"), V({"a", "", "b"}));
    EXPECT_EQ(split("", "\r\n"), V());
    EXPECT_EQ(split("a b\tc", " \t"), V({"a", "b", "c"}));
    EXPECT_EQ(split("a b\tc", " \t", 2), V({"a", "b\tc"}));
    EXPECT_EQ(split("a b", ""), V({"a b"}));
    // The length of 3 keeps the zero byte in the input; it is neither a delimiter nor an end mark.
    EXPECT_EQ(split(std::string("a\0b", 3), ","), V({std::string("a\0b", 3)}));
}

TEST(Utf, RoundTripsAcrossPlanes)
{
    // The samples include the last code points of the three-byte and four-byte forms and the
    // neighbours of the surrogate gap, U+D7FF and U+E000.
    const std::string samples[] = {"",
                                   "plain ascii",
                                   "caf\xC3\xA9",
                                   "\xE2\x82\xAC 100",
                                   "\xF0\x9F\x98\x80 smile",
                                   "\xEF\xBF\xBF",
                                   "\xF4\x8F\xBF\xBF",
                                   "\xED\x9F\xBF\xEE\x80\x80",
                                   std::string("nul\0in", 6)};
    for (const std::string &s : samples)
        EXPECT_EQ(toUtf8(toUtf16(s)), s);
    EXPECT_EQ(toUtf16("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
    EXPECT_EQ(toUtf16(std::string("\xF0\x9F\x98\x80")).size(), 2u);
    EXPECT_EQ(toUtf8(u"\u00e9"), "\xC3\xA9");
    EXPECT_EQ(toUtf16("zero-terminated"), u"zero-terminated");
    EXPECT_EQ(toUtf8(u"zero-terminated"), "zero-terminated");
}

TEST(Utf, ZeroLengthGivesEmpty)
{
    // An explicit length of 0 means no characters; it must not be read as a request to measure the
    // text.
    EXPECT_EQ(toUtf8(u"ignored", 0), "");
    EXPECT_EQ(toUtf16("ignored", 0), u"");
    EXPECT_EQ(toUtf8(std::u16string()), "");
    EXPECT_EQ(toUtf16(std::string()), u"");
}

namespace {

// Runs f and expects InvalidUnicodeException carrying both an error code and the API name. An
// exception of another type is not caught here and fails the calling test. The ASSERT macros leave
// only this helper, so a caller's loop continues with its next sample.
void expectInvalidUnicode(const std::function<void()> &f, const char *api, const char *label)
{
    try {
        f();
        ADD_FAILURE() << label << ": accepted";
    } catch (const InvalidUnicodeException &e) {
        const unsigned int *code = boost::get_error_info<errinfo_lasterror>(e);
        ASSERT_NE(code, nullptr) << label;
        EXPECT_EQ(*code, 1113u) << label;
        const char *const *fn = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(fn, nullptr) << label;
        // Compares the characters, since equal names need not share one address.
        EXPECT_STREQ(*fn, api) << label;
    }
}

}  // namespace

TEST(Utf, InvalidUtf16Raises)
{
    const std::u16string bad[] = {
        std::u16string(1, char16_t(0xD800)),  // lone high at the end
        std::u16string(1, char16_t(0xDC00)),  // lone low
        std::u16string({char16_t(0xD800), u'a'}),  // high followed by non-low
        std::u16string({char16_t(0xDC00), char16_t(0xD800)}),  // reversed pair
        std::u16string({u'a', char16_t(0xDFFF), u'b'}),
    };
    for (const std::u16string &s : bad)
        expectInvalidUnicode([&] { toUtf8(s); }, "WideCharToMultiByte", "utf16");
}

TEST(Utf, InvalidUtf8Raises)
{
    // Overlong forms are rejected although their bits decode: E0 9F BF would give 0x7FF, which
    // fits in two bytes, and F0 8F BF BF would give 0xFFFF, which fits in three.
    const std::string bad[] = {
        "\xFF",
        "\x80",
        "a\xBF",
        "\xC0\x80",
        "\xC1\xBF",  // stray continuation, overlong lead
        "\xE0\x80\x80",
        "\xE0\x9F\xBF",  // overlong three-byte
        "\xF0\x80\x80\x80",
        "\xF0\x8F\xBF\xBF",  // overlong four-byte
        "\xED\xA0\x80",
        "\xED\xBF\xBF",  // encoded surrogates
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",  // beyond U+10FFFF
        "\xC3",
        "\xE2\x82",
        "\xF0\x9F\x98",  // truncated
        "\xC3\x28",
        "\xE2\x28\xA1",
        "\xF0\x9F\x28\x80",  // bad continuation
    };
    for (const std::string &s : bad)
        expectInvalidUnicode([&] { toUtf16(s); }, "MultiByteToWideChar", s.c_str());
}

TEST(Utf, CodePointEncoders)
{
    // The values come in pairs around each change of length: 7F/80, 7FF/800 and FFFF/10000.
    EXPECT_EQ(appendUtf8CodePoint(0x7F), "\x7F");
    EXPECT_EQ(appendUtf8CodePoint(0x80), "\xC2\x80");
    EXPECT_EQ(appendUtf8CodePoint(0x7FF), "\xDF\xBF");
    EXPECT_EQ(appendUtf8CodePoint(0x800), "\xE0\xA0\x80");
    EXPECT_EQ(appendUtf8CodePoint(0xFFFF), "\xEF\xBF\xBF");
    EXPECT_EQ(appendUtf8CodePoint(0x10000), "\xF0\x90\x80\x80");
    EXPECT_EQ(appendUtf8CodePoint(0x10FFFF), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(appendUtf8CodePoint(0), std::string(1, '\0'));
    EXPECT_EQ(appendUtf8(0x00E9), "\xC3\xA9");
    EXPECT_EQ(appendUtf8(0xD800), "\xED\xA0\x80");  // no surrogate check by design
    EXPECT_EQ(appendUtf8SurrogatePair(0xD800, 0xDC00), "\xF0\x90\x80\x80");
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the same character as in the round-trip samples.
    EXPECT_EQ(appendUtf8SurrogatePair(0xD83D, 0xDE00), "\xF0\x9F\x98\x80");
    EXPECT_EQ(appendUtf8SurrogatePair(0xDBFF, 0xDFFF), "\xF4\x8F\xBF\xBF");
}
