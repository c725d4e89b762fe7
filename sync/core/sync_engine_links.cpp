// The engine's calls into components of other modules. Each group below is compiled when the
// module's sources are in the tree (the build defines KIVO_ENGINE_HAS_<module>, see
// sync/CMakeLists.txt); without them the component can never have been created (its constructor
// would not exist either), so the calls answer as the engine answers for an absent component.
#include "sync/core/sync_engine_links.h"

#include <stdexcept>

#include "ostrel/streams/stream.h"
#include "sync/core/quota.h"

#ifdef KIVO_ENGINE_HAS_CONNECTOR
#include "kelvane/metadata.h"
#include "sync/core/vandril_client_ex.h"
#include "sync/services/vandril_connector.h"
#endif

#ifdef KIVO_ENGINE_HAS_HOST_AUTHORIZATION
#include "sync/services/host_authorization.h"
#endif

#ifdef KIVO_ENGINE_HAS_QUEUES
#include "sync/transfer/file_queue.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/send_queue.h"
#endif

#ifdef KIVO_ENGINE_HAS_REMOTE
#include "sync/core/remote_change_detector.h"
#include "sync/core/remote_sync.h"
#endif

namespace Sync {

// --- Storage connector and client -------------------------------------------------------------------

#ifdef KIVO_ENGINE_HAS_CONNECTOR
boost::shared_ptr<VandrilConnector> createConnector(boost::shared_ptr<ConnectionManager> manager,
                                                    const Credentials *credentials,
                                                    boost::shared_ptr<ContainerContext> context,
                                                    const std::string &namedHost)
{
    boost::shared_ptr<VandrilConnector> connector(
        new VandrilConnector(manager, credentials, context));
    connector->selectHost(namedHost);
    return connector;
}

boost::shared_ptr<VandrilClientEx> createStorageClient(VandrilConnector &connector)
{
    return connector.createClient(connector.requestBrokerOptions(), true);
}

void putStorageObject(VandrilClientEx &client, const std::string &name,
                      boost::shared_ptr<Ostrel::Stream> stream)
{
    client.put(name, stream, Kelvane::MetadataMap());
}
#else
boost::shared_ptr<VandrilConnector> createConnector(boost::shared_ptr<ConnectionManager>,
                                                    const Credentials *,
                                                    boost::shared_ptr<ContainerContext>,
                                                    const std::string &)
{
    throw std::runtime_error("This build has no storage-service connector");
}

boost::shared_ptr<VandrilClientEx> createStorageClient(VandrilConnector &)
{
    throw std::runtime_error("This build has no storage-service connector");
}

void putStorageObject(VandrilClientEx &, const std::string &, boost::shared_ptr<Ostrel::Stream>)
{
    throw std::runtime_error("This build has no storage-service client");
}
#endif

// --- Quota -------------------------------------------------------------------------------------------

#if defined(KIVO_ENGINE_HAS_QUOTA) && defined(KIVO_ENGINE_HAS_CONNECTOR)
void updateQuotaUsed(QuotaUsed &quota, VandrilClientEx &client) { quota.update(client); }
#else
void updateQuotaUsed(QuotaUsed &, VandrilClientEx &) {}
#endif

// --- Host authorization -----------------------------------------------------------------------------

#ifdef KIVO_ENGINE_HAS_HOST_AUTHORIZATION
boost::shared_ptr<HostAuthorization> createHostAuthorization(bool syncMode)
{
    return HostAuthorization::create(syncMode);
}

void hostAuthorizationSetIOManager(HostAuthorization &hosts,
                                   boost::shared_ptr<Ostrel::IOManager> ioManager)
{
    hosts.setIOManager(ioManager);
}

void hostAuthorizationSetClient(HostAuthorization &hosts, boost::shared_ptr<VandrilClientEx> client)
{
    hosts.setVandrilClient(client);
}

bool hostAuthorizationRegister(HostAuthorization &hosts, const std::string &machineName)
{
    hosts.refresh();
    return hosts.registerHost(machineName);
}
#else
boost::shared_ptr<HostAuthorization> createHostAuthorization(bool)
{
    return boost::shared_ptr<HostAuthorization>();
}
void hostAuthorizationSetIOManager(HostAuthorization &, boost::shared_ptr<Ostrel::IOManager>) {}
void hostAuthorizationSetClient(HostAuthorization &, boost::shared_ptr<VandrilClientEx>) {}
bool hostAuthorizationRegister(HostAuthorization &, const std::string &) { return false; }
#endif

// --- Transfer queues ----------------------------------------------------------------------------------

#ifdef KIVO_ENGINE_HAS_QUEUES
void applyBandwidthCap(const boost::shared_ptr<FileQueue> &queue, std::uint32_t bitsPerSecond)
{
    if (queue)
        queue->setBandwidthCap(bitsPerSecond);
}

bool queueIsTransferring(FileQueue &queue, bool uploads, const std::string &remote, bool recursive)
{
    return uploads ? queue.sendQueue()->isTransferring(remote, recursive)
                   : queue.recvQueue()->isTransferring(remote, recursive);
}

bool queueIsRetrying(FileQueue &queue, bool uploads, const std::string &remote)
{
    return uploads ? queue.sendQueue()->isRetrying(remote) : queue.recvQueue()->isRetrying(remote);
}

bool queueRetryNow(FileQueue &queue, bool uploads, const std::string &remote)
{
    return uploads ? queue.sendQueue()->retryNow(remote) : queue.recvQueue()->retryNow(remote);
}

bool queueHasPendingRetries(FileQueue &queue)
{
    return queue.sendQueue()->hasPendingRetries() || queue.recvQueue()->hasPendingRetries();
}

bool queueUploadsEmpty(FileQueue &queue) { return queue.sendQueue()->isEmpty(); }

void queueCounts(FileQueue &queue, TransferCounts &counts)
{
    queue.sendQueue()->getCounts(counts);
    queue.recvQueue()->getCounts(counts);
}
#else
void applyBandwidthCap(const boost::shared_ptr<FileQueue> &, std::uint32_t) {}
bool queueIsTransferring(FileQueue &, bool, const std::string &, bool) { return false; }
bool queueIsRetrying(FileQueue &, bool, const std::string &) { return false; }
bool queueRetryNow(FileQueue &, bool, const std::string &) { return false; }
bool queueHasPendingRetries(FileQueue &) { return false; }
bool queueUploadsEmpty(FileQueue &) { return true; }
void queueCounts(FileQueue &, TransferCounts &) {}
#endif

// --- Remote synchroniser ------------------------------------------------------------------------------

#ifdef KIVO_ENGINE_HAS_REMOTE
void remoteSetMetrics(RemoteSynchronizer &remote, const boost::shared_ptr<Metrics> &metrics)
{
    remote.setMetrics(metrics);
}

void remoteReconnect(RemoteSynchronizer &remote)
{
    boost::shared_ptr<RemoteChangeDetector> detector = remote.remoteChangeDetector();
    if (detector)
        detector->reconnect();
}

void remoteRequestQuery(RemoteSynchronizer &remote)
{
    boost::shared_ptr<RemoteChangeDetector> detector = remote.remoteChangeDetector();
    if (detector)
        detector->requestQuery();
}
#else
void remoteSetMetrics(RemoteSynchronizer &, const boost::shared_ptr<Metrics> &) {}
void remoteReconnect(RemoteSynchronizer &) {}
void remoteRequestQuery(RemoteSynchronizer &) {}
#endif

}  // namespace Sync
