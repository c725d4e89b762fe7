// The upgrade check against documents and packages served by the stand-in over https (through
// the connection manager, trusting the test authority by the setting): allowed settings applied,
// others refused, plain http refused, the prefix rules, failures, and packages kept only with the
// right digest.
#include <sys/stat.h>

#include <openssl/md5.h>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/tls_peers.h"
#include "ostrel/string.h"
#include "peers/fiber_run.h"
#include "peers/standin.h"
#include "peers/tls_standin_fixture.h"
#include "sync/services/connection_manager.h"
#include "sync/services/software_version.h"

namespace {

using Sync::SoftwareVersion;

// The body goes in as it is, so a test can pass nested dictionaries or deliberately malformed
// markup.
std::string plist(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
           "</dict>\n</plist>\n";
}

// Neither key nor value is escaped, so they must not contain characters that are special in XML,
// such as & or <.
std::string entry(const std::string &key, const std::string &value)
{
    return "<key>" + key + "</key><string>" + value + "</string>\n";
}

// Escapes just the quote, the backslash and the newline; other control characters would make the
// JSON invalid, so served texts must not contain them.
std::string jsonText(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        // A newline needs a letter after the backslash instead of the character itself, so it is
        // written whole and skips the append below.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The digest in the form downloadUpgradePackage accepts. The package test relies on its letters
// being lower case, since it expects the upper-case form to be refused.
std::string md5Hex(const std::string &bytes)
{
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    return Ostrel::hexstringFromData(digest, sizeof digest);
}

std::string upper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

class UpgradePeer : public ::testing::Test
{
protected:
    UpgradePeer() : io(new Ostrel::IOManager(2, false, true))
    {
        standIn = kivotest::startTlsStandIn(certificates);
        proxy.reset(new Ostrel::ScopedConfigVarOverride("zosync.proxy.type", "0"));
        // This override ends with the constructor, so the connection manager has to be made inside
        // its scope to pick up the test authority. The proxy override above is a member instead
        // and stays in force for the whole test.
        Ostrel::ScopedConfigVarOverride extra("ssl.extracafile", certificates.pem("ca"));
        manager = boost::make_shared<Sync::ConnectionManager>(
            "kivotest", "1.0", io, Sync::ConnectionManager::RetryPredicate());
    }
    ~UpgradePeer() override
    {
        manager.reset();
        standIn.reset();
        io->stop();
    }

    // Serves body at path on the stand-in's sign-on https listener; the address.
    std::string serve(const std::string &path, const std::string &body, int status = 200)
    {
        auto answer = standIn->control(
            "POST", "sso/address",
            "{\"target\": " + jsonText(path) + ", \"status\": " + std::to_string(status) +
                ", \"body\": " + jsonText(body) + ", \"content_type\": \"application/xml\"}");
        EXPECT_EQ(answer.first, 200) << answer.second;
        return base(true) + path;
    }
    std::string base(bool tls)
    {
        std::string ports = standIn->control("GET", "ports").second;
        std::string key = tls ? "\"sso_https\": " : "\"sso_http\": ";
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(std::atoi(ports.c_str() + ports.find(key) + key.size()));
    }
    // How often each served path was asked for (JSON text).
    std::string uses() { return standIn->control("GET", "sso/address").second; }

    // Runs the check on a fiber of the I/O manager and waits for it. The three outputs are passed
    // by reference and are not cleared here, so a test that calls this twice must reset them if
    // old values could pass for new ones.
    bool check(const std::string &prefix, const std::string &address, SoftwareVersion &latest,
               SoftwareVersion &required, std::string &url)
    {
        bool result = false;
        // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. If
        // the fiber does not finish in time, the result is still false.
        EXPECT_TRUE(kivotest::runOnFiber(
            *io,
            [&] {
                result = Sync::checkUpgradeInfo(prefix, address, latest, required, url, manager);
            },
            60000));
        return result;
    }

    kivotest::TestCertificates certificates;
    std::unique_ptr<kivotest::StandIn> standIn;
    boost::shared_ptr<Ostrel::IOManager> io;
    std::unique_ptr<Ostrel::ScopedConfigVarOverride> proxy;
    Sync::ConnectionManager::ptr manager;
};

TEST_F(UpgradePeer, AllowedSettingAppliedOthersRefused)
{
    // The starting values differ from those in the document, so both an applied and a refused
    // setting can be told from the outcome. The overrides also keep the change to the process-wide
    // settings within this test.
    Ostrel::ScopedConfigVarOverride multiplier("zosync.retrymultiplier", "2");
    Ostrel::ScopedConfigVarOverride verify("ssl.verifypeercertificate", "1");
    Ostrel::ScopedConfigVarOverride proxyUrl("zosync.proxy.url", "");
    ostreltest::LogCapture capture("zosync:util");
    // The settings to change sit in a nested dictionary under configvars: one that may be set and
    // two that may not. A refused one must not make the whole check fail.
    std::string address =
        serve("/upgrade/info.xml",
              plist(entry("LatestVersion", "5.1.0.7") + entry("RequiredVersion", "4.0.0.0") +
                    entry("LatestVersionURL", "https://dl.example.test/kivo/setup-5.1.0.7.bin") +
                    "<key>configvars</key><dict>" + entry("zosync.retrymultiplier", "3") +
                    entry("ssl.verifypeercertificate", "0") +
                    entry("zosync.proxy.url", "http://127.0.0.1:9/") + "</dict>\n"));
    SoftwareVersion latest, required;
    std::string url;
    EXPECT_TRUE(check("", address, latest, required, url));
    EXPECT_EQ(latest.toString(), "5.1.0.7");
    EXPECT_EQ(required.toString(), "4.0.0.0");
    EXPECT_EQ(url, "https://dl.example.test/kivo/setup-5.1.0.7.bin");
    // Only the first setting takes the document's value; the other two keep what the overrides
    // above gave them.
    EXPECT_EQ(Ostrel::Config::lookup("zosync.retrymultiplier")->toString(), "3");
    EXPECT_EQ(Ostrel::Config::lookup("ssl.verifypeercertificate")->toString(), "1");
    EXPECT_EQ(Ostrel::Config::lookup("zosync.proxy.url")->toString(), "");
    EXPECT_EQ(capture.count("Refusing config var ssl.verifypeercertificate"), 1u) << capture.all();
    EXPECT_EQ(capture.count("Refusing config var zosync.proxy.url"), 1u) << capture.all();
    EXPECT_EQ(capture.matching("Refusing config var")[0].level, Ostrel::WARN);
    EXPECT_EQ(standIn->refused(), "[]");
}

// From a thread without a scheduler (the call runs on the manager's I/O manager meanwhile).
TEST_F(UpgradePeer, PlainHttpDocumentRefusedAndThreadWithoutScheduler)
{
    ostreltest::LogCapture capture("zosync:util");
    std::string body =
        plist(entry("LatestVersion", "5.0.0.0") + entry("RequiredVersion", "5.0.0.0") +
              entry("LatestVersionURL", "https://dl.example.test/x.bin"));
    serve("/plain.xml", body);
    SoftwareVersion latest, required;
    std::string url;
    // Called directly and not through check(), which would put it on a fiber.
    EXPECT_FALSE(
        Sync::checkUpgradeInfo("", base(false) + "/plain.xml", latest, required, url, manager));
    EXPECT_TRUE(capture.contains("not https")) << capture.all();
    // A count of 0 shows that the address was refused before a request was made, not after the
    // answer came.
    EXPECT_NE(uses().find("\"/plain.xml\": 0"), std::string::npos) << uses();
    EXPECT_EQ(url, "");
    // The same document over https, fetched on this plain thread.
    EXPECT_TRUE(
        Sync::checkUpgradeInfo("", base(true) + "/plain.xml", latest, required, url, manager))
        << capture.all();
    EXPECT_EQ(required.toString(), "5.0.0.0");
    EXPECT_NE(uses().find("\"/plain.xml\": 1"), std::string::npos) << uses();
}

TEST_F(UpgradePeer, PrefixedKeys)
{
    const std::string both =
        serve("/both.xml",
              plist(entry("P.LatestVersionURL", "https://p/x.bin") +
                    entry("P.RequiredVersion", "2.0.0.0") + entry("P.LatestVersion", "2.1.0.0") +
                    entry("LatestVersionURL", "https://plain/y.bin") +
                    entry("RequiredVersion", "9.0.0.0")));
    // Only the address has a prefixed form here. The prefixed set is then dropped as a whole, so
    // the address too comes from the plain key; a package from one set is not paired with versions
    // from the other.
    const std::string onlyUrl =
        serve("/onlyurl.xml",
              plist(entry("P.LatestVersionURL", "https://p/x.bin") +
                    entry("LatestVersionURL", "https://plain/y.bin") +
                    entry("RequiredVersion", "9.0.0.0") + entry("LatestVersion", "9.1.0.0")));
    SoftwareVersion latest, required;
    std::string url;
    EXPECT_TRUE(check("P", both, latest, required, url));
    EXPECT_EQ(url, "https://p/x.bin");
    EXPECT_EQ(required.toString(), "2.0.0.0");
    EXPECT_EQ(latest.toString(), "2.1.0.0");
    // Cleared so that values left by the first document cannot satisfy the checks on the second.
    latest = required = SoftwareVersion();
    url.clear();
    EXPECT_TRUE(check("P", onlyUrl, latest, required, url));
    EXPECT_EQ(url, "https://plain/y.bin");
    EXPECT_EQ(required.toString(), "9.0.0.0");
    EXPECT_EQ(latest.toString(), "9.1.0.0");
}

TEST_F(UpgradePeer, DocumentFailures)
{
    ostreltest::LogCapture capture("zosync:util");
    const std::string missing = serve("/missing.xml", "gone", 404);
    const std::string noRequired =
        serve("/norequired.xml", plist(entry("RequiredVersion", "0.0.0.5")));
    // The bare & makes the XML malformed in the middle. The address stands before it and the
    // required version after it, so the order of these entries matters for what is left at the
    // end.
    const std::string broken =
        serve("/broken.xml",
              plist(entry("LatestVersionURL", "https://p/x.bin") +
                    "<key>k</key><string>a & b</string>" + entry("RequiredVersion", "3.0.0.0")));
    SoftwareVersion latest, required;
    std::string url;
    EXPECT_FALSE(check("", missing, latest, required, url));
    EXPECT_TRUE(capture.contains("Failed to GET " + missing + " - 404")) << capture.all();
    EXPECT_FALSE(check("", noRequired, latest, required, url));
    EXPECT_TRUE(
        capture.contains("Upgrade check aborted - No required version in xml from " + noRequired));
    EXPECT_TRUE(
        capture.contains("Upgrade check aborted - Missing download url in xml from " + noRequired));
    // Comes last, as it leaves an address in url.
    EXPECT_FALSE(check("", broken, latest, required, url));
    EXPECT_TRUE(capture.contains("Invalid XML from upgrade info url - " + broken)) << capture.all();
    // What was read before the fault is kept: the address, but no required version.
    EXPECT_EQ(url, "https://p/x.bin");
}

// A GET's body as text, as the administrator's key is fetched: the body of a 200 answer; the
// empty text for a failed GET or a body above the limit.
TEST_F(UpgradePeer, BodyOfAGetAsText)
{
    ostreltest::LogCapture capture("zosync:util");
    const std::string text = "a body\nof two lines";
    const std::string served = serve("/body.txt", text);
    const std::string missing = serve("/missing.txt", "gone", 404);
    // A limit of 0 means no limit. Otherwise the body may be exactly as long as the limit: the
    // text has 19 bytes, so 19 returns it and 18 gives the empty text.
    const struct
    {
        std::string address;
        std::size_t limit;
        std::string expected;
    } cases[] = {{served, 0, text}, {served, text.size(), text}, {served, text.size() - 1, ""},
                 {missing, 0, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address + " limit " + std::to_string(c.limit));
        // Differs from both expected results, so a call that never assigned the body would be
        // noticed.
        std::string body = "unset";
        ASSERT_TRUE(kivotest::runOnFiber(
            *io, [&] { body = Sync::httpGetToString(c.address, manager, c.limit); }, 60000));
        EXPECT_EQ(c.expected, body);
    }
    EXPECT_TRUE(capture.contains("Failed to GET " + missing + " - 404")) << capture.all();
}

TEST_F(UpgradePeer, PackageKeptOnlyWithTheRightDigest)
{
    ostreltest::LogCapture capture("zosync:util");
    const std::string bytes = "installer bytes, version 5.1.0.7\n";
    const std::string address = serve("/dl/setup-5.1.0.7.bin", bytes);
    // The target is the real package path in the temporary directory, not a directory of this
    // test's own, so each round removes the file when it is done.
    const std::string target = Sync::upgradePackagePath(address);
    struct Case
    {
        const char *name;
        std::string address, digest;
        // Whether the call succeeds and leaves the file in place. Together with the next field it
        // separates a refusal after the transfer from one before any request: a digest that does
        // not match can be found only once the bytes are there, while a missing digest or a plain
        // http address is refused at once. Digests are compared with regard to case.
        bool kept;
        bool fetched;
    } cases[] = {
        {"right digest", address, md5Hex(bytes), true, true},
        {"wrong digest", address, md5Hex("other bytes"), false, true},
        {"upper-case digest", address, upper(md5Hex(bytes)), false, true},
        {"no digest", address, "", false, false},
        {"plain http", base(false) + "/dl/setup-5.1.0.7.bin", md5Hex(bytes), false, false},
    };
    int fetches = 0;
    for (const Case &c : cases) {
        // A leftover from before is never taken for the download.
        kivotest::writeFile(target, "stale");
        // Starts as true, so a refusal has to come from the call itself.
        bool result = true;
        ASSERT_TRUE(kivotest::runOnFiber(
            *io,
            [&] { result = Sync::downloadUpgradePackage(c.address, target, c.digest, manager); },
            60000));
        EXPECT_EQ(result, c.kept) << c.name;
        fetches += c.fetched;
        EXPECT_NE(uses().find("\"/dl/setup-5.1.0.7.bin\": " + std::to_string(fetches)),
                  std::string::npos)
            << c.name << " " << uses();
        struct stat st;
        if (c.kept) {
            ASSERT_EQ(::stat(target.c_str(), &st), 0) << c.name;
            // Only the owner may read or write the package.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(kivotest::readFile(target), bytes);
        } else if (c.fetched) {
            // After a mismatch not even the stale file may remain. The cases refused before the
            // request make no claim about the file.
            EXPECT_NE(::stat(target.c_str(), &st), 0) << c.name << ": the file stayed";
        }
        ::unlink(target.c_str());
    }
    // The digest of the received bytes comes first, then the one that was asked for.
    EXPECT_TRUE(capture.contains("The hash of downloaded file " + md5Hex(bytes) +
                                 " does not match the one we have " + md5Hex("other bytes")));
    EXPECT_TRUE(capture.contains("Download complete from " + address + " to " + target));
}

}  // namespace
