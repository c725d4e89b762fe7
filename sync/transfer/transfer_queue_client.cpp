// The transfer queues' storage clients, built through the engine's connector. Kept apart from the
// rest of the queue so that what only needs the queue does not pull in the connector.
#include "sync/services/vandril_connector.h"
#include "sync/transfer/transfer_queue.h"

namespace Sync {

boost::shared_ptr<VandrilClientEx> TransferQueue::createStorageClient(VandrilConnector &connector,
                                                                      bool upload)
{
    Ostrel::HTTP::RequestBrokerOptions options = connector.requestBrokerOptions();
    configureBrokerOptions(options, upload, connector.retryDelayFunction());
    VandrilConnector::ConnectionCacheList caches;
    VandrilClientEx::ptr client = connector.createClient(options, true, &caches);
    if (!caches.empty())
        setConnectionCache(caches.front());
    return client;
}

}  // namespace Sync
