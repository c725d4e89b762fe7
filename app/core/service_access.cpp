/*
 * Picks the address to hand to a callback, and lends the engine's connections to the key fetch. A
 * configured override wins even without an engine; only a signed-in engine is asked to sign an
 * address. The plan page reuses that path by wrapping the callback.
 */
#include "app/core/service_access.h"

#include "sync/core/isync_engine.h"
#include "sync/core/sync_engine.h"
#include "sync/services/encryption_policy.h"
#include "sync/services/service_urls.h"

namespace Sync {

namespace {

bool signedIn(const boost::shared_ptr<ISyncEngine> &engine)
{
    if (!engine)
        return false;
    AppState state = engine->getState();
    return state == AUTHENTICATED || state == INITIAL_SYNC || state == RUNNING;
}

}  // namespace

void getServiceUrl(int pageKind, const boost::shared_ptr<ISyncEngine> &engine,
                   const UrlCallback &callback)
{
    const std::string url = servicePageOverride(pageKind);
    if (!url.empty()) {
        callback(url);
        return;
    }
    if (!signedIn(engine)) {
        callback(signInPageUrl());
        return;
    }
    engine->runOnIOManager(pageKind, callback);
}

void requestAccountUrl(const boost::shared_ptr<ISyncEngine> &engine, const UrlCallback &callback)
{
    if (signedIn(engine) && engine->hasNoRootAdmin()) {
        // The lambda holds its own copy, since the engine may call back after this function has
        // returned and the caller's reference is gone.
        UrlCallback done = callback;
        getServiceUrl(PAGE_ACCOUNT, engine,
                      [done](const std::string &url) { done(planPageUrl(url)); });
        return;
    }
    callback(std::string());
}

std::string loadCkey(const std::string &location, const boost::shared_ptr<ISyncEngine> &engine)
{
    boost::shared_ptr<ConnectionManager> manager;
    // A null engine, or one that is not a SyncEngine, casts to null and leaves the manager null.
    if (boost::shared_ptr<SyncEngine> concrete = boost::dynamic_pointer_cast<SyncEngine>(engine))
        manager = concrete->connectionManager();
    return loadCkey(location, manager);
}

}  // namespace Sync
