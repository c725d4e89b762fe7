// The engine's state, control and quota commands: state, stop, start, upgradecheck,
// test.set_quota and quota.
#include <iomanip>
#include <ostream>
#include <sstream>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "commands/command_framework.h"
#include "commands/command_output.h"
#include "commands/command_table.h"
#include "ostrel/config.h"
#include "sync/local/local_fs_config.h"
#include "sync/core/remote_change_detector.h"
#include "sync/core/remote_sync.h"
#include "sync/core/sync_engine.h"
#include "sync/db/configstore.h"
#include "sync/db/snapshot.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"
#include "sync/services/notifications.h"
#include "sync/services/software_version.h"
#include "sync/services/varo_facade.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

Ostrel::ConfigVar<std::string>::ptr g_previewHost = Ostrel::Config::lookup<std::string>(
    "zosync.previewdownloadhost", "downloads.kivo.com",
    "Host of the download redirector that serves the preview builds' upgrade information");

// (used × 100 ÷ total) in single precision, two decimals.
std::string percentText(std::uint64_t used, std::uint64_t total)
{
    // A zero total must be ruled out by the caller, since the division would give infinity or NaN
    // and print it as text; both callers return early on it. Converting to float before
    // multiplying keeps used × 100 from wrapping in 64 bits. For used 1 and total 3 the result is
    // "33.33", and usage above the total goes past one hundred: 3 of 2 gives "150.00".
    const float percent = static_cast<float>(used) * 100.0f / static_cast<float>(total);
    std::ostringstream s;
    s << std::fixed << std::setprecision(2) << percent;
    return s.str();
}

// Takes a pointer because the summary must also work when there is no engine; null ends it after
// one word. The connection, backup directory, retry and storage warnings are tested one after
// another, so several can appear in one summary.
void printSummary(Sync::SyncEngine *engine, bool humanReadable, std::ostream &os)
{
    if (!engine) {
        os << "UNINITIALIZED";
        return;
    }
    os << engine->getState() << std::endl;
    Sync::TransferCounts counts;
    // When the engine gives no counts, the transfer lines are skipped and the summary goes on with
    // the warnings.
    if (engine->getTransferCounts(counts)) {
        if (counts.uploadFiles > 0) {
            os << "Uploading " << counts.uploadFiles << " files";
            // Files and bytes are counted separately: 3 files with 0 bytes print "Uploading 3
            // files" with no remaining size.
            if (counts.uploadBytes != 0)
                os << " (" << formatSize(counts.uploadBytes, humanReadable) << " remaining)";
            os << std::endl;
        }
        if (counts.downloadFiles > 0) {
            os << "Downloading " << counts.downloadFiles << " files";
            if (counts.downloadBytes != 0)
                os << " (" << formatSize(counts.downloadBytes, humanReadable) << " remaining)";
            os << std::endl;
        }
        if (counts.downloadRetryFiles > 0)
            os << "Warning: Retry pending for " << counts.downloadRetryFiles
               << " failed download(s)" << std::endl;
        if (counts.uploadRetryFiles > 0)
            os << "Warning: Retry pending for " << counts.uploadRetryFiles << " failed upload(s)"
               << std::endl;
    }
    if (!engine->isOnline())
        os << "Warning: Not connected to Kivo" << std::endl;
    // An empty root list matters only in backup mode; in sync mode the && stops before the roots
    // are collected.
    if (!engine->isSyncMode() && engineRootPaths(*engine).empty())
        os << "Warning: No backup directories specified (see addbackupdirs command)" << std::endl;
    if (engine->hasPendingRetries())
        os << "Warning: Some transfers awaiting retry" << std::endl;
    Sync::QuotaInfo quota;
    // A zero total gives no limit to compare with (CommandSetQuota prints it as unlimited), so
    // both storage warnings are skipped.
    if (engine->getQuotaInfo(quota) && quota.total != 0) {
        const std::uint64_t used = quota.used + quota.otherUsed;
        // The first test must come before the subtraction: the numbers are unsigned, so usage
        // above the total would wrap to a huge remainder and hide the warning. With a total of
        // 1,000,000 and 940,000 used, 60,000 bytes are left, below 65,536, and the limit counts as
        // reached; with 900,000 used the decision passes to isQuotaWarning.
        if (used >= quota.total || quota.total - used < 65536)
            os << "Warning: Storage limit reached for account" << std::endl;
        else if (Sync::ConfigStore::isQuotaWarning(quota, used))
            os << "Warning: Storage usage reaching account limit" << std::endl;
    }
}

// Takes a reference, so the caller must already hold an engine. The parts an engine may lack, the
// snapshot, the remote synchronizer and its change detector, are tested before use, and their
// lines are left out when they are absent.
void printEngineReport(Sync::SyncEngine &engine, std::ostream &os)
{
    os << "General Info " << std::endl << "-------------" << std::endl;
    os << (engine.isContinuousMode() ? "Continuous " : "Manual ")
       << (engine.isSyncMode() ? "Sync" : "Backup") << " Mode" << std::endl;
    const Sync::SoftwareVersion v = engine.getVersion();
    os << "Client Agent:             " << engine.getAppName() << std::endl
       << "Client Ver:               " << v.major << "." << v.minor << "." << v.build << "."
       << v.revision << std::endl
       << "Product:                  " << engine.getProduct() << std::endl
       << "State:                    " << engine.getState() << std::endl
       << "Network connected:        " << (engine.isOnline() ? "yes" : "no") << std::endl
       << std::endl;
    // The set is ordered by fs_less, so the roots print in that order and two paths it treats as
    // equal appear once.
    const std::set<std::string, Sync::fs_less> roots = engineRootPaths(engine);
    for (const std::string &root : roots)
        os << "Root path Local:          " << root << std::endl;
    if (roots.empty())
        os << "No configured local folders" << std::endl;
    if (engine.isSyncMode())
        os << "Root path Remote:         " << engine.localFSConfig().pathMapper().remoteRootPath()
           << std::endl;
    os << std::endl;
    // Declaring the pointer in the condition holds a reference to the snapshot until its line is
    // printed, even if the engine drops its own meanwhile.
    if (boost::shared_ptr<Sync::Snapshot> snapshot = engine.snapshot())
        os << "Safe MO:                  " << snapshot->getMo() << std::endl;
    // The detector is reached through the synchronizer, so both must exist before the current
    // ordinal can be shown.
    if (boost::shared_ptr<Sync::RemoteSynchronizer> remote = engine.remoteSynchronizer()) {
        if (boost::shared_ptr<Sync::RemoteChangeDetector> detector =
                remote->remoteChangeDetector()) {
            os << "Current MO:        " << detector->currentOrdinal() << std::endl
               << "Last query time:   " << detector->lastQueryTime() << std::endl;
        }
    }
    os << std::endl << "Download Cache: " << engine.getDownloadCachePath() << std::endl;
}

void printSnapshotReport(Sync::SyncEngine &engine, std::ostream &os)
{
    os << "Snapshot Info" << std::endl;
    // One copy of the pointer is kept for the whole report, so every line describes the same
    // snapshot even if the engine replaces its own in between.
    boost::shared_ptr<Sync::Snapshot> snapshot = engine.snapshot();
    if (!snapshot) {
        os << "Unavailable (no snapshot)" << std::endl;
        return;
    }
    os << "data center:" << snapshot->getDataCenterSite() << std::endl
       << "needs initial sync:" << (snapshot->needsInitialSync() ? 1 : 0) << std::endl
       << "path:              " << snapshot->path() << std::endl
       << "last full scan:    "
       << Sync::formatTimestamp(static_cast<std::int64_t>(snapshot->getRescanTime()), true,
                                "%d %b %Y %H:%M:%S%F GMT")
       << std::endl;
}

// The options are not exclusive: each one given adds its part to the output, in the fixed order
// engine, snapshot, appstate, summary. The first two need an engine reference, while the other two
// also work without an engine.
class CommandState : public CommandBase
{
public:
    CommandState()
        : CommandBase(USER, "state",
                      "Display information about the state of the Kivo software and its "
                      "components.",
                      "If no option is specified, --summary is used.")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("summary", "Display a summary of the state.")(
            "appstate", "Display a single-word summary of the state.")(
            "bytes", "Display file sizes in bytes.");
        // The group has its own caption in the help text, but adding it to the returned set makes
        // its options parse like the basic ones.
        po::options_description advanced = emptyOptions("Advanced options");
        advanced.add_options()("engine", "Display information about the Kivo engine.")(
            "snapshot", "Display information about the snapshot.");
        o.add(advanced);
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        // This pointer may be null, so the parts below that use it test it first.
        boost::shared_ptr<Sync::SyncEngine> engine = context.engine();
        if (vm.count("engine"))
            printEngineReport(context.syncEngine(), os);
        if (vm.count("snapshot"))
            printSnapshotReport(context.syncEngine(), os);
        if (vm.count("appstate")) {
            if (engine)
                os << engine->getState() << std::endl;
            else
                os << "UNINITIALIZED";
        }
        // The summary is the default when none of the other three reports was asked for. --bytes
        // does not count as a report: "state --bytes" still prints the summary, with sizes in
        // bytes, and "state --engine --summary" prints both parts.
        if (vm.count("summary") ||
            (!vm.count("engine") && !vm.count("snapshot") && !vm.count("appstate")))
            printSummary(engine.get(), !vm.count("bytes"), os);
        if (engine) {
            // The notice is tied to no option: it follows whichever parts were printed, as long as
            // there is an engine and it has upgrade information.
            boost::optional<Sync::UpgradeInfo> upgrade = engine->isUpgradeAvailable();
            if (upgrade)
                os << Sync::upgradeMessage(upgrade->kind, "", upgrade->version, upgrade->url)
                   << std::endl;
        }
    }
};

// Counts UNINITIALIZED and IDLE as stopped, the same two states from which CommandStart
// authenticates. The two tests have to stay in step, or one command would refuse a state that the
// other leaves behind.
class CommandStop : public CommandBase
{
public:
    CommandStop()
        : CommandBase(USER, "stop", "Stop the backup in progress if you are in manual backup mode.",
                      "Pause backups if you are in continuous backup mode.")
    {}

    void execute(const po::variables_map &, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        // The state is read once, before goIdle, so the message tells what was found and not what
        // the engine has reached since.
        const Sync::AppState state = engine.getState();
        if (state != Sync::UNINITIALIZED && state != Sync::IDLE) {
            engine.goIdle(false);
            os << "Engine stopped";
        } else {
            os << "Already stopped";
        }
        os << std::endl;
    }
};

// Chooses the entry point by state: from the two stopped states the engine has to authenticate,
// from AUTHENTICATED it can be started directly, and any other state counts as running and is left
// alone.
class CommandStart : public CommandBase
{
public:
    CommandStart() : CommandBase(USER, "start", "Start synchronization / backup.", "") {}

    void execute(const po::variables_map &, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        const Sync::AppState state = engine.getState();
        if (state == Sync::UNINITIALIZED || state == Sync::IDLE) {
            // A failure derived from std::exception becomes an output line and the command returns
            // normally; anything else thrown passes on to the caller.
            try {
                engine.authenticate(false);
                os << "Engine restarting";
            } catch (const std::exception &e) {
                os << "Engine authenticate failed: " << e.what();
            }
        } else if (state == Sync::AUTHENTICATED) {
            try {
                engine.start();
                os << "Engine restarting";
            } catch (const std::exception &e) {
                os << "Engine start failed: " << e.what();
            }
        } else {
            os << "Already running";
        }
    }
};

// Applies the overrides to the engine first, version and then address, and schedules the check
// last, so that the check finds them in place. The command does not wait for the outcome.
class CommandUpgradeCheck : public CommandBase
{
public:
    CommandUpgradeCheck()
        : CommandBase(ADVANCED, "upgradecheck",
                      "Force an immediate check to see whether an update to the client software "
                      "is available.",
                      "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("url,u", po::value<std::string>(), "(Optional) Upgrade URL to check.")(
            "preview,p", "Check the interal \"preview\" build rather than the regular URL.")(
            "version,v", po::value<std::string>(), "Override local version (for testing only).");
        return o;
    }
    po::positional_options_description positional() const override
    {
        po::positional_options_description p;
        // One unnamed word is taken as --url; program_options rejects a second one.
        p.add("url", 1);
        return p;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        if (vm.count("version")) {
            Sync::SoftwareVersion v;
            v.parse(vm["version"].as<std::string>());
            // The override is set on the engine itself, not kept for this command alone, and it
            // has to precede getVersion below so that the version test sees it.
            engine.setVersion(v);
        }
        const Sync::SoftwareVersion v = engine.getVersion();
        if (v.major <= 0 && v.minor <= 0 && v.build <= 0)
            os << "Client has no version number" << std::endl;
        std::string address;
        // The page is chosen by a case-sensitive search for "Next" in the product name; a product
        // without it gets the production page.
        if (vm.count("preview"))
            address = "https://" + g_previewHost->value() + "/downloads/" +
                      (engine.getProduct().find("Next") != std::string::npos
                           ? "next.preview.winverinfo.html"
                           : "production.preview.winverinfo.html");
        // Tested after --preview, so an explicit URL replaces the preview address when both are
        // given.
        if (vm.count("url"))
            address = vm["url"].as<std::string>();
        // With neither option the address is still empty, and the engine keeps the one it has.
        if (!address.empty())
            engine.setUpgradeInfoUrl(address);
        engine.scheduleUpgradeCheck();
        os << "Upgrade check of " << engine.getUpgradeInfoUrl()
           << " launched in the background, check logs for details";
    }
};

// Overwrites the usage figure in the engine's own QuotaUsed object, then asks the engine for its
// quota information and prints the new figure against it.
class CommandSetQuota : public CommandBase
{
public:
    CommandSetQuota()
        : CommandBase(TEST, "test.set_quota", "Temporarily change the storage used value.",
                      "Useful for testing the user interface display of used storage.")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        // With required(), program_options reports a missing value when the parsed map is
        // notified; execute reads the value without testing for it.
        o.add_options()("value,v", po::value<std::uint64_t>()->required(),
                        "Quota used by this sync or backup container.")(
            "bytes", "Display file sizes in bytes.");
        return o;
    }
    po::positional_options_description positional() const override
    {
        po::positional_options_description p;
        p.add("value", 1);
        return p;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        Sync::QuotaUsed &quotaUsed = engine.quotaUsed();
        // Marked stale while it changes, so that the periodic update never takes the figure
        // half-written; clean afterwards, so that it keeps the test's figure.
        quotaUsed.estimated = true;
        const std::uint64_t value = vm["value"].as<std::uint64_t>();
        quotaUsed.total = value;
        quotaUsed.estimated = false;
        const bool human = !vm.count("bytes");
        os << "New quota usage: ";
        Sync::QuotaInfo quota;
        // The usage has already been changed at this point, so "N/A" means only that there are no
        // totals to set it against.
        if (!engine.getQuotaInfo(quota)) {
            os << "N/A";
            return;
        }
        // Returning here also keeps a zero total away from the division in percentText.
        if (quota.total == 0) {
            os << "Quota used: " << formatSize(value, human)
               << ", Shared quota used: " << formatSize(quota.otherUsed, human)
               << ", Total quota: Unlimited";
            return;
        }
        // This device's share is the value just given, not quota.used; only the shared usage and
        // the total come from the engine. A value of 50 with 25 shared and a total of 100 gives
        // 75.00%.
        os << "(" << formatSize(value, human) << "+" << formatSize(quota.otherUsed, human)
           << ") / " << formatSize(quota.total, human) << " = "
           << percentText(value + quota.otherUsed, quota.total) << "%";
    }
};

// Prints either a full labelled report or just the bare figures asked for. Both come from one
// QuotaInfo, so they agree with each other.
class CommandQuota : public CommandBase
{
public:
    CommandQuota()
        : CommandBase(USER, "quota", "Display storage space usage information for your account.",
                      "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("used-percent", "Display the percentage of storage space already used.")(
            "available", "Display the remaining storage space available for use.")(
            "bytes", "Display file sizes in bytes.");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        boost::shared_ptr<Sync::VaroFacade> facade = engine.varoFacade();
        // The null test must come first, since validated() is called through the pointer.
        if (!facade || !facade->validated()) {
            os << "Quota information unavailable" << std::endl;
            return;
        }
        Sync::QuotaInfo quota;
        engine.getQuotaInfo(quota);
        // Must stay ahead of the percentText call below, which divides by the total.
        if (quota.total == 0) {
            os << "Quota is zero!" << std::endl;
            return;
        }
        const bool human = !vm.count("bytes");
        // Below 1 KB the human form of a size is a bare number: the report gives it its unit, as
        // every larger size has one.
        const auto sized = [human](std::uint64_t size) {
            // Both conditions are needed: 512 becomes "512B" in human form but stays without a
            // suffix under --bytes.
            return formatSize(size, human) + (human && size < 1024 ? "B" : "");
        };
        const std::string percent = percentText(quota.used + quota.otherUsed, quota.total);
        // Nothing is available once the devices use the whole quota (or more): never a figure
        // wrapped around below zero.
        const std::uint64_t used = quota.used + quota.otherUsed;
        // With a total of 100, usage of 30 leaves 70 and usage of 130 gives 0.
        const std::uint64_t available = used >= quota.total ? 0 : quota.total - used;
        const bool usedPercent = vm.count("used-percent") != 0;
        const bool availableOnly = vm.count("available") != 0;
        // The bare figures carry no labels. When both are asked for, the percentage comes first,
        // and either one suppresses the full report.
        if (usedPercent)
            os << percent << std::endl;
        if (availableOnly)
            os << sized(available) << std::endl;
        if (usedPercent || availableOnly)
            return;
        // setw holds for the next insertion only, so it is repeated after each label and leaves
        // the labels themselves unpadded. It also relies on sized() returning number and unit as
        // one string: "512B" is padded as a whole, with 12 spaces.
        os << "Quota used by this device:          " << std::right << std::setw(16)
           << sized(quota.used) << std::endl
           << "Quota percent used:                 " << std::right << std::setw(16) << percent
           << std::endl
           << "Quota available:                    " << std::right << std::setw(16)
           << sized(available) << std::endl
           << "Quota used by other devices:        " << std::right << std::setw(16)
           << sized(quota.otherUsed) << std::endl;
    }
};

}  // namespace

// The command classes sit in an unnamed namespace, so other source files cannot name them and get
// them through this function. A command added above stays unavailable until it is registered here.
void registerEngineCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandState>());
    framework.registerCommand(boost::make_shared<CommandStop>());
    framework.registerCommand(boost::make_shared<CommandStart>());
    framework.registerCommand(boost::make_shared<CommandUpgradeCheck>());
    framework.registerCommand(boost::make_shared<CommandSetQuota>());
    framework.registerCommand(boost::make_shared<CommandQuota>());
}

}  // namespace SyncCommands
