// The retry, redirect and user-agent brokers.
#include <strings.h>

#include <boost/exception/get_error_info.hpp>

#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/http/log_redaction.h"
#include "ostrel/log.h"

namespace Ostrel {
namespace HTTP {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:http:client");

// How a failure is retried: not at all, after advancing the counter, or without advancing it (a
// failure that only followed from another request's failure).
enum RetryKind { NO_RETRY, ADVANCE, KEEP };

RetryKind retryKind(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const boost::exception &e) {
        const ExceptionSource *source = boost::get_error_info<tag_source>(e);
        if (!source)
            return NO_RETRY;
        if (dynamic_cast<const SocketException *>(&e))
            return ADVANCE;
        if (dynamic_cast<const PriorRequestFailedException *>(&e))
            return *source == REQUEST ? KEEP : NO_RETRY;
        if (dynamic_cast<const PriorConnectionFailedException *>(&e))
            return KEEP;
        if (dynamic_cast<const UnexpectedEofException *>(&e))
            return *source == REQUEST ? ADVANCE : NO_RETRY;
        return NO_RETRY;
    } catch (...) {
        return NO_RETRY;
    }
}

int effectivePort(const URI &uri)
{
    if (uri.authority.portDefined && uri.authority.port >= 0)
        return uri.authority.port;
    if (strcasecmp(uri.scheme.c_str(), "https") == 0)
        return 443;
    if (strcasecmp(uri.scheme.c_str(), "http") == 0)
        return 80;
    return -1;
}

// The headers that carry credentials of one origin.
struct Credentials
{
    AuthParams authorization;
    AuthParams proxyAuthorization;
    std::vector<std::pair<std::string, std::string>> extension;

    static bool isCredential(const std::string &name)
    {
        return strcasecmp(name.c_str(), "Cookie") == 0 ||
               strcasecmp(name.c_str(), "X-Encryption-Key") == 0;
    }
    // Moves them out of the head.
    void take(Request &head)
    {
        authorization = head.request.authorization;
        proxyAuthorization = head.request.proxyAuthorization;
        head.request.authorization = AuthParams();
        head.request.proxyAuthorization = AuthParams();
        for (auto it = head.entity.extension.begin(); it != head.entity.extension.end();) {
            if (isCredential(it->first)) {
                extension.push_back(*it);
                it = head.entity.extension.erase(it);
            } else {
                ++it;
            }
        }
    }
    void restore(Request &head) const
    {
        head.request.authorization = authorization;
        head.request.proxyAuthorization = proxyAuthorization;
        for (const auto &h : extension)
            head.entity.extension[h.first] = h.second;
    }
};

}  // namespace

bool sameOrigin(const URI &a, const URI &b)
{
    return strcasecmp(a.scheme.c_str(), b.scheme.c_str()) == 0 &&
           strcasecmp(a.authority.host.c_str(), b.authority.host.c_str()) == 0 &&
           effectivePort(a) == effectivePort(b);
}

boost::shared_ptr<ClientRequest> RetryRequestBroker::request(Request &head, bool forceNewConnection,
                                                             BodyCallback bodyDg)
{
    unsigned long long localCounter = 0;
    unsigned long long *counter = m_retryCounter ? m_retryCounter : &localCounter;
    for (;;) {
        std::exception_ptr failure;
        try {
            boost::shared_ptr<ClientRequest> result =
                parent()->request(head, forceNewConnection, bodyDg);
            __atomic_store_n(counter, 0ull, __ATOMIC_RELAXED);
            return result;
        } catch (...) {
            failure = std::current_exception();
        }
        RetryKind kind = retryKind(failure);
        // Without a callback nothing says when to stop: such a broker does not retry.
        if (kind == NO_RETRY || !m_delayDg)
            std::rethrow_exception(failure);
        unsigned long long next = kind == ADVANCE
                                      ? __atomic_add_fetch(counter, 1ull, __ATOMIC_SEQ_CST)
                                      : __atomic_load_n(counter, __ATOMIC_RELAXED) + 1;
        if (!m_delayDg(next))
            std::rethrow_exception(failure);
        // Signed addresses and sign-in tokens travel in queries: the line shows them hidden.
        OSTREL_LOG_DEBUG(g_log) << "retrying " << head.requestLine.method << " "
                                << showHidden(redactedForLog(head.requestLine.uri).toString())
                                << " (retry " << next << ")";
    }
}

boost::shared_ptr<ClientRequest>
RedirectRequestBroker::request(Request &head, bool forceNewConnection, BodyCallback bodyDg)
{
    URI &uri = head.requestLine.uri;
    const URI callerUri = uri;
    URI kept = uri;
    std::vector<URI> visited{uri};
    unsigned long long followed = 0;
    Credentials credentials;
    bool credentialsTaken = false;
    // The caller's head keeps its credentials only while its URI stays on their origin.
    auto finishHead = [&]() {
        uri = kept;
        if (credentialsTaken && sameOrigin(kept, callerUri))
            credentials.restore(head);
    };
    try {
        for (;;) {
            boost::shared_ptr<ClientRequest> request =
                parent()->request(head, forceNewConnection, bodyDg);
            const int status = request->response().status.status;
            const bool follow = (status == 301 && m_follow301) || (status == 302 && m_follow302) ||
                                (status == 307 && m_follow307);
            if (!follow) {
                finishHead();
                return request;
            }
            // A redirect that names no target leaves nothing to follow: the caller gets the answer.
            if (!request->response().response.location.isDefined()) {
                finishHead();
                return request;
            }
            if (++followed == m_maxRedirects)
                OSTREL_THROW_EXCEPTION(CircularRedirectException(kept));
            const URI next = URI::resolveReference(uri, request->response().response.location);
            if (strcasecmp(uri.scheme.c_str(), "https") == 0 &&
                strcasecmp(next.scheme.c_str(), "https") != 0)
                OSTREL_THROW_EXCEPTION(InvalidResponseException(
                    "Redirect from https to another scheme refused", request));
            for (const URI &seen : visited)
                if (seen.compare(next) == 0)
                    OSTREL_THROW_EXCEPTION(CircularRedirectException(kept));
            visited.push_back(next);
            if (!sameOrigin(uri, next) && !credentialsTaken) {
                credentials.take(head);
                credentialsTaken = true;
            }
            if (sameOrigin(next, callerUri) && credentialsTaken) {
                // Back on the caller's origin: its credentials apply again.
                credentials.restore(head);
                credentialsTaken = false;
                credentials = Credentials();
            }
            uri = next;
            if (status == 301)
                kept = next;
            request->finish();
        }
    } catch (...) {
        finishHead();
        throw;
    }
}

boost::shared_ptr<ClientRequest>
UserAgentRequestBroker::request(Request &head, bool forceNewConnection, BodyCallback bodyDg)
{
    head.request.userAgent = m_userAgent;
    return parent()->request(head, forceNewConnection, bodyDg);
}

}  // namespace HTTP
}  // namespace Ostrel
