#pragma once
// The ground of the whole-engine suite: the stand-in over TLS playing the account and storage
// services of one account, and sync clients, each a process of its own (tests/e2e/e2e_client.cpp)
// with its own folders and, in a UTS namespace of its own, its own host name. Every wait is bounded;
// every client and the stand-in are stopped when the fixture ends, whether the test passed or not.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/line_peer.h"
#include "peers/runtime_dir.h"
#include "sync/transfer/job_peer_util.h"

namespace e2e {

// A folder's content: relative path -> "D" for a directory, "F" + bytes for a file, "L" + target
// for a symbolic link.
typedef std::map<std::string, std::string> Tree;

Tree readTree(const std::string &root);
// The differences, one line each ("only in a: x", "differs: y"); empty when equal.
std::string diffTrees(const Tree &a, const Tree &b, const std::string &nameA,
                      const std::string &nameB);
bool isConflictedCopy(const std::string &relativePath);

// Bytes of a given size that compress badly: the seed makes them reproducible.
std::string randomBytes(size_t size, unsigned seed);
void writeFile(const std::string &path, const std::string &bytes);
std::string readFile(const std::string &path);
void makeDirs(const std::string &path);

struct ClientOptions
{
    std::string emptyChoice = "restore";    // delete, restore or ask
    std::uint32_t bandwidthBitsPerSecond = 0;  // 0: unlimited
    std::vector<std::string> extraSettings;  // name=value
    // A program (with its arguments) the client runs under, e.g. setpriv dropping capabilities;
    // it must exec the client, so that the process started stays the client.
    std::vector<std::string> runUnder;
    // Above 0: the console's command server listens on the loopback addresses at this port.
    int commandPort = 0;
};

class Suite;

// One client process. Lines it prints are kept in order; the waits read them as they come.
class Client
{
public:
    Client(Suite &suite, const std::string &name, const std::string &hostName);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void start(const ClientOptions &options = ClientOptions());
    // Ends the process at once (SIGKILL) and reaps it.
    void kill9();
    // Asks the engine to stop and waits (bounded) for the process to end.
    void quit();
    bool running() const { return m_peer != nullptr; }
    pid_t pid() const { return m_pid; }
    // The process has not ended (false once it exited or was killed, before it is reaped).
    bool alive() const;

    bool send(const std::string &command);
    // Reads what the process printed, for at most timeoutMs (returns early once a line came).
    void pump(int timeoutMs);
    // Waits (bounded) for a line for which pred is true among the lines read from `from` on.
    bool waitLine(const std::function<bool(const std::string &)> &pred, int timeoutMs,
                  size_t from = 0);
    std::vector<std::string> lines() const { return m_lines; }
    size_t lineCount() const { return m_lines.size(); }
    // When the harness read line i (steady clock).
    std::chrono::steady_clock::time_point lineTime(size_t i) const { return m_lineTimes.at(i); }
    // The first line of the current (or last) run of the client process.
    size_t runStart() const { return m_runFrom; }
    // Notification lines "N <type> <code> <path>" of a type (and path, when given).
    int count(const std::string &type, const std::string &path = std::string(),
              size_t from = 0) const;

    std::string path(const std::string &relative) const { return folder + "/" + relative; }
    std::string logTail(size_t bytes = 6000) const;

    const std::string name, hostName;
    std::string base, folder, data, cache;
    // Its sockets' folder (XDG_RUNTIME_DIR), short enough for any login name.
    const kivotest::RuntimeDir runtime;

private:
    Suite &m_suite;
    std::unique_ptr<kivotest::LinePeer> m_peer;
    pid_t m_pid = -1;
    std::vector<std::string> m_lines;
    std::vector<std::chrono::steady_clock::time_point> m_lineTimes;
    size_t m_runFrom = 0;
    std::string m_errFile;
};

// What the service holds below the sync root, newest versions only.
struct ServiceEntry
{
    bool directory = false;
    std::string sha1;  // raw plaintext SHA-1 of a file, from its version's metadata
    std::uint64_t size = 0;
    std::string error;  // why the hash could not be read, when it could not
};
typedef std::map<std::string, ServiceEntry> ServiceTree;

struct Counters
{
    std::int64_t requests = 0, events = 0, ordinal = 0, uploads = 0;
    // Requests but long polls being answered now, and when the service last did any work (a
    // request but a long poll arrived or ended, or a version was stored), in nanoseconds of the
    // machine's monotonic clock (std::chrono::steady_clock's).
    std::int64_t workInFlight = 0, lastWorkNs = 0;
    std::int64_t work() const { return requests - events; }
};

// The stand-in and the harness's own storage client (container 1, trusting the test authority).
// The clients talk to the stand-in's main listener, the harness to its alternate one (the same
// store): a fault narrowed to "listener": "main" meets the clients only.
class Side : public jobtest::JobSide
{
public:
    Side() : jobtest::JobSide(std::vector<std::string>())
    {
        Sync::BrokerChain chain = brokerSource(false)();
        storage = boost::make_shared<Sync::VandrilClientEx>(
            context, chain.broker, Ostrel::URI(m_standIn->uri(true, true)), &credentialsRecord,
            Sync::VandrilClientEx::RetryDelay());
    }
    std::string caFile() const { return m_certificates.pem("ca"); }
};

class Suite : public ::testing::Test
{
public:
    static const char kUser[];
    static const char kPassword[];
    static const char kClientSecret[];

    Suite();
    ~Suite() override;

    Client &addClient(const std::string &name, const std::string &hostName);
    // Two clients, "alpha" and "beta" on hosts of those names, started on empty folders and
    // converged (the first sync of an empty account).
    void startPair(const ClientOptions &alpha = ClientOptions(),
                   const ClientOptions &beta = ClientOptions());
    std::vector<std::string> clientArguments(const Client &client, const ClientOptions &options);
    std::string clientEnvironment(const Client &client);

    // Another device's changes, stored straight into the service (remote path below the sync root).
    void storeRemote(const std::string &relative, const std::string &content);

    ServiceTree serviceTree();
    // A client's folder against the service: the same paths, each file's SHA-1 that of the newest
    // version; the differences, empty when none.
    std::string diffWithService(const Tree &local, const ServiceTree &service);
    Counters counters();
    // The stand-in's record of one object ("{}" when absent).
    std::string describe(const std::string &relative);
    // Versions (deleted ones included) of an object, by kind: "baseline", "patch", "deleted".
    std::vector<std::string> versionKinds(const std::string &relative);
    // The stored size of each version (a patch's container, a baseline's bytes).
    std::vector<std::int64_t> storedSizes(const std::string &relative);
    // Every object below the sync root with a deleted version: the service deleted something.
    std::vector<std::string> deletedOnService();
    // Protocol requests whose method is one of methods and whose (decoded) target holds text;
    // with header set, only those that carry that header (its name, any case).
    int requestsFor(const std::string &text, const std::set<std::string> &methods,
                    const std::string &header = std::string());
    // The last count protocol requests but long polls, one line each.
    std::string recentRequests(std::int64_t count);
    // The most bytes any open upload URI holds now, a body still arriving included.
    std::int64_t largestOpenUpload();

    // Every running client idle at once for its settle time (each through its QUIET answer,
    // which tells when its idle window began, and a SINCE answer after all of them, which tells
    // that it is idle still) with no service work since the latest of those windows began;
    // bounded by timeoutMs. Reports what was still moving on failure.
    bool quiet(int timeoutMs = 60000);
    // The same for some of the clients only (the others may be stuck by design).
    bool quietOf(const std::vector<Client *> &which, int timeoutMs = 60000);
    // quiet, then every running client's tree equals every other's and the service's, repeated
    // until it holds or the time is up; on failure the test fails with the differences.
    bool converged(int timeoutMs = 120000);
    // What the running clients and the stand-in show, for a failure message.
    std::string report();

    Side side;
    std::string root;  // the suite's own folder, inside the stand-in side's
    std::vector<std::unique_ptr<Client>> clients;
    Client *a = nullptr;
    Client *b = nullptr;
    std::string lastDifference;

private:
    int m_mark = 0;
};

std::string remotePath(const std::string &relative);

// Polls cond every 20 ms for at most timeoutMs.
bool eventually(const std::function<bool()> &cond, int timeoutMs);

}  // namespace e2e
