// The user-interface language: locale names split and joined, the preferred list built from the
// explicit name, "mui" and the locale environment, names turned into language ids, and the
// country code.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "app/core/preferences.h"
#include "app/core/resource_library.h"
#include "app/core/ui_language.h"
#include "app_test_util.h"
#include "ostrel/string.h"

namespace {

// Checks how locale names, environment variables and the stored "mui" setting turn into an ordered
// list of interface languages and their numeric ids. The first tests cover the single steps:
// splitting, normalizing, fallbacks, id lookup and POSIX names. The table test then builds whole
// lists from given sources. The remaining tests change the process environment, so their fixture
// saves and clears the variables and restores them afterwards. They follow the path from those
// variables through selectUILanguages to the list held by the loaded resource library.
std::string langUtf8(const std::u16string &text)
{
    return Ostrel::toUtf8(text);
}

// Keeps order and empty entries, since both matter in the expected lists. The tests convert to
// UTF-8 so that failures print readable text.
std::vector<std::string> langUtf8(const std::vector<std::u16string> &list)
{
    std::vector<std::string> out;
    for (const std::u16string &s : list)
        out.push_back(langUtf8(s));
    return out;
}

TEST(LocaleNames, Split)
{
    struct Case
    {
        const char16_t *name;
        bool ok;
        // The separators before language, script, region and sort are dropped, but rest keeps its
        // leading hyphen: "en-US-x-y" leaves "-x-y", while "_phoneb" gives "phoneb".
        const char *language, *script, *region, *rest, *sort;
    } cases[] = {
        {u"en", true, "en", "", "", "", ""},
        {u"en-GB", true, "en", "", "GB", "", ""},
        {u"zh-Hant-TW", true, "zh", "Hant", "TW", "", ""},
        {u"de-DE_phoneb", true, "de", "", "DE", "", "phoneb"},
        {u"sr-Latn", true, "sr", "Latn", "", "", ""},
        {u"en-US-x-y", true, "en", "", "US", "-x-y", ""},
        {u"en-U", false, "en", "", "", "", ""},
        {u"zh-Hant-T", false, "zh", "Hant", "", "", ""},
        {u"", true, "", "", "", "", ""},
    };
    for (const Case &c : cases) {
        LocaleNameParts p = splitLocaleName(c.name);
        EXPECT_EQ(c.ok, p.wellFormed) << langUtf8(c.name);
        // For malformed names only the flag is compared. The parts written in those rows are not
        // checked.
        if (!c.ok)
            continue;
        EXPECT_EQ(c.language, langUtf8(p.language)) << langUtf8(c.name);
        EXPECT_EQ(c.script, langUtf8(p.script)) << langUtf8(c.name);
        EXPECT_EQ(c.region, langUtf8(p.region)) << langUtf8(c.name);
        EXPECT_EQ(c.rest, langUtf8(p.rest)) << langUtf8(c.name);
        EXPECT_EQ(c.sort, langUtf8(p.sort)) << langUtf8(c.name);
        // Joining the parts must give back the original name, including the hyphen held in rest
        // and the underscore before sort.
        EXPECT_EQ(langUtf8(c.name), langUtf8(joinLocaleName(p.language, p.script, p.region, p.rest, p.sort)));
    }
}

TEST(LocaleNames, NormalizeMergeAndFallbacks)
{
    // Adds the script that the region implies, but only where one is needed: "zh-TW" gains "Hant",
    // and "de-DE" stays as it is.
    EXPECT_EQ("zh-Hant-TW", langUtf8(normalizeLocaleName(u"zh-TW")));
    EXPECT_EQ("zh-Hans-SG", langUtf8(normalizeLocaleName(u"zh-SG")));
    EXPECT_EQ("mn-Cyrl-MN", langUtf8(normalizeLocaleName(u"mn-MN")));
    EXPECT_EQ("de-DE", langUtf8(normalizeLocaleName(u"de-DE")));
    // The regional format replaces the language name only when both share the language. "en-US"
    // with "en-GB" gives "en-GB", but "fr-FR" is not changed by "de-DE".
    EXPECT_EQ("en-GB", langUtf8(mergeLanguageWithLocale(u"en-US", u"en-GB")));
    EXPECT_EQ("fr-FR", langUtf8(mergeLanguageWithLocale(u"fr-FR", u"de-DE")));

    std::vector<std::u16string> list;
    // Adds the name and then its shorter forms: "zh-Hant-TW", "zh-Hant", "zh".
    addLanguageWithFallbacks(list, u"zh-Hant-TW");
    addLanguageWithFallbacks(list, u"en-GB");
    // Malformed, so it adds nothing, not even "en". The next call adds nothing either, because
    // "en" is already there from "en-GB".
    addLanguageWithFallbacks(list, u"en-U");
    addLanguageWithFallbacks(list, u"en");
    // The sort part is dropped before adding, so the list gains "de-DE" and "de".
    addLanguageWithFallbacks(list, u"de-DE_phoneb");
    std::vector<std::string> expected = {"zh-Hant-TW", "zh-Hant", "zh", "en-GB", "en",
                                         "de-DE", "de"};
    EXPECT_EQ(expected, langUtf8(list));
}

TEST(LocaleNames, LcidTable)
{
    struct Case
    {
        const char16_t *name;
        // The empty name has an id of its own, 127, while 4096 is the answer for a name that is
        // not found. The lookup respects letter case, so "de-de" is not found although "de-DE"
        // gives 1031.
        std::uint32_t lcid;
    } cases[] = {
        {u"", 127},         {u"en", 9},         {u"en-US", 1033},    {u"en-GB", 2057},
        {u"de", 7},         {u"de-DE", 1031},   {u"fr", 12},         {u"fr-CA", 3084},
        {u"it", 16},        {u"nl", 19},        {u"es-ES", 3082},    {u"es", 10},
        {u"es-MX", 2058},   {u"pt-BR", 1046},   {u"pt-PT", 2070},    {u"pt", 22},
        {u"ja-JP", 1041},   {u"ja", 17},        {u"zh-Hant-TW", 1028}, {u"zh-TW", 1028},
        {u"zh-Hant", 31748}, {u"zh-Hans", 2052}, {u"sr", 31770},     {u"de-de", 4096},
        {u"xx", 4096},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.lcid, localeNameToLcid(c.name)) << langUtf8(c.name);
    EXPECT_EQ("", langUtf8(lcidToLocaleName(127)));
    EXPECT_EQ("en-US", langUtf8(lcidToLocaleName(1033)));
    // The two directions are not exact opposites: "es-ES" maps to 3082, yet 1034 also leads back
    // to "es-ES".
    EXPECT_EQ("es-ES", langUtf8(lcidToLocaleName(1034)));
    EXPECT_EQ("zh-Hans-CN", langUtf8(lcidToLocaleName(2052)));
    EXPECT_EQ("de", langUtf8(lcidToLocaleName(7)));
    // An id without a name gives an empty string, the same text as for 127, so the result alone
    // does not tell the two apart.
    EXPECT_EQ("", langUtf8(lcidToLocaleName(0x3ff)));
}

// The encoding after the dot is dropped. "@latin" becomes a script placed before the region, while
// "@euro" is ignored. "C" and "POSIX" mean no language, and a value with characters that do not
// belong in a locale name is rejected as a whole.
TEST(LocaleNames, PosixLocales)
{
    struct Case
    {
        const char *posix;
        const char *name;
    } cases[] = {{"en_GB.UTF-8", "en-GB"}, {"de_DE", "de-DE"},   {"fr", "fr"},
                 {"C", ""},                {"POSIX", ""},        {"C.UTF-8", ""},
                 {"sr_RS@latin", "sr-Latn-RS"}, {"de_DE.UTF-8@euro", "de-DE"},
                 {"", ""},                 {"en_US;rm -rf", ""}};
    for (const Case &c : cases)
        EXPECT_EQ(c.name, langUtf8(posixLocaleToName(c.posix))) << c.posix;
}

TEST(PreferredLanguages, Table)
{
    struct Case
    {
        const char16_t *explicitName;
        const char16_t *mui;
        // Filled by position: the user's interface languages, the user's regional locale, then the
        // same pair for the system.
        LocaleSources sources;
        std::vector<std::string> names;
        // Matches names position by position. In the first row "en-GB", "en", "en-US" and the
        // empty name give 2057, 9, 1033 and 127.
        std::vector<std::uint16_t> ids;
    } cases[] = {
        // User interface en-US with regional format en-GB: British English first.
        {u"", u"", {{u"en-US"}, u"en-GB", {}, u""},
         {"en-GB", "en", "en-US", "", }, {2057, 9, 1033, 127}},
        // fr-FR with regional format fr-CA: French through "fr".
        {u"", u"", {{u"fr-FR"}, u"fr-CA", {}, u""},
         {"fr-CA", "fr", "fr-FR", "", "en", "en-US"}, {3084, 12, 1036, 127, 9, 1033}},
        // Spanish (Mexico) reaches no table of the library: only English does.
        {u"", u"", {{u"es-MX"}, u"es-MX", {}, u""},
         {"es-MX", "es", "", "en", "en-US"}, {2058, 10, 127, 9, 1033}},
        // mui first; a malformed explicit name adds nothing.
        {u"en-U", u"ja-JP", {{u"en-US"}, u"en-US", {}, u""},
         {"ja-JP", "ja", "en-US", "en", ""}, {1041, 17, 1033, 9, 127}},
        // mui in another letter case: 4096, but its short form still leads to German.
        {u"", u"de-de", {{}, u"", {}, u""},
         {"de-de", "de", "", "en", "en-US"}, {4096, 7, 127, 9, 1033}},
        // The system's languages after the user's.
        {u"it", u"", {{u"nl-NL"}, u"nl-NL", {u"de-DE"}, u"de-AT"},
         {"it", "nl-NL", "nl", "de-AT", "de", "de-DE", "", "en", "en-US"},
         {16, 1043, 19, 3079, 7, 1031, 127, 9, 1033}},
    };
    for (const Case &c : cases) {
        std::vector<std::u16string> names =
            buildPreferredUILanguages(c.explicitName, c.mui, c.sources);
        std::vector<std::string> expected = c.names;
        // The English tail is always there.
        for (const char *tail : {"", "en", "en-US"})
            if (std::find(expected.begin(), expected.end(), tail) == expected.end())
                expected.push_back(tail);
        EXPECT_EQ(expected, langUtf8(names));
        std::vector<std::uint16_t> ids = c.ids;
        // The same tail as ids, in the same order as the names above, so that both lists stay
        // aligned.
        for (std::uint16_t tail : {127, 9, 1033})
            if (std::find(ids.begin(), ids.end(), tail) == ids.end())
                ids.push_back(tail);
        EXPECT_EQ(ids, languageIdsOf(names));
    }
}

class LanguageEnvironment : public ::testing::Test
{
protected:
    // Clears the variables so that the settings of the machine running the tests cannot influence
    // a result.
    void SetUp() override
    {
        for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LC_TIME"}) {
            const char *v = ::getenv(name);
            saved.emplace_back(name, v ? v : "");
            // A variable that was set but empty is saved as the same text as an unset one. This
            // flag keeps them apart, so TearDown restores exactly what was there.
            had.push_back(v != nullptr);
            ::unsetenv(name);
        }
    }
    void TearDown() override
    {
        for (size_t i = 0; i < saved.size(); ++i) {
            if (had[i])
                ::setenv(saved[i].first.c_str(), saved[i].second.c_str(), 1);
            else
                ::unsetenv(saved[i].first.c_str());
        }
    }
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<bool> had;
};

TEST_F(LanguageEnvironment, SourcesFromTheEnvironment)
{
    struct Case
    {
        // An empty string means the variable is unset for that row.
        const char *language, *lcAll, *lcMessages, *lang, *lcTime;
        std::vector<std::string> ui;
        // The regional locale follows LC_ALL, then LC_TIME, then LANG, while the interface
        // languages use LC_MESSAGES in place of LC_TIME. That is why the third row gives Japanese
        // texts with the "en-US" region.
        const char *locale;
    } cases[] = {
        {"", "", "", "de_DE.UTF-8", "", {"de-DE"}, "de-DE"},
        {"fr:de", "", "", "en_US.UTF-8", "en_GB.UTF-8", {"fr", "de", "en-US"}, "en-GB"},
        {"", "", "ja_JP.UTF-8", "en_US.UTF-8", "", {"ja-JP"}, "en-US"},
        {"", "pt_BR.UTF-8", "ja_JP", "en_US", "de_DE", {"pt-BR"}, "pt-BR"},
        // LANGUAGE does not apply under the C locale.
        {"fr", "", "", "C", "", {}, ""},
    };
    for (const Case &c : cases) {
        const std::pair<const char *, const char *> vars[] = {{"LANGUAGE", c.language},
                                                             {"LC_ALL", c.lcAll},
                                                             {"LC_MESSAGES", c.lcMessages},
                                                             {"LANG", c.lang},
                                                             {"LC_TIME", c.lcTime}};
        // Sets or removes all five variables for each row, so nothing is left over from the row
        // before.
        for (const auto &v : vars) {
            if (*v.second)
                ::setenv(v.first, v.second, 1);
            else
                ::unsetenv(v.first);
        }
        LocaleSources s = currentLocaleSources();
        EXPECT_EQ(c.ui, langUtf8(s.userUiLanguages)) << c.lang;
        EXPECT_EQ(c.locale, langUtf8(s.userLocale)) << c.lang;
    }
}

TEST_F(LanguageEnvironment, SelectStoresTheListsAndLooksUpInThatOrder)
{
    // The preference written below goes to this private store, not to the user's settings.
    apptest::IsolatedStore store;
    ::setenv("LANG", "de_DE.UTF-8", 1);
    ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_BINARY_DIR "/app/liblangpack.so")));
    selectUILanguages(u"");
    auto langs = resourceLibrary()->languages();
    // A fatal check, because the lines below index into the lists.
    ASSERT_GE(langs->names.size(), 4u);
    EXPECT_EQ("de-DE", langUtf8(langs->names[0]));
    EXPECT_EQ(1031, langs->langIds[0]);
    EXPECT_EQ(7, langs->langIds[1]);
    // No German table: English texts.
    EXPECT_EQ("Not Connected", langUtf8(loadResourceString(104)));
    // mui wins over the environment.
    {
        Preferences prefs;
        ASSERT_TRUE(prefs.open());
        // The inner scope closes the preferences before the setting is read back through
        // readMuiSetting.
        ASSERT_TRUE(prefs.setString(u"mui", u"ja-JP"));
    }
    EXPECT_EQ(u"ja-JP", readMuiSetting());
    // The stored setting takes effect only when the languages are selected again, and the list is
    // then fetched anew from the library.
    selectUILanguages(u"");
    EXPECT_EQ("ja-JP", langUtf8(resourceLibrary()->languages()->names[0]));
    // An explicit name wins over mui.
    selectUILanguages(u"fr-FR");
    EXPECT_EQ("fr-FR", langUtf8(resourceLibrary()->languages()->names[0]));
    unloadResourceLibrary();
}

// The region decides, and a script before it is skipped. A name without a region gives "XX", and
// "en-GB" gives "UK" instead of its own region letters.
TEST_F(LanguageEnvironment, CountryCode)
{
    EXPECT_EQ("US", countryCodeOfLocale(u"en-US"));
    EXPECT_EQ("UK", countryCodeOfLocale(u"en-GB"));
    EXPECT_EQ("DE", countryCodeOfLocale(u"de-DE"));
    EXPECT_EQ("XX", countryCodeOfLocale(u"de"));
    EXPECT_EQ("XX", countryCodeOfLocale(u""));
    EXPECT_EQ("TW", countryCodeOfLocale(u"zh-Hant-TW"));
    ::setenv("LANG", "en_GB.UTF-8", 1);
    EXPECT_EQ("UK", getUserCountryCode());
    ::setenv("LANG", "C", 1);
    // The C locale yields no name, so the result is the same "XX" as for an empty one.
    EXPECT_EQ("XX", getUserCountryCode());
}

}  // namespace
