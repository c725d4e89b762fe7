/*
 * Keeps the sign-in token and the encryption key and gives them out in the forms callers need. The
 * token callback reads the record when it is called, so a pair set later also reaches brokers that
 * already hold the callback.
 */
#include "sync/services/credentials.h"

#include "ostrel/string.h"

namespace Sync {

Credentials::Credentials() : userId(0) {}

void Credentials::setTokenPair(const TokenPair &token)
{
    tokenKey = token.key;
    tokenSecret = token.secret;
}

Credentials::TokenCallback Credentials::tokenCallback()
{
    return [this](const Ostrel::URI &, boost::shared_ptr<Ostrel::HTTP::ClientRequest>,
                  std::string &token, size_t attempts) {
        return provideAccessToken(token, attempts);
    };
}

bool Credentials::provideAccessToken(std::string &token, size_t attempt) const
{
    if (attempt != 0)
        return false;
    token = tokenKey;
    return true;
}

std::string Credentials::keyFingerprint() const
{
    if (encryptionKey.empty())
        return std::string();
    return Ostrel::sha1(encryptionKey);
}

// Starting at position 0 substr cannot throw, so an empty key simply gives an empty text.
std::string Credentials::chunkKey() const { return encryptionKey.substr(0, 32); }

}  // namespace Sync
