/*
 * Works out a code name from the library's own file name, rates the host process by its executable
 * name, and reads per-user settings under SOFTWARE and that code name. The plain readers open the
 * key, query one value and close the key on each call. The three badge getters instead share one
 * cached BadgeSettings object, which goes back to the registry when the code name differs, nothing
 * valid is held, or a change notification has marked the values stale. Failures come back as an
 * empty text, a default or a null key.
 */
#include "shell/ConfigUtils.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/core/ipc_pipe_name.h"
#include "platform/unicode.h"
#include "shell/ShellLog.h"

namespace kivoshell {

namespace {

const char kLogger[] = "shell:utils";

// The folder value is read into a buffer of this many UTF-16 characters, its zero included.
const size_t kFolderChars = 260;

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string baseName(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::u16string toUtf16(const std::string &text)
{
    std::u16string out;
    if (!platform::utf8ToUtf16(text.data(), text.size(), out))
        out.clear();
    return out;
}

std::string toUtf8(const std::u16string &text)
{
    std::string out;
    if (!platform::utf16ToUtf8(text.data(), text.size(), out))
        out.clear();
    return out;
}

}  // namespace

std::string codeNameOfFile(const std::string &fileName)
{
    std::string name = lower(fileName);
    if (name.compare(0, 3, "lib") == 0)
        name.erase(0, 3);
    // The search runs after "lib" is dropped, so "libshell.so" has become "shell.so", matches at 0
    // and yields no code name. Text after the match is cut too: "libabcshell.so.1" gives "abc".
    std::string::size_type at = name.find("shell.so");
    if (at == std::string::npos || at == 0) {
        KIVOSHELL_LOG(LOG_WARN, kLogger) << "Failed to determine code name";
        return std::string();
    }
    return name.substr(0, at);
}

std::string modulePath()
{
    Dl_info info;
    // The address of a function in this library makes dladdr report the library itself, not the
    // host's executable.
    if (::dladdr(reinterpret_cast<void *>(&modulePath), &info) == 0 || !info.dli_fname)
        return std::string();
    return info.dli_fname;
}

std::string moduleCodeName()
{
    return codeNameOfFile(baseName(modulePath()));
}

std::string hostExeName()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    // readlink writes no terminating zero, so the text is built from the returned length.
    return lower(baseName(std::string(buffer, static_cast<size_t>(n))));
}

int hostLevelOf(const std::string &exeName)
{
    // The file managers that show the badges, and the project's own test host. The Windows
    // installers and consent prompt that get levels 1 and 2 do not exist here.
    static const char *const shells[] = {"nautilus", "kivosyncshell-testhost"};
    // The match is exact and case-sensitive, so callers pass a lower-cased name, as hostExeName
    // returns it.
    for (const char *s : shells)
        if (exeName == s)
            return HOST_SHELL;
    return HOST_REFUSED;
}

int hostLevel()
{
    return hostLevelOf(hostExeName());
}

// The caller owns the returned key and must close it.
platform::HKEY openAppKey(const std::string &codeName)
{
    platform::HKEY key = nullptr;
    std::u16string path = u"SOFTWARE\\" + toUtf16(codeName);
    if (platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, path.c_str(), 0,
                                platform::KEY_QUERY_VALUE, &key) != 0)
        return nullptr;
    return key;
}

std::string queryRegString(platform::HKEY key, const std::u16string &name, const std::string &def)
{
    platform::DWORD type = 0, size = 0;
    if (!key || platform::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != 0 ||
        size == 0 || (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ))
        return def;
    // The size is in bytes: "ab" with its zero is 6, giving 6 / 2 + 1 = 4 characters. The extra
    // zero ends a value that was stored without one.
    std::vector<char16_t> buffer(size / 2 + 1, u'\0');
    if (platform::RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                   reinterpret_cast<platform::BYTE *>(buffer.data()), &size) != 0)
        return def;
    return toUtf8(std::u16string(buffer.data()));
}

std::string readAppKeyString(const std::string &codeName, const std::u16string &name)
{
    platform::HKEY key = openAppKey(codeName);
    if (!key)
        return std::string();
    std::string value = queryRegString(key, name, std::string());
    platform::RegCloseKey(key);
    return value;
}

platform::DWORD readAppKeyDword(const std::string &codeName, const std::u16string &name,
                                platform::DWORD def)
{
    platform::HKEY key = openAppKey(codeName);
    if (!key)
        return def;
    platform::DWORD value = 0, size = sizeof value, type = 0;
    const long status = platform::RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                                   reinterpret_cast<platform::BYTE *>(&value), &size);
    platform::RegCloseKey(key);
    return status == 0 && size == sizeof value ? value : def;
}

namespace {

// The two values every decision reads, kept until the key changes. A change notification armed on
// the open key marks them stale, so the next decision reads the key again: the client program's
// changes take effect at once, without two key opens and reads per handler and item.
class BadgeSettings
{
public:
    struct Values
    {
        bool enabled = false;
        std::string folder;  // empty when badges are off or the value is unusable
        std::u16string prefix;  // folder + "/", in UTF-16 (empty with the folder)
    };

    // Returns a copy made under the lock, so a later refresh cannot change the caller's strings.
    // Two separate calls may see different settings if the key changes between them.
    Values get(const std::string &codeName)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_valid && !m_stale.load() && codeName == m_codeName)
            return m_values;
        refresh(codeName);
        return m_values;
    }

private:
    // Runs with m_mutex held by get. Until the end m_valid stays false, so an early return leaves
    // default values, meaning badges off, and the next get tries again.
    void refresh(const std::string &codeName)
    {
        const unsigned generation = ++m_generation;  // the old handle's notification is ignored
        if (m_key)
            platform::RegCloseKey(m_key);
        m_key = nullptr;
        m_valid = false;
        m_codeName = codeName;
        m_values = Values();
        platform::HKEY key = nullptr;
        std::u16string path = u"SOFTWARE\\" + toUtf16(codeName);
        // Opened here rather than through openAppKey because the watch also needs KEY_NOTIFY,
        // which that function does not request.
        if (platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, path.c_str(), 0,
                                    platform::KEY_QUERY_VALUE | platform::KEY_NOTIFY, &key) != 0)
            return;  // no key: nothing to keep; the next decision looks again
        // The order matters: clear the flag, arm the watch, then read. A change during the read
        // sets the flag again and forces another refresh; clearing it later could wipe out that
        // signal, and reading before arming could miss a change in between.
        m_stale = false;
        const bool watched =
            platform::RegArmChangeNotification(
                key, false, platform::REG_NOTIFY_CHANGE_LAST_SET | platform::REG_NOTIFY_CHANGE_NAME,
                [this, generation] {
                    // If a callback armed as generation 1 arrives after a refresh has moved the
                    // count to 2, it leaves the newer values alone.
                    if (m_generation.load() == generation)
                        m_stale = true;
                }) == 0;
        m_values = readValues(key);
        // Without a watch nothing would report a change, so the values serve this one call and are
        // not kept. With one, the key stays open until the next refresh.
        if (watched) {
            m_key = key;
            m_valid = true;
        } else {
            platform::RegCloseKey(key);
        }
    }

    static Values readValues(platform::HKEY key)
    {
        Values v;
        platform::DWORD badges = 0, size = sizeof badges, type = 0;
        v.enabled = platform::RegQueryValueExW(key, u"ShellStatusBadges", nullptr, &type,
                                               reinterpret_cast<platform::BYTE *>(&badges), &size) == 0 &&
                    size == sizeof badges && badges != 0;
        if (!v.enabled)
            return v;
        char16_t buffer[kFolderChars] = {};
        // Set again because the previous query used the same variable; the buffer is 260 * 2 = 520
        // bytes.
        size = sizeof buffer;
        const long status = platform::RegQueryValueExW(key, u"Folder", nullptr, &type,
                                                       reinterpret_cast<platform::BYTE *>(buffer), &size);
        if (status != 0 || (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ))
            return v;
        size_t length = 0;
        while (length < kFolderChars && buffer[length])
            ++length;
        // At most 259 characters plus the zero are accepted. With 260 and no zero, length reaches
        // 260 and the folder stays empty although enabled is true.
        if (length < kFolderChars) {  // else no terminating zero inside the buffer
            v.folder = toUtf8(std::u16string(buffer, length));
            // Leaves the prefix empty for an empty or unconvertible folder; a bare "/" would be a
            // prefix of every absolute path.
            if (!v.folder.empty())
                v.prefix = std::u16string(buffer, length) + u"/";
        }
        return v;
    }

    std::mutex m_mutex;
    platform::HKEY m_key = nullptr;
    bool m_valid = false;
    // Atomic, like m_generation, because the notification callback touches both without taking
    // m_mutex.
    std::atomic<bool> m_stale{true};
    std::atomic<unsigned> m_generation{0};
    std::string m_codeName;
    Values m_values;
};

BadgeSettings &badgeSettings()
{
    static BadgeSettings *settings = new BadgeSettings();  // its watch lives as long as the process
    return *settings;
}

}  // namespace

bool badgesEnabled(const std::string &codeName)
{
    return badgeSettings().get(codeName).enabled;
}

std::string badgeFolder(const std::string &codeName)
{
    return badgeSettings().get(codeName).folder;
}

std::u16string badgeFolderPrefix(const std::string &codeName)
{
    return badgeSettings().get(codeName).prefix;
}

std::string shellLogSetting(const std::string &codeName, platform::DWORD &level)
{
    level = readAppKeyDword(codeName, u"shell.log", 0);
    // Compared as signed, so 0xFFFFFFFF counts as -1 and turns logging off.
    if (static_cast<std::int32_t>(level) <= 0) {
        level = 0;
        return std::string();
    }
    std::string base;
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char *home = std::getenv("HOME");
        // The level stays positive here, so callers must also check for an empty path.
        if (!home || home[0] != '/')
            return std::string();
        base = std::string(home) + "/.local/state";
    }
    return base + "/" + codeName + "/shell.log";
}

std::u16string makePipeName(const std::string &codeName)
{
    return makeIpcPipeName(toUtf16(codeName));
}

std::u16string pipeNameForModule()
{
    return makePipeName(moduleCodeName());
}

}  // namespace kivoshell
