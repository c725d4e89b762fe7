// One sync client for the whole-engine suite: a process hosting one engine in sync mode on its own
// sync, data and cache folders, driven over its standard input and reporting on its standard
// output, one line each:
//
//   PID <pid>                   at start
//   HOST <host name>            the machine name the engine took (own-change detection, conflicts)
//   N <type> <code> <path>      every notification the engine posts ("-" for an empty path)
//   QUIET <mark> <since>        answer to "quiet <mark>" (below); since: when the idle window
//                               began, in nanoseconds of the machine's monotonic clock
//                               (CLOCK_MONOTONIC, which every process reads alike)
//   SINCE <mark> <since>|busy   answer to "since <mark>": since when the engine has been idle
//                               (the same clock), or busy when it is not idle now
//   BUSY <what>, IDLE           while a quiet answer is awaited: what keeps the engine busy, and
//                               when it stopped
//   STATUS <fields>             answer to "status"
//   EMPTYFOLDER                 the engine asks the empty-folder question and --empty-choice is ask
//   COMMANDS <port>             with --command-port: the console's command server listens
//   STOPPED                     after "quit", once the engine has stopped
//
// Commands on standard input: "quiet <mark>" (answer QUIET once the engine has been idle for the
// settle time since the command: RUNNING, no local scan, no queued, running or retried transfer,
// and no notification at all in that window), "since <mark>" (answer SINCE at once: a harness
// asks it after a QUIET answer to learn that nothing has moved since), "status", "poll" (ask the
// service for changes now), "choose delete|restore" (answer the empty-folder question),
// "scan" (queue a rescan of the sync folder), "quit". End of input is "quit".
//
// Arguments: --folder --data --cache --user --password --client-secret [--empty-choice
// delete|restore|ask] [--settle-ms N] [--bandwidth bits-per-second] [--log file] [--command-port
// N] [--set name=value ...]. With --command-port the console's command server runs on the loopback
// addresses at that port, over this client's engine, as the client program runs it. Settings come from the environment
// first (as the client program loads them), then from --set; a refused value ends the program with
// status 2, a setting no linked module registers is ignored with a line on standard error.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "commands/command_framework.h"
#include "commands/command_server.h"
#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/logsinks.h"
#include "sync/core/isync_engine.h"
#include "sync/core/sync_engine.h"
#include "sync/local/local_sync.h"
#include "sync/services/network_auth.h"
#include "sync/services/notifications.h"
#include "sync/transfer/fast_lookup_queue.h"

#if defined(KIVO_TSAN)
// The regex matcher takes its backtracking stack from a block cache inside the boost_regex shared
// library, which hands blocks between threads through atomics the race detector cannot see (the
// library is not instrumented). The matcher's writes into a block another thread used before
// look like races; they are not. Only the constructors of the saved states written into those
// blocks are left out, so a race on anything a match reads or returns is still reported.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:boost::re_detail_*::saved_\n";
}
#endif

namespace {

struct Options
{
    std::string folder, data, cache, user, password, clientSecret, log;
    std::string emptyChoice = "restore";
    int settleMs = 1500;
    unsigned long bandwidth = 0;
    int commandPort = 0;
    std::vector<std::string> settings;
};

void fail(const std::string &text)
{
    std::fprintf(stderr, "kivo_e2e_client: %s\n", text.c_str());
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string key = argv[i];
        if (i + 1 >= argc)
            fail("missing value after " + key);
        std::string value = argv[++i];
        if (key == "--folder")
            o.folder = value;
        else if (key == "--data")
            o.data = value;
        else if (key == "--cache")
            o.cache = value;
        else if (key == "--user")
            o.user = value;
        else if (key == "--password")
            o.password = value;
        else if (key == "--client-secret")
            o.clientSecret = value;
        else if (key == "--empty-choice")
            o.emptyChoice = value;
        else if (key == "--settle-ms")
            o.settleMs = std::atoi(value.c_str());
        else if (key == "--log")
            o.log = value;
        else if (key == "--bandwidth")
            o.bandwidth = std::strtoul(value.c_str(), nullptr, 10);
        else if (key == "--command-port")
            o.commandPort = std::atoi(value.c_str());
        else if (key == "--set")
            o.settings.push_back(value);
        else
            fail("unknown argument " + key);
    }
    if (o.folder.empty() || o.data.empty() || o.cache.empty() || o.user.empty())
        fail("--folder, --data, --cache and --user are required");
    if (o.emptyChoice != "delete" && o.emptyChoice != "restore" && o.emptyChoice != "ask")
        fail("--empty-choice is delete, restore or ask");
    if (o.settleMs < 0)
        fail("--settle-ms must not be negative");
    return o;
}

void applySettings(const Options &o)
{
    Ostrel::Config::loadFromEnvironment();
    for (const std::string &s : o.settings) {
        std::string::size_type eq = s.find('=');
        if (eq == std::string::npos)
            fail("--set needs name=value: " + s);
        Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(s.substr(0, eq));
        if (!var) {
            // Settings register with the module that reads them; one not linked in has no
            // reader here either.
            std::fprintf(stderr, "kivo_e2e_client: no setting %s in this program; ignored\n",
                         s.substr(0, eq).c_str());
            continue;
        }
        if (!var->fromString(s.substr(eq + 1)))
            fail("setting " + s.substr(0, eq) + " refused its value");
    }
}

// Lines go out from one thread, so that a slow reader of the pipe never holds up a fiber of the
// engine that posts a notification.
class Output
{
public:
    Output() : m_thread([this] { loop(); }) {}
    ~Output()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void line(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(text);
        if (m_waiting)
            m_cv.notify_all();
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_waiting = true;
            m_cv.wait(lock, [this] { return m_done || !m_lines.empty(); });
            m_waiting = false;
            if (m_lines.empty())
                return;
            std::deque<std::string> batch;
            batch.swap(m_lines);
            lock.unlock();
            // Written in slices, each line let go once it is in one: when the reader is slow,
            // the lines waiting for it are not held twice.
            std::string text;
            while (!batch.empty()) {
                text.append(batch.front()).push_back('\n');
                batch.pop_front();
                if (text.size() >= kSlice || batch.empty()) {
                    std::fputs(text.c_str(), stdout);
                    text.clear();
                }
            }
            std::fflush(stdout);
            lock.lock();
            // Lines that come close together go out in one write: with thousands of files on
            // the move, a wake-up and a write for every notification were a visible share of
            // this process's time, which a benchmark counts as the engine's. Only the end cuts
            // the pause short; lines posted meanwhile do not wake this thread.
            m_cv.wait_for(lock, kGather, [this] { return m_done; });
        }
    }

    static constexpr std::chrono::milliseconds kGather{5};
    static constexpr std::size_t kSlice = 64 * 1024;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_lines;
    bool m_done = false;
    bool m_waiting = false;  // for lines: only then does a new one wake this thread
    std::thread m_thread;
};

// What the notifications told, for the control loop and the quiet check.
struct Seen
{
    std::mutex mutex;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::deque<Sync::Notification> events;  // the ones the control loop acts on
    int localActivity = 0;                  // the last LOCAL_ACTIVITY code: 0 none, 1 scanning
};

std::string oneLine(const std::string &text)
{
    std::string out = text.empty() ? "-" : text;
    for (char &c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    return out;
}

// Empty when the engine is idle, else what keeps it busy.
std::string busyWith(Sync::ISyncEngine &engine, Seen &seen)
{
    if (engine.getState() != Sync::RUNNING)
        return "state " + Sync::appStateName(engine.getState());
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        if (seen.localActivity != 0)
            return "local scan";
    }
    // Looked at on every turn of the control loop: the queue's emptiness first, since counting
    // walks every queued job, thousands of them during a first sync.
    if (!engine.isUploadQueueEmpty())
        return "uploads";
    Sync::TransferCounts c;
    if (!engine.getTransferCounts(c))
        return "no file queue";
    if (c.uploadFiles || c.uploadDeletes || c.uploadRetryFiles)
        return "uploads";
    if (c.downloadFiles || c.downloadRetryFiles)
        return "downloads";
    if (engine.hasPendingRetries())
        return "retries";
    return std::string();
}

std::string monotonicNs(std::chrono::steady_clock::time_point t)
{
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string status(Sync::ISyncEngine &engine, Seen &seen)
{
    std::ostringstream s;
    Sync::TransferCounts c;
    bool counts = engine.getTransferCounts(c);
    int activity;
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        activity = seen.localActivity;
    }
    s << "STATUS state=" << Sync::appStateName(engine.getState()) << " activity=" << activity
      << " queue=" << (counts ? "yes" : "no") << " up=" << c.uploadFiles
      << " deletes=" << c.uploadDeletes << " upretry=" << c.uploadRetryFiles
      << " down=" << c.downloadFiles << " downretry=" << c.downloadRetryFiles
      << " uploadsempty=" << engine.isUploadQueueEmpty()
      << " retries=" << engine.hasPendingRetries();
    return s.str();
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    applySettings(o);
    // Never the sync folder: a folder that is gone must reach the engine as gone (an unmounted
    // disk), not as a new empty one.
    for (const std::string &d : {o.data, o.cache})
        ::mkdir(d.c_str(), 0700);
    if (!o.log.empty()) {
        try {
            Ostrel::Log::root()->addSink(Ostrel::LogSink::ptr(new Ostrel::FileLogSink(o.log)));
        } catch (const std::exception &e) {
            fail("cannot open the log " + o.log + ": " + e.what());
        }
    }
    if (!o.clientSecret.empty())
        Sync::AuthClient::setClientSecret(o.clientSecret);

    Output out;
    Seen seen;
    out.line("PID " + std::to_string(::getpid()));

    Sync::NotificationCenter &centre = Sync::NotificationCenter::instance();
    const int listener = centre.addListener(
        [&](const Sync::Notification &n, int) {
            out.line("N " + Sync::changeTypeName(n.type) + " " + std::to_string(n.code) + " " +
                     oneLine(n.path));
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.last = std::chrono::steady_clock::now();
            if (n.type == Sync::Notification::LOCAL_ACTIVITY)
                seen.localActivity = n.code;
            if (n.type == Sync::Notification::APP_STATE ||
                n.type == Sync::Notification::SYNCENGINE_EVENT) {
                seen.events.push_back(n);
                seen.cv.notify_all();
            }
        },
        Sync::Notification::ALL);

    Sync::ISyncEngine::ptr engine = Sync::createSyncEngine(true);
    out.line("HOST " + engine->getMachineName());
    engine->setClientInfo("zosync_linux_client", "Kivo Sync", "", "1.0.0.0", "", "", "");
    engine->setAccountInfo(o.user, o.password, Sync::TokenPair(), "");
    engine->setSnapshotPath(o.data + "/state.dat");
    engine->setMetricsPath(o.data + "/metrics.dat");
    engine->setDeleteCachePath(o.data + "/deletecache");
    engine->setDownloadCachePath(o.cache + "/downloadcache");
    try {
        engine->setLocalSyncFolder(o.folder);
    } catch (const std::exception &e) {
        // The engine refuses a folder that is gone or is no folder; it then has no root and
        // does not start, which the harness reads from this line.
        out.line(std::string("REFUSED ") + e.what());
    }
    engine->setBandwidthCap(static_cast<std::uint32_t>(o.bandwidth));

    // Commands arrive on their own thread; the control loop below acts on them and on the
    // engine's events, one at a time.
    std::deque<std::string> commands;
    bool inputEnded = false;
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            pollfd p = {0, POLLIN, 0};
            int ready = ::poll(&p, 1, 100);
            if (stopReading.load())
                return;
            if (ready <= 0)
                continue;
            ssize_t n = ::read(0, chunk, sizeof chunk);
            std::lock_guard<std::mutex> lock(seen.mutex);
            if (n <= 0) {
                inputEnded = true;
                seen.cv.notify_all();
                return;
            }
            buffer.append(chunk, static_cast<size_t>(n));
            for (std::string::size_type nl; (nl = buffer.find('\n')) != std::string::npos;) {
                commands.push_back(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
            }
            seen.cv.notify_all();
        }
    });

    // The command server runs on an I/O manager of its own, as the client program's application
    // I/O manager; every request gets a context over this client's engine.
    std::unique_ptr<Ostrel::IOManager> commandIO;
    CommandServer::ptr commandServer;
    if (o.commandPort > 0) {
        commandIO.reset(new Ostrel::IOManager(1, false));
        commandServer = boost::make_shared<CommandServer>();
        Sync::ISyncEngine::ptr served = engine;
        commandServer->setContextFactory([served] {
            return boost::shared_ptr<CommandContext>(new WindowsCommandContext(served));
        });
        commandServer->start(o.commandPort, *commandIO);
        out.line("COMMANDS " + std::to_string(o.commandPort));
    }

    engine->authenticate(false);

    struct QuietAsk
    {
        std::string mark;
        std::chrono::steady_clock::time_point asked;
    };
    std::vector<QuietAsk> asks;
    std::string lastBusy = "-";
    // When the engine was last seen busy (it is looked at on every turn of the loop).
    std::chrono::steady_clock::time_point busySeen = std::chrono::steady_clock::now();
    // The start of the current idle window: the later of busySeen and the last notification.
    auto idleStart = [&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return std::max(busySeen, seen.last);
    };
    bool quit = false;
    while (!quit) {
        std::deque<std::string> cmds;
        std::deque<Sync::Notification> events;
        {
            std::unique_lock<std::mutex> lock(seen.mutex);
            seen.cv.wait_for(lock, std::chrono::milliseconds(50), [&] {
                return !commands.empty() || !seen.events.empty() || inputEnded;
            });
            cmds.swap(commands);
            events.swap(seen.events);
            if (inputEnded && cmds.empty())
                cmds.push_back("quit");
        }
        for (const Sync::Notification &n : events) {
            if (n.type == Sync::Notification::APP_STATE && n.code == Sync::AUTHENTICATED) {
                if (!engine->start())
                    out.line("N START_REFUSED 0 -");
            } else if (n.type == Sync::Notification::SYNCENGINE_EVENT && n.code == 2) {
                if (o.emptyChoice == "ask") {
                    out.line("EMPTYFOLDER");
                } else {
                    engine->onEmptySyncFolderChoice(o.emptyChoice == "delete");
                    engine->start();
                }
            }
        }
        for (const std::string &c : cmds) {
            std::istringstream words(c);
            std::string verb, arg;
            words >> verb >> arg;
            if (verb == "quiet") {
                asks.push_back(QuietAsk{arg, std::chrono::steady_clock::now()});
            } else if (verb == "since") {
                if (!busyWith(*engine, seen).empty()) {
                    busySeen = std::chrono::steady_clock::now();
                    out.line("SINCE " + arg + " busy");
                } else {
                    out.line("SINCE " + arg + " " + monotonicNs(idleStart()));
                }
            } else if (verb == "status") {
                out.line(status(*engine, seen));
            } else if (verb == "poll") {
                engine->requestRemoteQuery();
            } else if (verb == "scan") {
                boost::shared_ptr<Sync::LocalSynchronizer> local =
                    static_cast<Sync::SyncEngine &>(*engine).localSynchronizer();
                if (local)
                    local->scanRoots(true);
            } else if (verb == "choose") {
                engine->onEmptySyncFolderChoice(arg == "delete");
                engine->start();
            } else if (verb == "quit") {
                quit = true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        const std::string busy = busyWith(*engine, seen);
        if (!busy.empty())
            busySeen = now;
        if (!asks.empty()) {
            if (busy != lastBusy)
                out.line(busy.empty() ? std::string("IDLE") : "BUSY " + busy);
            lastBusy = busy;
            if (busy.empty()) {
                // The window starts when the engine was last busy or told anything, and not
                // before the question.
                const auto idle = idleStart();
                std::vector<QuietAsk> waiting;
                for (const QuietAsk &a : asks) {
                    auto from = std::max(a.asked, idle);
                    if (now - from >= std::chrono::milliseconds(o.settleMs))
                        out.line("QUIET " + a.mark + " " + monotonicNs(from));
                    else
                        waiting.push_back(a);
                }
                asks.swap(waiting);
            }
        }
    }

    stopReading = true;
    reader.join();
    if (commandServer) {
        commandServer->stop();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (commandServer->listeningCount() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        commandServer.reset();
        commandIO->stop();
    }
    engine->stop();
    engine.reset();
    centre.removeListener(listener);
    out.line("STOPPED");
    return 0;
}
