#pragma once
// Few user notifications from many transfer notifications: successes and failures of one kind are
// collected while they keep coming and reported once, with the number of files, when they pause
// for "zosync.transfernotifdelay" ms; uploads and deletions sent (kinds 1, 2) and new files and
// versions received (kinds 10, 11) wait for the end of their batch instead. A folder among them is
// counted as a folder: what is there when it is told of is looked at.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "sync/services/notifications.h"

namespace Ostrel {
class Timer;
class TimerManager;
}  // namespace Ostrel

namespace Sync {

class ISyncEngine;

class TransferNotifAggregator
{
public:
    // (type, code, path of the first item, number of items, how many of the items after the
    // first are folders)
    typedef boost::function<void(Notification::ChangeType, int, const std::string &, int, int)>
        Callback;

    struct AggregateNotif
    {
        int code = 0;
        std::string path;
        int count = 0;
        bool firstIsFolder = false;
        int otherFolders = 0;  // among the count - 1 items after the first
        boost::shared_ptr<Ostrel::Timer> timer;
    };

    TransferNotifAggregator();
    ~TransferNotifAggregator();
    TransferNotifAggregator(const TransferNotifAggregator &) = delete;
    TransferNotifAggregator &operator=(const TransferNotifAggregator &) = delete;

    void setCallback(const Callback &callback);
    // Detaches, then listens to the transfer notifications of this engine; timers run on the
    // engine's I/O manager.
    void attach(const boost::shared_ptr<ISyncEngine> &engine);
    // The same with the timers on a manager of the caller's (an engine that is not the
    // concrete engine).
    void attach(const boost::shared_ptr<ISyncEngine> &engine,
                const boost::shared_ptr<Ostrel::TimerManager> &timers);
    // Stops listening and discards every pending aggregate (nothing is delivered).
    void detach();
    void onNotification(const Notification &notification, int listenerId);

    // The number of pending aggregates of a type (tests and diagnostics).
    size_t pendingCount(Notification::ChangeType type) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    int m_listenerId = 0;
};

}  // namespace Sync
