// The detector's view of the engine's upload queue. Kept apart from the detector so that a
// detector used without a file queue does not need the transfer queues.
#include <mutex>

#include "sync/local/local_change_detector.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/send_queue.h"

namespace Sync {

namespace {

class SendQueueUploads : public QueuedUploads
{
public:
    explicit SendQueueUploads(const boost::shared_ptr<FileQueue> &queue) : m_queue(queue) {}

    void collect(const std::string &remoteDirectory,
                 std::map<std::string, std::int64_t, fs_less> &files,
                 std::set<std::string, fs_less> &directories) override
    {
        const boost::shared_ptr<SendQueue> &send = m_queue->sendQueue();
        if (!send)
            return;
        std::lock_guard<std::recursive_mutex> lock(send->lock());
        send->collectQueuedPaths(remoteDirectory, files, directories);
    }

    bool isActive(const std::string &remotePath) override
    {
        const boost::shared_ptr<SendQueue> &send = m_queue->sendQueue();
        return send && send->isActive(remotePath);
    }

private:
    boost::shared_ptr<FileQueue> m_queue;
};

}  // namespace

QueuedUploads::ptr queuedUploadsOf(const boost::shared_ptr<FileQueue> &queue)
{
    if (!queue)
        return QueuedUploads::ptr();
    return QueuedUploads::ptr(new SendQueueUploads(queue));
}

void LocalChangeDetector::setFileQueue(const boost::shared_ptr<FileQueue> &queue)
{
    setQueuedUploads(queuedUploadsOf(queue));
}

}  // namespace Sync
