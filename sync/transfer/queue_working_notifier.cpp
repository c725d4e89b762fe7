#include "sync/transfer/queue_working_notifier.h"

#include <deque>
#include <mutex>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/log.h"
#include "sync/services/notifications.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:notifications");

// The count and the codes still to post change together under this lock, so the codes leave in
// the order the count moved.
std::mutex g_mutex;
std::int32_t g_count = 0;
std::deque<std::int32_t> g_outbox;
bool g_delivering = false;

thread_local int t_depth = 0;
thread_local std::vector<boost::function<void()>> t_waiting;

void deliver()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Another thread is delivering: it takes this code too, in its turn.
        if (g_delivering)
            return;
        g_delivering = true;
    }
    for (;;) {
        std::int32_t code;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_outbox.empty()) {
                g_delivering = false;
                return;
            }
            code = g_outbox.front();
            g_outbox.pop_front();
        }
        try {
            NotificationCenter::instance().postMessage(Notification::QUEUE_WORKING, code,
                                                       std::string());
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "QUEUE_WORKING listener failed: "
                                    << boost::current_exception_diagnostic_information();
        }
    }
}

}  // namespace

QueueWorkingNotifier::QueueWorkingNotifier()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_count++ == 0)
            g_outbox.push_back(1);
    }
    AfterQueueLock::run(&deliver);
}

QueueWorkingNotifier::~QueueWorkingNotifier()
{
    bool unexpected = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_count == 0) {
            unexpected = true;
            g_outbox.push_back(0);
        } else if (--g_count == 0) {
            g_outbox.push_back(0);
        }
    }
    if (unexpected) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected state for QueueWorkingNotifier";
    }
    try {
        AfterQueueLock::run(&deliver);
    } catch (...) {
        // A destructor lets nothing out; deliver logs its own failures.
    }
}

std::int32_t QueueWorkingNotifier::count()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_count;
}

namespace AfterQueueLock {

void enter() { ++t_depth; }

void leave()
{
    if (--t_depth > 0)
        return;
    // What runs here may take a queue lock again and leave more behind: run until none is left.
    // A fiber that suspends in a callback may continue on another thread; its list is then the
    // one looked at, and it is empty there, since nothing waits on a thread that holds no lock.
    while (t_depth == 0 && !t_waiting.empty()) {
        std::vector<boost::function<void()>> now;
        now.swap(t_waiting);
        for (const boost::function<void()> &f : now) {
            try {
                f();
            } catch (...) {
                OSTREL_LOG_ERROR(g_log) << "Unexpected exception after a queue lock: "
                                        << boost::current_exception_diagnostic_information();
            }
        }
    }
}

void run(const boost::function<void()> &f)
{
    if (t_depth > 0)
        t_waiting.push_back(f);
    else
        f();
}

bool held() { return t_depth > 0; }

}  // namespace AfterQueueLock

}  // namespace Sync
