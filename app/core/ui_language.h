#pragma once
// Which languages the client's texts are looked up in, chosen once at start-up: an explicit name,
// the per-user "mui" value, the user's and the system's languages (from the POSIX locale
// environment: LANGUAGE, LC_ALL, LC_MESSAGES, LANG; the system's from /etc/default/locale) merged
// with their regional settings, and a fixed English tail. Names ("en-GB", "zh-Hant-TW") become
// Windows language identifiers, by which the resource library's tables are kept.
#include <cstdint>
#include <string>
#include <vector>

struct LocaleNameParts
{
    std::u16string language, script, region, rest, sort;
    bool wellFormed = false;
};

LocaleNameParts splitLocaleName(const std::u16string &name);
std::u16string joinLocaleName(const std::u16string &language, const std::u16string &script,
                              const std::u16string &region, const std::u16string &rest,
                              const std::u16string &sort);
// Implies the script of mn-MN (Cyrl) and of Chinese by region (Hans: CN, SG; Hant: HK, MO, TW).
std::u16string normalizeLocaleName(const std::u16string &name);
// The locale name when both have the same language (the user's region wins), else the language.
std::u16string mergeLanguageWithLocale(const std::u16string &language,
                                       const std::u16string &locale);
// Appends the name (without its sort suffix) and its shorter forms, each unless present.
void addLanguageWithFallbacks(std::vector<std::u16string> &list, const std::u16string &name);

// The name's LCID, 4096 when unknown; "" is 127.
std::uint32_t localeNameToLcid(const std::u16string &name);
// The LCID's name, empty when none (127 gives the empty name).
std::u16string lcidToLocaleName(std::uint32_t lcid);

// What the system says about languages, as locale names.
struct LocaleSources
{
    std::vector<std::u16string> userUiLanguages;
    std::u16string userLocale;
    std::vector<std::u16string> systemUiLanguages;
    std::u16string systemLocale;
};
// The user's from the environment, the system's from the system locale file (/etc/default/locale,
// else /etc/locale.conf).
LocaleSources currentLocaleSources();
// A POSIX locale ("en_GB.UTF-8", "sr_RS@latin", "C") as a locale name ("en-GB", "sr-Latn-RS",
// empty).
std::u16string posixLocaleToName(const std::string &posix);

// The per-user "mui" value (empty when absent).
std::u16string readMuiSetting();

std::vector<std::u16string> buildPreferredUILanguages(const std::u16string &explicitName);
std::vector<std::u16string> buildPreferredUILanguages(const std::u16string &explicitName,
                                                      const std::u16string &mui,
                                                      const LocaleSources &sources);
// The LANGIDs of names, in order, without duplicates.
std::vector<std::uint16_t> languageIdsOf(const std::vector<std::u16string> &names);

// Computes and stores the preferred names and LANGIDs in the resource library holder (nothing
// when no holder exists).
void selectUILanguages(const std::u16string &explicitName);

// The user's two-letter country code from the region of the user's locale; "XX" when there is
// none. The United Kingdom is "UK".
std::string getUserCountryCode();
std::string countryCodeOfLocale(const std::u16string &localeName);
