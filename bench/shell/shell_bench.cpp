// Badge queries per second for 10,000 paths through the extension (the three handlers of a file
// manager, the pipe client, the client program's pipe server and its request handler) against a
// bare request/answer loop over the same socket type (a blocking SEQPACKET client and server doing
// nothing else), in the same run; and a Nautilus folder of 10,000 items badged through the
// Nautilus module. The program is built as "kivosyncshell-testhost", a host the extension serves.
//
// The pipe server answers from a table standing in for the engine, so that what is measured is the
// extension and the pipe, not the engine's lookup.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "app/core/ipc_pipe_name.h"
#include "app/core/ipc_request.h"
#include "app/core/ipc_server.h"
#include "ostrel/iomanager_iocp.h"
#include "platform/namedpipe.h"
#include "platform/registry.h"
#include "shell/Guids.h"
#include "shell/com.h"
#include "tests/shell/nautilus_fakes.h"

using namespace kivoshell;

namespace {

const int kPaths = 10000;

// The environment of one run: private runtime folder and registry, badges on for the folder.
struct World
{
    boost::filesystem::path dir;
    std::string folder;
    std::vector<std::u16string> paths;
    std::u16string pipeName;
    // The order matters: the runtime folder and registry variables are set first, then the key is
    // written and the pipe name made, so both steps run with the private settings in place.
    World()
    {
        dir = boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("kivo-shellbench-%%%%-%%%%");
        // The mode of a new folder depends on the umask, so it is set explicitly afterwards; the
        // XDG rules ask for 0700 on a runtime folder.
        boost::filesystem::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("KIVOSYNC_REGISTRY_USER", (dir / "reg").c_str(), 1);
        folder = (dir / "Sync").string();
        platform::HKEY key = nullptr;
        platform::RegCreateKeyExW(platform::HKEY_CURRENT_USER, u"SOFTWARE\\kivosync", 0, nullptr, 0,
                                  platform::KEY_ALL_ACCESS, nullptr, &key, nullptr);
        platform::DWORD on = 1;
        platform::RegSetValueExW(key, u"ShellStatusBadges", 0, platform::REG_DWORD,
                                 reinterpret_cast<const platform::BYTE *>(&on), 4);
        std::u16string f(folder.begin(), folder.end());
        // The size is in bytes and includes the closing null: a folder name of 20 characters is
        // stored as (20 + 1) * 2 = 42 bytes.
        platform::RegSetValueExW(key, u"Folder", 0, platform::REG_SZ,
                                 reinterpret_cast<const platform::BYTE *>(f.c_str()),
                                 static_cast<platform::DWORD>((f.size() + 1) * 2));
        platform::RegCloseKey(key);
        for (int i = 0; i < kPaths; ++i) {
            // These are only names, from file-0.txt to file-9999.txt; no such files are created
            // here.
            std::string p = folder + "/docs/file-" + std::to_string(i) + ".txt";
            paths.emplace_back(p.begin(), p.end());
        }
        pipeName = makeIpcPipeName(u"kivosync");
    }
    ~World()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
    std::string socketPath() const
    {
        std::string path;
        platform::DWORD error;
        platform::namedPipePath(pipeName.c_str(), path, error);
        return path;
    }
};

World &world()
{
    // Built by the first caller and kept for the rest of the process, so every benchmark sees the
    // same folder, paths and pipe name.
    static World *w = new World();
    return *w;
}

// The client program's pipe server, answering every item as up to date.
struct Server
{
    boost::shared_ptr<Ostrel::IOManager> io{new Ostrel::IOManager(1, false)};
    Sync::IPCServer::ptr server;
    Server()
    {
        // The answer does not depend on the path. The handler below captures this source by value,
        // because it is a local of the constructor while the handler is used after the constructor
        // has returned.
        ItemStatusSource status = [](const std::string &, bool, int &out) {
            out = 1;
            return true;
        };
        server.reset(new Sync::IPCServer(
            io, [status](const boost::shared_ptr<Ostrel::Stream> &s) { handleIpcConnection(s, status); },
            world().pipeName));
        server->start();
        const std::string path = world().socketPath();
        // Waits for the socket file to appear, so that the first query does not run ahead of the
        // server. The wait is bounded at 1000 steps of 5 ms, about 5 seconds.
        for (int i = 0; i < 1000 && ::access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

// One for the whole run, as the extension keeps one connection to it.
Server &server()
{
    static Server *s = new Server();
    return *s;
}

struct Extension
{
    IShellIconOverlayIdentifier *handler[3] = {nullptr, nullptr, nullptr};
    Extension()
    {
        // RTLD_NOW resolves every function at load time, so an unresolved one is reported here and
        // not in the middle of a measurement. The library stays loaded, since the handlers run
        // code inside it.
        void *library = ::dlopen(KIVO_SHELL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
            std::exit(2);
        }
        auto get = reinterpret_cast<DllGetClassObjectFn>(::dlsym(library, "DllGetClassObject"));
        for (int type = 0; type < 3; ++type) {
            IClassFactory *factory = nullptr;
            void *object = nullptr;
            // Two steps as in COM: the class object for this overlay type, then a handler made by
            // it. The second runs only if the first succeeded. The factory is released either way,
            // while the handler keeps its own reference for the whole run.
            if (get(kBuiltInOverlayClsids[type], IID_IClassFactory,
                    reinterpret_cast<void **>(&factory)) == S_OK &&
                factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier, &object) == S_OK)
                handler[type] = static_cast<IShellIconOverlayIdentifier *>(object);
            if (factory)
                factory->Release();
            if (!handler[type]) {
                std::fprintf(stderr, "no handler of type %d\n", type);
                std::exit(2);
            }
        }
    }
};

// Items per second: each item asked of the three handlers, as a file manager asks them.
void BM_ExtensionBadges(benchmark::State &state)
{
    World &w = world();
    server();
    // Loaded only after world() and server() have run, so the extension starts with the private
    // environment set and the pipe server started.
    static Extension extension;
    long long claimed = 0;
    for (auto _ : state) {
        for (const std::u16string &p : w.paths)
            for (IShellIconOverlayIdentifier *h : extension.handler)
                claimed += h->IsMemberOf(p.c_str(), FILE_ATTRIBUTE_NORMAL) == S_OK;
    }
    // Exactly one of the three handlers is expected to claim an item: one iteration makes 30,000
    // calls and should count 10,000 claims, so two iterations should give 20,000.
    if (claimed != static_cast<long long>(state.iterations()) * kPaths)
        state.SkipWithError("not every item got its badge");
    // Counts paths, not handler calls, so the rate compares with one request per path in the bare
    // loop.
    state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_ExtensionBadges)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same requests and answers, nothing else: a blocking client and a blocking server thread.
void BM_BareRequestAnswer(benchmark::State &state)
{
    World &w = world();
    const std::string path = w.socketPath() + "-bare";
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    if (!platform::fillSocketAddress(path, a)) {
        ::close(listener);
        state.SkipWithError(platform::socketPathTooLong(path).c_str());
        return;
    }
    ::unlink(path.c_str());
    // The socket listens before the thread and the client exist, so the connect below can queue in
    // the backlog even if the thread has not reached accept yet.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    // SEQPACKET keeps message boundaries, so one recv takes one request and no framing is needed.
    // The loop ends when recv returns 0 after the client has closed its end.
    std::thread server([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        char buffer[1024];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0)
            ::send(fd, "Y", 1, MSG_NOSIGNAL);
        ::close(fd);
    });
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    std::vector<std::string> requests;
    // Built before the timed loop, so that only the exchange is measured. The closing zero byte is
    // added as a string of length one, because appending the literal "\0" would add nothing.
    for (const std::u16string &p : w.paths)
        requests.push_back("F\\" + std::string(p.begin(), p.end()) + "?" + std::string(1, '\0'));
    long long answered = 0;
    for (auto _ : state) {
        for (const std::string &r : requests) {
            char reply[32];
            ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
            // Only a reply of exactly one byte counts, which is what the server thread sends.
            answered += ::recv(fd, reply, sizeof reply, 0) == 1;
        }
    }
    ::close(fd);
    // The client end has to be closed before this join: the server thread leaves its recv loop
    // only when the connection ends, so joining first would block forever.
    server.join();
    ::close(listener);
    ::unlink(path.c_str());
    if (answered != static_cast<long long>(state.iterations()) * kPaths)
        state.SkipWithError("not every request was answered");
    state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_BareRequestAnswer)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Completed
{
    int count = 0;
};

void onComplete(NautilusInfoProvider *, NautilusOperationHandle *, NautilusOperationResult,
                gpointer data)
{
    // The closure carries the address of the counter of the current iteration, which is a local
    // there. That iteration therefore has to wait for all its calls before it ends.
    ++static_cast<Completed *>(data)->count;
}

// A Nautilus folder of 10,000 items: every update asked, and the main loop run until each has its
// emblem. The time of one iteration is the time to badge the folder.
void BM_NautilusFolder(benchmark::State &state)
{
    World &w = world();
    server();
    // The module is loaded and its types registered once, outside the timed loop. The type module
    // is put in use before initialize registers types with it, and the types are listed only after
    // that; the first one listed serves as the provider.
    static NautilusInfoProvider *provider = [] {
        void *module = ::dlopen(KIVO_NAUTILUS_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
            std::exit(2);
        }
        auto initialize = reinterpret_cast<void (*)(GTypeModule *)>(
            ::dlsym(module, "nautilus_module_initialize"));
        auto listTypes = reinterpret_cast<void (*)(const GType **, int *)>(
            ::dlsym(module, "nautilus_module_list_types"));
        GTypeModule *typeModule = G_TYPE_MODULE(g_object_new(test_module_get_type(), nullptr));
        g_type_module_use(typeModule);
        initialize(typeModule);
        const GType *types;
        int count;
        listTypes(&types, &count);
        return NAUTILUS_INFO_PROVIDER(g_object_new(types[0], nullptr));
    }();
    std::vector<TestFile *> files;
    for (const std::u16string &p : w.paths) {
        TestFile *f = static_cast<TestFile *>(g_object_new(test_file_get_type(), nullptr));
        // The file gets its own copy of the path, since the temporary string is gone at the end of
        // the statement.
        f->path = g_strdup(std::string(p.begin(), p.end()).c_str());
        files.push_back(f);
    }
    bool allBadged = true;
    for (auto _ : state) {
        Completed completed;
        GClosure *closure = g_cclosure_new(G_CALLBACK(onComplete), &completed, nullptr);
        // A closure made by g_cclosure_new has no marshaller, and this one is not connected to a
        // signal that would supply it, so one must be set before the closure can be invoked.
        g_closure_set_marshal(closure, g_cclosure_marshal_generic);
        // A new closure starts with a floating reference. Taking one and then sinking the floating
        // one leaves exactly one reference owned by this loop, which is dropped after the wait.
        g_closure_ref(closure);
        g_closure_sink(closure);
        for (TestFile *f : files) {
            // Cleared in every round, so that an emblem from the round before cannot pass the
            // check below.
            f->emblems->clear();
            NautilusOperationHandle *handle;
            nautilus_info_provider_update_file_info(provider, NAUTILUS_FILE_INFO(f), closure, &handle);
        }
        // TRUE makes each step sleep until an event is ready, so the wait does not spin. It ends
        // only when the closure has been called 10,000 times, once for each item.
        while (completed.count < kPaths)
            g_main_context_iteration(nullptr, TRUE);
        g_closure_unref(closure);
        // Once false, the flag stays false, so a miss in any round reaches the error after the
        // loop.
        for (TestFile *f : files)
            allBadged = allBadged && f->emblems->count("kivosync-uptodate") == 1;
    }
    for (TestFile *f : files)
        g_object_unref(f);
    if (!allBadged)
        state.SkipWithError("an item got no emblem");
    state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_NautilusFolder)->UseRealTime()->Unit(benchmark::kMillisecond);

class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> perSecond, seconds;
    // Prints the runs as usual, then keeps the medians for main to compare. Plain runs and the
    // other aggregates, such as the mean, are passed over.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end())
                perSecond[run.run_name.function_name] = items->second.value;
            // The key is the bare function name, without the suffix that UseRealTime adds to the
            // printed name, so main can look it up as written in the source. A median of 850 ms is
            // stored as 0.85. The divisor holds because each benchmark here sets its unit to
            // milliseconds.
            seconds[run.run_name.function_name] =
                run.GetAdjustedRealTime() / 1000.0;  // the unit is milliseconds
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    // The machine is shared: every benchmark is repeated, interleaved, and medians compared.
    std::vector<char *> args(argv, argv + argc);
    // Writable arrays, because argv holds plain char pointers. They and the vector must live as
    // long as argv is used, so they are locals of main.
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    // Placed right after the program name and so ahead of the flags given by the user.
    args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark left out by a filter has no entry, and the lookup then yields 0, which skips the
    // comparison and avoids a division by zero. With 45,000/s against 60,000/s the ratio printed
    // is 0.75.
    const double extension = reporter.perSecond["BM_ExtensionBadges"];
    const double bare = reporter.perSecond["BM_BareRequestAnswer"];
    if (extension > 0 && bare > 0)
        std::printf("badge queries through the extension and the pipe: %.0f/s; bare request/answer "
                    "loop: %.0f/s; ratio %.2f (floor 0.50)\n",
                    extension, bare, extension / bare);
    // Uses count, so that a missing benchmark prints no line. The limit and the floor are only
    // printed and do not change the exit code.
    if (reporter.seconds.count("BM_NautilusFolder"))
        std::printf("Nautilus folder of %d items badged in %.3f s (limit 1 s)\n", kPaths,
                    reporter.seconds["BM_NautilusFolder"]);
    benchmark::Shutdown();
    return 0;
}
