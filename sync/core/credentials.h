#pragma once
// The engine's account record: who the user is, how the user signs in, the token the services
// accept, and the personal encryption key. Holds secrets: never log or print it, nor any of its
// texts but the user name.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ostrel/http/broker_auth.h"

namespace Sync {

// A token pair handed over by a sign-in.
struct TokenPair
{
    std::string key;
    std::string secret;
};

class Credentials
{
public:
    Credentials() {}

    // tokenKey and tokenSecret from the pair.
    void setTokenPair(const TokenPair &pair);
    // A bearer-token callback bound to this record (which must outlive every broker that holds it):
    // provideAccessToken.
    Ostrel::HTTP::OAuth2::RequestBroker::GetCredentialsDg tokenCallback();
    // The token key on the first attempt (0); false on any later one, so that a 401 reaches the
    // caller.
    bool provideAccessToken(std::string &token, std::size_t attempt) const;
    // SHA-1 (20 raw bytes) of the encryption key; empty without a personal key.
    std::string keyFingerprint() const;
    // The first 32 characters of the encryption key (all of it when shorter).
    std::string chunkKey() const;

    std::string userName;
    std::string lowerUserName;
    std::int64_t userId = 0;
    std::string password;
    std::string subdomain;
    std::string authType;
    std::string tokenKey;
    std::string tokenSecret;
    // When not empty, its decimal value is the partner id of a password sign-in.
    std::string partner;
    // The personal key text; empty: the default key.
    std::string encryptionKey;
};

}  // namespace Sync
