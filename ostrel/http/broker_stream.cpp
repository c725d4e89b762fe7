// Stream brokers and the TLS layering of new connection streams.
#include <strings.h>

#include <boost/make_shared.hpp>

#include "ostrel/address.h"
#include "ostrel/http/broker.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/socket.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/socket.h"
#include "ostrel/streams/ssl.h"
#include "ostrel/streams/timeout.h"
#include "ostrel/timer.h"
#include "ostrel/uri.h"

namespace Ostrel {
namespace HTTP {

namespace {
Logger::ptr g_log = Log::lookup("ostrel:http:client");
}

StreamBroker::ptr StreamBrokerFilter::parent()
{
    if (m_parent)
        return m_parent;
    return m_weakParent.lock();
}

void StreamBrokerFilter::setParent(StreamBroker::ptr parent)
{
    m_parent = parent;
    m_weakParent.reset();
}

void StreamBrokerFilter::cancelPending()
{
    if (StreamBroker::ptr p = parent())
        p->cancelPending();
}

std::string lookupText(const URI &uri)
{
    std::string text = uri.authority.host;
    if (uri.authority.portDefined)
        text += ":" + std::to_string(uri.authority.port);
    else if (uri.schemeDefined)
        for (char c : ":" + uri.scheme)
            text += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

SocketStreamBroker::SocketStreamBroker(IOManager *ioManager, Scheduler *scheduler)
    : m_ioManager(ioManager), m_scheduler(scheduler)
{}

void SocketStreamBroker::checkCancelled()
{
    if (m_cancelled)
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
}

void SocketStreamBroker::forget(const Socket::ptr &socket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.remove(socket);
}

Stream::ptr SocketStreamBroker::getStream(const URI &uri)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        checkCancelled();
    }
    std::vector<Address::ptr> addresses;
    {
        // The lookup blocks its thread: let it block one of the scheduler's, not the caller's.
        ScopedSchedulerSwitch lookupThread(m_scheduler);
        addresses = Address::lookup(lookupText(uri));
    }
    if (addresses.empty())
        OSTREL_THROW_EXCEPTION(HostNotFoundException());
    for (size_t i = 0; i < addresses.size(); ++i) {
        const Address::ptr &address = addresses[i];
        Socket::ptr socket =
            m_ioManager ? address->createSocket(*m_ioManager) : address->createSocket();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            checkCancelled();
            m_pending.push_back(socket);
        }
        try {
            socket->sendTimeout(m_connectTimeout);
            if (m_socketHook)
                m_socketHook(socket);
            socket->connect(*address);
        } catch (...) {
            forget(socket);
            if (i + 1 == addresses.size())
                throw;
            OSTREL_LOG_DEBUG(g_log)
                << "connect to " << *address << " failed, trying the next address";
            socket->sendTimeout(~0ull);
            continue;
        }
        forget(socket);
        // A cancel that came while the connect finished must still win.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            checkCancelled();
        }
        return boost::make_shared<SocketStream>(socket);
    }
    OSTREL_THROW_EXCEPTION(HostNotFoundException());
}

void SocketStreamBroker::cancelPending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    for (const Socket::ptr &socket : m_pending) {
        socket->cancelConnect();
        socket->cancelSend();
        socket->cancelReceive();
    }
}

void ConnectionBroker::addSSL(const URI &endpoint, Stream::ptr &stream)
{
    if (strcasecmp(endpoint.scheme.c_str(), "https") != 0)
        return;
    TimeoutStream::ptr timeouts;
    Stream::ptr below = stream;
    if (m_timerManager) {
        timeouts = boost::make_shared<TimeoutStream>(stream, *m_timerManager);
        timeouts->setReadTimeout(m_tlsHandshakeReadTimeout);
        timeouts->setWriteTimeout(m_tlsHandshakeWriteTimeout);
        below = timeouts;
    }
    BufferedStream::ptr buffered = boost::make_shared<BufferedStream>(below);
    buffered->partialReads(true);
    SSLStream::ptr ssl = boost::make_shared<SSLStream>(buffered, true, true, m_sslCtx);
    const std::string &host = endpoint.authority.host;
    if (m_verifyHost)
        ssl->serverNameIndication(host);
    ssl->connect();
    // Each switched-off check is named at each connection, so that a setting left off is noticed.
    if (m_verifyPeer)
        ssl->verifyPeerCertificate();
    else
        OSTREL_LOG_WARNING(g_log) << "TLS peer certificate of " << host
                                  << " not verified (verification is off)";
    if (m_verifyHost)
        ssl->verifyPeerCertificate(host);
    else
        OSTREL_LOG_WARNING(g_log) << "TLS certificate not checked against the host name " << host
                                  << " (host-name check is off)";
    // The handshake's time-outs end with the handshake; the connection's own ones apply from here.
    if (timeouts) {
        timeouts->setReadTimeout(~0ull);
        timeouts->setWriteTimeout(~0ull);
    }
    BufferedStream::ptr top = boost::make_shared<BufferedStream>(ssl);
    top->setBufferSize(16384);
    top->partialReads(true);
    top->writeWholeBuffers(true);
    stream = top;
}

}  // namespace HTTP
}  // namespace Ostrel
