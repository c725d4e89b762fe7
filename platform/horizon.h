#pragma once
// The virtual-desktop single-sign-on client library has no Linux build: this is the narrow layer
// the sign-in calls in its place. Each operation keeps the library's meaning (0 is success, any
// other value the library's failure code, the last error text per session). The installed
// implementation reports every operation as unavailable until a real one (or a test double) is
// installed with setHorizonLibrary.
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Returned by every operation of the default implementation.
const int HORIZON_UNAVAILABLE = -2;

struct HorizonUserSession
{
    std::string firstName;  // filled by a successful login
    void *handle = nullptr;  // the implementation's own state
};

struct HorizonProxyInfo
{
    int type = 0;  // 0 HTTP, 3 SOCKS
    std::string host;
    int port = 0;
    std::string userName;  // empty: none
    std::string password;  // empty: none
    bool empty() const { return host.empty(); }
};

struct HorizonApplication
{
    std::string id;
    std::string name;
};

struct HorizonApplicationArrayContainer
{
    bool hasArray = false;  // the library sent a list at all
    std::vector<HorizonApplication> applications;
};

class HorizonLibrary
{
public:
    virtual ~HorizonLibrary() {}
    virtual void initialize() = 0;
    virtual void sessionInit(HorizonUserSession &session) = 0;
    virtual void sessionClear(HorizonUserSession &session) = 0;
    virtual int setDefaultURL(const std::string &url) = 0;
    virtual int setCACertFile(const std::string &path) = 0;
    // The proxy of the next login; an empty record means a direct connection.
    virtual int setProxyInfo(const HorizonProxyInfo &proxy) = 0;
    virtual int login(HorizonUserSession &session, const std::string &orgName,
                      const std::string &clientApplication) = 0;
    virtual int getApplications(HorizonUserSession &session,
                                HorizonApplicationArrayContainer &container) = 0;
    virtual int getApplicationSAML(HorizonUserSession &session, const std::string &applicationId,
                                   std::string &assertion) = 0;
    virtual std::string getLastErrorMsg(HorizonUserSession &session) = 0;
    virtual void logout(HorizonUserSession &session) = 0;
};

// The implementation in use (never null): the unavailable one unless another was installed.
std::shared_ptr<HorizonLibrary> horizonLibrary();
// Installs library (null: back to the unavailable one). Tests install their double here.
void setHorizonLibrary(std::shared_ptr<HorizonLibrary> library);

}  // namespace platform
