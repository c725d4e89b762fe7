/*
 * Resolves library and function names against a fixed list and the export table. A handle from
 * LoadLibraryW is the address of a kLibraries entry, whose name GetProcAddress then compares with
 * the table. Hidden exports live in a mutex-guarded set keyed "library!function", with an atomic
 * flag that spares lookups the lock while the set is empty.
 */
#include "platform/module.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/exports.h"

namespace platform {

struct Library
{
    const char *name;
};

namespace {
Library kLibraries[] = {{"kernel32"}, {"ntdll"},   {"ws2_32"},
                        {"iphlpapi"}, {"dbghelp"}, {"winhttp"}};

std::mutex g_hiddenMutex;
std::set<std::string> &hidden()
{
    // Allocated once and not destroyed, so lookups made during program exit still find a valid
    // set.
    static std::set<std::string> *s = new std::set<std::string>;
    return *s;
}
std::atomic<bool> g_anyHidden{false};
std::atomic<unsigned long> g_lookups{0};

std::string baseName(const char *name)
{
    std::string s;
    for (const char *p = name; *p; ++p)
        s += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    // "KERNEL32.DLL" becomes "kernel32"; a bare ".dll" is left alone.
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".dll") == 0)
        s.resize(s.size() - 4);
    return s;
}
}  // namespace

HMODULE LoadLibraryW(const char16_t *wide)
{
    std::string name;
    for (const char16_t *p = wide; p && *p; ++p) {
        // Narrowing would otherwise alias names: U+016B would turn into 'k'.
        if (*p > 0x7f) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        name += static_cast<char>(*p);
    }
    name = baseName(name.c_str());
    for (Library &lib : kLibraries)
        if (name == lib.name)
            return &lib;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

void *GetProcAddress(HMODULE library, const char *name)
{
    ++g_lookups;
    if (!library || !name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (g_anyHidden.load()) {
        std::lock_guard<std::mutex> lock(g_hiddenMutex);
        if (hidden().count(std::string(library->name) + "!" + name)) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
    }
    // An entry with a null library ends the table. Function names are compared case-sensitively.
    for (const Export *e = exportTable(); e->library; ++e)
        if (baseName(e->library) == library->name && std::strcmp(e->name, name) == 0)
            return e->function;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

void setExportHidden(const char *library, const char *name, bool hide)
{
    std::lock_guard<std::mutex> lock(g_hiddenMutex);
    std::string key = baseName(library) + "!" + name;
    if (hide)
        hidden().insert(key);
    else
        hidden().erase(key);
    // Updated under the lock, so the flag matches the set when concurrent calls finish.
    g_anyHidden = !hidden().empty();
}

unsigned long procLookups()
{
    return g_lookups.load();
}

}  // namespace platform
