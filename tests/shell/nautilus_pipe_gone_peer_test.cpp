// The Nautilus module when the client program's status pipe goes, however it goes: closed by
// its server, the program stopped (SIGTERM) or killed (SIGKILL, its files left behind). Every
// file shown is asked about again and finds no badge, and a large folder being answered at that
// moment still has every update completed exactly once, none of them with an emblem from the
// program that is gone. The same when the module's watch of the runtime folder was lost (the
// folder moved aside and put back) or could not be made at all (inotify refused, played by this
// program's own inotify_add_watch). A program that stops answering (held, as by SIGSTOP) is
// asked a few times, then no more until it answers again; once it goes on, the files it left
// unanswered are asked about again without anything else asking. The program is played by a
// process of its own (status_pipe_server.cpp), or by this one for the pipe closed and the program
// held. This program is built as "kivosyncshell-testhost", a host the extension admits.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <nautilus-extension.h>
}

#include "app/core/ipc_emblem_notifier.h"
#include "app/core/ipc_emblems.h"
#include "peers/line_peer.h"
#include "peers/shell.h"
#include "platform/namedpipe.h"
#include "shell/IPCClient.h"
#include "tests/shell/nautilus_module_driver.h"
#include "tests/shell/nautilus_module_fixture.h"

namespace {

// Watches asked for below this folder are refused, as when the user's inotify watches are used
// up (this program exports its inotify_add_watch, which the module then calls).
std::atomic<const char *> g_refusedWatches{nullptr};

}  // namespace

extern "C" int inotify_add_watch(int fd, const char *path, uint32_t mask)
{
    using Real = int (*)(int, const char *, uint32_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "inotify_add_watch"));
    const char *refused = g_refusedWatches.load();
    if (refused && std::strncmp(path, refused, std::strlen(refused)) == 0) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, path, mask);
}

namespace {

using namespace shelltest;

// Ways the client program's status pipe goes.
enum class PipeEnd {
    Closed,  // its server closes it (this process serves it)
    Stopped,  // the program ends normally (SIGTERM)
    Killed,  // the program is killed (SIGKILL): the pipe's files stay behind
};

// The client program's status pipe, answering "up to date" for everything, served in this
// process or by a process of its own, and ended one of the ways.
class PipeGoneTest : public NautilusModuleTest
{
protected:
    // answerMs: how long the program takes for each answer.
    void startPipe(PipeEnd way, int answerMs = 0)
    {
        if (way == PipeEnd::Closed) {
            io.reset(new Ostrel::IOManager(1, false));
            server = badgetest::startStatusServer(
                io,
                [](const std::string &, bool, int &out) {
                    out = Sync::ITEM_UP_TO_DATE;
                    return true;
                },
                pipeName);
            return;
        }
        process.reset(new kivotest::LinePeer("exec " +
                                             kivotest::shellQuote(KIVO_STATUS_PIPE_SERVER) +
                                             " kivosync " + std::to_string(answerMs)));
        ASSERT_EQ("ready", process->readLine());
    }
    // Holds the program where it is: a stopped process answers nothing.
    void pausePipe()
    {
        if (process)
            ::kill(process->pid(), SIGSTOP);
    }
    void endPipe(PipeEnd way)
    {
        if (way == PipeEnd::Closed) {
            server->stop();
            io->stop();
            server.reset();
            io.reset();
            return;
        }
        ::kill(process->pid(), way == PipeEnd::Killed ? SIGKILL : SIGTERM);
        ::kill(process->pid(), SIGCONT);
        if (way == PipeEnd::Stopped) {
            EXPECT_EQ("closed", process->readLine());
        }
    }

    // Waits (bounded) until every file was asked about again since before, then finds each
    // without an emblem.
    void expectEveryFileAskedAgainWithoutEmblem(const std::vector<TestFile *> &files,
                                                std::map<TestFile *, int> &before)
    {
        EXPECT_TRUE(pumpUntil(
            [&] {
                for (TestFile *f : files)
                    if (f->invalidations <= before[f])
                        return false;
                return true;
            },
            10000));
        for (TestFile *f : files)
            EXPECT_EQ("", look(f)) << f->path;
    }
    // Looks at each file until it shows the program's emblem (or "" outside the folder); the
    // invalidations so far, by file.
    std::map<TestFile *, int> showAll(const std::vector<TestFile *> &files)
    {
        std::map<TestFile *, int> before;
        for (TestFile *f : files) {
            const bool inside = std::string(f->path).compare(0, folder.size(), folder) == 0;
            EXPECT_TRUE(
                pumpUntil([&] { return look(f) == (inside ? "kivosync-uptodate" : ""); }, 10000))
                << f->path;
            before[f] = f->invalidations;
        }
        return before;
    }
    std::vector<TestFile *> someFiles()
    {
        return {file(folder + "/a.txt"), file(folder + "/sub", true), file(folder + "/sub/b.txt"),
                file((dir / "elsewhere.txt").string())};
    }

    std::unique_ptr<kivotest::LinePeer> process;
};

const struct
{
    const char *name;
    PipeEnd way;
} kPipeEnds[] = {
    {"pipe closed", PipeEnd::Closed},
    {"program stopped", PipeEnd::Stopped},
    {"program killed", PipeEnd::Killed},
};

TEST_F(PipeGoneTest, EveryShownFileIsAskedAgainAndFindsNoBadge)
{
    ASSERT_NO_FATAL_FAILURE(loadModule());
    std::vector<TestFile *> files = someFiles();
    // One pipe after the other, as the program is started again.
    for (const auto &end : kPipeEnds) {
        SCOPED_TRACE(end.name);
        ASSERT_NO_FATAL_FAILURE(startPipe(end.way));
        std::map<TestFile *, int> before = showAll(files);
        endPipe(end.way);
        expectEveryFileAskedAgainWithoutEmblem(files, before);
        process.reset();
    }
    for (TestFile *f : files)
        g_object_unref(f);
}

void countCompletion(NautilusInfoProvider *, NautilusOperationHandle *, NautilusOperationResult,
                     gpointer calls)
{
    ++*static_cast<int *>(calls);
}

TEST_F(PipeGoneTest, ProgramEndingWhileAFolderIsAnsweredCompletesEveryUpdateOnce)
{
    ASSERT_NO_FATAL_FAILURE(loadModule());
    const size_t kFiles = 2000;
    for (const auto &end : kPipeEnds) {
        if (end.way == PipeEnd::Closed)
            continue;  // the program's own ends: this process keeps answering while it pumps
        SCOPED_TRACE(end.name);
        // A few seconds for the whole folder.
        ASSERT_NO_FATAL_FAILURE(startPipe(end.way, 2));
        std::vector<TestFile *> files;
        std::vector<int> calls(kFiles, 0);
        for (size_t i = 0; i < kFiles; ++i)
            files.push_back(file(folder + "/big/f" + std::to_string(i)));
        for (size_t i = 0; i < kFiles; ++i) {
            GClosure *closure = g_cclosure_new(G_CALLBACK(countCompletion), &calls[i], nullptr);
            g_closure_set_marshal(closure, g_cclosure_marshal_generic);
            g_closure_ref(closure);
            g_closure_sink(closure);
            NautilusOperationHandle *h = nullptr;
            EXPECT_EQ(NAUTILUS_OPERATION_IN_PROGRESS,
                      nautilus_info_provider_update_file_info(
                          provider, NAUTILUS_FILE_INFO(files[i]), closure, &h));
            g_closure_unref(closure);
        }
        auto completed = [&] {
            size_t n = 0;
            for (int c : calls)
                n += c > 0;
            return n;
        };
        // Some answered with their emblem, then the program is held and ended while the rest
        // wait to be asked.
        ASSERT_TRUE(pumpUntil([&] { return completed() >= 50; }, 20000));
        pausePipe();
        const size_t answeredBefore = completed();
        const gint64 ended = g_get_monotonic_time();
        endPipe(end.way);
        EXPECT_TRUE(pumpUntil([&] { return completed() == kFiles; }, 60000))
            << completed() << " of " << kFiles << " completed";
        // Every file was shown, so every one is asked about again once the pipe is found gone
        // (an earlier asking again is no sign of that); by then nothing of the module's is on
        // its way.
        EXPECT_TRUE(pumpUntil(
            [&] {
                for (TestFile *f : files)
                    if (f->invalidatedAt <= ended)
                        return false;
                return true;
            },
            10000));
        size_t badged = 0, twice = 0;
        for (size_t i = 0; i < kFiles; ++i) {
            badged += !files[i]->emblems->empty();
            twice += calls[i] > 1;
        }
        EXPECT_LT(answeredBefore, kFiles) << "the program ended after the last answer";
        EXPECT_EQ(0u, twice);
        EXPECT_EQ(0u, badged);
        for (TestFile *f : files)
            g_object_unref(f);
        process.reset();
    }
}

TEST_F(PipeGoneTest, RuntimeFolderMovedAsideAndBackThenProgramKilled)
{
    ASSERT_NO_FATAL_FAILURE(startPipe(PipeEnd::Killed));
    ASSERT_NO_FATAL_FAILURE(loadModule());
    std::vector<TestFile *> files = someFiles();
    showAll(files);
    const boost::filesystem::path runtime = temp.run.file("kivosync");
    const boost::filesystem::path aside = temp.run.file("kivosync-aside");
    ASSERT_TRUE(boost::filesystem::is_directory(runtime));
    // Each move is seen by the module before the next step, and the folder is watched again with
    // the looks at the lock that follow over before the kill: the kill is no sign that one of
    // those looks still catches.
    auto settled =
        reinterpret_cast<gboolean (*)()>(::dlsym(module, "kivosync_nautilus_watch_settled"));
    ASSERT_TRUE(settled);
    ASSERT_TRUE(pumpUntil([&] { return settled(); }, 10000));
    boost::filesystem::rename(runtime, aside);
    ASSERT_TRUE(pumpUntil([&] { return !settled(); }, 10000)) << "the move aside is not seen";
    boost::filesystem::rename(aside, runtime);
    ASSERT_TRUE(pumpUntil([&] { return settled(); }, 10000)) << "the folder is not watched again";
    // The open pipe still answers.
    std::map<TestFile *, int> before = showAll(files);
    ASSERT_TRUE(settled());
    endPipe(PipeEnd::Killed);
    expectEveryFileAskedAgainWithoutEmblem(files, before);
    for (TestFile *f : files)
        g_object_unref(f);
}

TEST_F(PipeGoneTest, NoWatchPossibleThenProgramKilled)
{
    const std::string refused = temp.run.path();
    g_refusedWatches = refused.c_str();
    struct Restore
    {
        ~Restore() { g_refusedWatches = nullptr; }
    } restore;
    ASSERT_NO_FATAL_FAILURE(startPipe(PipeEnd::Killed));
    ASSERT_NO_FATAL_FAILURE(loadModule());
    std::vector<TestFile *> files = someFiles();
    std::map<TestFile *, int> before = showAll(files);
    endPipe(PipeEnd::Killed);
    expectEveryFileAskedAgainWithoutEmblem(files, before);
    for (TestFile *f : files)
        g_object_unref(f);
}

// When the program is stopped: while it waits for questions (its pipe takes connections, and
// the module's questions time out until it gives up on the program), or while it answers a folder
// (its pipe, serving a connection, takes no other).
struct StopCase
{
    const char *name;
    bool whileAnswering;
};

void PrintTo(const StopCase &c, std::ostream *out)
{
    *out << c.name;
}

class StoppedProgramTest : public PipeGoneTest, public ::testing::WithParamInterface<StopCase>
{};

TEST_P(StoppedProgramTest, FilesLeftUnansweredAreAskedAgainOnceItGoesOn)
{
    const bool whileAnswering = GetParam().whileAnswering;
    // Each answer takes a moment, so that the folder takes a while.
    ASSERT_NO_FATAL_FAILURE(startPipe(PipeEnd::Stopped, 2));
    ASSERT_NO_FATAL_FAILURE(loadModule());
    struct GoOn
    {
        pid_t pid;
        ~GoOn() { ::kill(pid, SIGCONT); }  // a test that fails leaves no stopped program
    } goOn{process->pid()};
    const size_t kFiles = 200;
    std::vector<TestFile *> files;
    for (size_t i = 0; i < kFiles; ++i)
        files.push_back(file(folder + "/big/f" + std::to_string(i), i % 10 == 0));
    if (!whileAnswering)
        pausePipe();
    const size_t before = completions.calls;
    for (TestFile *f : files) {
        NautilusOperationHandle *h = nullptr;
        EXPECT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, update(f, &h));
    }
    if (whileAnswering) {
        ASSERT_TRUE(pumpUntil([&] { return completions.calls >= before + 20; }, 20000));
        pausePipe();
    }
    ASSERT_TRUE(pumpUntil(
        [&] { return completions.calls >= before + kFiles; },
        kivoshell::IPCClient::kMaxTimeoutsInRow * 2 * kivoshell::IPCClient::kTimeoutMs + 20000));
    std::vector<TestFile *> answered, unanswered;
    for (TestFile *f : files)
        (f->emblems->empty() ? unanswered : answered).push_back(f);
    if (whileAnswering) {
        ASSERT_FALSE(answered.empty());
        ASSERT_FALSE(unanswered.empty()) << "the program was stopped after the last answer";
    } else {
        EXPECT_TRUE(answered.empty());
    }
    for (TestFile *f : answered)
        EXPECT_EQ(std::set<std::string>{"kivosync-uptodate"}, *f->emblems) << f->path;
    ::kill(process->pid(), SIGCONT);
    // Without anything else asking, each file left unanswered is asked about again, and now
    // finds its emblem; those answered keep theirs.
    EXPECT_TRUE(pumpUntil(
        [&] {
            for (TestFile *f : unanswered)
                if (f->invalidations == 0)
                    return false;
            return true;
        },
        10000));
    for (TestFile *f : answered)
        EXPECT_EQ(0, f->invalidations) << f->path;
    for (TestFile *f : unanswered)
        EXPECT_EQ("kivosync-uptodate", look(f)) << f->path;
    for (TestFile *f : files)
        g_object_unref(f);
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedProgramTest,
                         ::testing::Values(StopCase{"WhileIdle", false},
                                           StopCase{"WhileAnswering", true}),
                         [](const ::testing::TestParamInfo<StopCase> &info) {
                             return std::string(info.param.name);
                         });

// A client program held where it is (stopped): its pipe takes connections, and nothing reads or
// answers them until it goes on. Then it finds every question sent meanwhile, on the connections
// still open and on those closed since, as a stopped program does, and answers from then on
// ("up to date") on a thread of its own.
class HeldPipe
{
public:
    explicit HeldPipe(const std::string &path) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a;
        if (!platform::fillSocketAddress(path, a))
            throw std::runtime_error(platform::socketPathTooLong(path));
        ::unlink(path.c_str());
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 64) != 0)
            throw std::runtime_error("cannot listen on " + path);
    }
    ~HeldPipe()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int c : m_connections)
            ::close(c);
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }

    // Goes on; returns the questions it finds and the connections they came on.
    std::pair<std::vector<std::string>, size_t> goOn()
    {
        serve();
        std::pair<std::vector<std::string>, size_t> held(questions(), m_connections.size());
        m_thread = std::thread([this] {
            while (!m_stop) {
                serve();
                pollfd p = {m_fd, POLLIN, 0};
                ::poll(&p, 1, 5);
            }
        });
        return held;
    }
    std::vector<std::string> questions() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_questions;
    }

private:
    // Takes the connections made, reads their questions and answers each where its asker still
    // listens. Never waits.
    void serve()
    {
        for (int c; (c = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
            m_connections.push_back(c);
        for (int c : m_connections) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_questions.emplace_back(buffer, static_cast<size_t>(n) - 1);  // no zero
                }
                ::send(c, "Y", 1, MSG_NOSIGNAL);
            }
        }
    }

    std::string m_path;
    int m_fd;
    std::vector<int> m_connections;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_questions;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(PipeGoneTest, StoppedProgramIsAskedNoMoreUntilItAnswersAgain)
{
    HeldPipe pipe(badgetest::socketPath(pipeName));
    ASSERT_NO_FATAL_FAILURE(loadModule());
    const int kFiles = 12;
    std::vector<TestFile *> files;
    for (int i = 0; i < kFiles; ++i)
        files.push_back(file(folder + "/held" + std::to_string(i)));
    const size_t before = completions.calls;
    for (TestFile *f : files) {
        NautilusOperationHandle *h = nullptr;
        EXPECT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, update(f, &h));
    }
    EXPECT_TRUE(pumpUntil([&] { return completions.calls >= before + kFiles; },
                          kFiles * kivoshell::IPCClient::kTimeoutMs + 10000));
    for (TestFile *f : files)
        EXPECT_TRUE(f->emblems->empty()) << f->path;
    // It goes on: it finds a question on each connection made while it was held, a few in all,
    // and answers the one still waiting. After that late answer a look shows its emblem again.
    const auto held = pipe.goOn();
    EXPECT_EQ(static_cast<size_t>(kivoshell::IPCClient::kMaxTimeoutsInRow), held.first.size());
    EXPECT_EQ(held.first.size(), held.second);
    TestFile *after = file(folder + "/after.txt");
    EXPECT_EQ("kivosync-uptodate", look(after));
    EXPECT_EQ("F\\" + folder + "/after.txt?", pipe.questions().back());
    for (TestFile *f : files)
        g_object_unref(f);
    g_object_unref(after);
}

// The socket a module of that process id listens on, in the runtime folder (-1 when it cannot
// be had); path is its file.
int moduleSocket(long pid, std::string &path)
{
    path = emblems::socketFolder() + "/" + emblems::socketName("kivosync", pid);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    if (!platform::fillSocketAddress(path, a)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(EmblemNotifierStart, SocketsOfModulesThatAreGoneAreCleared)
{
    badgetest::TempRuntime temp("kivo-emblem-start-%%%%-%%%%");
    // One module that listens, and one whose process ended without taking its socket along.
    std::string listening, gone;
    const int listener = moduleSocket(1, listening);
    ASSERT_GE(listener, 0);
    const int ended = moduleSocket(2, gone);
    ASSERT_GE(ended, 0);
    ::close(ended);
    {
        EmblemNotifier notifier("kivosync");
        EXPECT_TRUE(badgetest::waitUntil([&] { return ::access(gone.c_str(), F_OK) != 0; }, 5000));
    }
    EXPECT_EQ(0, ::access(listening.c_str(), F_OK));
    ::close(listener);
}

TEST(EmblemNotifierEnd, ClosedPipeTellsEveryModuleToAskAgainAboutEverything)
{
    badgetest::TempRuntime temp("kivo-emblem-end-%%%%-%%%%");
    std::string path;
    const int fd = moduleSocket(1, path);
    ASSERT_GE(fd, 0);
    timeval timeout = {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    {
        EmblemNotifier notifier("kivosync");
        notifier.statusPipeClosed();
    }
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    std::vector<emblems::Change> changes;
    ASSERT_TRUE(emblems::decode(buffer, static_cast<size_t>(n), changes));
    EXPECT_EQ((std::vector<emblems::Change>{{"/", true}}), changes);
}

}  // namespace
