/*
 * Works out which languages the user interface should try, in order, and hands them to the
 * resource library as names and numeric ids. The locale settings of the environment and the system
 * files are turned from POSIX form into names such as "zh-Hant-TW", merged with the explicit
 * choice and the "mui" preference, and widened with fallbacks. Names and LCIDs are converted
 * through static tables, and the reverse table is built once from the forward ones. Environment,
 * files and preferences are read again on each selection, so a later call sees changed settings.
 * The user's country code comes from the regional format, not from the chosen language.
 */
#include "app/core/ui_language.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "app/core/preferences.h"
#include "app/core/resource_library.h"
#include "ostrel/string.h"

namespace {

std::u16string w(const char *text)
{
    return Ostrel::toUtf16(std::string(text));
}

// ASCII only, so the result does not depend on the C locale of the process.
bool isUpper(char16_t c)
{
    return c >= u'A' && c <= u'Z';
}

bool isLower(char16_t c)
{
    return c >= u'a' && c <= u'z';
}

// Names of LCIDs that the ISO codes do not give (or give differently).
const std::map<std::uint32_t, const char *> &fixedLcidNames()
{
    // lcidToLocaleName looks here before it composes a name from the other two tables, so an entry
    // here wins. 1028, for instance, has primary language 4 ("zh") but no entry in lcidRegions,
    // and would otherwise have no name.
    static const std::map<std::uint32_t, const char *> names = {
        {1028, "zh-Hant-TW"}, {1044, "nb-NO"},     {1064, "tg-Cyrl-TJ"}, {1068, "az-Latn-AZ"},
        {1070, "wen-DE"},     {1091, "uz-Latn-UZ"}, {1104, "mn-Cyrl-MN"}, {1111, "kok-IN"},
        {1114, "syr-SY"},     {1117, "iu-Cans-CA"}, {1124, "fil-PH"},    {1128, "ha-Latn-NG"},
        {1131, "quz-BO"},     {1132, "nso-ZA"},    {1146, "arn-CL"},    {1148, "moh-CA"},
        {1156, "gsw-FR"},     {1157, "sah-RU"},    {1158, "qut-GT"},    {1164, "gbz-AF"},
        {2052, "zh-Hans-CN"}, {2074, "sr-Latn-CS"}, {2092, "az-Cyrl-AZ"}, {2094, "dsb-DE"},
        {2115, "uz-Cyrl-UZ"}, {2128, "mn-Mong-CN"}, {2141, "iu-Latn-CA"}, {2143, "tmz-Latn-DZ"},
        {2155, "quz-EC"},     {3076, "zh-Hant-HK"}, {3098, "sr-Cyrl-CS"}, {3179, "quz-PE"},
        {4100, "zh-Hans-SG"}, {4122, "hr-BA"},     {4155, "smj-NO"},    {5124, "zh-Hant-MO"},
        {5146, "bs-Latn-BA"}, {5179, "smj-SE"},    {6170, "sr-Latn-BA"}, {6203, "sma-NO"},
        {7194, "sr-Cyrl-BA"}, {7227, "sma-SE"},    {8218, "bs-Cyrl-BA"}, {8251, "sms-FI"},
        {9275, "smn-FI"},     {30746, "bs"},       {31748, "zh-Hant"},   {31770, "sr"},
    };
    return names;
}

// ISO 639 codes of primary language ids.
const std::map<std::uint32_t, const char *> &primaryLanguages()
{
    // The key is the low ten bits of an LCID: 1031 & 0x3ff is 7, "de".
    static const std::map<std::uint32_t, const char *> names = {
        {0x01, "ar"}, {0x02, "bg"}, {0x03, "ca"}, {0x04, "zh"}, {0x05, "cs"}, {0x06, "da"},
        {0x07, "de"}, {0x08, "el"}, {0x09, "en"}, {0x0a, "es"}, {0x0b, "fi"}, {0x0c, "fr"},
        {0x0d, "he"}, {0x0e, "hu"}, {0x0f, "is"}, {0x10, "it"}, {0x11, "ja"}, {0x12, "ko"},
        {0x13, "nl"}, {0x14, "nb"}, {0x15, "pl"}, {0x16, "pt"}, {0x18, "ro"}, {0x19, "ru"},
        {0x1a, "hr"}, {0x1b, "sk"}, {0x1c, "sq"}, {0x1d, "sv"}, {0x1e, "th"}, {0x1f, "tr"},
        {0x21, "id"}, {0x22, "uk"}, {0x23, "be"}, {0x24, "sl"}, {0x25, "et"}, {0x26, "lv"},
        {0x27, "lt"}, {0x29, "fa"}, {0x2a, "vi"}, {0x2d, "eu"}, {0x2f, "mk"}, {0x36, "af"},
        {0x39, "hi"}, {0x3e, "ms"}, {0x41, "sw"}, {0x56, "gl"},
    };
    return names;
}

// ISO 3166 regions of the LCIDs of the supported locales (sub-language 1 to 29).
const std::map<std::uint32_t, const char *> &lcidRegions()
{
    // The key is the whole LCID because a sub-language number means something different in each
    // language: 1031 and 1036 both have sub-language 1, yet stand for DE and FR.
    static const std::map<std::uint32_t, const char *> regions = {
        {1025, "SA"}, {1026, "BG"}, {1027, "ES"}, {1029, "CZ"}, {1030, "DK"}, {1031, "DE"},
        {1032, "GR"}, {1033, "US"}, {1034, "ES"}, {1035, "FI"}, {1036, "FR"}, {1037, "IL"},
        {1038, "HU"}, {1039, "IS"}, {1040, "IT"}, {1041, "JP"}, {1042, "KR"}, {1043, "NL"},
        {1045, "PL"}, {1046, "BR"}, {1048, "RO"}, {1049, "RU"}, {1050, "HR"}, {1051, "SK"},
        {1052, "AL"}, {1053, "SE"}, {1054, "TH"}, {1055, "TR"}, {1057, "ID"}, {1058, "UA"},
        {1059, "BY"}, {1060, "SI"}, {1061, "EE"}, {1062, "LV"}, {1063, "LT"}, {1065, "IR"},
        {1066, "VN"}, {1069, "ES"}, {1071, "MK"}, {1078, "ZA"}, {1081, "IN"}, {1086, "MY"},
        {1089, "KE"}, {1110, "ES"}, {2049, "IQ"}, {2055, "CH"}, {2057, "GB"}, {2058, "MX"},
        {2060, "BE"}, {2064, "CH"}, {2067, "BE"}, {2068, "NO"}, {2070, "PT"}, {2077, "FI"},
        {3073, "EG"}, {3079, "AT"}, {3081, "AU"}, {3082, "ES"}, {3084, "CA"}, {4103, "LU"},
        {4105, "CA"}, {4106, "GT"}, {4108, "CH"}, {5127, "LI"}, {5129, "NZ"}, {5130, "CR"},
        {5132, "LU"}, {6153, "IE"}, {6154, "PA"}, {7177, "ZA"}, {7178, "DO"}, {8201, "JM"},
        {8202, "VE"}, {9226, "CO"}, {10249, "BZ"}, {10250, "PE"}, {11273, "TT"}, {11274, "AR"},
        {12297, "ZW"}, {12298, "EC"}, {13321, "PH"}, {13322, "CL"}, {14346, "UY"},
        {15370, "PY"}, {16393, "IN"}, {16394, "BO"}, {17417, "MY"}, {17418, "SV"},
        {18441, "SG"}, {18442, "HN"}, {19466, "NI"}, {20490, "PR"}, {21514, "US"},
    };
    return regions;
}

// Builds the reverse of lcidToLocaleName by naming each known LCID and adding shorter forms. It
// runs while the static table in localeNameToLcid is being initialized, so 1024 and 2048 must not
// be put into the source tables: naming them calls localeNameToLcid and would enter that
// initialization again.
std::map<std::u16string, std::uint32_t> buildNameTable()
{
    std::map<std::u16string, std::uint32_t> table;
    // The supported locales in ascending LCID order: of two LCIDs with one name (1034 and 3082,
    // Spanish of Spain in its two sort orders) the later wins.
    std::map<std::uint32_t, bool> lcids;
    for (const auto &kv : lcidRegions())
        lcids[kv.first] = true;
    // Entries from 30000 up are languages without a region; the fixed list below enters them
    // instead.
    for (const auto &kv : fixedLcidNames())
        if (kv.first < 30000)
            lcids[kv.first] = true;
    for (const auto &kv : lcids) {
        std::uint32_t lcid = kv.first;
        std::u16string name = lcidToLocaleName(lcid);
        if (name.empty())
            continue;
        table[name] = lcid;
        LocaleNameParts parts = splitLocaleName(name);
        // A name with a script is also found without its region or without its script: 2052,
        // "zh-Hans-CN", adds "zh-Hans" and "zh-CN".
        if (!parts.script.empty()) {
            table[parts.language + u"-" + parts.script] = lcid;
            if (!parts.region.empty())
                table[parts.language + u"-" + parts.region] = lcid;
        }
        // The bare language gets the LCID without its sub-language: 1031 adds "de" as 7. Primary
        // ids missing from primaryLanguages give no name and are skipped.
        std::uint32_t primary = lcid & 0x3ff;
        std::u16string primaryName = lcidToLocaleName(primary);
        if (!primaryName.empty())
            table[primaryName] = primary;
    }
    // Entered last, to overrule what the loop left behind. There the highest LCID wins a shared
    // short form, so "zh-Hans" would stand for 4100 (Singapore) and not 2052.
    const std::pair<const char *, std::uint32_t> fixed[] = {
        {"", 127},          {"sr-Cyrl", 3098},    {"sr-Latn", 2074},    {"zh-Hans", 2052},
        {"zh-Hant", 31748}, {"bs", 30746},        {"sr", 31770},        {"bs-Cyrl", 8218},
        {"bs-Cyrl-BA", 8218}, {"dsb-DE", 2094},   {"wen-DE", 1070},     {"hr-BA", 4122},
        {"bs-Latn", 5146},  {"bs-Latn-BA", 5146}, {"sr-Cyrl-BA", 7194}, {"sr-Latn-BA", 6170},
    };
    for (const auto &f : fixed)
        table[w(f.first)] = f.second;
    return table;
}

// An unset variable reads like an empty one, so callers go on to the next variable in both cases.
std::string envValue(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// The value of LANG (or LC_MESSAGES) in a shell-style locale file.
std::string systemLocaleValue(const char *variable)
{
    // The first line that sets the variable decides, even with an empty value; the second file is
    // read only if the first has no such line. The assignment has to start the line, so an
    // indented or exported one is passed over.
    for (const char *path : {"/etc/default/locale", "/etc/locale.conf"}) {
        std::ifstream in(path);
        std::string line;
        std::string prefix = std::string(variable) + "=";
        while (std::getline(in, line)) {
            if (line.compare(0, prefix.size(), prefix) != 0)
                continue;
            // Quotes are removed only as a matching pair around the whole value; the size check
            // keeps a lone quote from counting as both ends.
            std::string value = line.substr(prefix.size());
            if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
                value.back() == value[0])
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return std::string();
}

}  // namespace

// Takes language[-Script][-REGION[-rest]][_sort] apart. "de-DE_phoneb" gives de, DE and sort
// phoneb. The underscore is looked for only after the first dash, so a POSIX name such as "en_US"
// would become one well-formed language "en_US"; such names have to go through posixLocaleToName
// first.
LocaleNameParts splitLocaleName(const std::u16string &name)
{
    LocaleNameParts p;
    size_t dash = name.find(u'-');
    p.language = name.substr(0, dash);
    std::u16string rest = dash == std::u16string::npos ? std::u16string() : name.substr(dash);
    size_t underscore = rest.find(u'_');
    if (underscore != std::u16string::npos) {
        p.sort = rest.substr(underscore + 1);
        rest.resize(underscore);
    }
    if (rest.empty()) {
        p.wellFormed = true;
        return p;
    }
    // A dash needs at least two characters after it: "fr-" and "fr-X" are not well-formed, though
    // their language is already filled in.
    if (rest.size() < 3 || rest[0] != u'-')
        return p;
    // Letter case tells a script from a region: "Hans" starts with a capital and a small letter,
    // "CN" does not. In "zh-Hans-CN" the script is cut off and "-CN" is left for the region step.
    if (isUpper(rest[1]) && isLower(rest[2])) {
        size_t end = rest.find(u'-', 1);
        p.script = rest.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
        rest = end == std::u16string::npos ? std::u16string() : rest.substr(end);
        if (rest.empty()) {
            p.wellFormed = true;
            return p;
        }
        if (rest.size() < 3 || rest[0] != u'-')
            return p;
    }
    // What does not look like a script is taken as the region unchecked, digits included, as in
    // "es-419". Anything after it keeps its leading dash: "ca-ES-valencia" leaves "-valencia" in
    // rest.
    size_t end = rest.find(u'-', 1);
    p.region = rest.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
    p.rest = end == std::u16string::npos ? std::u16string() : rest.substr(end);
    p.wellFormed = true;
    return p;
}

// Puts the parts from splitLocaleName together again. rest is accepted with or without its leading
// dash, and is left out when there is no region for it to follow.
std::u16string joinLocaleName(const std::u16string &language, const std::u16string &script,
                              const std::u16string &region, const std::u16string &rest,
                              const std::u16string &sort)
{
    std::u16string name = language;
    if (!script.empty())
        name += u"-" + script;
    if (!region.empty()) {
        name += u"-" + region;
        if (!rest.empty())
            name += u"-" + (rest[0] == u'-' ? rest.substr(1) : rest);
    }
    if (!sort.empty())
        name += u"_" + sort;
    return name;
}

// Adds the script that the region implies, so that both spellings compare equal: "zh-TW" becomes
// "zh-Hant-TW" and "mn-MN" becomes "mn-Cyrl-MN", as in fixedLcidNames. Names that already have a
// script or are not well-formed come back unchanged.
std::u16string normalizeLocaleName(const std::u16string &name)
{
    LocaleNameParts p = splitLocaleName(name);
    if (!p.wellFormed || !p.script.empty())
        return name;
    std::u16string script;
    if (p.language == u"mn" && p.region == u"MN")
        script = u"Cyrl";
    else if (p.language == u"zh" && (p.region == u"CN" || p.region == u"SG"))
        script = u"Hans";
    else if (p.language == u"zh" &&
             (p.region == u"HK" || p.region == u"MO" || p.region == u"TW"))
        script = u"Hant";
    if (script.empty())
        return name;
    return joinLocaleName(p.language, script, p.region, p.rest, p.sort);
}

// If both have the same language, the regional format's variant replaces the interface's: "en-US"
// with "en-GB" gives "en-GB", while "de-DE" with "en-GB" stays "de-DE".
std::u16string mergeLanguageWithLocale(const std::u16string &language,
                                       const std::u16string &locale)
{
    return splitLocaleName(language).language == splitLocaleName(locale).language ? locale
                                                                                    : language;
}

// Appends the name without its sort order, then ever more general forms: "zh-Hant-TW" adds itself,
// "zh-Hant" and "zh". A form already in the list keeps its earlier, stronger place. Malformed
// names add nothing.
void addLanguageWithFallbacks(std::vector<std::u16string> &list, const std::u16string &name)
{
    LocaleNameParts p = splitLocaleName(name);
    if (!p.wellFormed)
        return;
    auto add = [&list](const std::u16string &n) {
        for (const std::u16string &have : list)
            if (have == n)
                return;
        list.push_back(n);
    };
    add(joinLocaleName(p.language, p.script, p.region, p.rest, std::u16string()));
    if (!p.rest.empty())
        add(joinLocaleName(p.language, p.script, p.region, std::u16string(), std::u16string()));
    if (!p.region.empty())
        add(joinLocaleName(p.language, p.script, std::u16string(), std::u16string(),
                           std::u16string()));
    if (!p.script.empty())
        add(p.language);
}

// The match is exact, letter case included. 4096 stands for an unknown name, and callers test for
// it.
std::uint32_t localeNameToLcid(const std::u16string &name)
{
    static const std::map<std::u16string, std::uint32_t> table = buildNameTable();
    auto it = table.find(name);
    return it == table.end() ? 4096 : it->second;
}

std::u16string lcidToLocaleName(std::uint32_t lcid)
{
    // The empty result also stands for an LCID without a name, so callers cannot tell the two
    // apart.
    if (lcid == 127)
        return std::u16string();
    // These two stand for the user's and the system's default locale and are resolved through the
    // current settings. A default that resolves to nothing usable gives an empty name, which also
    // rules out a loop.
    if (lcid == 1024 || lcid == 2048) {
        std::u16string name =
            lcid == 1024 ? currentLocaleSources().userLocale : currentLocaleSources().systemLocale;
        std::uint32_t resolved = localeNameToLcid(name);
        if (resolved == 4096 || resolved == 1024 || resolved == 2048)
            return std::u16string();
        lcid = resolved;
    }
    auto fixed = fixedLcidNames().find(lcid);
    if (fixed != fixedLcidNames().end())
        return w(fixed->second);
    auto language = primaryLanguages().find(lcid & 0x3ff);
    if (language == primaryLanguages().end())
        return std::u16string();
    std::u16string name = w(language->second);
    // Sub-language 0 and those above 29 give the bare language: 7 is "de". From 1 to 29 a region
    // is required, so 1031 gives "de-DE" and an LCID missing from lcidRegions gives an empty name.
    std::uint32_t sub = lcid >> 10;
    if (sub >= 1 && sub <= 29) {
        auto region = lcidRegions().find(lcid);
        if (region == lcidRegions().end())
            return std::u16string();
        name += u"-" + w(region->second);
    }
    return name;
}

// Turns language[_REGION][.codeset][@modifier] into a dashed name: "sr_RS.UTF-8@latin" becomes
// "sr-Latn-RS". An empty result means that no language is set.
std::u16string posixLocaleToName(const std::string &posix)
{
    std::string s = posix;
    std::string modifier;
    // The modifier comes after the codeset, so it has to be taken off first; cutting at the dot
    // would lose it.
    size_t at = s.find('@');
    if (at != std::string::npos) {
        modifier = s.substr(at + 1);
        s.resize(at);
    }
    size_t dot = s.find('.');
    if (dot != std::string::npos)
        s.resize(dot);
    // Tested after the codeset is gone, so that "C.UTF-8" also counts as no language.
    if (s.empty() || s == "C" || s == "POSIX")
        return std::u16string();
    // Only letters and underscores pass, so a numeric region such as in "es_419" makes the whole
    // name unusable.
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'))
            return std::u16string();
    std::string language = s.substr(0, s.find('_'));
    std::string region = s.find('_') == std::string::npos ? "" : s.substr(s.find('_') + 1);
    std::string script;
    // Other modifiers, such as "euro", are dropped without effect.
    if (modifier == "latin")
        script = "Latn";
    else if (modifier == "cyrillic")
        script = "Cyrl";
    std::string name = language;
    if (!script.empty())
        name += "-" + script;
    if (!region.empty())
        name += "-" + region;
    return Ostrel::toUtf16(name);
}

LocaleSources currentLocaleSources()
{
    LocaleSources sources;
    // The messages locale, as gettext chooses it; LANGUAGE lists languages in front of it unless
    // the messages locale is "C".
    std::string messages = envValue("LC_ALL");
    if (messages.empty())
        messages = envValue("LC_MESSAGES");
    if (messages.empty())
        messages = envValue("LANG");
    std::u16string messagesName = posixLocaleToName(messages);
    // With an unset, "C" or unusable messages locale the list stays empty and LANGUAGE is not read
    // at all.
    if (!messagesName.empty()) {
        std::string list = envValue("LANGUAGE");
        size_t start = 0;
        // For "de:fr" the first round takes "de" and moves start to 3; the second finds no colon,
        // and substr cuts the oversized length down to "fr". After a trailing colon start equals
        // the size, which substr still allows and which yields an empty name that is skipped.
        while (start <= list.size() && !list.empty()) {
            size_t colon = list.find(':', start);
            std::u16string name = posixLocaleToName(list.substr(start, colon - start));
            if (!name.empty())
                sources.userUiLanguages.push_back(name);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        // The messages locale itself comes after the entries of LANGUAGE, as the last choice of
        // the user.
        sources.userUiLanguages.push_back(messagesName);
    }
    // The regional format: dates and numbers.
    std::string regional = envValue("LC_ALL");
    if (regional.empty())
        regional = envValue("LC_TIME");
    if (regional.empty())
        regional = envValue("LANG");
    sources.userLocale = posixLocaleToName(regional);
    // The files have no LC_ALL step: LC_MESSAGES, or else LANG, gives the one system language, and
    // LC_TIME, or else LANG, the system's regional format.
    std::string systemMessages = systemLocaleValue("LC_MESSAGES");
    std::string systemLang = systemLocaleValue("LANG");
    std::u16string systemUi = posixLocaleToName(systemMessages.empty() ? systemLang : systemMessages);
    if (!systemUi.empty())
        sources.systemUiLanguages.push_back(systemUi);
    std::string systemTime = systemLocaleValue("LC_TIME");
    sources.systemLocale = posixLocaleToName(systemTime.empty() ? systemLang : systemTime);
    return sources;
}

std::u16string readMuiSetting()
{
    Preferences prefs;
    prefs.open();
    return prefs.getString(u"mui");
}

// Strongest choice first: the explicit name, the stored preference, the user's languages, the
// system's, then English. With neither of the first two, user language "de-DE", regional format
// "de-AT" and no system language, the list is "de-AT", "de", "de-DE", the empty name, "en",
// "en-US".
std::vector<std::u16string> buildPreferredUILanguages(const std::u16string &explicitName,
                                                      const std::u16string &mui,
                                                      const LocaleSources &sources)
{
    std::vector<std::u16string> list;
    // An empty name counts as well-formed and would be added as an entry, here at the very front,
    // hence the checks.
    if (!explicitName.empty())
        addLanguageWithFallbacks(list, explicitName);
    if (!mui.empty())
        addLanguageWithFallbacks(list, mui);
    auto addMerged = [&list](const std::vector<std::u16string> &languages,
                             const std::u16string &locale) {
        std::u16string normalizedLocale = normalizeLocaleName(locale);
        for (const std::u16string &language : languages) {
            std::u16string l = normalizeLocaleName(language);
            // The merged variant goes in first and the language as configured after it, so a
            // regional format moves its own variant ahead without losing the other.
            std::u16string m = mergeLanguageWithLocale(l, normalizedLocale);
            addLanguageWithFallbacks(list, m);
            if (m != l)
                addLanguageWithFallbacks(list, l);
        }
    };
    addMerged(sources.userUiLanguages, sources.userLocale);
    addMerged(sources.systemUiLanguages, sources.systemLocale);
    // Pushed directly, after all configured languages and ahead of the English fallbacks.
    list.push_back(std::u16string());
    addLanguageWithFallbacks(list, u"en");
    addLanguageWithFallbacks(list, u"en-US");
    return list;
}

std::vector<std::u16string> buildPreferredUILanguages(const std::u16string &explicitName)
{
    return buildPreferredUILanguages(explicitName, readMuiSetting(), currentLocaleSources());
}

// Keeps the order but lists each id once, so the result can be shorter than names and must not be
// matched with it by index. All unknown names share the single id 4096.
std::vector<std::uint16_t> languageIdsOf(const std::vector<std::u16string> &names)
{
    std::vector<std::uint16_t> ids;
    for (const std::u16string &name : names) {
        std::uint16_t id = (std::uint16_t)(localeNameToLcid(name) & 0xffff);
        bool present = false;
        for (std::uint16_t have : ids)
            present = present || have == id;
        if (!present)
            ids.push_back(id);
    }
    return ids;
}

void selectUILanguages(const std::u16string &explicitName)
{
    std::vector<std::u16string> names = buildPreferredUILanguages(explicitName);
    // The ids have to be computed before names is moved into the library.
    std::vector<std::uint16_t> ids = languageIdsOf(names);
    if (ResourceLibrary *lib = resourceLibrary())
        lib->setLanguages(std::move(names), std::move(ids));
}

// Gives the two-letter region, "TW" for "zh-Hant-TW", or "XX" when there is none in that form, as
// with "de" or "es-419".
std::string countryCodeOfLocale(const std::u16string &localeName)
{
    LocaleNameParts p = splitLocaleName(localeName);
    std::string region = Ostrel::toUtf8(p.region);
    if (!p.wellFormed || region.size() != 2 || !isUpper(region[0]) || !isUpper(region[1]))
        return "XX";
    // The service knows the United Kingdom by its older code.
    if (region == "GB")
        return "UK";
    return region;
}

// Follows LC_ALL, LC_TIME or LANG, in that order, so a German interface with British formats gives
// "UK".
std::string getUserCountryCode()
{
    return countryCodeOfLocale(currentLocaleSources().userLocale);
}
