/*
 * Chooses the storage host and assembles clients whose requests pass a version check, then the
 * bearer token layer, then the connection manager's broker. The host lives in a configuration
 * variable, with a process-wide flag telling whether it was taken from the account service.
 * Because a client reads the host once, when it is made, selectHost has to run before createClient
 * for its choice to count. The version check looks at answers, so a refused request has already
 * reached the server.
 */
#include "sync/services/vandril_connector.h"

#include <strings.h>

#include <sstream>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/variant/get.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker_auth.h"
#include "ostrel/http/client.h"
#include "ostrel/log.h"
#include "sync/services/credentials.h"
#include "sync/services/connection_manager.h"
#include "sync/services/file_metadata.h"
#include "sync/services/software_version.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:vandrilconnector");

Ostrel::ConfigVar<std::string>::ptr g_vandrilHost =
    Ostrel::Config::lookup<std::string>("kivo.vandrilhost", std::string(), "Vandril host URI");
Ostrel::ConfigVar<std::string>::ptr g_minVandrilVersion = Ostrel::Config::lookup<std::string>(
    "zosync.minvandrilver", std::string("2.0.0"), "Minimum supported Vandril version");

// Set once the host has been taken from the account service; lives for the process only.
std::atomic<bool> g_hostUpdated{false};

// The service's standard host names, each with and without the scheme: a configured host equal to
// one of them is the installation's default and may follow what the account service names.
const char *const kStandardHosts[] = {"vandril.kivosync.com", "https://vandril.kivosync.com",
                                      "storage.kivosync.com", "https://storage.kivosync.com"};

// The match is exact, including case: a standard name with a trailing slash or a port counts as a
// host set by hand.
bool isStandardHost(const std::string &host)
{
    for (const char *standard : kStandardHosts)
        if (host == standard)
            return true;
    return false;
}

bool isStorageProduct(const std::string &name)
{
    return strcasecmp(name.c_str(), "vandril") == 0 || strcasecmp(name.c_str(), "plovath") == 0;
}

// Prefers the authority in the request URI and falls back to the Host header when the URI is only
// a path.
std::string hostOf(const Ostrel::HTTP::Request &request)
{
    std::ostringstream os;
    os << request.requestLine.uri.authority;
    std::string host = os.str();
    return host.empty() ? request.request.host : host;
}

}  // namespace

VersionBroker::VersionBroker(Ostrel::HTTP::RequestBroker::ptr parent)
    : Ostrel::HTTP::RequestBrokerFilter(parent)
{
}

boost::shared_ptr<Ostrel::HTTP::ClientRequest> VersionBroker::request(
    Ostrel::HTTP::Request &requestHeaders, bool forceNewConnection, BodyCallback bodyDg)
{
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request =
        parent()->request(requestHeaders, forceNewConnection, bodyDg);
    const Ostrel::HTTP::Response &response = request->response();
    int status = response.status.status;
    // This return also skips the stored verdict below, so a 302 reaches the caller even while
    // m_supported is false.
    if (status >= 300 && status <= 399)
        return request;

    const Ostrel::HTTP::Product *product = nullptr;
    for (const auto &item : response.response.server) {
        // The Server header can mix products with comments. The pointer form of boost::get yields
        // null for the other kind instead of throwing, and the first storage product found is
        // used.
        const Ostrel::HTTP::Product *p = boost::get<Ostrel::HTTP::Product>(&item);
        if (p && isStorageProduct(p->product)) {
            product = p;
            break;
        }
    }
    std::string host = hostOf(requestHeaders);
    // An answer without a storage product changes nothing here, so the verdict from an earlier
    // answer still applies to it below.
    if (product) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The version is parsed and logged only when the host or version differs from the last one
        // seen. A changed minimum therefore takes effect at the next such difference, not at once.
        if (host != m_host || product->version != m_version) {
            m_host = host;
            m_version = product->version;
            OSTREL_LOG_VERBOSE(g_log) << "Connected to " << host << " - " << product->product
                                      << " " << product->version;
            SoftwareVersion serverVersion;
            serverVersion.parse(product->version);
            std::string minimumText = g_minVandrilVersion->value();
            if (!minimumText.empty()) {
                SoftwareVersion minimum;
                minimum.parse(minimumText);
                // A minimum of 0.0.0 turns the comparison off. Otherwise equality passes: with
                // 2.0.0 as minimum, server 2.0.0 is accepted and 1.9.5 refused.
                if (minimum.major == 0 && minimum.minor == 0 && minimum.build == 0)
                    m_supported = true;
                else
                    m_supported = !(serverVersion < minimum);
            }
        }
    }
    if (!m_supported.load()) {
        // The lock above is already released, so the version is copied under a new one. If this
        // answer named no product, the message uses "vandril" with the version remembered from
        // before.
        std::string name, version;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            version = m_version;
        }
        name = product ? product->product : std::string("vandril");
        std::string message = "Server " + host + " is running unsupported version " + name + "/" +
                              version;
        OSTREL_LOG_ERROR(g_log) << message;
        OSTREL_THROW_EXCEPTION(UnsupportedVandrilVersion(message));
    }
    return request;
}

VandrilConnector::VandrilConnector(boost::shared_ptr<ConnectionManager> connectionManager,
                                   const Credentials *credentials,
                                   ContainerContext::ptr containerContext)
    : m_connectionManager(connectionManager), m_credentials(credentials), m_context(containerContext)
{
}

bool VandrilConnector::hostUpdated()
{
    return g_hostUpdated.load();
}

void VandrilConnector::resetHostUpdated()
{
    g_hostUpdated = false;
}

// Trace: with a standard host configured and A named, A is stored and the flag set. A later call
// naming B gets past the first test only because of that flag, as A is not a standard host. An
// empty name, or one equal to the configured host, changes nothing and is just logged.
void VandrilConnector::selectHost(const std::string &namedHost)
{
    std::string configured = g_vandrilHost->value();
    // A host the user set by hand is theirs: never replaced, nothing logged.
    if (!configured.empty() && !g_hostUpdated.load() && !isStandardHost(configured))
        return;
    if (!namedHost.empty() && namedHost != configured) {
        OSTREL_LOG_INFO(g_log) << "Updating vandril host to " << namedHost;
        g_vandrilHost->setValue(namedHost);
        g_hostUpdated = true;
    } else if (g_hostUpdated.load()) {
        OSTREL_LOG_INFO(g_log) << "Using previous vandril host " << configured;
    } else {
        OSTREL_LOG_INFO(g_log) << "Using default vandril host " << configured;
    }
}

Ostrel::HTTP::RequestBrokerOptions VandrilConnector::requestBrokerOptions()
{
    Ostrel::HTTP::RequestBrokerOptions options = m_connectionManager->requestBrokerOptions();
    // Cleared so that createClient's withRetryDelay decides about retries; a function left here
    // would take precedence over it.
    options.retryDelay = Ostrel::HTTP::RetryRequestBroker::DelayCallback();
    options.followRedirects = false;
    return options;
}

Ostrel::HTTP::RetryRequestBroker::DelayCallback VandrilConnector::retryDelayFunction()
{
    return m_connectionManager->retryDelayFunction();
}

VandrilClientEx::ptr VandrilConnector::createClient(Ostrel::HTTP::RequestBrokerOptions options,
                                                    bool withRetryDelay,
                                                    ConnectionCacheList *connectionCaches)
{
    // The options were passed by value, so taking the function out of them below does not alter
    // the caller's copy.
    VandrilClientEx::RetryDelay retryDelay;
    if (options.retryDelay) {
        // The client runs the back-off itself; the chain below it must not retry as well.
        retryDelay = options.retryDelay;
        options.retryDelay = Ostrel::HTTP::RetryRequestBroker::DelayCallback();
    } else if (withRetryDelay) {
        retryDelay = m_connectionManager->retryDelayFunction();
    }

    ConnectionManager::CacheVector caches;
    Ostrel::HTTP::RequestBroker::ptr broker =
        m_connectionManager->createRequestBroker(options, connectionCaches ? &caches : nullptr);
    // Appended, not assigned, so one list can gather the caches of several clients.
    if (connectionCaches)
        connectionCaches->insert(connectionCaches->end(), caches.begin(), caches.end());

    if (m_credentials) {
        // The lambda holds this pointer and not the connector, so a client may outlive the
        // connector but not the credentials.
        const Credentials *credentials = m_credentials;
        broker = boost::make_shared<Ostrel::HTTP::OAuth2::RequestBroker>(
            broker, [credentials](const Ostrel::URI &,
                                  boost::shared_ptr<Ostrel::HTTP::ClientRequest>,
                                  std::string &token, size_t attempts) {
                return credentials->provideAccessToken(token, attempts);
            });
    }
    // Outermost, so it judges the answers the token layer hands back. Each client gets its own
    // instance, and with it its own remembered host, version and verdict.
    broker = boost::make_shared<VersionBroker>(broker);

    return boost::make_shared<VandrilClientEx>(m_context, broker,
                                               toServiceUri(g_vandrilHost->value()),
                                               m_credentials, retryDelay);
}

}  // namespace Sync
