/*
 * Works out the program's names and folders, keeps its autostart entry, and starts other programs
 * to show addresses, files and folders. The names build on one another: the executable's path
 * gives the code name, that gives the registry path, and the machine values found there give the
 * application and company names. g_mutex guards the name caches, the launcher and the table of
 * optional functions; it is not recursive, so the name lookups release it before they call each
 * other. Programs start through launchDetached or runAndWait, unless setLauncher has put a
 * function in their place.
 */
#include "app/core/os_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/core/preferences.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "platform/module.h"
#include "sync/services/fs_utils.h"

#ifndef KIVO_CLIENT_VERSION
#define KIVO_CLIENT_VERSION ""
#endif

namespace OSUtils {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:util");

// Held briefly around the shared values below. A function that holds it must not call getCodeName
// or the other name getters, which lock it themselves.
std::mutex g_mutex;
std::u16string g_codeName;
std::u16string g_appName, g_shortAppName, g_companyName;
Launcher g_launcher;

std::string programPath()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length. An empty result means that the path is unknown.
    if (n <= 0)
        return std::string();
    return std::string(buf, (size_t)n);
}

std::string homeFolder()
{
    const char *home = std::getenv("HOME");
    return home ? home : "";
}

std::string xdgFolder(const char *variable, const char *fallbackBelowHome)
{
    const char *value = std::getenv(variable);
    // A relative value is passed over as if the variable were unset. With XDG_CONFIG_HOME unset
    // and HOME at /home/u, the fallback ".config" gives /home/u/.config; without HOME the result
    // is empty.
    if (value && value[0] == '/')
        return value;
    std::string home = homeFolder();
    if (home.empty())
        return std::string();
    return home + "/" + fallbackBelowHome;
}

// The machine key's name value, or its fall-back; cached once not empty.
std::u16string cachedName(std::u16string &cache, const char16_t *valueName,
                          const char16_t *fallbackForKivosync, bool always)
{
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (!cache.empty())
            return cache;
    }
    // Read without the lock, because readMachineAppValue needs the code name and getCodeName takes
    // the same mutex. Two threads may both get here on first use; each then stores what it read.
    std::u16string name = readMachineAppValue(valueName);
    // Under another code name a missing value stays empty, unless always is set as it is for the
    // company name. An empty name is not cached, so the next call reads the machine key again.
    if (name.empty() && (always || getCodeName() == u"kivosync"))
        name = fallbackForKivosync;
    if (!name.empty()) {
        std::lock_guard<std::mutex> guard(g_mutex);
        cache = name;
    }
    return name;
}

// Characters a desktop entry's Exec value must escape inside double quotes.
std::string quoteExecArgument(const std::string &arg)
{
    std::string out = "\"";
    for (char c : arg) {
        // Two layers are undone when the entry is read, first the string escapes and then the
        // quoting. A "$" is therefore written as two backslashes and "$": the first layer leaves
        // one backslash, the second the plain character.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += "\\\\";
        // A single percent sign begins a field code in Exec, so it is doubled: "50%" is written as
        // "50%%".
        if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

// A desktop entry's plain string value, with the escapes of its string type.
std::string desktopStringValue(const std::string &value)
{
    std::string out;
    for (char c : value) {
        // A raw line break would end the value and let the rest of it be read as a line of its
        // own, so control characters with an escape are written as two visible characters.
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool writeFileAtomically(const std::string &path, const std::string &content)
{
    // Written beside the target, so that the rename stays within one file system and replaces the
    // old file in one step; a reader finds the old content or the new, not half of it. The inner
    // block closes the stream before the rename.
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << content;
        if (!out.flush())
            return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool hasControlCharacters(const std::string &text)
{
    // Compared as unsigned: as a signed char the UTF-8 byte 0xC3 would be -61, below 0x20, and
    // text with accented letters would count as having control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// The argument array of argv, made before fork: the child of a threaded process may only make
// async-signal-safe calls.
std::vector<char *> argumentArray(const std::vector<std::string> &argv)
{
    // The pointers lead into argv's own strings, so argv must outlive the array and stay unchanged
    // until the exec. The closing null is how execvp finds the end.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// In a child process: standard streams to /dev/null, then the program with its arguments as
// they are (no shell). Returns only when the program could not be started.
void execWithoutInput(char *const *args)
{
    // If /dev/null cannot be opened, the program still starts, with the streams it inherited.
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
    }
    ::execvp(args[0], args);
}

// Runs argv and waits (bounded) for its exit status; true on status 0.
bool runAndWait(const std::vector<std::string> &argv, int timeoutMs)
{
    if (argv.empty())
        return false;
    std::vector<char *> args = argumentArray(argv);
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Comes back only on failure. _exit then ends the child without running the parent's exit
        // handlers or flushing its copied buffers, and status 127 makes the caller see a failure.
        execWithoutInput(args.data());
        ::_exit(127);
    }
    // The steady clock keeps the limit right when the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Any error but an interrupted call means that the exit status cannot be had, which counts
        // as failure.
        if (r < 0 && errno != EINTR)
            return false;
        // Past the limit the child is killed and then waited for without a bound, so that it does
        // not remain as a zombie.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::u16string codeNameFromPath(const std::string &path)
{
    // The ending is cut off first, then the folders: "/usr/bin/kivosync.bin" becomes
    // "/usr/bin/kivosync" and then "kivosync".
    std::string cut = path;
    size_t dot = cut.rfind('.');
    if (dot != std::string::npos)
        cut.resize(dot);
    size_t slash = cut.rfind('/');
    return Ostrel::toUtf16(slash == std::string::npos ? cut : cut.substr(slash + 1));
}

std::u16string getCodeName()
{
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (!g_codeName.empty())
            return g_codeName;
    }
    std::string path = programPath();
    if (path.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Failed to determine code name";
        // The fallback is not cached, so a later call tries the path again.
        return u"kivosync";
    }
    std::u16string name = codeNameFromPath(path);
    std::lock_guard<std::mutex> guard(g_mutex);
    g_codeName = name;
    return g_codeName;
}

void setCodeName(const std::u16string &codeName)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    // The other names were read under the old code name's registry path, so they are dropped in
    // the same locked step. An empty code name makes the next getCodeName work it out from the
    // executable again.
    g_codeName = codeName;
    g_appName.clear();
    g_shortAppName.clear();
    g_companyName.clear();
}

void resetNameCaches()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_appName.clear();
    g_shortAppName.clear();
    g_companyName.clear();
}

std::u16string readMachineAppValue(const std::u16string &name)
{
    Preferences prefs;
    if (!prefs.open(getAppRegistryPath(), false, platform::HKEY_LOCAL_MACHINE, true, true))
        return std::u16string();
    return prefs.getString(name);
}

std::u16string getAppName()
{
    return cachedName(g_appName, u"AppName", u"Kivo Sync", false);
}

std::u16string getShortAppName()
{
    return cachedName(g_shortAppName, u"ShortAppName", u"kivosync", false);
}

std::u16string getCompanyName()
{
    return cachedName(g_companyName, u"CompanyName", u"Kivo", true);
}

std::u16string getAppRegistryPath()
{
    return u"SOFTWARE\\" + getCodeName();
}

std::u16string getConfigRegistryPath()
{
    return getAppRegistryPath() + u"\\config";
}

std::string getDataDirectory()
{
    std::string base = xdgFolder("XDG_DATA_HOME", ".local/share");
    std::string dir = base + "/" + Ostrel::toUtf8(getShortAppName());
    // Mode 0700 keeps other users out of the folder. A failure is only logged and the path is
    // returned all the same, so callers find out when they use it.
    if (!Sync::exists(dir) && !Sync::mkdir_p(dir, 0700)) {
        OSTREL_LOG_INFO(g_log) << "Failed to create data directory " << dir << " - " << errno;
    }
    return dir + "/";
}

Sync::SoftwareVersion getProductVersionFromResource()
{
    static const Sync::SoftwareVersion version = [] {
        Sync::SoftwareVersion v;
        v.parse(KIVO_CLIENT_VERSION);
        return v;
    }();
    return version;
}

std::u16string getVersionText()
{
    Sync::SoftwareVersion v = getProductVersionFromResource();
    // With all three numbers at zero there is no version to show, and the time this file was
    // compiled stands in for it.
    if (v.major > 0 || v.minor > 0 || v.build > 0)
        return Ostrel::toUtf16(v.toString());
    return Ostrel::toUtf16(std::string("(built ") + __DATE__ + " " + __TIME__ + ")");
}

bool isVistaOrLater()
{
    return true;
}

bool isWow64()
{
    return false;
}

bool isAdmin()
{
    return ::geteuid() == 0;
}

bool canElevate()
{
    return false;
}

std::string getStartupShortcutPath()
{
    std::string config = xdgFolder("XDG_CONFIG_HOME", ".config");
    std::string name = Ostrel::toUtf8(getShortAppName());
    if (config.empty() || name.empty())
        return std::string();
    return config + "/autostart/" + name + ".desktop";
}

bool hasStartupShortcut()
{
    std::string path = getStartupShortcutPath();
    if (path.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Failed to determine shortcut path";
        return false;
    }
    return Sync::exists(path);
}

bool createShellLink(const std::string &linkPath, const std::string &target)
{
    struct stat st;
    bool folder = ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::string name = Ostrel::toUtf8(getAppName());
    // The last part of the target's path serves as the name. Without a slash, rfind's npos plus 1
    // wraps to 0 and the whole target is taken.
    if (name.empty())
        name = target.substr(target.rfind('/') + 1);
    std::string entry = "[Desktop Entry]\n";
    if (folder)
        entry += "Type=Link\nURL=" + fileUrl(target) + "\n";
    else
        // TryExec: once the program is removed, desktops pass over the entry instead of trying
        // to start what is no longer there.
        entry += "Type=Application\nTryExec=" + desktopStringValue(target) +
                 "\nExec=" + quoteExecArgument(target) + "\n";
    entry += "Name=" + name + "\nTerminal=false\n";
    // The folder may not exist yet, as with autostart for a new user. A link directly below "/"
    // has no folder to create.
    size_t slash = linkPath.rfind('/');
    if (slash != std::string::npos && slash > 0)
        Sync::mkdir_p(linkPath.substr(0, slash), 0700);
    if (!writeFileAtomically(linkPath, entry)) {
        OSTREL_LOG_WARNING(g_log) << "Failed to create shortcut " << linkPath << ", error "
                                  << errno;
        return false;
    }
    return true;
}

bool createShortcut()
{
    std::string path = getStartupShortcutPath();
    if (path.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Failed to determine shortcut path";
        return false;
    }
    // An entry that is already there is left as it stands and counts as success.
    if (Sync::exists(path))
        return true;
    std::string program = programPath();
    if (program.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Failed to get module file name";
        return false;
    }
    return createShellLink(path, program);
}

bool removeStartupShortcut()
{
    std::string path = getStartupShortcutPath();
    if (path.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Failed to determine shortcut path";
        return false;
    }
    // Nothing to remove is reported as false, just like a failed removal; only the log tells them
    // apart.
    if (!Sync::exists(path)) {
        OSTREL_LOG_INFO(g_log) << "Shortcut not found - " << path;
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        OSTREL_LOG_WARNING(g_log) << "Failed to cleanup shortcut " << path << " error:" << errno;
        return false;
    }
    OSTREL_LOG_INFO(g_log) << "Removed shortcut " << path;
    return true;
}

void setLauncher(const Launcher &launcher)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_launcher = launcher;
}

bool launchDetached(const std::vector<std::string> &argv)
{
    if (argv.empty())
        return false;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        // A launcher set through setLauncher decides the result alone, and no process is started
        // here. An empty one, the initial state, leads on to the fork.
        if (g_launcher)
            return g_launcher(argv);
    }
    // An exec failure in the grandchild comes back through a close-on-exec pipe.
    std::vector<char *> args = argumentArray(argv);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // Forked twice: the child leaves at once and is waited for below, while the grandchild is
    // adopted by the system, so the caller never has to collect the started program. The setsid
    // between the two takes it out of this program's session and away from its terminal.
    pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        execWithoutInput(args.data());
        // Saved before the write, which may change errno itself.
        int err = errno;
        ssize_t ignored = ::write(fds[1], &err, sizeof(err));
        (void)ignored;
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's writing end has to be closed by now, or the read below would not see the end of
    // the pipe. This wait is short, since the child exits right after its own fork.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    // Blocks until the grandchild's exec has succeeded or failed. On success the exec closes the
    // last writing end and the read gives 0 bytes; on failure it gives the error number.
    while ((n = ::read(fds[0], &err, sizeof(err))) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    // Status 1 from the child means that the second fork failed. The pipe is then empty as well,
    // so n alone would look like a success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    if (n > 0) {
        OSTREL_LOG_WARNING(g_log) << "Failed to start " << argv[0] << ": " << std::strerror(err);
        return false;
    }
    return true;
}

std::string fileUrl(const std::string &path)
{
    // Slashes stay unescaped to keep the path's parts. The path must be absolute: its leading
    // slash follows the two of the prefix and leaves the host part empty, while a relative path
    // would have its first part read as a host.
    return "file://" + Ostrel::escape(path, Ostrel::URI::unreservedChars + "/");
}

bool openUrl(const std::string &url)
{
    size_t colon = url.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    for (char &c : scheme)
        c = (char)std::tolower((unsigned char)c);
    bool web = (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0 &&
               url.size() > colon + 3;
    if (!web || hasControlCharacters(url) || url.find(' ') != std::string::npos) {
        // Only the scheme goes to the log, not the address, and not even that when control
        // characters could garble the log line.
        OSTREL_LOG_WARNING(g_log) << "Refusing to open address that is not http or https: "
                                  << (hasControlCharacters(url) ? std::string("(unprintable)")
                                                                : scheme + ":...");
        return false;
    }
    return launchDetached({"xdg-open", url});
}

// The quit command returns before the file manager has ended; a new window asked for while the
// old process still runs would go to it and be lost with it.
const char kRestartFileManagerScript[] =
    "nautilus -q\n"
    "i=0\n"
    "while [ $i -lt 50 ] && pgrep -u \"$(id -u)\" -x nautilus >/dev/null 2>&1; do\n"
    "    sleep 0.2\n"
    "    i=$((i + 1))\n"
    "done\n"
    "exec nautilus --new-window\n";

bool restartExplorer()
{
    OSTREL_LOG_INFO(g_log) << "Restarting the file manager";
    // Success means only that the shell was started. The script waits up to 50 times 0.2 seconds,
    // about 10 seconds, for the old process to end, and what happens in it is not reported back.
    if (launchDetached({"/bin/sh", "-c", kRestartFileManagerScript}))
        return true;
    OSTREL_LOG_ERROR(g_log) << "Unexpected error trying to restart the file manager";
    return false;
}

bool openFolder(const std::string &path)
{
    if (path.empty() || path[0] != '/') {
        OSTREL_LOG_WARNING(g_log) << "Refusing to open a folder that is not an absolute path";
        return false;
    }
    return launchDetached({"xdg-open", fileUrl(path)});
}

bool showFileInFolder(const std::string &path)
{
    if (path.empty() || path[0] != '/') {
        OSTREL_LOG_WARNING(g_log)
            << "OSUtils::showFileInFolder failed with error: The filepath's empty or the path is "
               "too long! The filename: "
            << path;
        return false;
    }
    std::string uri = fileUrl(path);
    // Asks the desktop's file manager over D-Bus to open the folder with the file selected. With
    // --print-reply dbus-send waits for the answer, so a missing service or an error shows in its
    // exit status.
    std::vector<std::string> showItems = {
        "dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
        "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"};
    bool shown;
    {
        std::unique_lock<std::mutex> guard(g_mutex);
        if (g_launcher) {
            // Copied and called without the lock, so that the launcher may itself use functions
            // that take g_mutex.
            Launcher launcher = g_launcher;
            guard.unlock();
            shown = launcher(showItems);
        } else {
            guard.unlock();
            // The limit lies above dbus-send's own 5000 ms reply timeout, so that it normally ends
            // by itself before it would be killed. The caller is blocked for that long at worst.
            shown = runAndWait(showItems, 6000);
        }
    }
    if (shown)
        return true;
    // When the request fails, the folder is opened without a selection. "/home/u/a.txt" gives
    // "/home/u"; for "/a.txt" the slash is at 0 and the cut would leave nothing, so "/" is used.
    size_t slash = path.rfind('/');
    std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    return openFolder(folder);
}

const OptionalApis &loadOptionalApis()
{
    // One table for the whole run, filled under the lock by the first caller; the returned
    // reference stays valid after the lock is gone.
    static OptionalApis apis;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (apis.loaded)
        return apis;
    if (platform::HMODULE winhttp = platform::LoadLibraryW(u"winhttp.dll")) {
        apis.WinHttpGetDefaultProxyConfiguration =
            platform::GetProcAddress(winhttp, "WinHttpGetDefaultProxyConfiguration");
        apis.WinHttpGetProxyForUrl = platform::GetProcAddress(winhttp, "WinHttpGetProxyForUrl");
        apis.WinHttpGetIEProxyConfigForCurrentUser =
            platform::GetProcAddress(winhttp, "WinHttpGetIEProxyConfigForCurrentUser");
        apis.WinHttpOpen = platform::GetProcAddress(winhttp, "WinHttpOpen");
        apis.WinHttpCloseHandle = platform::GetProcAddress(winhttp, "WinHttpCloseHandle");
    }
    // Set even when the library could not be loaded, so the attempt is made once and not at each
    // call. Callers must therefore check each function pointer, not this flag.
    apis.loaded = true;
    return apis;
}

}  // namespace OSUtils
