/*
 * Checks a downloaded package against its digest, decides whether this user may install it, and
 * starts the installer on it as a child process. The steps are separate calls: runInstaller
 * repeats neither the digest check nor the permission check, so a caller makes both first and then
 * passes on the vector from installerArguments. A detached thread waits for the child and reports
 * its result. The permission check, the runner and the command can be replaced; these overrides
 * are shared state under one mutex.
 */
#include "app/core/upgrade_install.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "ostrel/log.h"

extern char **environ;

namespace UpgradeInstall {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

// Guards the three overrides below. Callbacks are copied out under the lock and called after its
// release, so one that calls a setter here does not deadlock.
std::mutex g_mutex;
std::function<bool()> g_permission;
Runner g_runner;
std::vector<std::string> g_command;

const std::vector<std::string> &defaultCommand()
{
    static const std::vector<std::string> command{"pkexec", "apt-get", "install", "-y"};
    return command;
}

std::string lowerHex(const unsigned char *bytes, unsigned length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // High four bits first: byte 0xAF gives index 10, then 15, so "af".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

bool sameIgnoringCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for negative char values other than EOF.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// An executable of that name in one of PATH's folders.
bool onPath(const char *name)
{
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With "/usr/bin:/bin", the first pass finds the colon at 8 and takes "/usr/bin"; the next
    // starts at 9, finds none, takes the rest and ends the loop.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
        if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

bool inGroup(const char *name)
{
    struct group *entry = ::getgrnam(name);
    if (!entry)
        return false;
    // Tests the groups this process holds, not the member list in the group database, so a
    // membership added after login does not count yet.
    const gid_t wanted = entry->gr_gid;
    // Asked separately because getgroups need not include the effective group.
    if (::getegid() == wanted)
        return true;
    // A size of 0 only asks for the number of groups, which then sizes the vector.
    int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    count = ::getgroups(count, groups.data());
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] == wanted)
            return true;
    }
    return false;
}

bool spawnAndWatch(const std::vector<std::string> &argv, ExitHandler onExit)
{
    if (argv.empty())
        return false;
    // The pointers borrow argv's strings, which outlive the spawn call; the closing null marks the
    // end of the vector.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp reports a program that cannot be run as the call's own failure.
    const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        OSTREL_LOG_ERROR(g_log) << "Failed to start " << argv[0] << ": " << std::strerror(rc);
        return false;
    }
    // The thread holds its own copies of pid and onExit, since the caller may return long before
    // the child ends. Its waitpid also reaps the child, which would otherwise stay a zombie.
    std::thread([pid, onExit] {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid, &status, 0);
        } while (done < 0 && errno == EINTR);
        // Stays 255 when waitpid itself fails. An exit code of 3 gives 3, and a kill by signal 9
        // gives 128 + 9 = 137.
        int result = 255;
        if (done == pid)
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (onExit)
            onExit(result);
    }).detach();
    return true;
}

}  // namespace

bool packageMatchesDigest(const std::string &path, const std::string &expectedMD5)
{
    if (expectedMD5.empty()) {
        OSTREL_LOG_WARNING(g_log) << "The upgrade package has no digest to check it against";
        return false;
    }
    // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK keeps
    // it from hanging on a FIFO without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        OSTREL_LOG_WARNING(g_log) << "Cannot open the upgrade package " << path << ": "
                                  << std::strerror(errno);
        return false;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so these checks and the digest concern the same
    // file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        OSTREL_LOG_WARNING(g_log) << "The upgrade package " << path
                                  << " is not a regular file of this user";
        ::close(fd);
        return false;
    }
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // From here failures only clear ok, so every outcome passes the one clean-up below;
    // EVP_MD_CTX_free accepts null.
    bool ok = context && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
    std::vector<char> buffer(1 << 16);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        ok = EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    ::close(fd);
    if (!ok) {
        OSTREL_LOG_WARNING(g_log) << "Cannot read the upgrade package " << path;
        return false;
    }
    const std::string computed = lowerHex(digest, length);
    if (!sameIgnoringCase(computed, expectedMD5)) {
        OSTREL_LOG_WARNING(g_log) << "The upgrade package " << path << " changed since it was "
                                  << "downloaded: digest " << computed << ", expected "
                                  << expectedMD5;
        return false;
    }
    return true;
}

bool canInstall()
{
    std::function<bool()> check;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        check = g_permission;
    }
    if (check)
        return check();
    return ::geteuid() == 0 || (inGroup("sudo") && onPath("pkexec"));
}

void setInstallPermission(std::function<bool()> check)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_permission = std::move(check);
}

std::vector<std::string> setInstallerCommand(std::vector<std::string> command)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // After the swap the parameter holds the previous command, which is returned so that a caller
    // can restore it.
    std::swap(g_command, command);
    return command;
}

std::vector<std::string> installerArguments(const std::string &packagePath)
{
    std::vector<std::string> argv;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The path is appended to a copy, so the stored command never accumulates packages.
        argv = g_command.empty() ? defaultCommand() : g_command;
    }
    argv.push_back(packagePath);
    return argv;
}

bool runInstaller(const std::vector<std::string> &argv, ExitHandler onExit)
{
    Runner runner;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        runner = g_runner;
    }
    if (runner)
        return runner(argv, std::move(onExit));
    return spawnAndWatch(argv, std::move(onExit));
}

Runner setRunner(Runner runner)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::swap(g_runner, runner);
    return runner;
}

}  // namespace UpgradeInstall
