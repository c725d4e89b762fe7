#pragma once
// The connection-oriented schemes "Negotiate" and "NTLM" through the security packages: one object
// runs one handshake with one server or proxy, turning each challenge token into the next
// Authorization or Proxy-Authorization token.
#include <string>

#include <boost/shared_ptr.hpp>

#include "ostrel/http/http.h"
#include "platform/sspi.h"

namespace Ostrel {

class URI;

namespace HTTP {

class NegotiateAuth
{
public:
    typedef boost::shared_ptr<NegotiateAuth> ptr;

    // An empty user name means the logged-on user's own credentials. "domain\user" splits at the
    // first backslash.
    NegotiateAuth(const std::string &username, const std::string &password);
    ~NegotiateAuth();
    NegotiateAuth(const NegotiateAuth &) = delete;
    NegotiateAuth &operator=(const NegotiateAuth &) = delete;

    // One handshake step. True: authorization holds the next token. False: a challenge without a
    // token came after the handshake had begun, so there is nothing more to offer. Security
    // package failures raise the native exception for their status.
    bool authorize(const AuthParams &challenge, AuthParams &authorization, const URI &uri);

    const std::u16string &username() const { return m_username; }
    const std::u16string &domain() const { return m_domain; }

private:
    std::u16string m_username;
    std::u16string m_password;
    std::u16string m_domain;
    platform::CredHandle m_creds;
    platform::CtxtHandle m_secCtx;
};

}  // namespace HTTP
}  // namespace Ostrel
