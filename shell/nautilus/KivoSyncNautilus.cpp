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
// outlive the client program: the module watches the program (ProgramWatch.h), and when its
// status pipe is no longer served, however the program ended (exit, crash, kill -9), it
// invalidates every file it has been asked about, and answers it had from before then add no
// emblem.
//
// A program that stops answering (held, as by SIGSTOP) is given up on by the pipe client, and the
// files asked about meanwhile get no emblem, which Nautilus keeps. Nothing else would ask about
// them again, so the module keeps their paths and, while it has any, has the worker ask about one
// of them now and then (which costs no time-out while the pipe client has given up on the
// program); once the program answers, each of them is asked about again (once it is gone,
// every file shown is).
//
// This file is the Nautilus glue; the asking (OverlayHandlers.h), the refresh socket
// (ChangeListener.h) and the watch of the program (ProgramWatch.h) live beside it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
#include <nautilus-extension.h>
}

#include "platform/unicode.h"
#include "shell/nautilus/ChangeListener.h"
#include "shell/nautilus/OverlayHandlers.h"
#include "shell/nautilus/ProgramWatch.h"

#define KIVOSYNC_NAUTILUS_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kivonautilus;

namespace {

// The emblems, by badge type ("emblem-" + name in the icon theme).
const char *const kEmblems[3] = {"kivosync-uptodate", "kivosync-pending", "kivosync-notuploaded"};

// Counts the times the client program's status pipe was found gone. An answer the worker began
// to ask for before the latest of them may come from the program that is gone: it adds no emblem.
std::atomic<unsigned> g_pipeGeneration{0};

// One file waiting for its badge. Owned by the queue, then by the idle callback that finishes it.
struct Job
{
    // None of the three for a look whether the program answers again, which no file waits for.
    NautilusInfoProvider *provider = nullptr;  // referenced
    NautilusFileInfo *file = nullptr;          // referenced
    GClosure *done = nullptr;                  // referenced
    std::u16string path;
    bool directory = false;
    NautilusOperationHandle *handle = nullptr;
    int badge = -1;
    Asked asked = Asked::Not;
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
    bool empty() const { return m_jobs.empty(); }

private:
    std::uintptr_t m_last = 0;
    std::map<NautilusOperationHandle *, Job *> m_jobs;
};

JobHandles g_handles;

// What a job's answer tells of the program (Nautilus's thread); current: the answer counts (the
// update not cancelled, the program not found gone since).
void noteAnswer(const Job &job, bool current);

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
        const bool current =
            complete && !job->cancelled.load() && job->generation == g_pipeGeneration.load();
        if (job->file) {
            g_handles.remove(job);
            if (complete && !job->cancelled.load()) {
                if (job->badge >= 0 && current)
                    nautilus_file_info_add_emblem(job->file, kEmblems[job->badge]);
                nautilus_info_provider_update_complete_invoke(job->done, job->provider, job->handle,
                                                              NAUTILUS_OPERATION_COMPLETE);
            }
            g_closure_unref(job->done);
            g_object_unref(job->file);
            g_object_unref(job->provider);
        }
        if (complete)
            noteAnswer(*job, current);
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
                    job->badge = badgeOf(handlers(), job->path, job->directory, job->asked);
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

    bool empty() const { return m_paths.empty(); }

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

// Asks again about the files shown under the changed items (all of them for everything).
void askAgain(const std::set<std::string> &items, const std::set<std::string> &trees,
              bool everything)
{
    // Badges switched on since the start: the extension library comes now.
    if (g_worker && !g_worker->handlers().library)
        g_worker->setHandlers(loadHandlers());
    std::vector<NautilusFileInfo *> held;
    for (NautilusFileInfo *file : g_shown.affected(items, trees, everything))
        held.push_back(NAUTILUS_FILE_INFO(g_object_ref(file)));
    for (NautilusFileInfo *file : held) {
        nautilus_file_info_invalidate_extension_info(file);
        g_object_unref(file);
    }
}

ChangeListener g_listener(libraryCodeName(), askAgain);
ProgramWatch g_programWatch;

// The files answered without a badge because the program, there, gave no answer, by path
// (Nautilus's thread only). Past kMaxUnanswered paths every file shown is asked about again.
const size_t kMaxUnanswered = 4096;
std::set<std::string> g_unanswered;
bool g_unansweredAll = false;
// How often the worker is given one of them to ask about, while no file waits for an answer.
const guint kProbeMs = 1000;
guint g_probeSource = 0;
bool g_probing = false;  // one given to the worker and not back yet

void forgetUnanswered()
{
    g_unanswered.clear();
    g_unansweredAll = false;
}

gboolean probe(gpointer)
{
    // Without a running program (a killed one leaves its pipe, which takes no connection) no
    // answer comes: its next start is not this one's to wait for.
    if (g_unanswered.empty() || !g_worker || !g_programWatch.programRuns()) {
        forgetUnanswered();
        g_probeSource = 0;
        return G_SOURCE_REMOVE;
    }
    // The files being asked about tell as much.
    if (!g_probing && g_handles.empty()) {
        const std::string &path = *g_unanswered.begin();
        Job *job = new Job();
        if (platform::utf8ToUtf16(path.data(), path.size(), job->path)) {
            g_probing = true;
            g_worker->push(job);
        } else {
            delete job;
        }
    }
    return G_SOURCE_CONTINUE;
}

void noteAnswer(const Job &job, bool current)
{
    if (!job.file)
        g_probing = false;
    if (!current || job.asked == Asked::Not)
        return;
    std::string path;
    if (job.file)
        platform::utf16ToUtf8(job.path.data(), job.path.size(), path);
    if (job.asked == Asked::Unanswered) {
        // A look (no path) only finds the program silent still.
        if (!path.empty() && g_unanswered.size() < kMaxUnanswered)
            g_unanswered.insert(path);
        else if (!path.empty())
            g_unansweredAll = true;
        if (!g_probeSource && !g_unanswered.empty())
            g_probeSource = g_timeout_add(kProbeMs, &probe, nullptr);
        return;
    }
    g_unanswered.erase(path);  // answered now
    if (g_unanswered.empty() && !g_unansweredAll)
        return;
    // The program answers again: what it left unanswered is asked about again.
    std::set<std::string> items;
    items.swap(g_unanswered);
    const bool everything = g_unansweredAll;
    forgetUnanswered();
    askAgain(items, {}, everything);
}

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
    if (usable) {
        g_shown.remember(file, path);  // so that a change or the badges switched on reach it
        g_programWatch.shown();
    }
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
        ProgramWatch::Events events;
        events.programGone = [] {
            g_pipeGeneration.fetch_add(1);
            forgetUnanswered();  // every file shown is asked about again
            g_listener.everything();
        };
        events.folderHere = [](const std::string &folder) { g_listener.listenIn(folder); };
        events.anythingShown = [] { return !g_shown.empty(); };
        g_programWatch.start(libraryCodeName(), events);
    }
}

KIVOSYNC_NAUTILUS_EXPORT void nautilus_module_list_types(const GType **types, int *count)
{
    static GType list[1];
    list[0] = g_providerType;
    *types = list;
    *count = 1;
}

// For the tests, which wait for it before they change the program's folder or end the program:
// whether the watch of the program is settled (its folder watched, no look at its lock to come).
KIVOSYNC_NAUTILUS_EXPORT gboolean kivosync_nautilus_watch_settled()
{
    return g_programWatch.settled();
}

KIVOSYNC_NAUTILUS_EXPORT void nautilus_module_shutdown()
{
    if (!g_worker)
        return;
    g_programWatch.stop();
    g_listener.stop();
    g_shown.clear();
    if (g_probeSource)
        g_source_remove(g_probeSource);
    g_probeSource = 0;
    g_probing = false;
    forgetUnanswered();
    Handlers h = g_worker->handlers();
    delete g_worker;  // the worker is stopped before the handlers it uses go
    g_worker = nullptr;
    releaseHandlers(h);
}
