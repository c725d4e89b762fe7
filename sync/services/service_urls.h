#pragma once
// The service's web pages the client opens (account, online access, restore, sign-up, forgotten
// password, feedback, documentation), the test for the alternate account-service hosts, and the
// configuration defaults the client sets before any configuration source is read.
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace Sync {

class ISyncEngine;

// Page kinds of getServiceUrl.
enum ServicePage { PAGE_ACCOUNT = 0, PAGE_ONLINE_ACCESS = 1, PAGE_RESTORE = 2 };

typedef boost::function<void(const std::string &)> UrlCallback;

std::string getNeedAccountUrl();
std::string getFeedbackUrl();
std::string getOnlineDocUrl();
std::string getLearnMoreUrl();
// "zosync.url.forgot" with every "%1%" replaced: empty for root administrator -1, else the
// partner id in decimal.
std::string getForgotPasswordUrl(std::int32_t rootAdmin, std::int32_t partner);

// True when "kivo.varohost" names one of the alternate account-service hosts
// ("zosync.alternatevarohosts", comma-separated).
bool usesAlternateServiceHost();

// The page's address to the callback: the configured override, else the built-in sign-in page
// when no engine is signed in, else (on the engine's I/O manager) a signed address from the
// engine.
void getServiceUrl(int pageKind, const boost::shared_ptr<ISyncEngine> &engine,
                   const UrlCallback &callback);
// The plan page (the account page with "dest=/plan") for an account without a root
// administrator, else the empty text.
void requestAccountUrl(const boost::shared_ptr<ISyncEngine> &engine, const UrlCallback &callback);
// The account address turned into the plan page's.
std::string planPageUrl(const std::string &accountUrl);

// log.verbosemask "zosync:.*", vandrilclient.maxnonresumablesize "524288", zosync.syncmode true;
// run before the machine key, the environment and the user key are read.
void setStartupConfigDefaults();

}  // namespace Sync
