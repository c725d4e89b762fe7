// The Negotiate/NTLM handshake object on its own: user name forms, the steps it refuses and the
// failures it raises. NTLM with explicit credentials needs no server to make its first token.
#include <gtest/gtest.h>

#include <boost/exception/errinfo_api_function.hpp>

#include "ostrel/exception.h"
#include "ostrel/http/negotiate.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "peers/gss_lsan.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

AuthParams challenge(const std::string &scheme, const std::string &token = std::string())
{
    AuthParams c;
    c.scheme = scheme;
    c.base64 = token;
    return c;
}

AuthParams sentinel()
{
    AuthParams a;
    a.scheme = "Before";
    a.base64 = "unchanged";
    a.parameters["k"] = "v";
    return a;
}

void expectSentinel(const AuthParams &a)
{
    EXPECT_EQ("Before", a.scheme);
    EXPECT_EQ("unchanged", a.base64);
    EXPECT_EQ(1u, a.parameters.size());
}

platform::DWORD statusOf(const boost::exception &e)
{
    const platform::DWORD *code = boost::get_error_info<errinfo_lasterror>(e);
    return code ? *code : 0;
}

}  // namespace

TEST(NegotiateAuthTest, UserNameForms)
{
    struct Case
    {
        const char *given;
        const char16_t *user;
        const char16_t *domain;
    } cases[] = {
        {"CORP\\alice", u"alice", u"CORP"},
        {"alice", u"alice", u""},
        {"ou\\team\\bob", u"team\\bob", u"ou"},
        {"\\lead", u"lead", u""},
        {"", u"", u""},
        {"alice@KIVO.TEST", u"alice@KIVO.TEST", u""},
    };
    for (const Case &c : cases) {
        NegotiateAuth auth(c.given, "pw");
        EXPECT_EQ(std::u16string(c.user), auth.username()) << c.given;
        EXPECT_EQ(std::u16string(c.domain), auth.domain()) << c.given;
    }
}

TEST(NegotiateAuthTest, NtlmStepsAndTheBareChallengeThatEndsThem)
{
    ostreltest::LogCapture log("ostrel:http:negotiate");
    NegotiateAuth auth("KIVO\\bob", "bob-pw-2");
    AuthParams a = sentinel();
    URI uri("http://localhost:8080/dav/file?x=1");
    ASSERT_TRUE(auth.authorize(challenge("NTLM"), a, uri));
    EXPECT_EQ("NTLM", a.scheme);
    EXPECT_TRUE(a.parameters.empty());
    EXPECT_EQ(0, base64decode(a.base64).compare(0, 8, std::string("NTLMSSP\0", 8)));
    EXPECT_EQ(1u, log.count("AcquireCredentialsHandleW(NTLM, bob): (0)")) << log.all();
    EXPECT_EQ(1u,
              log.count("InitializeSecurityContextW(http://localhost:8080/dav/file?x=1, {0}):  {"))
        << log.all();
    EXPECT_EQ(1u, log.count("} (590610)")) << log.all();  // SEC_I_CONTINUE_NEEDED

    // Once credentials are held, a challenge without a token ends the handshake, changing nothing.
    AuthParams after = sentinel();
    EXPECT_FALSE(auth.authorize(challenge("NTLM"), after, uri));
    expectSentinel(after);

    // A continuation the package cannot read fails with its status; the value stays as it was.
    AuthParams bad = sentinel();
    try {
        auth.authorize(challenge("NTLM", base64encode("not an NTLM challenge")), bad, uri);
        ADD_FAILURE() << "accepted a garbage token";
    } catch (const NativeException &e) {
        EXPECT_EQ(platform::DWORD(platform::SEC_E_INVALID_TOKEN), statusOf(e));
    }
    expectSentinel(bad);
    // Nothing of the tokens or the password reaches the log.
    EXPECT_FALSE(log.contains("bob-pw-2"));
    EXPECT_FALSE(log.contains(a.base64));

    // A URI's user information and secret query values stay out of the log too.
    NegotiateAuth other("KIVO\\bob", "bob-pw-2");
    AuthParams b;
    ASSERT_TRUE(
        other.authorize(challenge("NTLM"), b, URI("http://u:upw-9@localhost/f?sig=s3cr3t&x=1")));
    EXPECT_FALSE(log.contains("upw-9")) << log.all();
    EXPECT_FALSE(log.contains("s3cr3t")) << log.all();
    EXPECT_TRUE(log.contains("x=1")) << log.all();
    // Every NTLM message in base64 begins with the encoded signature "NTLMSSP".
    EXPECT_FALSE(log.contains("TlRMTVNTUA")) << log.all();
}

TEST(NegotiateAuthTest, MissingPackageFailsTheFirstStep)
{
    ostreltest::LogCapture log("ostrel:http:negotiate");
    NegotiateAuth auth("alice", "pw");
    AuthParams a = sentinel();
    try {
        auth.authorize(challenge("Kerberos5"), a, URI("http://localhost/"));
        ADD_FAILURE() << "no failure";
    } catch (const NativeException &e) {
        EXPECT_EQ(platform::DWORD(platform::SEC_E_SECPKG_NOT_FOUND), statusOf(e));
        const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(nullptr, api);
        EXPECT_STREQ("AcquireCredentialsHandleW", *api);
    }
    expectSentinel(a);
    EXPECT_EQ(1u, log.count("AcquireCredentialsHandleW(Kerberos5, alice): (" +
                            std::to_string(platform::SEC_E_SECPKG_NOT_FOUND) + ")"))
        << log.all();
    // Nothing was acquired, so the same object may try again (and fail the same way).
    EXPECT_THROW(auth.authorize(challenge("Kerberos5"), a, URI("http://localhost/")),
                 NativeException);
}

TEST(NegotiateAuthTest, ContinuationWithoutAFirstStep)
{
    NegotiateAuth auth("KIVO\\bob", "pw");
    AuthParams a = sentinel();
    try {
        auth.authorize(challenge("NTLM", base64encode("token")), a, URI("http://localhost/"));
        ADD_FAILURE() << "no failure";
    } catch (const NativeException &e) {
        EXPECT_EQ(platform::DWORD(platform::SEC_E_INVALID_HANDLE), statusOf(e));
    }
    expectSentinel(a);
}
