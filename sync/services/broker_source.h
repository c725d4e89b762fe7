#pragma once
// Where the account-side clients get their broker chains: a function that builds one chain and
// hands back its connection caches, so that the client can abort the chain's connections when it
// reconnects or closes. The engine's connection manager is the source in the product
// (brokerSource below); tests may hand chains of their own.
#include <functional>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ostrel/http/broker.h"

namespace Sync {

class ConnectionManager;

struct BrokerChain
{
    Ostrel::HTTP::RequestBroker::ptr broker;
    std::vector<Ostrel::HTTP::ConnectionCache::ptr> caches;
};

typedef std::function<BrokerChain()> BrokerSource;

// Chains from the connection manager's current options with its back-off wait as the retry
// function; the manager records each chain on its close signal.
BrokerSource brokerSource(boost::shared_ptr<ConnectionManager> manager);

// Aborts the connections of every cache and empties the list.
void abortConnections(std::vector<Ostrel::HTTP::ConnectionCache::ptr> &caches);

}  // namespace Sync
