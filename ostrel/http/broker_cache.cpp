// The connection cache: per-endpoint pools of client connections, shared and pipelined.
#include <strings.h>

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/address.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/http/proxy.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/socks.h"
#include "ostrel/timer.h"

namespace Ostrel {
namespace HTTP {

namespace {
Logger::ptr g_log = Log::lookup("ostrel:http:connectioncache");

// A proxy URI may carry credentials; the log shows everything else.
std::string proxyText(const std::vector<URI> &proxies)
{
    std::string text;
    for (URI p : proxies) {
        if (p.authority.userinfoDefined)
            p.authority.userinfo = "<hidden>";
        text += (text.empty() ? "" : ", ") + p.toString();
    }
    return text;
}
}  // namespace

struct ConnectionCache::ConnectionInfo
{
    explicit ConnectionInfo(FiberMutex &mutex) : condition(mutex) {}

    // An empty pointer stands for a connection being established.
    std::list<ClientConnection::ptr> connections;
    FiberConditionVariable condition;
    // Establishments to this endpoint that failed so far: a waiter that sees the number change
    // knows that an establishment it may have waited for failed.
    unsigned long long failures = 0;
};

bool ConnectionCache::Key::operator<(const Key &rhs) const
{
    int c = endpoint.compare(rhs.endpoint);
    if (c != 0)
        return c < 0;
    return via.compare(rhs.via) < 0;
}

ConnectionCache::ConnectionCache(StreamBroker::ptr streamBroker, TimerManager *timerManager)
    : ConnectionBroker(timerManager), m_streamBroker(streamBroker)
{}

ConnectionCache::~ConnectionCache() {}

ConnectionCache::ptr ConnectionCache::create(StreamBroker::ptr streamBroker,
                                             TimerManager *timerManager)
{
    ptr cache(new ConnectionCache(streamBroker, timerManager));
    cache->m_self = cache;
    return cache;
}

// A plain proxy is the endpoint itself and shared by all targets behind it. A tunnel or a SOCKS
// connection belongs to its target and to the proxy it goes through, so that a connection made
// one way is never handed to a request that is to go another way. Any other entry is direct.
ConnectionCache::Key ConnectionCache::keyFor(const URI &target, const URI &proxy, bool &proxied)
{
    proxied = strcasecmp(proxy.scheme.c_str(), "http") == 0;
    Key key;
    key.endpoint = proxied ? endpointOf(proxy) : target;
    if (strcasecmp(proxy.scheme.c_str(), "https") == 0 ||
        strcasecmp(proxy.scheme.c_str(), "socks") == 0)
        key.via = endpointOf(proxy);
    // Credentials are the authentication's business, not part of where a connection goes.
    for (URI *u : {&key.endpoint, &key.via}) {
        u->authority.userinfo.clear();
        u->authority.userinfoDefined = false;
    }
    return key;
}

ConnectionBroker::Result ConnectionCache::getConnection(const URI &uri, bool forceNewConnection)
{
    std::vector<URI> proxies;
    if (m_proxyForURIDg)
        proxies = m_proxyForURIDg(uri);
    const URI target = endpointOf(uri);

    ScopedLockImpl<FiberMutex> lock(m_mutex);
    OSTREL_LOG_DEBUG(g_log) << this << " getting connection for " << target << ", proxies: {"
                            << proxyText(proxies) << "}";
    if (m_closed)
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
    dropDead();

    Result result;
    if (!forceNewConnection) {
        if (proxies.empty()) {
            if (findCached(target, URI(), result, lock))
                return result;
        } else {
            for (const URI &proxy : proxies)
                if (findCached(target, proxy, result, lock))
                    return result;
        }
    }
    if (proxies.empty())
        return establish(target, URI(), lock);
    for (size_t i = 0;; ++i) {
        try {
            return establish(target, proxies[i], lock);
        } catch (const SocketException &) {
            if (i + 1 == proxies.size())
                throw;
        } catch (const HTTP::Exception &) {
            if (i + 1 == proxies.size())
                throw;
        } catch (const UnexpectedEofException &) {
            if (i + 1 == proxies.size())
                throw;
        }
        OSTREL_LOG_DEBUG(g_log) << this << " proxy " << proxyText({proxies[i]})
                                << " failed, trying the next one";
    }
}

bool ConnectionCache::findCached(const URI &target, const URI &proxy, Result &result,
                                 ScopedLockImpl<FiberMutex> &lock)
{
    bool proxied;
    const Key key = keyFor(target, proxy, proxied);
    for (;;) {
        ConnectionMap::iterator it = m_connections.find(key);
        if (it == m_connections.end())
            return false;
        boost::shared_ptr<ConnectionInfo> info = it->second;
        const size_t n = info->connections.size();
        if (n == 0 || n < m_connectionsPerHost)
            return false;
        ClientConnection::ptr best;
        size_t bestLoad = 0;
        for (const ClientConnection::ptr &connection : info->connections) {
            if (!connection)
                continue;
            size_t load = connection->outstandingRequests();
            if (!best || load < bestLoad) {
                best = connection;
                bestLoad = load;
            }
        }
        if (best) {
            OSTREL_LOG_TRACE(g_log)
                << this << " returning cached connection " << best.get() << " to " << key.endpoint;
            result = Result(best, proxied);
            return true;
        }
        OSTREL_LOG_TRACE(g_log) << this << " waiting for connection to " << key.endpoint;
        const unsigned long long failuresBefore = info->failures;
        info->condition.wait();
        if (info->failures != failuresBefore)
            OSTREL_THROW_EXCEPTION(PriorConnectionFailedException());
        if (m_closed)
            OSTREL_THROW_EXCEPTION(OperationAbortedException());
    }
}

Stream::ptr ConnectionCache::openStream(const URI &target, const URI &proxy)
{
    if (strcasecmp(proxy.scheme.c_str(), "https") == 0) {
        if (!m_proxyBroker)
            OSTREL_THROW_EXCEPTION(
                std::invalid_argument("No broker for CONNECT requests to an https proxy"));
        return tunnel(m_proxyBroker, proxy, target);
    }
    if (strcasecmp(proxy.scheme.c_str(), "socks") == 0) {
        int port = target.authority.portDefined ? target.authority.port : -1;
        if (port < 0 && strcasecmp(target.scheme.c_str(), "http") == 0)
            port = 80;
        else if (port < 0 && strcasecmp(target.scheme.c_str(), "https") == 0)
            port = 443;
        if (port < 0)
            OSTREL_THROW_EXCEPTION(
                std::invalid_argument("Unknown protocol for proxying connection"));
        std::string host = target.authority.host;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        return SOCKS::tunnel(m_streamBroker, proxy, IPAddress::ptr(), host,
                             static_cast<std::uint16_t>(port));
    }
    return m_streamBroker->getStream(
        strcasecmp(proxy.scheme.c_str(), "http") == 0 ? endpointOf(proxy) : target);
}

ConnectionBroker::Result ConnectionCache::establish(const URI &target, const URI &proxy,
                                                    ScopedLockImpl<FiberMutex> &lock)
{
    bool proxied;
    const Key key = keyFor(target, proxy, proxied);
    boost::shared_ptr<ConnectionInfo> &slot = m_connections[key];
    if (!slot)
        slot.reset(new ConnectionInfo(m_mutex));
    boost::shared_ptr<ConnectionInfo> info = slot;
    info->connections.push_back(ClientConnection::ptr());
    OSTREL_LOG_TRACE(g_log) << this << " establishing connection to " << key.endpoint;
    lock.unlock();
    try {
        Stream::ptr stream = openStream(target, proxy);
        addSSL(key.endpoint, stream);
        lock.lock();
        if (m_closed)
            OSTREL_THROW_EXCEPTION(OperationAbortedException());
        ClientConnection::ptr connection = newConnection(stream);
        OSTREL_LOG_TRACE(g_log) << this << " connection " << connection.get() << " to "
                                << key.endpoint << " established";
        connection->maxRequests(m_requestsPerConnection);
        boost::function<void()> drop = boost::bind(&ConnectionCache::dropConnection, m_self, key,
                                                   ClientConnection::weak_ptr(connection));
        stream->connectRemoteClose(drop);
        if (m_idleTimeout != ~0ull)
            connection->idleTimeout(m_idleTimeout, drop);
        for (ClientConnection::ptr &c : info->connections) {
            if (!c) {
                c = connection;
                break;
            }
        }
        info->condition.broadcast();
        return Result(connection, proxied);
    } catch (...) {
        lock.lock();
        OSTREL_LOG_TRACE(g_log) << this << " connection to " << key.endpoint
                                << " failed: " << boost::current_exception_diagnostic_information();
        if (m_closed)
            throw;
        for (auto it = info->connections.begin(); it != info->connections.end(); ++it) {
            if (!*it) {
                info->connections.erase(it);
                break;
            }
        }
        ++info->failures;
        info->condition.broadcast();
        ConnectionMap::iterator it = m_connections.find(key);
        if (info->connections.empty() && it != m_connections.end() && it->second == info)
            m_connections.erase(it);
        throw;
    }
}

void ConnectionCache::dropDead()
{
    for (ConnectionMap::iterator it = m_connections.begin(); it != m_connections.end();) {
        std::list<ClientConnection::ptr> &list = it->second->connections;
        for (auto c = list.begin(); c != list.end();) {
            if (*c && !(*c)->newRequestsAllowed()) {
                if (m_idleTimeout != ~0ull)
                    (*c)->idleTimeout(~0ull, boost::function<void()>());
                c = list.erase(c);
            } else {
                ++c;
            }
        }
        if (list.empty())
            it = m_connections.erase(it);
        else
            ++it;
    }
}

void ConnectionCache::dropConnection(boost::weak_ptr<ConnectionCache> self, const Key &key,
                                     boost::weak_ptr<ClientConnection> weakConnection)
{
    ConnectionCache::ptr cache = self.lock();
    ClientConnection::ptr connection = weakConnection.lock();
    if (!cache || !connection)
        return;
    ScopedLockImpl<FiberMutex> lock(cache->m_mutex);
    ConnectionMap::iterator it = cache->m_connections.find(key);
    if (it == cache->m_connections.end())
        return;
    std::list<ClientConnection::ptr> &list = it->second->connections;
    for (auto c = list.begin(); c != list.end(); ++c) {
        if (*c == connection) {
            OSTREL_LOG_TRACE(g_log) << cache.get() << " dropping connection " << connection.get()
                                    << " to " << key.endpoint;
            if (cache->m_idleTimeout != ~0ull)
                connection->idleTimeout(~0ull, boost::function<void()>());
            list.erase(c);
            break;
        }
    }
    if (list.empty())
        cache->m_connections.erase(it);
}

void ConnectionCache::abortConnections()
{
    {
        ScopedLockImpl<FiberMutex> lock(m_mutex);
        OSTREL_LOG_DEBUG(g_log) << this << " aborting all connections";
        m_closed = true;
        for (auto &entry : m_connections) {
            entry.second->condition.broadcast();
            for (const ClientConnection::ptr &connection : entry.second->connections) {
                if (!connection)
                    continue;
                connection->stream()->cancelRead();
                connection->stream()->cancelWrite();
                if (m_idleTimeout != ~0ull)
                    connection->idleTimeout(~0ull, boost::function<void()>());
            }
        }
        m_connections.clear();
    }
    m_streamBroker->cancelPending();
}

unsigned long long ConnectionCache::countActiveConnections()
{
    ScopedLockImpl<FiberMutex> lock(m_mutex);
    unsigned long long total = 0;
    for (const auto &entry : m_connections) {
        unsigned long long count = 0;
        for (const ClientConnection::ptr &connection : entry.second->connections)
            if (connection && connection->outstandingRequests() > 0)
                ++count;
        OSTREL_LOG_TRACE(g_log) << this << " Active connections to "
                                << entry.first.endpoint.toString() << " - " << count;
        total += count;
    }
    OSTREL_LOG_TRACE(g_log) << this << " Total connections " << total;
    return total;
}

}  // namespace HTTP
}  // namespace Ostrel
