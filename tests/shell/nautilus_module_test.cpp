// The Nautilus module loaded through its module entry points (this program is built as
// "kivosyncshell-testhost", a host the extension admits), with a test object implementing
// NautilusFileInfo: the emblem of each state the client program answers, an update that never
// waits on the pipe on the calling (Nautilus) thread, an answer without emblem when the pipe
// hangs, and a cancelled update that completes nothing. Emblems follow the sync: the client
// program's changes reach the files shown under them (and the folders above), only from the same
// user, gathered in a burst, and badges switched on later show without a restart; with a real
// engine, a file shown as pending is asked about again once its upload ends. A cancel that comes
// late changes no other update, and changed paths up to the system's limit reach every folder
// shown above them. The module never makes the client program's runtime folder, and a process
// that quits or unloads the module leaves no socket of it behind.
#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

extern "C" {
#include <nautilus-extension.h>
}

#include "app/core/badge_engine_util.h"
#include "app/core/conflict_names.h"
#include "app/core/ipc_emblem_notifier.h"
#include "app/core/ipc_pipe_name.h"
#include "app/core/ipc_request.h"
#include "app/core/ipc_server.h"
#include "app/core/os_utils.h"
#include "ostrel/iomanager_iocp.h"
#include "peers/command.h"
#include "peers/scoped_env.h"
#include "peers/shell.h"
#include "platform/namedpipe.h"
#include "shell/IPCClient.h"
#include "shell_host_util.h"
#include "tests/shell/nautilus_module_driver.h"
#include "tests/shell/nautilus_module_fixture.h"

namespace {

using namespace shelltest;

TEST_F(NautilusModuleTest, EmblemForEachState)
{
    const struct
    {
        std::string name;
        bool directory;
        int status;
        std::string emblem;  // empty: none
    } cases[] = {
        {"synced.txt", false, Sync::ITEM_UP_TO_DATE, "kivosync-uptodate"},
        {"edited.txt", false, Sync::ITEM_PENDING, "kivosync-pending"},
        {"ignored.tmp", false, Sync::ITEM_BLACKLISTED, "kivosync-notuploaded"},
        {"unknown.txt", false, Sync::ITEM_NO_STATUS, ""},
        {"Folder", true, Sync::ITEM_PENDING, "kivosync-pending"},
        {"Done", true, Sync::ITEM_UP_TO_DATE, "kivosync-uptodate"},
    };
    std::map<std::string, int> table;
    for (const auto &c : cases)
        table[folder + "/" + c.name] = c.status;
    ASSERT_NO_FATAL_FAILURE(serve(table));
    ASSERT_NO_FATAL_FAILURE(loadModule());

    std::vector<TestFile *> files;
    std::vector<NautilusOperationHandle *> handles;
    for (const auto &c : cases) {
        files.push_back(file(folder + "/" + c.name, c.directory));
        NautilusOperationHandle *h;
        EXPECT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, update(files.back(), &h)) << c.name;
        handles.push_back(h);
    }
    // Outside the folder the worker asks nothing and adds nothing.
    TestFile *outside = file((dir / "elsewhere.txt").string());
    NautilusOperationHandle *h;
    update(outside, &h);
    ASSERT_TRUE(runUntil(files.size() + 1, 10000));
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(NAUTILUS_OPERATION_COMPLETE, completions.done[handles[i]]);
        std::set<std::string> expected;
        if (!cases[i].emblem.empty())
            expected.insert(cases[i].emblem);
        EXPECT_EQ(expected, *files[i]->emblems);
        g_object_unref(files[i]);
    }
    EXPECT_TRUE(outside->emblems->empty());
    g_object_unref(outside);
}

TEST_F(NautilusModuleTest, HungPipeNeverHoldsTheCallerAndGivesNoEmblem)
{
    badgetest::HungServer hung(badgetest::socketPath(pipeName));
    ASSERT_NO_FATAL_FAILURE(loadModule());

    // The files are made before the clock starts: the first one registers the stand-in file type
    // and its interface with GLib, no part of the calls timed here (and far slower under the race
    // detector).
    std::vector<TestFile *> files;
    for (int i = 0; i < 3; ++i)
        files.push_back(file(folder + "/f" + std::to_string(i)));
    const auto begun = std::chrono::steady_clock::now();
    for (TestFile *f : files) {
        NautilusOperationHandle *h;
        EXPECT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, update(f, &h));
    }
    // The calls returned without waiting for the pipe.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - begun)
                  .count(),
              kivoshell::IPCClient::kTimeoutMs / 2);
    // Each item gets its answer (no emblem) once the time-out passed.
    EXPECT_TRUE(runUntil(3, 3 * kivoshell::IPCClient::kTimeoutMs + 5000));
    for (TestFile *f : files) {
        EXPECT_TRUE(f->emblems->empty());
        g_object_unref(f);
    }
    for (const auto &d : completions.done)
        EXPECT_EQ(NAUTILUS_OPERATION_COMPLETE, d.second);
}

TEST_F(NautilusModuleTest, CancelledUpdateCompletesNothing)
{
    ASSERT_NO_FATAL_FAILURE(serve({{folder + "/a", Sync::ITEM_UP_TO_DATE}}));
    ASSERT_NO_FATAL_FAILURE(loadModule());
    TestFile *cancelled = file(folder + "/a");
    NautilusOperationHandle *h;
    ASSERT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, update(cancelled, &h));
    nautilus_info_provider_cancel_update(provider, h);
    // A later update of another file completes; the cancelled one never does.
    TestFile *other = file(folder + "/a");
    NautilusOperationHandle *h2;
    ASSERT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, update(other, &h2));
    EXPECT_TRUE(runUntil(1, 10000));
    for (int i = 0; i < 50; ++i)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(1u, completions.done.count(h2));
    EXPECT_EQ(0u, completions.done.count(h));
    EXPECT_TRUE(cancelled->emblems->empty());
    EXPECT_EQ(std::set<std::string>{"kivosync-uptodate"}, *other->emblems);
    g_object_unref(cancelled);
    g_object_unref(other);
}

TEST_F(NautilusModuleTest, CancelAfterTheUpdateCompletedChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(serve({{folder + "/a", Sync::ITEM_UP_TO_DATE}}));
    ASSERT_NO_FATAL_FAILURE(loadModule());
    TestFile *f = file(folder + "/a");
    // A cancel that comes after its update completed, when the next update is already asked
    // for: the next one completes all the same, round after round.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const size_t before = completions.calls;
        NautilusOperationHandle *first = nullptr;
        ASSERT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, update(f, &first));
        ASSERT_TRUE(pumpUntil([&] { return completions.calls == before + 1; }, 10000));
        NautilusOperationHandle *second = nullptr;
        ASSERT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, update(f, &second));
        nautilus_info_provider_cancel_update(provider, first);
        EXPECT_TRUE(pumpUntil([&] { return completions.calls == before + 2; }, 10000));
        EXPECT_EQ(std::set<std::string>{"kivosync-uptodate"}, *f->emblems);
    }
    g_object_unref(f);
}

TEST_F(NautilusModuleTest, BadgesOffAtStartAnswerAtOnce)
{
    setDword(u"ShellStatusBadges", 0);
    ASSERT_NO_FATAL_FAILURE(serve({{folder + "/a", Sync::ITEM_UP_TO_DATE}}));
    ASSERT_NO_FATAL_FAILURE(loadModule());
    TestFile *f = file(folder + "/a");
    NautilusOperationHandle *h;
    EXPECT_EQ(NAUTILUS_OPERATION_COMPLETE, update(f, &h));
    EXPECT_TRUE(f->emblems->empty());
    g_object_unref(f);
}

// The module's socket in the runtime folder (empty when none).
std::string moduleSocket()
{
    const std::string folder = emblems::socketFolder();
    std::string found;
    if (DIR *d = ::opendir(folder.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (emblems::isSocketName("kivosync", e->d_name))
                found = folder + "/" + e->d_name;
        ::closedir(d);
    }
    return found;
}

TEST_F(NautilusModuleTest, AskingWithoutAProgramNeverMakesItsRuntimeFolder)
{
    ASSERT_NO_FATAL_FAILURE(loadModule());
    TestFile *f = file(folder + "/a.txt");
    TestFile *d = file(folder + "/sub", true);
    EXPECT_EQ("", look(f));
    EXPECT_EQ("", look(d));
    EXPECT_FALSE(boost::filesystem::exists(temp.run.file("kivosync")));
    g_object_unref(f);
    g_object_unref(d);
}

TEST_F(NautilusModuleTest, ProcessThatQuitsOrUnloadsTheModuleLeavesNoSocket)
{
    badgetest::socketPath(pipeName);  // the runtime folder, as the client program made it
    const struct
    {
        const char *name;
        std::string argument;
        std::string last;  // the host's last line
    } cases[] = {
        {"quits", "quit", "emblem socket 1"},
        {"unloads the module", "", "shut down"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const kivotest::CommandResult r = kivotest::runCommand(
            kivotest::shellQuote(KIVO_FRESH_HOST) + " nautilus " +
                kivotest::shellQuote(KIVO_NAUTILUS_MODULE) + " " + c.argument,
            std::string(), 60);
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.last + "\n")) << r.out;
        EXPECT_EQ("", moduleSocket());
    }
}

// A runtime folder so deep that the client program's pipe (and the module's refresh socket) cannot
// be made there: the module says so once, with the path and the limit, and goes on without them.
TEST_F(NautilusModuleTest, ASocketPathTooLongIsToldOnceWithItsLimit)
{
    const std::string runtime = (dir / std::string(80, 'r')).string();
    ASSERT_TRUE(boost::filesystem::create_directories(runtime + "/kivosync"));
    ASSERT_EQ(0, ::chmod(runtime.c_str(), 0700));
    ASSERT_EQ(0, ::chmod((runtime + "/kivosync").c_str(), 0700));
    kivotest::ScopedEnv deep("XDG_RUNTIME_DIR", runtime);
    const kivotest::CommandResult r = kivotest::runCommand(
        kivotest::shellQuote(KIVO_FRESH_HOST) + " nautilus " +
            kivotest::shellQuote(KIVO_NAUTILUS_MODULE) + " quit 2>&1",
        std::string(), 60);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("emblem socket 0\n")) << r.out;
    const std::string told = "/kivosync/";
    const std::string limit = " bytes, more than the 107 a Unix socket address holds";
    size_t count = 0;
    for (size_t at = r.out.find(limit); at != std::string::npos; at = r.out.find(limit, at + 1))
        ++count;
    EXPECT_EQ(1u, count) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("the socket path " + runtime + told)) << r.out;
}

// Files shown in a folder tree, and what each change reaches.
class ShownTreeTest : public NautilusModuleTest
{
protected:
    void SetUp() override
    {
        std::map<std::string, int> table;
        for (const auto &n : names)
            table[folder + n.first] = Sync::ITEM_UP_TO_DATE;
        ASSERT_NO_FATAL_FAILURE(serve(table));
        ASSERT_NO_FATAL_FAILURE(loadModule());
        for (const auto &n : names) {
            files[n.first] = file(folder + n.first, n.second);
            EXPECT_EQ(n.first.empty() ? "" : "kivosync-uptodate", look(files[n.first])) << n.first;
        }
        elsewhere = file((dir / "elsewhere.txt").string());
        look(elsewhere);
    }
    void TearDown() override
    {
        for (auto &f : files)
            g_object_unref(f.second);
        g_object_unref(elsewhere);
    }
    void resetCounts()
    {
        for (auto &f : files)
            f.second->invalidations = 0;
        elsewhere->invalidations = 0;
    }
    // Sends the file outside the folder after whatever went before, and waits until it arrived:
    // everything sent earlier has then been handled.
    bool settle(EmblemNotifier &notifier)
    {
        notifier.request(elsewhere->path, false);
        return pumpUntil([&] { return elsewhere->invalidations > 0; }, 5000);
    }
    // The names (below the folder) invalidated at least once.
    std::set<std::string> invalidated()
    {
        std::set<std::string> out;
        for (auto &f : files)
            if (f.second->invalidations > 0)
                out.insert(f.first);
        return out;
    }

    // "" is the sync folder itself (which gets no emblem).
    const std::map<std::string, bool> names = {{"", true},
                                               {"/a.txt", false},
                                               {"/other.txt", false},
                                               {"/sub", true},
                                               {"/sub/b.txt", false},
                                               {"/sub/deep", true},
                                               {"/sub/deep/c.txt", false}};
    std::map<std::string, TestFile *> files;
    TestFile *elsewhere = nullptr;
};

TEST_F(ShownTreeTest, ChangesReachTheShownFilesAndTheFoldersAbove)
{
    EmblemNotifier notifier("kivosync");
    const struct
    {
        std::vector<emblems::Change> sent;
        std::set<std::string> reached;
    } cases[] = {
        {{{"/sub/b.txt", false}}, {"", "/sub", "/sub/b.txt"}},
        {{{"/sub", true}}, {"", "/sub", "/sub/b.txt", "/sub/deep", "/sub/deep/c.txt"}},
        {{{"/a.txt", false}}, {"", "/a.txt"}},
        {{{"/never-shown.txt", false}}, {""}},
        {{{"/sub/deep/c.txt", false}, {"/other.txt", false}},
         {"", "/other.txt", "/sub", "/sub/deep", "/sub/deep/c.txt"}},
        {{{"", true}}, {"", "/a.txt", "/other.txt", "/sub", "/sub/b.txt", "/sub/deep",
                        "/sub/deep/c.txt"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent.front().path);
        resetCounts();
        for (const emblems::Change &change : c.sent)
            notifier.request(folder + change.path, change.recursive);
        ASSERT_TRUE(settle(notifier));
        EXPECT_EQ(c.reached, invalidated());
    }
    // The next look after a change asks again and shows the emblem.
    EXPECT_TRUE(files["/a.txt"]->emblems->empty());
    EXPECT_EQ("kivosync-uptodate", look(files["/a.txt"]));
}

TEST_F(ShownTreeTest, BurstOfChangesIsGathered)
{
    EmblemNotifier notifier("kivosync");
    resetCounts();
    // 10,000 changes: the shown files again and again, between names never shown.
    const std::vector<std::string> shown = {"/a.txt", "/other.txt", "/sub/b.txt",
                                            "/sub/deep/c.txt"};
    for (int i = 0; i < 10000; ++i)
        notifier.request(i % 2 ? folder + "/burst/n" + std::to_string(i)
                               : folder + shown[(i / 2) % shown.size()],
                         false);
    ASSERT_TRUE(settle(notifier));
    // Each shown file is asked about again, a few times at most, not once per change.
    for (auto &f : files) {
        SCOPED_TRACE(f.first);
        EXPECT_GE(f.second->invalidations, 1);
        EXPECT_LE(f.second->invalidations, 3);
    }
    // Nautilus's loop went on: a look is answered.
    EXPECT_EQ("kivosync-uptodate", look(files["/a.txt"]));
}

TEST_F(ShownTreeTest, MalformedMessagesAreDropped)
{
    const std::string path = moduleSocket();
    ASSERT_FALSE(path.empty());
    resetCounts();
    const std::string target = folder + "/a.txt";
    const std::string messages[] = {
        "X" + target + std::string(1, '\0'),  // unknown kind
        "Irelative/a.txt" + std::string(1, '\0'),
        "I" + target,  // no end
        std::string(),
    };
    sockaddr_un a;
    ASSERT_TRUE(platform::fillSocketAddress(path, a)) << platform::socketPathTooLong(path);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const std::string &m : messages)
        EXPECT_EQ(static_cast<ssize_t>(m.size()),
                  ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ::close(fd);
    EmblemNotifier notifier("kivosync");
    ASSERT_TRUE(settle(notifier));
    EXPECT_EQ(std::set<std::string>(), invalidated());
}

TEST_F(ShownTreeTest, AnotherUsersMessagesAreDropped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "sending as another user needs the right to change user (root)";
    const std::string path = moduleSocket();
    ASSERT_FALSE(path.empty());
    resetCounts();
    const std::string message = "R" + folder + std::string(1, '\0');
    // Connected while it may reach the private folder, then sent as another user: the message
    // carries the sender's user at the time of sending.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a;
        if (fd < 0 || !platform::fillSocketAddress(path, a) ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(::send(fd, message.data(), message.size(), 0) ==
                        static_cast<ssize_t>(message.size())
                    ? 0
                    : 4);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    EmblemNotifier notifier("kivosync");
    ASSERT_TRUE(settle(notifier));
    EXPECT_EQ(std::set<std::string>(), invalidated());
}

TEST_F(NautilusModuleTest, BadgesSwitchedOnLaterShowAfterTheRefresh)
{
    setDword(u"ShellStatusBadges", 0);
    ASSERT_NO_FATAL_FAILURE(serve({{folder + "/a", Sync::ITEM_PENDING}}));
    ASSERT_NO_FATAL_FAILURE(loadModule());
    TestFile *f = file(folder + "/a");
    EXPECT_EQ("", look(f));
    // The client program switches them on and refreshes the folder.
    setDword(u"ShellStatusBadges", 1);
    EmblemNotifier notifier("kivosync");
    notifier.request(folder, true);
    EXPECT_TRUE(pumpUntil([&] { return f->invalidations > 0; }, 5000));
    EXPECT_EQ("kivosync-pending", look(f));
    // Off again: the refresh takes the emblem away.
    setDword(u"ShellStatusBadges", 0);
    const int before = f->invalidations;
    notifier.request(folder, true);
    EXPECT_TRUE(pumpUntil([&] { return f->invalidations > before; }, 5000));
    EXPECT_TRUE(pumpUntil([&] { return look(f).empty(); }, 5000));
    g_object_unref(f);
}

// A path of exactly length characters: below the folder, in folders of "d" (each level adds 2),
// the last name padded with "f" to the length.
std::string pathOfLength(const std::string &folder, size_t length, std::vector<std::string> &levels)
{
    std::string path = folder;
    levels.clear();
    while (path.size() + 2 + 16 <= length) {
        path += "/d";
        levels.push_back(path);
    }
    path += "/";
    path += std::string(length - path.size(), 'f');
    return path;
}

TEST_F(NautilusModuleTest, ChangedPathsUpToTheSystemLimitReachEveryShownFolderAbove)
{
    // No pipe: the files are shown (asked about) and get no badge. The runtime folder is there,
    // as the client program that sends the changes made it.
    badgetest::socketPath(pipeName);
    ASSERT_NO_FATAL_FAILURE(loadModule());
    // PATH_MAX counts the terminating zero: the longest path the system takes is a byte shorter.
    std::vector<std::string> levels;
    const std::string longest = pathOfLength(folder, PATH_MAX - 1, levels);
    ASSERT_EQ(static_cast<size_t>(PATH_MAX - 1), longest.size());
    ASSERT_GT(levels.size(), 1000u);
    {
        const int fd = ::open(longest.c_str(), O_RDONLY);
        EXPECT_NE(ENAMETOOLONG, fd < 0 ? errno : 0);
        const std::string tooLong = longest + "g";
        EXPECT_EQ(-1, ::open(tooLong.c_str(), O_RDONLY));
        EXPECT_EQ(ENAMETOOLONG, errno);
        if (fd >= 0)
            ::close(fd);
    }
    // Shown: the sync folder, the first, a middle and the last folder, and the file itself.
    std::map<std::string, TestFile *> shown;
    for (const std::string &p :
         {folder, levels.front(), levels[levels.size() / 2], levels.back(), longest})
        shown[p] = file(p, p != longest);
    TestFile *elsewhere = file((dir / "elsewhere.txt").string());
    for (auto &f : shown)
        EXPECT_EQ("", look(f.second));
    look(elsewhere);
    EmblemNotifier notifier("kivosync");

    const struct
    {
        std::string name;
        std::string changed;
        bool reaches;  // every shown file on its way
    } cases[] = {
        {"as long as the system takes", longest, true},
        {"PATH_MAX bytes", longest + "g", false},
        {"longer", longest + "gg", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto &f : shown)
            f.second->invalidations = 0;
        const int settled = elsewhere->invalidations;
        notifier.request(c.changed, false);
        // Sent after it: once this one came, the change before it was handled.
        notifier.request(elsewhere->path, false);
        ASSERT_TRUE(pumpUntil([&] { return elsewhere->invalidations > settled; }, 5000));
        for (auto &f : shown) {
            SCOPED_TRACE(f.first.size());
            EXPECT_EQ(c.reaches ? 1 : 0, f.second->invalidations);
        }
    }
    for (auto &f : shown)
        g_object_unref(f.second);
    g_object_unref(elsewhere);
}

// A real engine against the stand-in, the client program's status pipe answering from it, and
// the client program's badge refresh on its notifications.
class ModuleEngineTest : public badgetest::BadgeEngineTest, protected ModuleDriver
{
protected:
    ModuleEngineTest()
    {
        // A local edit waits this long before it is sent, so that a look sees it pending.
        side.setting("zosync.quiescetime", "1500");
        setDword(u"ShellStatusBadges", 1);
        setString(u"Folder", folder);
        OSUtils::setCodeName(u"kivosync");
        readShellStatusBadgesSetting();
    }
};

TEST_F(ModuleEngineTest, EmblemFollowsTheUploadWithoutAReload)
{
    ASSERT_TRUE(showBadges());
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startEngine());
    EmblemRefreshInstallation refresh("kivosync");
    // What the client program does with the engine's notifications.
    std::mutex mutex;
    std::vector<gint64> uploaded;  // g_get_monotonic_time of each upload's end
    struct Listening
    {
        int id;
        ~Listening() { Sync::NotificationCenter::instance().removeListener(id); }
    } listening{Sync::NotificationCenter::instance().addListener(
        [&](const Sync::Notification &n, int) {
            if (n.type == Sync::Notification::UPLOAD_SUCCESS) {
                refreshUploadedItemBadge(n);
                std::lock_guard<std::mutex> lock(mutex);
                uploaded.push_back(g_get_monotonic_time());
            }
        },
        Sync::Notification::ALL)};
    ASSERT_NO_FATAL_FAILURE(loadModule());
    auto lastUpload = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return uploaded.empty() ? gint64(0) : uploaded.back();
    };
    const std::string path = syncedFile("report.txt", "first words");
    TestFile *f = file(path);
    EXPECT_EQ("kivosync-uptodate", look(f));
    // The first upload's refresh has come and gone.
    ASSERT_TRUE(pumpUntil([&] { return lastUpload() != 0; }, 10000));
    pumpUntil([&] { return f->invalidations > 0; }, 3000);

    // Edited: shown as pending.
    const gint64 edited = g_get_monotonic_time();
    badgetest::writeFile(path, "second words, longer");
    EXPECT_EQ("kivosync-pending", look(f));
    // The upload ends; within 2 s the file's info is invalidated, and the next look asks again.
    ASSERT_TRUE(pumpUntil([&] { return lastUpload() > edited; }, 60000)) << side.logText();
    const gint64 at = lastUpload();
    EXPECT_TRUE(pumpUntil([&] { return f->invalidatedAt >= at; }, 5000));
    EXPECT_LE(f->invalidatedAt - at, 2000 * G_TIME_SPAN_MILLISECOND);
    EXPECT_EQ("kivosync-uptodate", look(f));
    g_object_unref(f);
}

}  // namespace
