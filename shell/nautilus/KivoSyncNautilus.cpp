// The Nautilus module: shows the overlay handlers' badges as emblems. Nautilus asks its info
// providers about each file on its own (GTK) thread; this provider never asks the pipe there. It
// queues the file for a worker thread, which asks the three handlers of the extension library in
// turn, and the answers come back to Nautilus's thread in an idle callback that adds the emblems
// and completes the updates. A client program that hangs therefore delays only emblems, each by at
// most the pipe client's time-out.
//
// Emblems follow the sync: the client program sends the items whose state changed to a socket of
// this module (app/core/ipc_emblems.h), which Nautilus's main loop watches. The module takes only
// the same user's messages, gathers them for a moment, and invalidates the extension info of each
// file it has been asked about under those items (and of the folders above them, whose emblem
// sums up their contents), so that Nautilus asks again. Without a running client the socket stays
// silent and the module does nothing more.
//
// Nautilus keeps the emblems on its cached files until they are invalidated, so no emblem may
// outlive the client program: the module watches the program's status pipe in the runtime
// folder, and when the pipe is no longer served, however the program ended (exit, crash,
// kill -9), it invalidates every file it has been asked about, and answers it had from before
// then add no emblem.
#include <dlfcn.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
#include <glib-unix.h>
#include <nautilus-extension.h>
}

#include "app/core/ipc_emblems.h"
#include "platform/namedpipe.h"
#include "platform/unicode.h"
#include "shell/ConfigUtils.h"
#include "shell/Guids.h"
#include "shell/com.h"

#define KIVOSYNC_NAUTILUS_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kivoshell;

namespace {

// The emblems, by badge type ("emblem-" + name in the icon theme).
const char *const kEmblems[3] = {"kivosync-uptodate", "kivosync-pending", "kivosync-notuploaded"};
const char kShellLibrary[] = "libkivosyncshell.so";

// Counts the times the client program's status pipe was found gone. An answer the worker began
// to ask for before the latest of them may come from the program that is gone: it adds no emblem.
std::atomic<unsigned> g_pipeGeneration{0};

// One file waiting for its badge. Owned by the queue, then by the idle callback that finishes it.
struct Job
{
    NautilusInfoProvider *provider;  // referenced
    NautilusFileInfo *file;          // referenced
    GClosure *done;                  // referenced
    std::u16string path;
    bool directory;
    NautilusOperationHandle *handle = nullptr;
    int badge = -1;
    unsigned generation = 0;  // g_pipeGeneration when the worker began to ask
    std::atomic<bool> cancelled{false};
};

// The jobs Nautilus may still cancel, by the handle it was given (Nautilus's thread only). A
// handle is a number never given twice, not the job's address: a cancel that comes after its
// update completed (the job freed) finds nothing, where an address could name a later job that
// took the same memory, which would then never complete and hold its folder's other files.
class JobHandles
{
public:
    NautilusOperationHandle *add(Job *job)
    {
        job->handle = reinterpret_cast<NautilusOperationHandle *>(++m_last);
        m_jobs.emplace(job->handle, job);
        return job->handle;
    }
    Job *find(NautilusOperationHandle *handle) const
    {
        auto it = m_jobs.find(handle);
        return it == m_jobs.end() ? nullptr : it->second;
    }
    void remove(Job *job) { m_jobs.erase(job->handle); }

private:
    std::uintptr_t m_last = 0;
    std::map<NautilusOperationHandle *, Job *> m_jobs;
};

JobHandles g_handles;

// The extension library as this module holds it: the three handlers, asked from the worker only.
struct Handlers
{
    void *library = nullptr;
    IShellIconOverlayIdentifier *handler[3] = {nullptr, nullptr, nullptr};
};

class Worker
{
public:
    Worker() : m_thread([this] { run(); }) {}
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        for (Job *job : m_jobs)
            finish(job, false);
        std::lock_guard<std::mutex> lock(m_doneMutex);
        if (m_drainSource)
            g_source_remove(m_drainSource);
        for (Job *job : m_done)
            finish(job, false);
    }
    void push(Job *job)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(job);
        if (m_jobs.size() == 1)
            m_cv.notify_one();  // the worker waits only while the queue is empty
    }
    // The handlers are set once (at start, or when badges are first switched on) and kept until
    // the worker goes; the worker reads them on its own thread.
    void setHandlers(const Handlers &h)
    {
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        m_handlers = h;
    }
    Handlers handlers() const
    {
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        return m_handlers;
    }
    bool hasHandlers() const
    {
        const Handlers h = handlers();
        return h.handler[0] || h.handler[1] || h.handler[2];
    }

    // Frees a job (on Nautilus's thread); completes the update unless it was cancelled.
    static void finish(Job *job, bool complete)
    {
        g_handles.remove(job);
        if (complete && !job->cancelled.load()) {
            if (job->badge >= 0 && job->generation == g_pipeGeneration.load())
                nautilus_file_info_add_emblem(job->file, kEmblems[job->badge]);
            nautilus_info_provider_update_complete_invoke(job->done, job->provider, job->handle,
                                                          NAUTILUS_OPERATION_COMPLETE);
        }
        g_closure_unref(job->done);
        g_object_unref(job->file);
        g_object_unref(job->provider);
        delete job;
    }

private:
    void run()
    {
        for (;;) {
            std::deque<Job *> jobs;
            {
                // Every queued file at once, so that Nautilus's thread queueing more is rarely
                // held up by this one.
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
                if (m_stop)
                    return;
                jobs.swap(m_jobs);
            }
            for (size_t i = 0; i < jobs.size(); ++i) {
                Job *job = jobs[i];
                job->generation = g_pipeGeneration.load();
                if (!job->cancelled.load() && !m_stop.load())  // stopping: the rest unasked
                    job->badge = badgeOf(*job);
                // Answers go back in batches: one wake-up of Nautilus's thread takes every answer
                // that came meanwhile, not one wake-up per file.
                std::lock_guard<std::mutex> lock(m_doneMutex);
                m_done.push_back(job);
                if (!m_drainSource)
                    m_drainSource =
                        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Worker::drain, this, nullptr);
            }
        }
    }

    // On Nautilus's thread: completes every answered update.
    static gboolean drain(gpointer data)
    {
        Worker *self = static_cast<Worker *>(data);
        std::vector<Job *> batch;
        {
            std::lock_guard<std::mutex> lock(self->m_doneMutex);
            batch.swap(self->m_done);
            self->m_drainSource = 0;
        }
        for (Job *job : batch)
            finish(job, true);
        return G_SOURCE_REMOVE;
    }

    // The first handler that claims the item; the up-to-date handler asks the client program and
    // the other two answer from its cached reply.
    int badgeOf(const Job &job)
    {
        const DWORD attributes = job.directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        const Handlers handlers = this->handlers();
        for (int type = 0; type < 3; ++type) {
            IShellIconOverlayIdentifier *h = handlers.handler[type];
            if (h && h->IsMemberOf(job.path.c_str(), attributes) == S_OK)
                return type;
        }
        return -1;
    }

    mutable std::mutex m_handlersMutex;
    Handlers m_handlers;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Job *> m_jobs;
    std::atomic<bool> m_stop{false};
    std::mutex m_doneMutex;
    std::vector<Job *> m_done;
    guint m_drainSource = 0;
    std::thread m_thread;
};

Worker *g_worker = nullptr;
GType g_providerType = 0;

// The extension library, looked for from the module's own folder: beside it (a build tree), by
// the way from the installation's module folder to its library folder (cmake --install), two
// folders up (the package's library folder); the same beside the file a link to the module names
// (a module linked from a build); and last in the library folder the build was configured for.
void *openShellLibrary(std::string &tried)
{
    std::vector<std::string> folders;
    Dl_info info;
    if (::dladdr(reinterpret_cast<void *>(&openShellLibrary), &info) && info.dli_fname) {
        const std::string here = info.dli_fname;
        folders.push_back(here.substr(0, here.rfind('/') + 1));
        if (char *real = ::realpath(here.c_str(), nullptr)) {
            const std::string target = real;
            std::free(real);
            const std::string folder = target.substr(0, target.rfind('/') + 1);
            if (folder != folders.front())
                folders.push_back(folder);
        }
    }
    std::vector<std::string> candidates;
    for (const std::string &folder : folders)
        for (const std::string &way :
             {std::string(kShellLibrary), std::string(KIVO_SHELL_LIBRARY_FROM_MODULE),
              "../../" + std::string(kShellLibrary)})
            if (std::find(candidates.begin(), candidates.end(), folder + way) == candidates.end())
                candidates.push_back(folder + way);
    candidates.push_back(KIVO_SHELL_INSTALLED_LIBRARY);
    for (const std::string &path : candidates) {
        if (path.empty() || path[0] != '/')
            continue;
        if (::access(path.c_str(), F_OK) != 0)
            continue;
        if (void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return library;
        tried += "\n  " + path + ": " + ::dlerror();
    }
    if (tried.empty())
        for (const std::string &path : candidates)
            tried += "\n  " + path + ": not found";
    return nullptr;
}

// The code name the extension library's file name gives ("kivosync").
const std::string &libraryCodeName()
{
    static const std::string name = codeNameOfFile(kShellLibrary);
    return name;
}

Handlers loadHandlers()
{
    Handlers h;
    // While the badges are off the library is not loaded at all: loaded then, it would stay inert
    // for the life of the process, and badges switched on later could not show.
    if (!badgesEnabled(libraryCodeName()))
        return h;
    std::string tried;
    h.library = openShellLibrary(tried);
    if (!h.library) {
        g_warning("kivosync: the overlay extension library cannot be loaded:%s", tried.c_str());
        return h;
    }
    auto getClassObject =
        reinterpret_cast<DllGetClassObjectFn>(::dlsym(h.library, "DllGetClassObject"));
    Dl_info info;
    std::string codeName;
    if (getClassObject && ::dladdr(reinterpret_cast<void *>(getClassObject), &info) &&
        info.dli_fname) {
        std::string file = info.dli_fname;
        codeName = codeNameOfFile(file.substr(file.rfind('/') + 1));
    }
    CLSID clsids[3];
    if (!getClassObject || !loadOverlayGuids(codeName, clsids))
        return h;
    for (int type = 0; type < 3; ++type) {
        IClassFactory *factory = nullptr;
        if (getClassObject(clsids[type], IID_IClassFactory, reinterpret_cast<void **>(&factory)) != S_OK ||
            !factory)
            continue;  // badges off, or a class the library does not serve
        void *object = nullptr;
        if (factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier, &object) == S_OK)
            h.handler[type] = static_cast<IShellIconOverlayIdentifier *>(object);
        factory->Release();
    }
    return h;
}

void releaseHandlers(Handlers &h)
{
    for (IShellIconOverlayIdentifier *&handler : h.handler) {
        if (handler)
            handler->Release();
        handler = nullptr;
    }
    if (h.library) {
        auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(h.library, "DllCanUnloadNow"));
        if (canUnload && canUnload() == S_OK)
            ::dlclose(h.library);
        h.library = nullptr;
    }
}

// The files Nautilus has asked about and still holds, by path (Nautilus's thread only). Held
// weakly: a file Nautilus lets go leaves the table.
class ShownFiles
{
public:
    void remember(NautilusFileInfo *file, const std::string &path)
    {
        auto known = m_paths.find(file);
        if (known != m_paths.end()) {
            if (known->second == path)
                return;
            forgetPath(file, known->second);  // renamed
            known->second = path;
        } else {
            m_paths.emplace(file, path);
            g_object_weak_ref(G_OBJECT(file), &ShownFiles::gone, this);
        }
        m_files[path].insert(file);
    }

    // The files to ask again about for a change set: each item, the folders above it, and with
    // a subtree change everything below it.
    std::set<NautilusFileInfo *> affected(const std::set<std::string> &items,
                                          const std::set<std::string> &trees, bool everything) const
    {
        std::set<NautilusFileInfo *> out;
        if (everything) {
            for (const auto &entry : m_paths)
                out.insert(entry.first);
            return out;
        }
        auto add = [&](std::string_view path) {
            auto it = m_files.find(path);
            if (it != m_files.end())
                out.insert(it->second.begin(), it->second.end());
        };
        // The folders above a path are looked up as views of it: no copy of each.
        for (const std::set<std::string> *set : {&items, &trees}) {
            for (const std::string &path : *set) {
                const std::string_view whole(path);
                add(whole);
                for (size_t slash = whole.rfind('/'); slash != std::string_view::npos && slash > 0;
                     slash = whole.rfind('/', slash - 1))
                    add(whole.substr(0, slash));
            }
        }
        for (const std::string &tree : trees) {
            const std::string below = tree == "/" ? tree : tree + "/";
            for (auto it = m_files.lower_bound(below);
                 it != m_files.end() && it->first.compare(0, below.size(), below) == 0; ++it)
                out.insert(it->second.begin(), it->second.end());
        }
        return out;
    }

    void clear()
    {
        for (const auto &entry : m_paths)
            g_object_weak_unref(G_OBJECT(entry.first), &ShownFiles::gone, this);
        m_paths.clear();
        m_files.clear();
    }

private:
    static void gone(gpointer data, GObject *object)
    {
        ShownFiles *self = static_cast<ShownFiles *>(data);
        NautilusFileInfo *file = reinterpret_cast<NautilusFileInfo *>(object);
        auto known = self->m_paths.find(file);
        if (known == self->m_paths.end())
            return;
        self->forgetPath(file, known->second);
        self->m_paths.erase(known);
    }
    void forgetPath(NautilusFileInfo *file, const std::string &path)
    {
        auto it = m_files.find(path);
        if (it == m_files.end())
            return;
        it->second.erase(file);
        if (it->second.empty())
            m_files.erase(it);
    }

    std::map<NautilusFileInfo *, std::string> m_paths;
    std::map<std::string, std::set<NautilusFileInfo *>, std::less<>> m_files;
};

ShownFiles g_shown;

// The socket the client program sends its changes to, watched on Nautilus's main loop.
class ChangeListener
{
public:
    // Messages taken in one wake-up, and changes gathered before they count as "everything".
    static constexpr int kMessagesPerWakeUp = 64;
    static constexpr size_t kMaxPending = 4096;
    // How long changes are gathered before the files are asked about again.
    static constexpr guint kGatherMs = 30;

    void start()
    {
        const std::string folder = emblems::socketFolder();
        if (folder.empty())
            return;
        m_path =
            folder + "/" + emblems::socketName(libraryCodeName(), static_cast<long>(::getpid()));
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (m_path.size() >= sizeof address.sun_path) {
            m_path.clear();
            return;
        }
        std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::unlink(m_path.c_str());  // left by an earlier process of the same id
        if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            g_warning("kivosync: emblems will not follow changes: no socket at %s", m_path.c_str());
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
            m_path.clear();
            return;
        }
        ::chmod(m_path.c_str(), 0600);
        m_source = g_unix_fd_add(m_fd, G_IO_IN, &ChangeListener::readable, this);
    }

    void stop()
    {
        if (m_source)
            g_source_remove(m_source);
        if (m_flush)
            g_source_remove(m_flush);
        m_source = m_flush = 0;
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(m_path.c_str());
        }
        m_fd = -1;
        m_items.clear();
        m_trees.clear();
        m_everything = false;
    }

private:
    static gboolean readable(gint, GIOCondition, gpointer data)
    {
        static_cast<ChangeListener *>(data)->receive();
        return G_SOURCE_CONTINUE;
    }

    void receive()
    {
        std::vector<char> buffer(emblems::kMaxMessage + 1);
        for (int i = 0; i < kMessagesPerWakeUp; ++i) {
            iovec io = {buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr message = {};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(m_fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0)
                break;
            if (!fromOwnUser(message) || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
                continue;  // another user's, or not a message of the protocol
            std::vector<emblems::Change> changes;
            if (!emblems::decode(buffer.data(), static_cast<size_t>(n), changes))
                continue;
            for (const emblems::Change &c : changes) {
                // No file Nautilus shows has a longer path (the system takes none).
                if (c.path.size() <= PATH_MAX)
                    (c.recursive ? m_trees : m_items).insert(c.path);
            }
            if (m_items.size() + m_trees.size() > kMaxPending)
                everything();
            else
                scheduleFlush();
        }
    }

public:
    // Every file shown is to be asked about again.
    void everything()
    {
        m_everything = true;
        m_items.clear();
        m_trees.clear();
        scheduleFlush();
    }

private:
    void scheduleFlush()
    {
        if (!m_flush && (m_everything || !m_items.empty() || !m_trees.empty()))
            m_flush = g_timeout_add(kGatherMs, &ChangeListener::flush, this);
    }

    static bool fromOwnUser(msghdr &message)
    {
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                return credentials.uid == ::geteuid();
            }
        }
        return false;
    }

    static gboolean flush(gpointer data)
    {
        ChangeListener *self = static_cast<ChangeListener *>(data);
        self->m_flush = 0;
        // Badges switched on since the start: the extension library comes now.
        if (g_worker && !g_worker->handlers().library)
            g_worker->setHandlers(loadHandlers());
        const std::set<NautilusFileInfo *> files =
            g_shown.affected(self->m_items, self->m_trees, self->m_everything);
        self->m_items.clear();
        self->m_trees.clear();
        self->m_everything = false;
        std::vector<NautilusFileInfo *> held;
        for (NautilusFileInfo *file : files)
            held.push_back(NAUTILUS_FILE_INFO(g_object_ref(file)));
        for (NautilusFileInfo *file : held) {
            nautilus_file_info_invalidate_extension_info(file);
            g_object_unref(file);
        }
        return G_SOURCE_REMOVE;
    }

    int m_fd = -1;
    std::string m_path;
    guint m_source = 0;
    guint m_flush = 0;
    std::set<std::string> m_items;
    std::set<std::string> m_trees;
    bool m_everything = false;
};

ChangeListener g_listener;

// Whether the lock file of the status pipe is held: the instance that serves the pipe holds it
// for as long as it lives, and the kernel lets go of it however the process ends (the files of a
// killed program stay). Read from /proc/locks, so that the look never takes the lock itself: a
// client program starting at that moment must find its pipe's name free. A look that cannot tell
// says "not held", which costs no more than one extra asking of the files shown.
bool lockHeld(const std::string &lockPath)
{
    struct stat st;
    if (::stat(lockPath.c_str(), &st) != 0)
        return false;
    FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return false;
    // Lines such as "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's has "->".
    char line[256];
    bool held = false;
    while (!held && std::fgets(line, sizeof line, locks)) {
        if (!std::strstr(line, " FLOCK ") || std::strstr(line, "->"))
            continue;
        char *rest = nullptr;
        for (char *field = ::strtok_r(line, " \t\n", &rest); field && !held;
             field = ::strtok_r(nullptr, " \t\n", &rest)) {
            unsigned devMajor = 0, devMinor = 0;
            unsigned long inode = 0;
            char more = 0;
            if (std::sscanf(field, "%x:%x:%lu%c", &devMajor, &devMinor, &inode, &more) == 3)
                held = inode == st.st_ino && devMajor == major(st.st_dev) &&
                       devMinor == minor(st.st_dev);
        }
    }
    std::fclose(locks);
    return held;
}

// Watches the runtime folder for the status pipe going (inotify on Nautilus's main loop, never
// waiting there): its socket or lock file removed (the program closed the pipe), or the lock
// file closed (the program's process ended, however). Each such sign is followed, a moment later
// so that one ending counts once, by a look at the lock; when nobody holds it the pipe is gone.
// The kernel reports a closed file a moment before it lets go of the file's lock, so a lock still
// held is looked at once more, a little later.
class PipeWatch
{
public:
    // How long after a sign the lock is looked at, and how long after that once more.
    static constexpr guint kSettleMs = 20;
    static constexpr guint kLookAgainMs = 250;

    void start()
    {
        std::string path;
        platform::DWORD error = 0;
        if (!platform::namedPipePath(makePipeName(libraryCodeName()).c_str(), path, error))
            return;
        const size_t slash = path.rfind('/');
        m_socketName = path.substr(slash + 1);
        m_lockName = m_socketName + ".lock";
        m_lockPath = path + ".lock";
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0 || ::inotify_add_watch(m_fd, path.substr(0, slash).c_str(),
                                            IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
            g_warning("kivosync: emblems may outlive the client program: its folder %s cannot "
                      "be watched",
                      path.substr(0, slash).c_str());
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_source = g_unix_fd_add(m_fd, G_IO_IN, &PipeWatch::readable, this);
    }

    void stop()
    {
        if (m_source)
            g_source_remove(m_source);
        if (m_check)
            g_source_remove(m_check);
        m_source = m_check = 0;
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    static gboolean readable(gint, GIOCondition, gpointer data)
    {
        PipeWatch *self = static_cast<PipeWatch *>(data);
        alignas(inotify_event) char buffer[4096];
        bool sign = false;
        bool folderGone = false;
        for (int round = 0; round < 16; ++round) {
            const ssize_t n = ::read(self->m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const inotify_event *e = reinterpret_cast<const inotify_event *>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) {
                    folderGone = folderGone || !(e->mask & IN_Q_OVERFLOW);
                    sign = true;
                    continue;
                }
                const std::string name = e->len ? std::string(e->name) : std::string();
                if (name == self->m_socketName || name == self->m_lockName)
                    sign = true;
            }
        }
        if (sign) {
            self->m_looksLeft = 2;
            if (!self->m_check)
                self->m_check = g_timeout_add(kSettleMs, &PipeWatch::check, self);
        }
        if (folderGone) {
            // Nothing more comes from a folder that is gone.
            self->m_source = 0;
            ::close(self->m_fd);
            self->m_fd = -1;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean check(gpointer data)
    {
        PipeWatch *self = static_cast<PipeWatch *>(data);
        self->m_check = 0;
        if (!lockHeld(self->m_lockPath)) {
            self->m_looksLeft = 0;
            g_pipeGeneration.fetch_add(1);
            g_listener.everything();
        } else if (--self->m_looksLeft > 0) {
            self->m_check = g_timeout_add(kLookAgainMs, &PipeWatch::check, self);
        }
        return G_SOURCE_REMOVE;
    }

    int m_fd = -1;
    guint m_source = 0;
    guint m_check = 0;
    int m_looksLeft = 0;
    std::string m_socketName;
    std::string m_lockName;
    std::string m_lockPath;
};

PipeWatch g_pipeWatch;

NautilusOperationResult updateFileInfo(NautilusInfoProvider *provider, NautilusFileInfo *file,
                                       GClosure *done, NautilusOperationHandle **handle)
{
    if (!g_worker)
        return NAUTILUS_OPERATION_COMPLETE;
    GFile *location = nautilus_file_info_get_location(file);
    char *path = location ? g_file_get_path(location) : nullptr;
    if (location)
        g_object_unref(location);
    std::u16string wide;
    const bool usable =
        path && platform::utf8ToUtf16(path, std::char_traits<char>::length(path), wide);
    if (usable)
        g_shown.remember(file, path);  // so that a change or the badges switched on reach it
    g_free(path);
    if (!usable || !g_worker->hasHandlers())
        return NAUTILUS_OPERATION_COMPLETE;  // not a local file, a name that is not UTF-8, or off
    Job *job = new Job();
    job->provider = NAUTILUS_INFO_PROVIDER(g_object_ref(provider));
    job->file = NAUTILUS_FILE_INFO(g_object_ref(file));
    job->done = g_closure_ref(done);
    job->path = wide;
    job->directory = nautilus_file_info_is_directory(file);
    *handle = g_handles.add(job);
    g_worker->push(job);
    return NAUTILUS_OPERATION_IN_PROGRESS;
}

void cancelUpdate(NautilusInfoProvider *, NautilusOperationHandle *handle)
{
    // The job is freed by its idle callback, which then completes nothing. A handle whose update
    // is over names no job any more.
    if (Job *job = g_handles.find(handle))
        job->cancelled = true;
}

void infoProviderInit(gpointer iface, gpointer)
{
    auto *provider = static_cast<NautilusInfoProviderInterface *>(iface);
    provider->update_file_info = updateFileInfo;
    provider->cancel_update = cancelUpdate;
}

}  // namespace

KIVOSYNC_NAUTILUS_EXPORT void nautilus_module_initialize(GTypeModule *module)
{
    static const GTypeInfo info = {
        sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
        sizeof(GObject),      0,       nullptr, nullptr};
    g_providerType =
        g_type_module_register_type(module, G_TYPE_OBJECT, "KivoSyncInfoProvider",
                                    &info, static_cast<GTypeFlags>(0));
    static const GInterfaceInfo provider = {infoProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_INFO_PROVIDER, &provider);
    if (!g_worker) {
        g_worker = new Worker();
        g_worker->setHandlers(loadHandlers());
        g_listener.start();
        g_pipeWatch.start();
    }
}

KIVOSYNC_NAUTILUS_EXPORT void nautilus_module_list_types(const GType **types, int *count)
{
    static GType list[1];
    list[0] = g_providerType;
    *types = list;
    *count = 1;
}

KIVOSYNC_NAUTILUS_EXPORT void nautilus_module_shutdown()
{
    if (!g_worker)
        return;
    g_pipeWatch.stop();
    g_listener.stop();
    g_shown.clear();
    Handlers h = g_worker->handlers();
    delete g_worker;  // the worker is stopped before the handlers it uses go
    g_worker = nullptr;
    releaseHandlers(h);
}
