#include "sync/local/newest_version_batch.h"

#include <utility>
#include <vector>

#include "kelvane/namedobject.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "sync/db/fs_less.h"
#include "sync/local/local_sync_impl.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:sync");

// The object listed for path: the one listed under exactly that name, else one whose name differs
// only in letter case (a service that compares names so answers with its own spelling), as the
// listing of that path alone would have given it. Null when none.
const Kelvane::NamedObject *objectFor(const std::string &path,
                                      const std::vector<Kelvane::NamedObject> &listed)
{
    const Kelvane::NamedObject *exact = nullptr;
    const Kelvane::NamedObject *folded = nullptr;
    std::string lower;
    for (const Kelvane::NamedObject &object : listed) {
        if (object.fullpath == path) {
            exact = &object;
            continue;
        }
        if (lower.empty())
            lower = lowerPath(path);
        if (lowerPath(object.fullpath) == lower)
            folded = &object;
    }
    return exact ? exact : folded;
}

}  // namespace

struct NewestVersionBatch::Request
{
    explicit Request(const std::string &p) : path(p) {}

    const std::string path;
    // Set once the request is answered or has to run the next listing itself.
    Ostrel::FiberEvent woken{true};
    // Under the batch's mutex:
    bool leads = false;
    bool answered = false;
    bool listed = false;
    bool found = false;
    Kelvane::NamedObject object;
};

NewestVersionBatch::NewestVersionBatch(const ListFunction &list, std::size_t maxPaths,
                                       std::size_t maxPathBytes)
    : m_list(list), m_maxPaths(maxPaths ? maxPaths : 1), m_maxPathBytes(maxPathBytes)
{}

NewestVersionBatch::~NewestVersionBatch() = default;

std::size_t NewestVersionBatch::listings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listings;
}

bool NewestVersionBatch::query(const std::string &remotePath, Kelvane::NamedObject &object)
{
    std::shared_ptr<Request> request = std::make_shared<Request>(remotePath);
    bool leads = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!Ostrel::Scheduler::current()) {
            // No fiber to wait with: listed alone, beside any batch.
            ++m_listings;
        } else {
            m_waiting.push_back(request);
            leads = !m_listing;
            m_listing = true;
        }
    }
    if (!Ostrel::Scheduler::current()) {
        std::vector<Kelvane::NamedObject> listed;
        Kelvane::VandrilClient::ListOptions options = newestVersionQuery(remotePath);
        if (!m_list(options, [&listed](const Kelvane::NamedObject &o) { listed.push_back(o); }))
            return false;
        if (const Kelvane::NamedObject *found = objectFor(remotePath, listed))
            object = *found;
        return true;
    }
    if (leads) {
        // The uploads that start together reach their check one after another: those that are
        // ready to run get there before this first listing goes.
        Ostrel::Scheduler::yield();
    }
    for (;;) {
        if (leads)
            listBatch(request);
        else
            request->woken.wait();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (request->answered) {
            if (request->found)
                object = std::move(request->object);
            return request->listed;
        }
        leads = request->leads;
    }
}

void NewestVersionBatch::listBatch(const std::shared_ptr<Request> &own)
{
    std::vector<std::shared_ptr<Request>> batch;
    Kelvane::VandrilClient::ListOptions options = newestVersionQuery(own->path);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_listings;
        std::size_t bytes = 0;
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            if (*it == own) {
                it = m_waiting.erase(it);
                continue;
            }
            ++it;
        }
        batch.push_back(own);
        bytes += own->path.size();
        while (!m_waiting.empty() && batch.size() < m_maxPaths &&
               bytes + m_waiting.front()->path.size() <= m_maxPathBytes) {
            bytes += m_waiting.front()->path.size();
            options.FullPath.insert(m_waiting.front()->path);
            batch.push_back(m_waiting.front());
            m_waiting.pop_front();
        }
    }
    std::vector<Kelvane::NamedObject> listed;
    bool ok = false;
    try {
        ok = m_list(options, [&listed](const Kelvane::NamedObject &o) { listed.push_back(o); });
    } catch (...) {
        // The function should have answered false; whatever it raised fails this listing only.
        OSTREL_LOG_ERROR(g_log) << "Listing of " << options.FullPath.size()
                                << " new files' paths failed unexpectedly";
        ok = false;
    }
    if (batch.size() > 1) {
        OSTREL_LOG_DEBUG(g_log) << "Listed " << options.FullPath.size()
                                << " paths of new files in one request: " << listed.size()
                                << " objects" << (ok ? "" : " (failed)");
    }
    std::shared_ptr<Request> next;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::shared_ptr<Request> &request : batch) {
            request->answered = true;
            request->listed = ok;
            if (!ok)
                continue;
            if (const Kelvane::NamedObject *found = objectFor(request->path, listed)) {
                request->found = true;
                request->object = *found;
            }
        }
        if (m_waiting.empty()) {
            m_listing = false;
        } else {
            next = m_waiting.front();
            next->leads = true;
        }
    }
    for (const std::shared_ptr<Request> &request : batch) {
        if (request != own)
            request->woken.set();
    }
    if (next)
        next->woken.set();
}

}  // namespace Sync
