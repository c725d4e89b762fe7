// Transfer statistics reports: the rows of metrics.dat as flat sets of named values, sent through
// the account-service facade and marked reported once the service took them.
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <string>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/exception.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/log.h"
#include "sync/db/metrics.h"
#include "sync/db/sqlitexx.h"
#include "sync/services/varo_facade.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:metrics");

// Values go out as text, numbers included, so counts and sizes pass through text() before they are
// put in. Assigning a name twice keeps the later value.
typedef std::map<std::string, std::string> Report;

// A NULL column reads as 0, so a missing figure adds nothing to the sums.
std::int64_t column(sqlitexx::statement &s, int i) { return s.isNull(i) ? 0 : s.getInt64(i); }

std::string text(std::int64_t v) { return std::to_string(v); }

}  // namespace

// Gives the difference of two times as text, and "0" when either is 0 (not set) or the end does
// not lie after the start. From 1000 to 1060 the text is "60"; from 1060 to 1000, as after a clock
// was set back, it is "0" and not a negative number.
std::string Metrics::durationText(std::int64_t start, std::int64_t end)
{
    if (start != 0 && end != 0 && start < end)
        return std::to_string(end - start);
    return "0";
}

// Turns bytes moved in a span of microseconds into bits per second: 8 for the bits and 1000000 for
// the unit of time, joined in one factor. 1000000 bytes in 2000000 microseconds give 8000000000000
// / 2000000 = 4000000. Multiplying before dividing keeps the precision that the other order would
// drop.
std::int64_t Metrics::bitRate(std::int64_t bytes, std::int64_t microseconds)
{
    // No measured time means no rate, and the division below needs a divisor other than 0.
    if (microseconds == 0)
        return 0;
    // bytes * 8000000 leaves 64 bits above about 1.15 TB: the product is taken in 128 bits.
    __int128 rate = static_cast<__int128>(bytes) * 8000000 / microseconds;
    // A quotient too large for 64 bits becomes the largest value. With a time of 1 microsecond
    // that happens above about 1.15 TB; a plain cast would keep just the low bits and could turn
    // the rate negative.
    if (rate > std::numeric_limits<std::int64_t>::max())
        return std::numeric_limits<std::int64_t>::max();
    // The same limit on the other side, for a negative byte count or time.
    if (rate < std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rate);
}

// Works in three stages: the unreported file rows are read and summed under the mutex, up to two
// reports (uploads, downloads) are sent without it, and the rows up to the highest id read are
// marked under it again. The result counts the files of the reports that went out. anyError is set
// when such a report carried an error code and is otherwise left as it was, so one flag can pass
// through several calls.
std::int32_t Metrics::reportContinuous(std::shared_ptr<VaroFacade> facade, bool &anyError)
{
    // One reading of the clock serves both reports, so their elapsed times refer to the same
    // moment.
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    Totals t;
    // The highest id read so far; 0 means no row was read and leaves nothing to mark further down.
    std::int64_t maxId = 0;
    try {
        Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
        // Runs before the query and under the same lock, so that records inserted here can be
        // among the rows summed in this run.
        insertWaitingRecords();
        sqlitexx::statement &s = *m_unreportedFiles;
        sqlitexx::statement::AutoReset reset(&s);
        s.reset();
        // aggregate draws the rows one at a time: a call of the lambda steps the query once, fills
        // r and returns true, or returns false when no row is left. The statement is in use until
        // aggregate returns, so the lock has to cover the whole call.
        t = aggregate([&](FileMetrics &r) {
            if (!s.step())
                return false;
            // Starts from a fresh record, so that nothing of an earlier row stays in r.
            r = FileMetrics();
            r.id = column(s, 0);
            r.timestamp = column(s, 1);
            r.filename = s.isNull(2) ? std::string() : s.getString(2);
            r.type = static_cast<std::int32_t>(column(s, 3));
            r.size = column(s, 4);
            r.encoded = column(s, 5);
            r.transfered = column(s, 6);
            // A negative time counts as 0 and so cannot cancel out the time of other transfers.
            r.transfer_time = std::max<std::int64_t>(column(s, 7), 0);
            r.morvint_code = static_cast<std::int32_t>(column(s, 8));
            r.patch_size = column(s, 9);
            r.mtime = column(s, 10);
            r.prepare_time = column(s, 11);
            r.transfer_error = static_cast<std::int32_t>(column(s, 12));
            // Taking the maximum makes the bound independent of the order in which the query gives
            // the rows.
            if (r.id > maxId)
                maxId = r.id;
            return true;
        });
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "failed to assemble SLA metrics: "
                                << boost::diagnostic_information(e);
        // Nothing has been sent or marked at this point, so the rows wait for the next run.
        return 0;
    }

    std::int32_t count = 0;
    bool uploadSent = false;
    // Without a finished upload or an error code no upload report goes out and uploadSent stays
    // false.
    if (t.uploadsOk > 0 || t.firstUploadError != 0) {
        Report r;
        r["duration"] = durationText(t.uploadStart, t.uploadEnd);
        r["elapsed_since_end"] = durationText(t.uploadEnd, now);
        r["type"] = m_syncMode ? "10" : "3";
        r["result"] = text(t.firstUploadError);
        // In sync mode files and size come from the uploads summed above, otherwise from the
        // snapshot figures in the totals.
        r["files"] = text(m_syncMode ? t.uploads : t.snapshotFiles);
        r["size"] = text(m_syncMode ? t.uploadSize : t.snapshotBytes);
        r["files_transferred"] = text(t.uploadsOk);
        r["size_transferred"] = text(t.uploadedBytes);
        r["total_bytes_transfered"] = text(t.uploadedBytes);
        r["files_encoded"] = text(t.encodedFiles);
        r["size_encoded"] = text(t.encodedBytes);
        r["files_deleted"] = text(t.deletesOk);
        // Both entries are left out when no time was measured, rather than sent as 0.
        if (t.uploadTime > 0) {
            r["total_send_time"] = text(t.uploadTime);
            r["data_transfered_rate_avg"] = text(bitRate(t.uploadedBytes, t.uploadTime));
        }
        r["sync_machine"] = m_machineName;
        try {
            facade->logTransfers(m_clientVersion, r);
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "failed to report upload SLA metrics: "
                                    << boost::diagnostic_information(e);
            // Leaves before the download report and before any marking, so the next run reads both
            // the uploads and the downloads again.
            return 0;
        }
        OSTREL_LOG_DEBUG(g_log) << "Metrics reported: files uploaded = " << t.uploadsOk
                                << " files deleted = " << t.deletesOk;
        count += t.uploadsOk + t.deletesOk;
        anyError |= t.firstUploadError != 0;
        uploadSent = true;
    }

    if (t.downloadsOk > 0 || t.firstDownloadError != 0) {
        Report r;
        r["duration"] = durationText(t.downloadStart, t.downloadEnd);
        r["elapsed_since_end"] = durationText(t.downloadEnd, now);
        r["type"] = m_syncMode ? "11" : "3";
        r["result"] = text(t.firstDownloadError);
        r["files"] = text(t.downloads);
        r["size"] = text(t.downloadSize);
        r["files_transferred"] = text(t.downloadsOk);
        r["size_transferred"] = text(t.downloadedBytes);
        if (t.downloadTime > 0)
            r["data_transfered_rate_avg"] = text(bitRate(t.downloadedBytes, t.downloadTime));
        r["sync_machine"] = m_machineName;
        // An abort and a real error differ in how loudly they are logged; after that both take the
        // same way out below.
        bool failed = false;
        try {
            facade->logTransfers(m_clientVersion, r);
        } catch (const Ostrel::OperationAbortedException &) {
            OSTREL_LOG_VERBOSE(g_log) << "Aborting metric report";
            failed = true;
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "failed to report download SLA metrics: "
                                    << boost::diagnostic_information(e);
            failed = true;
        }
        if (failed) {
            // The upload report of this run has gone out: its rows are marked now, so that the
            // next run neither sends nor counts it a second time; the downloads stay for it.
            if (uploadSent && maxId > 0) {
                try {
                    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
                    sqlitexx::statement &s = *m_markContinuousUploads;
                    sqlitexx::statement::AutoReset reset(&s);
                    s.reset();
                    s.clearBindings();
                    s.bind(maxId);
                    s.step();
                } catch (const std::exception &e) {
                    OSTREL_LOG_ERROR(g_log) << "failed to set metrics as reported: "
                                            << boost::diagnostic_information(e);
                }
            }
            // The count still holds the uploads and deletions whose report was taken.
            return count;
        }
        OSTREL_LOG_DEBUG(g_log) << "Metrics reported: files downloaded = " << t.downloadsOk;
        count += t.downloadsOk;
        anyError |= t.firstDownloadError != 0;
    }

    // Reached when neither report failed. A failure to mark is logged and leaves the count as it
    // is, since the reports are already with the service.
    if (maxId > 0) {
        try {
            Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
            sqlitexx::statement &s = *m_markContinuousFiles;
            sqlitexx::statement::AutoReset reset(&s);
            s.reset();
            s.clearBindings();
            s.bind(maxId).bind(std::int64_t(-1));
            s.step();
            OSTREL_LOG_DEBUG(g_log) << "Marking continuous records as reported with id <= "
                                    << maxId;
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "failed to set metrics as reported: "
                                    << boost::diagnostic_information(e);
        }
    }
    return count;
}

// Reads the unreported batches into memory first, which frees the statement and the mutex before
// the first call to the service. Each batch is then sent and marked on its own, and the first one
// that fails ends the run: those before it stay marked and counted, the rest wait for the next
// run.
std::int32_t Metrics::reportBackups(std::shared_ptr<VaroFacade> facade, bool &anyError)
{
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    std::vector<BackupMetrics> batches;
    try {
        Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
        sqlitexx::statement &s = *m_unreportedBatches;
        sqlitexx::statement::AutoReset reset(&s);
        s.reset();
        while (s.step())
            batches.push_back(readBackupRow(s));
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "failed to report backup metrics: "
                                << boost::diagnostic_information(e);
        return 0;
    }
    std::int32_t count = 0;
    for (const BackupMetrics &b : batches) {
        // Stays 0 when the query gives no row or a NULL; bitRate then gives 0 as well.
        std::int64_t sendTime = 0;
        try {
            Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
            sqlitexx::statement &s = *m_batchSendTime;
            sqlitexx::statement::AutoReset reset(&s);
            s.reset();
            s.clearBindings();
            s.bind(b.id);
            if (s.step() && !s.isNull(0))
                sendTime = s.getInt64(0);
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "failed to report backup metrics: "
                                    << boost::diagnostic_information(e);
            return count;
        }
        Report r;
        r["duration"] = durationText(b.start_time, b.end_time);
        r["elapsed_since_end"] = durationText(b.end_time, now);
        r["type"] = text(b.type);
        r["result"] = text(b.morvint_code);
        r["files"] = text(b.num_files);
        r["size"] = text(b.size);
        r["files_transferred"] = text(b.files_transferred);
        r["size_transferred"] = text(b.bytes_transferred);
        r["total_bytes_transfered"] = text(b.bytes_transferred);
        r["files_encoded"] = text(b.files_encoded);
        r["size_encoded"] = text(b.bytes_encoded);
        r["files_deleted"] = text(b.files_deleted);
        r["manifest_mismatch"] = text(b.fullscan);
        r["total_send_time"] = text(sendTime);
        r["data_transfered_rate_avg"] = text(bitRate(b.bytes_transferred, sendTime));
        r["sync_machine"] = m_machineName;
        try {
            facade->logTransfers(m_clientVersion, r);
        } catch (const Ostrel::OperationAbortedException &) {
            OSTREL_LOG_WARNING(g_log) << "Attempt to report backup metrics cancelled";
            return count;
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "failed to report backup metrics: "
                                    << boost::diagnostic_information(e);
            return count;
        }
        try {
            Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
            // The batch and its file rows are marked under one hold of the lock.
            for (sqlitexx::statement *s : {m_markBatch.get(), m_markBatchFiles.get()}) {
                sqlitexx::statement::AutoReset reset(s);
                s->reset();
                s->clearBindings();
                s->bind(b.id);
                s->step();
            }
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "failed to set backup as reported: "
                                    << boost::diagnostic_information(e);
        }
        count += static_cast<std::int32_t>(b.files_transferred);
        anyError |= b.morvint_code != 0;
    }
    return count;
}

// Sends a single report whose figures are zeros; the type and the machine name are its content. No
// row is read or marked, so a caller that gets false has to call again to have it sent.
bool Metrics::reportLinkMachine(std::shared_ptr<VaroFacade> facade)
{
    Report r;
    for (const char *zero : {"duration", "elapsed_since_end", "result", "files", "size",
                             "files_transferred", "size_transferred"})
        r[zero] = "0";
    r["type"] = "12";
    r["sync_machine"] = m_machineName;
    try {
        facade->logTransfers(m_clientVersion, r);
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "failed to report link machine SLA metrics: "
                                << boost::diagnostic_information(e);
        return false;
    }
    return true;
}

// Sends the continuous report first, then the backups, and clears old rows once something was
// counted or an error was reported. A failed clean-up is logged and does not change the count.
std::int32_t Metrics::sendReports(std::shared_ptr<VaroFacade> facade)
{
    bool anyError = false;
    std::int32_t count = reportContinuous(facade, anyError);
    count += reportBackups(facade, anyError);
    if (count > 0 || anyError) {
        const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
        try {
            Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
            // A retention of -1 keeps no history: the statements that delete reported rows run
            // without a time limit. Any other value is subtracted from the clock: with 86400 at
            // time 1700000000 the limit passed is 1699913600.
            if (m_retention == -1) {
                for (sqlitexx::statement *s :
                     {m_deleteReportedBatches.get(), m_deleteReportedFiles.get()}) {
                    sqlitexx::statement::AutoReset reset(s);
                    s->reset();
                    s->step();
                }
            } else {
                for (sqlitexx::statement *s : {m_deleteOldBatches.get(), m_deleteOldFiles.get()}) {
                    sqlitexx::statement::AutoReset reset(s);
                    s->reset();
                    s->clearBindings();
                    s->bind(now - m_retention);
                    s->step();
                }
            }
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "failed to clear old metrics: "
                                    << boost::diagnostic_information(e);
        }
    }
    return count;
}

}  // namespace Sync
