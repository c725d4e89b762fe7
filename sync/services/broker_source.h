#pragma once
// Where the account-side clients get their broker chains: a function that builds one chain and
// hands back its connection cache, so that the client can abort the chain's connections when it
// reconnects or closes. The engine's connection manager is one such source.
#include <functional>
#include <utility>
#include <vector>

#include "ostrel/http/broker.h"

namespace Sync {

typedef std::function<
    std::pair<Ostrel::HTTP::RequestBroker::ptr, Ostrel::HTTP::ConnectionCache::ptr>()>
    BrokerSource;

// Aborts the connections of every cache and empties the list.
inline void abortConnections(std::vector<Ostrel::HTTP::ConnectionCache::ptr> &caches)
{
    for (const auto &cache : caches)
        if (cache)
            cache->abortConnections();
    caches.clear();
}

}  // namespace Sync
