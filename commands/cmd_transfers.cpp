// What the transfer machinery holds and has done: transfercount, transfers, queue and filecount.
#include <limits>
#include <ostream>
#include <sstream>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/weak_ptr.hpp>

#include "commands/cmd_transfers.h"
#include "commands/command_framework.h"
#include "commands/inspect_util.h"
#include "commands/command_output.h"
#include "commands/command_table.h"
#include "sync/core/client_settings.h"
#include "sync/core/sync_engine.h"
#include "sync/db/snapshot.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"
#include "sync/transfer/fast_lookup_queue.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/send_job.h"
#include "sync/transfer/transfer_notifications.h"

namespace po = boost::program_options;

namespace SyncCommands {

// Writes the kind of job, the path, a RETRY mark for the retry sub-queue and, if verbose, the
// state with either the failures or the sizes.
void printQueueJob(std::ostream &os, const Sync::TransferJob &job, const Sync::PathMapper &mapper,
                   const QueueListOptions &options, std::uint64_t now)
{
    // A size of -1 marks a deletion, so it has to be ruled out before the value is cast to
    // unsigned for formatSize.
    const std::int64_t size = job.size.load();
    std::string sizeText;
    if (job.isDirectory) {
        os << (size == -1 ? "DEL DIR\t\t" : "DIR\t\t");
    } else if (size == -1) {
        os << "DEL\t\t";
    } else {
        // The size text is held back until the end of the line, as it appears only in a verbose
        // listing and only for a job without failures.
        os << "FILE\t";
        sizeText = "size transferred: " + formatSize(job.progress.load(), options.humanSizes) +
                   "\t" + "total size: " +
                   formatSize(static_cast<std::uint64_t>(size), options.humanSizes) + "\t";
    }
    std::string relative;
    try {
        mapper.remoteToLocal(job.remotePath, &relative);
    } catch (const std::invalid_argument &) {
        // A remote path the mapper refuses with std::invalid_argument is shown as it is, so one
        // such job does not break off the whole listing.
        relative = job.remotePath;
    }
    os << relative << "\t\t";
    if (options.subQueue == Sync::FileQueue::RETRY)
        os << "RETRY\t";
    if (!options.verbose)
        return;
    // Each value is read once, so the tests below judge the same pair even if the job moves on
    // meanwhile. Their order matters: an aborted job with any cancel request reads "(changed)",
    // even if that request was CANCEL_TRANSFER_REQUESTED.
    const int state = job.state.load();
    const int cancel = job.cancelRequest.load();
    os << printJobState(job);
    if (state == Sync::TransferJob::ABORTED && cancel != 0)
        os << " (changed)";
    else if (cancel == Sync::TransferJob::CANCEL_TRANSFER_REQUESTED)
        os << " (cancel transfer requested)";
    else if (cancel != 0)
        os << " (abort requested)";
    const std::int32_t retries = job.retryCount.load();
    if (retries > 0) {
        os << "\tFail count: " << retries << " ";
        const std::uint64_t retryTime = job.retryTime.load();
        // A wait is shown only for a set time that is not NO_RETRY and not yet past; without the
        // last test the unsigned subtraction would wrap. With now at 5000000 and retryTime at
        // 7500000 the line reads "Retry in 2.5 seconds".
        if (retryTime != 0 && retryTime != Sync::TransferJob::NO_RETRY && retryTime >= now)
            os << "Retry in " << static_cast<double>(retryTime - now) / 1000000.0 << " seconds";
    } else {
        os << "\t" << sizeText;
    }
}

namespace {

// Resizes the notification list that the transfers command reads. It prints nothing itself, and
// does nothing when the engine has no list.
class CommandTransferCount : public CommandBase
{
public:
    CommandTransferCount()
        : CommandBase(ADVANCED, "transfercount",
                      "Change the maximum number of transfer notifications to keep.", "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        // If a required count is missing, po::notify throws before execute runs, so execute can
        // read the value without testing for it.
        o.add_options()("count", po::value<std::uint64_t>()->required(),
                        "Number of transfer notifications to keep.");
        return o;
    }
    po::positional_options_description positional() const override
    {
        po::positional_options_description p;
        // Lets "transfercount 500" stand for "transfercount --count 500"; a second bare word is
        // refused by the parser.
        p.add("count", 1);
        return p;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        if (boost::shared_ptr<Sync::ITransferNotifications> list =
                engine.getTransferNotifications())
            list->setCapacity(vm["count"].as<std::uint64_t>());
    }
};

class CommandTransfers : public CommandBase
{
public:
    CommandTransfers() : CommandBase(ADVANCED, "transfers", "Display recent transfers.", "") {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("limit", po::value<std::uint32_t>(), "Limit the number of transfers shown.")(
            "utc", "Display times in UTC instead of local time.")("bytes",
                                                                 "Display file sizes in bytes.");
        return o;
    }
    // A bare word names an option the command does not have, so the parser refuses it.
    po::positional_options_description positional() const override { return pathPositional(); }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        const bool utc = vm.count("utc") != 0;
        const bool human = vm.count("bytes") == 0;
        Sync::SyncEngine &engine = context.syncEngine();
        // Filled before any printing, so the loop below does not go back to the list; with no list
        // it stays empty and nothing is printed.
        std::vector<Sync::Notification> all;
        if (boost::shared_ptr<Sync::ITransferNotifications> list =
                engine.getTransferNotifications())
            list->getAll(all);
        // The limit keeps the front of the vector and can only lower the count: of 50
        // notifications, limit 10 shows 10 and limit 80 shows all 50.
        std::size_t shown = all.size();
        if (vm.count("limit"))
            shown = std::min<std::size_t>(shown, vm["limit"].as<std::uint32_t>());
        const Sync::PathMapper &mapper = engine.localFSConfig().pathMapper();
        for (std::size_t i = 0; i < shown; ++i) {
            // What code means depends on type: a transfer kind for the two success types, an error
            // for the others. The type must be tested before the cast.
            const Sync::Notification &n = all[i];
            os << Sync::formatTimestamp(n.time, utc, "") << "\t";
            if (n.type == Sync::Notification::UPLOAD_SUCCESS ||
                n.type == Sync::Notification::DOWNLOAD_SUCCESS)
                os << Sync::transferKindName(static_cast<Sync::TransferKind>(n.code));
            else
                os << Sync::transferErrorText(static_cast<Sync::TransferError>(n.code));
            os << "\t" << mapper.toRelativeLocalPath(n.path);
            // The cast yields null both for a missing detail and for one of another type; the line
            // then ends after the path.
            if (const Sync::TransferDetail *detail =
                    dynamic_cast<const Sync::TransferDetail *>(n.detail.get())) {
                if (detail->failures > 0)
                    os << " Previous failures: " << detail->failures;
                if (detail->durationMs > 0)
                    os << " " << detail->durationMs << "ms";
                if (detail->transferredBytes > 0)
                    os << " Size: "
                       << formatSize(static_cast<std::uint64_t>(detail->transferredBytes), human);
                // Statuses 0 and 200 print nothing. Status 503 with server code 26 prints "Error:
                // 503:0x1a"; std::dec must follow, or later numbers on the stream would come out
                // in hex too.
                if (detail->httpStatus != 0 && detail->httpStatus != 200) {
                    os << " Error: " << detail->httpStatus;
                    if (detail->serverCode > 0)
                        os << ":0x" << std::hex << detail->serverCode << std::dec;
                }
            }
            os << std::endl;
        }
    }
};

class CommandFileCount : public CommandBase
{
public:
    CommandFileCount()
        : CommandBase(USER, "filecount", "Display the number of backed up files.", "")
    {}

    void execute(const po::variables_map &, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        // The shared pointer keeps the snapshot alive while its count is read.
        if (boost::shared_ptr<Sync::Snapshot> snapshot = engine.snapshot())
            os << "Number of files backed up: " << snapshot->fileCount();
        else
            os << "Snapshot not available";
        os << std::endl;
    }
};

void writeSummaryLine(std::ostream &os, const char *label, std::int64_t files,
                      std::int64_t bytes, bool human)
{
    // A negative byte total counts as 0, since the cast to unsigned would turn it into an enormous
    // size.
    os << label << files << " file" << (files == 1 ? "" : "s") << " ("
       << formatSize(static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes), human) << " remaining)"
       << std::endl;
}

// One sub-queue's lines, gathered under the queue's lock into a buffer of their own.
template <class Job>
bool listJob(const boost::weak_ptr<Job> &weak, std::ostream &buffer,
             const Sync::PathMapper &mapper, QueueListOptions &options, std::uint64_t now)
{
    // The strong pointer keeps the job alive until its line is written. Only a job that is already
    // gone returns false; one skipped by a filter returns true.
    boost::shared_ptr<Job> job = weak.lock();
    if (!job)
        return false;
    if (options.remaining == 0)
        return true;
    if (options.errorsOnly && job->retryCount.load() == 0)
        return true;
    // A plain listing hides some active jobs: normally those whose state is COMPLETE or a later
    // enumerator, in errors mode those already resubmitted. This leans on the order of the state
    // enumerators; verbose shows them all.
    if (options.subQueue == Sync::FileQueue::ACTIVE && !options.verbose) {
        if (!options.errorsOnly && job->state.load() >= Sync::TransferJob::COMPLETE)
            return true;
        if (options.errorsOnly && job->resubmitted.load())
            return true;
    }
    printQueueJob(buffer, *job, mapper, options, now);
    const std::int64_t stime = job->stime.load();
    if (stime != 0)
        buffer << " stime: " << stime;
    buffer << std::endl;
    // Only a printed job uses up the limit, and the lowered value stays in the caller's options.
    // The zero test above keeps this from wrapping.
    --options.remaining;
    return true;
}

// Expects lines that bring their own line ends, as listJob writes them.
void writeSection(std::ostream &os, const char *title, const std::string &lines)
{
    os << title << ":" << std::endl;
    if (lines.empty())
        os << "EMPTY" << std::endl;
    else
        os << lines;
    os << std::endl;
}

// Shows the queue either as totals or job by job. For the listing, each sub-queue is walked with
// listJob into its own buffer, and the buffers are printed after the last walk.
class CommandQueue : public CommandBase
{
public:
    CommandQueue()
        : CommandBase(USER, "queue",
                      "Display the list of files and directories currently being backed up or "
                      "deleted.",
                      "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("summary", "Display a summary instead of listing each transfer job.")(
            "limit", po::value<std::int32_t>()->default_value(1000),
            "Limit on the number of file displayed for each queue. A negative value means there "
            "is no limit.");
        // Outside sync mode the option does not exist, so the parser refuses it with an error.
        if (Sync::configuredSyncMode())
            o.add_options()("downloads", "Show downloads. When not specified uploads are shown.");
        o.add_options()("verbose,v", "Display verbose information.")(
            "errors", "Display only jobs with errors.")("bytes", "Display file sizes in bytes.");
        return o;
    }
    po::positional_options_description positional() const override
    {
        po::positional_options_description p;
        // "queue 20" means "queue --limit 20". The default fills in when neither is given, so
        // execute can read the limit without a test.
        p.add("limit", 1);
        return p;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        const bool human = vm.count("bytes") == 0;
        boost::shared_ptr<Sync::FileQueue> queue = engine.fileQueue();
        // The summary returns early, so of the other options only bytes still has an effect.
        if (vm.count("summary")) {
            Sync::TransferCounts counts;
            if (queue)
                engine.getTransferCounts(counts);
            os << "File Queue" << std::endl;
            // Jobs in retry are still to be sent and so are added in: 3 uploads and 2 retries read
            // "5 files".
            writeSummaryLine(os, "Sending   ", counts.uploadFiles + counts.uploadRetryFiles,
                             counts.uploadBytes + counts.uploadRetryBytes, human);
            if (engine.isSyncMode())
                writeSummaryLine(os, "Receiving ",
                                 counts.downloadFiles + counts.downloadRetryFiles,
                                 counts.downloadBytes + counts.downloadRetryBytes, human);
            return;
        }

        QueueListOptions options;
        options.verbose = vm.count("verbose") != 0;
        options.errorsOnly = vm.count("errors") != 0;
        options.humanSizes = human;
        // Sign-extended: a negative limit never runs out.
        options.remaining =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(vm["limit"].as<std::int32_t>()));
        const bool downloads = vm.count("downloads") != 0;
        os << (options.errorsOnly ? "File Queue Error Contents" : "File Queue Contents")
           << std::endl
           << std::endl;

        const Sync::PathMapper &mapper = engine.localFSConfig().pathMapper();
        // Read once for the whole listing, so all retry waits are counted from the same instant.
        const std::uint64_t now = Sync::TransferJob::now();
        std::ostringstream buffers[3];
        const Sync::FileQueue::QueueType order[] = {Sync::FileQueue::PENDING,
                                                    Sync::FileQueue::ACTIVE,
                                                    Sync::FileQueue::RETRY};
        if (queue) {
            for (Sync::FileQueue::QueueType which : order) {
                options.subQueue = which;
                // The enum value is the index, which works only while the three constants stay
                // within 0 to 2.
                std::ostringstream &buffer = buffers[which];
                if (downloads)
                    queue->forEachRecvJob(which, [&](const boost::weak_ptr<Sync::RecvJob> &job) {
                        return listJob(job, buffer, mapper, options, now);
                    });
                else
                    queue->forEachSendJob(which, [&](const boost::weak_ptr<Sync::SendJob> &job) {
                        return listJob(job, buffer, mapper, options, now);
                    });
            }
        }
        const std::string active = buffers[Sync::FileQueue::ACTIVE].str();
        const std::string retry = buffers[Sync::FileQueue::RETRY].str();
        const std::string pending = buffers[Sync::FileQueue::PENDING].str();
        const bool empty = active.empty() && retry.empty() && pending.empty();
        if (!(downloads && empty && !Sync::configuredSyncMode())) {
            os << (downloads ? "RECEIVE QUEUE:" : "SEND QUEUE:") << std::endl;
            if (empty) {
                os << "EMPTY" << std::endl;
            } else {
                // The printed order differs from the order of the walks; the separate buffers make
                // that possible.
                writeSection(os, "Active Sub-queue", active);
                writeSection(os, "Retry Sub-queue", retry);
                writeSection(os, "Pending Sub-queue", pending);
            }
        }
        // Reported for either direction, but only in verbose listings; both pointers are tested
        // before the count is read.
        if (options.verbose && queue && queue->recvQueue() &&
            queue->recvQueue()->holdCount() > 0)
            os << "Download Queue is locked during batch calculation" << std::endl;
    }
};

}  // namespace

// The USER commands queue and filecount appear in the plain help list, the ADVANCED ones only in
// the lists of "--all" and "--dumpall". All four can be run regardless, since find ignores the
// category.
void registerTransferCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandTransferCount>());
    framework.registerCommand(boost::make_shared<CommandTransfers>());
    framework.registerCommand(boost::make_shared<CommandFileCount>());
    framework.registerCommand(boost::make_shared<CommandQueue>());
}

}  // namespace SyncCommands
