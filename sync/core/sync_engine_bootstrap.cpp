// Authentication: authenticate schedules the authentication fiber, which signs in when needed and
// builds the server-side components (bootstrap); the retry predicate and the connection status.
#include "sync/core/sync_engine_impl.h"

#include <sstream>
#include <stdexcept>

#include <boost/core/demangle.hpp>
#include <boost/make_shared.hpp>

#include "kelvane/varo.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/workerpool.h"
#include "sync/core/remote_sync.h"
#include "sync/core/sync_engine_links.h"
#include "sync/db/deletecache.h"
#include "sync/db/metrics.h"
#include "sync/db/snapshot.h"
#include "sync/services/connection_manager.h"
#include "sync/services/file_metadata.h"
#include "sync/services/network_auth.h"
#include "sync/services/varo_facade.h"

namespace Sync {

// Defined beside their settings in sync_engine.cpp and declared here by hand, so a changed
// signature there has to be repeated here.
std::int32_t engineMaxRetries();
std::string enginePartnerName();
std::int32_t engineHistoryRetention();
boost::shared_ptr<Ostrel::WorkerPool> createEngineWorkerPool();

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

void post(Notification::ChangeType type, std::int32_t code, const std::string &message)
{
    NotificationCenter::instance().postMessage(type, code, message);
}

// Status 503 with the text "Busy" gives "Error 503 (Busy)"; without a text it gives "Error 503".
std::string statusText(int status, const std::string &text)
{
    std::string message = "Error " + std::to_string(status);
    if (!text.empty())
        message += " (" + text + ")";
    return message;
}

}  // namespace

// Called between the steps of bootstrap, because a stop or pause only changes the state and does
// not interrupt the fiber. The exception unwinds the start, and runAuthentication ends it without
// announcing an error.
void SyncEngineImpl::checkState() const
{
    if (stopped())
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
}

// Returns once the fiber is scheduled; the outcome arrives later as a notification. The account
// must have been set before: either a user name with a password, or a subdomain.
void SyncEngineImpl::authenticate(bool forceSignIn)
{
    // Makes bootstrap sign in even when a token is stored, and makes shouldRetryRequest refuse
    // retries, until bootstrap clears it after the host registration step.
    m_forceSignIn = forceSignIn;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        // A user name without a password and without a subdomain fails here. The throw comes
        // before the state changes, so the engine stays in the state it was in.
        if ((m_credentials.userName.empty() || m_credentials.password.empty()) &&
            m_credentials.subdomain.empty())
            throw std::invalid_argument("SyncEngine setAccountInfo should be called before start");
    }
    boost::shared_ptr<Ostrel::IOManager> io = ioManager();
    boost::shared_ptr<HostAuthorization> hosts = load(m_hostAuthorization);
    if (hosts)
        hostAuthorizationSetIOManager(*hosts, io);
    {
        // A pool left from an earlier start is used again.
        std::lock_guard<std::mutex> lock(m_componentLock);
        if (!m_workerPool)
            m_workerPool = createEngineWorkerPool();
    }
    // Must be set before the fiber is scheduled. The fiber first asks holdStartStopMutex, which
    // gives up while the state is UNINITIALIZED or IDLE, so a late assignment could cancel the
    // start.
    m_state = CONNECTING;
    // The fiber holds the engine alive while it runs.
    boost::shared_ptr<ISyncEngine> self = shared_from_this();
    io->schedule(boost::function<void()>([self] {
        SyncEngineImpl &engine = static_cast<SyncEngineImpl &>(*self);
        // runAuthentication already handles what bootstrap throws. This catches what is raised
        // outside that, for instance while a notification is being delivered, so that it does not
        // escape the fiber.
        try {
            engine.runAuthentication();
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "Authentication fiber failed: " << e.what();
        }
    }));
}

// Runs bootstrap and turns each way it can end into a notification and a final state. A start that
// did not reach AUTHENTICATED goes back to UNINITIALIZED, unless a stop or pause has set the state
// in the meantime.
void SyncEngineImpl::runAuthentication()
{
    // Held until the function returns, so other work that needs the start/stop mutex waits for the
    // whole start.
    std::unique_ptr<StartStopLock> held = holdStartStopMutex("Aborting authentication");
    if (!held)
        return;
    post(Notification::APP_STATE, m_state.load(), std::string());

    // A failure once a stop or a pause switched the engine is that switch's doing (it closed the
    // connections and refuses every retry): a cancellation, which announces nothing and leaves
    // the state the switch set.
    auto switchedMeanwhile = [this] {
        if (!stopped())
            return false;
        OSTREL_LOG_WARNING(g_log) << "Startup cancelled during initial bootstrap";
        return true;
    };
    // The failed start ends UNINITIALIZED, unless a switch has set its own state meanwhile.
    auto endFailedStart = [this] {
        // A local variable is needed because a failed exchange writes the state it found into it.
        // False means that someone else has changed the state, and the caller then announces
        // nothing further.
        int connecting = CONNECTING;
        return m_state.compare_exchange_strong(connecting, UNINITIALIZED);
    };
    Notification result;
    try {
        // The result is not only success: a failed sign-in and an upgrade that blocks the start
        // also come back as ordinary return values, with the state still CONNECTING.
        result = bootstrap();
    } catch (const Ostrel::OperationAbortedException &) {
        OSTREL_LOG_WARNING(g_log) << "Startup cancelled during initial bootstrap";
        return;
    } catch (const Ostrel::CertificateVerificationException &e) {
        // Asked before anything is logged or posted, because closing the connections during a stop
        // can surface as this very error.
        if (switchedMeanwhile())
            return;
        OSTREL_LOG_ERROR(g_log) << "SSL CertificateVerificationException error - " << e.what()
                                << " - If using a test network verify your SSL config var settings";
        // The cause is posted first; the UNINITIALIZED state follows through the signal at the end
        // of the function.
        post(Notification::SERVER_ERROR_PERM, 0, "Failed to create a secure connection");
        result = Notification(Notification::APP_STATE, UNINITIALIZED, std::string());
        if (!endFailedStart())
            return;
    } catch (const std::exception &e) {
        if (switchedMeanwhile())
            return;
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception on bootstrap, engine cannot start: "
                                << boost::diagnostic_information(e);
        // The message is left empty here; the details go only to the log line above.
        post(Notification::UNEXPECTED_ERROR, 0, std::string());
        result = Notification(Notification::APP_STATE, UNINITIALIZED, std::string());
        if (!endFailedStart())
            return;
    }
    // A stop that came meanwhile has the last word: nothing more is announced.
    if (stopped() && !(result.type == Notification::APP_STATE && result.code == UNINITIALIZED))
        return;
    // After a caught failure the state is already UNINITIALIZED and so counts as stopped. The
    // condition above lets exactly that result through, while any other result is dropped once the
    // engine has stopped.
    NotificationCenter::instance().signal(result);
    int connecting = CONNECTING;
    // Succeeds only for a sign-in failure or a blocking upgrade, which return with the state still
    // CONNECTING. After success the state is AUTHENTICATED, and after a caught exception it is
    // already UNINITIALIZED, so nothing is posted twice.
    if (m_state.compare_exchange_strong(connecting, UNINITIALIZED))
        post(Notification::APP_STATE, UNINITIALIZED, std::string());
}

// Builds the components in order of need: connection manager, snapshot, sign-in, facade, then the
// storage side. Each is stored in its member as soon as it exists. A returned notification ends
// the start; exceptions are left to runAuthentication.
Notification SyncEngineImpl::bootstrap()
{
    OSTREL_LOG_VERBOSE(g_log) << "Starting SyncEngine bootstrap...";
    checkState();

    OSTREL_LOG_TRACE(g_log) << "Creating connection manager";
    std::string clientName, region, country;
    SoftwareVersion clientVersion;
    {
        // Copied out so that the lock is not held during the network calls that follow.
        std::lock_guard<std::mutex> lock(m_settingsLock);
        clientName = m_clientInfo.clientName;
        clientVersion = m_clientInfo.version;
        region = m_clientInfo.region;
        country = m_clientInfo.countryCode;
    }
    boost::shared_ptr<ISyncEngine> self = shared_from_this();
    // The engine stores the manager, so a shared pointer inside the manager's callback would form
    // a cycle and the engine would never be destroyed. When the engine is gone the predicate
    // answers false, and no retry is made.
    boost::weak_ptr<ISyncEngine> weak = self;
    boost::shared_ptr<ConnectionManager> manager = boost::make_shared<ConnectionManager>(
        clientName, clientVersion.toString(), ioManager(), [weak](unsigned long long retry) {
            boost::shared_ptr<ISyncEngine> engine = weak.lock();
            return engine && static_cast<SyncEngineImpl &>(*engine).shouldRetryRequest(retry);
        });
    // Stored before the state is checked. A stop that came earlier could not find this manager,
    // but the check notices the stop; one that comes later finds the manager in the member.
    store(m_connectionManager, manager);
    checkState();
    if (m_brokerFactory)
        manager->setBrokerFactory(m_brokerFactory);

    boost::shared_ptr<Snapshot> snapshot = openSnapshot();
    // Kept in a local that signIn may change through its reference parameter; it is compared with
    // the stored value further down.
    int partner = snapshot->getPartner();

    bool signInNeeded;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        // Without force, only a password account lacking a token signs in. An account with a
        // stored token goes straight on, and so does one with a subdomain, whose token was
        // supplied through setAccountInfo.
        signInNeeded = m_forceSignIn ||
                       (m_credentials.subdomain.empty() && !m_credentials.userName.empty() &&
                        !m_credentials.password.empty() && m_credentials.tokenKey.empty());
    }
    if (signInNeeded) {
        Notification signedIn = signIn(partner);
        // Type 0 is used between signIn and this function to mean that there is nothing to report
        // and the start goes on.
        if (signedIn.type != 0)
            return signedIn;
    }

    OSTREL_LOG_TRACE(g_log) << "Prepare to talk to VARO";
    std::shared_ptr<VaroFacade> facade = std::make_shared<VaroFacade>(
        manager, &m_credentials, clientVersion, region, country, m_syncMode);
    store(m_facade, facade);
    checkState();
    boost::shared_ptr<ConfigStore> configStore = load(m_configStore);
    if (configStore)
        facade->setConfigStore(configStore);
    facade->validateCredentials();
    rememberAccountFacts(*facade);
    OSTREL_LOG_INFO(g_log) << "VARO communication complete.";

    OSTREL_LOG_TRACE(g_log) << "Checking for upgrade after authenticating successfully.";
    upgradeCheck(true);
    if (m_syncMode) {
        // The check above runs in both modes, but only sync mode lets its result influence the
        // start.
        UpgradeInfo upgrade = upgradeInfo();
        if (upgrade.kind != 0) {
            // The code tells the receiver whether the upgrade is already on disk: 1 when a
            // downloaded path is known, otherwise 0.
            Notification found(Notification::UPGRADE, upgrade.downloadedPath.empty() ? 0 : 1,
                               std::string());
            // Kinds 2 and 4 end the start: the notification becomes the result and the engine
            // falls back to UNINITIALIZED. Other non-zero kinds are only announced, and the start
            // continues.
            if (upgrade.kind == 2 || upgrade.kind == 4)
                return found;
            NotificationCenter::instance().signal(found);
        }
    }

    // A reference into the facade, which the local shared pointer keeps alive to the end of the
    // function.
    const Kelvane::VARO::ConfigDetails &details = facade->configDetails();
    if (!details.site.empty()) {
        std::string stored = snapshot->getDataCenterSite();
        // With nothing stored, the site is just recorded. A different stored site means the saved
        // state describes another place, so it is cleared first and the new site written
        // afterwards, where the clearing cannot remove it.
        if (stored != details.site) {
            if (!stored.empty()) {
                OSTREL_LOG_WARNING(g_log) << "Client data center has changed from " << stored
                                          << " to " << details.site << " - forcing rescan";
                snapshot->clear();
            }
            snapshot->setDataCenterSite(details.site);
        }
    }
    bool containerChanged = false;
    std::uint64_t containerId = facade->getContainerId();
    std::uint64_t storedContainer = snapshot->getContainer();
    // A stored 0 stands for no container yet. Going from 0 to 42 records 42 and keeps the
    // snapshot; going from 42 to 57 clears it and then records 57. Both set containerChanged,
    // which purges the metrics below.
    if (containerId != storedContainer) {
        containerChanged = true;
        if (storedContainer != 0) {
            OSTREL_LOG_WARNING(g_log) << "Container ID has changed - forcing full rescan";
            snapshot->clear();
        }
        snapshot->setContainer(containerId);
    }
    if (facade->rootAdminId() != snapshot->getRootAdmin())
        snapshot->setRootAdmin(facade->rootAdminId());
    // The stored value is read afresh, since a clear above may have altered it as well as signIn
    // having picked another partner.
    if (partner != snapshot->getPartner())
        snapshot->setPartner(partner);
    // Last look at the state before the storage connection is set up.
    checkState();

    ContainerContext::ptr context = boost::make_shared<ContainerContext>(std::string(), containerId);
    store(m_containerContext, context);
    boost::shared_ptr<VandrilConnector> connector =
        createConnector(manager, &m_credentials, context, details.dataRedirect);
    store(m_connector, connector);
    boost::shared_ptr<VandrilClientEx> client = createStorageClient(*connector);
    store(m_client, client);
    boost::shared_ptr<HostAuthorization> hosts = load(m_hostAuthorization);
    if (hosts)
        hostAuthorizationSetClient(*hosts, client);

    std::string deleteCachePath, metricsPath;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        deleteCachePath = m_deleteCachePath;
        metricsPath = m_metricsPath;
    }
    // Stays empty in backup mode, which is why the metrics step below tests it.
    boost::shared_ptr<RemoteSynchronizer> remote;
    if (m_syncMode) {
        // The synchroniser keeps pointers to the engine's own records, which outlive it: the
        // switch that ends the engine stops and releases the synchroniser first.
        remote = boost::make_shared<RemoteSynchronizer>(
            ioManager(), client, connector, snapshot, &m_localFSConfig, &m_quotaUsed,
            &m_machineName, deleteCachePath, &m_downloadCachePath,
            [weak](int status) {
                // The status callback may be called late, so it looks the engine up through the
                // weak pointer and drops the report when the engine is gone.
                boost::shared_ptr<ISyncEngine> engine = weak.lock();
                if (engine)
                    static_cast<SyncEngineImpl &>(*engine).onConnectionStatus(status);
            },
            [this] { serverRescanTask(); }, m_continuous.load());
        store(m_remoteSync, remote);
    }

    OSTREL_LOG_VERBOSE(g_log) << "Checking for computer revocation";
    bool firstConnection = false;
    if (hosts) {
        firstConnection = hostAuthorizationRegister(*hosts, m_machineName);
        // Cleared only after registration returns, so requests made up to then in a forced sign-in
        // are not retried. If registration throws, the flag stays set until the next authenticate
        // assigns it.
        m_forceSignIn = false;
        if (firstConnection)
            onFirstConnection();
    } else {
        m_forceSignIn = false;
    }

    if (!metricsPath.empty()) {
        boost::shared_ptr<Metrics> metrics = load(m_metrics);
        // Metrics from an earlier start are kept and merely attached to the new synchroniser.
        if (!metrics) {
            metrics = boost::make_shared<Metrics>(metricsPath, clientVersion, m_machineName,
                                                  engineHistoryRetention(), snapshot, m_syncMode);
            store(m_metrics, metrics);
        }
        if (remote)
            remoteSetMetrics(*remote, metrics);
        // Linking is reported only when registration said that this is the machine's first
        // connection.
        if (firstConnection)
            metrics->reportLinkMachine(facade);
        if (containerChanged)
            metrics->purge();
    }
    // Each start replaces the previous delete cache object with a new one.
    if (!deleteCachePath.empty())
        store(m_deleteCache, boost::make_shared<DeleteCache>(deleteCachePath));
    checkState();

    // Only a bootstrap that is still the current one may announce itself.
    int connecting = CONNECTING;
    // Tests and sets the state in one step. A plain assignment after checkState could overwrite a
    // stop that arrived between the two and leave a stopped engine marked as running.
    if (!m_state.compare_exchange_strong(connecting, AUTHENTICATED))
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
    // Reaching this point proves the connection works; listeners are told only if the engine was
    // marked offline before.
    onConnectionStatus(1);
    return Notification(Notification::APP_STATE, AUTHENTICATED, std::string());
}

// With a subdomain, the network helper obtains the token; otherwise name and password are
// exchanged for a code and the code for a token. Type 0 means success. Only the second path
// changes partner.
Notification SyncEngineImpl::signIn(int &partner)
{
    boost::shared_ptr<ConnectionManager> manager = load(m_connectionManager);
    std::shared_ptr<AuthClient> authClient = std::make_shared<AuthClient>(manager);
    store(m_authClient, authClient);

    Credentials snapshotOfCredentials;
    boost::shared_ptr<NetworkAuthHelper> helper;
    AuthResultCallback authResult;
    TokenUpdateCallback tokenUpdate;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        // The copy lets the network calls below run without the settings lock, so setters on other
        // threads do not wait for a server.
        snapshotOfCredentials = m_credentials;
        if (!snapshotOfCredentials.subdomain.empty() && !m_networkAuth)
            m_networkAuth = boost::make_shared<NetworkAuthHelper>();
        helper = m_networkAuth;
        authResult = m_authResultCallback;
        tokenUpdate = m_tokenUpdateCallback;
    }

    if (!snapshotOfCredentials.subdomain.empty()) {
        OSTREL_LOG_TRACE(g_log) << "Get FedID info";
        // The helper cannot be null here: the block above creates it whenever the subdomain is
        // set.
        helper->setSubdomain(snapshotOfCredentials.subdomain);
        helper->setAuthClient(authClient);
        Notification result;
        try {
            result = helper->getAuthTypeAndToken();
        } catch (const Kelvane::SSO::SSOException &e) {
            OSTREL_LOG_WARNING(g_log) << "Auth server exception: " << e.message();
            // A refusal by the sign-on service is reported as permanent, whereas the two handlers
            // below report trouble with the server or the socket as transient.
            result = Notification(Notification::ACCOUNT_ERROR_PERM, 0, e.message());
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            int status = logServerError(e, "get auth type and token", "(Auth Server)", nullptr);
            result = Notification(Notification::NETWORK_ERROR_TRANS, 0,
                                  statusText(status, e.message()));
        } catch (const Ostrel::SocketException &e) {
            OSTREL_LOG_ERROR(g_log) << "Failed to connect to Auth server. Error: "
                                    << boost::core::demangle(typeid(e).name());
            result = Notification(Notification::NETWORK_ERROR_TRANS, 0, std::string());
        }
        if (result.type != 0) {
            OSTREL_LOG_ERROR(g_log) << "Unable to start engine because of auth server error.";
            return result;
        }
        const std::string &type = helper->authType().type;
        // Only these two types take the token and user from the helper. For any other type the
        // stored credentials stay as they are, and the function still reports success.
        if (type == "horizon" || type == "ldap") {
            TokenPair token{helper->token().access_token, helper->token().token_secret};
            // Called before the lock is taken. A callback that used one of the setters would
            // otherwise lock the same std::mutex twice and hang.
            if (authResult)
                authResult(helper->subdomain(), type, helper->userName(), token);
            std::lock_guard<std::mutex> lock(m_settingsLock);
            m_credentials.authType = type;
            m_credentials.setTokenPair(token);
            m_credentials.userName = helper->userName();
            m_credentials.userId = helper->userId();
        }
        return Notification(static_cast<Notification::ChangeType>(0), 0, std::string());
    }

    OSTREL_LOG_TRACE(g_log) << "Get access token";
    Notification failure;
    bool failed = false;
    std::string accessToken;
    try {
        std::set<Kelvane::VARO::PartnerDefinition> partners;
        std::string code;
        // There are three outcomes: a code is issued, no code but a list of partners to choose
        // from, or neither, which is treated as an account error.
        bool issued = authClient->requestAuthorizationCode(
            snapshotOfCredentials.userName, snapshotOfCredentials.password,
            snapshotOfCredentials.partner, partners, code);
        if (issued) {
            // No partner given yields -1, and "7" yields 7. atoi gives 0 for text that does not
            // start with a number.
            partner = snapshotOfCredentials.partner.empty()
                          ? -1
                          : std::atoi(snapshotOfCredentials.partner.c_str());
        } else if (!partners.empty()) {
            std::string preferred = enginePartnerName();
            // The first partner in the set's order is the fallback. The configured name replaces
            // it when one matches; with no match, the first one stays.
            const Kelvane::VARO::PartnerDefinition *chosen = &*partners.begin();
            if (!preferred.empty())
                for (const Kelvane::VARO::PartnerDefinition &p : partners)
                    if (p.name == preferred)
                        chosen = &p;
            std::ostringstream warning;
            warning << partners.size() << " partners found for the same account "
                    << snapshotOfCredentials.userNameLower << "\n"
                    << "Vessa will try " << chosen->name << "\n"
                    << "To choose a different account set config var \"kivo.partner\" with the "
                       "partner name for the desired partner, "
                    << "\n"
                    << "or make sure a different password is used for each account." << "\n";
            for (const Kelvane::VARO::PartnerDefinition &p : partners)
                warning << "Partner: \"" << p.name << "\" id=" << p.partnerId << "\n";
            OSTREL_LOG_WARNING(g_log) << warning.str();
            partner = static_cast<int>(chosen->partnerId);
            // A separate set is passed to the second request because chosen points into the first
            // one, which must stay unchanged.
            std::set<Kelvane::VARO::PartnerDefinition> again;
            if (!authClient->requestAuthorizationCode(
                    snapshotOfCredentials.userName, snapshotOfCredentials.password,
                    std::to_string(chosen->partnerId), again, code))
                throw Kelvane::VARO::VAROException("ERROR: NO AUTHORIZATION CODE FOR THE PARTNER");
        } else {
            throw Kelvane::VARO::VAROException("ERROR: NO AUTHORIZATION CODE");
        }
        accessToken = authClient->requestAccessToken(code);
        if (accessToken.empty())
            throw Kelvane::VARO::VAROException("No token returned");
    } catch (const Kelvane::VARO::VAROException &e) {
        OSTREL_LOG_WARNING(g_log) << "Error on getting access token: " << e.message();
        failure = Notification(Notification::ACCOUNT_ERROR_PERM, 0, e.message());
        failed = true;
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        int status = logServerError(e, "get access token", "(Auth Server)", nullptr);
        // 401 means that the server rejected the name or password, so trying again would not help
        // and the error is permanent. Any other status, such as 503, is reported as transient.
        if (status == 401) {
            OSTREL_LOG_WARNING(g_log) << "Bad credentials on login";
            failure =
                Notification(Notification::ACCOUNT_ERROR_PERM, 0, "ERROR: INVALID CREDENTIALS");
        } else {
            failure = Notification(Notification::NETWORK_ERROR_TRANS, 0,
                                   statusText(status, e.message()));
        }
        failed = true;
    } catch (const Ostrel::SocketException &e) {
        OSTREL_LOG_ERROR(g_log) << "Failed to connect to Auth server. Error: "
                                << boost::core::demangle(typeid(e).name());
        failure = Notification(Notification::NETWORK_ERROR_TRANS, 0, std::string());
        failed = true;
    } catch (const Ostrel::OperationAbortedException &) {
        // Rethrown so that the std::exception handler below does not turn a stop into a network
        // error.
        throw;
    } catch (const Ostrel::CertificateVerificationException &) {
        // Not a passing network trouble: the start ends with the secure-connection error, as it
        // does when the account or the sign-on service fails the same check.
        throw;
    } catch (const std::exception &e) {
        // The exception's own text only: a framework description may quote the request.
        OSTREL_LOG_ERROR(g_log) << "Exception on login: " << e.what();
        failure = Notification(Notification::NETWORK_ERROR_TRANS, 0, std::string());
        failed = true;
    }
    // Returning here leaves the stored token untouched and skips the token callback.
    if (failed) {
        OSTREL_LOG_ERROR(g_log) << "Unable to start engine because of auth server error.";
        return failure;
    }
    TokenPair token{accessToken, std::string()};
    // Runs outside the settings lock, for the same reason as authResult above, and gets the new
    // token before the engine stores it.
    if (tokenUpdate)
        tokenUpdate(token);
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        m_credentials.setTokenPair(token);
    }
    return Notification(static_cast<Notification::ChangeType>(0), 0, std::string());
}

// Asked by the connection manager, through the predicate bootstrap gave it, whether a failed
// request may be tried again.
bool SyncEngineImpl::shouldRetryRequest(unsigned long long retry)
{
    // A stopped engine must let its requests end, and a forced sign-in should show its failure at
    // once instead of repeating it.
    if (stopped() || m_forceSignIn)
        return false;
    // While connecting there is no limit on retries, so a start waits out a missing network. Each
    // retry also marks the engine offline.
    if (m_state.load() == CONNECTING) {
        onConnectionStatus(0);
        return true;
    }
    // Once connected the count is limited: with the default of 10, retry 10 is still allowed and
    // retry 11 is refused.
    return retry <= static_cast<unsigned long long>(engineMaxRetries());
}

// Status 0 is offline, 1 is online and 2 is rejected credentials; other values are ignored. Status
// 2 leaves the online flag alone.
void SyncEngineImpl::onConnectionStatus(std::int32_t status)
{
    if (status == 2) {
        post(Notification::ACCOUNT_ERROR_PERM, 0, "ERROR: INVALID CREDENTIALS");
        return;
    }
    if (status != 0 && status != 1)
        return;
    bool online = status == 1;
    // exchange returns the previous flag in the same step, so only a change is posted, even with
    // several threads reporting. Starting online, the reports 0, 0, 1 post two notifications:
    // offline, then online.
    if (m_online.exchange(online) != online)
        post(Notification::NETWORK_CONNECTION, online ? 1 : 0, std::string());
}

}  // namespace Sync
