/*
 * Reports changes to registry key folders through inotify, one notification per request. arm
 * records a request and takes counted watches on the key's folder, on its subfolders if asked, and
 * on the folders above it. A background thread, started by the first successful arm, reads events,
 * lets handle match them against the requests, and calls the collected notifications after
 * releasing m_. A request is removed when it fires, so a caller that wants further changes has to
 * arm again. Closing the handle fires its pending requests as well.
 */
#include "platform/registry_watch.h"

#include "platform/registry.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace regwatch {

namespace {

// IN_ONLYDIR makes a watch on a plain file fail, which watchBelow relies on for entries of unknown
// type. Every watch uses this one mask, so adding a folder again does not alter what an earlier
// request receives.
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// One pending request. It holds one reference in folders_ for each descriptor in wds and
// ancestors, which releaseAll gives back.
struct Arming
{
    const RegistryKey *handle;
    bool subtree;
    DWORD filter;
    std::function<void()> notify;
    int topWd;
    std::set<int> wds;
    // The folders above the key, each with the name of the next folder down towards it. A key
    // whose ancestor is renamed away or removed is deleted too, but its own folder reports
    // nothing while a handle keeps it open, so the ancestors are watched for that.
    std::map<int, std::string> ancestors;
};

// inotify returns the same descriptor when a folder is added twice, so requests share it. refs
// keeps the kernel watch alive until the last of them lets go.
struct WatchedFolder
{
    int refs = 0;
    std::string path;
};

class Watcher
{
public:
    static Watcher &instance()
    {
        // Never destroyed: its thread may still be waiting while the process exits.
        static Watcher *w = new Watcher();
        return *w;
    }

    DWORD arm(const RegistryKey *handle, const std::string &root, const std::string &path,
              dev_t dev, ino_t ino, bool subtree, DWORD filter, std::function<void()> notify)
    {
        std::lock_guard<std::mutex> lock(m_);
        DWORD e = start();
        if (e != ERROR_SUCCESS)
            return e;
        Arming a{handle, subtree, filter, std::move(notify), -1, {}, {}};
        int wd = addWatch(path);
        if (wd < 0) {
            int err = -wd;
            return (err == ENOENT || err == ENOTDIR) ? ERROR_KEY_DELETED : errnoToWin(err);
        }
        // The watch is in place; make sure it watches the handle's folder and not one that
        // took its place.
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
            release(wd);
            return ERROR_KEY_DELETED;
        }
        a.topWd = wd;
        a.wds.insert(wd);
        if (subtree)
            watchBelow(a, path);
        // For root "/r" and path "/r/a/b" this watches "/r/a" for the name b and "/r" for the name
        // a, then stops because below is no longer than root.
        for (std::string below = path; below.size() > root.size();) {
            size_t slash = below.find_last_of('/');
            if (slash == std::string::npos || slash == 0)
                break;
            std::string above = below.substr(0, slash);
            int awd = addWatch(above);
            if (awd >= 0) {
                // The descriptor is already held by this request, so the extra reference goes back
                // at once; releaseAll drops only one per descriptor.
                if (a.ancestors.count(awd) || a.wds.count(awd))
                    release(awd);
                else
                    a.ancestors[awd] = below.substr(slash + 1);
            }
            below = above;
        }
        armings_.emplace(nextId_++, std::move(a));
        return ERROR_SUCCESS;
    }

    void handleClosed(const RegistryKey *handle)
    {
        std::vector<std::function<void()>> fire;
        {
            std::lock_guard<std::mutex> lock(m_);
            for (auto it = armings_.begin(); it != armings_.end();) {
                if (it->second.handle == handle) {
                    fire.push_back(std::move(it->second.notify));
                    releaseAll(it->second);
                    it = armings_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Holding the delivery lock also waits out a delivery in progress on the watcher thread,
        // so that the caller may free what its notifications use once this returns.
        std::lock_guard<std::recursive_mutex> deliver(deliverMutex_);
        // m_ is free by now, so a notification may call arm or handleClosed itself. The delivery
        // lock is recursive for the same reason: a nested handleClosed takes it again on this
        // thread.
        for (auto &f : fire)
            f();
    }

private:
    Watcher() = default;

    DWORD start()
    {
        if (fd_ >= 0)
            return ERROR_SUCCESS;
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // fd_ stays negative after a failure, so the next arm tries again.
        if (fd_ < 0)
            return errnoToWin(errno);
        std::thread([this] { run(); }).detach();
        return ERROR_SUCCESS;
    }

    // Returns the watch descriptor, or -errno.
    int addWatch(const std::string &path)
    {
        int wd = inotify_add_watch(fd_, path.c_str(), kMask);
        if (wd < 0)
            return -errno;
        WatchedFolder &f = folders_[wd];
        ++f.refs;
        f.path = path;
        return wd;
    }

    void releaseAll(const Arming &a)
    {
        for (int wd : a.wds)
            release(wd);
        for (const auto &an : a.ancestors)
            release(an.first);
    }

    void release(int wd)
    {
        auto it = folders_.find(wd);
        if (it == folders_.end())
            return;
        if (--it->second.refs <= 0) {
            inotify_rm_watch(fd_, wd);
            folders_.erase(it);
        }
    }

    // Adds watches on every key folder below path. Returns true when one of them already holds
    // values (a subkey made and filled before its watch was in place).
    bool watchBelow(Arming &a, const std::string &path)
    {
        bool hasValues = false;
        DIR *d = opendir(path.c_str());
        if (!d)
            return false;
        // Names are collected and the directory closed before descending, so a deep tree keeps
        // only one directory open at a time.
        std::vector<std::string> subs;
        while (struct dirent *ent = readdir(d)) {
            if (ent->d_name[0] == '.')
                continue;
            if (ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN)
                subs.push_back(ent->d_name);
        }
        closedir(d);
        for (const std::string &s : subs) {
            std::string p = path + "/" + s;
            int wd = addWatch(p);
            if (wd < 0)
                continue;
            if (!a.wds.insert(wd).second)
                release(wd);
            struct stat st;
            if (stat((p + "/.values").c_str(), &st) == 0)
                hasValues = true;
            // The recursive call stands on the left of the "or" on purpose: the other way round, a
            // value found earlier would skip it and leave deeper folders unwatched.
            hasValues = watchBelow(a, p) || hasValues;
        }
        return hasValues;
    }

    void run()
    {
        alignas(struct inotify_event) char buf[64 * 1024];
        while (true) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            ssize_t n = ::read(fd_, buf, sizeof buf);
            // The descriptor does not block, so a read with nothing to fetch fails and the thread
            // goes back to poll.
            if (n <= 0)
                continue;
            std::vector<std::function<void()>> fire;
            {
                std::lock_guard<std::mutex> lock(m_);
                for (char *ptr = buf; ptr < buf + n;) {
                    auto *ev = reinterpret_cast<struct inotify_event *>(ptr);
                    handle(*ev, fire);
                    // Events vary in size: len counts the name and its padding after the fixed
                    // part.
                    ptr += sizeof(struct inotify_event) + ev->len;
                }
            }
            std::lock_guard<std::recursive_mutex> deliver(deliverMutex_);
            for (auto &f : fire)
                f();
        }
    }

    void handle(const struct inotify_event &ev, std::vector<std::function<void()>> &fire)
    {
        std::string name = ev.len ? std::string(ev.name) : std::string();
        bool overflow = (ev.mask & IN_Q_OVERFLOW) != 0;
        bool self = (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
        // IN_CREATE is left out because a file just created may still be empty; the close after
        // writing or the move into place reports it.
        bool valuesChanged =
            name == ".values" &&
            (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) != 0;
        // Names with a leading dot are not keys, since encodeKeyName escapes that dot.
        bool keyChanged = (ev.mask & IN_ISDIR) && !name.empty() && name[0] != '.' &&
                          (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0;
        bool keyAdded = keyChanged && (ev.mask & (IN_CREATE | IN_MOVED_TO));

        std::string folderPath;
        auto fit = folders_.find(ev.wd);
        if (fit != folders_.end())
            folderPath = fit->second.path;

        for (auto it = armings_.begin(); it != armings_.end();) {
            Arming &a = it->second;
            // An overflow event belongs to no particular folder, so it counts for every request.
            bool mine = overflow || a.wds.count(ev.wd);
            bool hit = false;
            auto anc = a.ancestors.find(ev.wd);
            if (anc != a.ancestors.end() && (ev.mask & (IN_MOVED_FROM | IN_DELETE)) &&
                name == anc->second)
                hit = true;  // the key's folder or one above it went away
            if (mine && !hit) {
                if (overflow) {
                    hit = true;  // events were lost: report a change rather than miss one
                } else if (self) {
                    // Losing the key's own folder ends the request. For a subfolder, the parent's
                    // event reports the removal, and here only the dead descriptor is dropped.
                    if (ev.wd == a.topWd)
                        hit = true;
                    else if (ev.mask & IN_IGNORED)
                        a.wds.erase(ev.wd);  // that subkey's folder is gone
                } else if (valuesChanged && (a.filter & REG_NOTIFY_CHANGE_LAST_SET)) {
                    hit = true;
                } else if (keyChanged) {
                    // A request for name changes fires at once and needs no new watch. Otherwise a
                    // new subfolder in a subtree is watched, and it fires right away if values are
                    // already there and value changes were asked for.
                    if (a.filter & REG_NOTIFY_CHANGE_NAME)
                        hit = true;
                    else if (keyAdded && a.subtree && !folderPath.empty() &&
                             watchNew(a, folderPath + "/" + name))
                        hit = (a.filter & REG_NOTIFY_CHANGE_LAST_SET) != 0;
                }
            }
            if (hit) {
                fire.push_back(std::move(a.notify));
                releaseAll(a);
                it = armings_.erase(it);
            } else {
                ++it;
            }
        }
        // The kernel has already removed this watch, so the entry goes whatever its count, and the
        // remaining requests forget it as an ancestor.
        if (ev.mask & IN_IGNORED) {
            folders_.erase(ev.wd);
            for (auto &entry : armings_)
                entry.second.ancestors.erase(ev.wd);
        }
    }

    // Watches a subkey folder that appeared inside a watched subtree; true when it already has
    // values.
    bool watchNew(Arming &a, const std::string &path)
    {
        // The watch comes before the look inside, so a value file written meanwhile is caught by
        // stat or by an event.
        int wd = addWatch(path);
        if (wd < 0)
            return false;
        if (!a.wds.insert(wd).second)
            release(wd);
        struct stat st;
        bool hasValues = stat((path + "/.values").c_str(), &st) == 0;
        return watchBelow(a, path) || hasValues;
    }

    // Guards armings_, folders_ and nextId_. It is never held while notifications run.
    std::mutex m_;
    std::recursive_mutex deliverMutex_;
    int fd_ = -1;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Arming> armings_;
    std::map<int, WatchedFolder> folders_;
};

}  // namespace

DWORD arm(const RegistryKey *handle, const std::string &root, const std::string &path, dev_t dev,
          ino_t ino, bool subtree, DWORD filter, std::function<void()> notify)
{
    return Watcher::instance().arm(handle, root, path, dev, ino, subtree, filter,
                                   std::move(notify));
}

void handleClosed(const RegistryKey *handle)
{
    Watcher::instance().handleClosed(handle);
}

}  // namespace regwatch
}  // namespace platform
