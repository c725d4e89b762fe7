/*
 * Holds the process-wide sign-in library behind one mutex and supplies a fallback whose
 * status-returning calls fail with HORIZON_UNAVAILABLE. The fallback is built on the first request
 * that finds nothing installed. Callers get a shared_ptr copy, so an implementation replaced in
 * mid-use lives until its last user lets go.
 */
#include "platform/horizon.h"

#include <mutex>

namespace platform {

namespace {

class UnavailableHorizonLibrary : public HorizonLibrary
{
public:
    void initialize() override {}
    // Overwriting handle without freeing it loses nothing here, since this class never stores
    // state in it.
    void sessionInit(HorizonUserSession &session) override { session = HorizonUserSession(); }
    void sessionClear(HorizonUserSession &session) override { session = HorizonUserSession(); }
    int setDefaultURL(const std::string &) override { return HORIZON_UNAVAILABLE; }
    int setCACertFile(const std::string &) override { return HORIZON_UNAVAILABLE; }
    int setProxyInfo(const HorizonProxyInfo &) override { return HORIZON_UNAVAILABLE; }
    int login(HorizonUserSession &, const std::string &, const std::string &) override
    {
        return HORIZON_UNAVAILABLE;
    }
    int getApplications(HorizonUserSession &, HorizonApplicationArrayContainer &) override
    {
        return HORIZON_UNAVAILABLE;
    }
    int getApplicationSAML(HorizonUserSession &, const std::string &, std::string &) override
    {
        return HORIZON_UNAVAILABLE;
    }
    std::string getLastErrorMsg(HorizonUserSession &) override
    {
        return "The Horizon client library is not available on this system";
    }
    void logout(HorizonUserSession &) override {}
};

std::mutex g_mutex;
std::shared_ptr<HorizonLibrary> g_library;

}  // namespace

std::shared_ptr<HorizonLibrary> horizonLibrary()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Tested under the lock, so two simultaneous first callers share one fallback object.
    if (!g_library)
        g_library = std::make_shared<UnavailableHorizonLibrary>();
    return g_library;
}

void setHorizonLibrary(std::shared_ptr<HorizonLibrary> library)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null is stored as it is; the next horizonLibrary() call then builds a new fallback.
    g_library = library;
}

}  // namespace platform
