/*
 * Answers the sign-in code's library calls from fields a test has filled in, and records what was
 * asked. The test installs the double through the guard object at the end, runs the code under
 * test and then reads the records. Calls other than initialize add a word to one shared list, so
 * their order can be compared as a whole.
 */
#pragma once
// A stand-in for the virtual-desktop client library: scripted results, a list of applications
// and an assertion, with a record of the calls the sign-in made.
#include <memory>
#include <string>
#include <vector>

#include "platform/horizon.h"

namespace kivotest {

// Results are read at the time of the call, so a test may change them between calls. Recorded
// arguments hold the latest call, except proxies, which keeps them all.
class HorizonDouble : public platform::HorizonLibrary
{
public:
    int initializeCalls = 0;
    int setUrlResult = 0;
    int certResult = 0;
    // Login results in order; logins past the end succeed.
    std::vector<int> loginResults;
    int applicationsResult = 0;
    bool hasArray = true;
    std::vector<platform::HorizonApplication> applications;
    int samlResult = 0;
    std::string assertion;

    std::vector<std::string> calls;
    std::vector<platform::HorizonProxyInfo> proxies;
    std::string url, certFile, orgName, clientApplication, samlApplication;
    // Raised by sessionInit and lowered by sessionClear: 0 at the end means the two were balanced.
    int sessionsOpen = 0;

    void initialize() override { ++initializeCalls; }
    void sessionInit(platform::HorizonUserSession &s) override
    {
        calls.push_back("init");
        s = platform::HorizonUserSession();
        ++sessionsOpen;
    }
    void sessionClear(platform::HorizonUserSession &s) override
    {
        calls.push_back("clear");
        s = platform::HorizonUserSession();
        --sessionsOpen;
    }
    int setDefaultURL(const std::string &u) override
    {
        calls.push_back("url");
        url = u;
        return setUrlResult;
    }
    int setCACertFile(const std::string &p) override
    {
        calls.push_back("cert");
        certFile = p;
        return certResult;
    }
    int setProxyInfo(const platform::HorizonProxyInfo &p) override
    {
        calls.push_back("proxy");
        proxies.push_back(p);
        return 0;
    }
    int login(platform::HorizonUserSession &s, const std::string &org,
              const std::string &app) override
    {
        calls.push_back("login");
        orgName = org;
        clientApplication = app;
        size_t n = logins++;
        // With loginResults {5, 0} the first login returns 5, and the second and later ones 0.
        int r = n < loginResults.size() ? loginResults[n] : 0;
        if (r == 0)
            s.firstName = "Ada";
        return r;
    }
    int getApplications(platform::HorizonUserSession &,
                        platform::HorizonApplicationArrayContainer &c) override
    {
        calls.push_back("apps");
        // Filled in even when applicationsResult reports a failure, and hasArray may be false
        // beside a non-empty list.
        c.hasArray = hasArray;
        c.applications = applications;
        return applicationsResult;
    }
    int getApplicationSAML(platform::HorizonUserSession &, const std::string &id,
                           std::string &out) override
    {
        calls.push_back("saml");
        samlApplication = id;
        // On failure the caller's string stays untouched.
        if (samlResult == 0)
            out = assertion;
        return samlResult;
    }
    std::string getLastErrorMsg(platform::HorizonUserSession &) override
    {
        calls.push_back("error");
        return "scripted failure";
    }
    void logout(platform::HorizonUserSession &) override { calls.push_back("logout"); }

private:
    // Runs on across sessions, so a retry in a new session takes the next result.
    size_t logins = 0;
};

// Installs a double for the life of the object, then the unavailable layer again.
struct HorizonDoubleInstalled
{
    // Shared ownership lets the test read the records while the library layer holds the double
    // too.
    std::shared_ptr<HorizonDouble> library = std::make_shared<HorizonDouble>();
    HorizonDoubleInstalled() { platform::setHorizonLibrary(library); }
    // Guards do not nest: the end of an inner one also removes the outer double.
    ~HorizonDoubleInstalled() { platform::setHorizonLibrary(nullptr); }
};

}  // namespace kivotest
