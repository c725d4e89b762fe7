// The Nautilus module loaded through its module entry points (this program is built as
// "kivosyncshell-testhost", a host the extension admits), with a test object implementing
// NautilusFileInfo: the emblem of each state the client program answers, an update that never
// waits on the pipe on the calling (Nautilus) thread, an answer without emblem when the pipe
// hangs, and a cancelled update that completes nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

extern "C" {
#include <nautilus-extension.h>
}

#include "app/core/badge_engine_util.h"
#include "app/core/ipc_pipe_name.h"
#include "app/core/ipc_request.h"
#include "app/core/ipc_server.h"
#include "ostrel/iomanager_iocp.h"
#include "peers/scoped_env.h"
#include "shell/IPCClient.h"
#include "shell_host_util.h"
#include "tests/shell/nautilus_fakes.h"

namespace {

using namespace shelltest;

struct Completions
{
    std::map<NautilusOperationHandle *, NautilusOperationResult> done;
};

void onComplete(NautilusInfoProvider *, NautilusOperationHandle *handle,
                NautilusOperationResult result, gpointer data)
{
    static_cast<Completions *>(data)->done[handle] = result;
}

class NautilusModuleTest : public ::testing::Test
{
protected:
    NautilusModuleTest()
        : temp("kivo-nautilus-%%%%-%%%%"),
          dir(temp.dir),
          registry("KIVOSYNC_REGISTRY_USER", (dir / "reg").string()),
          folder((dir / "Sync").string()),
          pipeName(makeIpcPipeName(u"kivosync"))
    {
        boost::filesystem::create_directories(folder);
        setDword(u"ShellStatusBadges", 1);
        setString(u"Folder", folder);
    }
    ~NautilusModuleTest() override
    {
        if (provider)
            g_object_unref(provider);
        if (shutdown)
            shutdown();
        if (server)
            server->stop();
        if (io)
            io->stop();
    }

    // The client program's pipe, answering from a table.
    void serve(const std::map<std::string, int> &table)
    {
        io.reset(new Ostrel::IOManager(1, false));
        server = badgetest::startStatusServer(
            io,
            [table](const std::string &path, bool, int &out) {
                auto it = table.find(path);
                out = it == table.end() ? Sync::ITEM_NOT_TRACKED : it->second;
                return true;
            },
            pipeName);
    }

    void loadModule()
    {
        void *module = ::dlopen(KIVO_NAUTILUS_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(module) << ::dlerror();
        auto initialize = reinterpret_cast<void (*)(GTypeModule *)>(
            ::dlsym(module, "nautilus_module_initialize"));
        auto listTypes = reinterpret_cast<void (*)(const GType **, int *)>(
            ::dlsym(module, "nautilus_module_list_types"));
        shutdown = reinterpret_cast<void (*)()>(::dlsym(module, "nautilus_module_shutdown"));
        ASSERT_TRUE(initialize && listTypes && shutdown);
        GTypeModule *typeModule = G_TYPE_MODULE(g_object_new(test_module_get_type(), nullptr));
        g_type_module_use(typeModule);
        initialize(typeModule);
        const GType *types = nullptr;
        int count = 0;
        listTypes(&types, &count);
        ASSERT_EQ(1, count);
        ASSERT_TRUE(g_type_is_a(types[0], NAUTILUS_TYPE_INFO_PROVIDER));
        provider = NAUTILUS_INFO_PROVIDER(g_object_new(types[0], nullptr));
    }

    TestFile *file(const std::string &path, bool directory = false)
    {
        TestFile *f = static_cast<TestFile *>(g_object_new(test_file_get_type(), nullptr));
        f->path = g_strdup(path.c_str());
        f->directory = directory;
        return f;
    }

    // Asks about the file; returns the operation's first result (and its handle).
    NautilusOperationResult update(TestFile *f, NautilusOperationHandle **handle)
    {
        GClosure *closure = g_cclosure_new(G_CALLBACK(onComplete), &completions, nullptr);
        g_closure_set_marshal(closure, g_cclosure_marshal_generic);
        g_closure_ref(closure);
        g_closure_sink(closure);
        *handle = nullptr;
        NautilusOperationResult r =
            nautilus_info_provider_update_file_info(provider, NAUTILUS_FILE_INFO(f), closure, handle);
        g_closure_unref(closure);
        return r;
    }

    // Runs Nautilus's main loop until count updates completed, at most timeoutMs.
    bool runUntil(size_t count, int timeoutMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (completions.done.size() < count && std::chrono::steady_clock::now() < until)
            g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
        return completions.done.size() >= count;
    }

    badgetest::TempRuntime temp;
    boost::filesystem::path dir;
    kivotest::ScopedEnv registry;
    std::string folder;
    std::u16string pipeName;
    boost::shared_ptr<Ostrel::IOManager> io;
    Sync::IPCServer::ptr server;
    NautilusInfoProvider *provider = nullptr;
    void (*shutdown)() = nullptr;
    Completions completions;
};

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

    std::vector<TestFile *> files;
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        files.push_back(file(folder + "/f" + std::to_string(i)));
        NautilusOperationHandle *h;
        EXPECT_EQ(NAUTILUS_OPERATION_IN_PROGRESS, update(files.back(), &h));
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

}  // namespace
