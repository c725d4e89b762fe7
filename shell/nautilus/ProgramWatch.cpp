#include "shell/nautilus/ProgramWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <glib-unix.h>
}

#include "platform/namedpipe.h"
#include "platform/unicode.h"
#include "shell/ConfigUtils.h"

namespace kivonautilus {

namespace {

const uint32_t kFolderEvents = IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_ONLYDIR;
const uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

long lockHolder(const std::string &lockPath)
{
    struct stat st;
    if (::stat(lockPath.c_str(), &st) != 0)
        return 0;
    FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return 0;
    // Lines such as "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's has "->".
    char line[256];
    long holder = 0;
    while (!holder && std::fgets(line, sizeof line, locks)) {
        if (!std::strstr(line, " FLOCK ") || std::strstr(line, "->"))
            continue;
        char *rest = nullptr;
        const char *previous = "";
        for (char *field = ::strtok_r(line, " \t\n", &rest); field && !holder;
             previous = field, field = ::strtok_r(nullptr, " \t\n", &rest)) {
            unsigned devMajor = 0, devMinor = 0;
            unsigned long inode = 0;
            char more = 0;
            if (std::sscanf(field, "%x:%x:%lu%c", &devMajor, &devMinor, &inode, &more) != 3 ||
                inode != st.st_ino || devMajor != major(st.st_dev) ||
                devMinor != minor(st.st_dev))
                continue;
            char *end = nullptr;
            const long pid = std::strtol(previous, &end, 10);
            holder = pid > 0 && end && *end == '\0' ? pid : -1;
        }
    }
    std::fclose(locks);
    return holder;
}

void ProgramWatch::start(const std::string &codeName, Events events)
{
    m_events = std::move(events);
    const std::u16string pipeName = kivoshell::makePipeName(codeName);
    std::string leaf;
    const size_t backslash = pipeName.rfind(u'\\');
    if (backslash == std::u16string::npos ||
        !platform::utf16ToUtf8(pipeName.data() + backslash + 1, pipeName.size() - backslash - 1,
                               leaf))
        return;
    // The folder is only looked at: a missing one is the program's to make.
    std::string path;
    platform::DWORD error = 0;
    if (platform::existingNamedPipePath(pipeName.c_str(), path, error))
        m_folder = path.substr(0, path.rfind('/'));
    else if (error == platform::ERROR_PATH_NOT_FOUND || error == platform::ERROR_ACCESS_DENIED)
        m_folder = path;
    else {
        // No pipe can be served under that name here, and no program runs with this runtime
        // folder: said once, as the program says it.
        if (error == platform::ERROR_FILENAME_EXCED_RANGE)
            g_warning("kivosync: no badges: %s", platform::socketPathTooLong(path).c_str());
        return;
    }
    const size_t slash = m_folder.rfind('/');
    m_folderName = m_folder.substr(slash + 1);
    m_socketName = leaf;
    m_lockName = leaf + ".lock";
    m_lockPath = m_folder + "/" + m_lockName;
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0) {
        m_parentWd = ::inotify_add_watch(m_fd, slash ? m_folder.substr(0, slash).c_str() : "/",
                                         kParentEvents);
        m_source = g_unix_fd_add(m_fd, G_IO_IN, &ProgramWatch::readable, this);
    }
    // Nothing is shown yet: the lock is looked at only once a sign comes.
    if (watchFolder() && m_events.folderHere)
        m_events.folderHere(m_folder);
}

void ProgramWatch::stop()
{
    for (guint *source : {&m_source, &m_check, &m_timer}) {
        if (*source)
            g_source_remove(*source);
        *source = 0;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = m_parentWd = m_folderWd = -1;
}

void ProgramWatch::shown()
{
    if (m_folderWd < 0 && !m_timer && !m_lockPath.empty())
        startTimer();
}

bool ProgramWatch::programRuns() const
{
    return !m_lockPath.empty() && lockHolder(m_lockPath) != 0;
}

bool ProgramWatch::watchFolder()
{
    if (m_fd >= 0)
        m_folderWd = ::inotify_add_watch(m_fd, m_folder.c_str(), kFolderEvents);
    if (m_folderWd >= 0) {
        m_warned = false;
        return true;
    }
    if (!m_warned && (m_fd < 0 || errno != ENOENT)) {
        g_warning("kivosync: the client program's folder %s cannot be watched (%s); its lock is "
                  "looked at on a timer instead",
                  m_folder.c_str(), m_fd < 0 ? "no inotify" : std::strerror(errno));
        m_warned = true;
    }
    return false;
}

// The folder is there (again): the refresh socket goes into it, and the program may have ended
// while it was not watched.
void ProgramWatch::folderFound()
{
    // The program the timer saw may have been followed by another one meanwhile, which the look
    // below finds holding the lock.
    if (m_timer)
        lookAtHolder();
    if (m_events.folderHere)
        m_events.folderHere(m_folder);
    lookSoon();
}

void ProgramWatch::lookSoon()
{
    // A look again still to come is taken now: the new sign may be the end it waits for.
    m_looksLeft = 2;
    if (m_check)
        g_source_remove(m_check);
    m_check = g_timeout_add(kSettleMs, &ProgramWatch::check, this);
}

void ProgramWatch::lookAtHolder()
{
    const long holder = lockHolder(m_lockPath);
    if (m_holder != 0 && holder != m_holder)
        m_events.programGone();
    m_holder = holder;
}

void ProgramWatch::startTimer()
{
    m_holder = lockHolder(m_lockPath);
    m_timer = g_timeout_add(kTimerMs, &ProgramWatch::tick, this);
}

gboolean ProgramWatch::readable(gint, GIOCondition, gpointer data)
{
    ProgramWatch *self = static_cast<ProgramWatch *>(data);
    alignas(inotify_event) char buffer[4096];
    bool sign = false;
    bool lost = false;
    bool back = false;
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::read(self->m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const inotify_event *e = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            const std::string name = e->len ? std::string(e->name) : std::string();
            if (e->mask & IN_Q_OVERFLOW) {
                sign = true;  // whatever happened, the lock tells
                back = back || self->m_folderWd < 0;
            } else if (e->wd == self->m_parentWd) {
                if (e->mask & IN_IGNORED)
                    self->m_parentWd = -1;
                else if (name == self->m_folderName)
                    back = true;
            } else if (e->wd == self->m_folderWd) {
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
                    lost = sign = true;
                else if (name == self->m_socketName || name == self->m_lockName)
                    sign = true;
            }
        }
    }
    if (lost) {
        // A folder moved aside is still watched where it went: the pipe is looked for here.
        ::inotify_rm_watch(self->m_fd, self->m_folderWd);
        self->m_folderWd = -1;
        back = true;  // perhaps back already
    }
    if (back && self->m_folderWd < 0 && self->watchFolder())
        self->folderFound();
    if (sign)
        self->lookSoon();
    if (self->m_folderWd < 0 && !self->m_timer &&
        (!self->m_events.anythingShown || self->m_events.anythingShown()))
        self->startTimer();
    return G_SOURCE_CONTINUE;
}

gboolean ProgramWatch::check(gpointer data)
{
    ProgramWatch *self = static_cast<ProgramWatch *>(data);
    self->m_check = 0;
    // The kernel reports a closed file a moment before it lets go of the file's lock, so a lock
    // still held is looked at once more, a little later.
    if (lockHolder(self->m_lockPath) == 0) {
        self->m_looksLeft = 0;
        self->m_events.programGone();
    } else if (--self->m_looksLeft > 0) {
        self->m_check = g_timeout_add(kLookAgainMs, &ProgramWatch::check, self);
    }
    return G_SOURCE_REMOVE;
}

gboolean ProgramWatch::tick(gpointer data)
{
    ProgramWatch *self = static_cast<ProgramWatch *>(data);
    // Once the folder is watched again the watch tells the program's end: the timer only stops.
    if (self->m_folderWd < 0) {
        self->lookAtHolder();
        struct stat st;
        if (::stat(self->m_folder.c_str(), &st) == 0) {
            // Back where the watch could not see it (no watch of the parent), or made by the
            // program meanwhile.
            if (self->watchFolder())
                self->folderFound();
            else if (self->m_events.folderHere)
                self->m_events.folderHere(self->m_folder);
        }
    }
    if (self->m_folderWd >= 0 || (self->m_events.anythingShown && !self->m_events.anythingShown())) {
        self->m_timer = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace kivonautilus
