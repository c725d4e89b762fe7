#pragma once
// What the job tests share: the TLS stand-in with a storage client of container 1 (the engine-core
// storage side), a private folder for local files, the download cache and temporary files, a
// snapshot as resume store, a worker pool for upload preparation, and the contexts the queues would
// lend the jobs.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>

#include "kelvane/namedobject.h"
#include "kelvane/objectversion.h"
#include "ostrel/workerpool.h"
#include "sync/core/engine_side_util.h"
#include "sync/db/snapshot.h"
#include "sync/db_util.h"
#include "sync/services/fs_utils.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/send_job.h"

namespace jobtest {

// Bytes that do not compress and repeat nowhere: a fixed seed gives the same bytes every run.
inline std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(&out[i], &v, 8);
    }
    for (; i < n; ++i)
        out[i] = static_cast<char>(gen());
    return out;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

class JobSide : public kivotest::StorageSide
{
public:
    explicit JobSide(const std::vector<std::string> &loggers = {"zosync:transfer_job"})
        : kivotest::StorageSide(loggers), pool(new Ostrel::WorkerPool(1, false))
    {
        ::mkdir(local("").c_str(), 0700);
        ::mkdir((dir / "tmp").c_str(), 0700);
        setting("ostrel.tempdir", dir / "tmp");
        snapshot = Sync::createSnapshot(dir / "state.dat", "user", [] {});
        resumeStore = boost::dynamic_pointer_cast<Sync::ResumeData>(snapshot);
        if (!resumeStore)
            throw std::runtime_error("the snapshot keeps no resume data");
        storage = client();
    }
    ~JobSide()
    {
        storage.reset();
        pool->stop();
    }

    std::string local(const std::string &name) const { return dir / ("files/" + name); }
    std::string cache() const { return dir / "cache"; }

    Sync::PerformSendContext sendContext()
    {
        Sync::PerformSendContext c;
        c.workerPool = pool;
        c.storageClient = storage;
        c.resumeStore = resumeStore;
        c.isCancelled = [this] { return cancelled.load(); };
        return c;
    }

    Sync::PerformRecvContext recvContext()
    {
        Sync::PerformRecvContext c;
        c.storageClient = storage;
        c.resumeStore = resumeStore;
        c.downloadCachePath = cache();
        c.isCancelled = [this] { return cancelled.load(); };
        c.onRecvComplete = [this](const Sync::RecvJob::ptr &) { ++completions; };
        return c;
    }

    // A send job for a local file as the local synchroniser makes it, validated.
    Sync::SendJob::ptr fileJob(const std::string &name, const std::string &remote)
    {
        Sync::StatBuf st;
        if (Sync::statPath(local(name), st) != 0)
            throw std::runtime_error("no local file " + name);
        Sync::SendJob::ptr job = Sync::SendJob::create(&st, local(name), remote);
        if (!job->validate())
            throw std::runtime_error("cannot validate " + name);
        return job;
    }

    // Runs a send job on a fiber, as a transfer fiber of the send queue would.
    void send(const Sync::SendJob::ptr &job)
    {
        Sync::PerformSendContext c = sendContext();
        run([&] { job->performJob(c); }, 240000);
    }

    // The newest version of a server file as a listing gives it (object id, credential, metadata).
    Kelvane::ObjectVersion newest(const std::string &remote)
    {
        Kelvane::ObjectVersion found;
        bool seen = false;
        run([&] {
            Kelvane::VandrilClient::ListOptions o;
            o.FullPath.insert(remote);
            o.Recurse = true;
            o.IncludeObjectId = true;
            o.IncludeMetadata = true;
            o.IncludeVersions = true;
            storage->list(o, [&](const Kelvane::NamedObject &object) {
                if (object.fullpath != remote)
                    return;
                for (const Kelvane::ObjectVersion &v : object.versions) {
                    if (!seen || v.stime > found.stime)
                        found = v;
                    seen = true;
                }
            });
        });
        if (!seen)
            throw std::runtime_error("not listed: " + remote);
        return found;
    }

    // A receive job for the newest version of a server file; the expected SHA-1 decoded as the
    // remote synchroniser decodes it.
    Sync::RecvJob::ptr recvJob(const std::string &remote, const std::string &dest,
                               std::int32_t method)
    {
        Kelvane::ObjectVersion v = newest(remote);
        std::string sha1;
        auto it = v.metadata.find("en2_pt_sha1");
        if (it != v.metadata.end())
            sha1 = storage->decodePlaintextHash(remote, it->second, true, std::string());
        Sync::RecvJob::ptr job = Sync::RecvJob::createRecvJob(v, dest, remote, method, sha1);
        // The engine names a version by its storage time, which the service also gives as the
        // version id; the stand-in numbers its versions instead, so reads name that number.
        job->stime = std::stoll(v.versionId);
        return job;
    }

    // Runs a receive job, then decodes and checks it; true when the plaintext is ready.
    bool receive(const Sync::RecvJob::ptr &job, const std::string &basePath = std::string())
    {
        Sync::PerformRecvContext c = recvContext();
        bool ok = false;
        run(
            [&] {
                job->performJob(c);
                if (job->state.load() == Sync::TransferJob::COMPLETE)
                    ok = job->complete(c.isCancelled, credentialsRecord, cache(), basePath);
            },
            240000);
        return ok;
    }

    synctest::TempDir dir;
    boost::shared_ptr<Ostrel::WorkerPool> pool;
    Sync::Snapshot::ptr snapshot;
    boost::shared_ptr<Sync::ResumeData> resumeStore;
    Sync::VandrilClientEx::ptr storage;
    std::atomic<bool> cancelled{false};
    std::atomic<int> completions{0};
};

}  // namespace jobtest
