// The history command: the backup sessions and the continuous transfers that the engine's metrics
// database records.
#include <ctime>
#include <iomanip>
#include <ostream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "commands/command_framework.h"
#include "commands/command_output.h"
#include "commands/command_table.h"
#include "sync/core/sync_engine.h"
#include "sync/db/metrics.h"
#include "sync/services/file_metadata.h"
#include "sync/services/notifications.h"
#include "sync/services/server_errors.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

// Turns the parsed options into one HistoryQuery and prints what the engine returns for it, as one
// of two listings. The session listing shows a row for each manual backup and folds the continuous
// transfers into a single row. The detail listing works on single file records, or only on their
// totals when an id is given without details. Both build their rows with Columns and then add
// summary text, which tab output leaves out. The negative ids declared here stand for a choice of
// records, not for a stored backup, and execute rejects typed negative ids so the two cannot mix.
const std::int64_t kAnyBackup = -2;
// Typed as 0 on the command line and shown as ID 0 in the session listing; execute turns that 0
// into this value before any query.
const std::int64_t kContinuous = -1;
// Bit 32, above the range of a 32-bit integer, so the flags must stay 64 bits wide wherever this
// is tested.
const std::int64_t kDirectoryFlag = 0x100000000ll;

// The defaults describe a query without filters; execute changes only what the options ask for,
// and both printers read it without altering it.
struct HistoryQuery
{
    bool utc = false, errorsOnly = false, tabs = false, tableOnly = false, details = false;
    // At most this many records are fetched; -1 is the value for all of them, and 0 asks for none.
    std::int64_t limit = 1000;
    // Seconds since the epoch. Both stay -1 unless a number of days is given, and they are then
    // set together.
    std::int64_t start = -1, end = -1;
    std::int64_t backupId = kAnyBackup;
};

// One column: its text in a field of the width (aligned as asked) or, with tabs, after a tab
// unless it is the first.
class Columns
{
public:
    // Meant to live for one row: a new object starts with m_first true, so the first field of the
    // row gets no tab before it.
    Columns(std::ostream &os, bool tabs) : m_os(os), m_tabs(tabs) {}
    Columns &left(const std::string &text, int width) { return put(text, width, false); }
    Columns &right(const std::string &text, int width) { return put(text, width, true); }
    // The two blanks that stand before a column without tabs, a tab with them.
    Columns &gap()
    {
        // The tab is already written here, so m_first is set again to keep put from adding a
        // second one. Without tabs the blanks are needed because a right-aligned column ends flush
        // with the next left-aligned one: "3" and "Failure" would read "3Failure".
        m_os << (m_tabs ? "\t" : "  ");
        m_first = true;
        return *this;
    }
    void end() { m_os << std::endl; }

private:
    // The width is a minimum: longer text is written whole and pushes the rest of the row to the
    // right. With tabs the width and the alignment are ignored.
    Columns &put(const std::string &text, int width, bool alignRight)
    {
        if (m_tabs) {
            if (!m_first)
                m_os << '\t';
            m_os << text;
        } else {
            // Alignment stays set on a stream while setw holds for one output only. Going back to
            // left matters for the summary labels, which are padded later on the same stream.
            m_os << (alignRight ? std::right : std::left) << std::setw(width) << text << std::left;
        }
        m_first = false;
        return *this;
    }

    std::ostream &m_os;
    bool m_tabs;
    bool m_first = true;
};

// The pattern gives 20 characters with a three-letter month, as in "05 Mar 2024 14:07:09", so a 22
// wide column leaves two blanks after it.
std::string timeText(std::int64_t t, bool utc)
{
    return Sync::formatTimestamp(t, utc, "%d %b %Y %H:%M:%S");
}

std::string n(std::int64_t v) { return std::to_string(v); }

// The result of a row and the totals below the table both come from the records' morvint_code,
// where 0 is success.
void printHistorySessions(Sync::SyncEngine &engine, std::ostream &os, const HistoryQuery &q)
{
    os << std::left;
    const std::vector<Sync::Metrics::BackupMetrics> backups =
        engine.queryBackupMetrics(kAnyBackup, q.start, q.end, q.errorsOnly, q.limit);
    // The limit is not passed on here, because these records become one row of totals and a cut
    // would make its sums too small.
    const std::vector<Sync::Metrics::FileMetrics> continuous =
        engine.queryFileMetrics(kContinuous, q.start, q.end, q.errorsOnly, -1);
    // With a limit of 0 an empty list does not prove that there is no history, so the message is
    // held back and the count further down can still report the total.
    if (q.limit != 0 && backups.empty() && continuous.empty()) {
        os << "No history available" << std::endl;
        return;
    }
    // Headings and data go through the same lambda, so a changed width moves both together.
    auto row = [&](const std::string &id, const std::string &start, const std::string &end,
                   const std::string &type, const std::string &size, const std::string &files,
                   const std::string &failures, const std::string &result) {
        Columns(os, q.tabs)
            .left(id, 6)
            .left(start, 22)
            .left(end, 22)
            .left(type, 10)
            .right(size, 15)
            .right(files, 17)
            .right(failures, 10)
            .gap()
            .left(result, 9)
            .end();
    };
    if (!backups.empty() || !continuous.empty())
        row("ID", "Start Time", "End Time", "Type", "Transfer Size", "Files Backed Up", "Failures",
            "Result");
    // Bytes are summed over failed records too. Any code other than 0 counts as a failure here,
    // including -9, which the detail listing shows as Aborted.
    std::int64_t continuousBytes = 0, continuousFailed = 0;
    for (const Sync::Metrics::FileMetrics &f : continuous) {
        continuousBytes += f.transfered;
        if (f.morvint_code != 0)
            ++continuousFailed;
    }
    // One failed record is enough to mark the whole row. Three records of 100, 50 and 0 bytes with
    // one failure give size 150, files 3, failures 1 and the result Failure.
    if (!continuous.empty())
        row("0", "", "", "Continuous", n(continuousBytes), n(continuous.size()),
            n(continuousFailed), continuousFailed > 0 ? "Failure" : "Success");
    std::int64_t failedBackups = 0;
    // The result follows the session's own code, not its number of transfer errors, so the
    // Failures and Result columns are independent of each other.
    for (const Sync::Metrics::BackupMetrics &b : backups) {
        row(n(b.id), timeText(b.start_time, q.utc), timeText(b.end_time, q.utc), "Manual",
            n(b.bytes_transferred), n(b.num_files), n(b.num_transfer_errors),
            b.morvint_code != 0 ? "Failure" : "Success");
        if (b.morvint_code != 0)
            ++failedBackups;
    }
    // Tab output must stay pure rows for import, so the count and the summary are left out.
    if (q.tabs)
        return;
    boost::shared_ptr<Sync::Metrics> metrics = engine.metrics();
    // Counted with the same filters as the query but without its limit. Without a metrics object
    // the total is 0, which can never exceed the rows shown, so no count line appears.
    const std::int64_t total =
        metrics ? metrics->countRecords(Sync::Metrics::backupTable(), kAnyBackup, q.start, q.end,
                                        q.errorsOnly)
                : 0;
    // The cast keeps the comparison signed. With 1000 rows fetched out of 1200 records it prints
    // "Showing 1000 of 1200 items".
    if (static_cast<std::int64_t>(backups.size()) < total)
        os << "..." << std::endl
           << "Showing " << backups.size() << " of " << total << " items" << std::endl;
    if (!backups.empty() || !continuous.empty())
        os << std::endl;
    // The subtraction is done unsigned; it cannot wrap because failedBackups grows at most once
    // for each element of backups.
    if (!backups.empty())
        os << "Manual Backup Mode" << std::endl
           << "  Num Backups: " << backups.size() << std::endl
           << "  Succeeded: " << backups.size() - failedBackups << std::endl
           << "  Failed: " << failedBackups << std::endl;
    if (!continuous.empty()) {
        // The blank line separates two blocks, so it is needed only when the manual one was
        // printed.
        if (!backups.empty())
            os << std::endl;
        os << "Continuous Mode" << std::endl
           << "  Changes Processed: " << continuous.size() << std::endl
           << "  Succeeded: " << continuous.size() - continuousFailed << std::endl
           << "  Failed: " << continuousFailed << std::endl;
    }
}

// An upload is shown as SIS only if it moved no bytes, had no error and is not flagged as a
// directory. A failed upload of 0 bytes therefore remains "Upload", as does a directory. An
// unknown type gives an empty text, which still fills its column.
std::string fileTypeText(const Sync::Metrics::FileMetrics &f)
{
    switch (f.type) {
    case 0:
        return f.transfered == 0 && f.morvint_code == 0 && !(f.flags & kDirectoryFlag) ? "SIS"
                                                                                      : "Upload";
    case 1:
        return "Download";
    case 2:
        return "Delete";
    default:
        return std::string();
    }
}

// Successful and aborted (-9) records have no details. For the others the transfer error supplies
// the text, and the server's message replaces it only when that text is the general one.
std::string errorDetails(const Sync::Metrics::FileMetrics &f)
{
    if (f.morvint_code == 0 || f.morvint_code == -9)
        return std::string();
    std::string text = Sync::transferErrorText(static_cast<Sync::TransferError>(f.transfer_error));
    // This compares with the exact wording that transferErrorText returns, and the test below does
    // the same with serverErrorMessage. If either wording changes, these strings must change with
    // it.
    if (text == "TransferFailed") {
        const std::string server = Sync::serverErrorMessage(f.morvint_code);
        if (server != "invalid")
            text = server;
    }
    return text;
}

void printHistoryDetails(Sync::SyncEngine &engine, std::ostream &os, const HistoryQuery &q)
{
    boost::shared_ptr<Sync::Metrics> metrics = engine.metrics();
    // An id that has no backup record is reported at once, while a recorded backup without
    // matching files goes on to the summary. The negative selectors name no single record and skip
    // the lookup. The null test must come first because the lookup uses the pointer.
    if (!metrics || (q.backupId > 0 && !metrics->backupRecordExists(q.backupId))) {
        os << "No history available" << std::endl;
        return;
    }
    const std::vector<Sync::Metrics::FileMetrics> files =
        engine.queryFileMetrics(q.backupId, q.start, q.end, q.errorsOnly, q.limit);
    os << std::left;
    // The last column has width 0, so no blanks trail the row. A path longer than 50 characters
    // shifts the details, but the gap still keeps the two apart.
    auto row = [&](const std::string &time, const std::string &type, const std::string &result,
                   const std::string &duration, const std::string &size, const std::string &path,
                   const std::string &details) {
        Columns(os, q.tabs)
            .left(time, 22)
            .left(type, 10)
            .left(result, 9)
            .right(duration, 16)
            .right(size, 16)
            .gap()
            .left(path, 50)
            .gap()
            .left(details, 0)
            .end();
    };
    if (q.details && !files.empty() && !q.tableOnly)
        row("Date/Time", "Type", "Result", "Transfer Time", "Transfer Size", "Path",
            "Error Details");
    // These totals cover the fetched records, so the limit bounds them as well as the rows.
    std::int64_t succeeded = 0, failed = 0;
    for (const Sync::Metrics::FileMetrics &f : files) {
        if (f.morvint_code == 0)
            ++succeeded;
        else
            ++failed;
        // Counting comes before this test because a query by id alone prints no rows but still
        // needs the totals.
        if (!q.details)
            continue;
        // The -9 case is tested first, since it would otherwise fall under the general nonzero
        // failure.
        row(timeText(f.timestamp, q.utc), fileTypeText(f),
            f.morvint_code == -9 ? "Aborted" : f.morvint_code != 0 ? "Failure" : "Success",
            formatTransferTime(f.transfer_time), n(f.transfered), f.filename, errorDetails(f));
    }
    if (q.tabs || q.tableOnly)
        return;
    // The pointer needs no second test: the early return at the top has already handled null.
    const std::int64_t total =
        metrics->countRecords(Sync::Metrics::fileTable(), q.backupId, q.start, q.end, q.errorsOnly);
    if (q.details && static_cast<std::int64_t>(files.size()) < total)
        os << "..." << std::endl
           << "Showing " << files.size() << " of " << total << " items" << std::endl;
    // The summary below describes one backup or the continuous mode, so a listing across all
    // backups ends here.
    if (q.backupId == kAnyBackup)
        return;
    if (q.details && !files.empty())
        os << std::endl;
    bool backupFound = false;
    if (q.backupId == kContinuous) {
        if (files.empty())
            return;
        // 19 is the length of the longest label, "Changes Processed: " with its blank, so all
        // values start in the same column.
        os << std::setw(19) << "Backup Type: " << "Continuous" << std::endl;
    } else {
        // The time and error filters apply here too, so a backup that exists can still be filtered
        // out; backupFound then stays false and its block is left out.
        const std::vector<Sync::Metrics::BackupMetrics> backups =
            engine.queryBackupMetrics(q.backupId, q.start, q.end, q.errorsOnly, q.limit);
        if (backups.size() == 1) {
            backupFound = true;
            const Sync::Metrics::BackupMetrics &b = backups.front();
            os << std::setw(19) << "Backup Type: " << "Manual" << std::endl
               << std::setw(19) << "Start Time: " << timeText(b.start_time, q.utc) << std::endl
               << std::setw(19) << "End Time: " << timeText(b.end_time, q.utc) << std::endl
               << std::setw(19) << "Files Backed Up: " << b.num_files << std::endl;
        }
    }
    // A backup without file records still gets its line with 0 changes, but no split into
    // succeeded and failed.
    if (!files.empty() || backupFound) {
        os << std::setw(19) << "Changes Processed: " << files.size() << std::endl;
        if (!files.empty())
            os << std::setw(19) << "Succeeded: " << succeeded << std::endl
               << std::setw(19) << "Failed: " << failed << std::endl;
    }
}

class CommandHistory : public CommandBase
{
public:
    CommandHistory()
        : CommandBase(USER, "history",
                      "Display history of recent backup sessions and individual file transfers.",
                      "By default backup history is retained for two weeks.")
    {}

    // Only the limit has a default and may be read without a test. The id and the days must be
    // checked with count first, because reading an absent value with as would throw.
    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()(
            "details",
            "Display details for each file transferred, including transfer start date and time, "
            "transfer status, file path and name, transfer duration, and transfer size. The SIS "
            "transfer status indicates that a file was not uploaded because the exact file "
            "already exists in the Kivo cloud. ")(
            "id", po::value<std::int32_t>(),
            "Display information for specified backup, 0 for continuous mode history. ")(
            "errors",
            "Display file transfer sessions with errors. If used with the --details option then "
            "only the specific file transfers that had errors are displayed.")(
            "limit", po::value<std::int32_t>()->default_value(1000),
            "Maximum number of history entries to display. Set to -1 to display all entries.")(
            "utc", "Display times in UTC instead of local")(
            "tabs",
            "Display data in a tab separated format. This makes data easier to import into a "
            "spreadsheet or database.")(
            "table-only", "Do not display column headings and summary information.")(
            "days", po::value<std::int32_t>(),
            "Number of days of data to display, starting with the current day");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        HistoryQuery q;
        q.utc = vm.count("utc") != 0;
        q.errorsOnly = vm.count("errors") != 0;
        q.tabs = vm.count("tabs") != 0;
        q.tableOnly = vm.count("table-only") != 0;
        q.limit = vm["limit"].as<std::int32_t>();
        // Every value below -1 is treated as -1, so the printers meet a single negative limit.
        if (q.limit < -1)
            q.limit = -1;
        if (vm.count("days")) {
            q.end = static_cast<std::int64_t>(std::time(nullptr));
            // The window ends now and reaches back in steps of 86400 seconds: with an end of
            // 1000000 and 2 days the start is 827200. The cast comes before the multiplication so
            // that a large number of days does not overflow 32 bits.
            q.start = q.end - static_cast<std::int64_t>(vm["days"].as<std::int32_t>()) * 86400;
        }
        if (vm.count("id")) {
            const std::int32_t id = vm["id"].as<std::int32_t>();
            // Negative ids are refused because -1 and -2 have a meaning of their own inside the
            // queries.
            if (id < 0) {
                os << "Error: Invalid id" << std::endl;
                return;
            }
            q.backupId = id == 0 ? kContinuous : id;
        }
        Sync::SyncEngine &engine = context.syncEngine();
        // Asking for the table only implies the rows of the detail listing. An id alone also leads
        // there but leaves q.details false, so just the summary is printed.
        if (vm.count("details") || q.tableOnly || vm.count("id")) {
            q.details = vm.count("details") || q.tableOnly;
            printHistoryDetails(engine, os, q);
        } else {
            printHistorySessions(engine, os, q);
        }
    }
};

}  // namespace

// The command class is local to this source, so this function is the way for the rest of the
// program to add it to a framework.
void registerHistoryCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandHistory>());
}

}  // namespace SyncCommands
