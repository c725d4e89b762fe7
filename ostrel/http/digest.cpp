#include "ostrel/http/digest.h"

// GCC 12 takes the copies of the Digest exceptions' virtual bases, made where they are thrown, for
// out-of-bounds accesses. The copies are instantiated at the end of this file, so the false
// warning is silenced for all of it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

#include <atomic>

#include "ostrel/exception.h"
#include "ostrel/http/http_parser.h"
#include "ostrel/streams/null.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"

namespace Ostrel {
namespace HTTP {
namespace DigestAuth {

namespace {

std::atomic<ClientNonceSource> g_nonceSource{nullptr};

std::string parameter(const StringMap &map, const char *key)
{
    StringMap::const_iterator it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

[[noreturn]] __attribute__((noinline)) void throwBadQop()
{
    OSTREL_THROW_EXCEPTION(BadMessageHeaderException());
}
[[noreturn]] __attribute__((noinline)) void throwInvalidQop(const std::string &qop)
{
    OSTREL_THROW_EXCEPTION(InvalidQopException(qop));
}
[[noreturn]] __attribute__((noinline)) void throwInvalidAlgorithm(const std::string &algorithm)
{
    OSTREL_THROW_EXCEPTION(InvalidAlgorithmException(algorithm));
}

}  // namespace

std::string makeClientNonce()
{
    unsigned char bytes[16];
    RandomStream random;
    random.read(bytes, sizeof bytes);
    return hexstringFromData(bytes, sizeof bytes);
}

void setClientNonceSource(ClientNonceSource source)
{
    g_nonceSource.store(source);
}

void authorize(const AuthParams &challenge, AuthParams &authorization, const URI &uri,
               const std::string &method, const std::string &username, const std::string &password)
{
    const std::string realm = parameter(challenge.parameters, "realm");
    const std::string qop = parameter(challenge.parameters, "qop");
    const std::string nonce = parameter(challenge.parameters, "nonce");
    const std::string opaque = parameter(challenge.parameters, "opaque");
    std::string algorithm = parameter(challenge.parameters, "algorithm");
    if (algorithm.empty())
        algorithm = "MD5";

    if (!qop.empty()) {
        StringSet offered;
        ListParser parser(offered);
        parser.parse(qop);
        if (parser.error() || !parser.complete())
            throwBadQop();
        if (offered.find("auth") == offered.end())
            throwInvalidQop(qop);
    }
    if (algorithm != "MD5" && algorithm != "MD5-sess")
        throwInvalidAlgorithm(algorithm);

    ClientNonceSource source = g_nonceSource.load();
    const std::string cnonce = source ? source() : makeClientNonce();
    const std::string nc = "00000001";

    std::string a1 = username + ":" + realm + ":" + password;
    if (algorithm == "MD5-sess")
        a1 = md5Hex(a1) + ":" + nonce + ":" + cnonce;
    const std::string uriText = uri.toString();
    const std::string a2 = method + ":" + uriText;
    std::string response;
    if (!qop.empty())
        response =
            md5Hex(md5Hex(a1) + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + md5Hex(a2));
    else
        response = md5Hex(md5Hex(a1) + ":" + nonce + ":" + md5Hex(a2));

    // Emptied first: keys an earlier challenge left (qop, nc, cnonce, opaque) must not be carried
    // into an answer to a challenge that does not have them.
    authorization.scheme = "Digest";
    authorization.base64.clear();
    authorization.parameters.clear();
    StringMap &out = authorization.parameters;
    out["username"] = username;
    out["realm"] = realm;
    out["nonce"] = nonce;
    out["uri"] = uriText;
    out["algorithm"] = algorithm;
    if (!qop.empty()) {
        out["qop"] = "auth";
        out["nc"] = nc;
        out["cnonce"] = cnonce;
    }
    out["response"] = response;
    if (!opaque.empty())
        out["opaque"] = opaque;
}

}  // namespace DigestAuth
}  // namespace HTTP
}  // namespace Ostrel
