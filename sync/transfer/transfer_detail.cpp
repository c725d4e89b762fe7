// The payload of transfer notifications, made from a job (kept apart from the file queue so the
// notification code needs nothing of the queues).
#include "sync/transfer/file_queue.h"
#include "sync/transfer/transfer_job.h"

namespace Sync {

boost::shared_ptr<TransferDetail> makeTransferDetail(const TransferJob &job)
{
    boost::shared_ptr<TransferDetail> detail(new TransferDetail);
    detail->httpStatus = job.httpStatus.load();
    detail->serverCode = job.serverCode.load();
    detail->failures = job.retryCount.load();
    std::int64_t start = job.startTime.load();
    std::int64_t end = job.endTime.load();
    detail->durationMs = start != 0 && end != 0 && end > start ? (end - start) / 1000 : 0;
    detail->transferredBytes = static_cast<std::int64_t>(job.bytesMoved.load());
    return detail;
}

}  // namespace Sync
