#pragma once
// The engine's calls into components that other modules build (the storage connector and client,
// the host authorization, the local configuration, the transfer queues, the remote synchroniser),
// gathered in one place. A component whose sources are not in the tree cannot have been created,
// so its calls answer as for an absent component; sync_engine_links.cpp says which are present.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "sync/transfer/fast_lookup_queue.h"

namespace Ostrel {
class IOManager;
class Stream;
}  // namespace Ostrel

namespace Sync {

class ConnectionManager;
class Credentials;
class FileQueue;
class HostAuthorization;
class Metrics;
class RemoteSynchronizer;
class VandrilClientEx;
class VandrilConnector;
struct ContainerContext;

// --- Storage connector and client -------------------------------------------------------------------
// A connector whose host is chosen from the one the account service names (namedHost).
boost::shared_ptr<VandrilConnector> createConnector(boost::shared_ptr<ConnectionManager> manager,
                                                    const Credentials *credentials,
                                                    boost::shared_ptr<ContainerContext> context,
                                                    const std::string &namedHost);
// The connector's client on its own request-broker options.
boost::shared_ptr<VandrilClientEx> createStorageClient(VandrilConnector &connector);
// Puts a stream under name in the container (no metadata).
void putStorageObject(VandrilClientEx &client, const std::string &name,
                      boost::shared_ptr<Ostrel::Stream> stream);

// --- Quota -------------------------------------------------------------------------------------------
class QuotaUsed;
// QuotaUsed::update; errors of the query reach the caller.
void updateQuotaUsed(QuotaUsed &quota, VandrilClientEx &client);

// --- Host authorization -----------------------------------------------------------------------------
boost::shared_ptr<HostAuthorization> createHostAuthorization(bool syncMode);
void hostAuthorizationSetIOManager(HostAuthorization &hosts,
                                   boost::shared_ptr<Ostrel::IOManager> ioManager);
void hostAuthorizationSetClient(HostAuthorization &hosts, boost::shared_ptr<VandrilClientEx> client);
// Reads the list, then registers the name: true when it was new.
bool hostAuthorizationRegister(HostAuthorization &hosts, const std::string &machineName);

// --- Transfer queues ----------------------------------------------------------------------------------
void applyBandwidthCap(const boost::shared_ptr<FileQueue> &queue, std::uint32_t bitsPerSecond);
// remote queued or running (with recursive, also anything below it), for uploads or downloads.
bool queueIsTransferring(FileQueue &queue, bool uploads, const std::string &remote,
                         bool recursive);
bool queueIsRetrying(FileQueue &queue, bool uploads, const std::string &remote);
bool queueRetryNow(FileQueue &queue, bool uploads, const std::string &remote);
bool queueHasPendingRetries(FileQueue &queue);
bool queueUploadsEmpty(FileQueue &queue);
void queueCounts(FileQueue &queue, TransferCounts &counts);

// --- Remote synchroniser ------------------------------------------------------------------------------
void remoteSetMetrics(RemoteSynchronizer &remote, const boost::shared_ptr<Metrics> &metrics);
void remoteReconnect(RemoteSynchronizer &remote);
void remoteRequestQuery(RemoteSynchronizer &remote);

}  // namespace Sync
