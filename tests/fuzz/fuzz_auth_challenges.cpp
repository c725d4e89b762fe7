// WWW-Authenticate and Proxy-Authenticate challenge lists from a hostile server: the head parser
// reads them, and every challenge goes through the answers the client would write (Digest, the
// Negotiate/NTLM token decoding). No crash, and every answer is either refused with the
// documented exceptions or is a well-formed Digest value.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ostrel/exception.h"
#include "ostrel/http/digest.h"
#include "ostrel/http/http_parser.h"
#include "ostrel/http/negotiate.h"
#include "ostrel/uri.h"

namespace {

std::string fixedNonce()
{
    return "0a4f113b";
}

void answerDigest(const Ostrel::HTTP::AuthParams &challenge)
{
    using namespace Ostrel::HTTP;
    AuthParams authorization;
    try {
        DigestAuth::authorize(challenge, authorization, Ostrel::URI("/fuzz?x=1"), "GET", "user",
                              "pw");
    } catch (const DigestAuth::InvalidParamsException &) {
        return;
    } catch (const BadMessageHeaderException &) {
        return;
    }
    if (authorization.scheme != "Digest")
        abort();
    const std::string &response = authorization.parameters["response"];
    if (response.size() != 32 ||
        response.find_first_not_of("0123456789abcdef") != std::string::npos)
        abort();
    std::ostringstream os;
    try {
        os << authorization;
    } catch (const std::invalid_argument &) {
        // A challenge's value with a control byte is refused by the writer rather than sent.
    }
}

void answerNegotiate(const Ostrel::HTTP::AuthParams &challenge)
{
    if (challenge.base64.empty())
        return;  // a first step would ask the system's packages for credentials
    Ostrel::HTTP::NegotiateAuth auth("fuzz", "pw");
    Ostrel::HTTP::AuthParams authorization;
    try {
        auth.authorize(challenge, authorization, Ostrel::URI("http://localhost/"));
    } catch (const Ostrel::NativeException &) {
        // Without a first step the package refuses the token.
        return;
    }
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool seeded = (Ostrel::HTTP::DigestAuth::setClientNonceSource(&fixedNonce), true);
    (void)seeded;
    std::string value(reinterpret_cast<const char *>(data), size);
    std::string head = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + value +
                       "\r\nProxy-Authenticate: " + value + "\r\n\r\n";
    Ostrel::HTTP::Response response;
    Ostrel::HTTP::ResponseParser parser(response);
    parser.parse(head);
    if (parser.error())
        return 0;
    for (const Ostrel::HTTP::ChallengeList *list :
         {&response.response.wwwAuthenticate, &response.response.proxyAuthenticate}) {
        for (const Ostrel::HTTP::AuthParams &challenge : *list) {
            answerDigest(challenge);
            answerNegotiate(challenge);
        }
    }
    return 0;
}
