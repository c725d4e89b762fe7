#pragma once
// The engine's factory of storage clients: picks the storage host and builds the broker chain every
// storage request goes through (connection manager, bearer token, version check).
#include <list>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/http/broker.h"
#include "sync/core/container_context.h"
#include "sync/core/vandril_client_ex.h"

namespace Sync {

class ConnectionManager;
class Credentials;

class VandrilConnector
{
public:
    typedef boost::shared_ptr<VandrilConnector> ptr;
    // Receives the connection caches made for a new chain (the transfer queues' throttle share
    // counts their busy connections).
    typedef std::list<boost::shared_ptr<Ostrel::HTTP::ConnectionCache>> ConnectionCacheList;

    // credentials: the engine's, not owned.
    VandrilConnector(boost::shared_ptr<ConnectionManager> connectionManager,
                     const Credentials *credentials, ContainerContext::ptr containerContext);

    // Chooses the storage host ("kivo.vandrilhost") given the one the account service names.
    void selectHost(const std::string &namedHost);
    // The connection manager's options for storage requests, with no retry-delay function and
    // redirects not followed.
    Ostrel::HTTP::RequestBrokerOptions requestBrokerOptions();
    // The connection manager's retry-delay function.
    Ostrel::HTTP::RetryRequestBroker::DelayCallback retryDelayFunction();
    // A new client on a chain built from the options. The options' retry-delay function, when set,
    // goes to the client; else, withRetryDelay, the connection manager's; else none.
    VandrilClientEx::ptr createClient(Ostrel::HTTP::RequestBrokerOptions options,
                                      bool withRetryDelay,
                                      ConnectionCacheList *connectionCaches = nullptr);

    const ContainerContext::ptr &containerContext() const { return m_context; }

private:
    boost::shared_ptr<ConnectionManager> m_connectionManager;
    const Credentials *m_credentials;
    ContainerContext::ptr m_context;
};

}  // namespace Sync
