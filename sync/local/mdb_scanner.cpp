/*
 * Runs an incremental listing of server objects under one root, passing each to the caller's
 * callback. The listing options are filled once, by the caller beforehand or by the first scan,
 * and later scans renew only the ordinal in them. The ordinal moves forward only after a listing
 * has returned normally, so a scan that fails or is cancelled is repeated from the same point and
 * the callback can meet the same objects again.
 */
#include "sync/local/mdb_scanner.h"

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/log.h"
#include "ostrel/unixtime.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/services/file_metadata.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:mdbscanner");

Ostrel::ConfigVar<std::uint64_t>::ptr g_queryLimit = Ostrel::Config::lookup<std::uint64_t>(
    "zosync.querylimit", 20000, "Pagination size for ListNamedObject queries");

}  // namespace

MDBScanner::MDBScanner(boost::shared_ptr<VandrilClientEx> client, const std::string &root)
    : m_client(std::move(client))
{
    setRootPath(root);
}

MDBScanner::~MDBScanner() {}

void MDBScanner::setRootPath(const std::string &root)
{
    // The closing slash keeps the prefix to one folder: "/pc" becomes "/pc/", which "/pc2/a" does
    // not start with.
    m_root = root;
    if (m_root.empty() || m_root[m_root.size() - 1] != '/')
        m_root += '/';
}

Kelvane::VandrilClient::ListOptions &MDBScanner::makeListOptions()
{
    m_options.Prefix = m_root;
    m_options.Recurse = true;
    m_options.IncludeVersions = true;
    m_options.IncludeDirectories = false;
    m_options.IncludeObjectId = true;
    m_options.IncludeMetadata = true;
    m_options.LowerMonotonicLimit = ordinal;
    // Read when the options are filled, so a later change of the setting does not reach a scanner
    // that already has its options.
    m_options.Limit = static_cast<std::int64_t>(g_queryLimit->value());
    // Tells scan to keep these options, so adjustments made through the returned reference
    // survive.
    m_optionsFilled = true;
    return m_options;
}

bool MDBScanner::scan(const Callback &callback)
{
    OSTREL_LOG_DEBUG(g_log) << "Asking server for any changes...";
    lastStatus = 0;
    try {
        if (!m_optionsFilled)
            makeListOptions();
        else
            m_options.LowerMonotonicLimit = ordinal;  // a reused scanner moves on with the server
        // -1 stands for no ordinal received.
        std::int64_t next = -1;
        boost::posix_time::ptime serverTime = m_client->list(m_options, callback, &next);
        timestamp = serverTime.is_not_a_date_time() ? 0 : Ostrel::toUnixTime(serverTime);
        if (next == -1) {
            OSTREL_LOG_ERROR(g_log) << "Did not get a new monotonic ordinal. Last known mo: "
                                    << ordinal;
            return true;
        }
        // Equal ordinals pass: with 500 held, 500 is accepted, while 400 is logged and 500 stays.
        if (static_cast<std::uint64_t>(next) < static_cast<std::uint64_t>(ordinal)) {
            OSTREL_LOG_ERROR(g_log) << "Monotonic ordinal went backwards.  Was: " << ordinal
                                    << " Now: " << next;
            return true;
        }
        OSTREL_LOG_DEBUG(g_log) << "Query complete timestamp: " << timestamp
                                << " next mo: " << ordinal << " to: " << next;
        ordinal = next;
        return true;
    } catch (Ostrel::OperationAbortedException &) {
        OSTREL_LOG_DEBUG(g_log) << "vandril list call cancelled";
        // Must precede the catch-all, which would turn a cancellation into an ordinary false.
        throw;
    } catch (Ostrel::HTTP::InvalidResponseException &e) {
        int status = logServerError(e, "vandril list", m_root, nullptr);
        if (status == 401)
            throw;
        lastStatus = status;
        return false;
    } catch (UnsupportedVandrilVersion &) {
        OSTREL_LOG_WARNING(g_log)
            << "Vandril list call failed because of unsupported Vandril version";
        return false;
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected error calling vandrilclient list"
                                << boost::current_exception_diagnostic_information();
        return false;
    }
}

}  // namespace Sync
