#pragma once
// The remote synchroniser as the engine, the queues, the local synchroniser and the console see
// it: applies the service's changes to the sync folder through the receive queue.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "sync/core/runnable.h"

namespace Kelvane {
struct NamedObject;
}

namespace Sync {

class FileQueue;
class Metrics;
class RecvJob;
class RemoteChangeDetector;

class RemoteSynchronizer : public Runnable
{
public:
    typedef boost::shared_ptr<RemoteSynchronizer> ptr;

    // Clears the old queue's download-completion callback, keeps the new queue and installs
    // onReceiveComplete on it.
    void setFileQueue(const boost::shared_ptr<FileQueue> &queue);
    void setMetrics(const boost::shared_ptr<Metrics> &metrics);
    // The engine's batch-complete callback after a download batch: the listing position is saved
    // when the receive queue is idle.
    void onAllDownloadsComplete();
    // The receive queue's completion callback: decodes, places and records the download.
    void onReceiveComplete(const boost::shared_ptr<RecvJob> &job);
    // The local synchroniser's conflict-download callback: the server's newest version of the
    // listed object goes to its local path.
    void downloadConflictVersion(const Kelvane::NamedObject &object);
    void requestDownload(const Kelvane::NamedObject &object, const std::string &localPath);
    void onRemoteDelete(const std::string &localPath);
    void cleanDeleteCache();
    bool isCancelled() const;
    boost::shared_ptr<RemoteChangeDetector> remoteChangeDetector();

protected:
    RemoteSynchronizer() {}
};

}  // namespace Sync
