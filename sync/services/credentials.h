#pragma once
// The engine's account record: who signs in, how, the token the services accept and the personal
// encryption key. The engine owns one; the account facade, the storage connector and the storage
// clients keep a pointer to it, console commands take copies.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace Ostrel {
class URI;
namespace HTTP {
class ClientRequest;
}  // namespace HTTP
}  // namespace Ostrel

namespace Sync {

// The token pair a sign-in hands over.
struct TokenPair
{
    std::string key;
    std::string secret;
};

class Credentials
{
public:
    // The form of Ostrel::HTTP::OAuth2::RequestBroker's token callback.
    typedef boost::function<bool(const Ostrel::URI &uri,
                                 boost::shared_ptr<Ostrel::HTTP::ClientRequest> priorRequest,
                                 std::string &token, size_t attempts)>
        TokenCallback;

    Credentials();

    void setTokenPair(const TokenPair &token);

    // Bound to this record, which must outlive every broker holding it.
    TokenCallback tokenCallback();

    // The token key on the first attempt only: a 401 after it reaches the caller instead of a
    // second try with the same token.
    bool provideAccessToken(std::string &token, size_t attempt) const;

    // The 20-byte SHA-1 of the encryption key, empty without a key.
    std::string keyFingerprint() const;
    // The key the chunk ciphers take: the first 32 characters of the encryption key (the whole
    // text when shorter; anything shorter than 32 means the shared default encryption).
    std::string chunkKey() const;

    std::string userName;
    std::string userNameLower;
    std::int64_t userId;
    std::string password;
    std::string subdomain;
    std::string authType;
    std::string tokenKey;
    std::string tokenSecret;
    std::string partner;
    std::string encryptionKey;
};

}  // namespace Sync
