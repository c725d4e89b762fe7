#pragma once
// The remote synchroniser's ground without the engine: a sync folder and data folders of their own,
// the local configuration, a snapshot, the storage connector on the TLS stand-in, the file queue
// with its download queue, and a record of the notifications posted while a test runs.
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ostrel/string.h"
#include "ostrel/workerpool.h"
#include "peers/scoped_env.h"
#include "remote_fixture.h"
#include "sync/local/local_fs_config.h"
#include "sync/transfer/quota.h"
#include "sync/core/remote_change_detector.h"
#include "sync/core/remote_sync.h"
#include "sync/db/snapshot.h"
#include "sync/db_util.h"
#include "sync/services/connection_manager.h"
#include "sync/services/notifications.h"
#include "sync/services/vandril_connector.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/recv_queue.h"

namespace remotetest {

inline std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::string();
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string &path, const std::string &bytes, std::int64_t mtime = 0)
{
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f)
            throw std::runtime_error("cannot write " + path);
    }
    if (mtime != 0) {
        struct utimbuf times = {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
        ::utime(path.c_str(), &times);
    }
}

inline bool fileExists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

struct Posted
{
    std::uint32_t type;
    std::int32_t code;
    std::string path;
};

// One of the engine's notifications that a test waits for.
class NotificationLog
{
public:
    NotificationLog()
    {
        m_id = Sync::NotificationCenter::instance().addListener(
            [this](const Sync::Notification &n, int) { posted.add(Posted{n.type, n.code, n.path}); },
            Sync::Notification::DOWNLOAD_SUCCESS | Sync::Notification::DOWNLOAD_ERROR |
                Sync::Notification::ACCOUNT_ERROR_PERM);
    }
    ~NotificationLog() { Sync::NotificationCenter::instance().removeListener(m_id); }

    bool has(std::uint32_t type, std::int32_t code, const std::string &path)
    {
        for (const Posted &p : posted.values())
            if (p.type == type && p.code == code && p.path == path)
                return true;
        return false;
    }
    bool waitFor(std::uint32_t type, std::int32_t code, const std::string &path,
                 int timeoutMs = 20000)
    {
        return eventually([&] { return has(type, code, path); }, timeoutMs);
    }

    Recorder<Posted> posted;

private:
    int m_id;
};

class SyncSide : public RemoteFixture
{
public:
    SyncSide()
        : RemoteFixture({"zosync:sync", "zosync:remotechange", "zosync:fullsync", "zosync:recoverysync"}), m_data("XDG_DATA_HOME", dir / "xdg")
    {
        setting("kivo.vandrilhost", m_standIn->uri(true));
        setting("zosync.minvandrilver", "2.0.0");
        setting("zosync.retrydelay", "1000");
        setting("zosync.maxretrydelay", "1000");
        setting("zosync.remotescandelay", "0");
        // The delete cache refuses entries while the disk has less room than this; what the
        // tests see of the cache must not hang on how full the machine's disk is.
        setting("zosync.deletecachediskspace", "1");
        for (const char *name : {"sync", "cache", "tmp", "xdg", "data"})
            ::mkdir((dir / name).c_str(), 0700);
        setting("ostrel.tempdir", dir / "tmp");
        folder = dir / "sync";
        cache = dir / "cache";
        config.reset(new Sync::LocalFSConfig(true));
        config->setLocalSyncFolder(folder);
        snapshot = Sync::createSnapshot(dir / "data/state.dat", "user", [] {});
        credentialsRecord.tokenKey = "tok";
        manager = connectionManager();
        connector = boost::make_shared<Sync::VandrilConnector>(manager, &credentialsRecord, context);
        storage = client();
        pool.reset(new Ostrel::WorkerPool(1, false));
        fileQueue = boost::make_shared<Sync::FileQueue>(
            ioPtr(), pool, snapshot,
            [this](bool uploads) {
                if (!uploads && sync)
                    sync->onAllDownloadsComplete();
            },
            connector, cache);
        sync = boost::make_shared<Sync::RemoteSynchronizer>(
            ioPtr(), storage, connector, snapshot, config.get(), &quota, &machine,
            withDeleteCache ? dir / "data/deletecache" : std::string(), &cache,
            [](int) {}, [] {}, true);
        sync->setFileQueue(fileQueue);
        run([this] { fileQueue->run(); });
    }

    ~SyncSide()
    {
        try {
            run([this] { sync->cancel(); });
            // A held long poll ends when the container changes.
            control("POST", "object", R"({"container": 1, "path": "/elsewhere/wake-up", "size": 1})");
            run([this] { sync->stop(); });
            run([this] { fileQueue->stop(); });
        } catch (...) {
        }
        sync.reset();
        fileQueue.reset();
        pool->stop();
        Sync::VandrilConnector::resetHostUpdated();
    }

    // Starts the synchroniser from the container's ordinal (the catch-up listing first).
    // Returns once the long poll is held, so that later changes wake it.
    void start(std::int64_t ordinal = 0)
    {
        const int polls = requestsTo("/events/1");
        context->monotonicOrdinal = ordinal;
        run([this] { sync->run(); });
        if (!eventually([&] { return requestsTo("/events/1") > polls; }))
            throw std::runtime_error("no long poll");
    }

    std::string local(const std::string &name) const { return folder + "/" + name; }

    // Another device stores a file; returns the version's JSON.
    std::string storeRemote(const std::string &name, const std::string &content,
                            const std::string &metadata = std::string(), std::int64_t mtime = 0)
    {
        std::string meta = "\"zosync.hosts\": \"other-machine\", \"en2_pt_sha1\": \"" +
                           storage->encodePlaintextHash("/sync/1/" + name, Ostrel::sha1(content)) +
                           "\"";
        if (!metadata.empty())
            meta += ", " + metadata;
        std::string spec = "{\"container\": 1, \"path\": \"/sync/1/" + name + "\", \"content_b64\": \"" +
                           base64(content) + "\", \"metadata\": {" + meta + "}";
        if (mtime != 0)
            spec += ", \"mtime\": " + std::to_string(mtime);
        return control("POST", "object", spec + "}");
    }
    std::string makeRemoteDirectory(const std::string &name)
    {
        return control("POST", "object",
                       "{\"container\": 1, \"path\": \"/sync/1/" + name +
                           "\", \"directory\": true, \"metadata\": {\"zosync.hosts\": "
                           "\"other-machine\"}}");
    }
    // This machine's own upload and folder as the service holds them; returns the version's JSON.
    std::string storeOwn(const std::string &name, const std::string &content)
    {
        return control("POST", "object",
                       "{\"container\": 1, \"path\": \"/sync/1/" + name + "\", \"content_b64\": \"" +
                           base64(content) + "\", \"mtime\": " + std::to_string(ownMtime) +
                           ", \"metadata\": {\"zosync.hosts\": \"" + machine + "\"}}");
    }
    std::string makeOwnDirectory(const std::string &name)
    {
        return control("POST", "object",
                       "{\"container\": 1, \"path\": \"/sync/1/" + name +
                           "\", \"directory\": true, \"metadata\": {\"zosync.hosts\": \"" +
                           machine + "\"}}");
    }
    // The row a sync of that upload wrote; on a fiber (inside run), as the store wants.
    void recordOwn(const std::string &name, const std::string &content, std::int64_t stime)
    {
        Sync::Snapshot::FileInfo row;
        row.size = content.size();
        row.mtime = ownMtime;
        row.stime = stime;
        row.originator = machine;
        row.sha1 = Ostrel::sha1(content);
        snapshot->setFile(local(name), &row, false);
    }
    static constexpr std::int64_t ownMtime = 1600000000;

    // metadata: further members of the deletion's metadata object, as JSON.
    std::string deleteRemote(const std::string &name, bool directory = false,
                             const std::string &metadata = std::string())
    {
        return control("POST", "object",
                       "{\"container\": 1, \"path\": \"/sync/1/" + name +
                           "\", \"deleted\": true, \"is_directory\": " +
                           (directory ? "true" : "false") +
                           ", \"metadata\": {\"zosync.hosts\": \"other-machine\"" +
                           (metadata.empty() ? "" : ", " + metadata) + "}}");
    }

    bool localIs(const std::string &name, const std::string &content, int timeoutMs = 20000)
    {
        return eventually([&] { return readFile(local(name)) == content && fileExists(local(name)); },
                          timeoutMs);
    }

    // Snapshot reads, on a fiber as the store wants.
    Sync::Snapshot::FileInfo::ptr row(const std::string &name)
    {
        Sync::Snapshot::FileInfo::ptr out;
        run([&] { out = snapshot->getFile(local(name)); });
        return out;
    }
    // The directory's row: false without one; deleted receives its deletion state (0, 1, 2).
    bool directoryRow(const std::string &name, int *state)
    {
        bool found = false;
        run([&] {
            bool deleted = false;
            found = snapshot->getDirectory(local(name), &deleted, nullptr, state);
        });
        return found;
    }
    std::uint64_t savedMo()
    {
        std::uint64_t mo = 0;
        run([&] { mo = snapshot->getMo(); });
        return mo;
    }

    bool withDeleteCache = true;
    synctest::TempDir dir;
    kivotest::ScopedEnv m_data;
    std::string folder, cache;
    std::string machine = "this-machine";
    std::unique_ptr<Sync::LocalFSConfig> config;
    Sync::Snapshot::ptr snapshot;
    Sync::QuotaUsed quota;
    Sync::ConnectionManager::ptr manager;
    Sync::VandrilConnector::ptr connector;
    Sync::VandrilClientEx::ptr storage;
    boost::shared_ptr<Ostrel::WorkerPool> pool;
    Sync::FileQueue::ptr fileQueue;
    Sync::RemoteSynchronizer::ptr sync;
    NotificationLog notifications;
};

}  // namespace remotetest
