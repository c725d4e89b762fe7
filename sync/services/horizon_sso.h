#pragma once
// Single sign-on through the virtual-desktop server: log in (trying each proxy in turn), list the
// user's applications, take the SAML assertion of the configured one, and read the user's account
// name (the NameID) out of an assertion. The library calls go through platform/horizon.h.
#include <string>
#include <vector>

#include "ostrel/exception.h"
#include "ostrel/uri.h"
#include "ostrel/xml.h"

namespace Sync {

// A failed library step: its function name and result. Raised and caught inside GetHorizonSAML.
struct HorizonException : virtual Ostrel::Exception
{
    HorizonException(const std::string &step, int result) : step(step), result(result) {}
    ~HorizonException() noexcept override {}
    const char *what() const noexcept override { return step.c_str(); }
    std::string step;
    int result;
};

class SAMLParserEventHandler : public Ostrel::XMLParserEventHandler
{
public:
    void startElement(const std::string &name) override;
    void endElement(const std::string &name) override;
    void text(const std::string &text) override;

    const std::string &nameId() const { return m_nameId; }

private:
    std::string m_element;
    std::string m_nameId;
};

// The application names of the setting, split at every "||".
std::vector<std::string> horizonApplicationNames(const std::string &setting);

}  // namespace Sync

// True with the assertion when the library gave one. proxies are tried in order (an empty URI is a
// direct connection; an empty list logs in once without proxy settings); proxyPassword is the
// password of the proxy settings, never logged.
bool GetHorizonSAML(const std::string &endpoint, const std::string &orgName,
                    const std::vector<Ostrel::URI> &proxies, std::string &assertion,
                    const std::string &proxyPassword = std::string());

// The text of the first-level "saml:NameID" element into account (empty when there is none);
// false, leaving account alone, for text that is not XML.
bool GetUserAccountFromSAML(const std::string &assertion, std::string &account);
