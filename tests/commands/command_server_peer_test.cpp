// The command server on a real I/O manager against real TCP clients on the loopback addresses:
// plain and JSON requests, per-user working directories, requests cut short, too long or bad, the
// stop, where it listens, and peers of another user refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <gtest/gtest.h>

#include "commands/command_server.h"
#include "commands/loopback_peer.h"
#include "commands_util.h"
#include "ostrel/address.h"
#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "peers/command.h"
#include "peers/free_port.h"
#include "peers/line_peer.h"
#include "peers/loopback.h"
#include "peers/shell.h"
#include "peers/tcp_request.h"

namespace po = boost::program_options;

namespace {

// Shows what the request's context holds, and sets the remote working directory when given one.
class WhereCommand : public CommandBase
{
public:
    WhereCommand() : CommandBase(TEST, "test.where", "Show the request's context.", "") {}
    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("set", po::value<std::string>(), "New remote working directory.");
        return o;
    }
    // Maps one bare word to --set, so "test.where /dir" and "test.where --set=/dir" do the same; a
    // second bare word is an error.
    po::positional_options_description positional() const override
    {
        po::positional_options_description p;
        p.add("set", 1);
        return p;
    }
    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        if (vm.count("set"))
            context.setWorkingDirectory(vm["set"].as<std::string>());
        os << "uid=" << context.uid() << " cwd=" << context.cwd()
           << " wd=" << context.workingDirectory() << " width=" << context.consoleWidth()
           << " height=" << context.consoleHeight() << std::endl;
    }
};

// The lambda runs while globals are initialized, before main, so the command is in the registry
// when the first test starts a server.
const bool g_registered = [] {
    CommandFramework::instance().registerCommand(boost::make_shared<WhereCommand>());
    return true;
}();

using Reply = kivotest::TcpReply;

Reply exchange(int family, int port, const std::string &data, bool halfClose = false)
{
    return kivotest::tcpRequest(family, port, data, halfClose);
}

// The server works apart from the test's thread, so its results are polled for every 10 ms. The
// condition is tested before the clock, which means that it is evaluated at least once and that
// success already reached costs no wait; false comes back once the deadline has passed. The steady
// clock keeps changes of the system time out of it.
bool eventually(const std::function<bool()> &cond, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Reads to the end of the stream instead of asking for a size, which suits files under /proc,
// whose size is reported as 0. A file that cannot be opened gives an empty string.
std::string readAll(const std::string &path)
{
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

class CommandServerTest : public ::testing::Test
{
protected:
    // Members are built in the order io, log, port, server and destroyed in reverse, so the I/O
    // manager outlives the server and the log is capturing before the server exists. The port is
    // found here but checked in start(), as ASSERT macros cannot be used in a constructor.
    CommandServerTest() : io(1, false), log("zosync:cmdsvr")
    {
        port = kivotest::freeLoopbackPort();
        server = boost::make_shared<CommandServer>();
    }
    ~CommandServerTest() override
    {
        // The order matters: stop the server, wait until its listeners are gone, give up the
        // fixture's own reference, wait until the fibers drop theirs, and then stop the I/O
        // manager that the server was started on. A test that already stopped the server is fine,
        // since a second stop does nothing.
        server->stop();
        EXPECT_TRUE(eventually([&] { return server->listeningCount() == 0; }, 10000));
        // The server's fibers hold it until they end.
        boost::weak_ptr<CommandServer> weak(server);
        server.reset();
        EXPECT_TRUE(eventually([&] { return weak.expired(); }, 10000));
        io.stop();
    }
    void start()
    {
        ASSERT_NE(0, port);
        server->start(port, io);
        ASSERT_EQ(2u, server->listeningCount());
    }
    std::string ask(const std::string &line, int family = AF_INET)
    {
        return exchange(family, port, line).text;
    }

    Ostrel::IOManager io;
    ostreltest::LogCapture log;
    int port = 0;
    CommandServer::ptr server;
};

TEST_F(CommandServerTest, HelpLineOnBothAddresses)
{
    start();
    for (int family : {AF_INET, AF_INET6}) {
        const std::string reply = ask("help\n", family);
        EXPECT_EQ(0u, reply.find("Supported Commands\n")) << reply;
        EXPECT_NE(std::string::npos, reply.find("\nstate "));
    }
    EXPECT_EQ(1u, log.count("Now listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(1u, log.count("Now listening on [::1]:" + std::to_string(port)));
}

TEST_F(CommandServerTest, JsonRequestsWithWidthAndPerUserDirectories)
{
    // In sync mode the listing stays at 80 columns whatever width is asked for, so the mode is
    // switched off for the width of 120 to show.
    Ostrel::ScopedConfigVarOverride mode("zosync.syncmode", "0");
    start();
    // The line feed that ends the request is a separate ordinary literal, because inside the raw
    // one \n would be two characters.
    std::string reply = ask(R"({"cmd": ["help"], "console_width": 120})" "\n");
    std::istringstream lines(reply);
    std::string line;
    int listed = 0;
    for (int i = 0; std::getline(lines, line); ++i) {
        if (i >= 3) {
            EXPECT_EQ(120u, line.size()) << line;
            // Counted so that an empty or shortened reply cannot pass merely because the size
            // check was not reached.
            ++listed;
        }
    }
    EXPECT_GT(listed, 3);

    // uid 0 (no "uid", and the plain form) shares one directory; uid 5 and 7 have their own.
    EXPECT_EQ("uid=5 cwd=/home/five wd=/ width=0 height=0\n",
              ask(R"({"cwd": "/home/five", "uid": "5", "cmd": ["test.where"]})" "\n"));
    // The bare word sets the directory of user 5, and it lasts beyond the connection, as the later
    // request of the same user shows. cwd belongs to a single request, so it is empty here
    // although the request before gave one.
    EXPECT_EQ("uid=5 cwd= wd=/five/dir width=0 height=0\n",
              ask(R"({"uid": "5", "cmd": ["test.where", "/five/dir"]})" "\n"));
    EXPECT_EQ("uid=0 cwd= wd=/zero/dir width=90 height=40\n",
              ask(R"({"cmd": ["test.where", "--set=/zero/dir"], "console_width": "90", )"
                  R"("console_height": 40})" "\n"));
    EXPECT_EQ("uid=0 cwd= wd=/zero/dir width=0 height=0\n", ask("test.where\n"));
    EXPECT_EQ("uid=5 cwd= wd=/five/dir width=0 height=0\n",
              ask(R"({"uid": 5, "cmd": ["test.where"]})" "\r\n"));
    EXPECT_EQ("uid=7 cwd= wd=/ width=0 height=0\n",
              ask(R"({"uid": "7", "cmd": ["test.where"]})" "\n"));
}

TEST_F(CommandServerTest, NoLineFeedThenCloseRunsNothing)
{
    start();
    ostreltest::LogCapture commands("zosync:commands");
    Reply r = exchange(AF_INET, port, "help", true);
    EXPECT_TRUE(r.connected);
    EXPECT_EQ("", r.text);
    // Waiting for the end of the session first makes the later count of 0 final: after it no
    // command of this session can still be on its way.
    EXPECT_TRUE(eventually([&] { return log.count("peer left the session") == 1; }, 5000));
    EXPECT_EQ(Ostrel::INFO, log.matching("peer left the session")[0].level);
    EXPECT_EQ(0u, commands.count("Executing"));
}

TEST_F(CommandServerTest, TooLongARequest)
{
    start();
    // 131073 letters before the line feed are over the limit; below, 131071 letters and the feed
    // make exactly 131072 and pass as a line, which then names no known command.
    Reply r = exchange(AF_INET, port, std::string(128 * 1024 + 1, 'a') + "\n");
    EXPECT_EQ("Argument list too long\n", r.text);
    EXPECT_EQ(1u, log.count("argument's too long"));
    // A line just within the limit is read and answered.
    EXPECT_EQ("Unrecognized command\n", ask(std::string(128 * 1024 - 1, 'a') + "\n"));
}

struct BadRequest
{
    const char *line;
    const char *reply;
};

TEST_F(CommandServerTest, BadRequestsAreAnsweredAndTheServerGoesOn)
{
    start();
    // 4294967296 is 2^32, one more than 32 bits can hold, and is refused rather than wrapped to 0,
    // which would be another user's id. A width of "12x" is refused for the text after the digits,
    // but an empty height is accepted and the command runs.
    const BadRequest cases[] = {
        {"info C:\\dir\n",
         "Failed to parse the command\nMake sure that special characters like '\\' are "
         "correctly escaped\n"},
        {"nosuch\n", "Unrecognized command\n"},
        {"\n", "Invalid or empty command\n"},
        {"   \r\n", "Invalid or empty command\n"},
        {"{}\n", "Invalid or empty command\n"},
        {"{\"cmd\": [\"help\"\n", "Invalid or empty command\n"},
        {"{\"cmd\": []}\n", "Invalid or empty command\n"},
        {R"({"cmd": ["test.where"], "uid": "x"})" "\n", "Invalid or empty command\n"},
        {R"({"cmd": ["test.where"], "uid": "4294967296"})" "\n", "Invalid or empty command\n"},
        {R"({"cmd": ["test.where"], "uid": "-1"})" "\n", "Invalid or empty command\n"},
        {R"({"cmd": ["test.where"], "console_width": "12x"})" "\n",
         "Invalid or empty command\n"},
        {R"({"cmd": ["test.where"], "console_height": ""})" "\n", "uid=0 cwd= wd="},
        {"vars --nosuch\n", "unrecognised option '--nosuch'\n"},
    };
    for (const BadRequest &c : cases) {
        const std::string reply = ask(c.line);
        EXPECT_EQ(c.reply, reply.substr(0, std::string(c.reply).size())) << c.line;
        EXPECT_EQ(0u, ask("help\n").find("Supported Commands")) << "after " << c.line;
    }
    // Each malformed JSON request is logged at WARN.
    EXPECT_EQ(8u, log.texts(Ostrel::WARN).size());
}

TEST_F(CommandServerTest, StopEndsWaitingConnectionsAndRefusesNewOnes)
{
    ostreltest::LogCapture sockets("ostrel:socket");
    start();
    // Connects and sends nothing, so the server's session sits in its read when the stop comes.
    int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(waiting, reinterpret_cast<sockaddr *>(&a), sizeof a));
    // The server has taken the connection and waits for its line.
    ASSERT_EQ(0u, ask("help\n").find("Supported Commands"));
    server->stop();
    EXPECT_FALSE(server->running());
    // running() is false as soon as stop returns, but the listeners may take a moment longer to
    // end, hence the wait before new connections are tried.
    EXPECT_TRUE(eventually([&] { return server->listeningCount() == 0; }, 5000));
    EXPECT_FALSE(exchange(AF_INET, port, "help\n").connected);
    EXPECT_FALSE(exchange(AF_INET6, port, "help\n").connected);
    // Limits the recv below to 10 seconds. If the server left the connection open, recv would
    // return -1 instead of blocking the test; 0 means an orderly close with no data.
    timeval tv{10, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    EXPECT_EQ(0, ::recv(waiting, &c, 1, 0)) << "the waiting connection got a reply";
    ::close(waiting);
    EXPECT_EQ(1u, log.count("command server stopping"));
    server->stop();  // a second stop does nothing
    EXPECT_EQ(1u, log.count("command server stopping"));
    // The stop cancelled the waiting read and both accepts, as it meant to: no error.
    EXPECT_TRUE(eventually([&] { return log.count("session ended by the server's stop") == 1; },
                           5000))
        << log.all();
    EXPECT_TRUE(log.texts(Ostrel::ERROR).empty()) << log.all();
    EXPECT_TRUE(sockets.texts(Ostrel::ERROR).empty()) << sockets.all();
    EXPECT_EQ(3u, sockets.count("(995, ")) << sockets.all();
}

TEST_F(CommandServerTest, ListensOnTheLoopbackAddressesOnly)
{
    start();
    char portText[8];
    // The kernel's tables print ports as four upper-case hex digits, so 8080 becomes ":1F90"; that
    // is five characters and the terminating null in the buffer of 8.
    std::snprintf(portText, sizeof portText, ":%04X", port);
    std::vector<std::string> listening;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream rows(readAll(table));
        std::string row;
        std::getline(rows, row);
        while (std::getline(rows, row)) {
            std::istringstream f(row);
            std::string slot, local, remote, state;
            f >> slot >> local >> remote >> state;
            // 0A is the listening state. The length test keeps size() - 5 from wrapping round on a
            // short field.
            if (state == "0A" && local.size() > 5 &&
                local.compare(local.size() - 5, 5, portText) == 0)
                listening.push_back(local);
        }
    }
    std::sort(listening.begin(), listening.end());
    EXPECT_EQ((std::vector<std::string>{"00000000000000000000000001000000" + std::string(portText),
                                        "0100007F" + std::string(portText)}),
              listening);
}

TEST_F(CommandServerTest, PortTakenIsLoggedAndTheServerEndsCleanly)
{
    sockaddr_in a{};
    // Holds the IPv4 port before the server asks for it. server->start is called directly because
    // the fixture's start() demands both listeners.
    int taken = kivotest::listeningLoopbackFd(1, a);
    port = ntohs(a.sin_port);
    server->start(port, io);
    EXPECT_EQ(1u, log.count("Failed to listen on 127.0.0.1:" + std::to_string(port)));
    // ::1 may still be free; whatever listens is served and ended by the fixture.
    EXPECT_EQ(server->listeningCount() == 0 ? 1u : 0u, log.count("Not able to listen on any socket"));
    ::close(taken);
}

TEST_F(CommandServerTest, PeerOfAnotherUserIsRefusedWithoutReply)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing to another user needs root";
    start();
    // Reads until the server closes and reports how many bytes came. A reset counts as the end
    // too, since closing a socket with unread input sends one, and whether the request has arrived
    // by then is a matter of timing.
    const std::string script =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
        "s.sendall(b'help\\n')\n"
        "d=b''\n"
        "while True:\n"
        "  try:\n"
        "    b=s.recv(65536)\n"
        "  except ConnectionResetError:\n"
        "    break\n"
        "  if not b: break\n"
        "  d+=b\n"
        "sys.stdout.write('received %d bytes\\n' % len(d))\n";
    kivotest::CommandResult r = kivotest::runCommand(
        "setpriv --reuid=65534 --regid=65534 --clear-groups " + kivotest::python3() + " -c " +
        kivotest::shellQuote(script));
    EXPECT_EQ("received 0 bytes\n", r.out);
    ASSERT_TRUE(eventually([&] { return log.count("Refused a command connection") == 1; }, 5000));
    EXPECT_EQ(Ostrel::WARN, log.matching("Refused a command connection")[0].level);
    EXPECT_NE(std::string::npos, log.matching("Refused a command connection")[0].text.find("65534"));
    // This user is still served.
    EXPECT_EQ(0u, ask("help\n").find("Supported Commands"));
}

// The process's effective user (all its threads) for a scope; back to root at its end.
class EffectiveUser
{
public:
    // seteuid leaves the real user as it was, so a process started by root can switch back in the
    // destructor. If the change fails, m_changed is false and the destructor does nothing.
    explicit EffectiveUser(uid_t uid) : m_changed(::seteuid(uid) == 0) {}
    ~EffectiveUser()
    {
        if (m_changed && ::seteuid(0) != 0)
            ADD_FAILURE() << "the effective user stays " << ::geteuid();
    }
    EffectiveUser(const EffectiveUser &) = delete;
    EffectiveUser &operator=(const EffectiveUser &) = delete;
    bool changed() const { return m_changed; }

private:
    bool m_changed;
};

// A peer that connects and closes at once (a check that the port answers) may be gone before
// its owner is looked up, and what the kernel keeps of its socket shows uid 0: no other user's
// doing. As root a uid 0 would pass for this user, so here the server runs as nobody, as a
// user's own program does.
TEST_F(CommandServerTest, PeersThatCloseAtOnceAreNoOtherUser)
{
    // The change comes before start(), so the server already runs as user 65534 when the first
    // peer connects. As a local it ends with the test body, and the fixture's destructor runs as
    // root again. Without root the test keeps its user, which already differs from 0.
    std::unique_ptr<EffectiveUser> asNobody;
    if (::geteuid() == 0) {
        asNobody = std::make_unique<EffectiveUser>(65534);
        ASSERT_TRUE(asNobody->changed()) << std::strerror(errno);
    }
    start();
    const int kConnections = 300;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int made = 0;
    for (int i = 0; i < kConnections && std::chrono::steady_clock::now() < deadline; ++i) {
        const int family = i % 2 ? AF_INET6 : AF_INET;
        sockaddr_storage to;
        const socklen_t length = kivotest::loopbackAddress(family, port, to);
        const int fd = ::socket(family, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&to), length) == 0;
        ::close(fd);
        ASSERT_TRUE(connected) << "connection " << i;
        ++made;
    }
    EXPECT_EQ(kConnections, made);
    // Each connection ends with one line, whichever way the server saw it.
    EXPECT_TRUE(eventually(
        [&] {
            // Refusals are counted with the normal endings so that a wrong refusal ends the wait
            // and is shown by the checks below, not by a timeout.
            return log.count("peer left the session") + log.count("Refused a command connection") >=
                   static_cast<size_t>(made);
        },
        30000))
        << log.count("peer left the session") << " ended of " << made;
    EXPECT_EQ(0u, log.count("Refused a command connection"));
    EXPECT_EQ(0u, log.count("owner 0"));
    EXPECT_TRUE(log.texts(Ostrel::WARN).empty()) << log.texts(Ostrel::WARN).size() << " WARN lines";
    EXPECT_TRUE(log.texts(Ostrel::ERROR).empty()) << log.all();
    const auto ended = log.matching("peer left the session");
    EXPECT_EQ(static_cast<size_t>(made), ended.size());
    EXPECT_TRUE(std::all_of(ended.begin(), ended.end(),
                            [](const auto &line) { return line.level == Ostrel::INFO; }));
    // This user is still served.
    EXPECT_EQ(0u, ask("help\n").find("Supported Commands"));
    EXPECT_EQ(0u, ask("help\n", AF_INET6).find("Supported Commands"));
}

TEST_F(CommandServerTest, LastingAcceptFailureBacksOff)
{
    start();
    // A peer process holds connections open while this process has no descriptor left.
    kivotest::LinePeer peer(kivotest::python3() + " -c " + kivotest::shellQuote(
        "import socket,sys\n"
        "sys.stdin.readline()\n"
        "c=[socket.create_connection(('127.0.0.1'," + std::to_string(port) + ")) for i in range(3)]\n"
        "print('connected', flush=True)\n"
        "sys.stdin.readline()\n"
        "for s in c: s.sendall(b'test.where\\n')\n"
        "print(' '.join(s.recv(4096).decode()[:5] for s in c), flush=True)\n"));
    ASSERT_TRUE(peer.started());
    rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    int highest = 0;
    // Looks for the highest open descriptor below 4096. With 12 as the highest the limit becomes
    // 13, which still allows the numbers 0 to 12 and nothing above.
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            highest = fd;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
    // The gaps below the highest descriptor are taken too: no number is left for an accept.
    std::vector<int> fillers;
    const auto starved = std::chrono::steady_clock::now();
    for (int i = 0; i < 4096; ++i) {
        int fd = ::dup(0);
        if (fd < 0)
            break;
        fillers.push_back(fd);
    }
    // The peer connects now. The kernel completes the three connections and queues them without an
    // accept, so the peer can answer "connected" while the server is unable to take them.
    peer.writeLine("go");
    const std::string connected = peer.readLine(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Read before the time is taken, so the measured span, which also began before the descriptors
    // ran out, covers the counted failures. Both make the bound looser, not tighter.
    const size_t failures = log.count("Accepting a command connection failed");
    const double starvedMs = std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - starved).count();
    // Descriptors and limit are given back before the results are judged, so a failed check does
    // not leave the process without any.
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ("connected", connected);
    EXPECT_GE(failures, 1u);
    // Every listening socket fails on its own (an accept needs a descriptor before any peer
    // comes), each with waits doubling from 10 ms: in t ms at most 2 + log2(t / 10 + 1) tries a
    // socket, however slow the machine, where a spin would make thousands.
    const size_t listeners = server->listeningCount();
    // With waits of 10, 20, 40 ms and so on the tries come at 0, 10, 30, 70, 150, 310 and 630 ms,
    // so 700 ms allows 7. The formula gives 2 + log2(71), about 8.1, cut to 8 per socket and 16
    // for two, which leaves one try to spare on each.
    const size_t bound = listeners * static_cast<size_t>(2 + std::log2(starvedMs / 10 + 1));
    EXPECT_LE(failures, bound) << "in " << starvedMs << " ms on " << listeners << " sockets";
    peer.writeLine("send");
    // Once descriptors are back every connection is served.
    EXPECT_EQ("uid=0 uid=0 uid=0", peer.readLine(10000));
}

// --- The kernel's socket tables -----------------------------------------------------------------

TEST(LoopbackPeer, TableAddressesAndOwner)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8080);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ("0100007F:1F90", SyncCommands::kernelTableAddress(reinterpret_cast<sockaddr *>(&v4)));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    v6.sin6_addr = in6addr_loopback;
    EXPECT_EQ("00000000000000000000000001000000:01BB",
              SyncCommands::kernelTableAddress(reinterpret_cast<sockaddr *>(&v6)));
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 1\n"
        "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 0 2\n"
        "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0 0 3\n"
        // Closed ends no process holds (inode 0): waiting out their time, where the table shows
        // uid 0 whoever had them, or left to finish their close.
        "   3: 0100007F:C352 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0 0 0\n"
        "   4: 0100007F:C353 0100007F:1F90 05 00000000:00000000 03:00001770 00000000     0 0 0\n"
        "   5: 0100007F:C354 0100007F:1F90 04 00000000:00000000 01:00000020 00000000  1000 0 0\n";
    EXPECT_EQ(1000, SyncCommands::tcpSocketOwner(table, "0100007F:C350", "0100007F:1F90"));
    // The reversed pair finds the row of the other end. Its uid 0 is a real answer here, as the
    // socket has an inode, and must stay distinct from kPeerGone. The lower-case digits show that
    // letter case does not matter.
    EXPECT_EQ(0, SyncCommands::tcpSocketOwner(table, "0100007f:1f90", "0100007f:c350"));
    EXPECT_EQ(SyncCommands::kPeerGone,
              SyncCommands::tcpSocketOwner(table, "0100007F:C351", "0100007F:1F90"));
    EXPECT_EQ(SyncCommands::kPeerGone,
              SyncCommands::tcpSocketOwner("", "0100007F:C350", "0100007F:1F90"));
    // The last of these rows still shows uid 1000; the inode of 0 is what marks the socket as held
    // by no process, whatever the uid column says.
    for (const char *gone : {"0100007F:C352", "0100007F:C353", "0100007F:C354"})
        EXPECT_EQ(SyncCommands::kPeerGone,
                  SyncCommands::tcpSocketOwner(table, gone, "0100007F:1F90"))
            << gone;
}

TEST(LoopbackPeer, OwnerOfARealConnection)
{
    for (int family : {AF_INET, AF_INET6}) {
        // Port 0 leaves the choice to the kernel; getsockname reads the chosen one back for the
        // client to connect to.
        Ostrel::Address::ptr listenAt =
            Ostrel::Address::lookup(family == AF_INET ? "127.0.0.1:0" : "[::1]:0", SOCK_STREAM)[0];
        int listener = ::socket(family, SOCK_STREAM, 0);
        ASSERT_EQ(0, ::bind(listener, listenAt->sockAddr(), listenAt->sockAddrLength()));
        ASSERT_EQ(0, ::listen(listener, 1));
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &len);
        int client = ::socket(family, SOCK_STREAM, 0);
        // Completes before accept is called, since the kernel queues the connection for the
        // listener; that lets one thread play both ends.
        ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr *>(&bound), len));
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        int accepted = ::accept(listener, reinterpret_cast<sockaddr *>(&peer), &peerLen);
        ASSERT_GE(accepted, 0);
        Ostrel::Address::ptr self =
            Ostrel::Address::create(reinterpret_cast<sockaddr *>(&bound), static_cast<int>(len));
        Ostrel::Address::ptr remote =
            Ostrel::Address::create(reinterpret_cast<sockaddr *>(&peer), static_cast<int>(peerLen));
        // Both ends belong to this process, so the owner found for the peer's end must be its
        // effective user.
        EXPECT_EQ(static_cast<std::int64_t>(::geteuid()),
                  SyncCommands::loopbackPeerOwner(*self, *remote));
        // Once the peer closed, what is left of its socket has no owner to tell.
        ::close(client);
        // The accepted end stays open during the wait, so the client's socket may linger in a
        // closing state with no process behind it, which has to count as gone just as a missing
        // row does.
        EXPECT_TRUE(eventually(
            [&] {
                return SyncCommands::loopbackPeerOwner(*self, *remote) == SyncCommands::kPeerGone;
            },
            5000))
            << SyncCommands::loopbackPeerOwner(*self, *remote);
        ::close(accepted);
        ::close(listener);
    }
}

}  // namespace
