#pragma once
// Ground of the tests of the local synchroniser's upload outcomes and conflicts: the TLS stand-in
// with a storage client of container 1, a sync folder ("files" in the private folder) with its
// snapshot and metrics store, a file queue that is built but not run (so every job it is handed
// stays in its sub-queues, where the test looks), and a synchroniser over all of them whose
// implementation the tests call directly.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ostrel/string.h"
#include "sync/local/local_fs_config.h"
#include "sync/transfer/quota.h"
#include "sync/db/metrics.h"
#include "sync/local/local_sync.h"
#include "sync/local/local_sync_impl.h"
#include "sync/local/pathmapper.h"
#include "sync/services/vandril_connector.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/job_peer_util.h"
#include "sync/transfer/send_queue.h"

namespace Sync {

struct LocalSynchronizerTestAccess
{
    static LocalSynchronizer::Impl &impl(LocalSynchronizer &sync) { return *sync.m_impl; }
};

}  // namespace Sync

namespace localsynctest {

using Sync::SendJob;
using Sync::TransferJob;

struct Options
{
    bool continuous = true;
    bool syncMode = true;
    std::uint32_t mask = Sync::RESUBMIT_CONTINUOUS;
    std::string machine = "PC1";
};

class LocalSyncSide : public jobtest::JobSide
{
public:
    explicit LocalSyncSide(const Options &options = Options())
        : JobSide({"zosync:sync"}), machine(options.machine), config(options.syncMode)
    {
        setting("kivo.vandrilhost", m_standIn->uri(true));
        setting("zosync.minvandrilver", "2.0.0");
        // Jobs handed to the queue stay pending: nothing runs it, and no delay ends.
        setting("zosync.queuedelay", "600000000");
        credentialsRecord.tokenKey = "tok";
        manager = connectionManager();
        connector = boost::make_shared<Sync::VandrilConnector>(manager, &credentialsRecord, context);
        ::mkdir(cache().c_str(), 0700);
        if (options.syncMode)
            config.setLocalSyncFolder(root());
        else
            config.pathMapper().addLocalRoot(root());
        metrics.reset(new Sync::Metrics(dir / "metrics.dat", Sync::SoftwareVersion(1, 0, 0, 1),
                                        machine, -1, snapshot, options.syncMode));
        boost::shared_ptr<Ostrel::TimerManager> timers(&m_io, [](Ostrel::TimerManager *) {});
        queue.reset(new Sync::FileQueue(timers, pool, snapshot, Sync::BatchCompleteCallback(),
                                        connector, cache()));
        boost::shared_ptr<Ostrel::IOManager> io(&m_io, [](Ostrel::IOManager *) {});
        sync.reset(new Sync::LocalSynchronizer(
            io, storage, snapshot, metrics, &config, &quotaUsed, &machine,
            Sync::LocalActivityCallback(),
            [this](Sync::QuotaInfo &info) {
                info = quotaInfo;
                return haveQuotaInfo;
            },
            [] { return true; }, options.continuous, options.syncMode, options.mask));
        sync->setFileQueue(queue);
    }

    ~LocalSyncSide()
    {
        try {
            run([this] {
                if (sync)
                    sync->stop();
                queue->stop();
            });
        } catch (...) {
        }
        sync.reset();
        queue.reset();
        metrics.reset();
        Sync::VandrilConnector::resetHostUpdated();
    }

    decltype(auto) impl() { return Sync::LocalSynchronizerTestAccess::impl(*sync); }
    Sync::SendQueue &sendQueue() { return *queue->sendQueue(); }

    std::string root() const { return dir / "files"; }
    std::string remoteOf(const std::string &localPath)
    {
        return config.pathMapper().localToRemote(localPath);
    }

    // A file upload of files/<name> as the queue hands it back: the local file written, the job
    // made from it with its server path, and the given outcome.
    SendJob::ptr fileUpload(const std::string &name, const std::string &content,
                            TransferJob::State state = TransferJob::COMPLETE,
                            std::int32_t errorCode = 0)
    {
        jobtest::writeFile(local(name), content);
        SendJob::ptr job = fileJob(name, remoteOf(local(name)));
        job->state = state;
        job->errorCode = errorCode;
        return job;
    }
    // A job for a path that need not exist: size -1 is a deletion.
    SendJob::ptr plainJob(const std::string &name, std::int64_t size, bool directory = false)
    {
        SendJob::ptr job(new SendJob);
        job->localPath = local(name);
        job->remotePath = remoteOf(job->localPath);
        job->size = size;
        job->mtime = size < 0 ? 0 : 1700000000;
        job->isDirectory = directory;
        return job;
    }

    // Records the file in the snapshot with a size and an object id (raw bytes).
    void record(const std::string &name, std::uint64_t size, const std::string &objectId = "id")
    {
        Sync::Snapshot::FileInfo row;
        row.size = size;
        row.mtime = 1700000000;
        row.stime = 1700000001;
        row.objectid = objectId;
        snapshot->setFile(local(name), &row);
    }

    // Stores a version of a server file of container 1 with this machine name and object id.
    void storeVersion(const std::string &remote, const std::string &content,
                      const std::string &host, const std::string &objectIdHex = std::string())
    {
        std::string extra = R"(, "metadata": {"zosync.hosts": ")" + host + "\"}";
        if (!objectIdHex.empty())
            extra += R"(, "object_id": ")" + objectIdHex + "\"";
        storeFile(remote, content, extra);
    }
    void storeDeletion(const std::string &remote)
    {
        control("POST", "object",
                R"({"container": 1, "deleted": true, "path": ")" + remote + "\"}");
    }

    // The snapshot record of files/<name>, empty when none.
    Sync::Snapshot::FileInfo::ptr recordOf(const std::string &name)
    {
        return snapshot->getFile(local(name));
    }

    std::string machine;
    Sync::LocalFSConfig config;
    Sync::QuotaUsed quotaUsed;
    Sync::QuotaInfo quotaInfo;
    bool haveQuotaInfo = false;
    Sync::Metrics::ptr metrics;
    Sync::ConnectionManager::ptr manager;
    Sync::VandrilConnector::ptr connector;
    Sync::FileQueue::ptr queue;
    std::unique_ptr<Sync::LocalSynchronizer> sync;
};

// An upload or directory request waiting in the send queue's pending part.
struct Queued
{
    std::string local;
    std::string remote;
    std::int64_t size;
    bool directory;
    std::int64_t parentStime;  // the version the job was decided against; -1 when it names none
};

inline std::vector<Queued> pendingJobs(LocalSyncSide &side)
{
    std::vector<Queued> out;
    side.queue->forEachSendJob(Sync::FileQueue::PENDING,
                               [&out](const boost::weak_ptr<Sync::SendJob> &weak) {
                                   boost::shared_ptr<Sync::SendJob> job = weak.lock();
                                   if (!job)
                                       return true;
                                   std::int64_t parent = -1;
                                   auto it = job->metadata.find("zosync.parent_stime");
                                   if (it != job->metadata.end())
                                       if (const std::uint64_t *v = boost::get<std::uint64_t>(&it->second))
                                           parent = static_cast<std::int64_t>(*v);
                                   out.push_back({job->localPath, job->remotePath,
                                                  job->size.load(), job->isDirectory, parent});
                                   return true;
                               });
    return out;
}

}  // namespace localsynctest
