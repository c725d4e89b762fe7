/*
 * Serves strings, images and icons from a table that a shared library exports as data.
 * loadResourceLibrary opens the library, checks its table and puts a holder in one process-wide
 * pointer; the lookup functions take the holder from there and search the table in place. Text
 * lookups follow the holder's language list, and formatResourceStringList then fills in the
 * inserts. Text and images that are found lie in the library's own memory, so their pointers must
 * not be used after the next load or unload. Without a usable table, text comes back empty and
 * image lookups return false.
 */
#include "app/core/resource_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "ostrel/string.h"
#include "resources/langpack_format.h"

const char16_t kLangpackFileName[] = u"liblangpack.so";

namespace {

std::atomic<ResourceLibrary *> g_library{nullptr};

const char16_t kEmpty[] = u"";

// LANGIDs tried before selectUILanguages has run: the invariant name, then English.
const std::uint16_t kDefaultLangIds[] = {127, 9};

std::string programFolder()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    std::string path(buf, (size_t)n);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

const KivoLangpackTable *tableOf(void *module)
{
    if (!module)
        return nullptr;
    void *symbol = ::dlsym(module, KIVO_LANGPACK_SYMBOL);
    if (!symbol)
        return nullptr;
    const KivoLangpackTable *table = static_cast<const KivoLangpackTable *>(symbol);
    // Magic and version are checked before any other field, because the rest of the layout is
    // known only for this version.
    if (table->magic != KIVO_LANGPACK_MAGIC || table->version != KIVO_LANGPACK_VERSION)
        return nullptr;
    return table;
}

// The entry of an id in one language's block, or null.
const char16_t *findString(const KivoLangpackTable *table, std::uint16_t langId, unsigned id)
{
    // Strings are grouped in blocks of 16, numbered from 1: id 37 lies in block 3 at index 5.
    unsigned blockId = id / 16 + 1;
    unsigned index = id % 16;
    for (std::uint32_t b = 0; b < table->stringBlockCount; ++b) {
        const KivoLangpackStringBlock &block = table->stringBlocks[b];
        if (block.langId != langId || block.blockId != blockId)
            continue;
        // Skip the entries before ours, never reading past the block's end.
        std::uint32_t pos = 0;
        for (unsigned i = 0; i < index; ++i) {
            if (pos >= block.units)
                return nullptr;
            // An entry is a length followed by that many units, so an unused id still takes one
            // unit, a length of 0.
            pos += 1 + block.data[pos];
        }
        if (pos >= block.units)
            return nullptr;
        std::uint32_t count = block.data[pos];
        // A length of 0 means no such string, which lets the caller try the next language. The
        // second test keeps the text inside the block: at pos 10 with length 5, the block needs at
        // least 16 units. The pointer is returned without the length, so the stored text must
        // bring its own terminating zero.
        if (count == 0 || pos + 1 + count > block.units)
            return nullptr;
        return reinterpret_cast<const char16_t *>(block.data + pos + 1);
    }
    return nullptr;
}

}  // namespace

ResourceLibrary::ResourceLibrary(const std::u16string &fileName, void *module,
                                 const KivoLangpackTable *table)
    : m_fileName(fileName), m_module(module), m_table(table),
      m_languages(std::make_shared<Languages>())
{
}

ResourceLibrary::~ResourceLibrary()
{
    if (m_module)
        ::dlclose(m_module);
}

std::shared_ptr<const ResourceLibrary::Languages> ResourceLibrary::languages() const
{
    return std::atomic_load(&m_languages);
}

// Builds a new list and swaps it in whole. A reader that already holds the old list keeps it alive
// through its shared pointer and sees names and langIds from the same call.
void ResourceLibrary::setLanguages(std::vector<std::u16string> names,
                                   std::vector<std::uint16_t> langIds)
{
    auto next = std::make_shared<Languages>();
    next->names = std::move(names);
    next->langIds = std::move(langIds);
    std::atomic_store(&m_languages, std::shared_ptr<const Languages>(std::move(next)));
}

ResourceLibrary *resourceLibrary()
{
    return g_library.load();
}

bool loadResourceLibrary(const std::u16string &fileName)
{
    std::string name = Ostrel::toUtf8(fileName);
    void *module = nullptr;
    std::string loadedPath;
    // RTLD_LOCAL and no code in the library: opening it runs nothing of ours.
    const int flags = RTLD_NOW | RTLD_LOCAL;
    if (name.empty()) {
        module = ::dlopen(nullptr, flags);
        loadedPath = "/proc/self/exe";
    } else if (name.find('/') != std::string::npos) {
        module = ::dlopen(name.c_str(), flags);
        loadedPath = name;
    } else {
        std::string folder = programFolder();
        if (!folder.empty()) {
            std::string beside = folder + "/" + name;
            // The copy beside the program comes first; if it is missing or cannot be opened, the
            // bare name goes to the loader's own search.
            if (::access(beside.c_str(), R_OK) == 0) {
                module = ::dlopen(beside.c_str(), flags);
                loadedPath = beside;
            }
        }
        if (!module) {
            module = ::dlopen(name.c_str(), flags);
            loadedPath = name;
        }
    }
    const KivoLangpackTable *table = tableOf(module);
    if (!table && module) {
        ::dlclose(module);
        module = nullptr;
    }
    // A holder is made even when no table was found: it records the file name, and the lookups see
    // its null table and answer empty.
    ResourceLibrary *holder = new ResourceLibrary(fileName, module, table);
    if (table)
        holder->m_loadedPath = loadedPath;
    // The new holder is in place before the old one is deleted and its module closed, so g_library
    // does not point at a deleted holder. A failed load replaces the previous library as well.
    delete g_library.exchange(holder);
    return table != nullptr;
}

void unloadResourceLibrary()
{
    delete g_library.exchange(nullptr);
}

const char16_t *loadResourceStringForLanguage(unsigned id, std::uint16_t langId)
{
    ResourceLibrary *lib = resourceLibrary();
    if (!lib || !lib->table())
        return kEmpty;
    const char16_t *text = findString(lib->table(), langId, id);
    return text ? text : kEmpty;
}

const char16_t *loadResourceString(unsigned id)
{
    ResourceLibrary *lib = resourceLibrary();
    if (!lib || !lib->table())
        return kEmpty;
    std::shared_ptr<const ResourceLibrary::Languages> langs = lib->languages();
    // The defaults apply only while no languages are set. Once a list is there, an id missing from
    // all its languages gives empty text, without a try at the defaults.
    if (langs->langIds.empty()) {
        for (std::uint16_t langId : kDefaultLangIds)
            if (const char16_t *text = findString(lib->table(), langId, id))
                return text;
        return kEmpty;
    }
    for (std::uint16_t langId : langs->langIds)
        if (const char16_t *text = findString(lib->table(), langId, id))
            return text;
    return kEmpty;
}

std::string loadResourceStringUtf8(unsigned id)
{
    return Ostrel::toUtf8(std::u16string(loadResourceString(id)));
}

std::u16string resourceInsert(const std::string &value)
{
    return Ostrel::toUtf16(value);
}

std::u16string resourceInsert(const char *value)
{
    return value ? Ostrel::toUtf16(std::string(value)) : std::u16string();
}

// Expands the % sequences in one pass: "%1 of %2%%" with "3" and "10" gives "3 of 10%". Inserts
// are copied without being scanned, so a % inside them stays. The result is cleared first and
// remains empty on failure, so it must not be the same string as text or an insert.
bool formatMessageText(const std::u16string &text, const std::vector<std::u16string> &inserts,
                       std::u16string &result)
{
    result.clear();
    if (text.empty())
        return false;
    std::u16string out;
    out.reserve(text.size() + 32);
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c != u'%') {
            out += c;
            continue;
        }
        if (i + 1 >= text.size())
            return false;  // a lone % at the end
        char16_t e = text[++i];
        if (e >= u'1' && e <= u'9') {
            unsigned n = e - u'0';
            // Up to two digits belong to the number: "%10" is the tenth insert, not the first
            // followed by a 0. A number beyond the list fails the whole message.
            if (i + 1 < text.size() && text[i + 1] >= u'0' && text[i + 1] <= u'9') {
                n = n * 10 + (text[i + 1] - u'0');
                ++i;
            }
            if (n > inserts.size())
                return false;
            out += inserts[n - 1];
            continue;
        }
        switch (e) {
        // Ends the message here; whatever follows %0 is dropped.
        case u'0':
            result = out;
            return true;
        case u'n':
            out += u'\n';
            break;
        case u'r':
            out += u'\r';
            break;
        case u't':
            out += u'\t';
            break;
        case u'b':
            out += u' ';
            break;
        case u'%':
        case u'.':
        case u'!':
        case u' ':
            out += e;
            break;
        default:
            // Any other character after % stands for itself.
            out += e;
            break;
        }
    }
    result = out;
    return true;
}

std::u16string formatResourceStringList(unsigned id, const std::vector<std::u16string> &inserts)
{
    if (!resourceLibrary())
        return std::u16string();
    std::u16string result;
    if (!formatMessageText(loadResourceString(id), inserts, result))
        return std::u16string();
    return result;
}

bool loadResourceImageData(unsigned id, const unsigned char *&data, std::size_t &size)
{
    ResourceLibrary *lib = resourceLibrary();
    if (!lib || !lib->table())
        return false;
    const KivoLangpackTable *table = lib->table();
    // Asked for as US English; the English images (language 9) answer, as any other would.
    const KivoLangpackImage *best = nullptr;
    for (std::uint32_t i = 0; i < table->imageCount; ++i) {
        const KivoLangpackImage &image = table->images[i];
        if (image.id != id)
            continue;
        if (image.langId == 1033) {
            best = &image;
            break;
        }
        // Without a 1033 image, the first match stands until one in language 9 replaces it: images
        // in languages 7, 12 and 9 give the one in 9.
        if (!best || (image.langId == 9 && best->langId != 9))
            best = &image;
    }
    if (!best)
        return false;
    data = best->png;
    size = best->size;
    return true;
}

bool loadResourceIconData(unsigned groupId, int width, int height, const unsigned char *&data,
                          std::size_t &size, int *actualWidth, int *actualHeight)
{
    ResourceLibrary *lib = resourceLibrary();
    if (!lib || !lib->table())
        return false;
    // A negative size is open: both negative mean the standard size, one negative takes the
    // other's value and asks for a square.
    if (width < 0 && height < 0)
        width = height = kStandardIconSize;
    else if (width < 0)
        width = height;
    else if (height < 0)
        height = width;
    const KivoLangpackTable *table = lib->table();
    const KivoLangpackIconImage *exact = nullptr, *larger = nullptr, *largest = nullptr;
    for (std::uint32_t i = 0; i < table->iconImageCount; ++i) {
        const KivoLangpackIconImage &icon = table->iconImages[i];
        if (icon.groupId != groupId)
            continue;
        if (icon.width == width && icon.height == height)
            exact = &icon;
        // Of the icons covering the request the narrowest wins, and on equal width the first. With
        // 16, 32 and 48 square, a request for 24 gives 32, and one for 64 falls back to the
        // widest, 48.
        if (icon.width >= width && icon.height >= height &&
            (!larger || icon.width < larger->width))
            larger = &icon;
        if (!largest || icon.width > largest->width)
            largest = &icon;
    }
    const KivoLangpackIconImage *chosen = exact ? exact : larger ? larger : largest;
    if (!chosen)
        return false;
    data = chosen->png;
    size = chosen->size;
    if (actualWidth)
        *actualWidth = chosen->width;
    if (actualHeight)
        *actualHeight = chosen->height;
    return true;
}
