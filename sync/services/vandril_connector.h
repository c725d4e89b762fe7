#pragma once
// The engine's factory of storage clients: picks the storage host and builds the broker chain every
// storage request goes through (connection manager, bearer token, version check).
#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/http/broker.h"
#include "sync/services/container_context.h"
#include "sync/services/vandril_client_ex.h"

namespace Sync {

class ConnectionManager;
class Credentials;

// Refuses answers from a storage service older than "zosync.minvandrilver": the Server header's
// "vandril" (or "plovath") product is checked once per host and version seen; redirects pass
// unchecked. A verdict of "unsupported" raises UnsupportedVandrilVersion for every later answer
// until a different host or version clears it. The remembered host, version and verdict may be
// read and written from several threads (each under the lock, the verdict atomic).
class VersionBroker : public Ostrel::HTTP::RequestBrokerFilter
{
public:
    explicit VersionBroker(Ostrel::HTTP::RequestBroker::ptr parent);

    boost::shared_ptr<Ostrel::HTTP::ClientRequest>
    request(Ostrel::HTTP::Request &requestHeaders, bool forceNewConnection = false,
            BodyCallback bodyDg = BodyCallback()) override;

    bool supported() const { return m_supported.load(); }

private:
    std::mutex m_mutex;
    std::string m_host;
    std::string m_version;
    std::atomic<bool> m_supported{true};
};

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

    // Whether selectHost has taken a host from the account service in this process.
    static bool hostUpdated();
    // Forgets that (for tests that run several bootstraps in one process).
    static void resetHostUpdated();

private:
    boost::shared_ptr<ConnectionManager> m_connectionManager;
    const Credentials *m_credentials;
    ContainerContext::ptr m_context;
};

}  // namespace Sync
