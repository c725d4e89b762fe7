#pragma once
// Access to the client's texts, images and icons in the resource library liblangpack.so, by
// numeric id. The library is loaded once at start-up; each text lookup tries the preferred
// languages (selectUILanguages, ui_language.h) in order and falls through to English.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

struct KivoLangpackTable;

// The process-wide holder of the loaded library and of the preferred languages.
class ResourceLibrary
{
public:
    // The languages a text lookup tries, in order.
    struct Languages
    {
        std::vector<std::u16string> names;
        std::vector<std::uint16_t> langIds;
    };

    ResourceLibrary(const std::u16string &fileName, void *module, const KivoLangpackTable *table);
    ~ResourceLibrary();
    ResourceLibrary(const ResourceLibrary &) = delete;
    ResourceLibrary &operator=(const ResourceLibrary &) = delete;

    const std::u16string &fileName() const { return m_fileName; }
    // The path the library was opened from (empty when it was not found).
    const std::string &loadedPath() const { return m_loadedPath; }
    bool loaded() const { return m_table != nullptr; }
    const KivoLangpackTable *table() const { return m_table; }

    // Readers on any thread see either the old or the new lists, whole.
    std::shared_ptr<const Languages> languages() const;
    void setLanguages(std::vector<std::u16string> names, std::vector<std::uint16_t> langIds);

private:
    friend bool loadResourceLibrary(const std::u16string &fileName);
    std::u16string m_fileName;
    std::string m_loadedPath;
    void *m_module;
    const KivoLangpackTable *m_table;
    std::shared_ptr<const Languages> m_languages;
};

// The current holder, or null before loadResourceLibrary and after unloadResourceLibrary.
ResourceLibrary *resourceLibrary();

// Loads the library (a new holder replaces any previous one; the holder stays even when loading
// fails). An empty name means the program itself; a bare file name is looked for in the
// program's own folder first, then where the dynamic loader searches. True when it was loaded.
bool loadResourceLibrary(const std::u16string &fileName);
// Frees the library and deletes the holder; no text, icon or image can be loaded afterwards.
void unloadResourceLibrary();

// The file name start-up passes.
extern const char16_t kLangpackFileName[];

// The text of an id in the first preferred language that has it, pointing into the library
// (valid while it is loaded), or to an empty text when the id is not found or no library is
// loaded. Nothing is logged for an unknown id.
const char16_t *loadResourceString(unsigned id);
// The same text in UTF-8 (for toolkit calls that take UTF-8).
std::string loadResourceStringUtf8(unsigned id);
// The text of an id in one language only (no fall-back); empty when that language lacks it.
const char16_t *loadResourceStringForLanguage(unsigned id, std::uint16_t langId);

// Fills a message text: %1 .. %99 take the inserts in order, %% gives %, %n a line break, %r a
// carriage return, %t a tab, %b a blank, %. and %! the character itself, %0 ends the text. False
// (and an empty result) for an empty text, an insert number without a value, or a malformed
// escape.
bool formatMessageText(const std::u16string &text, const std::vector<std::u16string> &inserts,
                       std::u16string &result);

// One insert value as text: wide and UTF-8 texts as they are, numbers in decimal.
inline std::u16string resourceInsert(const std::u16string &value) { return value; }
inline std::u16string resourceInsert(const char16_t *value) { return value ? value : u""; }
std::u16string resourceInsert(const std::string &value);
std::u16string resourceInsert(const char *value);
template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
std::u16string resourceInsert(T value)
{
    std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

// The text of an id filled with the inserts; empty without a library, for an unknown id or when
// formatting fails.
std::u16string formatResourceStringList(unsigned id, const std::vector<std::u16string> &inserts);
template <typename... Args>
std::u16string formatResourceString(unsigned id, const Args &...inserts)
{
    return formatResourceStringList(id, std::vector<std::u16string>{resourceInsert(inserts)...});
}

// The PNG bytes of an image id (English images serve every language), or false when there is
// no such image or no library.
bool loadResourceImageData(unsigned id, const unsigned char *&data, std::size_t &size);

// The PNG bytes of an icon group at a size: with width and height -1 the standard icon size
// (32); otherwise the image of exactly that size, else the smallest larger one, else the
// largest. False when the group does not exist or no library is loaded.
bool loadResourceIconData(unsigned groupId, int width, int height, const unsigned char *&data,
                          std::size_t &size, int *actualWidth = nullptr,
                          int *actualHeight = nullptr);

// The standard icon size.
constexpr int kStandardIconSize = 32;
