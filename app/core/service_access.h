#pragma once
// What the client asks of the service through its engine: the signed addresses of the service's
// pages (account, online access, restore, the plan page) and the administrator's key fetched
// over the engine's connections.
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace Sync {

class ISyncEngine;

typedef boost::function<void(const std::string &)> UrlCallback;

// The page's address to the callback: the configured override, else the built-in sign-in page
// when no engine is signed in, else (on the engine's I/O manager) a signed address from the
// engine.
void getServiceUrl(int pageKind, const boost::shared_ptr<ISyncEngine> &engine,
                   const UrlCallback &callback);
// The plan page (the account page with "dest=/plan") for an account without a root
// administrator, else the empty text.
void requestAccountUrl(const boost::shared_ptr<ISyncEngine> &engine, const UrlCallback &callback);

// The administrator's key (Sync::loadCkey) through the engine's connection manager (empty
// without one).
std::string loadCkey(const std::string &location, const boost::shared_ptr<ISyncEngine> &engine);

}  // namespace Sync
