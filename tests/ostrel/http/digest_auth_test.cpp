// Digest answers: the published worked examples byte for byte, MD5-sess and qop-less answers
// checked against python's hashlib, the refused challenges and the client nonce.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "ostrel/exception.h"
#include "ostrel/http/digest.h"
#include "ostrel/uri.h"
#include "peers/command.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

// fixedNonce takes no arguments, so the value it hands out has to live outside it. One value
// exists at a time, shared by the whole file.
std::string g_fixedNonce;
std::string fixedNonce()
{
    return g_fixedNonce;
}

// Fixes the client nonce for one test and gives the random source back afterwards.
struct FixedClientNonce
{
    explicit FixedClientNonce(const std::string &cnonce)
    {
        g_fixedNonce = cnonce;
        // The value is stored before the source is installed, so the source never hands out the
        // nonce of an earlier test.
        DigestAuth::setClientNonceSource(&fixedNonce);
    }
    // Runs on every way out of a test, including an early return from a failed ASSERT. Without it
    // the 64 draws of ClientNonceComesFromTheRandomSource could all return one fixed value. Two of
    // these objects must not overlap, since the end of either one removes the fixed source for
    // both.
    ~FixedClientNonce() { DigestAuth::setClientNonceSource(nullptr); }
};

// Only the listed parameters are set, with no defaults filled in, so a test can leave out realm,
// nonce or qop to see how a missing one is handled.
AuthParams digestChallenge(std::initializer_list<std::pair<const char *, const char *>> params)
{
    AuthParams c;
    c.scheme = "Digest";
    for (auto &p : params)
        c.parameters[p.first] = p.second;
    return c;
}

std::string text(const AuthParams &a)
{
    std::ostringstream os;
    os << a;
    return os.str();
}

// The marker keeps an absent key apart from one that is present but empty. AcceptedShapes needs
// the difference: opaque must be absent, while realm must be there with an empty value.
std::string param(const AuthParams &a, const char *key)
{
    auto it = a.parameters.find(key);
    return it == a.parameters.end() ? std::string("<none>") : it->second;
}

// The response as python's hashlib computes it, independent of the code under test.
std::string pythonResponse(const std::string &algorithm, bool withQop, const std::string &user,
                           const std::string &realm, const std::string &password,
                           const std::string &nonce, const std::string &cnonce,
                           const std::string &method, const std::string &uri)
{
    // Reads nine values from stdin, one to a line, so none of them may contain a newline. The
    // count 00000001 and the qop auth are written into the formula, so it fits only a first answer
    // with qop auth or one without qop. Any algorithm other than MD5-sess is computed as plain
    // MD5.
    std::string script = "import hashlib,sys\n"
                         "H=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
                         "alg,qop,u,r,p,n,c,m,uri=sys.stdin.read().split('\\n')[:9]\n"
                         "a1=u+':'+r+':'+p\n"
                         "if alg=='MD5-sess': a1=H(a1)+':'+n+':'+c\n"
                         "a2=m+':'+uri\n"
                         "print(H(H(a1)+':'+n+':00000001:'+c+':auth:'+H(a2)) if qop=='1' else "
                         "H(H(a1)+':'+n+':'+H(a2)),end='')\n";
    kivotest::TempDir dir;
    kivotest::writeFile(dir.file("d.py"), script);
    // The order must match the unpacking in the script. Passing the values on stdin also keeps
    // them out of the shell, so the space in "s3cret pw" needs no quoting.
    std::string input = algorithm + "\n" + (withQop ? "1" : "0") + "\n" + user + "\n" + realm +
                        "\n" + password + "\n" + nonce + "\n" + cnonce + "\n" + method + "\n" +
                        uri + "\n";
    kivotest::CommandResult r =
        kivotest::runCommand(kivotest::python3() + " '" + dir.file("d.py") + "'", input, 30);
    // An ASSERT cannot be used in a function that returns a value. After a failed run the output
    // is still returned, and the caller's comparison goes ahead with it.
    EXPECT_EQ(0, r.status);
    return r.out;
}

}  // namespace

TEST(DigestAuthTest, Rfc2617WorkedExample)
{
    FixedClientNonce cnonce("0a4f113b");
    // No algorithm is named here, yet the answer is expected to state algorithm=MD5. From the two
    // offered qop values auth is taken.
    AuthParams c = digestChallenge({{"realm", "testrealm@host.com"},
                              {"qop", "auth,auth-int"},
                              {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
                              {"opaque", "5ccc069c403ebaf9f0171e9517f40e41"}});
    AuthParams a;
    DigestAuth::authorize(c, a, URI("/dir/index.html"), "GET", "Mufasa", "Circle Of Life");
    // Compares the whole printed header, so key order and quoting count too: realm and uri are
    // quoted for characters such as "@" and "/", while plain tokens such as the username are not.
    EXPECT_EQ("Digest algorithm=MD5, cnonce=0a4f113b, nc=00000001, "
              "nonce=dcd98b7102dd2f0e8b11d0f600bfb0c093, opaque=5ccc069c403ebaf9f0171e9517f40e41, "
              "qop=auth, realm=\"testrealm@host.com\", response=6629fae49393a05397450978507c4ef1, "
              "uri=\"/dir/index.html\", username=Mufasa",
              text(a));
}

TEST(DigestAuthTest, Rfc7616Md5WorkedExample)
{
    FixedClientNonce cnonce("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    AuthParams c = digestChallenge({{"realm", "http-auth@example.org"},
                              {"qop", "auth, auth-int"},
                              {"algorithm", "MD5"},
                              {"nonce", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
                              {"opaque", "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"}});
    AuthParams a;
    // The password differs from the one in the test above by the case of one letter, "of" against
    // "Of". Each expected response fits only its own spelling.
    DigestAuth::authorize(c, a, URI("/dir/index.html"), "GET", "Mufasa", "Circle of Life");
    // Unlike the hex nonces of the test above, these contain "/", so nonce, cnonce and opaque are
    // printed in quotes here.
    EXPECT_EQ("Digest algorithm=MD5, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
              "nc=00000001, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
              "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", qop=auth, "
              "realm=\"http-auth@example.org\", response=8ca523f5e9506fed4657c9700eebdbec, "
              "uri=\"/dir/index.html\", username=Mufasa",
              text(a));
}

TEST(DigestAuthTest, ResponsesMatchAnIndependentComputation)
{
    FixedClientNonce cnonce("00112233445566778899aabbccddeeff");
    struct Case
    {
        const char *algorithm;  // as the challenge says it; empty = none
        const char *qop;
        const char *method;
        const char *uri;
    } cases[] = {
        {"MD5-sess", "auth", "GET", "/a/b?c=d"},
        {"MD5-sess", "", "PUT", "/upload"},
        {"", "", "GET", "/plain"},
        {"MD5", "", "POST", "http://example.test:8080/abs?x=1"},
        {"", "auth", "DELETE", "/x"},
    };
    for (const Case &k : cases) {
        AuthParams c = digestChallenge({{"realm", "r@kivo"}, {"nonce", "n0nce-1"}});
        // An empty table entry leaves the key out of the challenge altogether, which is not the
        // same as sending it with an empty value.
        if (*k.algorithm)
            c.parameters["algorithm"] = k.algorithm;
        if (*k.qop)
            c.parameters["qop"] = k.qop;
        AuthParams a;
        DigestAuth::authorize(c, a, URI(k.uri), k.method, "alice", "s3cret pw");
        // A challenge without an algorithm is answered as MD5, and the answer must say so.
        std::string algorithm = *k.algorithm ? k.algorithm : "MD5";
        EXPECT_EQ(pythonResponse(algorithm, *k.qop != 0, "alice", "r@kivo", "s3cret pw", "n0nce-1",
                                 "00112233445566778899aabbccddeeff", k.method, k.uri),
                  param(a, "response"))
            << k.algorithm << " " << k.qop << " " << k.uri;
        EXPECT_EQ(algorithm, param(a, "algorithm"));
        EXPECT_EQ(k.uri, param(a, "uri"));
        // The three keys come and go together: without a qop in the challenge, neither the count
        // nor the client nonce may appear in the answer.
        if (*k.qop) {
            EXPECT_EQ("auth", param(a, "qop"));
            EXPECT_EQ("00000001", param(a, "nc"));
            EXPECT_EQ("00112233445566778899aabbccddeeff", param(a, "cnonce"));
        } else {
            EXPECT_EQ("<none>", param(a, "qop"));
            EXPECT_EQ("<none>", param(a, "nc"));
            EXPECT_EQ("<none>", param(a, "cnonce"));
        }
    }
}

TEST(DigestAuthTest, RefusedChallengesLeaveTheValueAlone)
{
    // Filled with another scheme and a stray key, so that a refused call which had already begun
    // to clear or write the value would show up in the comparison at the end of the loop.
    AuthParams before;
    before.scheme = "Basic";
    before.base64 = "dXNlcjpwdw==";
    before.parameters["keep"] = "me";

    struct Case
    {
        const char *qop;
        const char *algorithm;
        // An empty list element or a space inside one makes the list bad (0). A well-formed list
        // without auth, such as "token", is a refused qop (1). Algorithm names are matched with
        // their case, so "md5" and "MD5-SESS" are refused (2).
        int kind;  // 0 bad list, 1 qop refused, 2 algorithm refused
    } cases[] = {
        {"auth-int", "", 1}, {"a b", "", 0},     {"auth,,x", "", 0},      {"auth,", "", 0},
        {"", "md5", 2},      {"", "SHA-256", 2}, {"auth", "MD5-SESS", 2}, {"token", "", 1},
    };
    for (const Case &k : cases) {
        AuthParams c = digestChallenge({{"realm", "r"}, {"nonce", "n"}});
        if (*k.qop)
            c.parameters["qop"] = k.qop;
        if (*k.algorithm)
            c.parameters["algorithm"] = k.algorithm;
        // A fresh copy for each case keeps a change made by one from showing up in the next.
        AuthParams a = before;
        try {
            DigestAuth::authorize(c, a, URI("/"), "GET", "u", "p");
            // Does not end the test, so the value is still compared below and the remaining cases
            // still run.
            ADD_FAILURE() << "accepted qop=" << k.qop << " algorithm=" << k.algorithm;
        } catch (const DigestAuth::InvalidQopException &e) {
            EXPECT_EQ(1, k.kind) << k.qop;
            // The exception carries the challenge's own text unchanged, both as its message and in
            // its qop field.
            EXPECT_EQ(std::string(k.qop), e.what());
            EXPECT_EQ(std::string(k.qop), e.qop);
        } catch (const DigestAuth::InvalidAlgorithmException &e) {
            EXPECT_EQ(2, k.kind) << k.algorithm;
            EXPECT_EQ(std::string(k.algorithm), e.what());
            // Both are Digest parameter errors and header errors of the HTTP family.
            EXPECT_NE(nullptr, dynamic_cast<const InvalidMessageHeaderException *>(&e));
            EXPECT_NE(nullptr, dynamic_cast<const DigestAuth::InvalidParamsException *>(&e));
        } catch (const BadMessageHeaderException &) {
            EXPECT_EQ(0, k.kind) << k.qop;
        }
        EXPECT_EQ(text(before), text(a)) << k.qop << " " << k.algorithm;
    }
}

TEST(DigestAuthTest, AcceptedShapes)
{
    FixedClientNonce cnonce("abc");
    // auth among others is answered with auth; an empty opaque adds no key; a missing nonce or
    // realm takes part as the empty text.
    AuthParams c = digestChallenge({{"qop", "auth-int, AUTH"}, {"opaque", ""}});
    AuthParams a;
    DigestAuth::authorize(c, a, URI("/p"), "GET", "u", "p");
    EXPECT_EQ("auth", param(a, "qop"));
    EXPECT_EQ("<none>", param(a, "opaque"));
    EXPECT_EQ("", param(a, "realm"));
    EXPECT_EQ("", param(a, "nonce"));
    // With realm and nonce empty their separators stay: the first hash is over "u::p", and the
    // final one over that hash, "::00000001:abc:auth:" and the hash of "GET:/p".
    EXPECT_EQ(pythonResponse("MD5", true, "u", "", "p", "", "abc", "GET", "/p"),
              param(a, "response"));
    EXPECT_EQ("Digest", a.scheme);
    EXPECT_EQ("", a.base64);
}

TEST(DigestAuthTest, KeysOfAnEarlierAnswerDoNotSurvive)
{
    AuthParams a;
    DigestAuth::authorize(
        digestChallenge({{"realm", "r"}, {"nonce", "n1"}, {"qop", "auth"}, {"opaque", "o1"}}), a,
        URI("/"), "GET", "u", "p");
    // These two checks make sure the first answer really held the keys; otherwise their absence
    // after the second call would prove nothing.
    ASSERT_EQ("o1", param(a, "opaque"));
    ASSERT_NE("<none>", param(a, "cnonce"));
    a.parameters["stray"] = "x";
    a.base64 = "leftover";

    // This challenge has neither qop nor opaque, so qop, nc, cnonce and opaque from the first
    // answer must vanish along with the stray key.
    DigestAuth::authorize(digestChallenge({{"realm", "r"}, {"nonce", "n2"}}), a, URI("/"), "GET", "u",
                          "p");
    std::set<std::string> keys;
    for (auto &kv : a.parameters)
        keys.insert(kv.first);
    // Comparing the full set catches a missing key as well as a leftover one.
    EXPECT_EQ((std::set<std::string>{"algorithm", "nonce", "realm", "response", "uri", "username"}),
              keys);
    EXPECT_EQ("", a.base64);
}

// Must run with no FixedClientNonce alive. The challenge is the same in every round, so only the
// client nonce can differ.
TEST(DigestAuthTest, ClientNonceComesFromTheRandomSource)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        AuthParams a;
        DigestAuth::authorize(digestChallenge({{"realm", "r"}, {"nonce", "n"}, {"qop", "auth"}}), a,
                              URI("/"), "GET", "u", "p");
        std::string cnonce = param(a, "cnonce");
        // 32 hex digits are 16 bytes, the 128 bits of each draw; only lowercase digits are
        // accepted.
        ASSERT_EQ(32u, cnonce.size()) << cnonce;
        EXPECT_EQ(std::string::npos, cnonce.find_first_not_of("0123456789abcdef")) << cnonce;
        seen.insert(cnonce);
    }
    // 64 draws of 128 bits: a repeat means the nonce is not random (a clock can repeat or step).
    EXPECT_EQ(64u, seen.size());
}
