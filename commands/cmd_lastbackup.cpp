// lastbackup (the newest backup batch of the metrics database), test.notifs (fabricated transfer
// notifications for the user interface) and refreshquota (a fresh quota-used query).
#include <ostream>
#include <string>

#include <boost/make_shared.hpp>

#include "commands/command_framework.h"
#include "commands/command_table.h"
#include "commands/navigate.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/scheduler.h"
#include "sync/core/sync_engine.h"
#include "sync/db/metrics.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"
#include "sync/services/notifications.h"
#include "sync/services/server_errors.h"
#include "sync/services/varo_facade.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/quota.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

// Three console commands share one shape: the constructor passes a group, a name and help text to
// CommandBase, and execute works on the SyncEngine taken from the context and writes its answer to
// the stream. The first only reads stored metrics. The second hands a task to the engine's
// IOManager, and that task posts to the NotificationCenter singleton through the small helpers in
// the middle. The third runs a query through runOnFiber and compares the engine's shared quota
// total before and after. The registration function at the end makes one object of each class.
class CommandLastBackup : public CommandBase
{
public:
    CommandLastBackup()
        : CommandBase(BACKUP_ONLY, "lastbackup",
                      "Display information about the most recent backup or most recent "
                      "successful backup.",
                      "Not applicable for continuous backup mode.")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        // None of these switches takes a value, so execute tests them with vm.count alone.
        o.add_options()("result", "Display only the result.")(
            "time", "Display only the start and completion times.")(
            "lastsuccess", "Display only the time of the last successful backup.")(
            "utc", "Display times in UTC instead of local.");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        // The three section switches add up: result with time prints both sections, and with none
        // of them all three are printed. utc is left out of the test, so utc alone still prints
        // everything, only with UTC times.
        const bool none = !vm.count("result") && !vm.count("time") && !vm.count("lastsuccess");
        const bool utc = vm.count("utc") != 0;
        const Sync::Metrics::BackupMetrics last = engine.getLastBackupMetrics();
        if (engine.isContinuousMode()) {
            os << "Running in continuous mode, lastbackup info not available." << std::endl;
            return;
        }
        // The id doubles as a status: -1 and 0 stand for no usable batch and end the command here,
        // before any timestamp or result code of the record is printed.
        if (last.id == -1) {
            os << "Command not available until client configuration is complete." << std::endl;
            return;
        }
        if (last.id == 0) {
            os << "None" << std::endl;
            return;
        }
        if (none || vm.count("time"))
            os << "Start Time: " << Sync::formatTimestamp(last.start_time, utc, "") << std::endl
               << "Completion Time: " << Sync::formatTimestamp(last.end_time, utc, "")
               << std::endl;
        if (none || vm.count("result")) {
            // Zero is success. Any other code is passed to writeServerErrorHelp, which continues
            // the line begun by "Result: ".
            if (last.morvint_code != 0) {
                os << "Result: ";
                Sync::writeServerErrorHelp(static_cast<int>(last.morvint_code), os);
            } else {
                os << "Result: SUCCESS" << std::endl;
            }
        }
        if (none || vm.count("lastsuccess")) {
            // This is a second query, made only when its section is wanted, because the newest
            // batch may have failed. An id of 0 means there is no successful batch, and the line
            // is then left out.
            const Sync::Metrics::BackupMetrics success = engine.getLastSuccessfulBackupMetrics();
            if (success.id != 0)
                os << "Last Successful Completion: "
                   << Sync::formatTimestamp(success.end_time, utc, "") << std::endl;
        }
    }
};

// --- test.notifs --------------------------------------------------------------------------------

std::string joinPath(const std::string &directory, const std::string &name)
{
    // Avoids a double slash when the directory is a root: "/" and "a" give "/a", while "/home" and
    // "a" give "/home/a". An empty directory also gives "/a".
    if (!directory.empty() && directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

// The flag picks the event type and kind goes out as the third argument of postChange, the same
// position in which postTestError sends its error code.
void postTestSuccess(bool upload, const std::string &directory, const std::string &name,
                     std::int32_t kind)
{
    Sync::NotificationCenter::instance().postChange(
        upload ? Sync::Notification::UPLOAD_SUCCESS : Sync::Notification::DOWNLOAD_SUCCESS,
        joinPath(directory, name), kind);
}

// Without a detail argument an empty pointer is passed on, so the event carries no transfer
// detail. The rows of both error tables are posted that way.
void postTestError(bool upload, const std::string &directory, const std::string &name,
                   std::int32_t error,
                   const boost::shared_ptr<Sync::TransferDetail> &detail =
                       boost::shared_ptr<Sync::TransferDetail>())
{
    Sync::NotificationCenter::instance().postChange(
        upload ? Sync::Notification::UPLOAD_ERROR : Sync::Notification::DOWNLOAD_ERROR,
        joinPath(directory, name), error, detail);
}

// Builds a new object on each call with a duration of 0. The arguments are plain integers, so a
// swapped pair would still compile: detail(500, 23, 50, 49) means HTTP status 500, server code 23,
// 50 failures and 49 bytes.
boost::shared_ptr<Sync::TransferDetail> detail(std::int32_t http, std::int32_t server,
                                               std::int32_t failures, std::int64_t bytes)
{
    boost::shared_ptr<Sync::TransferDetail> d = boost::make_shared<Sync::TransferDetail>();
    d->httpStatus = http;
    d->serverCode = server;
    d->failures = failures;
    d->durationMs = 0;
    d->transferredBytes = bytes;
    return d;
}

void postAllTestNotifications(const std::string &dir)
{
    struct Success
    {
        bool upload;
        const char *name;
        std::int32_t kind;
    };
    // Rows are posted from top to bottom. Each name becomes the last part of a path under dir, so
    // the event can be told apart by its file name.
    static const Success successes[] = {
        {true, "SyncUploadSuccess", 1},
        {true, "SyncLocalDeleteSyncedToServer", 2},
        {true, "SyncCreateDirectoryToServer", 20},
        {true, "SyncDeleteDirectoryToServer", 21},
        {false, "SyncCreateDirectoryFromServer", 22},
        {false, "SyncDeleteDirectoryFromServer", 23},
        {false, "SyncDownloadNewFile", 10},
        {false, "SyncDownloadNewVersion", 11},
        {false, "SyncRemoteDeleteRepeatedLocally", 13},
    };
    for (const Success &s : successes)
        postTestSuccess(s.upload, dir, s.name, s.kind);
    struct Error
    {
        bool upload;
        const char *name;
        std::int32_t code;
    };
    // The last four rows are downloads despite the table's name: the flag in each row decides the
    // event type, not the table it stands in.
    static const Error uploadErrors[] = {
        {true, "SyncTransferFailed-upload", 1000},
        {true, "SyncNetworkError-upload", 2000},
        {true, "SyncNetworkErrorCantRetry-upload", 2400},
        {true, "SyncSocketNoInternet-upload", 1001},
        {true, "SyncSocketTimeout-upload", 1002},
        {true, "SyncSocketConnectionFailed-upload", 1003},
        {true, "SyncUploadNoSpace", 2403},
        {true, "SyncHttpStatusInternalError-upload", 2500},
        {true, "SyncHttpStatusServiceUnavailable-upload", 2503},
        {true, "SyncUploadCannotReadSource", 3000},
        {true, "SyncUploadSourceSharingViolation", 3001},
        {true, "SyncUploadNoTempSpace", 3003},
        {false, "SyncTransferFailed-download", 1000},
        {false, "SyncSocketNoInternet-download", 1001},
        {false, "SyncSocketTimeout-download", 1002},
        {false, "SyncSocketConnectionFailed-download", 1003},
    };
    for (const Error &e : uploadErrors)
        postTestError(e.upload, dir, e.name, e.code);
    // These four are posted one by one because the Error rows have no column for a detail. The two
    // with code 2500 carry the same figures except for the server code, 23 against 22.
    postTestError(false, dir, "SyncNetworkError-download", 2000, detail(515, 0, 0, 123));
    postTestError(false, dir, "SyncNetworkErrorCantRetry-download", 2400, detail(403, 20, 0, 0));
    postTestError(false, dir, "SyncHttpStatusInternalError-download-23", 2500,
                  detail(500, 23, 50, 49));
    postTestError(false, dir, "SyncHttpStatusInternalError-download-22", 2500,
                  detail(500, 22, 50, 49));
    static const Error downloadErrors[] = {
        {false, "SyncHttpStatusServiceUnavailable-download", 2503},
        {false, "SyncDownloadNoSpace", 4000},
        {false, "SyncDownloadCannotReplace", 4001},
        {false, "SyncDownloadCannotCreate", 4002},
        {false, "SyncDownloadIllegalPath", 4003},
        {false, "SyncDownloadLongPath", 4004},
        {false, "SyncLocalDeleteFailed", 4005},
        {false, "SyncDownloadDecryptFail", 4006},
        {false, "SyncDownloadPatchApplyFail", 4007},
        {false, "SyncDownloadChecksumMismatch", 4008},
        {false, "Unexpected678", 678},
    };
    for (const Error &e : downloadErrors)
        postTestError(e.upload, dir, e.name, e.code);
}

// Posts five upload errors and then one success, all for the same path, so that they read as one
// file that fails repeatedly and then gets through. There is a pause after each error, the fifth
// included, so the success does not follow at once.
void postRecoveryScenario(const boost::shared_ptr<Ostrel::IOManager> &io, const std::string &dir)
{
    const std::string path = joinPath(joinPath(dir, "myfiles"), "foo.txt");
    // One detail object serves all five errors, so changing it between posts would also change it
    // for whoever still holds it from an earlier post.
    boost::shared_ptr<Sync::TransferDetail> shared = detail(500, 23, 50, 49);
    for (int i = 0; i < 5; ++i) {
        Sync::NotificationCenter::instance().postChange(Sync::Notification::UPLOAD_ERROR, path,
                                                        2500, shared);
        Ostrel::sleep(*io, 1000000);
    }
    Sync::NotificationCenter::instance().postChange(Sync::Notification::UPLOAD_SUCCESS, path, 1);
}

// Posts a single download error with no detail, using 4006, the code that the full series gives to
// SyncDownloadDecryptFail.
void postFatalScenario(const std::string &dir)
{
    postTestError(false, dir, "my important document.txt", 4006);
}

class CommandTestNotifs : public CommandBase
{
public:
    CommandTestNotifs()
        : CommandBase(TEST, "test.notifs",
                      "Emit fake transfer notifications. This is useful for verifying how a wide "
                      "range of successful or failed uploads and downloads events are reported in "
                      "the UI.",
                      "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("all", "Send all notifications (default).")(
            "recoveryscenario", "Simulate upload failures followed by a success.")(
            "fatal", "Simulate a failure that won't be retried.");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        const std::string dir = engine.localFSConfig().pathMapper().localRootPath();
        // The tasks may run after execute has returned, so the lambdas copy what they need: dir by
        // value and, for the scenario that sleeps, the shared pointer to the IOManager. A
        // reference to a local, the context or os could dangle by then.
        boost::shared_ptr<Ostrel::IOManager> io = engine.getIOManager();
        // The first match wins: recoveryscenario goes before fatal, and the full series is what
        // remains when neither is given.
        if (vm.count("recoveryscenario"))
            io->schedule([io, dir] { postRecoveryScenario(io, dir); });
        else if (vm.count("fatal"))
            io->schedule([dir] { postFatalScenario(dir); });
        else
            io->schedule([dir] { postAllTestNotifications(dir); });
        // Written without waiting for the scheduled task, so it says nothing about how many
        // notifications have been posted.
        os << "Launching series of notifications";
    }
};

// --- refreshquota -------------------------------------------------------------------------------

class CommandRefreshQuota : public CommandBase
{
public:
    CommandRefreshQuota() : CommandBase(ADVANCED, "refreshquota", "Update cached quota info.", "")
    {}

    void execute(const po::variables_map &, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        boost::shared_ptr<Sync::VaroFacade> facade = engine.varoFacade();
        // The pointer has to be tested before validated() is called through it. Both early returns
        // leave the quota object untouched.
        if (!facade) {
            os << "refreshquota : Unavailable (No varo facade)" << std::endl;
            return;
        }
        if (!facade->validated()) {
            os << "refreshquota : Unavailable (No logged in)" << std::endl;
            return;
        }
        // A reference to the engine's own object, not a copy: the flag set below is visible to the
        // rest of the engine, and the second load can see what the refresh changed.
        Sync::QuotaUsed &used = engine.quotaUsed();
        used.estimated = true;
        // Signed values let the delta go below zero: a drop from 500 to 300 prints -200, where
        // unsigned arithmetic would wrap to a huge number.
        const std::int64_t before = static_cast<std::int64_t>(used.total.load());
        // Work runs directly when the caller is already on a scheduler and otherwise goes to the
        // engine's IOManager. The lambda captures by reference and the total is read straight
        // afterwards, so the call must not return before the work is done.
        runOnFiber(engine, [&] { engine.refreshQuota(); });
        // The delta covers every change between the two loads, including one made elsewhere in the
        // engine during the refresh.
        const std::int64_t after = static_cast<std::int64_t>(used.total.load());
        os << "Quota used adjusted from " << before << " to " << after
           << " Delta: " << after - before << std::endl
           << std::endl;
    }
};

}  // namespace

void registerBackupInfoCommands(CommandFramework &framework)
{
    // The command classes live in an unnamed namespace, so other source files cannot name them. A
    // new command added here also needs its line in this function to reach the framework.
    framework.registerCommand(boost::make_shared<CommandLastBackup>());
    framework.registerCommand(boost::make_shared<CommandTestNotifs>());
    framework.registerCommand(boost::make_shared<CommandRefreshQuota>());
}

}  // namespace SyncCommands
