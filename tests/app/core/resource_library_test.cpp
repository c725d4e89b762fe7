// The resource library: the real liblangpack.so as the build makes it (every text id of the
// client with a text, images at their pixel sizes, icon groups), the look-up across languages on
// a fixture library, and the message formatter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/core/resource_library.h"
#include "ostrel/string.h"

namespace {

std::string resUtf8(const char16_t *text)
{
    // Building a string from a null pointer is undefined, so the tests rely on loadResourceString
    // returning an empty text, not null, for an unknown id.
    return Ostrel::toUtf8(std::u16string(text));
}

std::string resUtf8(const std::u16string &text)
{
    return Ostrel::toUtf8(text);
}

// Width and height from a PNG's IHDR chunk; false when the bytes are no PNG.
bool pngSize(const unsigned char *data, size_t size, unsigned &width, unsigned &height)
{
    static const unsigned char magic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The signature takes 8 bytes, the chunk length 4 and the chunk name 4, which puts the width
    // at 16 and the height at 20. The size check comes first so that neither comparison nor the
    // later reads go past the end.
    if (size < 24 || std::memcmp(data, magic, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return false;
    // PNG numbers have their highest byte first: 00 00 00 66 gives 102. The casts to unsigned keep
    // a first byte of 0x80 or more from overflowing int in the shift.
    auto be32 = [](const unsigned char *p) {
        return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
    };
    width = be32(data + 16);
    height = be32(data + 20);
    return true;
}

// The library is one global object for the whole process, so it is loaded before each test and
// unloaded after it. If the load fails, gtest skips the test body but still runs TearDown.
class RealLangpack : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_LANGPACK_PATH))); }
    void TearDown() override { unloadResourceLibrary(); }
};

// Every string id of the client program.
const unsigned kAllIds[] = {
    104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121,
    122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 139, 140, 141, 142, 143,
    144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161,
    162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179,
    180, 181, 185, 186, 187, 188, 189, 190, 191, 192, 193, 195, 196, 197, 198, 199, 200, 201,
    202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219,
    220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 233, 234, 235, 236, 237, 238,
    239, 240, 241, 242, 243, 244, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255, 256, 257,
    258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268, 269, 270, 271, 274, 275, 276, 277,
    278, 279, 280, 281, 282, 283, 284, 285, 286, 287, 288, 289, 290, 291, 292, 293, 294, 295,
    297, 298, 299, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 311, 312, 313, 314,
    315, 316, 317, 318, 319, 320, 321, 322, 323, 324, 325, 326, 327, 328, 329, 330, 331, 332,
    333, 334, 335, 336, 337, 338, 339, 340, 341, 342, 343, 344, 345, 346, 1014, 1015, 1016,
    1123, 1124, 1125, 1202, 1204, 1207, 1208, 1209, 1210, 1211, 1212, 1213, 1214, 1217, 1218,
    1219, 1220, 1221, 1222, 1236, 1237, 1319, 1320, 1321, 1322, 1323, 1324, 1325, 1327, 1328,
    1329, 1330, 1331, 1332, 1333, 1363, 1366, 1367, 1368, 1369, 1400, 1401, 1402, 1403, 1404,
    1500, 1501, 1502, 1503, 1504, 1505, 1506, 1507, 1520, 1521, 1522, 1523, 1524, 1525, 1526,
    1527, 1528, 1529, 1530, 1531, 1532, 1533, 1534, 1535, 1536, 1537, 1538, 1539, 1540, 1541,
    1542, 1543, 1544, 1546, 1547, 1548, 1549, 1550, 1616, 1620, 1621, 1622, 4001, 4002, 4010,
    8006, 10000, 10002, 20103, 20274, 20275, 20310, 20311, 20312, 20315, 20316, 20317, 20318,
    20319, 20362, 20551, 20552, 21180, 21182, 21189, 21201, 21301, 21303, 21400, 21401, 21402,
    21403, 21420, 21422, 21423, 31522, 31546, 31547};

TEST_F(RealLangpack, EveryIdHasAText)
{
    // Guards the table itself: an id dropped or added by mistake changes the count. The number has
    // to be updated together with the list.
    EXPECT_EQ(356u, sizeof(kAllIds) / sizeof(kAllIds[0]));
    for (unsigned id : kAllIds)
        EXPECT_STRNE("", resUtf8(loadResourceString(id)).c_str()) << "id " << id;
    // Ids between the groups have no text.
    for (unsigned id : {96u, 103u, 135u, 182u, 1000u, 4000u, 31548u})
        EXPECT_EQ("", resUtf8(loadResourceString(id))) << "id " << id;
}

TEST_F(RealLangpack, QuotedEnglishTexts)
{
    // These are the raw texts. The inserts such as %1 and the doubled %% are still in place,
    // because loading does not format; see FormattedTexts for the result after formatting.
    struct Case
    {
        unsigned id;
        const char *text;
    } cases[] = {
        {104, "Not Connected"},
        {105, "Syncing..."},
        {106, "All files up to date"},
        {108, "Connecting..."},
        {110, "%1 needs to restart."},
        {115, "%1%% of %2 storage used"},
        {116, "&Open %1 folder"},
        {131, "&Exit"},
        {144, "Upload of %1 cancelled because it would exceed the storage limit for this account."},
        {145, "Connecting..."},
        {174, " and %1 other files"},
        {176, "Deleted %1."},
        {187, "Paused"},
        {243, "Status"},
        // Texts that quote words of their own are kept whole.
        {253, "A file or folder with the name \"%1\" already exists at\n%2.\n\nMove or rename it "
              "and then try again. Otherwise, you can select another location."},
        {288, "The local sync folder on this device cannot be found.  It was either moved or "
              "deleted.  If you moved it, click \"Find...\" below and select your sync folder.\n\n"
              "If you want to move your sync folder back to its original location, click "
              "\"Cancel\", move the folder, and relaunch %1.\n\nIf your sync folder was deleted "
              "or you don't know where it is, click \"Rebuild\" and your files will be downloaded "
              "to the default sync folder location:\n%2"},
        {284, "Sync Folder Location"},
        {304, "%1 1 file"},
        {305, "%1 %2 files"},
        {309, "%1 '%2' (%3 files, %4 remaining)"},
        {337, "A new version of %1 is available. Click to update now."},
        {1015, "Storage Limit Reached"},
        {1123, "Yes"},
        {1124, "No"},
        {1125, "Retry"},
        {1202, "Enter Personal Key"},
        {1236, "Use standard login"},
        {1366, "Proxy Settings"},
        {1368, "Restart"},
        {1404, "Remember my password"},
        {1501, "Transfer History"},
        {1546, "Show in Folder"},
        {1548, "No item is selected"},
        {1622, "Quit"},
        {4001, " (%1's conflicted copy %2)"},
        {4002, " (%1's conflicted copy %2 - %3)"},
        {20311, "Use a personal key"},
        {21401, "Upload error"},
        {31522, "Unable to fetch private encryption key"},
        // Line breaks of the source are real line breaks.
        {149, "Invalid credentials.\nRe-enter your account information and try again."},
        // Texts that name Windows carry this system's wording.
        {1367, "For the changes to take effect and the status badges to appear, you need to "
               "restart the file manager. Would you like to restart the file manager now?"},
        {20103, "&Import System Proxy Settings"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, resUtf8(loadResourceString(c.id))) << "id " << c.id;
    // Goes through all ids, not just the quoted ones above, so a new text that names the other
    // system is caught as well.
    for (unsigned id : kAllIds) {
        std::string text = resUtf8(loadResourceString(id));
        EXPECT_EQ(std::string::npos, text.find("Windows")) << id << ": " << text;
        EXPECT_EQ(std::string::npos, text.find("Explorer")) << id << ": " << text;
    }
}

TEST_F(RealLangpack, HelpAddressesAreHttps)
{
    for (unsigned id : {10000u, 10002u})
        EXPECT_EQ(0u, resUtf8(loadResourceString(id)).rfind("https://", 0)) << id;
}

TEST_F(RealLangpack, FormattedTexts)
{
    // Inserts may be wide texts, narrow texts or numbers, and they fill %1, %2 and so on in the
    // order given. For id 115, 42 replaces %1, the doubled %% becomes a single % and "10 GB"
    // replaces %2.
    EXPECT_EQ("Kivo Sync needs to restart.", resUtf8(formatResourceString(110, u"Kivo Sync")));
    EXPECT_EQ("42% of 10 GB storage used", resUtf8(formatResourceString(115, 42, "10 GB")));
    EXPECT_EQ("Sending 3 files", resUtf8(formatResourceString(305, u"Sending", 3)));
    // Unknown id: empty.
    EXPECT_EQ("", resUtf8(formatResourceString(31548, u"x")));
}

TEST_F(RealLangpack, ImagesHaveTheirPixelSizes)
{
    struct Case
    {
        unsigned id, width, height;
    } cases[] = {{2002, 102, 29}, {2004, 113, 95}, {2010, 40, 40}, {2011, 40, 40}, {2012, 43, 37},
                 {2013, 70, 70},  {2014, 70, 70},  {2015, 70, 70}, {2016, 288, 24}, {2020, 16, 16},
                 {2021, 16, 16},  {2022, 16, 16},  {2023, 16, 16}, {2025, 14, 14}, {2029, 52, 40},
                 {2030, 38, 70},  {2031, 38, 70},  {2038, 64, 64}, {2039, 16, 16}, {2040, 64, 64},
                 {2041, 16, 16},  {2042, 64, 64},  {2043, 16, 16}, {2046, 64, 64}, {2047, 16, 16},
                 {2048, 11, 18},  {2052, 25, 22},  {2054, 16, 16}, {2055, 16, 16}};
    // Keeps the table at its full length, so an image cannot drop out of the test unnoticed.
    EXPECT_EQ(29u, sizeof(cases) / sizeof(cases[0]));
    for (const Case &c : cases) {
        const unsigned char *data = nullptr;
        size_t size = 0;
        // ASSERT stops the test here, because the bytes are parsed right after the call.
        ASSERT_TRUE(loadResourceImageData(c.id, data, size)) << c.id;
        unsigned w = 0, h = 0;
        ASSERT_TRUE(pngSize(data, size, w, h)) << c.id;
        EXPECT_EQ(c.width, w) << c.id;
        EXPECT_EQ(c.height, h) << c.id;
    }
    const unsigned char *data = nullptr;
    size_t size = 0;
    // 2003 lies between two ids that have images; a gap must give false, not the neighbour's
    // image.
    EXPECT_FALSE(loadResourceImageData(2003, data, size));
}

TEST_F(RealLangpack, IconGroups)
{
    // A size of -1 asks for no particular size: group 1 then gives its 32 pixel image and group 4
    // its 16. In group 1 a request for 20 falls between the 16 and 24 pixel images and gets the
    // 24, and a request for 512 gets 256.
    struct Case
    {
        unsigned group;
        int askW, askH, width;
    } cases[] = {
        {1, -1, -1, 32},   {1, 16, 16, 16},  {1, 256, 256, 256}, {1, 20, 20, 24},
        {1, 512, 512, 256}, {201, 48, 48, 48}, {4, 16, 16, 16},    {4, -1, -1, 16},
        {148, 16, 16, 16}, {149, 16, 16, 16}, {150, 16, 16, 16},  {151, 16, 16, 16},
        {153, 16, 16, 16},
    };
    for (const Case &c : cases) {
        const unsigned char *data = nullptr;
        size_t size = 0;
        int w = 0, h = 0;
        ASSERT_TRUE(loadResourceIconData(c.group, c.askW, c.askH, data, size, &w, &h)) << c.group;
        unsigned pw = 0, ph = 0;
        ASSERT_TRUE(pngSize(data, size, pw, ph));
        EXPECT_EQ(c.width, w) << c.group << " asked " << c.askW;
        // The reported width must agree with the one in the PNG header, so a wrong entry in the
        // icon group is noticed even when the selection itself is right.
        EXPECT_EQ((unsigned)c.width, pw);
        // Each of these icons is square, which also checks the height.
        EXPECT_EQ(pw, ph);
    }
    const unsigned char *data = nullptr;
    size_t size = 0;
    // 152 is the gap between groups 151 and 153. The width and height pointers may be left out.
    EXPECT_FALSE(loadResourceIconData(152, -1, -1, data, size));
}

TEST(ResourceLibraryState, NothingWithoutALibrary)
{
    // Unloads first so that the test does not depend on what ran before it.
    unloadResourceLibrary();
    EXPECT_EQ(nullptr, resourceLibrary());
    // With no library at all, the look-ups must return an empty text or false instead of using the
    // null holder.
    EXPECT_EQ("", resUtf8(loadResourceString(104)));
    EXPECT_EQ(u"", formatResourceString(110, u"x"));
    const unsigned char *data = nullptr;
    size_t size = 0;
    EXPECT_FALSE(loadResourceImageData(2002, data, size));
}

TEST(ResourceLibraryState, MissingFileKeepsAHolderThatFindsNothing)
{
    EXPECT_FALSE(loadResourceLibrary(u"/nonexistent/liblangpack.so"));
    // A failed load still leaves a holder, unlike the state after unloading, where the pointer is
    // null. Code that needs to know whether texts are available has to ask loaded() and not just
    // test the pointer.
    ASSERT_NE(nullptr, resourceLibrary());
    EXPECT_FALSE(resourceLibrary()->loaded());
    EXPECT_EQ("", resUtf8(loadResourceString(104)));
    // A library without the table (the C library, say) is refused too.
    EXPECT_FALSE(loadResourceLibrary(u"libc.so.6"));
    // The failed loads leave a global holder behind; removing it keeps it from reaching the tests
    // that follow.
    unloadResourceLibrary();
}

class FixtureLangpack : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A small library made for the tests, with gaps in its languages that the real one need
        // not have.
        ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_FIXTURE_LANGPACK_PATH)));
    }
    void TearDown() override { unloadResourceLibrary(); }
};

TEST_F(FixtureLangpack, LanguagesInOrderWithFallThrough)
{
    // The first language in the list that has the id wins. With 7 and 9, id 106 is missing in 7
    // and comes from 9. An empty list still reaches English, but a list that names only 7 gets no
    // English added. Strings lie in blocks of 16: id / 16 + 1 is the block and id % 16 the index,
    // so 111 is block 7, index 15, and 96 is block 7, index 0.
    struct Case
    {
        std::vector<std::uint16_t> langIds;
        unsigned id;
        const char *text;
    } cases[] = {
        // Before languages are chosen: 127 (nothing), then English.
        {{}, 104, "Not Connected"},
        {{7, 9}, 104, "Nicht verbunden"},
        // German lacks 106: English, while 104 stays German.
        {{7, 9}, 106, "All files up to date"},
        {{2057, 9}, 106, "All files up-to-date"},
        {{2057, 9}, 104, "Not Connected"},
        // Unknown languages contribute nothing.
        {{4096, 127, 9}, 110, "%1 needs to restart."},
        // No English in the list: an id the listed languages lack is empty.
        {{7}, 106, ""},
        // The last id of a block (111: block 7, index 15) is found past 15 entries; the ids
        // before 104 in that block are empty entries.
        {{9}, 111, "End of block seven"},
        {{9}, 96, ""},
        {{9}, 103, ""},
    };
    for (const Case &c : cases) {
        // The library stays loaded through the loop, so each call must replace the previous list
        // completely; a leftover 9 would give the {7} case an English text.
        resourceLibrary()->setLanguages({}, c.langIds);
        EXPECT_EQ(c.text, resUtf8(loadResourceString(c.id))) << "id " << c.id;
    }
    // The names run in step with the ids, and 127 has an empty name. Being without texts, it must
    // not stop the search on the way to 9.
    resourceLibrary()->setLanguages({u"de", u"", u"en"}, {7, 127, 9});
    EXPECT_EQ("Kivo Sync muss neu gestartet werden.", resUtf8(formatResourceString(110, "Kivo Sync")));
    EXPECT_EQ("Not Connected", resUtf8(loadResourceStringForLanguage(104, 9)));
    // This look-up stays within the language it is given: 106 is empty for 7 although 9, which has
    // it, is in the current list.
    EXPECT_EQ("", resUtf8(loadResourceStringForLanguage(106, 7)));
}

TEST_F(FixtureLangpack, TextPointsIntoTheLibraryAndIsTerminated)
{
    // Both calls must return the same address, which means the text is not copied for the caller.
    // Such a pointer must not be used after the library is unloaded.
    const char16_t *a = loadResourceString(104);
    const char16_t *b = loadResourceString(104);
    EXPECT_EQ(a, b);
    // length() runs up to the first zero, so a missing terminator would give another count. "Not
    // Connected" has 3 + 1 + 9 = 13 characters.
    EXPECT_EQ(13u, std::char_traits<char16_t>::length(a));
}

TEST(FormatMessageText, Table)
{
    // %t, %b, %r and %n become a tab, a space, a carriage return and a line feed, so "a%tb%bc%rd"
    // gives a, tab, b, space, c, carriage return, d. %0 ends the text and drops the rest. In
    // "%10-%1" both digits are read as insert ten, not as insert one followed by a 0.
    struct Case
    {
        const char16_t *text;
        std::vector<std::u16string> inserts;
        bool ok;
        const char16_t *result;
    } cases[] = {
        {u"%1 needs to restart.", {u"App"}, true, u"App needs to restart."},
        {u"%2 before %1", {u"a", u"b"}, true, u"b before a"},
        {u"%1%% of %2", {u"5", u"1 GB"}, true, u"5% of 1 GB"},
        {u"line%nbreak", {}, true, u"line\nbreak"},
        {u"a%tb%bc%rd", {}, true, u"a\tb c\rd"},
        {u"stop%0here", {}, true, u"stop"},
        {u"dot%. bang%!", {}, true, u"dot. bang!"},
        {u"%1%1", {u"x"}, true, u"xx"},
        // Two-digit insert numbers.
        {u"%10-%1", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"ten"}, true,
         u"ten-1"},
        // Inserts are not themselves formatted.
        {u"%1", {u"%2 stays"}, true, u"%2 stays"},
        // Failures: empty text, a missing insert, a lone % at the end.
        {u"", {}, false, u""},
        {u"%2", {u"only one"}, false, u""},
        {u"100%", {}, false, u""},
    };
    for (const Case &c : cases) {
        // Filled beforehand so that the failing cases prove the output is emptied; a formatter
        // that returned false and left it alone would leave "stale" here.
        std::u16string out = u"stale";
        EXPECT_EQ(c.ok, formatMessageText(c.text, c.inserts, out)) << resUtf8(c.text);
        EXPECT_EQ(resUtf8(c.result), resUtf8(out)) << resUtf8(c.text);
    }
}

TEST(FormatMessageText, InsertConversions)
{
    // Numbers become plain decimal text with their sign.
    EXPECT_EQ(u"-7", resourceInsert(-7));
    // The largest unsigned 64-bit number; a conversion through a signed type would give -1.
    EXPECT_EQ(u"18446744073709551615", resourceInsert(~0ull));
    // Narrow texts are read as UTF-8: the bytes c3 a9 become one character, so five bytes give
    // three.
    EXPECT_EQ(u"\u00e9t\u00e9", resourceInsert(std::string("\xc3\xa9t\xc3\xa9")));
    // A null text pointer counts as an empty insert; passing it on to a string constructor would
    // be undefined.
    EXPECT_EQ(u"", resourceInsert((const char *)nullptr));
}

}  // namespace
