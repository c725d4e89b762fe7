#pragma once
// Digest access authentication (RFC 2617) as a client: one challenge of a server or proxy in, the
// matching Authorization or Proxy-Authorization value out. Quality of protection "auth" only,
// algorithms "MD5" and "MD5-sess", nonce count always 1.
#include <string>

#include "ostrel/http/http.h"

namespace Ostrel {

class URI;

namespace HTTP {
namespace DigestAuth {

// Fills authorization for the challenge (its whole parameter map is replaced). Raises
// BadMessageHeaderException for a qop that is no token list, InvalidQopException when it offers no
// "auth", InvalidAlgorithmException for an algorithm other than "MD5" or "MD5-sess"; the value is
// left as it was when it raises.
void authorize(const AuthParams &challenge, AuthParams &authorization, const URI &uri,
               const std::string &method, const std::string &username, const std::string &password);

// The client nonce: 16 bytes from the system's random source as 32 hexadecimal digits.
std::string makeClientNonce();

// For tests that need a known client nonce: while set, every answer uses the source's text
// instead. Null restores the random source.
typedef std::string (*ClientNonceSource)();
void setClientNonceSource(ClientNonceSource source);

}  // namespace DigestAuth
}  // namespace HTTP
}  // namespace Ostrel
