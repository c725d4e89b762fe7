/*
 * Builds request broker chains from the connection manager on demand, and cuts their connections
 * off for the client that holds them.
 */
#include "sync/services/broker_source.h"

#include "sync/services/connection_manager.h"

namespace Sync {

BrokerSource brokerSource(boost::shared_ptr<ConnectionManager> manager)
{
    // The captured pointer keeps the manager alive as long as the source; the options are asked
    // for anew for each chain.
    return [manager] {
        Ostrel::HTTP::RequestBrokerOptions options = manager->requestBrokerOptions();
        options.retryDelay = manager->retryDelayFunction();
        BrokerChain chain;
        chain.broker = manager->createRequestBroker(options, &chain.caches);
        return chain;
    };
}

void abortConnections(std::vector<Ostrel::HTTP::ConnectionCache::ptr> &caches)
{
    for (const auto &cache : caches)
        if (cache)
            cache->abortConnections();
    caches.clear();
}

}  // namespace Sync
