// Negotiate and NTLM handshakes of the HTTP layer against a python GSSAPI acceptor: Kerberos from a
// private realm (ticket from kinit, or user and password), NTLM from a private gss-ntlmssp user
// file. The captured TRACE log is scanned for every secret of the exchange.
#include <gtest/gtest.h>

#include <memory>

#include "ostrel/exception.h"
#include "ostrel/http/negotiate.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "peers/auth_realm.h"
#include "peers/gss_lsan.h"
#include "peers/krb5_realm.h"
#include "peers/line_peer.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

class NegotiatePeerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_realm = new kivotest::Krb5Realm;
        if (!s_realm->ok())
            return;
        s_ntlmUsers = kivotest::setUpAuthAccounts(*s_realm);
    }
    static void TearDownTestSuite()
    {
        delete s_realm;
        s_realm = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_realm && s_realm->ok()) << (s_realm ? s_realm->error() : "");
    }

    // Runs the handshake as the authentication broker would: a bare challenge first, then every
    // token of the peer as the next challenge. Returns the peer's "DONE" line or what went wrong;
    // every token sent and received is collected in tokens.
    std::string handshake(NegotiateAuth &auth, const std::string &scheme, const std::string &mech,
                          std::vector<std::string> &tokens)
    {
        kivotest::LinePeer peer(kivotest::gssAcceptorCommand(*s_realm, s_ntlmUsers, mech),
                                s_realm->folder() + "/acceptor.err");
        URI uri("http://localhost:8080/share/doc.txt");
        AuthParams c;
        c.scheme = scheme;
        for (int round = 0; round < 6; ++round) {
            AuthParams a;
            try {
                if (!auth.authorize(c, a, uri))
                    return "declined";
            } catch (const NativeException &e) {
                const platform::DWORD *code = boost::get_error_info<errinfo_lasterror>(e);
                return "client failed " + std::to_string(code ? std::int32_t(*code) : 0);
            }
            if (a.scheme != scheme)
                return "scheme " + a.scheme;
            tokens.push_back(a.base64);
            peer.writeLine(a.base64);
            std::string line = peer.readLine();
            if (line.compare(0, 6, "TOKEN ") != 0)
                return "acceptor: " + line;
            std::string reply = line.substr(6);
            if (reply == "-")
                return peer.readLine(2000);
            tokens.push_back(reply);
            // Kerberos may finish with a last token of the server (mutual authentication).
            std::string next = peer.readLine(300);
            if (next.compare(0, 5, "DONE ") == 0) {
                c.base64 = reply;
                AuthParams last;
                auth.authorize(c, last, uri);
                return next;
            }
            c.base64 = reply;
        }
        return "no end";
    }

    void expectNoSecrets(const ostreltest::LogCapture &log, const std::vector<std::string> &secrets)
    {
        std::string all = log.all();
        EXPECT_FALSE(all.empty());
        for (const std::string &s : secrets) {
            if (!s.empty()) {
                EXPECT_EQ(std::string::npos, all.find(s.size() > 40 ? s.substr(0, 40) : s))
                    << "logged: " << s;
            }
        }
    }

    static kivotest::Krb5Realm *s_realm;
    static std::string s_ntlmUsers;
};
kivotest::Krb5Realm *NegotiatePeerTest::s_realm = nullptr;
std::string NegotiatePeerTest::s_ntlmUsers;

TEST_F(NegotiatePeerTest, KerberosTicketOfTheLoggedOnUser)
{
    ASSERT_TRUE(s_realm->kinit("alice", "alice-pw-1"));
    ostreltest::LogCapture log("ostrel:http:negotiate");
    std::vector<std::string> tokens;
    {
        NegotiateAuth auth("", "");
        std::string done = handshake(auth, "Negotiate", "spnego", tokens);
        EXPECT_EQ(0u, done.find("DONE alice@KIVO.TEST 1.2.840.113554.1.2.2")) << done;
        // After the handshake a bare challenge is the end.
        AuthParams c, a;
        c.scheme = "Negotiate";
        EXPECT_FALSE(auth.authorize(c, a, URI("http://localhost:8080/")));
    }
    EXPECT_TRUE(log.contains("AcquireCredentialsHandleW(Negotiate, ): (0)")) << log.all();
    EXPECT_TRUE(
        log.contains("InitializeSecurityContextW(http://localhost:8080/share/doc.txt, {0}):  {"))
        << log.all();
    expectNoSecrets(log, tokens);
    s_realm->kdestroy();
}

TEST_F(NegotiatePeerTest, KerberosWithUserAndPassword)
{
    s_realm->kdestroy();
    ostreltest::LogCapture log("ostrel:http:negotiate");
    std::vector<std::string> tokens;
    NegotiateAuth auth("KIVO.TEST\\alice", "alice-pw-1");
    std::string done = handshake(auth, "Negotiate", "spnego", tokens);
    EXPECT_EQ(0u, done.find("DONE alice@KIVO.TEST ")) << done;
    EXPECT_TRUE(log.contains("AcquireCredentialsHandleW(Negotiate, alice): (0)")) << log.all();
    tokens.push_back("alice-pw-1");
    expectNoSecrets(log, tokens);
}

TEST_F(NegotiatePeerTest, WrongPasswordIsRefusedByTheServer)
{
    s_realm->kdestroy();
    ostreltest::LogCapture log("ostrel:http:negotiate");
    std::vector<std::string> tokens;
    // Kerberos refuses the password at once, and SPNEGO falls back to NTLM, which cannot check a
    // password on the client side: the server is the one that says no.
    NegotiateAuth auth("KIVO.TEST\\alice", "wrong-pw-9");
    std::string done = handshake(auth, "Negotiate", "spnego", tokens);
    // The server refuses either by failing itself or by a SPNEGO "reject" that the client fails on.
    EXPECT_TRUE(done.find("acceptor: ERROR") == 0 || done.find("client failed -") == 0) << done;
    tokens.push_back("wrong-pw-9");
    expectNoSecrets(log, tokens);
}

TEST_F(NegotiatePeerTest, NtlmThroughTheUserFile)
{
    ostreltest::LogCapture log("ostrel:http:negotiate");
    std::vector<std::string> tokens;
    NegotiateAuth auth("KIVO\\bob", "bob-pw-2");
    std::string done = handshake(auth, "NTLM", "ntlm", tokens);
    EXPECT_EQ("DONE KIVO\\bob 1.3.6.1.4.1.311.2.2.10", done);
    // Negotiate, challenge, authenticate: three messages.
    EXPECT_EQ(3u, tokens.size());
    EXPECT_EQ(2u, log.count("InitializeSecurityContextW(")) << log.all();
    tokens.push_back("bob-pw-2");
    expectNoSecrets(log, tokens);
}

}  // namespace
