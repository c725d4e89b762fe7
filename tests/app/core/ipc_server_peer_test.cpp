// The status pipe server inside a host of a real engine syncing against the stand-in: replies
// before the engine exists and from the running engine (up to date, pending after an edit, not
// tracked outside the folder), requests in order on one connection, one client at a time, a
// message over the limit, the request-time statistic, a stop while waiting and a name in use.
// A client's going away (closing after its answer, without asking, or before its answer was
// ready) and the stop are the normal course of things: none of them logs an error.
#include "app/core/ipc_server.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/badge_engine_util.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/statistics.h"

namespace {

using badgetest::RawClient;
using badgetest::request;

class IpcServerTest : public badgetest::BadgeEngineTest
{};

Ostrel::AverageMinMaxStatistic<unsigned int> &requestTime()
{
    return *Ostrel::registerStatistic("ipcserver.requesttime",
                                      Ostrel::AverageMinMaxStatistic<unsigned int>("us"));
}

TEST_F(IpcServerTest, AnswersFromTheRunningEngine)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    RawClient client(badgetest::socketPath(pipeName));
    ASSERT_TRUE(client.connected()) << client.error();
    // Before the engine exists every valid request is "U"; a malformed one "X", and the
    // connection stays open through both.
    EXPECT_EQ("U", client.ask(request('F', folder + "/a.txt")));
    EXPECT_EQ("X", client.ask(std::string("F\\/x?")));
    EXPECT_EQ("U", client.ask(request('D', folder)));

    ASSERT_NO_FATAL_FAILURE(startEngine());
    const std::string file = syncedFile("a.txt", "first");
    const unsigned int before = requestTime().count.get();
    EXPECT_EQ("Y", client.ask(request('F', file)));
    // Outside the sync folder: not tracked, no badge.
    badgetest::writeFile((dir / "outside.txt").string(), "x");
    EXPECT_EQ("U", client.ask(request('F', (dir / "outside.txt").string())));
    EXPECT_EQ("X", client.ask(request('F', "relative/a.txt")));
    // (Each request is counted once its answer was written: the count may lag the answer.)
    EXPECT_TRUE(badgetest::waitUntil([&] { return requestTime().count.get() == before + 3; }, 5000))
        << requestTime().count.get();
    EXPECT_GE(requestTime().max.value.value.load(), requestTime().min.value.value.load());
    // Once the engine has seen a local edit, the file waits for its upload (a busy machine may
    // take a moment to hear of the edit).
    badgetest::writeFile(file, "second, longer");
    EXPECT_TRUE(badgetest::waitUntil([&] { return client.ask(request('F', file)) == "P"; }, 10000));
    // The edit settles and is uploaded: up to date again.
    EXPECT_TRUE(badgetest::waitUntil([&] { return client.ask(request('F', file)) == "Y"; }, 60000));
}

TEST_F(IpcServerTest, OneClientAtATime)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    const std::string path = badgetest::socketPath(pipeName);
    std::unique_ptr<RawClient> first(new RawClient(path));
    ASSERT_TRUE(first->connected());
    EXPECT_EQ("U", first->ask(request('F', folder + "/a")));
    {
        RawClient second(path, 300);
        // Either refused at once or never served while the first is connected.
        if (second.connected())
            EXPECT_EQ("<timeout>", second.ask(request('F', folder + "/b")));
        else
            EXPECT_EQ(ECONNREFUSED, second.error());
    }
    first.reset();  // the first client closes its end: the server waits for the next
    bool served = badgetest::waitUntil(
        [&] {
            RawClient next(path, 1000);
            return next.connected() && next.ask(request('F', folder + "/c")) == "U";
        },
        10000);
    EXPECT_TRUE(served);
}

TEST_F(IpcServerTest, MessageOverTheLimitEndsTheConnection)
{
    ostreltest::LogCapture log("zosync:ipcserver");
    ASSERT_NO_FATAL_FAILURE(startServer());
    const std::string path = badgetest::socketPath(pipeName);
    {
        RawClient client(path);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ("<eof>", client.ask(request('F', "/" + std::string(2000, 'a'))));
    }
    EXPECT_EQ(1u, log.matching("namedPipeConnection failed ").size());
    // The server goes on with the next client.
    EXPECT_TRUE(badgetest::waitUntil(
        [&] {
            RawClient next(path, 1000);
            return next.connected() && next.ask(request('F', folder + "/c")) == "U";
        },
        10000));
}

// The loggers a status connection writes to: the pipe's stream, the server and the request's.
struct ConnectionLogs
{
    ostreltest::LogCapture stream{"ostrel:streams:handle"};
    ostreltest::LogCapture server{"zosync:ipcserver"};
    ostreltest::LogCapture request{"zosync:main"};

    std::string errors() const
    {
        std::string found;
        for (const ostreltest::LogCapture *log : {&stream, &server, &request})
            for (const std::string &text : log->texts(Ostrel::ERROR))
                found += text + "\n";
        return found;
    }
};

TEST_F(IpcServerTest, ClientsThatCloseEndTheirConnectionsQuietly)
{
    ConnectionLogs logs;
    ASSERT_NO_FATAL_FAILURE(startServer());
    const std::string path = badgetest::socketPath(pipeName);
    {
        // A file manager that asks, then closes its end.
        RawClient client(path);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ("U", client.ask(request('F', folder + "/a")));
    }
    // One that closes without asking (once the server takes clients again: it refuses them
    // while it still serves the first).
    EXPECT_TRUE(badgetest::waitUntil([&] { return RawClient(path, 1000).connected(); }, 10000));
    // Both are over once the next client is served.
    EXPECT_TRUE(badgetest::waitUntil(
        [&] {
            RawClient next(path, 1000);
            return next.connected() && next.ask(request('F', folder + "/c")) == "U";
        },
        10000));
    // The read that found each end gone is written, as no error.
    const std::vector<ostreltest::LogCapture::Line> ended = logs.stream.matching("(109, ");
    EXPECT_GE(ended.size(), 2u) << logs.stream.all();
    for (const ostreltest::LogCapture::Line &l : ended)
        EXPECT_EQ(Ostrel::VERBOSE, l.level) << l.text;
    EXPECT_EQ("", logs.errors());
}

TEST_F(IpcServerTest, AnswerToAClientThatLeftIsNoError)
{
    // The answer comes only after the file manager gave up and closed (as when the program was
    // stopped while it waited).
    std::atomic<bool> clientGone(false);
    ConnectionLogs logs;
    io.reset(new Ostrel::IOManager(1, false));
    server = badgetest::startStatusServer(
        io,
        [&](const std::string &, bool, int &status) {
            badgetest::waitUntil([&] { return clientGone.load(); }, 10000);
            status = Sync::ITEM_UP_TO_DATE;
            return true;
        },
        pipeName);
    const std::string path = badgetest::socketPath(pipeName);
    {
        RawClient client(path, 300);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ("<timeout>", client.ask(request('F', folder + "/a")));
    }
    clientGone = true;
    EXPECT_TRUE(badgetest::waitUntil(
        [&] { return logs.request.contains("Client left before its IPC response"); }, 10000))
        << logs.request.all();
    // The server goes on with the next client.
    EXPECT_TRUE(badgetest::waitUntil(
        [&] {
            RawClient next(path, 1000);
            return next.connected() && next.ask(request('F', folder + "/b")) == "Y";
        },
        10000));
    EXPECT_EQ("", logs.errors());
}

TEST_F(IpcServerTest, StopWhileWaitingEndsQuietly)
{
    ostreltest::LogCapture log("zosync:ipcserver");
    ostreltest::LogCapture pipeLog("ostrel:streams::namedpipe");
    ASSERT_NO_FATAL_FAILURE(startServer());
    const std::string path = badgetest::socketPath(pipeName);
    server->stop();
    EXPECT_TRUE(badgetest::waitUntil(
        [&] { return !log.matching("IPCServer Shutdown").empty(); }, 10000));
    EXPECT_TRUE(log.texts(Ostrel::ERROR).empty());
    // The wait for a client that the stop cancelled is written, as no error.
    const std::vector<ostreltest::LogCapture::Line> cancelled = pipeLog.matching("(995, ");
    ASSERT_EQ(1u, cancelled.size()) << pipeLog.all();
    EXPECT_EQ(Ostrel::VERBOSE, cancelled[0].level);
    EXPECT_NE(0, ::access(path.c_str(), F_OK));  // the pipe is gone with the server
    EXPECT_EQ(1u, log.matching("IPCServer stop complete").size());
}

TEST_F(IpcServerTest, NameHeldElsewhereEndsTheServerWithAnError)
{
    ostreltest::LogCapture log("zosync:ipcserver");
    platform::HANDLE holder = platform::CreateNamedPipeW(
        pipeName.c_str(), platform::PIPE_ACCESS_DUPLEX, 6, 1, 0, 0, 0, nullptr);
    ASSERT_NE(platform::INVALID_HANDLE_VALUE, holder);
    io.reset(new Ostrel::IOManager(1, false));
    server.reset(new Sync::IPCServer(io, [](const boost::shared_ptr<Ostrel::Stream> &) {}, pipeName));
    server->start();
    EXPECT_TRUE(badgetest::waitUntil(
        [&] { return !log.matching("Unexpected error in runServer ").empty(); }, 10000));
    platform::CloseHandle(holder);
}

}  // namespace
