// The Nautilus module: shows the overlay handlers' badges as emblems. Nautilus asks its info
// providers about each file on its own (GTK) thread; this provider never asks the pipe there. It
// queues the file for a worker thread, which asks the three handlers of the extension library in
// turn, and the answers come back to Nautilus's thread in an idle callback that adds the emblems
// and completes the updates. A client program that hangs therefore delays only emblems, each by at
// most the pipe client's time-out.
#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <nautilus-extension.h>
}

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

// One file waiting for its badge. Owned by the queue, then by the idle callback that finishes it.
struct Job
{
    NautilusInfoProvider *provider;  // referenced
    NautilusFileInfo *file;          // referenced
    GClosure *done;                  // referenced
    std::u16string path;
    bool directory;
    int badge = -1;
    std::atomic<bool> cancelled{false};
};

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
    void setHandlers(const Handlers &h) { m_handlers = h; }
    const Handlers &handlers() const { return m_handlers; }

    // Frees a job (on Nautilus's thread); completes the update unless it was cancelled.
    static void finish(Job *job, bool complete)
    {
        if (complete && !job->cancelled.load()) {
            if (job->badge >= 0)
                nautilus_file_info_add_emblem(job->file, kEmblems[job->badge]);
            nautilus_info_provider_update_complete_invoke(job->done, job->provider,
                                                          reinterpret_cast<NautilusOperationHandle *>(job),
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
        for (int type = 0; type < 3; ++type) {
            IShellIconOverlayIdentifier *h = m_handlers.handler[type];
            if (h && h->IsMemberOf(job.path.c_str(), attributes) == S_OK)
                return type;
        }
        return -1;
    }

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

// The extension library: next to this module (a build tree), else in the library folder above
// Nautilus's extension folder, where the package installs it.
void *openShellLibrary()
{
    Dl_info info;
    std::string here;
    if (::dladdr(reinterpret_cast<void *>(&openShellLibrary), &info) && info.dli_fname) {
        here = info.dli_fname;
        here = here.substr(0, here.rfind('/') + 1);
    }
    const std::string candidates[] = {here + kShellLibrary, here + "../../" + kShellLibrary,
                                      KIVO_SHELL_INSTALLED_LIBRARY};
    for (const std::string &path : candidates) {
        if (path.empty() || path[0] != '/')
            continue;
        if (void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return library;
    }
    return nullptr;
}

Handlers loadHandlers()
{
    Handlers h;
    h.library = openShellLibrary();
    if (!h.library) {
        g_warning("kivosync: the overlay extension library cannot be loaded: %s", ::dlerror());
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

NautilusOperationResult updateFileInfo(NautilusInfoProvider *provider, NautilusFileInfo *file,
                                       GClosure *done, NautilusOperationHandle **handle)
{
    if (!g_worker)
        return NAUTILUS_OPERATION_COMPLETE;
    const Handlers &h = g_worker->handlers();
    if (!h.handler[0] && !h.handler[1] && !h.handler[2])
        return NAUTILUS_OPERATION_COMPLETE;
    GFile *location = nautilus_file_info_get_location(file);
    char *path = location ? g_file_get_path(location) : nullptr;
    if (location)
        g_object_unref(location);
    std::u16string wide;
    const bool usable = path && platform::utf8ToUtf16(path, std::char_traits<char>::length(path), wide);
    g_free(path);
    if (!usable)
        return NAUTILUS_OPERATION_COMPLETE;  // not a local file, or a name that is not UTF-8
    Job *job = new Job();
    job->provider = NAUTILUS_INFO_PROVIDER(g_object_ref(provider));
    job->file = NAUTILUS_FILE_INFO(g_object_ref(file));
    job->done = g_closure_ref(done);
    job->path = wide;
    job->directory = nautilus_file_info_is_directory(file);
    *handle = reinterpret_cast<NautilusOperationHandle *>(job);
    g_worker->push(job);
    return NAUTILUS_OPERATION_IN_PROGRESS;
}

void cancelUpdate(NautilusInfoProvider *, NautilusOperationHandle *handle)
{
    // The job is freed by its idle callback, which then completes nothing.
    reinterpret_cast<Job *>(handle)->cancelled = true;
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
    Handlers h = g_worker->handlers();
    delete g_worker;  // the worker is stopped before the handlers it uses go
    g_worker = nullptr;
    releaseHandlers(h);
}
