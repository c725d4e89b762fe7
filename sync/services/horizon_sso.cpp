/*
 * Obtains a single sign-on assertion from the Horizon server and reads the account name out of
 * such an assertion. GetHorizonSAML drives one library session through fixed steps: server
 * address, optional CA file, login (directly or proxy by proxy), application list, assertion. A
 * failing step throws HorizonException, which the same function catches and logs, so log-out and
 * session clean-up follow both success and a failed step. GetUserAccountFromSAML is independent of
 * that session: it feeds the XML to SAMLParserEventHandler, which keeps the text of the name
 * element.
 */
#include "sync/services/horizon_sso.h"

#include <set>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "platform/horizon.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:auth");

Ostrel::ConfigVar<std::string>::ptr g_certFile = Ostrel::Config::lookup(
    "zosync.hzncertfile", std::string(), "Location of the CA certification file for Horizon server");
Ostrel::ConfigVar<std::string>::ptr g_appName = Ostrel::Config::lookup(
    "zosync.hznappname", std::string("KivoPro||KivoEnterprise"),
    "Application name on Horizon. Separate with \"||\" if we want to support different branding.");

const char kClientApplication[] = "Kivo-Vessa(Win)-1.0";
const char kNameId[] = "saml:NameID";

// The value of a registered setting of the proxy settings, empty when it is not registered.
std::string settingText(const std::string &name)
{
    // Looked up by name at each call, so a login uses the values current at that moment.
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(name);
    return var ? var->toString() : std::string();
}

}  // namespace

namespace Sync {

// Elements other than the name element leave m_element alone, so it acts as a flag that stays set
// until the matching end tag.
void SAMLParserEventHandler::startElement(const std::string &name)
{
    if (name == kNameId)
        m_element = name;
}

void SAMLParserEventHandler::endElement(const std::string &name)
{
    if (name == kNameId)
        m_element.clear();
}

// Text outside the name element is ignored. Inside it the value is assigned, not appended, so the
// last text reported is the one kept.
void SAMLParserEventHandler::text(const std::string &text)
{
    if (m_element == kNameId)
        m_nameId = text;
}

// Names are taken exactly as written, without trimming spaces, and an empty setting yields one
// empty name rather than an empty list.
std::vector<std::string> horizonApplicationNames(const std::string &setting)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (true) {
        // For "KivoPro||KivoEnterprise" the bars are found at 7, giving "KivoPro"; the next search
        // starts at 9, finds none, and the rest becomes the last name.
        size_t bars = setting.find("||", start);
        names.push_back(setting.substr(start, bars == std::string::npos ? std::string::npos
                                                                          : bars - start));
        if (bars == std::string::npos)
            break;
        start = bars + 2;
    }
    return names;
}

}  // namespace Sync

bool GetHorizonSAML(const std::string &endpoint, const std::string &orgName,
                    const std::vector<Ostrel::URI> &proxies, std::string &assertion,
                    const std::string &proxyPassword)
{
    using namespace platform;
    std::shared_ptr<HorizonLibrary> library = horizonLibrary();
    OSTREL_LOG_TRACE(g_log) << "Trying to get Horizon SAML. Endpoint = " << endpoint
                            << " OrgName = " << orgName;
    // The session is initialised before the first step that can throw, because the handler and the
    // clean-up at the end both use it.
    HorizonUserSession session;
    library->sessionInit(session);
    int result = 0;
    std::string libraryAssertion;
    bool haveLibraryAssertion = false;
    try {
        result = library->setDefaultURL(endpoint);
        if (result != 0)
            throw Sync::HorizonException("HZNSetDefaultURL", result);
        std::string certFile = g_certFile->value();
        if (!certFile.empty()) {
            // A CA file that cannot be set is only logged. Its code stays in r, apart from result,
            // so the login is still attempted.
            int r = library->setCACertFile(certFile);
            if (r != 0) {
                OSTREL_LOG_ERROR(g_log) << "HZNSetCACertFile failed. File path = " << certFile
                                        << " Error = " << r;
            }
        }
        if (proxies.empty()) {
            result = library->login(session, orgName, kClientApplication);
        } else {
            // Stops at the first proxy that logs in. When all of them fail, result holds the code
            // of the last attempt, and that is the one reported.
            for (const Ostrel::URI &proxy : proxies) {
                HorizonProxyInfo info;
                if (proxy.authority.hostDefined && !proxy.authority.host.empty()) {
                    info.type = proxy.scheme == "socks" ? 3 : 0;
                    info.host = proxy.authority.host;
                    info.port = proxy.authority.portDefined ? proxy.authority.port : 0;
                    std::string user = settingText("zosync.proxy.username");
                    std::string domain = settingText("zosync.proxy.domain");
                    // Domain "CORP" and user "ann" give "CORP\ann"; without a user name the domain
                    // is not used at all.
                    if (!user.empty())
                        info.userName = domain.empty() ? user : domain + "\\" + user;
                    info.password = proxyPassword;
                    OSTREL_LOG_TRACE(g_log)
                        << "HZNSetProxyInfo() " << info.type << ", " << info.host << ":"
                        << info.port << ", "
                        << (info.userName.empty() ? std::string("(null)") : info.userName) << ", "
                        << (info.password.empty() ? "null" : "******");
                }
                // Also called for an empty URI, with the default info, so that a direct attempt
                // does not run with the proxy set for the previous one.
                library->setProxyInfo(info);
                result = library->login(session, orgName, kClientApplication);
                if (result == 0)
                    break;
            }
        }
        if (result != 0)
            throw Sync::HorizonException("HZNLogin", result);
        OSTREL_LOG_TRACE(g_log) << "HZNLogin succeeded. User's first name = " << session.firstName;

        HorizonApplicationArrayContainer container;
        result = library->getApplications(session, container);
        if (result != 0)
            throw Sync::HorizonException("HZNGetApplications", result);
        if (!container.hasArray) {
            OSTREL_LOG_ERROR(g_log) << "Error: HZNGetApplications got no application!";
            result = -1;
            throw Sync::HorizonException("HZNGetApplications", result);
        }
        OSTREL_LOG_TRACE(g_log) << "HZNGetApplications succeeded.";

        std::vector<std::string> list = Sync::horizonApplicationNames(g_appName->value());
        // The set serves only for membership tests: when several configured names match, the order
        // of the server's list decides, not the order in the setting.
        std::set<std::string> names(list.begin(), list.end());
        const HorizonApplication *chosen = nullptr;
        size_t index = 0;
        for (const HorizonApplication &app : container.applications) {
            OSTREL_LOG_TRACE(g_log) << "App[" << index++ << "] Name: " << app.name;
            if (names.count(app.name)) {
                chosen = &app;
                OSTREL_LOG_TRACE(g_log) << "Getting SAML for Horizon application: " << app.name;
                break;
            }
        }
        // Without a matching application this value remains, so the case ends as a failed
        // HZNGetApplicationSAML step although the library was not called.
        result = -1;
        if (chosen) {
            result = library->getApplicationSAML(session, chosen->id, libraryAssertion);
            // Set whatever the call returned, so anything it wrote before failing is overwritten
            // below as well.
            haveLibraryAssertion = true;
        }
        if (result != 0)
            throw Sync::HorizonException("HZNGetApplicationSAML", result);
        // Reached only after every step succeeded; on a failed step the caller's string keeps its
        // old content.
        assertion = libraryAssertion;
        OSTREL_LOG_TRACE(g_log) << "GetHorizonSAML: Succeed.";
    } catch (const Sync::HorizonException &e) {
        result = e.result;
        // The message is read from the session, so this has to come before the session is logged
        // out and cleared.
        std::string message = library->getLastErrorMsg(session);
        OSTREL_LOG_ERROR(g_log) << e.step << " failed. Error = " << e.result
                                << " Message: " << message;
    }
    // Overwrites this function's own copy with zero characters before it is released; the caller's
    // copy is left intact.
    if (haveLibraryAssertion)
        libraryAssertion.assign(libraryAssertion.size(), '\0');
    library->logout(session);
    library->sessionClear(session);
    return result == 0;
}

bool GetUserAccountFromSAML(const std::string &assertion, std::string &account)
{
    Sync::SAMLParserEventHandler handler;
    Ostrel::XMLParser parser(handler);
    parser.parse(assertion);
    if (parser.error()) {
        OSTREL_LOG_ERROR(g_log) << "GetUserAccountFromSAML failed. Invalid SAML to parse.";
        return false;
    }
    // An assertion that parses but has no name element still returns true, with an empty account.
    account = handler.nameId();
    return true;
}
