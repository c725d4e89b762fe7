#pragma once
// Transfer and batch records in metrics.dat: one file_metrics row per transfer or error, one
// backup_metrics row per finished batch.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ostrel/fibersynchronization.h"
#include "sync/services/software_version.h"

namespace sqlitexx {
class db;
class statement;
}  // namespace sqlitexx

namespace Sync {

class Snapshot;
class VaroFacade;

class Metrics
{
public:
    typedef boost::shared_ptr<Metrics> ptr;

    struct BackupMetrics
    {
        std::int64_t id = 0;
        std::int32_t reported = 0;
        std::int32_t type = 0;
        std::int64_t start_time = 0;
        std::int64_t end_time = 0;
        std::int64_t morvint_code = 0;
        std::int64_t transfer_error = 0;
        std::int32_t num_files = 0;
        std::int64_t size = 0;
        std::int64_t files_transferred = 0;
        std::int64_t bytes_transferred = 0;
        std::int64_t files_encoded = 0;
        std::int64_t bytes_encoded = 0;
        std::int64_t files_deleted = 0;
        std::int32_t num_transfer_errors = 0;
        std::int32_t fullscan = 0;
    };

    struct FileMetrics
    {
        std::int64_t id = -1;
        std::string filename;
        std::int64_t timestamp = 0;
        std::int32_t type = 0;  // 0 upload, 1 download, 2 deletion
        std::int64_t size = 0;
        std::int64_t encoded = 0;
        std::int64_t transfered = 0;
        std::int64_t transfer_time = 0;
        std::int64_t prepare_time = 0;
        std::int64_t flags = 0;
        std::int32_t morvint_code = 0;
        std::int64_t patch_size = 0;
        std::int64_t mtime = 0;
        std::int32_t reported = 0;
        std::int32_t backup_id = -1;
        std::int32_t transfer_error = 0;
    };

    struct Totals
    {
        std::int32_t records = 0, uploads = 0, downloads = 0, encodedFiles = 0, uploadsOk = 0,
                     downloadsOk = 0, deletesOk = 0;
        std::int32_t snapshotFiles = 0;
        std::int64_t snapshotBytes = 0, uploadSize = 0, downloadSize = 0, encodedBytes = 0,
                     uploadedBytes = 0, downloadedBytes = 0, uploadTime = 0, downloadTime = 0,
                     uploadStart = 0, uploadEnd = 0, downloadStart = 0, downloadEnd = 0;
        std::int32_t firstUploadError = 0, firstDownloadError = 0, lastTransferError = 0,
                     failedRecords = 0;
    };

    // Yields the next record into its argument; false when there are no more.
    typedef std::function<bool(FileMetrics &)> RecordSource;

    // Opens (and when unusable, deletes and recreates) the database; throws when that fails twice.
    Metrics(const std::string &path, const SoftwareVersion &clientVersion,
            const std::string &machineName, std::int32_t retentionSeconds,
            boost::shared_ptr<Snapshot> snapshot, bool syncMode);
    virtual ~Metrics();
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;

    void addFileRecord(const FileMetrics &record, bool writeNow);
    // Writes the continuous records that still wait for their group (see addFileRecord).
    void writeWaitingRecords();
    // Continuous records are written together, up to this many in one commit.
    static const size_t kWriteGroup = 64;
    void fillBatchTotals(BackupMetrics &record);
    BackupMetrics lastBackupRecord();
    BackupMetrics lastSuccessfulBackupRecord();
    // Filters: backupId -2, bounds -1 and errorsOnly false select everything.
    std::int32_t countRecords(const std::string &table, std::int64_t backupId,
                              std::int64_t startFrom, std::int64_t startTo, bool errorsOnly);
    std::vector<BackupMetrics> queryBackupRecords(std::int64_t id, std::int64_t startFrom,
                                                  std::int64_t startTo, bool errorsOnly,
                                                  std::int64_t limit);
    std::vector<FileMetrics> queryFileRecords(std::int64_t backupId, std::int64_t from,
                                              std::int64_t to, bool errorsOnly, std::int64_t limit);
    bool backupRecordExists(std::int64_t id);
    void purge();

    static std::int32_t errorCode(std::int32_t state, std::int32_t nativeError,
                                  std::int32_t httpStatus, std::int32_t carried);
    Totals aggregate(const RecordSource &next);

    // Reports to the account service (metrics_reports.cpp): the continuous reports, then the batch
    // reports, then the clean-up; the number of items reported.
    std::int32_t sendReports(std::shared_ptr<VaroFacade> facade);
    std::int32_t reportContinuous(std::shared_ptr<VaroFacade> facade, bool &anyError);
    std::int32_t reportBackups(std::shared_ptr<VaroFacade> facade, bool &anyError);
    bool reportLinkMachine(std::shared_ptr<VaroFacade> facade);
    // end - start when both are set and start < end, else 0, as decimal text.
    static std::string durationText(std::int64_t start, std::int64_t end);
    // bytes * 8000000 / microseconds (bits per second), without overflow; 0 for no time.
    static std::int64_t bitRate(std::int64_t bytes, std::int64_t microseconds);

    static const std::string &backupTable();
    static const std::string &fileTable();

    const std::string &path() const { return m_path; }
    size_t queuedRecords();

private:
    // All callers hold m_mutex.
    void openDatabase();
    void closeDatabase();
    void recreate();
    void insertFileRecord(const FileMetrics &record);
    void insertWaitingRecords();
    void addColumnIfMissing(const std::string &table, const std::string &column,
                            const std::string &type);
    BackupMetrics readBackupRow(sqlitexx::statement &s);
    BackupMetrics newestBatch(sqlitexx::statement &s);
    void logSqliteError(const std::exception &e);

    std::shared_ptr<sqlitexx::db> m_db;
    std::string m_path;
    std::shared_ptr<sqlitexx::statement> m_insertBatch, m_insertFile, m_unreportedBatches,
        m_unreportedFiles, m_markBatch, m_markContinuousFiles, m_markBatchFiles,
        m_deleteReportedBatches, m_deleteReportedFiles, m_deleteOldBatches, m_deleteOldFiles,
        m_batchSendTime, m_newestBatch, m_newestSuccessfulBatch, m_markContinuousUploads;
    SoftwareVersion m_clientVersion;
    std::string m_machineName;
    std::int32_t m_retention;
    bool m_syncMode;
    std::vector<FileMetrics> m_queued;
    // Continuous records not yet in the file (under m_queueMutex), each with its time stamped.
    std::vector<FileMetrics> m_waiting;
    boost::shared_ptr<Snapshot> m_snapshot;
    // Fibers of several threads reach the connection: every database use holds this (it may wait
    // across a fiber switch); the queue of batch records has its own short lock.
    Ostrel::FiberMutex m_mutex;
    std::mutex m_queueMutex;
};

}  // namespace Sync
