/*
 * Checks the text form in which registry values are kept, the mapping between key names and folder
 * names, name comparison and the UTF-8/UTF-16 conversions. Everything happens in memory on strings
 * and Value lists, so no store or environment is needed. Values are given as raw bytes, low byte
 * first, and either sent through serialize and parse or compared with exact text.
 */
#include "platform/registry.h"
#include "platform/registry_format.h"
#include "platform_test_util.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::regformat;
using kivotest::szData;
using kivotest::W;

namespace {

// Builds data from numbers, so that zero bytes are kept; a string made from a plain literal would
// stop at the first one.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

}  // namespace

TEST(RegistryFormatTest, EveryValueShapeSurvivesSerializeAndParse)
{
    // A high surrogate without its partner is not valid UTF-16 and has no UTF-8 form, yet such a
    // value name must come back unchanged.
    std::u16string lone = u"a";
    lone += static_cast<char16_t>(0xD800);
    // Besides ordinary values, the table holds data that does not fit its type: text without a
    // terminator or with an odd byte count, a two-byte REG_DWORD, a nine-byte REG_QWORD, and a
    // type number without a name. None of these may be repaired or cut on the way.
    std::vector<Value> values = {
        {u"log.file", REG_SZ, szData("/home/me/kivo.log")},
        {u"", REG_SZ, szData("default value")},
        {u"expand", REG_EXPAND_SZ, szData("%HOME%\\x")},
        {u"empty sz", REG_SZ, ""},
        {u"no terminator", REG_SZ, bytes({'a', 0, 'b', 0})},
        {u"odd length", REG_SZ, bytes({'a', 0, 'b'})},
        {u"inner zero", REG_SZ, bytes({'a', 0, 0, 0, 'b', 0, 0, 0})},
        {u"dword", REG_DWORD, bytes({1, 0, 0, 0})},
        {u"dword max", REG_DWORD, bytes({0xff, 0xff, 0xff, 0xff})},
        {u"short dword", REG_DWORD, bytes({1, 2})},
        {u"qword", REG_QWORD, bytes({0, 0, 2, 0, 0, 0, 0, 0})},
        {u"negative qword", REG_QWORD, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {u"long qword", REG_QWORD, std::string(9, '\x01')},
        {u"binary", REG_BINARY, bytes({0, 1, 0xfe, 0xff, '\n', '"'})},
        {u"empty binary", REG_BINARY, ""},
        {u"multi", REG_MULTI_SZ, bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {u"type 42", 42, "xyz"},
        {u"quote \" backslash \\ tab \t newline \n", REG_SZ, szData("line1\nline2\t\"q\"\\")},
        {W("unicode \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), REG_SZ,
         szData("\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80")},
        {lone, REG_BINARY, "x"},
        {u"ctl\x01\x7f", REG_SZ, szData("\x01")},
    };
    std::string text = serialize(values);
    std::vector<Value> back;
    std::string error;
    ASSERT_TRUE(parse(text, back, &error)) << error << "\n" << text;
    // Stops the test on a mismatch, because the loop indexes both lists by position. Position also
    // matters in itself: the order of the values must survive.
    ASSERT_EQ(values.size(), back.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].name, back[i].name) << i;
        EXPECT_EQ(values[i].type, back[i].type) << i;
        EXPECT_EQ(values[i].data, back[i].data) << i;
    }
}

TEST(RegistryFormatTest, WritesReadableForms)
{
    // The chunk size has the byte 2 in third place, which is 2 * 65536 = 131072. The value "odd"
    // has two bytes where a REG_DWORD needs four, so it is written as hex instead of a number.
    std::vector<Value> values = {
        {u"log.file", REG_SZ, szData("c:\\x.log")},
        {u"log.stdout", REG_DWORD, bytes({1, 0, 0, 0})},
        {u"transferstream.chunksize", REG_QWORD, bytes({0, 0, 2, 0, 0, 0, 0, 0})},
        {u"blob", REG_BINARY, bytes({0x4b, 0x0a})},
        {u"odd", REG_DWORD, bytes({1, 2})},
    };
    EXPECT_EQ("KIVOREG 1\n"
              "\"log.file\" REG_SZ \"c:\\\\x.log\"\n"
              "\"log.stdout\" REG_DWORD 1\n"
              "\"transferstream.chunksize\" REG_QWORD 131072\n"
              "\"blob\" REG_BINARY hex:4b0a\n"
              "\"odd\" REG_DWORD hex:0102\n",
              serialize(values));
}

TEST(RegistryFormatTest, ReadsHandEditedText)
{
    // The header may be missing, lines may end in CR LF, and blanks or tabs may surround the
    // fields. A type may also be given by number: 4 is read as REG_DWORD.
    std::vector<Value> v;
    std::string error;
    ASSERT_TRUE(parse("# written by hand, no header\r\n"
                      "\n"
                      "   \"a\"\tREG_DWORD\t4294967295   \r\n"
                      "\"b\" REG_QWORD -1\n"
                      "\"c\" 4 7\n"
                      "\"d\" REG_SZ \"\\u00e9\\/\"\n"
                      "\"e\" REG_BINARY hex:\n"
                      "\"f\" REG_SZ hex:6100\n",
                      v, &error))
        << error;
    // The comment and the blank line produce no values.
    ASSERT_EQ(6u, v.size());
    EXPECT_EQ(bytes({0xff, 0xff, 0xff, 0xff}), v[0].data);
    // -1 is accepted for a REG_QWORD and stored as eight 0xff bytes.
    EXPECT_EQ(std::string(8, '\xff'), v[1].data);
    EXPECT_EQ(REG_DWORD, v[2].type);
    EXPECT_EQ(bytes({7, 0, 0, 0}), v[2].data);
    // Quoted text gets a terminating zero unit from the parser, while the hex form further down is
    // taken byte for byte and gets none.
    EXPECT_EQ(bytes({0xe9, 0, '/', 0, 0, 0}), v[3].data);
    EXPECT_EQ("", v[4].data);
    EXPECT_EQ(bytes({'a', 0}), v[5].data);
}

TEST(RegistryFormatTest, RefusesBrokenFiles)
{
    // Number cases sit just outside the range: 4294967296 is 2^32, 18446744073709551616 is 2^64,
    // and -9223372036854775809 is one below -2^63. "a" and "A" clash because names are compared
    // without case, and a header is refused once a value has been read.
    const char *cases[] = {
        "KIVOREG 2\n",
        "KIVOREG\n",
        "KIVOREGX 1\n",
        "\"a\" REG_SZ \"unterminated\n",
        "\"a REG_SZ \"x\"\n",
        "a REG_SZ \"x\"\n",
        "\"a\" REG_WHATEVER 1\n",
        "\"a\" REG_DWORD 4294967296\n",
        "\"a\" REG_DWORD -1\n",
        "\"a\" REG_QWORD 18446744073709551616\n",
        "\"a\" REG_QWORD -9223372036854775809\n",
        "\"a\" REG_DWORD 12x\n",
        "\"a\" REG_BINARY 12\n",
        "\"a\" REG_BINARY hex:123\n",
        "\"a\" REG_BINARY hex:zz\n",
        "\"a\" REG_SZ \"x\" trailing\n",
        "\"a\" REG_SZ\n",
        "\"a\" REG_SZ \"\\q\"\n",
        "\"a\" REG_SZ \"\\u12\"\n",
        "\"a\" REG_SZ \"tab\tinside\"\n",
        "\"a\" REG_SZ \"\xff\"\n",
        "\"a\" REG_SZ \"\xc0\xaf\"\n",
        "\"a\" REG_DWORD 1\n\"A\" REG_DWORD 2\n",
        "\"a\" REG_DWORD 1\nKIVOREG 1\n",
    };
    for (const char *text : cases) {
        // Starts with a value in the list, to show that a failed parse empties it instead of
        // leaving old contents behind.
        std::vector<Value> v = {{u"keep", REG_NONE, ""}};
        std::string error;
        EXPECT_FALSE(parse(text, v, &error)) << text;
        EXPECT_TRUE(v.empty()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(RegistryFormatTest, KeyNamesMapToSafeFolderNames)
{
    struct Case
    {
        std::u16string name;
        std::string folder;
    } cases[] = {
        {u"config", "config"},
        {u"SOFTWARE", "SOFTWARE"},
        {u"a/b", "a%2Fb"},
        {u"100%", "100%25"},
        {u".", "%2E"},
        {u"..", "%2E."},
        {u".values", "%2Evalues"},
        {u"x.y", "x.y"},
        {W("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9"},
    };
    for (const Case &c : cases) {
        std::string folder;
        ASSERT_TRUE(encodeKeyName(c.name, folder)) << c.folder;
        EXPECT_EQ(c.folder, folder);
        std::u16string back;
        ASSERT_TRUE(decodeKeyName(folder, back)) << folder;
        EXPECT_EQ(c.name, back);
    }
    std::string folder;
    EXPECT_FALSE(encodeKeyName(u"", folder));
    // The explicit length 3 keeps the zero in the name; without it the string would be just "a".
    EXPECT_FALSE(encodeKeyName(std::u16string(u"a\0b", 3), folder));
    EXPECT_FALSE(encodeKeyName(std::u16string(1, char16_t(0xDC00)), folder));
    std::u16string name;
    // Names with a leading dot belong to the store's own files and folders, so they must not be
    // read back as keys.
    EXPECT_FALSE(decodeKeyName(".lock", name));
    EXPECT_FALSE(decodeKeyName(".deleted-abc", name));
    EXPECT_FALSE(decodeKeyName("bad\xff", name));
    EXPECT_FALSE(decodeKeyName("zero%00", name));
    // A stray "%" that starts no escape stays as it is.
    ASSERT_TRUE(decodeKeyName("50%off", name));
    EXPECT_EQ(u"50%off", name);
}

TEST(RegistryFormatTest, NamesCompareWithoutCase)
{
    EXPECT_TRUE(namesEqual(u"Software", u"SOFTWARE"));
    // The two texts are a small and a capital e with an acute accent: folding case goes beyond
    // ASCII.
    EXPECT_TRUE(namesEqual(W("\xc3\xa9"), W("\xc3\x89")));
    EXPECT_FALSE(namesEqual(u"config", u"config2"));
    EXPECT_FALSE(namesEqual(u"a", u"b"));
    // Compared by plain character code, "Beta" would come first, since 'B' is 0x42 and 'a' is
    // 0x61.
    EXPECT_TRUE(nameLess(u"alpha", u"Beta"));
    EXPECT_TRUE(nameLess(u"Beta", u"gamma"));
    EXPECT_FALSE(nameLess(u"beta", u"Alpha"));
    std::vector<Value> v = {{u"Log.File", REG_SZ, ""}, {u"x", REG_SZ, ""}};
    // The result is the position in the list, or -1 when no name matches.
    EXPECT_EQ(0, findValue(v, u"log.file"));
    EXPECT_EQ(1, findValue(v, u"X"));
    EXPECT_EQ(-1, findValue(v, u"y"));
}

TEST(RegistryFormatTest, Utf8ConversionRejectsMalformedText)
{
    std::u16string w;
    std::string s;
    // In order: a continuation byte on its own, two sequences cut short, an encoded surrogate, a
    // code point above U+10FFFF, and an overlong form of 0x7F.
    const char *bad[] = {"\x80",    "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                         "\xc1\xbf"};
    for (const char *b : bad)
        EXPECT_FALSE(utf8ToUtf16(b, w)) << b;
    EXPECT_TRUE(utf8ToUtf16("\xf0\x9f\x98\x80", w));
    // A code point above U+FFFF takes a surrogate pair, hence two units.
    EXPECT_EQ(2u, w.size());
    EXPECT_TRUE(utf16ToUtf8(w, s));
    EXPECT_EQ("\xf0\x9f\x98\x80", s);
    EXPECT_FALSE(utf16ToUtf8(std::u16string(1, char16_t(0xD800)), s));
    EXPECT_FALSE(utf16ToUtf8(std::u16string(1, char16_t(0xDC00)), s));
}
