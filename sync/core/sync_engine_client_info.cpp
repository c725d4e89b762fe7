// The client information as the console reads and changes it.
#include "sync/core/sync_engine_impl.h"

namespace Sync {

// The accessors here share one pattern: take m_settingsLock, then copy one field of m_clientInfo
// in or out. Getters return by value, and the copy is made before the lock guard is destroyed, so
// a caller never holds a reference into the guarded struct.
std::string SyncEngine::getAppName()
{
    SyncEngineImpl &e = impl(*this);
    std::lock_guard<std::mutex> lock(e.m_settingsLock);
    return e.m_clientInfo.clientName;
}

std::string SyncEngine::getProduct()
{
    SyncEngineImpl &e = impl(*this);
    std::lock_guard<std::mutex> lock(e.m_settingsLock);
    return e.m_clientInfo.product;
}

SoftwareVersion SyncEngine::getVersion()
{
    SyncEngineImpl &e = impl(*this);
    std::lock_guard<std::mutex> lock(e.m_settingsLock);
    return e.m_clientInfo.version;
}

// Replaces the whole version under one lock, so getVersion sees either the old value or the new
// one.
void SyncEngine::setVersion(const SoftwareVersion &version)
{
    SyncEngineImpl &e = impl(*this);
    std::lock_guard<std::mutex> lock(e.m_settingsLock);
    e.m_clientInfo.version = version;
}

std::string SyncEngine::getUpgradeInfoUrl()
{
    SyncEngineImpl &e = impl(*this);
    std::lock_guard<std::mutex> lock(e.m_settingsLock);
    return e.m_clientInfo.upgradeCheckUrl;
}

// Only stores the address, empty or not; no upgrade check is started from here.
void SyncEngine::setUpgradeInfoUrl(const std::string &url)
{
    SyncEngineImpl &e = impl(*this);
    std::lock_guard<std::mutex> lock(e.m_settingsLock);
    e.m_clientInfo.upgradeCheckUrl = url;
}

}  // namespace Sync
