/*
 * Keeps the set of authorized host names in step with a list stored in the server's container
 * metadata, which several devices may edit. Local edits change m_hosts at once and are also
 * recorded as pending additions, removals or a clear, with m_dirty set; uploadChanges then replays
 * them on the server's current list. refresh goes the other way and replaces the local state with
 * the server's. m_lock guards the sets and the two weak pointers but is not held during the server
 * calls, which run through onIOManager.
 */
#include "sync/services/host_authorization.h"

#include <exception>
#include <map>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "kelvane/vandrilclient.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/uri.h"
#include "ostrel/workerpool.h"
#include "sync/services/vandril_client_ex.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:hostauth");

const char kHostsKey[] = "zosync.hosts";
const char kSeparator[] = ", ";
// Rounds of read, merge, write and read back before a write that keeps being replaced by another
// device's is left pending for the next call.
const int kUploadRounds = 5;

}  // namespace

// Callers get either kind through the same pointer type, so the mode is chosen once, here.
HostAuthorization::ptr HostAuthorization::create(bool syncMode)
{
    if (syncMode)
        return boost::make_shared<HostAuthorization>();
    return boost::make_shared<BackupModeHostAuthorization>();
}

HostAuthorization::HostAuthorization() : m_cleared(false), m_dirty(false) {}

// Kept as a weak reference: refresh and uploadChanges lock it for the length of one call, and the
// owner must keep it alive between calls.
void HostAuthorization::setIOManager(const boost::shared_ptr<Ostrel::IOManager> &ioManager)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_ioManager = ioManager;
}

void HostAuthorization::setVandrilClient(const boost::shared_ptr<VandrilClientEx> &client)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_client = client;
}

// Names are escaped down to the unreserved URI characters, so a comma or space inside a name
// cannot be taken for the separator. The set makes the order sorted: "beta" and "alpha" become
// "alpha, beta".
std::string HostAuthorization::formatHostList(const std::set<std::string> &hosts)
{
    std::string value;
    bool first = true;
    for (const std::string &host : hosts) {
        // An empty name still takes its place before the separator.
        if (!first)
            value += kSeparator;
        first = false;
        value += Ostrel::escape(host, Ostrel::URI::unreservedChars);
    }
    return value;
}

// Reverses formatHostList. In "alpha, beta" the separator is at 5, so "alpha" is taken and the
// search resumes at 7; "beta" is what remains. Duplicates collapse in the set.
std::set<std::string> HostAuthorization::parseHostListValue(const std::string &value)
{
    std::set<std::string> hosts;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type at = value.find(kSeparator, start);
        if (at == std::string::npos)
            break;
        // Every name before a separator counts, an empty one too.
        hosts.insert(Ostrel::unescape(value.substr(start, at - start), false));
        start = at + 2;
    }
    std::string last = value.substr(start);
    // An empty remainder adds no name, so an empty value means no hosts rather than one host with
    // an empty name.
    if (!last.empty())
        hosts.insert(Ostrel::unescape(last, false));
    return hosts;
}

// Takes the server's value as the whole truth: the local list is replaced and changes still
// pending are dropped. Parsing happens before the lock, which then covers only the swap.
void HostAuthorization::parseHostList(const std::string &value)
{
    std::set<std::string> hosts = parseHostListValue(value);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_hosts.swap(hosts);
    clearPending();
    OSTREL_LOG_TRACE(g_log) << "Parsed " << m_hosts.size() << " values";
    m_dirty = false;
}

// The caller must hold m_lock. m_dirty is left to the caller, because refresh needs it true after
// this and the others need it false.
void HostAuthorization::clearPending()
{
    m_added.clear();
    m_removed.clear();
    m_cleared = false;
}

// Runs f on the given I/O manager and returns to the calling scheduler afterwards. A thread
// without a scheduler gets a temporary one-thread pool for the duration, since switching back
// needs a scheduler to return to. With a null ioManager, f runs where the caller is.
template <class F>
void HostAuthorization::onIOManager(const boost::shared_ptr<Ostrel::IOManager> &ioManager, F f,
                                    bool upload)
{
    std::unique_ptr<Ostrel::WorkerPool> pool;
    if (!Ostrel::Scheduler::current()) {
        if (upload) {
            OSTREL_LOG_WARNING(g_log)
                << "HostAuthorization::uploadChanges called without scheduler on thread";
        }
        pool.reset(new Ostrel::WorkerPool(1, true));
    }
    // Read after the pool is made, so that on a plain thread it is the temporary pool's scheduler.
    Ostrel::Scheduler *previous = Ostrel::Scheduler::current();
    if (ioManager)
        ioManager->switchTo();
    std::exception_ptr error;
    try {
        f();
    } catch (...) {
        // Held rather than left to propagate, because leaving here would skip the switch back
        // below.
        error = std::current_exception();
    }
    // Back on the caller's scheduler before anything is thrown: a temporary one must be stopped on
    // the thread that made it.
    if (ioManager)
        previous->switchTo();
    if (upload) {
        OSTREL_LOG_INFO(g_log) << "Back to HostAuthorization::uploadChanges";
    }
    pool.reset();
    if (error)
        std::rethrow_exception(error);
}

// The result tells a missing key (false) from a stored but empty list (true); hosts is empty in
// both cases. uploadChanges ignores the difference and merges into an empty set.
bool HostAuthorization::readServerList(VandrilClientEx &client, std::set<std::string> &hosts)
{
    std::map<std::string, std::string> values = client.getMetadata({kHostsKey});
    auto it = values.find(kHostsKey);
    if (it == values.end()) {
        hosts.clear();
        return false;
    }
    hosts = parseHostListValue(it->second);
    return true;
}

void HostAuthorization::refresh()
{
    boost::shared_ptr<VandrilClientEx> client;
    boost::shared_ptr<Ostrel::IOManager> ioManager;
    {
        // Strong references are taken under the lock and used after it is released, so a slow
        // request does not block other threads and the client cannot vanish during it.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        client = m_client.lock();
        ioManager = m_ioManager.lock();
    }
    if (!client)
        return;
    std::map<std::string, std::string> values;
    onIOManager(ioManager, [&] { values = client->getMetadata({kHostsKey}); }, false);
    auto it = values.find(kHostsKey);
    if (it != values.end()) {
        parseHostList(it->second);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_hosts.clear();
    clearPending();
    // The server has no list yet. Being dirty with nothing pending makes the next uploadChanges
    // create the key.
    m_dirty = true;
}

void HostAuthorization::getHosts(std::set<std::string> &hosts)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    hosts = m_hosts;
}

// Earlier additions and removals are superseded by the clear. When the local list is already empty
// no clear is recorded, but changes pending from before are still uploaded.
void HostAuthorization::clear()
{
    OSTREL_LOG_DEBUG(g_log) << "Clearing authorized hosts";
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!m_hosts.empty()) {
            m_hosts.clear();
            m_added.clear();
            m_removed.clear();
            m_cleared = true;
            m_dirty = true;
        }
    }
    uploadChanges();
}

// Returns whether the name was new to the local list, not whether the upload succeeded. A name is
// kept in at most one of m_added and m_removed, so its latest change wins.
bool HostAuthorization::registerHost(const std::string &name)
{
    bool added;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        added = m_hosts.insert(name).second;
        if (added) {
            m_added.insert(name);
            m_removed.erase(name);
            m_dirty = true;
            OSTREL_LOG_INFO(g_log) << "First connection for this device - added to authorized hosts";
        } else {
            OSTREL_LOG_DEBUG(g_log) << "Device already registered.";
        }
    }
    // Called even for a known name, which gives changes left pending by an earlier attempt another
    // chance. It runs outside the lock scope because it contacts the server.
    uploadChanges();
    return added;
}

// A name absent from the local list records no removal, so the server's list is not changed on its
// account.
void HostAuthorization::deauthorizeHost(const std::string &name)
{
    OSTREL_LOG_DEBUG(g_log) << "Deauthorizing host access for hostname '" << name << "'";
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_hosts.erase(name)) {
            m_removed.insert(name);
            m_added.erase(name);
            m_dirty = true;
        }
    }
    uploadChanges();
}

// Returns nothing to tell success from postponement: m_dirty staying true is the sign that changes
// still wait.
void HostAuthorization::uploadChanges()
{
    if (!m_dirty.load()) {
        OSTREL_LOG_DEBUG(g_log) << "No Host authorization changes to upload";
        return;
    }
    boost::shared_ptr<Ostrel::IOManager> ioManager;
    boost::shared_ptr<VandrilClientEx> client;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        ioManager = m_ioManager.lock();
        client = m_client.lock();
    }
    // Without either the changes stay pending: a later call uploads them.
    if (!ioManager || !client)
        return;

    onIOManager(
        ioManager,
        [&] {
            for (int round = 0; round < kUploadRounds; ++round) {
                // Another device may have changed the list since it was read here: apply this
                // object's own changes to the server's current list instead of replacing it.
                std::set<std::string> server;
                readServerList(*client, server);
                std::set<std::string> merged;
                std::set<std::string> added, removed;
                {
                    std::lock_guard<std::recursive_mutex> lock(m_lock);
                    // These copies record exactly what this round sends, for checking the
                    // read-back and for noticing edits made meanwhile.
                    added = m_added;
                    removed = m_removed;
                    // A clear drops every name the server holds, not only the ones seen here.
                    if (!m_cleared)
                        merged = server;
                    // With server list a, b, pending removal b and pending addition c, the merged
                    // list is a, c. Names other devices added are carried over unless a clear is
                    // pending.
                    for (const std::string &name : m_removed)
                        merged.erase(name);
                    merged.insert(m_added.begin(), m_added.end());
                }
                std::map<std::string, std::string> values{{kHostsKey, formatHostList(merged)}};
                client->client()->setMetadata(values);

                // No conditional write exists for container metadata: read it back, and when a
                // concurrent writer replaced it, apply the changes again.
                std::set<std::string> written;
                readServerList(*client, written);
                // Only this object's own changes are checked. After adding c, a read-back of a, c,
                // d is accepted although d is foreign, while a, d starts another round.
                bool kept = true;
                for (const std::string &name : added)
                    kept = kept && written.count(name) != 0;
                for (const std::string &name : removed)
                    kept = kept && written.count(name) == 0;
                if (kept) {
                    std::lock_guard<std::recursive_mutex> lock(m_lock);
                    // Changes made here while the write ran stay pending for the next call.
                    if (added == m_added && removed == m_removed) {
                        // Takes the list as read back, so names registered by other devices become
                        // known here too.
                        m_hosts = written;
                        clearPending();
                        m_dirty = false;
                    }
                    OSTREL_LOG_INFO(g_log) << "Host authorization changes successfully uploaded";
                    return;
                }
                OSTREL_LOG_DEBUG(g_log)
                    << "Authorized hosts were replaced by another device, merging again";
            }
            // After the last round m_dirty and the pending sets are untouched, so the next call
            // starts over from a fresh read.
            OSTREL_LOG_WARNING(g_log)
                << "Authorized hosts kept changing; the changes stay pending";
        },
        true);
}

}  // namespace Sync
