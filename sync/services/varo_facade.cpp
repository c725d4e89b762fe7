/*
 * Speaks to the account service for one machine: it fetches machine information and configuration,
 * settles the encryption type, and reports transfers and restores. Each operation first makes sure
 * a broker chain exists and then sends through the token broker built on it. validateCredentials
 * must succeed before the machine info or container id can be read, and it also fills the cached
 * machine info that configureEncryption compares the local key with. Sync mode and backup mode
 * differ in how long a chain lives and in how a changed key is treated.
 */
#include "sync/services/varo_facade.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ostrel/config.h"
#include "ostrel/http/broker_auth.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "sync/services/credentials.h"
#include "sync/db/configstore.h"
#include "sync/services/file_metadata.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:varofacade");

Ostrel::ConfigVar<std::string>::ptr g_varoHost = Ostrel::Config::lookup(
    "kivo.varohost", std::string("https://varo.kivosync.com"), "VARO client controller URI");
Ostrel::ConfigVar<std::string>::ptr g_codename = Ostrel::Config::lookup(
    "kivo.codename", std::string("kivopro"),
    "product codename (kivopro, kivoenterprise, kivobusiness)");

// Orders names without regard to case, so a map using it finds "MachineID" under "machineid" and
// treats the two as one key.
struct CaseBlindLess
{
    bool operator()(const std::string &a, const std::string &b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) {
                                                // The casts matter: passing a negative char to
                                                // tolower is undefined, and bytes above 127 are
                                                // negative where char is signed.
                                                return std::tolower(static_cast<unsigned char>(x)) <
                                                       std::tolower(static_cast<unsigned char>(y));
                                            });
    }
};

const char kCodenameMismatch[] = "ERROR: ACCOUNT CODENAME DOES NOT MATCH CLIENT CONFIGURATION";

std::string upper(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The leading decimal numbers of text separated by dots ("6.1.0-13-amd64" gives 6, 1, 0).
std::vector<unsigned long> dottedNumbers(const std::string &text, size_t count)
{
    // The result has exactly count entries whatever the text holds; parts that are absent or come
    // after a malformed one stay 0. "12" with a count of 2 gives 12, 0.
    std::vector<unsigned long> numbers(count, 0);
    size_t pos = 0;
    for (size_t i = 0; i < count && pos < text.size(); ++i) {
        size_t end = pos;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        if (end == pos)
            break;
        // At most nine digits are read, so the value cannot exceed 999999999 and stoul cannot
        // throw for range, even where unsigned long has 32 bits. The remaining digits of a longer
        // run are dropped.
        numbers[i] = std::stoul(text.substr(pos, std::min<size_t>(end - pos, 9)));
        if (end >= text.size() || text[end] != '.')
            break;
        pos = end + 1;
    }
    return numbers;
}

// The value of one key of os-release text, without its quotes.
std::string osReleaseValue(const std::string &text, const std::string &key)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The "=" is part of the comparison, so asking for VERSION does not stop at a VERSION_ID
        // line. A line shorter than the key simply compares unequal.
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        // Quotes go only as a matching pair; the size test keeps a value made of a single quote
        // character from being taken as both ends.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::string();
}

}  // namespace

// --- SyncRequestBroker -------------------------------------------------------------------------

SyncRequestBroker::SyncRequestBroker(Ostrel::HTTP::RequestBroker::ptr parent)
    : RequestBrokerFilter(parent)
{}

SyncRequestBroker::~SyncRequestBroker() = default;

// Adds sync=true to queries whose machineid is this machine's fixed hash. The caller's request
// object is changed in place, and the request is forwarded whether or not it was changed.
boost::shared_ptr<Ostrel::HTTP::ClientRequest>
SyncRequestBroker::request(Ostrel::HTTP::Request &requestHeaders, bool forceNewConnection,
                           BodyCallback bodyDg)
{
    Ostrel::URI &uri = requestHeaders.requestLine.uri;
    if (uri.queryDefined && !uri.query.empty()) {
        // emplace keeps the first of two names that differ only in case. A rewritten query comes
        // out in the map's order with later duplicates gone, while an unmatched query keeps its
        // original text.
        std::map<std::string, std::string, CaseBlindLess> parameters;
        size_t start = 0;
        while (start <= uri.query.size()) {
            size_t end = uri.query.find('&', start);
            std::string part = uri.query.substr(start, end == std::string::npos ? std::string::npos
                                                                                : end - start);
            // Only the first "=" separates: "a=b=c" gives name a and value b=c. Without one, the
            // whole part is the name and the value is empty.
            size_t eq = part.find('=');
            std::string name = part.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
            try {
                parameters.emplace(Ostrel::unescape(name, true), Ostrel::unescape(value, true));
            } catch (const std::invalid_argument &) {
                parameters.clear();  // not a query of ours: leave it as it is
                break;
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        auto it = parameters.find("machineid");
        if (it != parameters.end() && it->second == MachineIdentity::fixedMachineHash()) {
            // Overwrites a sync parameter the query may already carry, in whatever case it was
            // written.
            parameters["sync"] = "true";
            uri.query = Ostrel::URI::QueryString::toString(parameters);
        }
    }
    return parent()->request(requestHeaders, forceNewConnection, bodyDg);
}

// --- platform information ------------------------------------------------------------------------

std::map<std::string, std::string> platformInfoFrom(const std::string &machine,
                                                    const std::string &release,
                                                    const std::string &osRelease)
{
    std::map<std::string, std::string> info;
    info["platform"] = "linux";
    // Both 64-bit names become x64, and i386 to i686 match the four-character i?86 pattern and
    // become x86. Other names, such as aarch64, are passed on as they are.
    if (machine == "x86_64" || machine == "amd64")
        info["arch"] = "x64";
    else if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        info["arch"] = "x86";
    else
        info["arch"] = machine.empty() ? std::string("unknown") : machine;
    std::vector<unsigned long> kernel = dottedNumbers(release, 3);
    info["os1"] = std::to_string(kernel[0]);
    info["os2"] = std::to_string(kernel[1]);
    info["os3"] = std::to_string(kernel[2]);
    // VERSION_ID="22.04" gives 22 and 4, since the parts are numbers and lose leading zeros. A
    // system without that line reports 0 and 0.
    std::vector<unsigned long> distribution = dottedNumbers(osReleaseValue(osRelease, "VERSION_ID"), 2);
    info["os4"] = std::to_string(distribution[0]);
    info["os5"] = std::to_string(distribution[1]);
    info["os6"] = "0";
    return info;
}

const std::map<std::string, std::string> &getPlatformInfo()
{
    // Gathered once, on first use, and kept for the life of the process; C++ makes this
    // initialization happen once even with several threads calling.
    static const std::map<std::string, std::string> info = [] {
        struct utsname names;
        std::string machine, release;
        // If uname fails both strings stay empty, which platformInfoFrom turns into arch "unknown"
        // and kernel 0, 0, 0.
        if (::uname(&names) == 0) {
            machine = names.machine;
            release = names.release;
        }
        std::string osRelease;
        // The first file that opens is used and the second is not consulted, even if the first
        // lacks the wanted key.
        for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
            std::ifstream in(path);
            if (in) {
                std::ostringstream text;
                text << in.rdbuf();
                osRelease = text.str();
                break;
            }
        }
        return platformInfoFrom(machine, release, osRelease);
    }();
    return info;
}

// The setting is read on each call, so a changed host applies from the next operation on.
Ostrel::URI getVaroUri() { return toServiceUri(g_varoHost->value()); }

// --- VaroFacade ----------------------------------------------------------------------------------

VaroFacade::VaroFacade(BrokerSource source, Credentials *credentials,
                       const SoftwareVersion &clientVersion, const std::string &region,
                       const std::string &country, bool syncMode)
    : m_syncMode(syncMode), m_credentials(credentials), m_clientVersion(clientVersion),
      m_region(region), m_country(country), m_identity(syncMode), m_source(std::move(source))
{
    // The first chain is built during construction, so source must be callable and credentials
    // non-null by now, and an exception from either leaves the constructor.
    ensureConnection();
}

VaroFacade::VaroFacade(boost::shared_ptr<ConnectionManager> manager, Credentials *credentials,
                       const SoftwareVersion &clientVersion, const std::string &region,
                       const std::string &country, bool syncMode)
    : VaroFacade(brokerSource(manager), credentials, clientVersion, region, country, syncMode)
{}

VaroFacade::~VaroFacade() { abortConnections(m_openCaches); }

// Has to come before validateCredentials for the configuration body to be requested and loaded
// there.
void VaroFacade::setConfigStore(boost::shared_ptr<ConfigStore> store) { m_configStore = store; }

bool VaroFacade::connected() const { return m_syncMode ? bool(m_filterBroker) : m_chainBuilt; }

// Replaces the whole chain: connections of the old one are aborted before the source is asked for
// another, and the new caches are remembered so that the next replacement or the destructor can
// abort them in turn.
void VaroFacade::ensureConnection()
{
    abortConnections(m_openCaches);
    BrokerChain chain = m_source();
    m_openCaches = chain.caches;
    if (m_syncMode)
        m_filterBroker.reset(new SyncRequestBroker(chain.broker));
    m_oauthBroker.reset(
        new Ostrel::HTTP::OAuth2::RequestBroker(chain.broker, m_credentials->tokenCallback()));
    m_chainBuilt = true;
}

// Not final: with the filter gone, the next operation builds a new chain through connectIfNeeded.
void VaroFacade::closeConnections()
{
    abortConnections(m_openCaches);
    m_filterBroker.reset();
    m_oauthBroker.reset();
    m_chainBuilt = false;
}

// Sync mode keeps its chain while the filter is held; backup mode builds one for every operation,
// so that a chain a failed request left behind is never reused.
void VaroFacade::connectIfNeeded()
{
    // The filter is created in sync mode only, so in backup mode this test always succeeds. Nested
    // calls then rebuild too: validateCredentials builds one chain itself, one in machineGetInfo
    // and one in fetchServerConfig. For this reason broker() is read after this call and not kept
    // across operations.
    if (!m_filterBroker)
        ensureConnection();
}

Ostrel::HTTP::RequestBroker::ptr VaroFacade::broker() const { return m_oauthBroker; }

void VaroFacade::machineGetInfo(Kelvane::VARO::MachineInfo &out)
{
    connectIfNeeded();
    Kelvane::VARO::machineGetInfo(broker(), getVaroUri(), m_identity.machineHash(),
                                  m_identity.hostPart(), m_identity.hashedSid(),
                                  m_identity.hashedMac(), m_region, m_country, std::string(), out);
}

void VaroFacade::validateCredentials()
{
    connectIfNeeded();
    try {
        machineGetInfo(m_machineInfo);
        // The body is requested only if there is a store to load it into; the parsed details
        // arrive in m_configDetails either way.
        fetchServerConfig(bool(m_configStore));
        m_rootAdminId = m_configDetails.rootAdminId;
    } catch (const Kelvane::VARO::VAROException &e) {
        // Upper-cased so the searches below ignore the case of the service's message. Both
        // recognised texts are replaced by the codename error; others are rethrown as they came.
        std::string text = upper(e.message());
        if (text.find("ERROR: NO ARCH SENT") != std::string::npos) {
            OSTREL_LOG_ERROR(g_log) << "Account codename doesn't match client configuration.";
            OSTREL_THROW_EXCEPTION(Kelvane::VARO::VAROException(kCodenameMismatch));
        }
        if (text.find("ERROR: WRONG-CLIENT") != std::string::npos) {
            OSTREL_LOG_DEBUG(g_log) << e.message() << " was replaced with " << kCodenameMismatch;
            OSTREL_THROW_EXCEPTION(Kelvane::VARO::VAROException(kCodenameMismatch));
        }
        throw;
    }
    // Without a machine id the account has no container this client may use; -1 must never
    // become a container id (it would read as 2^64-1), nor lead anyone to clear the snapshot.
    if (m_configDetails.machineId < 0) {
        OSTREL_LOG_ERROR(g_log) << "The configuration reply carries no machine id";
        OSTREL_THROW_EXCEPTION(
            Kelvane::VARO::VAROException("ERROR: NO MACHINE ID IN THE CONFIGURATION REPLY"));
    }
    // A copy for the log line only; the credentials keep the user name as entered.
    std::string lower = m_credentials->userName;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    OSTREL_LOG_INFO(g_log) << "Using root admin ID: " << m_rootAdminId;
    OSTREL_LOG_INFO(g_log) << "Container ID for " << lower << " is " << m_configDetails.machineId;
    // Set last, so after a failed first validation the getters keep refusing even though
    // m_machineInfo may already be filled.
    m_validated = true;
}

void VaroFacade::fetchServerConfig(bool wantBody)
{
    connectIfNeeded();
    OSTREL_LOG_INFO(g_log) << "Using VARO host: " << g_varoHost->value();
    const std::map<std::string, std::string> &platform = getPlatformInfo();
    std::map<std::string, std::string> extra;
    extra["platform"] = platform.at("platform");
    extra["arch"] = platform.at("arch");
    OSTREL_LOG_VERBOSE(g_log) << "Attempting to retrieve machine id...";
    boost::shared_ptr<Ostrel::Stream> body = Kelvane::VARO::getConfig(
        broker(), getVaroUri(), std::string(), m_identity.machineHash(), g_codename->value(),
        m_region, m_country, m_clientVersion.toString(), extra, wantBody, m_configDetails);
    if (wantBody && m_configStore && body)
        m_configStore->loadServerConfig(body);
    // Zero or a negative count leaves the local setting alone. A positive one is compared as text
    // first, so the variable is written only when it really changes, and a variable that is not
    // registered is skipped.
    if (m_configDetails.connectionsPerHost > 0) {
        Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("zosync.connsforupload");
        std::string value = std::to_string(m_configDetails.connectionsPerHost);
        if (var && var->toString() != value)
            var->fromString(value);
    }
}

void VaroFacade::refreshMachineInfo()
{
    connectIfNeeded();
    if (!m_validated) {
        validateCredentials();
        return;
    }
    // Filled separately and assigned afterwards, so a failed request leaves the previous machine
    // info intact.
    Kelvane::VARO::MachineInfo info;
    machineGetInfo(info);
    m_machineInfo = info;
}

// Either checks the local key against the container's recorded encryption or records it with the
// service. It relies on m_machineInfo, so validateCredentials or refreshMachineInfo should have
// run first.
void VaroFacade::configureEncryption()
{
    connectIfNeeded();
    std::string fingerprint = m_credentials->keyFingerprint();
    std::string hex = Ostrel::hexstringFromData(fingerprint);
    bool hasKey = !m_credentials->encryptionKey.empty();
    bool set = m_machineInfo.encryption != Kelvane::VARO::ENCRYPTION_NOT_SET;
    // Checking happens when encryption is set and either sync mode is on or the hashes agree. In
    // backup mode a differing hash falls through to setEncryption instead, so there the new key is
    // recorded rather than rejected as mismatched.
    if (set && !(!m_syncMode && hex != m_machineInfo.encryptionKeyHash)) {
        // Tested before the hashes so that a key offered to a default-encryption container gets
        // this specific message and not the mismatch one.
        if (hasKey && m_machineInfo.encryption == 0)
            OSTREL_THROW_EXCEPTION(Kelvane::VARO::VAROException(
                "ERROR: KEY NOT PERMITTED, CONTAINER USES DEFAULT ENCRYPTION"));
        if (hasKey && hex != m_machineInfo.encryptionKeyHash)
            OSTREL_THROW_EXCEPTION(Kelvane::VARO::VAROException("ERROR: MISMATCHED KEY"));
        if (!hasKey && m_machineInfo.encryption != 0)
            OSTREL_THROW_EXCEPTION(Kelvane::VARO::VAROException("ERROR: ENCRYPTION KEY REQUIRED"));
        return;
    }
    OSTREL_LOG_INFO(g_log) << "Setting encryption type...";
    Kelvane::VARO::setEncryption(broker(), getVaroUri(), m_identity.machineHash(),
                                 fingerprint.empty() ? Kelvane::VARO::DEFAULT : Kelvane::VARO::AES,
                                 std::string(), fingerprint);
    // Updated only after the service call returned, so an exception leaves the old state. With the
    // new values a repeated call takes the checking branch and sends nothing.
    m_machineInfo.encryption = fingerprint.empty() ? 0 : 1;
    m_machineInfo.encryptionKeyHash = hex;
}

const Kelvane::VARO::MachineInfo &VaroFacade::getMachineInfo() const
{
    if (!m_validated)
        OSTREL_THROW_EXCEPTION(std::runtime_error("Machine Info not available"));
    // A reference to the member, not a snapshot: a later refreshMachineInfo changes what the
    // caller sees through it.
    return m_machineInfo;
}

std::uint64_t VaroFacade::getContainerId() const
{
    if (!m_validated)
        OSTREL_THROW_EXCEPTION(std::runtime_error("Authentication not yet setup"));
    // validateCredentials refuses a negative id before setting m_validated, which keeps this cast
    // from turning -1 into a huge number.
    return static_cast<std::uint64_t>(m_configDetails.machineId);
}

std::string VaroFacade::getLoginUrl(int kind)
{
    connectIfNeeded();
    std::string address =
        Kelvane::VARO::requestLoginToken(broker(), getVaroUri(), g_codename->value(), std::string());
    // Kinds 1 and 2 lead to the restore page. With container 42, "H/user/login?t=9&dest=/a" loses
    // everything from "&dest=", then "/user", and ends as "H/login?t=9&dest=/restore/index/42".
    // They need a validated container id, or getContainerId throws; other kinds return the address
    // as received.
    if (kind == 1 || kind == 2) {
        size_t dest = address.find("&dest=");
        if (dest != std::string::npos)
            address.erase(dest);
        size_t user = address.find("/user");
        if (user != std::string::npos)
            address.erase(user, 5);
        address += "&dest=/restore/index/" + std::to_string(getContainerId());
    }
    return address;
}

void VaroFacade::logTransfers(const SoftwareVersion &version,
                              const std::map<std::string, std::string> &statistics)
{
    connectIfNeeded();
    // Sends the full platform map, whereas fetchServerConfig picks out two entries, and the
    // version given by the caller rather than m_clientVersion.
    Kelvane::VARO::logTransfers(broker(), getVaroUri(), m_identity.machineHash(),
                                g_codename->value(), version.toString(), getPlatformInfo(),
                                statistics);
}

std::set<Kelvane::VARO::RestoreDefinition> VaroFacade::getRestoreList()
{
    connectIfNeeded();
    return Kelvane::VARO::getRestoreList(broker(), getVaroUri(), "ready");
}

void VaroFacade::updateRestoreStatus(const std::string &restoreId, const std::string &status)
{
    connectIfNeeded();
    Kelvane::VARO::updateRestoreStatus(broker(), getVaroUri(), restoreId, status);
}

// Takes the restore id as a number, while updateRestoreStatus takes it as text; neither converts
// it, and neither needs an earlier validateCredentials.
void VaroFacade::updateRestoreCounts(std::int32_t restoreId, std::int32_t filesRequested,
                                     std::int32_t filesCompleted)
{
    connectIfNeeded();
    Kelvane::VARO::updateRestoreCounts(broker(), getVaroUri(), restoreId, filesRequested,
                                       filesCompleted);
}

}  // namespace Sync
