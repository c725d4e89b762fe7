// The security-package layer against real peers: a private Kerberos realm with its own KDC and a
// python GSSAPI acceptor (SPNEGO, Kerberos, NTLM through gss-ntlmssp with a private user file).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "peers/auth_realm.h"
#include "peers/gss_lsan.h"
#include "peers/krb5_realm.h"
#include "peers/line_peer.h"
#include "platform/sspi.h"
#include "platform/unicode.h"

using namespace platform;

namespace {

// Widens a test string for the UTF-16 entry points. The literals passed in here are plain ASCII,
// so "alice" becomes five units; the length passed on is the string's size, which lets an empty
// string give an empty result.
std::u16string u16(const std::string &s)
{
    std::u16string out;
    utf8ToUtf16(s.data(), s.size(), out);
    return out;
}

// Encodes a token so that it fits on one text line to the acceptor. Groups of three bytes become
// four letters, and a rest of one or two bytes is padded with "=": "M" gives "TQ==" and "Ma" gives
// "TWE=".
std::string base64(const std::string &bytes)
{
    static const char *alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size, not i < size - 2, because size is unsigned and the subtraction
    // would wrap for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char matter: where char is signed, a byte of 0x80 or more would
        // extend its sign over the whole word and spoil the table index.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                     (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // The loop leaves i on the first unconsumed byte, so the two tests tell a rest of one byte
    // from a rest of two; with no rest, neither holds and no padding is written.
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Decodes the acceptor's reply by collecting six bits per letter and emitting a byte whenever
// eight are there. "TWE=" gives 'M' after the second letter and 'a' after the third; the two bits
// left over are dropped. Characters outside the alphabet, padding and line ends included, are
// skipped, so malformed text yields some bytes and no error.
std::string unbase64(const std::string &text)
{
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        int d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == '+')
            d = 62;
        else if (c == '/')
            d = 63;
        else
            continue;
        // Bits already emitted stay in v and move up until they fall off the top. That does no
        // harm, as v is unsigned and each byte is masked with 0xFF when it is taken.
        v = v << 6 | unsigned(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((v >> bits) & 0xFF);
        }
    }
    return out;
}

// Explicit credentials in the form the API takes. The pointers in id lead into the strings of the
// same object, so the object has to stay alive and in place as long as id is used, and the strings
// must not be reassigned.
struct Identity
{
    Identity(const std::string &user, const std::string &domain, const std::string &password)
        : user(u16(user)), domain(u16(domain)), password(u16(password))
    {
        // An empty part is passed as a null pointer with length zero; the test with the realm
        // inside the user name relies on this for its domain. Lengths count UTF-16 units, not
        // bytes: 5 for "alice".
        id.User = this->user.empty() ? nullptr : &this->user[0];
        id.UserLength = (unsigned long)this->user.size();
        id.Domain = this->domain.empty() ? nullptr : &this->domain[0];
        id.DomainLength = (unsigned long)this->domain.size();
        id.Password = this->password.empty() ? nullptr : &this->password[0];
        id.PasswordLength = (unsigned long)this->password.size();
        id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    }
    std::u16string user, domain, password;
    SEC_WINNT_AUTH_IDENTITY_W id;
};

// Credentials and a context that are released however the test ends.
struct Session
{
    ~Session()
    {
        // The flags decide what is released, not the handle values, so a Session whose calls all
        // failed releases nothing. A test that releases a handle by itself must clear the matching
        // flag.
        if (haveCred)
            FreeCredentialsHandle(&cred);
        if (haveCtx)
            DeleteSecurityContext(&ctx);
    }
    SECURITY_STATUS acquire(const std::string &package, Identity *identity = nullptr)
    {
        std::u16string p = u16(package);
        TimeStamp expiry;
        SECURITY_STATUS s = AcquireCredentialsHandleW(nullptr, p.c_str(), SECPKG_CRED_OUTBOUND,
                                                      nullptr, identity ? &identity->id : nullptr,
                                                      nullptr, nullptr, &cred, &expiry);
        // Failures are negative and successes, informational ones included, are zero or above.
        // After a failure there is nothing to free and the Session can try again; after a success
        // another call would overwrite the handle that is still to be freed.
        haveCred = s >= 0;
        return s;
    }
    // One step: the input token (none on the first), the output token into out.
    SECURITY_STATUS step(const std::string &target, const std::string *input, std::string &out,
                         unsigned long outSize = 4096)
    {
        std::u16string t = u16(target);
        // The buffer gets its full size before its address goes into the descriptor, as a later
        // resize could move it. After a failed step, out keeps this size and is not a token to
        // send.
        out.assign(outSize, '\0');
        SecBuffer ob = {outSize, SECBUFFER_TOKEN, &out[0]};
        SecBufferDesc od = {SECBUFFER_VERSION, 1, &ob};
        // The buffer descriptor wants a writable pointer, so the input is copied rather than cast
        // from const. When there is no input, the copy is empty and the whole descriptor is
        // replaced by null below.
        std::string in = input ? *input : std::string();
        SecBuffer ib = {(unsigned long)in.size(), SECBUFFER_TOKEN, &in[0]};
        SecBufferDesc id = {SECBUFFER_VERSION, 1, &ib};
        unsigned long attributes = 0;
        TimeStamp expiry;
        SECURITY_STATUS s = InitializeSecurityContextW(
            &cred, haveCtx ? &ctx : nullptr, t.c_str(), ISC_REQ_CONFIDENTIALITY, 0,
            SECURITY_NATIVE_DREP, input ? &id : nullptr, 0, &ctx, &od, &attributes, &expiry);
        // A first step that fails leaves haveCtx false, so the next step starts afresh with a null
        // context. If a later step fails, haveCtx stays true: the handle is passed again and is
        // still deleted at the end.
        if (s >= 0) {
            haveCtx = true;
            out.resize(ob.cbBuffer);
        }
        return s;
    }
    CredHandle cred = {~std::uintptr_t(0), ~std::uintptr_t(0)};
    CtxtHandle ctx = {~std::uintptr_t(0), ~std::uintptr_t(0)};
    bool haveCred = false;
    bool haveCtx = false;
};

// All tests share one realm, which is set up once for the suite. What a test leaves behind, such
// as tickets in the default cache, is visible to the next one, so tests that need an empty cache
// destroy it first.
class SspiPeerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_realm = new kivotest::Krb5Realm;
        if (!s_realm->ok())
            return;
        // Reached only with a working realm. When the realm failed, the early return leaves this
        // string empty, and SetUp reports the realm's error for each test instead of running its
        // body.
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

    // Builds a new peer for one handshake and hands it to the caller, so no acceptor state is
    // carried from one handshake to the next.
    std::unique_ptr<kivotest::LinePeer> acceptor(const std::string &mech)
    {
        std::string script = kivotest::gssAcceptorCommand(*s_realm, s_ntlmUsers, mech);
        return std::unique_ptr<kivotest::LinePeer>(
            new kivotest::LinePeer(script, s_realm->folder() + "/acceptor.err"));
    }

    // Runs the handshake to its end; the acceptor's "DONE" line, or what went wrong.
    std::string handshake(Session &session, const std::string &target, const std::string &mech)
    {
        std::unique_ptr<kivotest::LinePeer> peer = acceptor(mech);
        std::string token;
        // The client speaks first and without input. Texts returned for a failure never begin with
        // "DONE ", so callers that look for it at position 0 fail and print the reason.
        SECURITY_STATUS s = session.step(target, nullptr, token);
        if (s < 0)
            return "initialize failed " + std::to_string(s);
        for (int round = 0; round < 6; ++round) {
            if (!peer->writeLine(base64(token)))
                return "acceptor gone";
            std::string line = peer->readLine();
            // compare cuts the range to the length of the line, so an empty or short line is
            // simply unequal and is reported here, as is an ERROR line.
            if (line.compare(0, 6, "TOKEN ") != 0)
                return "acceptor: " + line;
            std::string reply = line.substr(6);
            // "-" stands for a reply without a token. A token is fed in only while the client
            // still expects one; once its status is SEC_E_OK, the reply is not used.
            if (reply != "-" && s == SEC_I_CONTINUE_NEEDED) {
                std::string in = unbase64(reply);
                s = session.step(target, &in, token);
                if (s < 0)
                    return "continue failed " + std::to_string(s);
            }
            // The client may be finished while its last token is still unsent. With NTLM, round 0
            // sends the first message, gets the challenge and makes the answer with SEC_E_OK; no
            // DONE can come yet, so the loop goes on and round 1 sends that answer. Giving up here
            // is therefore limited to a "-" reply, after which a finished client has nothing more
            // to send.
            if (reply == "-" || s == SEC_E_OK) {
                std::string done = peer->readLine(2000);
                if (done.compare(0, 5, "DONE ") == 0)
                    return done;
                if (reply == "-" && s != SEC_I_CONTINUE_NEEDED)
                    return "acceptor did not finish: " + done;
            }
        }
        return "no end after six rounds";
    }

    static kivotest::Krb5Realm *s_realm;
    static std::string s_ntlmUsers;
};
kivotest::Krb5Realm *SspiPeerTest::s_realm = nullptr;
std::string SspiPeerTest::s_ntlmUsers;

// Mechanism identifiers as they appear after the user name in the acceptor's DONE line. They show
// which mechanism really ran, which matters for Negotiate, where the package name leaves that
// open.
const char *kKrb5 = "1.2.840.113554.1.2.2";
const char *kNtlm = "1.3.6.1.4.1.311.2.2.10";

TEST_F(SspiPeerTest, DefaultCredentialsComeFromTheCredentialCache)
{
    ASSERT_TRUE(s_realm->kinit("alice", "alice-pw-1"));
    struct Case
    {
        // The two spellings of Negotiate check that package names are matched without regard to
        // case.
        const char *package;
        const char *acceptor;
    } cases[] = {{"Negotiate", "spnego"}, {"negotiate", "spnego"}, {"Kerberos", "krb5"}};
    for (const Case &c : cases) {
        Session session;
        ASSERT_EQ(SEC_E_OK, session.acquire(c.package)) << c.package;
        std::string done = handshake(session, "http://localhost:8080/some/path?q=1", c.acceptor);
        // The space at the end of the expected text closes the name, so a longer realm beginning
        // with KIVO.TEST would not match.
        EXPECT_EQ(0u, done.find("DONE alice@KIVO.TEST ")) << c.package << ": " << done;
        // SPNEGO picks Kerberos: the ticket was the user's.
        EXPECT_NE(std::string::npos, done.find(kKrb5)) << done;
    }
    EXPECT_TRUE(s_realm->kdestroy());
}

TEST_F(SspiPeerTest, ExplicitCredentialsLeaveTheCacheAlone)
{
    // Clears what an earlier test may have left; without this the stat below could find an old
    // cache file. The result is not checked, since the cache may already be gone.
    s_realm->kdestroy();
    Identity identity("alice", "KIVO.TEST", "alice-pw-1");
    Session session;
    ASSERT_EQ(SEC_E_OK, session.acquire("Negotiate", &identity));
    std::string done = handshake(session, "http://localhost/", "spnego");
    EXPECT_EQ(0u, done.find("DONE alice@KIVO.TEST ")) << done;
    struct stat st;
    EXPECT_NE(0, ::stat((s_realm->folder() + "/ccache").c_str(), &st))
        << "the default cache was written";

    // A user name with its realm in it needs no domain.
    Identity upn("alice@KIVO.TEST", "", "alice-pw-1");
    Session second;
    ASSERT_EQ(SEC_E_OK, second.acquire("Kerberos", &upn));
    done = handshake(second, "HTTP/localhost", "krb5");
    EXPECT_EQ(0u, done.find("DONE alice@KIVO.TEST ")) << done;
}

TEST_F(SspiPeerTest, TargetNameForms)
{
    Identity identity("alice", "KIVO.TEST", "alice-pw-1");
    for (const char *target :
         {"http://localhost", "https://user:pw@localhost:8443/x/y#f", "HTTP/localhost",
          "HTTP/localhost:81", "localhost", "http://LOCALHOST/"}) {
        // A new Session for each target gives each handshake its own credentials and context,
        // while the one identity outlives them all.
        Session session;
        ASSERT_EQ(SEC_E_OK, session.acquire("Kerberos", &identity));
        // Host names compare without case: LOCALHOST finds HTTP/localhost too.
        std::string done = handshake(session, target, "krb5");
        EXPECT_EQ(0u, done.find("DONE alice@KIVO.TEST ")) << target << ": " << done;
    }
}

// Covers where each failure shows. A wrong password and an unknown user are both refused on
// acquiring, with the same status; an unknown service appears only at the first step, when the
// target is named.
TEST_F(SspiPeerTest, KerberosFailuresMapToTheirStatuses)
{
    s_realm->kdestroy();
    Identity wrong("alice", "KIVO.TEST", "not-the-password");
    Session s1;
    EXPECT_EQ(SEC_E_LOGON_DENIED, s1.acquire("Kerberos", &wrong));
    Identity nobody("mallory", "KIVO.TEST", "x");
    Session s2;
    EXPECT_EQ(SEC_E_LOGON_DENIED, s2.acquire("Kerberos", &nobody));

    // No ticket in the cache: no credentials, at the latest when the first token is made.
    Session s3;
    SECURITY_STATUS acquired = s3.acquire("Kerberos");
    // Either moment is accepted for the missing ticket, but the status has to be
    // SEC_E_NO_CREDENTIALS in both cases.
    if (acquired >= 0) {
        std::string token;
        EXPECT_EQ(SEC_E_NO_CREDENTIALS, s3.step("http://localhost/", nullptr, token));
    } else {
        EXPECT_EQ(SEC_E_NO_CREDENTIALS, acquired);
    }

    // A host the realm has no service for.
    Identity identity("alice", "KIVO.TEST", "alice-pw-1");
    Session s4;
    ASSERT_EQ(SEC_E_OK, s4.acquire("Kerberos", &identity));
    std::string token;
    EXPECT_EQ(SEC_E_TARGET_UNKNOWN, s4.step("http://nothere.localhost/", nullptr, token));
    // Targets that yield no host get the same status as an unknown host. Each failed step leaves
    // the Session without a context, so all three attempts are first steps on the same
    // credentials.
    EXPECT_EQ(SEC_E_TARGET_UNKNOWN, s4.step("", nullptr, token));
    EXPECT_EQ(SEC_E_TARGET_UNKNOWN, s4.step("mailto:x@y", nullptr, token));
}

TEST_F(SspiPeerTest, NtlmHandshakeWithExplicitAndDefaultCredentials)
{
    Identity identity("bob", "KIVO", "bob-pw-2");
    Session session;
    ASSERT_EQ(SEC_E_OK, session.acquire("NTLM", &identity));
    std::string done = handshake(session, "http://localhost:9/", "ntlm");
    // The whole line is compared here: domain, backslash, user and mechanism. The check for
    // default credentials further down is looser and only asks that the name contains "bob".
    EXPECT_EQ("DONE KIVO\\bob " + std::string(kNtlm), done);

    // Without an identity the user comes from the environment and the password from the file.
    ::setenv("NTLMUSER", "bob", 1);
    ::setenv("NETBIOS_DOMAIN_NAME", "KIVO", 1);
    Session byDefault;
    // The variables are set for this call alone and removed before the handshake, so the user must
    // be settled while acquiring.
    SECURITY_STATUS s = byDefault.acquire("NTLM");
    ::unsetenv("NTLMUSER");
    ::unsetenv("NETBIOS_DOMAIN_NAME");
    ASSERT_EQ(SEC_E_OK, s);
    done = handshake(byDefault, "http://localhost/", "ntlm");
    EXPECT_EQ(0u, done.find("DONE ")) << done;
    EXPECT_NE(std::string::npos, done.find("bob")) << done;
}

// Unlike Kerberos with a password, NTLM acquires its credentials without noticing that the
// password is wrong. The refusal comes from the acceptor after the client's last token, so it
// arrives as an ERROR line and not as a client status.
TEST_F(SspiPeerTest, NtlmWithAWrongPasswordIsRefusedByThePeer)
{
    Identity identity("bob", "KIVO", "wrong");
    Session session;
    ASSERT_EQ(SEC_E_OK, session.acquire("NTLM", &identity));
    std::string done = handshake(session, "http://localhost/", "ntlm");
    EXPECT_EQ(0u, done.find("acceptor: ERROR")) << done;
}

TEST_F(SspiPeerTest, PackagesAndHandles)
{
    Session unknown;
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, unknown.acquire("Digest"));
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, unknown.acquire("Schannel"));
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, unknown.acquire(""));

    CredHandle cred;
    std::u16string negotiate = u"Negotiate";
    EXPECT_EQ(SEC_E_UNSUPPORTED_FUNCTION,
              AcquireCredentialsHandleW(nullptr, negotiate.c_str(), SECPKG_CRED_INBOUND, nullptr,
                                        nullptr, nullptr, nullptr, &cred, nullptr));
    Identity ansi("bob", "KIVO", "bob-pw-2");
    // Only the flag changes; the strings stay UTF-16. The identity must be refused for its
    // declared form, before any credentials exist.
    ansi.id.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
    EXPECT_EQ(SEC_E_INVALID_PARAMETER,
              AcquireCredentialsHandleW(nullptr, u"NTLM", SECPKG_CRED_OUTBOUND, nullptr, &ansi.id,
                                        nullptr, nullptr, &cred, nullptr));

    // All bits set is the same value a Session starts with, so a handle that was never issued has
    // to be recognised and refused by all three calls.
    CredHandle never = {~std::uintptr_t(0), ~std::uintptr_t(0)};
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(&never));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, DeleteSecurityContext(&never));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, CompleteAuthToken(&never, nullptr));

    Identity identity("bob", "KIVO", "bob-pw-2");
    ASSERT_EQ(SEC_E_OK, AcquireCredentialsHandleW(nullptr, u"NTLM", SECPKG_CRED_OUTBOUND, nullptr,
                                                  &identity.id, nullptr, nullptr, &cred, nullptr));
    // A credentials handle is no context.
    EXPECT_EQ(SEC_E_INVALID_HANDLE, DeleteSecurityContext(&cred));
    // This must still succeed after the mistaken context deletion above, which shows that the
    // refused call left the credentials intact. The repeat then shows that a freed handle value is
    // no longer accepted.
    EXPECT_EQ(SEC_E_OK, FreeCredentialsHandle(&cred));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(&cred));

    // A freed credentials handle cannot start a context.
    std::string out(4096, '\0');
    SecBuffer ob = {4096, SECBUFFER_TOKEN, &out[0]};
    SecBufferDesc od = {SECBUFFER_VERSION, 1, &ob};
    CtxtHandle ctx;
    EXPECT_EQ(SEC_E_INVALID_HANDLE,
              InitializeSecurityContextW(&cred, nullptr, u"http://localhost/",
                                         ISC_REQ_CONFIDENTIALITY, 0, SECURITY_NATIVE_DREP, nullptr,
                                         0, &ctx, &od, nullptr, nullptr));
}

TEST_F(SspiPeerTest, TooSmallOutputAndBadTokens)
{
    Identity identity("bob", "KIVO", "bob-pw-2");
    Session small;
    ASSERT_EQ(SEC_E_OK, small.acquire("NTLM", &identity));
    std::string token;
    // Eight bytes hold no more than the signature that opens an NTLM message, so the first token
    // cannot fit. The step fails and the Session keeps only its credentials to release.
    EXPECT_EQ(SEC_E_BUFFER_TOO_SMALL, small.step("http://localhost/", nullptr, token, 8));

    Session session;
    ASSERT_EQ(SEC_E_OK, session.acquire("NTLM", &identity));
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, session.step("http://localhost/", nullptr, token));
    // The length is given because the signature ends in a zero byte; built from the bare literal,
    // the string would stop at seven characters.
    EXPECT_EQ(0, token.compare(0, 8, std::string("NTLMSSP\0", 8)));
    std::string garbage = "this is no challenge message";
    SECURITY_STATUS s = session.step("http://localhost/", &garbage, token);
    EXPECT_LT(s, 0);
    EXPECT_EQ(SEC_E_INVALID_TOKEN, s);
    // The failed context cannot go on but is still the caller's to delete.
    EXPECT_EQ(SEC_E_INVALID_HANDLE, session.step("http://localhost/", &garbage, token));
    EXPECT_EQ(SEC_E_OK, DeleteSecurityContext(&session.ctx));
    // The context was deleted by hand, so the flag is cleared to keep the destructor from deleting
    // it a second time. The credentials are still released there.
    session.haveCtx = false;
}

}  // namespace
