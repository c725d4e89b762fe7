#pragma once
// The engine's one door to the account and configuration service: machine information and the
// encryption policy, credential validation with the server-pushed configuration, the signed web
// sign-in address, transfer reports and restore jobs. Used by one fiber at a time; no lock.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kelvane/varo.h"
#include "ostrel/http/broker.h"
#include "ostrel/uri.h"
#include "sync/services/broker_source.h"
#include "sync/services/machine_identity.h"
#include "sync/services/software_version.h"

namespace Ostrel {
namespace HTTP {
namespace OAuth2 {
class RequestBroker;
}
}  // namespace HTTP
}  // namespace Ostrel

namespace Sync {

class ConfigStore;
class Credentials;

// Adds sync=true to a request whose query names the fixed sync-mode machine id.
class SyncRequestBroker : public Ostrel::HTTP::RequestBrokerFilter
{
public:
    typedef boost::shared_ptr<SyncRequestBroker> ptr;
    explicit SyncRequestBroker(Ostrel::HTTP::RequestBroker::ptr parent);
    ~SyncRequestBroker() override;
    boost::shared_ptr<Ostrel::HTTP::ClientRequest>
    request(Ostrel::HTTP::Request &requestHeaders, bool forceNewConnection = false,
            BodyCallback bodyDg = BodyCallback()) override;
};

// This system's facts as the account service takes them ("platform", "arch", "os1" .. "os6").
const std::map<std::string, std::string> &getPlatformInfo();
// The same from given facts: uname's machine and release texts and the text of os-release.
std::map<std::string, std::string> platformInfoFrom(const std::string &machine,
                                                    const std::string &release,
                                                    const std::string &osRelease);

Ostrel::URI getVaroUri();

class VaroFacade
{
public:
    typedef std::shared_ptr<VaroFacade> ptr;

    // Connects at once. credentials must outlive the facade.
    // clientVersion goes out as its text form ("ver") with the configuration and report calls.
    VaroFacade(boost::shared_ptr<ConnectionManager> manager, Credentials *credentials,
               const SoftwareVersion &clientVersion, const std::string &region,
               const std::string &country, bool syncMode);
    VaroFacade(BrokerSource source, Credentials *credentials, const SoftwareVersion &clientVersion,
               const std::string &region, const std::string &country, bool syncMode);
    virtual ~VaroFacade();
    virtual void setConfigStore(boost::shared_ptr<ConfigStore> store);

    void ensureConnection();
    void closeConnections();
    void machineGetInfo(Kelvane::VARO::MachineInfo &out);
    void validateCredentials();
    void fetchServerConfig(bool wantBody);
    void refreshMachineInfo();
    void configureEncryption();
    const Kelvane::VARO::MachineInfo &getMachineInfo() const;
    std::uint64_t getContainerId() const;
    std::string getLoginUrl(int kind);
    void logTransfers(const SoftwareVersion &version,
                      const std::map<std::string, std::string> &statistics);
    std::set<Kelvane::VARO::RestoreDefinition> getRestoreList();
    void updateRestoreStatus(const std::string &restoreId, const std::string &status);
    void updateRestoreCounts(std::int32_t restoreId, std::int32_t filesRequested,
                             std::int32_t filesCompleted);

    const Kelvane::VARO::ConfigDetails &configDetails() const { return m_configDetails; }
    int rootAdminId() const { return m_rootAdminId; }
    bool validated() const { return m_validated; }
    bool connected() const;
    MachineIdentity &machineIdentity() { return m_identity; }

private:
    void connectIfNeeded();
    Ostrel::HTTP::RequestBroker::ptr broker() const;

    bool m_syncMode;
    Credentials *m_credentials;
    SoftwareVersion m_clientVersion;
    std::string m_region;
    std::string m_country;
    MachineIdentity m_identity;
    BrokerSource m_source;
    std::vector<Ostrel::HTTP::ConnectionCache::ptr> m_openCaches;
    bool m_chainBuilt = false;
    SyncRequestBroker::ptr m_filterBroker;
    boost::shared_ptr<Ostrel::HTTP::OAuth2::RequestBroker> m_oauthBroker;
    boost::shared_ptr<ConfigStore> m_configStore;
    Kelvane::VARO::MachineInfo m_machineInfo;
    Kelvane::VARO::ConfigDetails m_configDetails;
    int m_rootAdminId = -2;
    bool m_validated = false;
};

}  // namespace Sync
