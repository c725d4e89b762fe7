#include "sync/services/credentials.h"

#include <gtest/gtest.h>

#include "ostrel/http/broker_auth.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"

namespace {

TEST(Credentials, NewRecordIsEmpty)
{
    Sync::Credentials c;
    EXPECT_EQ(c.userId, 0);
    for (const std::string *s : {&c.userName, &c.userNameLower, &c.password, &c.subdomain,
                                 &c.authType, &c.tokenKey, &c.tokenSecret, &c.partner,
                                 &c.encryptionKey})
        EXPECT_TRUE(s->empty());
}

TEST(Credentials, TokenPairReplacesKeyAndSecret)
{
    Sync::Credentials c;
    c.tokenKey = "old key";
    c.tokenSecret = "old secret";
    c.setTokenPair(Sync::TokenPair{"new key", "new secret"});
    EXPECT_EQ(c.tokenKey, "new key");
    EXPECT_EQ(c.tokenSecret, "new secret");
    c.setTokenPair(Sync::TokenPair{});
    EXPECT_EQ(c.tokenKey, "");
    EXPECT_EQ(c.tokenSecret, "");
}

// The bearer broker offers the token once per request: a 401 after it must reach the caller.
TEST(Credentials, CallbackGivesTheTokenOnlyOnTheFirstAttempt)
{
    Sync::Credentials c;
    c.tokenKey = "token-1";
    Sync::Credentials::TokenCallback callback = c.tokenCallback();
    Ostrel::URI uri("https://example.invalid/x");
    std::string token = "untouched";
    EXPECT_TRUE(callback(uri, nullptr, token, 0));
    EXPECT_EQ(token, "token-1");
    token = "untouched";
    EXPECT_FALSE(callback(uri, nullptr, token, 1));
    EXPECT_EQ(token, "untouched");
    EXPECT_FALSE(callback(uri, nullptr, token, 2));

    // Bound to the record, not to a copy: a later token is the one given.
    c.tokenKey = "token-2";
    EXPECT_TRUE(callback(uri, nullptr, token, 0));
    EXPECT_EQ(token, "token-2");

    // An empty token is still given on the first attempt.
    c.tokenKey.clear();
    token = "untouched";
    EXPECT_TRUE(c.provideAccessToken(token, 0));
    EXPECT_EQ(token, "");
}

// The callback has the form the bearer broker takes.
TEST(Credentials, CallbackFitsTheBearerBroker)
{
    Sync::Credentials c;
    Ostrel::HTTP::OAuth2::RequestBroker::GetCredentialsDg dg = c.tokenCallback();
    c.tokenKey = "abc";
    std::string token;
    EXPECT_TRUE(dg(Ostrel::URI("https://example.invalid/"), nullptr, token, 0));
    EXPECT_EQ(token, "abc");
}

TEST(Credentials, KeyFingerprint)
{
    Sync::Credentials c;
    EXPECT_EQ(c.keyFingerprint(), "");
    c.encryptionKey = "my personal key";
    std::string a = c.keyFingerprint();
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(a, Ostrel::sha1("my personal key"));
    c.encryptionKey = "my personal kez";
    std::string b = c.keyFingerprint();
    EXPECT_EQ(b.size(), 20u);
    EXPECT_NE(a, b);
    // Known answer: SHA-1 of "abc".
    c.encryptionKey = "abc";
    EXPECT_EQ(Ostrel::hexstringFromData(c.keyFingerprint()),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Credentials, CopiesAreIndependent)
{
    Sync::Credentials a;
    a.userName = "user@example.com";
    a.tokenKey = "t";
    Sync::Credentials b = a;
    b.tokenKey = "u";
    EXPECT_EQ(a.tokenKey, "t");
    EXPECT_EQ(b.userName, "user@example.com");
}

}  // namespace
