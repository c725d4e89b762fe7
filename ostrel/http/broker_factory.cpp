// The broker-chain factory.
#include "ostrel/http/broker.h"
#include "ostrel/http/broker_auth.h"
#include "ostrel/iomanager_iocp.h"

namespace Ostrel {
namespace HTTP {

std::pair<RequestBroker::ptr, ConnectionCache::ptr>
createRequestBroker(const RequestBrokerOptions &options)
{
    TimerManager *timerManager = options.timerManager ? options.timerManager : options.ioManager;

    SocketStreamBroker::ptr socketBroker(
        new SocketStreamBroker(options.ioManager, options.scheduler));
    socketBroker->connectTimeout(options.connectTimeout);
    socketBroker->socketHook(options.socketHook);
    StreamBroker::ptr streamBroker = socketBroker;
    if (options.streamBrokerFilter) {
        options.streamBrokerFilter->setParent(socketBroker);
        streamBroker = options.streamBrokerFilter;
    }

    ConnectionCache::ptr cache;
    ConnectionBroker::ptr connectionBroker;
    if (options.useConnectionCache) {
        cache = ConnectionCache::create(streamBroker, timerManager);
        cache->idleTimeout(options.idleTimeout);
        cache->proxyForURIDg(options.proxiesForUri);
        cache->proxyBroker(options.proxyRequestBroker);
        cache->connectionsPerHost(options.connectionsPerHost);
        cache->requestsPerConnection(options.requestsPerConnection);
        connectionBroker = cache;
    } else {
        connectionBroker.reset(new ConnectionNoCache(streamBroker, timerManager));
    }
    connectionBroker->readTimeout(options.readTimeout);
    connectionBroker->writeTimeout(options.writeTimeout);
    connectionBroker->tlsHandshakeReadTimeout(options.tlsHandshakeReadTimeout);
    connectionBroker->tlsHandshakeWriteTimeout(options.tlsHandshakeWriteTimeout);
    connectionBroker->sslCtx(options.tlsContext);
    connectionBroker->verifyPeer(options.verifyPeer);
    connectionBroker->verifyHost(options.verifyHost);

    RequestBroker::ptr broker(new BaseRequestBroker(connectionBroker));
    if (options.serverCredentials || options.proxyCredentials)
        broker.reset(
            new AuthRequestBroker(broker, options.serverCredentials, options.proxyCredentials));
    if (options.followRedirects)
        broker.reset(new RedirectRequestBroker(broker));
    if (options.retryDelay)
        broker.reset(new RetryRequestBroker(broker, options.retryDelay));
    if (!options.userAgent.empty())
        broker.reset(new UserAgentRequestBroker(broker, options.userAgent));
    return std::make_pair(broker, cache);
}

}  // namespace HTTP
}  // namespace Ostrel
