/*
 * Gathers transfer notifications into aggregates, one per type and code, so that the callback runs
 * once for a group of items. onNotification drops the kinds that are not to be reported and files
 * the rest; an aggregate leaves its map either through its own timer or through the notification
 * that ends its batch. The maps, callback, engine and timer manager sit in one State under one
 * lock. The callback has to be set before a batch ends, whereas a timer that finds none just drops
 * its aggregate. attach fills the State before it starts listening, and detach stops listening
 * before it empties the State.
 */
#include "app/core/transfer_notif.h"

#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/timer.h"
#include "sync/core/sync_engine.h"
#include "sync/transfer/file_queue.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:transfernotif");

// Read again for each notification filed, so a changed value applies from the next one on.
Ostrel::ConfigVar<int>::ptr g_delay = Ostrel::Config::lookup<int>(
    "zosync.transfernotifdelay", 2000, "wait time (ms) to allow transfer notifications to coalesce");

// The key is the notification code, so one type has at most one pending aggregate per code.
typedef std::map<int, TransferNotifAggregator::AggregateNotif> AggregateMap;

// Whether the item told of is a folder; one that is gone (a deletion) counts as a file. Any path
// will do: a name that is not text must not cost the notification.
bool isFolder(const std::string &path)
{
    // lstat does not follow links, so a symbolic link to a folder counts as a file.
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Shared with the timers, so that a timer firing while the aggregator goes away finds the
// state alive (and empty) rather than freed.
struct TransferNotifAggregator::State : public std::enable_shared_from_this<State>
{
    // Recursive because flushBatch runs the callback with the lock held: a callback that calls
    // back into the aggregator on the same thread would otherwise deadlock.
    std::recursive_mutex lock;
    Callback callback;
    boost::shared_ptr<ISyncEngine> engine;
    boost::shared_ptr<Ostrel::TimerManager> timers;
    AggregateMap uploads, downloads, failedUploads, failedDownloads;

    // Null marks a type that is not aggregated. onNotification checks for it before it calls file,
    // which dereferences the result unchecked.
    AggregateMap *mapOf(Notification::ChangeType type)
    {
        switch (type) {
        case Notification::UPLOAD_SUCCESS: return &uploads;
        case Notification::DOWNLOAD_SUCCESS: return &downloads;
        case Notification::UPLOAD_ERROR: return &failedUploads;
        case Notification::DOWNLOAD_ERROR: return &failedDownloads;
        default: return nullptr;
        }
    }

    boost::shared_ptr<Ostrel::Timer> startTimer(int code, Notification::ChangeType type,
                                                unsigned long long delay)
    {
        // The maps in State own the timers, so a strong pointer in the timer's function would
        // close an ownership cycle and keep the State alive.
        std::weak_ptr<State> weak = shared_from_this();
        return timers->registerTimer(delay, [weak, code, type] {
            if (std::shared_ptr<State> state = weak.lock())
                state->onTimer(code, type);
        });
    }

    void onTimer(int code, Notification::ChangeType type)
    {
        try {
            std::unique_lock<std::recursive_mutex> guard(lock);
            AggregateMap *map = mapOf(type);
            auto it = map->find(code);
            // A timer that was already on its way when detach cleared the maps ends here and
            // delivers nothing.
            if (it == map->end()) {
                OSTREL_LOG_ERROR(g_log) << "timer couldn't find " << code << " already fired";
                return;
            }
            // The entry is copied and erased before the callback runs, so a notification with the
            // same code arriving meanwhile starts a new aggregate. The callback is copied too, as
            // setCallback may replace it once the lock is released.
            AggregateNotif entry = it->second;
            map->erase(it);
            Callback cb = callback;
            guard.unlock();
            if (cb)
                cb(type, code, entry.path, entry.count, entry.otherFolders);
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Unexpected exception processing accumulated transfer info: "
                                    << boost::current_exception_diagnostic_information();
        }
    }

    void file(const Notification &n)
    {
        AggregateMap &map = *mapOf(n.type);
        // A negative setting counts as 0. The setting is multiplied by 1000 for the timer, so 2000
        // becomes 2000000.
        unsigned long long delay = (unsigned long long)std::max(0, g_delay->value()) * 1000ull;
        // These kinds get no timer; their aggregates stay in the map until flushBatch takes them
        // or detach discards them.
        bool batchKind = (n.type == Notification::UPLOAD_SUCCESS && (n.code == 1 || n.code == 2)) ||
                         (n.type == Notification::DOWNLOAD_SUCCESS && (n.code == 10 || n.code == 11));
        auto it = map.find(n.code);
        if (it == map.end()) {
            AggregateNotif entry;
            entry.code = n.code;
            entry.path = n.path;
            entry.count = 1;
            entry.firstIsFolder = isFolder(n.path);
            if (!batchKind)
                entry.timer = startTimer(n.code, n.type, delay);
            map[n.code] = entry;
            return;
        }
        AggregateNotif &entry = it->second;
        // Only the first path is kept for comparison, and letter case is ignored. After "a.txt", a
        // notification for "A.txt" leaves the count at 1 and one for "b.txt" raises it to 2.
        if (!boost::algorithm::iequals(entry.path, n.path)) {
            ++entry.count;
            if (isFolder(n.path))
                ++entry.otherFolders;
        }
        if (batchKind)
            return;
        // Each further notification restarts the full wait, so the report comes only after a
        // pause. A timer that refuses the reset is taken as fired and replaced.
        if (!entry.timer || !entry.timer->reset(delay, true)) {
            OSTREL_LOG_DEBUG(g_log) << "timer for " << n.code << " already fired";
            entry.timer = startTimer(n.code, n.type, delay);
        }
    }

    void flushBatch(const Notification &n)
    {
        bool uploadsBatch = n.type == Notification::BATCH_UPLOADED;
        AggregateMap &map = uploadsBatch ? uploads : downloads;
        int first = uploadsBatch ? 1 : 10, second = uploadsBatch ? 2 : 11;
        std::vector<AggregateNotif> taken;
        // The order matters when both codes are present: the report then names the first item of
        // the lower code.
        for (int code : {first, second}) {
            auto it = map.find(code);
            if (it != map.end()) {
                taken.push_back(it->second);
                map.erase(it);
            }
        }
        if (taken.empty())
            return;
        // Both kinds merge under a code of their own. With count 2 and otherFolders 1 under code
        // 1, and count 3, a folder first and otherFolders 0 under code 2, the report has code 3,
        // count 5 and otherFolders 2: the second aggregate's first item is no longer first, so its
        // folder is added.
        if (taken.size() == 2) {
            taken[0].code = uploadsBatch ? 3 : 12;
            taken[0].count += taken[1].count;
            taken[0].otherFolders += taken[1].otherFolders + (taken[1].firstIsFolder ? 1 : 0);
        }
        callback(uploadsBatch ? Notification::UPLOAD_SUCCESS : Notification::DOWNLOAD_SUCCESS,
                 taken[0].code, taken[0].path, taken[0].count, taken[0].otherFolders);
    }

    // Serves all four maps, downloads and failures included. Aggregates of the batch kinds have no
    // timer to cancel.
    void discardPendingUploads(AggregateMap &map)
    {
        for (auto &kv : map) {
            OSTREL_LOG_DEBUG(g_log) << "Discarding pending upload notification: " << kv.first
                                    << " count: " << kv.second.count;
            if (kv.second.timer)
                kv.second.timer->cancel();
        }
        map.clear();
    }
};

TransferNotifAggregator::TransferNotifAggregator() : m_state(std::make_shared<State>()) {}

TransferNotifAggregator::~TransferNotifAggregator()
{
    // The listener is bound to the bare this pointer, so it has to be removed before the object
    // goes.
    detach();
}

void TransferNotifAggregator::setCallback(const Callback &callback)
{
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    m_state->callback = callback;
}

void TransferNotifAggregator::attach(const boost::shared_ptr<ISyncEngine> &engine)
{
    // For an engine of another class this stays null; onNotification then logs an error for each
    // notification it would have filed.
    boost::shared_ptr<Ostrel::TimerManager> timers;
    if (boost::shared_ptr<SyncEngine> concrete = boost::dynamic_pointer_cast<SyncEngine>(engine))
        timers = concrete->getIOManager();
    attach(engine, timers);
}

void TransferNotifAggregator::attach(const boost::shared_ptr<ISyncEngine> &engine,
                                     const boost::shared_ptr<Ostrel::TimerManager> &timers)
{
    // Pending aggregates of the previous engine are dropped here, so they cannot mix with those of
    // the new one.
    detach();
    {
        std::lock_guard<std::recursive_mutex> guard(m_state->lock);
        m_state->engine = engine;
        m_state->timers = timers;
    }
    m_listenerId = NotificationCenter::instance().addListener(
        boost::bind(&TransferNotifAggregator::onNotification, this, boost::placeholders::_1,
                    boost::placeholders::_2),
        0x3F00);
}

void TransferNotifAggregator::detach()
{
    // 0 means not listening, which lets detach run on a new or already detached aggregator.
    if (m_listenerId != 0) {
        NotificationCenter::instance().removeListener(m_listenerId);
        m_listenerId = 0;
    }
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    m_state->discardPendingUploads(m_state->uploads);
    m_state->discardPendingUploads(m_state->downloads);
    m_state->discardPendingUploads(m_state->failedUploads);
    m_state->discardPendingUploads(m_state->failedDownloads);
    m_state->engine.reset();
    m_state->timers.reset();
}

void TransferNotifAggregator::onNotification(const Notification &n, int)
{
    if ((n.type == Notification::UPLOAD_SUCCESS && (n.code == 20 || n.code == 21)) ||
        (n.type == Notification::DOWNLOAD_SUCCESS && (n.code == 22 || n.code == 23)))
        return;
    // A failure with these codes is dropped only if its detail is a TransferDetail with a failures
    // count of 0; with another detail or none it is reported.
    if ((n.type == Notification::UPLOAD_ERROR || n.type == Notification::DOWNLOAD_ERROR) &&
        (n.code == 2500 || n.code == 2503)) {
        const TransferDetail *detail = dynamic_cast<const TransferDetail *>(n.detail.get());
        if (detail && detail->failures == 0)
            return;
    }
    State &s = *m_state;
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (!s.engine)
        return;
    if (n.type == Notification::BATCH_UPLOADED || n.type == Notification::BATCH_DOWNLOADED) {
        // An empty callback raises here, as the caller of a batch expects a report.
        s.flushBatch(n);
        return;
    }
    if (!s.mapOf(n.type))
        return;
    // Errors while filing are logged and go no further, so they do not reach the sender of the
    // notification.
    try {
        if (!s.timers)
            throw std::runtime_error("no timer manager for transfer notifications");
        s.file(n);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception adding notification to transfer aggregator: "
                                << boost::current_exception_diagnostic_information();
    }
}

// Counts aggregates, not items: five uploads under one code give 1. A type that is not aggregated
// gives 0.
size_t TransferNotifAggregator::pendingCount(Notification::ChangeType type) const
{
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    AggregateMap *map = m_state->mapOf(type);
    return map ? map->size() : 0;
}

}  // namespace Sync
