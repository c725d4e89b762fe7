#pragma once
// The service's web pages the client opens (account, online access, restore, sign-up, forgotten
// password, feedback, documentation), the test for the alternate account-service hosts, and the
// configuration defaults the client sets before any configuration source is read. The signed
// addresses a signed-in engine gives are asked for by the client program, through its engine.
#include <cstdint>
#include <string>

namespace Sync {

// Page kinds of servicePageOverride and of the signed addresses the engine gives.
enum ServicePage { PAGE_ACCOUNT = 0, PAGE_ONLINE_ACCESS = 1, PAGE_RESTORE = 2 };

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

// The address configured for the page kind (account, online access, restore), empty when none
// is (or for another kind).
std::string servicePageOverride(int pageKind);
// The built-in sign-in page, opened when no signed address can be had: the alternate one when
// the account service is an alternate host.
std::string signInPageUrl();
// The account address turned into the plan page's.
std::string planPageUrl(const std::string &accountUrl);

// log.verbosemask "zosync:.*", vandrilclient.maxnonresumablesize "524288", zosync.syncmode true;
// run before the machine key, the environment and the user key are read.
void setStartupConfigDefaults();

}  // namespace Sync
