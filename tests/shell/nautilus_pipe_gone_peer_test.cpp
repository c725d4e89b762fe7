// The Nautilus module when the client program's status pipe goes, however it goes: closed by
// its server, the program stopped (SIGTERM) or killed (SIGKILL, its files left behind). Every
// file shown is asked about again and finds no badge, and a large folder being answered at that
// moment still has every update completed exactly once, none of them with an emblem from the
// program that is gone. The program is played by a process of its own
// (status_pipe_server.cpp), or by this one for the pipe closed. This program is built as
// "kivosyncshell-testhost", a host the extension admits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <nautilus-extension.h>
}

#include "app/core/ipc_emblem_notifier.h"
#include "app/core/ipc_emblems.h"
#include "peers/line_peer.h"
#include "peers/shell.h"
#include "tests/shell/nautilus_module_driver.h"
#include "tests/shell/nautilus_module_fixture.h"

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
    std::vector<TestFile *> files = {file(folder + "/a.txt"), file(folder + "/sub", true),
                                     file(folder + "/sub/b.txt"),
                                     file((dir / "elsewhere.txt").string())};
    // One pipe after the other, as the program is started again.
    for (const auto &end : kPipeEnds) {
        SCOPED_TRACE(end.name);
        ASSERT_NO_FATAL_FAILURE(startPipe(end.way));
        std::map<TestFile *, int> before;
        for (TestFile *f : files) {
            const bool inside = f != files.back();
            EXPECT_TRUE(
                pumpUntil([&] { return look(f) == (inside ? "kivosync-uptodate" : ""); }, 10000))
                << f->path;
            before[f] = f->invalidations;
        }
        endPipe(end.way);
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
        endPipe(end.way);
        EXPECT_TRUE(pumpUntil([&] { return completed() == kFiles; }, 60000))
            << completed() << " of " << kFiles << " completed";
        // Every file was shown, so every one is asked about again once the pipe is found gone;
        // by then nothing of the module's is on its way.
        EXPECT_TRUE(pumpUntil(
            [&] {
                for (TestFile *f : files)
                    if (f->invalidations == 0)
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

TEST(EmblemNotifierEnd, ClosedPipeTellsEveryModuleToAskAgainAboutEverything)
{
    badgetest::TempRuntime temp("kivo-emblem-end-%%%%-%%%%");
    const std::string path = emblems::socketFolder() + "/" + emblems::socketName("kivosync", 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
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
