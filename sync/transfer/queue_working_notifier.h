#pragma once
// One per transfer queue that has work: the first alive in the process posts QUEUE_WORKING code 1,
// the last to go posts code 0. Counted by one process-wide atomic shared by both queues.
namespace Sync {

class QueueWorkingNotifier
{
public:
    QueueWorkingNotifier();
    ~QueueWorkingNotifier();
    QueueWorkingNotifier(const QueueWorkingNotifier &) = delete;
    QueueWorkingNotifier &operator=(const QueueWorkingNotifier &) = delete;
};

}  // namespace Sync
