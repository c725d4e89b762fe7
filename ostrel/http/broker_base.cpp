// The innermost request broker and the connection broker without cache.
#include <strings.h>

#include <string>

#include <boost/make_shared.hpp>

#include "ostrel/future.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/scheduler.h"

namespace Ostrel {
namespace HTTP {

namespace {

// The target of a CONNECT request travels as the second path segment of the request URI, so that
// the URI itself can name the proxy.
URI connectTarget(const URI &uri)
{
    if (uri.path.segments.size() < 2)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("CONNECT target"));
    URI target;
    target.authority = uri.path.segments[1];
    return target;
}

// The Host header of a request for uri: the host, and the port unless it is the scheme's default
// (RFC 9112 section 3.2). A server that builds addresses from Host would otherwise send the
// client on to the default port.
std::string hostHeaderOf(const URI &uri)
{
    const URI::Authority &authority = uri.authority;
    if (!authority.portDefined || authority.port <= 0)
        return authority.host;
    const bool isDefault =
        (strcasecmp(uri.scheme.c_str(), "http") == 0 && authority.port == 80) ||
        (strcasecmp(uri.scheme.c_str(), "https") == 0 && authority.port == 443);
    return isDefault ? authority.host : authority.host + ":" + std::to_string(authority.port);
}

}  // namespace

URI endpointOf(const URI &uri)
{
    URI endpoint = uri;
    endpoint.path.segments.clear();
    endpoint.query.clear();
    endpoint.queryDefined = false;
    endpoint.fragment.clear();
    endpoint.fragmentDefined = false;
    return endpoint;
}

boost::shared_ptr<ClientConnection> ConnectionBroker::newConnection(Stream::ptr stream)
{
    boost::shared_ptr<ClientConnection> connection =
        boost::make_shared<ClientConnection>(stream, m_timerManager);
    if (m_readTimeout != ~0ull)
        connection->readTimeout(m_readTimeout);
    if (m_writeTimeout != ~0ull)
        connection->writeTimeout(m_writeTimeout);
    return connection;
}

ConnectionBroker::Result ConnectionNoCache::getConnection(const URI &uri, bool)
{
    const URI endpoint = endpointOf(uri);
    Stream::ptr stream = m_streamBroker->getStream(endpoint);
    addSSL(endpoint, stream);
    return Result(newConnection(stream), false);
}

boost::shared_ptr<ClientRequest> BaseRequestBroker::request(Request &head, bool forceNewConnection,
                                                            BodyCallback bodyDg)
{
    URI &uri = head.requestLine.uri;
    const URI original = uri;
    const bool isConnect = head.requestLine.method == CONNECT;
    if (isConnect)
        uri = connectTarget(original);
    else
        head.request.host = hostHeaderOf(original);

    ConnectionBroker::ptr connections =
        m_connectionBroker ? m_connectionBroker : m_weakConnectionBroker.lock();
    ConnectionBroker::Result connection;
    try {
        if (!connections)
            OSTREL_THROW_EXCEPTION(OperationAbortedException());
        connection = connections->getConnection(isConnect ? original : uri, forceNewConnection);
    } catch (Ostrel::Exception &e) {
        uri = original;
        e << tag_source(CONNECTION);
        throw;
    } catch (...) {
        uri = original;
        throw;
    }

    // Origin form, unless the path would then read as an authority ("//x").
    if (!isConnect && !connection.second && uri.path.toString().compare(0, 2, "//") != 0) {
        uri.scheme.clear();
        uri.schemeDefined = false;
        uri.authority.reset();
    }

    boost::shared_ptr<ClientRequest> request;
    try {
        request = connection.first->request(head);
        if (!bodyDg)
            request->doRequest();
    } catch (Ostrel::Exception &e) {
        uri = original;
        e << tag_source(REQUEST);
        throw;
    } catch (...) {
        uri = original;
        throw;
    }

    // The body goes out on a fiber of its own, so that the server may answer (or refuse) before it
    // has read all of it. Everything the task touches lives here, and the task always ends before
    // this call does.
    Future<Void> bodyDone;
    std::exception_ptr bodyFailure;
    bool bodyFailedRequest = false;
    if (bodyDg) {
        Scheduler::current()->schedule([&, request]() {
            try {
                bodyDg(request);
            } catch (Ostrel::Exception &e) {
                bodyFailedRequest = request->requestState() == ClientRequest::ERROR;
                if (bodyFailedRequest)
                    e << tag_source(REQUEST);
                request->cancel(false, false);
                bodyFailure = std::current_exception();
            } catch (...) {
                bodyFailedRequest = request->requestState() == ClientRequest::ERROR;
                request->cancel(false, false);
                bodyFailure = std::current_exception();
            }
            bodyDone.signal();
        });
    }
    uri = original;

    try {
        request->ensureResponse();
    } catch (...) {
        std::exception_ptr responseFailure = std::current_exception();
        try {
            throw;
        } catch (Ostrel::Exception &e) {
            e << tag_source(REQUEST);
        } catch (...) {
        }
        if (bodyDg) {
            bodyDone.wait();
            if (bodyFailure)
                std::rethrow_exception(bodyFailure);
        }
        std::rethrow_exception(responseFailure);
    }
    if (bodyDg) {
        bodyDone.wait();
        // A body that failed because the request side had failed while an answer came anyway
        // (a server that answers before reading everything) leaves the answer to the caller.
        if (bodyFailure && !bodyFailedRequest)
            std::rethrow_exception(bodyFailure);
    }
    return request;
}

}  // namespace HTTP
}  // namespace Ostrel
