// The storage client's core: its broker chain, the host-fallback broker that follows the service's
// host moves, the check of upload answers, and the client's settings and loggers.
#include "kelvane/vandrilclient.h"

#include <strings.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/lexical_cast.hpp>

#include "kelvane/vandrilclient_settings.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/http/log_redaction.h"

namespace Kelvane {

namespace ClientSettings {

// The variable is a static inside the function, so it is registered on the first call, even one
// made while other static objects are still being initialized. The same holds for the other
// settings and loggers here. The default of 262144 bytes is 256 KiB.
Ostrel::ConfigVar<std::uint64_t>::ptr maxNonResumableSize()
{
    static Ostrel::ConfigVar<std::uint64_t>::ptr var = Ostrel::Config::lookup<std::uint64_t>(
        "vandrilclient.maxnonresumablesize", 262144,
        "Maximum size of files to send without using resumable protocols");
    return var;
}

Ostrel::ConfigVar<std::uint64_t>::ptr idleTimeout()
{
    static Ostrel::ConfigVar<std::uint64_t>::ptr var =
        Ostrel::Config::lookup<std::uint64_t>("vandrilclient.idletimeout", 30000000,
                                              "The timeout before abandoning an unused connection");
    return var;
}

Ostrel::ConfigVar<std::uint64_t>::ptr progressThreshold()
{
    static Ostrel::ConfigVar<std::uint64_t>::ptr var = Ostrel::Config::lookup<std::uint64_t>(
        "vandrilclient.progressthreshold", 65536,
        "Number of bytes to report in a single progress callback message");
    return var;
}

Ostrel::Logger::ptr clientLog()
{
    static Ostrel::Logger::ptr log = Ostrel::Log::lookup("kelvane:vandrilclient");
    return log;
}

Ostrel::Logger::ptr patchHeadersLog()
{
    static Ostrel::Logger::ptr log = Ostrel::Log::lookup("kelvane:vandrilclient:patchheaders");
    return log;
}

Ostrel::Logger::ptr legacyPatchHeadersLog()
{
    static Ostrel::Logger::ptr log =
        Ostrel::Log::lookup("kelvane:vandrilclient:legacypatchheaders");
    return log;
}

Ostrel::Logger::ptr authLog()
{
    static Ostrel::Logger::ptr log = Ostrel::Log::lookup("kelvane:auth");
    return log;
}

}  // namespace ClientSettings

namespace {

// Everything is registered when the program starts, so the settings can be listed and loaded
// before the first client exists.
struct RegisterAtStart
{
    // The calls are made for their side effect alone. A setting or logger added above needs a call
    // here too, or it stays unregistered until its first use.
    RegisterAtStart()
    {
        ClientSettings::maxNonResumableSize();
        ClientSettings::idleTimeout();
        ClientSettings::progressThreshold();
        ClientSettings::clientLog();
        ClientSettings::patchHeadersLog();
        ClientSettings::legacyPatchHeadersLog();
        ClientSettings::authLog();
    }
} g_registerAtStart;

// URI schemes are compared without regard to case, so "HTTPS" in a redirect counts as https.
bool isHttpScheme(const std::string &scheme)
{
    return strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0;
}

bool isHttps(const std::string &scheme)
{
    return strcasecmp(scheme.c_str(), "https") == 0;
}

// Moves a URI to another host: scheme and authority (host and port included) are replaced, while
// path and query stay, so the request still asks for the same thing.
void copyHost(Ostrel::URI &to, const Ostrel::URI &from)
{
    to.scheme = from.scheme;
    to.schemeDefined = true;
    to.authority = from.authority;
}

// Follows the service's host moves. A 301 moves the client's current host, a 302 only the one
// request; an answer that closes the connection, or a failure to connect while moved, sends the
// client back to its base host.
class HostFallbackRequestBroker : public Ostrel::HTTP::RequestBrokerFilter
{
public:
    // The three pointers lead into the client that owns the URIs and the mutex, so they must stay
    // valid for as long as requests run through this broker. The current URI is shared between
    // requests and is touched only under the mutex; the base URI is only read here, without it.
    HostFallbackRequestBroker(Ostrel::HTTP::RequestBroker::ptr parent, const Ostrel::URI *baseUri,
                              Ostrel::URI *currentUri, std::mutex *uriMutex,
                              VandrilClient::ResetCallback resetDg)
        : RequestBrokerFilter(parent), maxRedirects(70), baseUri(baseUri), currentUri(currentUri),
          uriMutex(uriMutex), resetDg(resetDg)
    {}

    ~HostFallbackRequestBroker() override { resetDg = VandrilClient::ResetCallback(); }

    boost::shared_ptr<Ostrel::HTTP::ClientRequest>
    request(Ostrel::HTTP::Request &head, bool forceNewConnection, BodyCallback bodyDg) override;

private:
    // Must be called without the mutex held, since it locks it itself. The lock ends before the
    // callback runs, so the callback may ask the client for its current URI, which takes the same
    // non-recursive mutex. Clearing the visited list lets the base host send the request to the
    // same place again without that counting as a circle; the redirect count is kept, so such
    // rounds still come to an end.
    void backToBase(Ostrel::URI &uri, std::vector<Ostrel::URI> &visited)
    {
        {
            std::lock_guard<std::mutex> lock(*uriMutex);
            *currentUri = *baseUri;
            copyHost(uri, *currentUri);
        }
        visited.clear();
        if (resetDg)
            resetDg();
    }

    // A move that would leave https, or that names no http(s) host, is refused: the client must
    // not be talked into sending its requests (and their keys) in the clear or elsewhere.
    void checkTarget(const Ostrel::URI &from, const Ostrel::URI &to,
                     const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request)
    {
        if (!isHttpScheme(to.scheme) || !to.authority.hostDefined || to.authority.host.empty())
            OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(
                "Redirect to a target that is no http or https URI refused", request));
        // Looking at both the base and the last hop also covers a client whose base is http: it
        // may be moved to https, but from there a move back to http is refused.
        if ((isHttps(baseUri->scheme) || isHttps(from.scheme)) && !isHttps(to.scheme))
            OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(
                "Redirect from https to another scheme refused", request));
    }

    const unsigned long long maxRedirects;
    const Ostrel::URI *baseUri;
    Ostrel::URI *currentUri;
    std::mutex *uriMutex;
    VandrilClient::ResetCallback resetDg;
};

// Sends the request to the current host and repeats it until an answer is no redirect or an error
// ends the loop. The URI in head is rewritten for each hop, so the parent broker sees the real
// target. After an ordinary answer the caller finds its own URI there again, or the new location
// if a 301 came on the way.
boost::shared_ptr<Ostrel::HTTP::ClientRequest>
HostFallbackRequestBroker::request(Ostrel::HTTP::Request &head, bool forceNewConnection,
                                   BodyCallback bodyDg)
{
    Ostrel::URI &uri = head.requestLine.uri;
    Ostrel::URI kept = uri;
    {
        std::lock_guard<std::mutex> lock(*uriMutex);
        // Whatever host the caller's URI names is replaced, so a request built before another one
        // moved the client still goes to the new host.
        copyHost(uri, *currentUri);
    }
    // The list starts with the URI asked first. If A sends to B and B back to A, the list is A, B
    // when A turns up again, and the request fails as circular.
    std::vector<Ostrel::URI> visited{uri};
    unsigned long long redirects = 0;
    for (;;) {
        boost::shared_ptr<Ostrel::HTTP::ClientRequest> request;
        try {
            // The body callback is passed on again at each turn, so it must be able to produce the
            // body more than once.
            request = parent()->request(head, forceNewConnection, bodyDg);
        } catch (const boost::exception &e) {
            const bool transport = dynamic_cast<const Ostrel::SocketException *>(&e) ||
                                   dynamic_cast<const Ostrel::UnexpectedEofException *>(&e);
            if (!transport) {
                uri = kept;
                throw;
            }
            const Ostrel::HTTP::ExceptionSource *source =
                boost::get_error_info<Ostrel::HTTP::tag_source>(e);
            // Only a failure to connect, and only away from the base host, leads to another try.
            // This also bounds the fallback: after it the URI has the base's scheme and authority,
            // so a second failure in a row fails this test and goes to the caller.
            if (source && *source == Ostrel::HTTP::CONNECTION &&
                (strcasecmp(uri.scheme.c_str(), baseUri->scheme.c_str()) != 0 ||
                 uri.authority.compare(baseUri->authority) != 0)) {
                OSTREL_LOG_DEBUG(ClientSettings::clientLog())
                    << "cannot reach " << Ostrel::HTTP::redactedForLog(uri)
                    << ", going back to the base host";
                backToBase(uri, visited);
                continue;
            }
            throw;
        } catch (...) {
            uri = kept;
            throw;
        }
        try {
            const int status = request->response().status.status;
            if (status == 301 || status == 302) {
                // The 70th redirect throws, so at most 69 are followed, whether or not a fallback
                // came in between.
                if (++redirects == maxRedirects)
                    OSTREL_THROW_EXCEPTION(Ostrel::HTTP::CircularRedirectException(kept));
                const Ostrel::URI next =
                    Ostrel::URI::resolveReference(uri, request->response().response.location);
                for (const Ostrel::URI &seen : visited)
                    if (seen.compare(next) == 0)
                        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::CircularRedirectException(kept));
                // The check comes before anything is recorded, so a refused target leaves the
                // client's current host as it was.
                checkTarget(uri, next, request);
                visited.push_back(next);
                // For the client only the host moves, and later requests keep their own paths. For
                // this request the whole target becomes the URI to put back, while a 302 leaves
                // the caller's in place.
                if (status == 301) {
                    std::lock_guard<std::mutex> lock(*uriMutex);
                    copyHost(*currentUri, next);
                    kept = next;
                }
                uri = next;
                request->finish();
                continue;
            }
            // The answer is still returned as it is; the fallback serves the requests that follow.
            // It also runs, with the reset callback, when the client is already at its base host.
            if (request->response().general.connection.count("close"))
                backToBase(uri, visited);
            uri = kept;
            return request;
        } catch (...) {
            uri = kept;
            throw;
        }
    }
}

}  // namespace

VandrilClient::VandrilClient(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                             const Ostrel::URI &serviceUri, std::uint64_t containerId,
                             DelayCallback delay, ResetCallback reset)
    : baseUri(serviceUri), containerId(containerId), delay(delay), retryCounter(0)
{
    baseUri.authority.userinfo.clear();
    baseUri.authority.userinfoDefined = false;
    baseUri.path = "";
    baseUri.query.clear();
    baseUri.queryDefined = false;
    baseUri.fragment.clear();
    baseUri.fragmentDefined = false;
    currentUri = baseUri;

    hostBroker.reset(
        new HostFallbackRequestBroker(broker, &baseUri, &currentUri, &uriMutex, reset));
    requestBroker = hostBroker;
    // The retry broker wraps the host broker, not the other way round, so each retry starts again
    // from the host that is current by then. Without a delay callback there are no retries and the
    // counter stays 0.
    if (delay) {
        Ostrel::HTTP::RetryRequestBroker::ptr retry(
            new Ostrel::HTTP::RetryRequestBroker(hostBroker, delay));
        retry->setRetryCounter(&retryCounter);
        requestBroker = retry;
    }
}

VandrilClient::~VandrilClient() {}

// Returns a copy taken under the mutex, as a running request may move the host at any moment.
Ostrel::URI VandrilClient::currentServiceUri() const
{
    std::lock_guard<std::mutex> lock(uriMutex);
    return currentUri;
}

// Atomic because the retry broker holds a pointer to the counter and may change it while another
// thread reads it.
unsigned long long VandrilClient::retryCount() const
{
    return __atomic_load_n(&retryCounter, __ATOMIC_SEQ_CST);
}

void VandrilClient::resetRetryCounter()
{
    __atomic_store_n(&retryCounter, 0ull, __ATOMIC_SEQ_CST);
}

// The host in the result is only the one of this moment, as the host broker puts in the current
// one again when the request is sent. No segments give the bare service URI.
Ostrel::URI VandrilClient::uriWithSegments(const std::vector<std::string> &segments) const
{
    Ostrel::URI uri = currentServiceUri();
    for (const std::string &segment : segments)
        uri.path.append(segment);
    return uri;
}

namespace ClientSettings {

// A null versionId means the caller does not want the number, and then the header may even be
// missing.
void readVersionId(const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request,
                   std::int64_t *versionId)
{
    if (!versionId)
        return;
    const Ostrel::HTTP::StringMap &extension = request->response().entity.extension;
    auto it = extension.find("X-Versionid");
    if (it == extension.end())
        OSTREL_THROW_EXCEPTION(
            Ostrel::HTTP::InvalidResponseException("Missing X-Versionid header", request));
    // The whole text must be a number that fits: "12abc" or a value beyond 64 bits throws. The
    // conversion error is turned into a response error that carries the request, and *versionId is
    // left alone.
    try {
        *versionId = boost::lexical_cast<std::int64_t>(it->second);
    } catch (const boost::bad_lexical_cast &) {
        OSTREL_THROW_EXCEPTION(
            Ostrel::HTTP::InvalidResponseException("Invalid X-Versionid header", request));
    }
}

}  // namespace ClientSettings

// The outputs count only after a normal return: when X-Objectid is missing, *versionId has already
// been set by the time this throws. Either pointer may be null, and its header is then not looked
// at.
void checkResponse(boost::shared_ptr<Ostrel::HTTP::ClientRequest> request, std::int64_t *versionId,
                   std::string *objectId)
{
    const Ostrel::HTTP::Response &response = request->response();
    if (response.status.status != 200 && response.status.status != 201)
        OSTREL_THROW_EXCEPTION(
            Ostrel::HTTP::InvalidResponseException("Unable to PUT file", request));
    const Ostrel::HTTP::StringMap &extension = response.entity.extension;
    ClientSettings::readVersionId(request, versionId);
    if (objectId) {
        auto it = extension.find("X-Objectid");
        if (it == extension.end())
            OSTREL_THROW_EXCEPTION(
                Ostrel::HTTP::InvalidResponseException("Missing X-Objectid header", request));
        *objectId = it->second;
    }
    // Comes last, once the status and the wanted headers have been accepted.
    request->finish();
}

}  // namespace Kelvane
