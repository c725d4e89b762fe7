// Commands for testers and support staff: report metrics now, crash the client on purpose,
// stress the engine's I/O manager, simulate a reconnection, move the listing position, ask
// every client to rescan, and show the upgrade advice.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "commands/command_framework.h"
#include "commands/command_table.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "sync/core/remote_change_detector.h"
#include "sync/core/remote_sync.h"
#include "sync/core/sync_engine.h"
#include "sync/services/connection_manager.h"
#include "sync/services/file_metadata.h"
#include "sync/services/vandril_client_ex.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

// The tasks scheduled below log after execute may have returned; a logger at namespace scope is
// still there for them without being captured.
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:commands");

// A console line must not be able to park an I/O thread for hours or queue tasks without end:
// larger requests are refused with a line that says so.
const std::uint64_t kMaxBusySeconds = 600;
// The limit itself is accepted: 1,000,000 tasks are queued, while 1,000,001 are refused as a whole
// and not cut down to the limit.
const std::uint64_t kMaxScheduledTasks = 1000000;

// The number printed is what reportMetrics() returns, so a zero means that the call went through
// with no record to report.
class CommandReportMetrics : public CommandBase
{
public:
    CommandReportMetrics()
        : CommandBase(TEST, "test.reportmetrics", "Force report of transfer statistics.", "")
    {}

    void execute(const po::variables_map &, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        os << engine.reportMetrics() << " transfer record(s) reported" << std::endl;
    }
};

// The faults behind methods 2, 4 and 6: they must really happen, so the pointers are volatile
// and the optimiser cannot fold them into something else. The null store is left unchecked in
// undefined-behaviour-checking builds: the checker would end the program with a report of its own
// instead of the segmentation fault the method is there to bring about. Not inlined: the compiler
// would check the store again inside a checked caller.
__attribute__((noinline, no_sanitize("null"))) void writeThroughNull()
{
    // The two volatiles do different work: the one after the star makes the compiler load the
    // pointer instead of relying on its known null value, and the one before int keeps the store
    // from being dropped.
    volatile int *volatile target = nullptr;
    *target = 1;
}

void corruptHeap()
{
    // The pointer variable is volatile so that the compiler cannot match the malloc with a free
    // and remove the pair.
    char *volatile block = static_cast<char *>(std::malloc(32));
    std::free(block);
    // Releasing a block that is already free is undefined behaviour, so the effect depends on the
    // C library: it may abort at once or fail in some later allocation.
    std::free(block);
}

class CommandCrash : public CommandBase
{
public:
    CommandCrash()
        : CommandBase(TEST, "test.crash", "Intentionally crash the client in various ways.", "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        // The default of 0 matches no case below, so a plain "test.crash" logs its warning, prints
        // "Unknown crash method" and leaves the client running.
        o.add_options()("method", po::value<int>()->default_value(0), "");
        return o;
    }
    po::positional_options_description positional() const override
    {
        po::positional_options_description p;
        p.add("method", 1);
        return p;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        const int method = vm["method"].as<int>();
        // Logged before the switch, because the process may be gone afterwards and the log should
        // tell which method was asked for.
        OSTREL_LOG_WARNING(g_log) << "Console initiated crash (method: " << method << ")";
        switch (method) {
        case 1:
            return;
        case 2:
            writeThroughNull();
            return;
        case 3:
            engine.getIOManager()->schedule(boost::function<void()>([] {}));
            return;
        case 4:
            corruptHeap();
            return;
        case 5:
            // The exception leaves execute, so it ends the process only if no caller catches it.
            throw std::runtime_error("console crash unhandled exception");
        case 6:
            // std::terminate does not return, so control cannot fall through into the default
            // case.
            std::terminate();
        default:
            os << "Unknown crash method" << std::endl;
        }
    }
};

// The options are independent and can be combined. They are handled in the fixed order
// killsockets, busyiothread, schedule, and a figure refused for one does not stop the next.
class CommandBash : public CommandBase
{
public:
    CommandBash()
        : CommandBase(TEST, "test.bash",
                      "Simulate problematic situations. For testing client resilience and "
                      "recovery.",
                      "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("killsockets",
                        "Abort active connections, forcing network error recovery.")(
            "busyiothread", po::value<std::uint64_t>(),
            "Force an iomanager thread to sleep for a specified number of seconds.")(
            "schedule", po::value<std::uint64_t>(), "Schedule a specified number of small tasks.");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        if (vm.count("killsockets")) {
            // Without a connection manager there is nothing to close, and the engine is not
            // restarted either.
            if (boost::shared_ptr<Sync::ConnectionManager> manager = engine.connectionManager()) {
                manager->closeConnections();
                // Closing takes the engine's brokers with the connections, for good: a running
                // engine recovers through its start-up, as after a pause, instead of staying
                // cut off from the service until the client restarts.
                const Sync::AppState state = engine.getState();
                // An engine that was already stopped is not started by this test. For a running
                // one goIdle has to come before authenticate, which the start command, too, calls
                // only from a stopped state.
                if (state != Sync::UNINITIALIZED && state != Sync::IDLE) {
                    engine.goIdle(false);
                    engine.authenticate(false);
                }
            }
        }
        if (vm.count("busyiothread")) {
            const std::uint64_t seconds = vm["busyiothread"].as<std::uint64_t>();
            // 600 is accepted and 601 refused. The bound also keeps the conversion to milliseconds
            // below from overflowing: the largest product is 600,000.
            if (seconds > kMaxBusySeconds) {
                os << "busyiothread refused: at most " << kMaxBusySeconds << " seconds"
                   << std::endl;
            } else {
                // The seconds are captured by value because the task may run after execute has
                // returned and its locals are gone.
                engine.getIOManager()->schedule(boost::function<void()>([seconds] {
                    OSTREL_LOG_INFO(g_log) << "Starting IO Manager sleep";
                    // The thread itself, not only the fiber: that is the point of the test.
                    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000));
                    OSTREL_LOG_INFO(g_log) << "Ending IO Manager sleep";
                }));
            }
        }
        if (vm.count("schedule")) {
            const std::uint64_t count = vm["schedule"].as<std::uint64_t>();
            if (count > kMaxScheduledTasks) {
                os << "schedule refused: at most " << kMaxScheduledTasks << " tasks" << std::endl;
            } else {
                OSTREL_LOG_INFO(g_log) << "Scheduling " << count << " tasks";
                boost::shared_ptr<Ostrel::IOManager> io = engine.getIOManager();
                // Each task gets its own copy of i, so the log shows the numbers 0 to count - 1; a
                // reference would point to a loop variable that has changed or no longer exists. A
                // count of 0 queues nothing.
                for (std::uint64_t i = 0; i < count; ++i)
                    io->schedule(boost::function<void()>(
                        [i] { OSTREL_LOG_TRACE(g_log) << "Performing small task " << i; }));
            }
        }
    }
};

// Reaches the change detector through the remote synchronizer and calls reconnect() on it. If
// either is absent the command ends without a message.
class CommandNetworkReconnect : public CommandBase
{
public:
    CommandNetworkReconnect()
        : CommandBase(TEST, "test.networkreconnect", "Simulate reconnecting to internet.", "")
    {}

    void execute(const po::variables_map &, CommandContext &context,
                 std::ostream &) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        if (boost::shared_ptr<Sync::RemoteSynchronizer> remote = engine.remoteSynchronizer())
            if (boost::shared_ptr<Sync::RemoteChangeDetector> detector =
                    remote->remoteChangeDetector())
                detector->reconnect();
    }
};

// Sets the detector's lower ordinal and then requests a remote query. Without a synchronizer or a
// detector it returns silently and requests no query.
class CommandSeed : public CommandBase
{
public:
    CommandSeed() : CommandBase(TEST, "test.seed", "Change lower monotonic ordinal.", "") {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("seed", po::value<std::uint64_t>()->required(), "new seed value");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        boost::shared_ptr<Sync::RemoteSynchronizer> remote = engine.remoteSynchronizer();
        if (!remote)
            return;
        boost::shared_ptr<Sync::RemoteChangeDetector> detector = remote->remoteChangeDetector();
        if (!detector)
            return;
        const std::uint64_t seed = vm["seed"].as<std::uint64_t>();
        // The option is unsigned but the ordinal is signed, so larger values are capped before the
        // cast and cannot turn negative. 42 stays 42, while 9223372036854775808 becomes
        // 9223372036854775807.
        detector->setLowerOrdinal(static_cast<std::int64_t>(
            std::min<std::uint64_t>(seed, std::numeric_limits<std::int64_t>::max())));
        // Requested only after the ordinal is set, so that the query can start from the new
        // position.
        engine.requestRemoteQuery();
    }
};

// Writes a "rescan" metadata value through the engine's Vandril client. The engine must be out of
// its stopped states for that, and the upload is made within the command, so its result can be
// printed.
class CommandRescanAll : public CommandBase
{
public:
    CommandRescanAll()
        : CommandBase(TEST, "rescanall", "Set timestamp on the container to force a rescan.",
                      "For sync, each client will rescan. For backup, the client should do a "
                      "rescan the next time it starts.")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("timestamp", po::value<std::int64_t>()->default_value(0),
                        "Rescan timestamp.  If not specify \"now\" is used.");
        return o;
    }
    po::positional_options_description positional() const override
    {
        po::positional_options_description p;
        p.add("timestamp", 1);
        return p;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        std::int64_t timestamp = vm["timestamp"].as<std::int64_t>();
        // Zero stands for the current time whether it is the default or was typed, so the epoch
        // itself cannot be requested.
        if (timestamp == 0)
            timestamp = static_cast<std::int64_t>(std::time(nullptr));
        const Sync::AppState state = engine.getState();
        // Checked before the client is fetched, so a stopped engine ends here with nothing
        // uploaded.
        if (state == Sync::UNINITIALIZED || state == Sync::IDLE) {
            os << "command unavailable (syncEngine stopped)" << std::endl;
            return;
        }
        // Only a positive time is formatted: 86400 stands for 2 January 1970, 00:00:00 UTC. A
        // negative one gives an empty string, which is uploaded as the value.
        const std::string rescan =
            timestamp > 0 ? Sync::formatHttpDate(boost::posix_time::from_time_t(
                                static_cast<std::time_t>(timestamp)))
                          : std::string();
        os << "Uploading new rescan time " << rescan << std::endl;
        try {
            engine.getVandrilClient()->client()->setMetadata({{"rescan", rescan}});
        } catch (...) {
            // The handler takes any exception type, so there is no object to query; the Boost
            // function reads the current exception instead and has to be called inside the
            // handler. Returning here keeps "Done" for an upload that did not throw.
            os << "Hit an exception uploading metadata to vandril " << std::endl
               << boost::current_exception_diagnostic_information();
            return;
        }
        os << "Done" << std::endl;
    }
};

// Prints the engine's upgrade information as "name:value" lines, with the names chosen by the kind
// of upgrade. It reads what the engine already offers and schedules no check.
class CommandUpgradeRules : public CommandBase
{
public:
    CommandUpgradeRules()
        : CommandBase(TEST, "test.upgraderule", "List current upgrade rules from VARO.", "")
    {}

    void execute(const po::variables_map &, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        boost::optional<Sync::UpgradeInfo> upgrade = engine.isUpgradeAvailable();
        if (!upgrade) {
            os << "No upgrade info available" << std::endl;
            return;
        }
        // The kind decides both flags, and they cannot both be set: 3 is manual, 2 and 4 are
        // required, and any other kind is neither.
        const bool manual = upgrade->kind == 3;
        const bool required = upgrade->kind == 2 || upgrade->kind == 4;
        const char *prefix = manual ? "Update-Manual-" : "Update-";
        // Kind 4 prints "Update-Required:1", "Latest-Client-Version:" and "Update-URL:"; kind 3
        // prints "Update-Required:0", "Update-Manual-Version:" and "Update-Manual-URL:". The
        // version label is chosen separately because its two forms do not differ by the prefix
        // alone.
        os << "Update-Required:" << (required ? 1 : 0) << std::endl
           << (manual ? "Update-Manual-Version:" : "Latest-Client-Version:") << upgrade->version
           << std::endl
           << prefix << "URL:" << upgrade->url << std::endl
           << prefix << "Hash:" << upgrade->hash << std::endl
           << prefix << "Command:" << upgrade->command << std::endl;
    }
};

}  // namespace

// Hands the framework one shared object per command. Since execute is const and the classes above
// have no data members, nothing is carried in them from one run to the next.
void registerTestCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandReportMetrics>());
    framework.registerCommand(boost::make_shared<CommandCrash>());
    framework.registerCommand(boost::make_shared<CommandBash>());
    framework.registerCommand(boost::make_shared<CommandNetworkReconnect>());
    framework.registerCommand(boost::make_shared<CommandSeed>());
    framework.registerCommand(boost::make_shared<CommandRescanAll>());
    framework.registerCommand(boost::make_shared<CommandUpgradeRules>());
}

}  // namespace SyncCommands
