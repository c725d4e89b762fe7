#pragma once
// An upload of a file that programs keep open for long (mail stores, databases): while another
// program has it open for writing, the upload waits ("zosync.lazyretrydelay" at most).
#include <cstdint>
#include <string>

#include "sync/transfer/send_job.h"

namespace Sync {

class LazySendJob : public SendJob
{
public:
    LazySendJob() {}
    LazySendJob(const LazySendJob &other) : SendJob(other) {}

    void scheduleRetry() override;
    bool isReadyToRetry(std::uint64_t now, std::int64_t freeQuota, bool isOnline) override;
    bool checkReady(bool isOnline) override;
    SendJob::ptr clone(bool keepSchedule) override;

    // Another program has the file open for writing.
    bool isFileInUse() const;
};

// The local path's extension is on "zosync.lazylist" (read once, on first use).
bool isLazySyncFile(const std::string &localPath);

}  // namespace Sync
