#include "platform/dirwatch.h"

#include "platform/io_object.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace platform {
namespace detail {

namespace {

// What every directory of a tree is watched for. IN_DONT_FOLLOW and IN_ONLYDIR: a name that is
// (or has just become) a symbolic link is never watched through.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

constexpr DWORD kKnownFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                               FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

// How long a move-from waits for the move-to of the same rename. The kernel queues the two one
// right after the other; a read can fall between them only by a hair.
constexpr long kMovePairWaitNs = 5 * 1000 * 1000;
constexpr unsigned kDefaultRewatchMs = 60 * 1000;
// Records kept for the reader at most (the part of the system buffer that Windows keeps between
// reads): beyond it the changes count as lost.
constexpr std::size_t kMaxRecordBytes = 4u << 20;
constexpr std::size_t kRecordHeader = 12;  // FILE_NOTIFY_INFORMATION up to FileName

std::atomic<unsigned> g_watchLimit{0};
std::atomic<unsigned> g_watchCount{0};
std::atomic<unsigned> g_rewatchMs{0};
std::atomic<unsigned> g_backlogLimit{0};

bool validUtf8(const std::string &text)
{
    std::u16string ignored;
    return utf8ToUtf16(text, ignored);
}

std::string join(const std::string &parent, const std::string &name)
{
    return parent.empty() ? name : parent + "/" + name;
}

// Is the entry a directory (never following a link)? d_type when the file system gives it.
bool entryIsDirectory(const std::string &path, const dirent *entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void armTimer(int fd, long long ns, bool recurring)
{
    struct itimerspec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.it_value.tv_sec = ns / 1000000000;
    spec.it_value.tv_nsec = ns % 1000000000;
    if (recurring)
        spec.it_interval = spec.it_value;
    ::timerfd_settime(fd, 0, &spec, nullptr);
}

void disarmTimer(int fd)
{
    struct itimerspec spec;
    std::memset(&spec, 0, sizeof spec);
    ::timerfd_settime(fd, 0, &spec, nullptr);
}

bool timerExpired(int fd)
{
    std::uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == sizeof count && count > 0;
}

struct Node
{
    int wd;
    Node *parent;
    std::string name;  // within the parent; empty for the root
    dev_t dev = 0;     // the directory the watch was laid on (ino 0: not known)
    ino_t ino = 0;
    std::map<std::string, Node *> children;  // watched subdirectories
};

struct Record
{
    DWORD action;
    std::u16string name;
};

}  // namespace

class DirectoryWatch : public IoExtension
{
public:
    DirectoryWatch(const std::string &root, int inotifyFd, int moveTimer, int rewatchTimer)
        : m_root(root), m_inotify(inotifyFd), m_moveTimer(moveTimer), m_rewatchTimer(rewatchTimer)
    {
    }
    ~DirectoryWatch() override { onClose(); }
    void onClose() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_inotify < 0)
            return;
        // Closing the inotify descriptor releases every watch at once.
        dropAllNodes(false);
        for (int *fd : {&m_inotify, &m_moveTimer, &m_rewatchTimer}) {
            ::close(*fd);
            *fd = -1;
        }
    }

    // Lays the watches; the Windows error when the root cannot be watched at all.
    DWORD begin();
    DWORD start(bool subtree, DWORD filter);
    Attempt attempt(int innerEpoll, void *buffer, std::size_t length);
    void status(DIRECTORY_WATCH_STATUS &out);

private:
    struct PendingMove
    {
        std::uint32_t cookie;
        int parentWd;  // looked up again: the directory may have gone meanwhile
        std::string name;
        bool directory;
    };

    std::string absolute(const std::string &relative) const
    {
        return relative.empty() ? m_root : m_root + "/" + relative;
    }
    std::string relativePath(const Node *node) const;
    bool wants(DWORD action, bool directory) const;
    void emit(DWORD action, const std::string &relative, bool directory);

    // Lays a watch on one directory; the node, or null (with the reason counted).
    Node *watchOne(Node *parent, const std::string &name, const std::string &relative);
    // Watches the directory `name` of `parent` and every directory below it; with `report`,
    // makes an ADDED record for each entry found below it. Returns its node or null.
    Node *watchTree(Node *parent, const std::string &name, bool report);
    // Watches each directory below `top` that has no watch yet, or whose watch is on another
    // directory than the one now at its path, reporting it and what it holds as added.
    void watchMissing(Node *top);
    void removeNode(Node *node, bool removeWatches);
    void dropAllNodes(bool removeWatches);
    void detach(Node *node);

    Node *nodeOf(int wd) const
    {
        auto it = m_nodes.find(wd);
        return it == m_nodes.end() ? nullptr : it->second.get();
    }
    void processEvent(const inotify_event &event);
    void flushPendingMove();
    // Changes were lost: nothing more is recorded until the next read reports it, and the
    // watches are laid anew once the events at hand are through (never in the middle of a walk
    // that holds nodes).
    void overflow();
    // Lays every watch anew from the root: paths right again after lost events, directories
    // made meanwhile watched, watches of directories gone released.
    void rewatchAll();
    void rootGone(DWORD error);
    void noteIncomplete();

    std::mutex m_mutex;
    const std::string m_root;
    int m_inotify;
    int m_moveTimer;
    int m_rewatchTimer;
    bool m_started = false;
    bool m_subtree = true;
    DWORD m_filter = 0;
    Node *m_rootNode = nullptr;
    std::unordered_map<int, std::unique_ptr<Node>> m_nodes;
    std::deque<Record> m_records;
    std::size_t m_recordBytes = 0;
    bool m_hasPendingMove = false;
    PendingMove m_pendingMove{};
    bool m_lost = false;
    bool m_needRewatch = false;
    DWORD m_gone = 0;
    // Directories left without a watch in the last walk for want of watches.
    DWORD m_unwatched = 0;
    bool m_rewatching = false;  // the rewatch timer runs
    DWORD m_lastWatchError = 0;
    DWORD m_skippedNames = 0;
    unsigned m_eventsThisRead = 0;
};

std::string DirectoryWatch::relativePath(const Node *node) const
{
    std::vector<const std::string *> parts;
    for (const Node *n = node; n && n->parent; n = n->parent)
        parts.push_back(&n->name);
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += **it;
    }
    return path;
}

bool DirectoryWatch::wants(DWORD action, bool directory) const
{
    if (action == FILE_ACTION_MODIFIED)
        return m_filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                           FILE_NOTIFY_CHANGE_ATTRIBUTES);
    return m_filter & (directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
}

void DirectoryWatch::emit(DWORD action, const std::string &relative, bool directory)
{
    if (!wants(action, directory) || m_lost || m_gone)
        return;
    Record record{action, std::u16string()};
    if (!utf8ToUtf16(relative, record.name)) {
        ++m_skippedNames;
        return;
    }
    m_recordBytes += kRecordHeader + record.name.size() * 2;
    m_records.push_back(std::move(record));
    if (m_recordBytes > kMaxRecordBytes)
        overflow();
}

Node *DirectoryWatch::watchOne(Node *parent, const std::string &name, const std::string &relative)
{
    unsigned limit = g_watchLimit.load();
    int wd;
    if (limit != 0 && g_watchCount.load() >= limit) {
        wd = -1;
        errno = ENOSPC;
    } else {
        wd = ::inotify_add_watch(m_inotify, absolute(relative).c_str(), kWatchMask);
    }
    if (wd < 0) {
        int err = errno;
        if (err == ENOSPC || err == ENOMEM) {
            ++m_unwatched;
            m_lastWatchError = errnoToWin(err);
            noteIncomplete();
        }
        // Gone again, or unreadable, or no longer a directory: nothing to watch.
        return nullptr;
    }
    if (m_nodes.count(wd)) {
        // The same directory reached a second time (a bind mount inside the tree): watched once.
        return nullptr;
    }
    auto node = std::make_unique<Node>();
    node->wd = wd;
    node->parent = parent;
    node->name = name;
    struct stat st;
    if (::lstat(absolute(relative).c_str(), &st) == 0) {
        node->dev = st.st_dev;
        node->ino = st.st_ino;
    }
    Node *raw = node.get();
    m_nodes.emplace(wd, std::move(node));
    g_watchCount.fetch_add(1);
    if (parent) {
        auto old = parent->children.find(name);
        if (old != parent->children.end() && old->second != raw)
            removeNode(old->second, false);
        parent->children[name] = raw;
    }
    return raw;
}

Node *DirectoryWatch::watchTree(Node *parent, const std::string &name, bool report)
{
    std::string relative = parent ? join(relativePath(parent), name) : std::string();
    if (!validUtf8(relative)) {
        ++m_skippedNames;
        return nullptr;
    }
    Node *top = watchOne(parent, name, relative);
    if (!top || !m_subtree)
        return top;
    // Depth first, without recursion: a deep tree must not exhaust a fiber's stack.
    std::vector<std::pair<Node *, std::string>> stack;
    stack.emplace_back(top, relative);
    while (!stack.empty()) {
        Node *node = stack.back().first;
        std::string path = std::move(stack.back().second);
        stack.pop_back();
        DIR *dir = ::opendir(absolute(path).c_str());
        if (!dir)
            continue;
        std::vector<std::pair<std::string, bool>> entries;
        while (dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            std::string child = join(path, entry->d_name);
            entries.emplace_back(entry->d_name, entryIsDirectory(absolute(child), entry));
        }
        ::closedir(dir);
        for (const auto &entry : entries) {
            std::string child = join(path, entry.first);
            if (!validUtf8(child)) {
                ++m_skippedNames;
                continue;
            }
            if (entry.second) {
                Node *childNode = watchOne(node, entry.first, child);
                if (report)
                    emit(FILE_ACTION_ADDED, child, true);
                if (childNode)
                    stack.emplace_back(childNode, child);
            } else if (report) {
                emit(FILE_ACTION_ADDED, child, false);
            }
        }
    }
    return top;
}

void DirectoryWatch::watchMissing(Node *top)
{
    std::vector<Node *> stack{top};
    while (!stack.empty()) {
        Node *node = stack.back();
        stack.pop_back();
        const std::string path = relativePath(node);
        DIR *dir = ::opendir(absolute(path).c_str());
        if (!dir)
            continue;
        std::vector<std::string> directories;
        while (dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            if (entryIsDirectory(absolute(join(path, entry->d_name)), entry))
                directories.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        for (const std::string &name : directories) {
            const std::string child = join(path, name);
            auto known = node->children.find(name);
            if (known != node->children.end()) {
                struct stat st;
                const Node *watched = known->second;
                if (watched->ino == 0 || ::lstat(absolute(child).c_str(), &st) != 0 ||
                    (st.st_dev == watched->dev && st.st_ino == watched->ino)) {
                    stack.push_back(known->second);
                    continue;
                }
                // Its watch went to another directory made under the old name meanwhile; that
                // one is watched again when its own creation is read.
                removeNode(known->second, true);
            }
            if (!validUtf8(child)) {
                ++m_skippedNames;
                continue;
            }
            emit(FILE_ACTION_ADDED, child, true);
            watchTree(node, name, true);
        }
    }
}

void DirectoryWatch::detach(Node *node)
{
    if (node->parent) {
        auto it = node->parent->children.find(node->name);
        if (it != node->parent->children.end() && it->second == node)
            node->parent->children.erase(it);
    }
}

void DirectoryWatch::removeNode(Node *node, bool removeWatches)
{
    detach(node);
    std::vector<Node *> stack{node};
    std::vector<int> gone;
    while (!stack.empty()) {
        Node *n = stack.back();
        stack.pop_back();
        for (auto &child : n->children)
            stack.push_back(child.second);
        gone.push_back(n->wd);
    }
    for (int wd : gone) {
        if (removeWatches)
            ::inotify_rm_watch(m_inotify, wd);
        if (m_nodes.erase(wd))
            g_watchCount.fetch_sub(1);
    }
    if (node == m_rootNode)
        m_rootNode = nullptr;
}

void DirectoryWatch::dropAllNodes(bool removeWatches)
{
    for (auto &entry : m_nodes) {
        if (removeWatches)
            ::inotify_rm_watch(m_inotify, entry.first);
        g_watchCount.fetch_sub(1);
    }
    m_nodes.clear();
    m_rootNode = nullptr;
}

void DirectoryWatch::noteIncomplete()
{
    if (!m_lost) {
        // The tree is not all watched: what happens in the rest can only be found by a scan.
        m_records.clear();
        m_recordBytes = 0;
        m_lost = true;
    }
    if (!m_rewatching) {
        unsigned ms = g_rewatchMs.load();
        armTimer(m_rewatchTimer, static_cast<long long>(ms ? ms : kDefaultRewatchMs) * 1000000,
                 true);
        m_rewatching = true;
    }
}

DWORD DirectoryWatch::begin()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Watched from the opening on, the whole tree: nothing is missed between the opening and
    // the first read. The first read's subtree flag and filter apply to what it hands out.
    m_subtree = true;
    m_filter = kKnownFilter;
    m_unwatched = 0;
    m_rootNode = watchTree(nullptr, std::string(), false);
    if (!m_rootNode && !m_unwatched) {
        struct stat st;
        if (::stat(m_root.c_str(), &st) != 0)
            return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToWin(errno);
        return S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_DIRECTORY;
    }
    return ERROR_SUCCESS;
}

DWORD DirectoryWatch::start(bool subtree, DWORD filter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inotify < 0)
        return ERROR_INVALID_HANDLE;
    if (m_started)
        return ERROR_SUCCESS;
    m_started = true;
    m_filter = filter;
    if (!subtree) {
        m_subtree = false;
        if (m_rootNode) {
            std::vector<Node *> children;
            for (auto &child : m_rootNode->children)
                children.push_back(child.second);
            for (Node *child : children)
                removeNode(child, true);
        }
    }
    return ERROR_SUCCESS;
}

void DirectoryWatch::rootGone(DWORD error)
{
    if (m_gone)
        return;
    // Whatever was seen below the root before it went is not handed out: the root's going is
    // no removal of what was in it.
    m_gone = error;
    m_records.clear();
    m_recordBytes = 0;
    m_hasPendingMove = false;
    m_lost = false;
    m_needRewatch = false;
    dropAllNodes(true);
    disarmTimer(m_moveTimer);
    disarmTimer(m_rewatchTimer);
    m_rewatching = false;
}

void DirectoryWatch::overflow()
{
    m_records.clear();
    m_recordBytes = 0;
    m_hasPendingMove = false;
    disarmTimer(m_moveTimer);
    m_lost = true;
    m_needRewatch = true;
}

void DirectoryWatch::rewatchAll()
{
    if (m_gone)
        return;
    std::unordered_map<int, std::unique_ptr<Node>> old;
    old.swap(m_nodes);
    g_watchCount.fetch_sub(static_cast<unsigned>(old.size()));
    m_rootNode = nullptr;
    m_unwatched = 0;
    // inotify_add_watch on a directory already watched gives its watch back: only the
    // directories that are no longer in the tree lose theirs below.
    m_rootNode = watchTree(nullptr, std::string(), false);
    for (auto &entry : old) {
        if (!m_nodes.count(entry.first))
            ::inotify_rm_watch(m_inotify, entry.first);
    }
    if (!m_rootNode && !m_unwatched) {
        rootGone(ERROR_PATH_NOT_FOUND);
        return;
    }
    if (m_unwatched == 0 && m_rewatching) {
        disarmTimer(m_rewatchTimer);
        m_rewatching = false;
    }
}

void DirectoryWatch::flushPendingMove()
{
    if (!m_hasPendingMove)
        return;
    m_hasPendingMove = false;
    disarmTimer(m_moveTimer);
    const PendingMove &move = m_pendingMove;
    // Moved out of the tree: gone from here, and so are the watches below it.
    Node *parent = nodeOf(move.parentWd);
    if (!parent)
        return;
    std::string relative = join(relativePath(parent), move.name);
    if (move.directory) {
        auto it = parent->children.find(move.name);
        if (it != parent->children.end())
            removeNode(it->second, true);
    }
    emit(FILE_ACTION_REMOVED, relative, move.directory);
}

void DirectoryWatch::processEvent(const inotify_event &event)
{
    ++m_eventsThisRead;
    if (event.mask & IN_Q_OVERFLOW) {
        overflow();
        return;
    }
    auto found = m_nodes.find(event.wd);
    if (found == m_nodes.end())
        return;  // a watch released already
    Node *node = found->second.get();
    const bool isRoot = node == m_rootNode;
    if (event.mask & IN_IGNORED) {
        if (isRoot)
            rootGone(ERROR_PATH_NOT_FOUND);
        else
            removeNode(node, false);
        return;
    }
    if (event.mask & IN_UNMOUNT) {
        if (isRoot)
            rootGone(ERROR_NOT_READY);
        return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A directory below the root: its parent's event tells what happened to it.
        if (isRoot)
            rootGone(ERROR_PATH_NOT_FOUND);
        return;
    }
    if (event.len == 0)
        return;  // the directory's own attributes: its parent reports them
    const std::string name(event.name);
    const bool directory = event.mask & IN_ISDIR;

    if ((event.mask & IN_MOVED_TO) && m_hasPendingMove && m_pendingMove.cookie == event.cookie) {
        PendingMove move = m_pendingMove;
        m_hasPendingMove = false;
        disarmTimer(m_moveTimer);
        Node *source = nodeOf(move.parentWd);
        if (!source) {
            // The source directory went meanwhile: it is a move in.
            if (directory && m_subtree)
                watchTree(node, name, false);
            emit(FILE_ACTION_ADDED, join(relativePath(node), name), directory);
            return;
        }
        std::string from = join(relativePath(source), move.name);
        Node *moved = nullptr;
        if (directory && m_subtree) {
            auto it = source->children.find(move.name);
            if (it != source->children.end()) {
                moved = it->second;
                source->children.erase(it);
                auto over = node->children.find(name);
                if (over != node->children.end() && over->second != moved)
                    removeNode(over->second, true);
                moved->parent = node;
                moved->name = name;
                node->children[name] = moved;
            }
        }
        std::string to = join(relativePath(node), name);
        if (source == node) {
            emit(FILE_ACTION_RENAMED_OLD_NAME, from, directory);
            emit(FILE_ACTION_RENAMED_NEW_NAME, to, directory);
        } else {
            emit(FILE_ACTION_REMOVED, from, directory);
            emit(FILE_ACTION_ADDED, to, directory);
        }
        // Reported after the move, under the new names.
        if (moved) {
            // A directory made in it just before the move was sought under the old name, which
            // no longer existed when its event was read: it has no watch yet.
            watchMissing(moved);
        } else if (directory && m_subtree) {
            // Never watched (it went from its first name before its watch was laid), so nothing
            // in it was reported either.
            watchTree(node, name, true);
        }
        return;
    }
    flushPendingMove();

    const std::string relative = join(relativePath(node), name);
    if (event.mask & IN_CREATE) {
        emit(FILE_ACTION_ADDED, relative, directory);
        if (directory && m_subtree) {
            // Watched now; what was made in it before the watch existed is read here.
            watchTree(node, name, true);
        }
    } else if (event.mask & IN_DELETE) {
        if (directory) {
            auto it = node->children.find(name);
            if (it != node->children.end())
                removeNode(it->second, false);
        }
        emit(FILE_ACTION_REMOVED, relative, directory);
    } else if (event.mask & IN_MODIFY) {
        emit(FILE_ACTION_MODIFIED, relative, directory);
    } else if (event.mask & IN_ATTRIB) {
        if (m_filter & (FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES))
            emit(FILE_ACTION_MODIFIED, relative, directory);
    } else if (event.mask & IN_MOVED_FROM) {
        m_hasPendingMove = true;
        m_pendingMove = PendingMove{event.cookie, node->wd, name, directory};
        armTimer(m_moveTimer, kMovePairWaitNs, false);
    } else if (event.mask & IN_MOVED_TO) {
        if (directory && m_subtree)
            watchTree(node, name, false);
        emit(FILE_ACTION_ADDED, relative, directory);
    }
}

Attempt DirectoryWatch::attempt(int innerEpoll, void *buffer, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inotify < 0)
        return Attempt{Attempt::DONE, ERROR_INVALID_HANDLE, 0};
    // Take the readiness the inner set holds (once: its members stay ready until they are
    // read, which is done to their end below).
    struct epoll_event events[4];
    ::epoll_wait(innerEpoll, events, 4, 0);
    if (!m_gone) {
        if (timerExpired(m_rewatchTimer) && m_rewatching) {
            rewatchAll();
            // Whatever happened in the directories without a watch is known only to a scan.
            if (!m_gone) {
                m_records.clear();
                m_recordBytes = 0;
                m_lost = true;
            }
        }
        alignas(inotify_event) char chunk[16384];
        m_eventsThisRead = 0;
        // The kernel's queue is read to its end before any record is handed out: an overflow
        // it reports at its end makes every change before it lost as well, as one overflowing
        // system buffer does on Windows. Handing out its beginning first would pass on a part of
        // a burst (and, with the rescan, look at those paths twice). What is read is held in
        // m_records up to kMaxRecordBytes. Bounded: a tree that never stops changing must not
        // keep this thread for ever.
        for (int chunks = 0; chunks < 256 && !m_gone; ++chunks) {
            ssize_t n = ::read(m_inotify, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            for (ssize_t offset = 0; offset < n && !m_gone;) {
                const inotify_event *event = reinterpret_cast<const inotify_event *>(chunk + offset);
                processEvent(*event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            unsigned backlog = g_backlogLimit.load();
            if (backlog != 0 && m_eventsThisRead > backlog && !m_lost)
                overflow();
        }
        // The events are read first: a move-to queued by now still finds its move-from.
        if (timerExpired(m_moveTimer) && m_hasPendingMove)
            flushPendingMove();
        if (m_needRewatch && !m_gone) {
            m_needRewatch = false;
            rewatchAll();
        }
    }
    if (m_gone)
        return Attempt{Attempt::DONE, m_gone, 0};
    if (m_lost) {
        m_lost = false;
        m_records.clear();
        m_recordBytes = 0;
        return Attempt{Attempt::DONE, ERROR_NOTIFY_ENUM_DIR, 0};
    }
    if (m_records.empty())
        return Attempt{Attempt::WOULD_BLOCK, 0, 0};

    char *out = static_cast<char *>(buffer);
    std::size_t used = 0;
    std::size_t lastStart = 0;
    bool any = false;
    while (!m_records.empty()) {
        const Record &record = m_records.front();
        std::size_t start = (used + 3) & ~std::size_t(3);
        std::size_t nameBytes = record.name.size() * 2;
        if (start + kRecordHeader + nameBytes > length)
            break;
        if (any) {
            DWORD next = static_cast<DWORD>(start - lastStart);
            std::memcpy(out + lastStart, &next, sizeof next);
        }
        DWORD header[3] = {0, record.action, static_cast<DWORD>(nameBytes)};
        std::memcpy(out + start, header, sizeof header);
        std::memcpy(out + start + kRecordHeader, record.name.data(), nameBytes);
        used = start + kRecordHeader + nameBytes;
        lastStart = start;
        any = true;
        m_recordBytes -= kRecordHeader + nameBytes;
        m_records.pop_front();
    }
    if (!any) {
        // Not even one record fits: as Windows does, the changes are given up as lost.
        m_records.clear();
        m_recordBytes = 0;
        return Attempt{Attempt::DONE, ERROR_NOTIFY_ENUM_DIR, 0};
    }
    return Attempt{Attempt::DONE, 0, static_cast<DWORD>(used)};
}

void DirectoryWatch::status(DIRECTORY_WATCH_STATUS &out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    out.WatchedDirectories = static_cast<DWORD>(m_nodes.size());
    out.UnwatchedDirectories = m_unwatched;
    out.LastWatchError = m_lastWatchError;
    out.SkippedNames = m_skippedNames;
}

Attempt attemptDirectoryChanges(IoObject &object, OVERLAPPED *overlapped)
{
    auto *watch = static_cast<DirectoryWatch *>(object.extension());
    const iovec &buffer = overlapped->parked.buffers[0];
    return watch->attempt(object.fd(), buffer.iov_base, buffer.iov_len);
}

HANDLE openDirectoryWatchHandle(const std::string &path)
{
    int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int moveTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    int rewatchTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    int err = errno;
    bool ok = inotifyFd >= 0 && moveTimer >= 0 && rewatchTimer >= 0 && epollFd >= 0;
    for (int fd : {inotifyFd, moveTimer, rewatchTimer}) {
        if (!ok)
            break;
        struct epoll_event ev;
        std::memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) < 0) {
            err = errno;
            ok = false;
        }
    }
    if (!ok) {
        for (int fd : {inotifyFd, moveTimer, rewatchTimer, epollFd})
            if (fd >= 0)
                ::close(fd);
        // Out of inotify instances is the per-user limit of open handles of this kind.
        setLastErrorFromErrno(err == EMFILE ? EMFILE : err);
        return INVALID_HANDLE_VALUE;
    }
    // The handle's descriptor is the inner set: it is ready whenever one of the three is.
    HANDLE handle = adoptFd(epollFd, FdKind::Pipe);
    if (handle == INVALID_HANDLE_VALUE) {
        ::close(inotifyFd);
        ::close(moveTimer);
        ::close(rewatchTimer);
        return handle;
    }
    std::shared_ptr<IoObject> io = lookupIo(handle);
    auto watch = std::make_unique<DirectoryWatch>(path, inotifyFd, moveTimer, rewatchTimer);
    DWORD error = watch->begin();
    io->setExtension(std::move(watch));
    if (error != ERROR_SUCCESS) {
        CloseHandle(handle);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace detail

using namespace detail;

BOOL ReadDirectoryChangesW(HANDLE directory, void *buffer, DWORD bufferLength, BOOL watchSubtree,
                           DWORD notifyFilter, DWORD *bytesReturned, OVERLAPPED *overlapped,
                           void *completionRoutine)
{
    if (bytesReturned)
        *bytesReturned = 0;
    std::shared_ptr<IoObject> io = lookupIo(directory);
    if (!io)
        return 0;
    auto *watch = dynamic_cast<DirectoryWatch *>(io->extension());
    if (!watch) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    if (completionRoutine || !buffer || bufferLength == 0 || notifyFilter == 0 ||
        (notifyFilter & ~kKnownFilter)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (reinterpret_cast<std::uintptr_t>(buffer) % 4 != 0) {
        SetLastError(ERROR_NOACCESS);
        return 0;
    }
    DWORD error = watch->start(watchSubtree != 0, notifyFilter);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    OVERLAPPED local;
    OVERLAPPED *o = overlapped ? overlapped : &local;
    if (!overlapped)
        std::memset(&local, 0, sizeof local);
    o->parked.kind = static_cast<std::uint8_t>(OpKind::DIRECTORY_CHANGES);
    o->parked.bufferCount = 1;
    o->parked.buffers[0].iov_base = buffer;
    o->parked.buffers[0].iov_len = bufferLength;
    if (!overlapped)
        return io->runBlocking(o, bytesReturned);
    return io->issue(o, bytesReturned);
}

BOOL GetDirectoryWatchStatus(HANDLE directory, DIRECTORY_WATCH_STATUS *status)
{
    std::shared_ptr<IoObject> io = lookupIo(directory);
    if (!io)
        return 0;
    auto *watch = dynamic_cast<DirectoryWatch *>(io->extension());
    if (!watch || !status) {
        SetLastError(watch ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FUNCTION);
        return 0;
    }
    watch->status(*status);
    return 1;
}

namespace testhooks {
void limitDirectoryWatches(unsigned count)
{
    g_watchLimit.store(count);
}
void setDirectoryRewatchInterval(unsigned milliseconds)
{
    g_rewatchMs.store(milliseconds);
}
void limitDirectoryChangeBacklog(unsigned count)
{
    g_backlogLimit.store(count);
}
}  // namespace testhooks

}  // namespace platform
