/*
 * Keeps the client's web addresses as named settings and turns them into the links its callers
 * open. The getters read a setting at the time of the call, so a value configured later is picked
 * up by the next call. The host test compares the configured account-service host with a list
 * setting, and the sign-in page is chosen by its result. Two functions rewrite an address by plain
 * text search, and the start-up function gives variables their defaults.
 */
#include "sync/services/service_urls.h"

#include "kelvane/vandrilclient_settings.h"
#include "ostrel/config.h"
#include "ostrel/string.h"

namespace Sync {

namespace {

typedef Ostrel::ConfigVar<std::string>::ptr TextVar;

// The settings are created during static initialisation, so static initialisers elsewhere must not
// call these functions. Those with an empty default give an empty text until configuration fills
// them.
TextVar g_feedback = Ostrel::Config::lookup<std::string>("zosync.url.feedback", std::string(""),
                                            "Url associated with Feedback menu item");
TextVar g_needAccount = Ostrel::Config::lookup<std::string>("zosync.url.needaccount", std::string(""),
                                               "Url to signup for new account");
TextVar g_forgot = Ostrel::Config::lookup<std::string>("zosync.url.forgot", std::string(""),
                                          "Url for retrieving lost password or user id");
TextVar g_account = Ostrel::Config::lookup<std::string>("zosync.url.account", std::string(""),
                                           "Url associated with Visit Account item");
TextVar g_onlineAccess = Ostrel::Config::lookup<std::string>("zosync.url.onlineaccess", std::string(""),
                                                "Url associated with Access Files Online item");
TextVar g_restore = Ostrel::Config::lookup<std::string>("zosync.url.restore", std::string(""),
                                           "Url associated with Restore Files item");
TextVar g_onlineDoc = Ostrel::Config::lookup<std::string>("zosync.url.onlinedoc", std::string(""),
                                             "support documentation URL");
TextVar g_learnMore = Ostrel::Config::lookup<std::string>("zosync.url.learnmore", std::string(""),
                                             "support documentation URL");
// The built-in pages and hosts: addresses of the service, kept as settings.
TextVar g_signIn = Ostrel::Config::lookup<std::string>("zosync.url.signin", std::string("https://www.kivosync.com/login"),
                                          "Sign-in page opened when no signed address is had");
TextVar g_signInAlternate = Ostrel::Config::lookup<std::string>("zosync.url.signinalternate", std::string("https://beta.kivosync.com/login"),
    "Sign-in page opened when the account service is an alternate host");
TextVar g_alternateHosts = Ostrel::Config::lookup<std::string>("zosync.alternatevarohosts", std::string("varo-redirect.kivosync.com,varo-beta.kivosync.com,varo-test.kivosync.com"),
    "Alternate account-service hosts (comma-separated)");

}  // namespace

std::string getNeedAccountUrl()
{
    return g_needAccount->value();
}

std::string getFeedbackUrl()
{
    return g_feedback->value();
}

std::string getOnlineDocUrl()
{
    return g_onlineDoc->value();
}

std::string getLearnMoreUrl()
{
    return g_learnMore->value();
}

// With partner 42, "p=%1%&q=%1%" becomes "p=42&q=42"; with rootAdmin -1 it becomes "p=&q=".
std::string getForgotPasswordUrl(std::int32_t rootAdmin, std::int32_t partner)
{
    std::string url = g_forgot->value();
    const std::string marker = "%1%";
    if (url.find(marker) == std::string::npos)
        return url;
    std::string arg = rootAdmin == -1 ? std::string() : std::to_string(partner);
    std::string out;
    size_t pos = 0;
    // The search moves on in the source text, past each marker, so inserted text is never searched
    // again. The text after the last marker is added at the return.
    for (size_t hit; (hit = url.find(marker, pos)) != std::string::npos; pos = hit + marker.size())
        out += url.substr(pos, hit - pos) + arg;
    return out + url.substr(pos);
}

bool usesAlternateServiceHost()
{
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("kivo.varohost");
    // The cast gives null both for a null variable and for one that doesn't hold text, so one test
    // covers both.
    TextVar text = boost::dynamic_pointer_cast<Ostrel::ConfigVar<std::string>>(var);
    if (!text)
        return false;
    std::string host = text->value();
    // The alternate may stand anywhere in the host setting, so a scheme or port around it does no
    // harm. Empty entries must be skipped, since an empty text is found in every string.
    for (const std::string &alternate : Ostrel::split(g_alternateHosts->value(), ','))
        if (!alternate.empty() && host.find(alternate) != std::string::npos)
            return true;
    return false;
}

std::string servicePageOverride(int pageKind)
{
    // The order must follow ServicePage, as the page kind is the index.
    const TextVar overrides[] = {g_account, g_onlineAccess, g_restore};
    if (pageKind < 0 || pageKind > 2)
        return std::string();
    return overrides[pageKind]->value();
}

std::string signInPageUrl()
{
    return usesAlternateServiceHost() ? g_signInAlternate->value() : g_signIn->value();
}

// Only the first match is replaced: "x?dest=/account&t=1" gives "x?dest=/plan&t=1". Without one
// the parameter is appended, so "x" gives "x?dest=/plan" and "x?t=1" gives "x?t=1&dest=/plan".
std::string planPageUrl(const std::string &accountUrl)
{
    const std::string from = "dest=/account";
    size_t hit = accountUrl.find(from);
    if (hit != std::string::npos)
        return accountUrl.substr(0, hit) + "dest=/plan" + accountUrl.substr(hit + from.size());
    return accountUrl + (accountUrl.find('?') != std::string::npos ? "&" : "?") + "dest=/plan";
}

void setStartupConfigDefaults()
{
    // Looked up by name and skipped when the lookup gives null, so start-up goes on without this
    // default.
    if (Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("log.verbosemask"))
        var->fromString("zosync:.*");
    // Registered on first use by the storage client: asked for here, so that it exists.
    Kelvane::ClientSettings::maxNonResumableSize()->fromString("524288");
    if (Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("zosync.syncmode"))
        var->fromString("1");
}

}  // namespace Sync
