// The engine's calls into components of other modules, gathered in one file so the engine's own
// sources need none of their headers.
#include "sync/core/sync_engine_links.h"

#include <stdexcept>

#include "ostrel/streams/stream.h"
#include "sync/transfer/quota.h"

#include "kelvane/metadata.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/services/host_authorization.h"
#include "sync/services/vandril_connector.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/send_queue.h"
#include "sync/core/remote_change_detector.h"
#include "sync/core/remote_sync.h"

namespace Sync {

// --- Storage connector and client -------------------------------------------------------------------

boost::shared_ptr<VandrilConnector> createConnector(boost::shared_ptr<ConnectionManager> manager,
                                                    const Credentials *credentials,
                                                    boost::shared_ptr<ContainerContext> context,
                                                    const std::string &namedHost)
{
    // credentials is handed on as a plain pointer, so nothing in this function extends its
    // lifetime, unlike the manager and the context, which are shared.
    boost::shared_ptr<VandrilConnector> connector(
        new VandrilConnector(manager, credentials, context));
    // The host is selected before the connector is returned, so no caller gets one on which
    // selectHost has not run. If it raises, the shared pointer frees the connector.
    connector->selectHost(namedHost);
    return connector;
}

boost::shared_ptr<VandrilClientEx> createStorageClient(VandrilConnector &connector)
{
    // The options come from the same connector that builds the client, and are requested first
    // because they are an argument of the call.
    return connector.createClient(connector.requestBrokerOptions(), true);
}

void putStorageObject(VandrilClientEx &client, const std::string &name,
                      boost::shared_ptr<Ostrel::Stream> stream)
{
    client.put(name, stream, Kelvane::MetadataMap());
}

// --- Quota -------------------------------------------------------------------------------------------

void updateQuotaUsed(QuotaUsed &quota, VandrilClientEx &client) { quota.update(client); }

// --- Host authorization -----------------------------------------------------------------------------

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
    // The refresh has to come first, as the result tells whether the name was new. If it raises,
    // registerHost is not reached.
    hosts.refresh();
    return hosts.registerHost(machineName);
}

// --- Transfer queues ----------------------------------------------------------------------------------

void applyBandwidthCap(const boost::shared_ptr<FileQueue> &queue, std::uint32_t bitsPerSecond)
{
    // An empty pointer makes this a no-op and the value is not kept here, so a queue created later
    // needs its own call. The other queue functions take a reference, so their callers must check
    // for a missing queue themselves.
    if (queue)
        queue->setBandwidthCap(bitsPerSecond);
}

bool queueIsTransferring(FileQueue &queue, bool uploads, const std::string &remote, bool recursive)
{
    // Only the queue picked by uploads is asked. With uploads true, a path that is merely being
    // downloaded is looked up in the send queue alone; a caller interested in both directions has
    // to call twice.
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
    // The receive queue is asked only when the send queue reports no pending retries.
    return queue.sendQueue()->hasPendingRetries() || queue.recvQueue()->hasPendingRetries();
}

bool queueUploadsEmpty(FileQueue &queue) { return queue.sendQueue()->isEmpty(); }

void queueCounts(FileQueue &queue, TransferCounts &counts)
{
    // Both queues write into the same counts, send first, and nothing is cleared here in between
    // or beforehand.
    queue.sendQueue()->getCounts(counts);
    queue.recvQueue()->getCounts(counts);
}

// --- Remote synchroniser ------------------------------------------------------------------------------

void remoteSetMetrics(RemoteSynchronizer &remote, const boost::shared_ptr<Metrics> &metrics)
{
    remote.setMetrics(metrics);
}

void remoteReconnect(RemoteSynchronizer &remote)
{
    // The local shared pointer keeps the detector alive for the length of the call, even if the
    // synchroniser drops its own meanwhile. Without a detector the reconnect is skipped silently.
    boost::shared_ptr<RemoteChangeDetector> detector = remote.remoteChangeDetector();
    if (detector)
        detector->reconnect();
}

void remoteRequestQuery(RemoteSynchronizer &remote)
{
    // Held and checked as in remoteReconnect: with no detector the request is dropped, not
    // remembered for later.
    boost::shared_ptr<RemoteChangeDetector> detector = remote.remoteChangeDetector();
    if (detector)
        detector->requestQuery();
}

}  // namespace Sync
