/*
 * Implements what all transfer jobs share: status bits worked out from the fields, clearing before
 * another attempt, retry times, error codes for socket exceptions and the console's text. The
 * scalar fields are atomics read one by one, so a copy, flag word or description made during a
 * change can mix old and new values unless the caller keeps writers out. Only the signature has a
 * mutex. A class's delay rule can take retryFactor, pass it through scaledDelay and hand the
 * result to retryIn, which sets the time a queue looks at.
 */
#include "sync/transfer/transfer_job.h"

#include <sstream>

#include "kelvane/vbi/signature.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/timer.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:transfer_job");

Ostrel::ConfigVar<std::uint32_t>::ptr g_transferRetryDelay =
    Ostrel::Config::lookup<std::uint32_t>("zosync.transferretrydelay", 1800,
                                          "Wait time (seconds) before failed transfer is retried");
Ostrel::ConfigVar<std::uint32_t>::ptr g_iseRetryDelay = Ostrel::Config::lookup<std::uint32_t>(
    "zosync.iseretrydelay", 600,
    "Wait time (seconds) before an Internal Server Error is first retried");
Ostrel::ConfigVar<std::uint32_t>::ptr g_shareViolationRetryDelay =
    Ostrel::Config::lookup<std::uint32_t>(
        "zosync.shareviolationretrydelay", 60,
        "Wait time (seconds) before share violation failed transfer is retried");
Ostrel::ConfigVar<std::int64_t>::ptr g_resumePersistThreshold =
    Ostrel::Config::lookup<std::int64_t>(
        "zosync.resumepersistthreshold", 1048576,
        "persist cross-session resume information for files at least this large (in bytes)");

// These bits lie above the low 32, so they need a 64-bit word and cannot collide with the error
// bits getFlags adds, the highest of which is 0x10000.
const std::uint64_t FLAG_DIRECTORY = 0x100000000ull;
const std::uint64_t FLAG_ABORTED_CLEAN = 0x200000000ull;
const std::uint64_t FLAG_ERROR = 0x400000000ull;
const std::uint64_t FLAG_RESUMED = 0x800000000ull;

}  // namespace

namespace TransferSettings {
// The settings are read on each call, so a changed value applies from the next delay computed;
// retry times already stored keep the old one.
std::uint32_t transferRetryDelay() { return g_transferRetryDelay->value(); }
std::uint32_t iseRetryDelay() { return g_iseRetryDelay->value(); }
std::uint32_t shareViolationRetryDelay() { return g_shareViolationRetryDelay->value(); }
std::int64_t resumePersistThreshold() { return g_resumePersistThreshold->value(); }
}  // namespace TransferSettings

// retryTime must not start at 0, which would mean a retry due at once.
TransferJob::TransferJob()
    : size(0), versionKind(2), format(0), progress(0), bytesMoved(0), stime(0), startTime(0),
      endTime(0), state(NONE), errorCode(0), httpStatus(0), serverCode(0),
      cancelRequest(CANCEL_NONE), retryCount(0), retryTime(NO_RETRY), resubmitted(false), flags(0),
      resumed(false)
{}

// Written out because atomics and mutexes cannot be copied. The signature is fetched through
// getSignature to take the other job's mutex; both jobs then share one signature object, while the
// copy has its own mutex.
TransferJob::TransferJob(const TransferJob &other)
    : remotePath(other.remotePath), localPath(other.localPath), isDirectory(other.isDirectory),
      size(other.size.load()), versionKind(other.versionKind.load()), format(other.format.load()),
      progress(other.progress.load()), bytesMoved(other.bytesMoved.load()),
      stime(other.stime.load()), startTime(other.startTime.load()),
      endTime(other.endTime.load()), state(other.state.load()),
      errorCode(other.errorCode.load()), httpStatus(other.httpStatus.load()),
      serverCode(other.serverCode.load()), cancelRequest(other.cancelRequest.load()),
      retryCount(other.retryCount.load()), retryTime(other.retryTime.load()),
      resubmitted(other.resubmitted.load()), flags(other.flags.load()),
      resumed(other.resumed.load()), m_signature(other.getSignature())
{}

TransferJob::~TransferJob() {}

std::uint64_t TransferJob::getFlags()
{
    std::uint64_t f = 0;
    std::int32_t error = errorCode.load();
    if (isDirectory)
        f |= FLAG_DIRECTORY;
    if (resumed.load())
        f |= FLAG_RESUMED;
    // An abort counts as clean only without an error code; with one, the job gets FLAG_ERROR
    // instead.
    if (error == 0 && state.load() == ABORTED)
        f |= FLAG_ABORTED_CLEAN;
    if (error != 0)
        f |= FLAG_ERROR;
    // Adds a class of error to FLAG_ERROR. A sharing violation (3001) on a file that was not
    // resumed gives 0x400000000 + 0x10100 = 0x400010100; a code without a case, such as 2403,
    // leaves FLAG_ERROR alone.
    switch (error) {
    case 1000:
    case 2000:
    case 2400:
    case 2401:
    case 2402:
    case 2500:
    case 2503:
        f |= 0x80;
        break;
    case 1001:
    case 1002:
    case 1003:
    case 5000:
        f |= 0x2000;
        break;
    case 3000:
        f |= 0x10200;
        break;
    case 3001:
        f |= 0x10100;
        break;
    case 3003:
        f |= 0x10000;
        break;
    default:
        break;
    }
    // Replaces the whole word, so a derived class has to add its own bits after calling this
    // version.
    flags = f;
    return f;
}

// retryCount survives on purpose: the delay rules multiply by it, so clearing it here would shrink
// the waits back to the first one.
void TransferJob::reset()
{
    progress = 0;
    bytesMoved = 0;
    startTime = 0;
    endTime = 0;
    serverCode = 0;
    // A request left over from the last attempt would abort the next one as it starts.
    cancelRequest = CANCEL_NONE;
    flags = 0;
    resumed = false;
    setSignature(SignaturePtr());
}

std::uint32_t TransferJob::retryFactor() const
{
    std::int32_t n = retryCount.load();
    return n <= 0 ? 1u : static_cast<std::uint32_t>(n);
}

std::uint32_t TransferJob::scaledDelay(std::uint32_t factor, std::uint32_t seconds)
{
    // Multiplied in 64 bits so that the overflow can be seen: 3 x 1800 gives 5400, while 3000000 x
    // 1800 = 5400000000 exceeds 32 bits and returns 4294967295.
    std::uint64_t product = static_cast<std::uint64_t>(factor) * seconds;
    return product > 0xffffffffull ? 0xffffffffu : static_cast<std::uint32_t>(product);
}

void TransferJob::retryIn(std::uint32_t seconds)
{
    // Widened before multiplying, since 32 bits of microseconds would wrap after about 4294
    // seconds. Even the largest argument adds only about 4.3e15, far from NO_RETRY.
    retryTime = now() + static_cast<std::uint64_t>(seconds) * 1000000ull;
    OSTREL_LOG_VERBOSE(g_log) << "Scheduled transfer retry for " << remotePath << " in "
                              << seconds << " seconds";
}

std::int32_t TransferJob::socketErrorCode()
{
    // Order matters: an address in use is a socket error too, but not a connection failure.
    try {
        // Rethrows the exception the caller is handling so that the handlers below can sort it by
        // type; with none in flight this ends the program.
        throw;
    } catch (Ostrel::AddressInUseException &) {
        return 1000;
    } catch (Ostrel::NameLookupException &) {
        return 1001;
    } catch (Ostrel::NetworkUnreachableException &) {
        return 1001;
    } catch (Ostrel::HostUnreachableException &) {
        return 1001;
    } catch (Ostrel::NetworkDownException &) {
        return 1001;
    } catch (Ostrel::TimedOutException &) {
        return 1002;
    } catch (Ostrel::NetworkResetException &) {
        return 1002;
    } catch (Ostrel::SocketException &) {
        return 1003;
    } catch (...) {
        return 1000;
    }
}

TransferJob::SignaturePtr TransferJob::getSignature() const
{
    std::lock_guard<std::mutex> lock(m_signatureMutex);
    // The caller gets its own reference, so the signature stays alive even if another thread
    // replaces it meanwhile.
    return m_signature;
}

void TransferJob::setSignature(const SignaturePtr &signature)
{
    SignaturePtr old;
    {
        std::lock_guard<std::mutex> lock(m_signatureMutex);
        // The swap leaves the member empty, so the assignment below destroys nothing while the
        // mutex is held.
        old.swap(m_signature);
        m_signature = signature;
    }
    // The old signature, possibly the last reference, is released outside the lock.
}

const char *TransferJob::stateText(std::int32_t value)
{
    switch (value) {
    case SCHEDULED:
        return "Scheduled";
    case PREP:
        return "Prep";
    case RUNNING:
        return "Running";
    case COMPLETE:
        return "Complete";
    case CACHED:
        return "Cached";
    case RECORDED:
        return "Recorded";
    case FAILED:
        return "Failed ";
    case ABORTED:
        return "Aborted ";
    default:
        return "";
    }
}

std::string TransferJob::stateDescription() const
{
    std::int32_t s = state.load();
    std::ostringstream os;
    os << stateText(s);
    // Relies on the enum's order: only FAILED and ABORTED lie above RECORDED, so the number given
    // to a new state decides whether error text follows.
    if (s > RECORDED) {
        std::int32_t error = errorCode.load();
        os << " - " << transferErrorText(static_cast<TransferError>(error));
        // For these codes the numbers add detail, and zero counts as unset: HTTP 503 with server
        // code 12 appends " (503) (Server code:12)", and with server code 0 just " (503)".
        switch (error) {
        case 2000:
        case 2400:
        case 2401:
        case 2402:
        case 2403:
        case 2500:
        case 2503:
        case 3004: {
            std::int32_t http = httpStatus.load();
            std::int32_t server = serverCode.load();
            if (http != 0)
                os << " (" << http << ")";
            if (server != 0)
                os << " (Server code:" << server << ")";
            break;
        }
        default:
            break;
        }
    }
    return os.str();
}

std::uint64_t TransferJob::now() { return Ostrel::TimerManager::now(); }

}  // namespace Sync
