#include "setupaid/setupaid.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <climits>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/shellfolder.h"

#define SETUPAID_EXPORT __attribute__((visibility("default")))

namespace {

const unsigned kInstallMessageInfo = 0x04000000;
const unsigned kErrorInstallFailure = 1603;
const unsigned kErrorMoreData = 234;
// A property value is read into this many bytes, its terminating zero included; a longer value
// does not fit and reads as missing.
const unsigned kPropertyBuffer = 260;
const std::size_t kMessageLimit = 1024;

const char kDefaultDisplayName[] = "Kivo Sync";
const char kDefaultCodeName[] = "kivosync";

// The settings carried forward, in the order they are looked at.
const char *const kCarriedProperties[] = {"PROXYTYPE", "PROXY", "PROXYPACURL", "PROXYAUTHTYPE",
                                          "PROXYUSER", "PROXYDOMAIN", "PROXYPASS", "FORCEDLANG"};

void logInstallMessage(SetupSession *session, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void logInstallMessage(SetupSession *session, const char *format, ...)
{
    if (!session || !session->ops || !session->ops->processMessage)
        return;
    char text[kMessageLimit];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0)
        return;
    session->ops->processMessage(session, kInstallMessageInfo, text);
}

std::string getMsiProperty(SetupSession *session, const char *name)
{
    if (!session || !session->ops || !session->ops->getProperty)
        return std::string();
    char buffer[kPropertyBuffer];
    unsigned size = kPropertyBuffer;
    if (session->ops->getProperty(session, name, buffer, &size) != 0)
        return std::string();
    buffer[kPropertyBuffer - 1] = '\0';
    return std::string(buffer);
}

std::string getProductName(SetupSession *session)
{
    std::string name = getMsiProperty(session, "ProductName");
    if (name.empty()) {
        logInstallMessage(session, "ERROR: Failed to determine app name");
        return kDefaultDisplayName;
    }
    return name;
}

std::string getInstallRegPath(SetupSession *session)
{
    std::string path = getMsiProperty(session, "InstallRegPath");
    if (path.empty()) {
        logInstallMessage(session, "ERROR: Failed to determine install reg path");
        return kDefaultCodeName;
    }
    return path;
}

// A name that is used as one file name: no folder separators, not "." or "..".
bool isPlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// ---- Uninstall ----

// The client's sidebar entry of the file manager (its Links shortcut here): the GTK bookmarks
// file; the entry is the line labelled with the display name.
std::string linksShortcutPath()
{
    std::string config = platform::userFolder(platform::UserFolder::Config);
    return config.empty() ? std::string() : config + "/gtk-3.0/bookmarks";
}

// The start-at-login entry the client writes: autostart/<short name>.desktop.
std::string startupShortcutPath(const std::string &shortName)
{
    std::string config = platform::userFolder(platform::UserFolder::Config);
    if (config.empty() || !isPlainName(shortName))
        return std::string();
    return config + "/autostart/" + shortName + ".desktop";
}

void removeShortcut(SetupSession *session, const std::string &path)
{
    struct stat st;
    if (path.empty()) {
        logInstallMessage(session, "Failed to determine shortcut path");
    } else if (::lstat(path.c_str(), &st) != 0) {
        logInstallMessage(session, "Shortcut not found %s", path.c_str());
    } else if (::unlink(path.c_str()) == 0) {
        logInstallMessage(session, "Removed shortcut %s", path.c_str());
    } else {
        logInstallMessage(session, "Failed to cleanup shortcut %s error %d", path.c_str(), errno);
    }
}

// Drops the bookmark lines ("<address> <label>") labelled with the name; the others stay as they
// were. Written through a temporary file and a rename.
void removeBookmark(SetupSession *session, const std::string &path, const std::string &label)
{
    if (path.empty()) {
        logInstallMessage(session, "Failed to determine shortcut path");
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        logInstallMessage(session, "Shortcut not found %s", path.c_str());
        return;
    }
    std::string kept, line;
    bool found = false;
    const std::string suffix = " " + label;
    while (std::getline(in, line)) {
        std::size_t space = line.find(' ');
        if (space != std::string::npos && line.compare(space, std::string::npos, suffix) == 0) {
            found = true;
            continue;
        }
        kept += line + "\n";
    }
    in.close();
    if (!found) {
        logInstallMessage(session, "Shortcut not found %s", path.c_str());
        return;
    }
    const std::string temporary = path + ".setupaid";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << kept;
    out.close();
    if (!out || ::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        logInstallMessage(session, "Failed to cleanup shortcut %s error %d", path.c_str(), error);
        return;
    }
    logInstallMessage(session, "Removed shortcut %s", path.c_str());
}

void removePreferencesKey(SetupSession *session)
{
    std::string codeName = getInstallRegPath(session);
    std::u16string key = u"SOFTWARE\\";
    for (unsigned char c : codeName)
        key.push_back(char16_t(c));
    platform::DWORD result = platform::SHDeleteKeyW(platform::HKEY_CURRENT_USER, key.c_str());
    if (result != 0)
        logInstallMessage(session, "Failed to remove preferences from registry - err %d",
                          int(result));
}

// ---- CloseRunningInstances ----

struct Process
{
    int pid;
    std::string exe;
};

std::string baseName(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program file a process runs, as the kernel records it (a replaced file reads as
// "<path> (deleted)"); empty when it cannot be read (another user's process, a zombie).
std::string processExe(int pid)
{
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/%d/exe", pid);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    if (n <= 0)
        return std::string();
    std::string exe(target, std::size_t(n));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

// Whether the process may be acted on: root (a whole-machine installation) may act on every
// process; anyone else only on their own.
bool mayActOn(int pid)
{
    if (::geteuid() == 0)
        return true;
    char dir[64];
    std::snprintf(dir, sizeof(dir), "/proc/%d", pid);
    struct stat st;
    return ::stat(dir, &st) == 0 && st.st_uid == ::getuid();
}

// The processes that run exactly the installed program file, in /proc's order. A process that
// merely has the same name, or runs another copy of the program, does not match.
std::vector<Process> findInstances(const std::string &program)
{
    std::vector<Process> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    const int self = int(::getpid());
    while (struct dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0 || pid == self)
            continue;
        if (!mayActOn(int(pid)))
            continue;
        std::string exe = processExe(int(pid));
        if (!exe.empty() && exe == program)
            found.push_back({int(pid), exe});
    }
    ::closedir(proc);
    return found;
}

bool stillRuns(int pid, const std::string &program)
{
    return processExe(pid) == program;
}

// Waits until none of the processes runs the program any more, or the time is up.
void waitForEnd(const std::vector<int> &pids, const std::string &program, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        bool any = false;
        for (int pid : pids)
            any = any || stillRuns(pid, program);
        if (!any || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Asks every instance to close (SIGTERM: the client's orderly exit); true when one was asked.
bool askInstancesToClose(SetupSession *session, const std::string &program,
                         std::vector<int> &asked)
{
    std::vector<Process> instances = findInstances(program);
    if (instances.empty()) {
        logInstallMessage(session, "No running instances found");
        return false;
    }
    for (const Process &p : instances) {
        logInstallMessage(session, "Asking process %d to close", p.pid);
        if (::kill(p.pid, SIGTERM) == 0)
            asked.push_back(p.pid);
    }
    return !asked.empty();
}

// Ends what is still running, on a fresh look, so that what closed on request is not seen.
bool killInstances(SetupSession *session, const std::string &program)
{
    bool killed = false;
    for (const Process &p : findInstances(program)) {
        const std::string name = baseName(p.exe);
        logInstallMessage(session, "Found process to kill %s - %d", name.c_str(), p.pid);
        logInstallMessage(session, "Killing %s", name.c_str());
        if (::kill(p.pid, SIGKILL) != 0) {
            logInstallMessage(session, "Failed to open kill target %s (%d)", name.c_str(), p.pid);
            continue;
        }
        killed = true;
        waitForEnd({p.pid}, program, 2000);
    }
    return killed;
}

// The installed program file: the ProgramPath property, else /usr/bin/<name>; the path as the
// kernel would record it (links resolved).
std::string installedProgram(SetupSession *session, const std::string &name)
{
    std::string path = getMsiProperty(session, "ProgramPath");
    if (path.empty())
        path = "/usr/bin/" + name;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved))
        return resolved;
    return path;
}

}  // namespace

extern "C" {

SETUPAID_EXPORT unsigned SetProperties(SetupSession *session)
{
    for (const char *name : kCarriedProperties) {
        if (!getMsiProperty(session, name).empty())
            continue;
        std::string remembered = getMsiProperty(session, (std::string(name) + "REG").c_str());
        if (!remembered.empty() && session->ops->setProperty)
            session->ops->setProperty(session, name, remembered.c_str());
    }
    return 0;
}

SETUPAID_EXPORT unsigned Uninstall(SetupSession *session)
{
    try {
        removeBookmark(session, linksShortcutPath(), getProductName(session));
        std::string shortName = getMsiProperty(session, "ShortAppName");
        if (shortName.empty())
            shortName = kDefaultCodeName;
        removeShortcut(session, startupShortcutPath(shortName));
        removePreferencesKey(session);
        logInstallMessage(session, "Cleanup complete");
    } catch (...) {
    }
    return 0;
}

SETUPAID_EXPORT unsigned CloseRunningInstances(SetupSession *session)
{
    std::string name = getMsiProperty(session, "ShortAppName");
    if (name.empty())
        name = getMsiProperty(session, "CustomActionData");
    if (name.empty()) {
        logInstallMessage(session, "CloseRunningInstances - missing app name");
        return kErrorInstallFailure;
    }
    logInstallMessage(session, "CloseRunningInstances of %s", name.c_str());
    const std::string program = installedProgram(session, name);
    std::vector<int> asked;
    if (askInstancesToClose(session, program, asked)) {
        // The client's exit road gets its time; a client that has ended is not waited for.
        waitForEnd(asked, program, 3000);
        killInstances(session, program);
    }
    return 0;
}

}  // extern "C"
