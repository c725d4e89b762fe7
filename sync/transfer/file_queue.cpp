/*
 * Joins an upload queue and a download queue behind one object and forwards each call to the queue
 * concerned. The constructor gives both queues the function that performs a job and, when there is
 * a connector, their storage clients. run() then starts the two, cancel() passes a cancellation on
 * once, and stop() cancels before it stops them.
 */
#include "sync/transfer/file_queue.h"

#include "ostrel/log.h"
#include "sync/services/vandril_connector.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/send_queue.h"

namespace Sync {

namespace {
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:file_queue");
}  // namespace

FileQueue::FileQueue(boost::shared_ptr<Ostrel::TimerManager> timerManager,
                     boost::shared_ptr<Ostrel::WorkerPool> workerPool,
                     boost::shared_ptr<Snapshot> snapshot,
                     const BatchCompleteCallback &batchComplete,
                     boost::shared_ptr<VandrilConnector> connector,
                     const std::string &downloadCachePath)
    : m_sendQueue(new SendQueue(timerManager, workerPool, snapshot, batchComplete)),
      m_recvQueue(new RecvQueue(timerManager, snapshot, batchComplete, downloadCachePath))
{
    // Each queue's context already answers its own cancelled flag; here the storage clients and
    // the jobs' own runs go in.
    m_sendQueue->setPerformer(
        [](SendJob &job, const PerformSendContext &context) { job.performJob(context); });
    // The download's result is returned to its queue; the upload performer returns nothing.
    m_recvQueue->setPerformer(
        [](RecvJob &job, const PerformRecvContext &context) { return job.performJob(context); });
    // Without a connector the object is still built, but neither queue receives a storage client
    // from here.
    if (connector) {
        m_sendQueue->setStorageClient(m_sendQueue->createStorageClient(*connector, true));
        m_recvQueue->setStorageClient(m_recvQueue->createStorageClient(*connector, false));
    } else {
        OSTREL_LOG_ERROR(g_log) << "File queue built without a storage connector";
    }
}

FileQueue::~FileQueue() {}

void FileQueue::run()
{
    m_sendQueue->run();
    m_recvQueue->run();
}

// The flag makes repeated calls harmless: the queues are told the first time only.
void FileQueue::cancel()
{
    if (!m_cancelled) {
        m_recvQueue->cancel();
        m_sendQueue->cancel();
    }
    m_cancelled = true;
}

// Cancellation reaches both queues before either is stopped. After an earlier cancel() that step
// does nothing, but the stop calls still go through.
void FileQueue::stop()
{
    cancel();
    m_recvQueue->stop();
    m_sendQueue->stop();
}

void FileQueue::send(const boost::shared_ptr<SendJob> &job) { m_sendQueue->enqueue(job); }

void FileQueue::sendNow(const boost::shared_ptr<SendJob> &job)
{
    // Hands over a weak pointer, so this call by itself does not keep the job alive.
    m_sendQueue->sendSingle(boost::weak_ptr<SendJob>(job));
}

bool FileQueue::resubmitUpload(const boost::shared_ptr<SendJob> &job, bool reset)
{
    return m_sendQueue->resubmit(job, reset, false);
}

void FileQueue::setSendCallbacks(const PreSendCheck &check, const SendCompleteCallback &complete,
                                 const QuotaCallback &quota, const OnlineCallback &online)
{
    m_sendQueue->setCallbacks(check, complete, quota, online);
}

void FileQueue::setRecvCompleteCallback(const RecvCompleteCallback &callback)
{
    m_recvQueue->setRecvCompleteCallback(callback);
}

void FileQueue::forEachSendJob(QueueType which, const SendJobVisitor &visitor) const
{
    m_sendQueue->forEachJob(which, visitor);
}

void FileQueue::forEachRecvJob(QueueType which, const RecvJobVisitor &visitor) const
{
    m_recvQueue->forEachJob(which, visitor);
}

// Each direction gets the full figure, not a share of it: 8000 sets 8000 for uploads and 8000 for
// downloads.
void FileQueue::setBandwidthCap(std::uint32_t bitsPerSecond)
{
    m_sendQueue->bandwidthCap = bitsPerSecond;
    m_recvQueue->bandwidthCap = bitsPerSecond;
}

}  // namespace Sync
