#pragma once
// One per transfer queue that has work: the first alive in the process posts QUEUE_WORKING code 1,
// the last to go posts code 0. Counted by one process-wide atomic shared by both queues.
#include <cstdint>

#include <boost/function.hpp>

namespace Sync {

class QueueWorkingNotifier
{
public:
    QueueWorkingNotifier();
    ~QueueWorkingNotifier();
    QueueWorkingNotifier(const QueueWorkingNotifier &) = delete;
    QueueWorkingNotifier &operator=(const QueueWorkingNotifier &) = delete;

    // Notifiers alive in the process.
    static std::int32_t count();
};

// Queues create and end notifiers, and accept work that must be announced, while they hold their
// lock; listeners and callbacks must not run then (they may call into a queue from another thread,
// or suspend their fiber, which would leave an operating-system lock held). While a thread holds a
// queue lock its posts wait, in order, until it has released its last one. Notifier posts of all
// threads are delivered one at a time in the order of the count's changes, so listeners never see
// code 0 after a later code 1.
namespace AfterQueueLock {
// A queue lock was taken / released on this thread; the last release runs what waited.
void enter();
void leave();
// Runs f now when this thread holds no queue lock, else when it releases the last one.
void run(const boost::function<void()> &f);
// Whether this thread holds a queue lock.
bool held();
}  // namespace AfterQueueLock

}  // namespace Sync
