/*
 * Gathers changed paths from calling threads under one mutex and lets a single worker thread turn
 * them into datagrams for the listening modules. request() adds to the sets and wakes the worker,
 * which waits out the window, takes the whole set and sends it with the mutex released. A round
 * that met a full queue puts its changes back through add(), so they merge with whatever came in
 * meanwhile. statusPipeClosed() skips the sets and sends from its caller's thread. The
 * installation object at the end routes the global badge refresh handler into request().
 */
#include "app/core/ipc_emblem_notifier.h"

#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "app/core/conflict_names.h"
#include "ostrel/log.h"
#include "platform/namedpipe.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:emblems");

}  // namespace

// m_thread is declared last in the class, so the mutex, the sets and the flags are built before
// run() can touch them; a member added after it would not be.
EmblemNotifier::EmblemNotifier(const std::string &codeName, int windowMs)
    : m_codeName(codeName), m_windowMs(windowMs), m_thread([this] { run(); })
{}

EmblemNotifier::~EmblemNotifier()
{
    {
        // Setting the flag under the mutex keeps the worker from missing it between testing its
        // condition and going to sleep. Changes still gathered at this point are not sent.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

void EmblemNotifier::request(const std::string &path, bool recursive)
{
    if (path.empty() || path[0] != '/')
        return;
    bool first;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the step from empty to non-empty needs a wake-up: later changes join the round
        // already under way, and a worker busy sending tests the sets again before it sleeps.
        first = m_items.empty() && m_trees.empty() && !m_isFolded;
        add(path, recursive);
    }
    if (first)
        m_cv.notify_one();
}

// Under the lock.
void EmblemNotifier::add(const std::string &path, bool recursive)
{
    if (m_isFolded) {
        m_folded = emblems::commonFolder(m_folded, path);
        return;
    }
    (recursive ? m_trees : m_items).insert(path);
    // The sets drop duplicates, so it is the 513th distinct entry that folds; a path held both as
    // item and as tree counts twice.
    if (m_items.size() + m_trees.size() <= kMaxItems)
        return;
    // Too many to name one by one: the folder that holds them all, with everything below it.
    std::string folded = path;
    for (const std::set<std::string> *set : {&m_items, &m_trees})
        for (const std::string &p : *set)
            folded = emblems::commonFolder(folded, p);
    m_items.clear();
    m_trees.clear();
    m_isFolded = true;
    m_folded = folded;
}

// Under the lock: the gathered changes, and an empty set behind them.
std::vector<emblems::Change> EmblemNotifier::take()
{
    std::vector<emblems::Change> changes;
    if (m_isFolded) {
        changes.push_back({m_folded, true});
    } else {
        for (const std::string &p : m_trees)
            changes.push_back({p, true});
        for (const std::string &p : m_items)
            changes.push_back({p, false});
    }
    m_items.clear();
    m_trees.clear();
    m_isFolded = false;
    m_folded.clear();
    return changes;
}

void EmblemNotifier::run()
{
    // The sockets of file managers that ended without taking theirs along (killed, crashed).
    reachModules(std::string());
    int retries = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock,
                  [this] { return m_stop || !m_items.empty() || !m_trees.empty() || m_isFolded; });
        if (m_stop)
            return;
        // The changes of the next moment go into the same message.
        m_cv.wait_for(lock, std::chrono::milliseconds(m_windowMs), [this] { return m_stop; });
        if (m_stop)
            return;
        std::vector<emblems::Change> changes = take();
        // The mutex is free during the socket work, so request() does not wait for it and may
        // already fill the next set.
        lock.unlock();
        const bool delivered = send(changes);
        lock.lock();
        // retries counts failed rounds in a row, not tries per change: the first 20 failures put
        // the changes back for another window, the 21st drops them. A repeat goes to the modules
        // that took the message before as well.
        if (delivered) {
            retries = 0;
        } else if (++retries <= kMaxRetries) {
            for (const emblems::Change &c : changes)
                add(c.path, c.recursive);
        } else {
            OSTREL_LOG_DEBUG(g_log) << "A file manager took no badge refresh in " << kMaxRetries
                                    << " rounds; " << changes.size() << " changes dropped";
            retries = 0;
        }
    }
}

void EmblemNotifier::statusPipeClosed()
{
    // send() uses only its argument, locals and the constant code name, so it needs no lock and
    // may overlap a round of the worker. Its result is ignored: nothing is retried here.
    send({{"/", true}});
}

// The list must not be empty, as front() needs an element; run() calls this only after its wait
// saw something gathered. An empty message must not go on either, since reachModules() would then
// only probe the sockets.
bool EmblemNotifier::send(const std::vector<emblems::Change> &changes)
{
    std::string message = emblems::encode(changes);
    if (message.empty()) {
        // Longer than a message can be: the folder that holds them all.
        std::string folded = changes.front().path;
        for (const emblems::Change &c : changes)
            folded = emblems::commonFolder(folded, c.path);
        message = emblems::encode({{folded, true}});
    }
    return reachModules(message);
}

bool EmblemNotifier::reachModules(const std::string &message)
{
    const std::string folder = emblems::socketFolder();
    DIR *dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!dir)
        return true;  // no runtime folder: no module can listen
    // One datagram socket serves all the modules in turn. When it cannot be made, the loop is
    // skipped and the result stays true, so no retry follows.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool delivered = true;
    while (fd >= 0) {
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        if (!emblems::isSocketName(m_codeName, entry->d_name))
            continue;
        const std::string path = folder + "/" + entry->d_name;
        sockaddr_un address;
        if (!platform::fillSocketAddress(path, address))
            continue;  // the module could not have made it either
        const sockaddr *to = reinterpret_cast<const sockaddr *>(&address);
        // Without a message, only whether the module still listens.
        if ((message.empty() ? ::connect(fd, to, sizeof address)
                             : ::sendto(fd, message.data(), message.size(),
                                        MSG_DONTWAIT | MSG_NOSIGNAL, to, sizeof address)) >= 0)
            continue;
        if (errno == ECONNREFUSED) {
            // The module's process is gone and left its socket behind.
            ::unlink(path.c_str());
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            delivered = false;
        } else {
            // Other errors leave delivered as it is: they are logged and cause no further round.
            OSTREL_LOG_DEBUG(g_log)
                << "Badge refresh not sent to " << path << ": " << std::strerror(errno);
        }
    }
    if (fd >= 0)
        ::close(fd);
    ::closedir(dir);
    return delivered;
}

EmblemRefreshInstallation::EmblemRefreshInstallation(const std::string &codeName)
    : m_notifier(codeName)
{
    setBadgeRefreshHandler(
        [this](const std::string &path, bool recursive) { m_notifier.request(path, recursive); });
}

EmblemRefreshInstallation::~EmblemRefreshInstallation()
{
    // The handler holds this object's address, so it is replaced here, before m_notifier is
    // destroyed after this body.
    setBadgeRefreshHandler(BadgeRefreshHandler());
}
