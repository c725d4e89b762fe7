// Fetching a restore package's authentication address from the stand-in over TLS: the token map,
// the service's error marker, and the failures, each logged without the address or the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "kelvane/JSONHelper.h"
#include "kelvane/key_manager.h"
#include "kelvane/service_fixture.h"
#include "ostrel/log_capture_util.h"

using namespace Kelvane;
using Kelvane::KeyManager::TextMap;
using kelvanetest::ServiceFixture;

namespace {

// The ticket travels in the request address and the token in the answer, so looking for both in
// the log covers both directions.
const char kTicket[] = "t1cket-9e8d7c";
const char kToken[] = "oauth-tok-31337";

class KeyService : public ::testing::Test
{
protected:
    KeyService() : fixture({"kelvane:keymanager"}) {}

    void TearDown() override
    {
        EXPECT_EQ("[]", fixture.standIn().refused());
        std::string log = fixture.logText();
        for (const char *secret : {kTicket, kToken})
            EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in the log:\n" << log;
    }

    // Scripts the answer of /kvr/auth?ticket=... and returns its full address.
    std::string address(int status, const std::string &body)
    {
        std::string target = std::string("/kvr/auth?oauth_request_token=") + kTicket + "&rid=42";
        // Target and body are quoted as JSON because the bodies contain quotation marks
        // themselves, which would otherwise end the string early.
        fixture.control("POST", "sso/address",
                        R"({"target": )" + Ostrel::JSON::quote(target) + R"(, "status": )" +
                            std::to_string(status) + R"(, "body": )" + Ostrel::JSON::quote(body) +
                            "}");
        return fixture.ssoUri() + target;
    }

    // The map is filled by reference inside the fixture's run. An exception from the fetch comes
    // out of this call, which the EXPECT_THROW checks rely on.
    TextMap fetch(const std::string &url)
    {
        TextMap result;
        fixture.run([&] { result = KeyManager::getSSOTokenFromUrl(fixture.broker, url); });
        return result;
    }

    // Counts over the whole log of the test, so the expected numbers are running totals: a step
    // that must not log repeats the previous total.
    size_t errorLines() const
    {
        size_t count = 0;
        std::string log = fixture.logText();
        for (size_t at = log.find("Could not get SSO Token"); at != std::string::npos;
             at = log.find("Could not get SSO Token", at + 1))
            ++count;
        return count;
    }

    ServiceFixture fixture;
};

TEST_F(KeyService, TokenMapOfTheAnswer)
{
    // The number 60 arrives as text, like every value in the map.
    TextMap m = fetch(address(200, std::string(R"({"oauth_token": ")") + kToken +
                                       R"(", "oauth_token_secret": "s", "expires": 60})"));
    EXPECT_EQ((TextMap{{"oauth_token", kToken}, {"oauth_token_secret", "s"}, {"expires", "60"}}),
              m);
    EXPECT_EQ(0u, errorLines());
}

TEST_F(KeyService, ErrorMarkerAnywhereInA200Answer)
{
    // The body isn't JSON, yet a 200 answer with the marker gives a map with one entry instead of
    // a parse exception, and no error is logged. The same marker in a 500 answer, in the next
    // test, is a plain failure.
    EXPECT_EQ((TextMap{{"QuilmaError", "QELM0001"}}),
              fetch(address(200, "<html>sorry QELM0001: no such restore</html>")));
    EXPECT_EQ(0u, errorLines());
}

TEST_F(KeyService, FailuresAreLoggedAndThrownOn)
{
    EXPECT_THROW(fetch(address(500, "QELM0001")), KvrAcquisitionException);
    EXPECT_EQ(1u, errorLines());
    EXPECT_THROW(fetch(address(404, "{}")), KvrAcquisitionException);
    EXPECT_EQ(2u, errorLines());

    // Parse failures of a 200 answer are not the fetch's to log.
    EXPECT_THROW(fetch(address(200, "")), JSONParseException);
    EXPECT_THROW(fetch(address(200, R"({"oauth_token": "cut)")), JSONParseException);
    EXPECT_THROW(fetch(address(200, R"(["oauth_token"])")), InvalidJsonException);
    EXPECT_EQ(2u, errorLines());

    // The address can't be parsed, so the failure comes before any connection. It is logged once,
    // and the ticket in it must still stay out of the log.
    EXPECT_THROW(fetch(std::string("https://[bad/") + kTicket), std::invalid_argument);
    EXPECT_EQ(3u, errorLines());

    // A port that refuses connections: bound, never listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The zeroed structure leaves the port at 0, so the system picks a free one at bind and
    // getsockname reads it back. The socket stays open until the fetch is over, which keeps
    // another process from taking the port meanwhile.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    socklen_t length = sizeof a;
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length));
    std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                         "/kvr/auth?oauth_request_token=" + kTicket;
    // Just the fact of an exception is checked, not its type; the fourth log line shows that it
    // was handled like the other fetch failures.
    EXPECT_ANY_THROW(fetch(closed));
    ::close(fd);
    EXPECT_EQ(4u, errorLines());
}

}  // namespace
