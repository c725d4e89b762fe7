#pragma once
// One unit of work of the transfer queues: a file upload, a deletion or directory request on the
// server, or a download. The base holds what the queues, the console and the notifications read of
// every job, and the vocabulary shared by all of them: states, error codes, cancel requests and the
// retry delays.
//
// Jobs are owned through boost::shared_ptr; the queues keep them in maps keyed by remotePath. A job
// runs on one fiber at a time, but the queues, the console and the statistics read and change some
// of its fields from other threads (a cancel request, a state reset, the counts), so every scalar
// field is an atomic and the signature sits behind a small lock of its own. Fields that several
// writers change together (state with errorCode) are still changed under the owning queue's lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "sync/services/notifications.h"

namespace Kelvane {
namespace VBI {
class Signature;
}
}  // namespace Kelvane

namespace Sync {

class TransferJob
{
public:
    typedef boost::shared_ptr<TransferJob> ptr;
    typedef boost::shared_ptr<Kelvane::VBI::Signature> SignaturePtr;

    enum State : std::int32_t {
        NONE = 0,       // new, or reset by a queue for another attempt
        SCHEDULED = 1,  // performJob has begun
        PREP = 2,       // upload content is being prepared
        RUNNING = 3,    // bytes are moving or the server request is under way
        COMPLETE = 4,   // finished; httpStatus 200
        CACHED = 5,     // a download satisfied without a transfer
        RECORDED = 6,   // a download moved into place and recorded in the snapshot
        FAILED = 7,     // failed or deferred; errorCode says why
        ABORTED = 8,    // cancelled, superseded or stopped; never retried
    };

    enum CancelRequest : std::int32_t {
        CANCEL_NONE = 0,
        // A job that has not started is aborted when it starts; a running transfer may finish.
        ABORT_REQUESTED = 1,
        // As 1, and a running transfer stops at its next progress report.
        CANCEL_TRANSFER_REQUESTED = 2,
    };

    // No retry scheduled.
    static constexpr std::uint64_t NO_RETRY = ~0ull;

    TransferJob();
    TransferJob(const TransferJob &other);
    TransferJob &operator=(const TransferJob &) = delete;
    virtual ~TransferJob();

    // Recomputes the status bits from the fields (the base's bits, then the class's), stores them
    // in flags and returns them. Nothing else changes.
    virtual std::uint64_t getFlags();
    // Prepares the job for another attempt: clears the progress counters, times, server code,
    // cancel request, flags, resumed and the signature. State, errorCode, httpStatus, retryCount,
    // retryTime, resubmitted and stime stay: the queues set those themselves.
    virtual void reset();
    // Sets retryTime by the class's delay rule.
    virtual void scheduleRetry() = 0;

    // retryTime = now + seconds, in 64-bit microseconds; logs the schedule.
    void retryIn(std::uint32_t seconds);
    // The failure code of the socket exception being handled; call only inside a catch block.
    static std::int32_t socketErrorCode();

    SignaturePtr getSignature() const;
    void setSignature(const SignaturePtr &signature);

    // "" for NONE, "Scheduled", "Prep", "Running", "Complete", "Cached", "Recorded", "Failed ",
    // "Aborted "; "" for any other value.
    static const char *stateText(std::int32_t state);
    // The state as the console prints it: the text, and for a finished job with an error the
    // error text with the HTTP status and server code where they tell something.
    std::string stateDescription() const;

    // The microsecond clock the jobs and queues schedule by (the timer manager's).
    static std::uint64_t now();

    std::string remotePath;
    std::string localPath;
    bool isDirectory = false;
    std::atomic<std::int64_t> size;         // -1: a deletion
    std::atomic<std::uint32_t> versionKind; // 0 baseline, 1 patch, 2 not yet chosen
    std::atomic<std::uint32_t> format;      // 2: the patch-container format
    std::atomic<std::uint64_t> progress;    // bytes done, resumed part included; ~0 after a
                                            // successful deletion or directory job
    std::atomic<std::uint64_t> bytesMoved;  // bytes moved by the current attempt
    std::atomic<std::int64_t> stime;
    std::atomic<std::int64_t> startTime;    // microsecond clock; 0 unset
    std::atomic<std::int64_t> endTime;
    std::atomic<State> state;
    std::atomic<std::int32_t> errorCode;    // a TransferError; 0 none
    std::atomic<std::int32_t> httpStatus;
    std::atomic<std::int32_t> serverCode;   // "X-Extended-Error-Code" of the last failure
    std::atomic<CancelRequest> cancelRequest;
    std::atomic<std::int32_t> retryCount;
    std::atomic<std::uint64_t> retryTime;   // NO_RETRY: none; 0: due at once
    std::atomic<bool> resubmitted;
    std::atomic<std::uint64_t> flags;
    std::atomic<bool> resumed;

protected:
    // The retry count the delay rules multiply by: at least 1.
    std::uint32_t retryFactor() const;
    // factor x seconds, held at the largest delay retryIn takes instead of wrapping round to a short
    // one after very many failures.
    static std::uint32_t scaledDelay(std::uint32_t factor, std::uint32_t seconds);

private:
    mutable std::mutex m_signatureMutex;
    SignaturePtr m_signature;
};

// The transfer error codes (the code of UPLOAD_ERROR and DOWNLOAD_ERROR); their texts come from
// transferErrorText.
namespace TransferErrors {
enum : std::int32_t {
    TRANSFER_FAILED = 1000,
    NO_INTERNET = 1001,
    SOCKET_TIMEOUT = 1002,
    CONNECTION_ERROR = 1003,
    NETWORK_ERROR = 2000,
    HTTP_CLIENT_ERROR = 2400,
    UNAUTHORIZED = 2401,
    ACCOUNT_EXPIRED = 2402,
    OUT_OF_SPACE = 2403,
    SERVER_INTERNAL_ERROR = 2500,
    SERVICE_UNAVAILABLE = 2503,
    CANNOT_READ_LOCAL_FILE = 3000,
    SHARING_VIOLATION = 3001,
    NO_TEMP_SPACE = 3003,
    UPLOAD_CONFLICT = 3004,
    UPLOAD_CHECKSUM_MISMATCH = 3006,
    UNNECESSARY_DELETION = 3404,
    NO_LOCAL_SPACE = 4000,
    REPLACE_FAILED = 4001,
    CREATE_FAILED = 4002,
    ILLEGAL_PATH = 4003,
    PATH_TOO_LONG = 4004,
    COULD_NOT_DELETE = 4005,
    DECRYPT_FAILED = 4006,
    PATCH_FAILED = 4007,
    DOWNLOAD_CHECKSUM_MISMATCH = 4008,
    DELAYED_NO_CONNECTION = 5000,
    DEFERRED = 5001,
};
}  // namespace TransferErrors

// The retry and resume settings every job and queue reads (each variable is registered once, with
// the transfer job).
namespace TransferSettings {
std::uint32_t transferRetryDelay();        // "zosync.transferretrydelay", seconds
std::uint32_t iseRetryDelay();             // "zosync.iseretrydelay", seconds
std::uint32_t shareViolationRetryDelay();  // "zosync.shareviolationretrydelay", seconds
std::int64_t resumePersistThreshold();     // "zosync.resumepersistthreshold", bytes
}  // namespace TransferSettings

}  // namespace Sync
