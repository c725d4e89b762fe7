#pragma once
// The ground of the badge tests: a real engine syncing a folder against the stand-in, and the
// client program's status pipe server answering from it on an I/O manager of its own, in a
// private runtime folder and registry. Header only: the extension's tests use it too.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "app/core/ipc_pipe_name.h"
#include "app/core/ipc_request.h"
#include "app/core/ipc_server.h"
#include "app/core/status_pipe_client_util.h"
#include "ostrel/iomanager_iocp.h"
#include "peers/runtime_dir.h"
#include "peers/scoped_env.h"
#include "platform/namedpipe.h"
#include "sync/core/engine_fixture.h"

namespace badgetest {

// Waits (bounded) until cond holds.
template <class Cond>
bool waitUntil(Cond cond, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// The socket path of a pipe name (the runtime folder made when missing).
inline std::string socketPath(const std::u16string &pipeName)
{
    std::string path;
    platform::DWORD error = 0;
    if (!platform::namedPipePath(pipeName.c_str(), path, error))
        throw std::runtime_error("no pipe path, error " + std::to_string(error));
    return path;
}

// A private temporary folder (dir), and the pipes' runtime folder (run) that XDG_RUNTIME_DIR names,
// both gone with the object.
class TempRuntime
{
public:
    explicit TempRuntime(const std::string &pattern)
        : dir(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(pattern))
    {
        boost::filesystem::create_directories(dir);
    }
    ~TempRuntime()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
    const boost::filesystem::path dir;
    const kivotest::ScopedRuntimeDir run;
};

// A client program that takes connections on the pipe and never answers.
class HungServer
{
public:
    explicit HungServer(const std::string &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a;
        if (!platform::fillSocketAddress(path, a))
            throw std::runtime_error(platform::socketPathTooLong(path));
        ::unlink(path.c_str());
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0)
            throw std::runtime_error("cannot listen on " + path);
        m_path = path;
    }
    ~HungServer()
    {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }

private:
    int m_fd;
    std::string m_path;
};

// The client program's status pipe server on the I/O manager, answering from status; returns
// once its pipe exists.
inline Sync::IPCServer::ptr startStatusServer(const boost::shared_ptr<Ostrel::IOManager> &io,
                                              const ItemStatusSource &status,
                                              const std::u16string &pipeName)
{
    Sync::IPCServer::ptr server(new Sync::IPCServer(
        io, [status](const boost::shared_ptr<Ostrel::Stream> &s) { handleIpcConnection(s, status); },
        pipeName));
    server->start();
    const std::string path = socketPath(pipeName);
    if (!waitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, 10000))
        throw std::runtime_error("the status pipe never appeared");
    return server;
}

class BadgeEngineTest : public enginetest::EngineTest
{
protected:
    BadgeEngineTest()
        : registryUser("KIVOSYNC_REGISTRY_USER", (dir / "reg-user").string()),
          registryMachine("KIVOSYNC_REGISTRY_MACHINE", (dir / "reg-machine").string()),
          folder((dir / "folder").string()),
          pipeName(makeIpcPipeName(u"kivosync"))
    {
        // Local edits settle quickly, so that a test sees them synced within seconds.
        side.setting("zosync.quiescetime", "300");
    }
    ~BadgeEngineTest() override
    {
        stopServer();
        std::lock_guard<std::mutex> lock(m_engineMutex);
        m_servedEngine.reset();
    }

    // The engine, signed in and running on the folder.
    void startEngine()
    {
        account(true);
        enginetest::Recorder recorder;
        makeEngine(true);
        engine->setLocalSyncFolder(folder);
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
            << side.logText();
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::RUNNING))
            << side.logText();
        serveEngine(engine);
    }

    // What the pipe server answers from (an empty pointer: no engine yet).
    void serveEngine(const Sync::ISyncEngine::ptr &e)
    {
        std::lock_guard<std::mutex> lock(m_engineMutex);
        m_servedEngine = e;
    }

    void startServer()
    {
        io.reset(new Ostrel::IOManager(1, false));
        server = startStatusServer(io,
                                   engineStatusSource([this] {
                                       std::lock_guard<std::mutex> lock(m_engineMutex);
                                       return m_servedEngine;
                                   }),
                                   pipeName);
    }

    void stopServer()
    {
        if (server)
            server->stop();
        if (io)
            io->stop();
        server.reset();
        io.reset();
    }

    // A file written into the folder and waited for until the engine has it up to date.
    std::string syncedFile(const std::string &name, const std::string &content)
    {
        const std::string path = folder + "/" + name;
        writeFile(path, content);
        EXPECT_TRUE(waitUntil(
            [&] { return engine->getItemStatus(path, false) == Sync::ITEM_UP_TO_DATE; }, 60000))
            << path << " never came up to date: " << side.logText();
        return path;
    }

    const kivotest::ScopedRuntimeDir runtime;
    kivotest::ScopedEnv registryUser, registryMachine;
    std::string folder;
    std::u16string pipeName;
    boost::shared_ptr<Ostrel::IOManager> io;
    Sync::IPCServer::ptr server;

private:
    std::mutex m_engineMutex;
    Sync::ISyncEngine::ptr m_servedEngine;
};

}  // namespace badgetest
