// The TLS stream against openssl s_server on 127.0.0.1, with certificates made by openssl req:
// server name indication, chain verification and host-name checks, protocol floor, and the
// ciphertext leaving only on write or flush.
#include <memory>
#include <string>

#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "ostrel/exception.h"
#include "ostrel/streams/ssl.h"
#include "ostrel/streams/tls_peers.h"

using namespace Ostrel;
using kivotest::Process;
using kivotest::TestCertificates;

namespace {

// Runs SSLStream against a real openssl s_server, one server certificate at a time, and checks
// which peers, names and protocol versions it accepts and when its bytes reach the socket. The
// certificate set behind g_certs is shared by the whole suite, while the server, port, context and
// socket belong to one test. A test calls startServer first, because stream() connects to the port
// chosen there. The handshake then happens in connect(), and chain and host name are judged
// separately by verifyPeerCertificate, whose exceptions verificationCode turns into numbers.
TestCertificates *g_certs;

// Members are destroyed in reverse order, so the server is stopped before m_dir, which holds its
// output file, goes away.
class TlsServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { g_certs = new TestCertificates; }
    static void TearDownTestSuite()
    {
        delete g_certs;
        g_certs = nullptr;
    }
    // A fatal failure here keeps the test body from running, so no test goes on with certificate
    // files that were not made.
    void SetUp() override { ASSERT_TRUE(g_certs->ok) << "making the test certificates failed"; }

    // Starts s_server with the named certificate; extra options go to its command line.
    void startServer(const std::string &cert, const std::string &extra = std::string())
    {
        // The free port is only free when asked; another program may take it before s_server binds,
        // so a server that does not come up is tried again on a new port, a few times.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = kivotest::freeLoopbackPort();
            m_server.reset(new Process(
                "openssl s_server -accept 127.0.0.1:" + std::to_string(m_port) + " -cert '" +
                    g_certs->pem(cert) + "' -key '" + g_certs->key(cert) + "' " + extra,
                m_dir.file("server.out")));
            // s_server prints ACCEPT once it is listening. The wait also ends as soon as the
            // process exits, so a port lost to another program costs little; a server that hangs
            // costs 30 seconds an attempt, 90 in all.
            if (m_server->waitForOutput("ACCEPT"))
                return;
        }
        FAIL() << "s_server did not start: " << m_server->output();
    }

    // A TLS stream connected to the server (no handshake yet), trusting the given authority.
    SSLStream::ptr stream(const std::string &ca = "ca")
    {
        // An empty name gives a context without the test authority. The context and socket stay in
        // members so that tests can read the socket's counters; a second call replaces both.
        m_ctx = kivotest::clientContext(ca.empty() ? std::string() : g_certs->pem(ca));
        m_socket = kivotest::connectLoopback(m_port);
        return boost::make_shared<SSLStream>(m_socket, true, true, m_ctx.get());
    }

    std::string serverOutput() { return m_server->output(); }

    kivotest::TempDir m_dir;
    std::unique_ptr<Process> m_server;
    boost::shared_ptr<SSL_CTX> m_ctx;
    kivotest::SocketStream::ptr m_socket;
    int m_port = 0;
};

// Gives 0 when f returns, the verify result attached to the exception when it throws, or -1 when
// none is attached, so a missing code cannot pass for success. Other exception types go through
// and fail the test. The text is written only on a verification failure.
long verificationCode(const std::function<void()> &f, std::string *text = nullptr)
{
    try {
        f();
    } catch (const CertificateVerificationException &e) {
        if (text)
            *text = e.what();
        const long *code = boost::get_error_info<errinfo_verifyresult>(e);
        return code ? *code : -1;
    }
    return 0;
}

}  // namespace

TEST_F(TlsServer, ValidChainAndMatchingNamesAreAccepted)
{
    startServer("localhost");
    SSLStream::ptr tls = stream();
    tls->serverNameIndication("localhost");
    tls->connect();
    tls->verifyPeerCertificate();
    for (const char *host : {"localhost", "LOCALHOST", "127.0.0.1", "::1", "[::1]"})
        EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate(host); }), 0) << host;
    std::string text;
    // "localhost.evil.test" begins with a listed name and "local" is the beginning of one, so a
    // comparison by prefix in either direction would be caught.
    for (const char *host : {"other.test", "localhost.evil.test", "127.0.0.2", "::2", "local"}) {
        EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate(host); }, &text),
                  X509_V_ERR_APPLICATION_VERIFICATION)
            << host;
        EXPECT_EQ(text, "No Matching Common Name") << host;
    }
    // an empty host skips the check
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate(""); }), 0);
    const char line[] = "hello from the client\n";
    tls->write(line, sizeof(line) - 1);
    // A single write may still be held inside the stream, so close has to push the line out before
    // the server can print it.
    tls->close();
    EXPECT_TRUE(m_server->waitForOutput("hello from the client")) << serverOutput();
}

TEST_F(TlsServer, ServerSeesTheServerName)
{
    // With -servername_fatal the server answers an unknown name with a fatal alert; without it the
    // handshake would carry on with the first certificate and the last check would fail.
    startServer("localhost", "-servername sni.example.test -servername_fatal -cert2 '" +
                                 g_certs->pem("wildcard") + "' -key2 '" + g_certs->key("wildcard") +
                                 "'");
    SSLStream::ptr tls = stream();
    tls->serverNameIndication("sni.example.test");
    tls->connect();
    EXPECT_TRUE(m_server->waitForOutput("Hostname in TLS extension: \"sni.example.test\""))
        << serverOutput();
    // the server switched to its certificate for that name
    tls->verifyPeerCertificate();
    // Only the second certificate, for *.example.test, covers this name, so a match proves the
    // switch.
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate("sni.example.test"); }), 0);
    tls->close();

    // s_server serves one connection at a time, so the first stream has to be closed before this
    // handshake can proceed.
    SSLStream::ptr wrong = stream();
    wrong->serverNameIndication("wrong.example.test");
    EXPECT_THROW(wrong->connect(), OpenSSLException);
}

TEST_F(TlsServer, UnknownAuthorityIsRefused)
{
    startServer("strange");
    SSLStream::ptr tls = stream();
    // The handshake succeeds even with an untrusted chain; the refusal comes from the verification
    // call below.
    tls->connect();
    std::string text;
    long code = verificationCode([&] { tls->verifyPeerCertificate(); }, &text);
    // Both codes say that the issuer was not found: the leaf is signed by otherca and the client
    // trusts only ca.
    EXPECT_TRUE(code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)
        << code << " " << text;
    EXPECT_EQ(text, X509_verify_cert_error_string(code));
}

TEST_F(TlsServer, OwnContextTrustsOnlyTheSystemStore)
{
    startServer("localhost");
    m_socket = kivotest::connectLoopback(m_port);
    // With no context passed in, the test authority is not among the trusted ones, so a
    // certificate that other tests accept must fail here.
    auto tls = boost::make_shared<SSLStream>(m_socket, true, true, nullptr);
    tls->connect();
    EXPECT_NE(verificationCode([&] { tls->verifyPeerCertificate(); }), 0);
}

TEST_F(TlsServer, ExpiredCertificateIsRefused)
{
    startServer("expired");
    SSLStream::ptr tls = stream();
    tls->connect();
    // The signing authority is trusted, so the expiry date is the only reason left to refuse.
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate(); }), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(TlsServer, WildcardCoversExactlyOneLeftLabel)
{
    startServer("wildcard");
    SSLStream::ptr tls = stream();
    tls->connect();
    tls->verifyPeerCertificate();
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate("a.example.test"); }), 0);
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate("A.Example.Test"); }), 0);
    // In turn: no label for the asterisk, two labels, extra text after the suffix, and the common
    // name, which does not count beside a DNS entry.
    for (const char *host : {"example.test", "b.a.example.test", "a.example.test.evil", "wildcard"})
        EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate(host); }),
                  X509_V_ERR_APPLICATION_VERIFICATION)
            << host;
}

TEST_F(TlsServer, BareAsteriskMatchesNothing)
{
    startServer("bare");
    SSLStream::ptr tls = stream();
    tls->connect();
    // Both the common name and the DNS entry are "*"; "x" is the single label that a lone asterisk
    // would most easily match.
    for (const char *host : {"localhost", "a.example.test", "x"})
        EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate(host); }),
                  X509_V_ERR_APPLICATION_VERIFICATION)
            << host;
}

TEST_F(TlsServer, AddressOnlyCertificateFallsBackToTheCommonNameForNames)
{
    startServer("iponly");
    SSLStream::ptr tls = stream();
    tls->connect();
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate("127.0.0.1"); }), 0);
    // The certificate has an address entry but no DNS entry, so the common name localhost still
    // decides for host names.
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate("localhost"); }), 0);
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate("127.0.0.2"); }),
              X509_V_ERR_APPLICATION_VERIFICATION);
}

TEST_F(TlsServer, CommonNameIsIgnoredWhenTheCertificateHasDnsNames)
{
    startServer("dnsother");
    SSLStream::ptr tls = stream();
    tls->connect();
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate("other.test"); }), 0);
    std::string text;
    // localhost is the common name, but the DNS entry other.test rules it out.
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate("localhost"); }, &text),
              X509_V_ERR_APPLICATION_VERIFICATION);
    EXPECT_EQ(text, "No Matching Common Name");
}

TEST_F(TlsServer, CertificateWithoutNamesSaysSo)
{
    startServer("nocn");
    SSLStream::ptr tls = stream();
    tls->connect();
    std::string text;
    EXPECT_EQ(verificationCode([&] { tls->verifyPeerCertificate("localhost"); }, &text),
              X509_V_ERR_APPLICATION_VERIFICATION);
    // The subject holds only an organisation, so the code equals that of a mismatch and just the
    // text tells the two apart.
    EXPECT_EQ(text, "No Common Name");
}

TEST_F(TlsServer, ProtocolsOlderThanTls12AreRefused)
{
    // Security level 0 lets the server itself offer TLS 1.1, so that the refusal is the client's.
    startServer("localhost", "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
    SSLStream::ptr tls = stream();
    try {
        tls->connect();
        ADD_FAILURE() << "TLS 1.1 accepted";
    } catch (const OpenSSLException &e) {
        const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(api, nullptr);
        EXPECT_STREQ(*api, "SSL_connect");
    }
}

TEST_F(TlsServer, CiphertextLeavesOnlyOnWriteOrFlush)
{
    startServer("localhost");
    SSLStream::ptr tls = stream();
    tls->connect();
    // The handshake has already sent bytes, so later counts are compared with this one and not
    // with zero.
    size_t afterHandshake = m_socket->bytesWritten;
    tls->write("first\n", 6);
    EXPECT_EQ(m_socket->bytesWritten, afterHandshake);  // still inside the stream
    tls->write("second\n", 7);
    size_t afterSecond = m_socket->bytesWritten;
    EXPECT_GT(afterSecond, afterHandshake);  // the first write's record went ahead of the second
    int flushes = m_socket->flushes;
    // flush(false) hands the held record to the socket stream without flushing that stream;
    // flush(true) below also passes the flush on, exactly once.
    tls->flush(false);
    EXPECT_GT(m_socket->bytesWritten, afterSecond);
    EXPECT_EQ(m_socket->flushes, flushes);
    tls->write("third\n", 6);
    tls->flush(true);
    EXPECT_EQ(m_socket->flushes, flushes + 1);
    EXPECT_TRUE(m_server->waitForOutput("first\nsecond\nthird\n")) << serverOutput();
    tls->close();
}
