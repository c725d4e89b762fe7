// The account-service facade against the stand-in's account service over TLS.
#include "sync/services/varo_facade.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "ostrel/config.h"
#include "ostrel/http/client.h"
#include "ostrel/string.h"
#include "sync/services/credentials.h"
#include "sync/db/configstore.h"
#include "sync/db_util.h"
#include "sync/services/account_side_util.h"

namespace {

const char kFacadeToken[] = "bearer-token-of-the-account";
const char kUserKey[] = "my personal key phrase";

// Registered here when no module of this program registers it.
Ostrel::ConfigVarBase::ptr connsForUpload()
{
    // The lambda runs once per process, so later calls return the same variable and its value
    // carries over from one test to the next. A test that checks it must therefore set a starting
    // value first, as the ones below do with "1" and "3".
    static Ostrel::ConfigVarBase::ptr var = [] {
        Ostrel::ConfigVarBase::ptr v = Ostrel::Config::lookup("zosync.connsforupload");
        if (!v)
            v = Ostrel::Config::lookup<std::uint32_t>(
                "zosync.connsforupload", 1, "Maximum number of connections to vandril server for uploading files");
        return v;
    }();
    return var;
}

class VaroFacadeTest : public ::testing::Test
{
protected:
    VaroFacadeTest() : side({"zosync:varofacade", "ostrel:http:client"})
    {
        // unique_path() replaces each % with a random hexadecimal digit, so runs at the same time
        // do not share a directory.
        dir = boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("kivo-facade-%%%%-%%%%");
        // Only the outer directory is created here; the identity directory below it is just named
        // in the environment variable.
        boost::filesystem::create_directories(dir);
        ::setenv("KIVOSYNC_IDENTITY_DIR", (dir / "identity").string().c_str(), 1);
        // Both settings are made in the constructor because a facade connects as soon as it is
        // built, so the host must be known by then.
        side.setting("kivo.varohost", side.accountUri());
        side.setting("kivo.codename", "kivopro");
        credentials.userName = "Ada@Example.com";
        credentials.tokenKey = kFacadeToken;
    }
    ~VaroFacadeTest() override
    {
        ::unsetenv("KIVOSYNC_IDENTITY_DIR");
        boost::system::error_code ec;
        // The overload with an error code does not throw when a removal fails. An exception
        // leaving this destructor would end the whole test program.
        boost::filesystem::remove_all(dir, ec);
    }
    void TearDown() override
    {
        if (!expectRefusals) {
            EXPECT_EQ("[]", side.standIn().refused());
        }
        std::string log = side.logText();
        // Neither the token nor the key phrase may appear in plain text in the log. The check
        // comes after the test body, so it covers what was logged on error paths too.
        EXPECT_EQ(log.find(kFacadeToken), std::string::npos) << log;
        EXPECT_EQ(log.find(kUserKey), std::string::npos) << log;
    }

    // Made on a fiber (it connects at once), released on one.
    void withFacade(bool syncMode, std::function<void(Sync::VaroFacade &)> f)
    {
        side.run([&] {
            // The facade receives the address of the fixture's credentials, not a temporary's, so
            // they outlive it. EncryptionPolicy relies on this when it clears the key while a
            // facade is in use and expects the next call to notice.
            Sync::VaroFacade facade(side.brokerSource(), &credentials, clientVersion, "eu", "de",
                                    syncMode);
            f(facade);
        });
    }
    void machine(const std::string &id, const std::string &encryption, const std::string &hash = "")
    {
        // The encryption argument is pasted in as raw JSON, so a number is passed as "0" but a
        // text needs its own quotes, as in "\"NOT SET\"". An empty hash leaves the key_hash member
        // out altogether. For example, machine("h", "1", "ab") ends with "encryption": 1,
        // "key_hash": "ab". Nothing is escaped, so the arguments must not break the JSON.
        side.control("POST", "account/machine",
                     R"({"machineid": ")" + id + R"(", "quota": 5000, "used": 1200, "encryption": )" +
                         encryption + (hash.empty() ? "" : R"(, "key_hash": ")" + hash + "\"") + "}");
    }
    void config(const std::string &headersJson, const std::string &bodyB64 = "")
    {
        // The headers argument must be a complete JSON object, since it is inserted unquoted.
        // Without a second argument the body is sent as an empty text.
        side.control("POST", "account/config",
                     R"({"headers": )" + headersJson + R"(, "body_b64": ")" + bodyB64 + "\"}");
    }
    Ostrel::JSON::Value requests() { return side.controlJson("GET", "requests"); }
    int countRequests(const std::string &path)
    {
        int n = 0;
        // The reply is kept in a named variable because the loop walks an array inside it; a
        // temporary would be destroyed before the first pass.
        Ostrel::JSON::Value list = requests();
        for (auto &r : boost::get<Ostrel::JSON::Array>(list))
            n += boost::get<std::string>(r["target"]).find(path) == 0;
        return n;
    }
    std::string lastTarget(const std::string &path)
    {
        // Stays empty when no request matches. The callers then search an empty text, find nothing
        // and fail, instead of passing by accident.
        std::string found;
        Ostrel::JSON::Value list = requests();
        for (auto &r : boost::get<Ostrel::JSON::Array>(list)) {
            std::string t = boost::get<std::string>(r["target"]);
            if (t.find(path) == 0)
                found = t;
        }
        return found;
    }
    std::string machineHash(bool syncMode) { return MachineIdentity(syncMode).machineHash(); }
    // The value of one parameter in a request target's query; "<none>" when it is absent.
    static std::string queryValue(const std::string &target, const std::string &name)
    {
        // q stands on the separator before the current pair: first the '?', then each '&'. For
        // "/c?ver=1.2&a=b" and the name "a", the first pass cuts out "ver=1.2", the second "a=b",
        // and "b" is returned. A target without '?' skips the loop. Values are returned as sent,
        // without percent-decoding.
        std::string::size_type q = target.find('?');
        while (q != std::string::npos) {
            std::string::size_type end = target.find('&', q + 1);
            std::string pair = target.substr(q + 1, end == std::string::npos ? end : end - q - 1);
            // The "=" is part of the comparison, so looking for "ver" does not match a parameter
            // called "version".
            if (pair.compare(0, name.size() + 1, name + "=") == 0)
                return pair.substr(name.size() + 1);
            // After the last pair end is npos, which ends the loop.
            q = end;
        }
        return "<none>";
    }
    // The "ver" values of the transfer reports the stand-in received, in order.
    std::vector<std::string> reportedVersions()
    {
        std::vector<std::string> out;
        Ostrel::JSON::Value list = side.controlJson("GET", "account/reports");
        // A report is a list of [name, value] pairs rather than an object, so the inner loop has
        // to search it for the name. A report without "ver" adds nothing to the result.
        for (auto &r : boost::get<Ostrel::JSON::Array>(list)) {
            for (auto &pair : boost::get<Ostrel::JSON::Array>(r)) {
                auto &p = boost::get<Ostrel::JSON::Array>(pair);
                if (boost::get<std::string>(p[0]) == "ver")
                    out.push_back(boost::get<std::string>(p[1]));
            }
        }
        return out;
    }

    // Three numbers given: the text sent is the version's own four-number form.
    const Sync::SoftwareVersion clientVersion{1, 2, 3};

    kivotest::AccountSide side;
    boost::filesystem::path dir;
    Sync::Credentials credentials;
    bool expectRefusals = false;
};

TEST_F(VaroFacadeTest, CachesBeforeValidation)
{
    machine(machineHash(false), "0");
    // A usable login address is prepared so that the error expected from getLoginUrl(1) cannot
    // come from a bad reply; it has to come from the missing container id.
    side.control("POST", "account/answer",
                 R"({"path": "/client/get_login_href", "status": 200, "body": "https://x.test/user/login?x=1&dest=/home"})");
    withFacade(false, [](Sync::VaroFacade &f) {
        // -2 means that nothing has been validated yet. It differs from the -1 that a later test
        // expects after a successful reply that names no root administrator.
        EXPECT_EQ(f.rootAdminId(), -2);
        EXPECT_FALSE(f.validated());
        // ADD_FAILURE() records the failure and carries on, so a getter that wrongly returns fails
        // the test while the remaining getters are still tried.
        try {
            f.getContainerId();
            ADD_FAILURE();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Authentication not yet setup");
        }
        try {
            f.getMachineInfo();
            ADD_FAILURE();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Machine Info not available");
        }
        try {
            f.getLoginUrl(1);
            ADD_FAILURE();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Authentication not yet setup");
        }
    });
}

TEST_F(VaroFacadeTest, ValidationFillsTheCachesAndLoadsTheConfiguration)
{
    std::string db = (dir / "server.dat").string();
    // Builds a real SQLite file holding one forced parameter. Its bytes become the body of the
    // configuration reply, and the store is later asked for that same parameter.
    synctest::sqliteCli(db, "CREATE TABLE params (\n  name   TEXT    NOT NULL PRIMARY KEY,\n  value "
                            "          NOT NULL,\n  forced INTEGER NOT NULL\n);\n"
                            "INSERT INTO params VALUES('zosync.example','42',1);\n");
    std::string bytes = kivotest::readFile(db);
    ASSERT_FALSE(bytes.empty());
    machine(machineHash(false), "0");
    config(R"({"Root-Admin-ID": "7", "X-MachineID": "1234", "X-Connections-Per-Host": "4"})",
           Ostrel::base64encode(bytes));
    // Starts from a value other than the 4 in the reply header, so the final check proves that
    // validation changed it.
    connsForUpload()->fromString("1");
    Sync::ConfigStore::ptr store = Sync::ConfigStore::create();
    withFacade(false, [&](Sync::VaroFacade &f) {
        // The store has to be attached before validation, because the configuration arrives in
        // that one exchange and is loaded then.
        f.setConfigStore(store);
        f.validateCredentials();
        EXPECT_TRUE(f.validated());
        EXPECT_EQ(f.rootAdminId(), 7);
        EXPECT_EQ(f.getContainerId(), 1234u);
        EXPECT_EQ(f.getMachineInfo().quota, 5000u);
        EXPECT_EQ(f.getMachineInfo().userSpaceUsed, 1200u);
        EXPECT_EQ(f.getMachineInfo().encryption, 0);
    });
    std::string value;
    // Starts as false so that the true expected below can only come from the store.
    bool forced = false;
    ASSERT_TRUE(store->get("zosync.example", value, forced));
    EXPECT_EQ(value, "42");
    EXPECT_TRUE(forced);
    EXPECT_EQ(connsForUpload()->toString(), "4");
    std::string target = lastTarget("/client/get_config");
    EXPECT_NE(target.find("platform=linux"), std::string::npos) << target;
    EXPECT_NE(target.find("arch="), std::string::npos) << target;
    EXPECT_EQ(clientVersion.toString(), "1.2.3.0");
    EXPECT_EQ(queryValue(target, "ver"), clientVersion.toString()) << target;
    // One validation must fetch the configuration exactly once, although it supplies the header
    // values as well as the database.
    EXPECT_EQ(countRequests("/client/get_config"), 1);
    std::string info = lastTarget("/client/machine_get_info");
    EXPECT_NE(info.find("alias="), std::string::npos);
    EXPECT_NE(info.find("machineid=" + machineHash(false)), std::string::npos) << info;
    // The account name was given with capitals; the lower-case form here shows that it is
    // normalised before use in the log.
    EXPECT_NE(side.logText().find("Container ID for ada@example.com is 1234"), std::string::npos);
    EXPECT_NE(side.logText().find("Using root admin ID: 7"), std::string::npos);
    // Every call carried the account's bearer token.
    Ostrel::JSON::Value list = requests();
    for (auto &r : boost::get<Ostrel::JSON::Array>(list)) {
        // A request has several headers in no promised order, so the flag collects a match from
        // any of them. The token is expected in base64 after "Bearer ", never as the plain
        // constant.
        bool bearer = false;
        for (auto &h : boost::get<Ostrel::JSON::Array>(r["headers"])) {
            auto &pair = boost::get<Ostrel::JSON::Array>(h);
            bearer |= boost::get<std::string>(pair[0]) == "Authorization" &&
                      boost::get<std::string>(pair[1]) == "Bearer " + Ostrel::base64encode(kFacadeToken);
        }
        EXPECT_TRUE(bearer) << boost::get<std::string>(r["target"]);
    }
}

// Without a machine id the reply names no container: an error, never container 2^64-1.
TEST_F(VaroFacadeTest, ReplyWithoutMachineIdIsAnError)
{
    machine(machineHash(false), "0");
    // The administrator id is present and X-MachineID is left out, so the missing machine id is
    // the one thing that can make validation fail.
    config(R"({"Root-Admin-ID": "7"})");
    withFacade(false, [](Sync::VaroFacade &f) {
        EXPECT_THROW(f.validateCredentials(), Kelvane::VARO::VAROException);
        EXPECT_FALSE(f.validated());
        // A failed validation must leave the container id unset, so the getter throws just as it
        // does before validation.
        EXPECT_THROW(f.getContainerId(), std::runtime_error);
    });
}

TEST_F(VaroFacadeTest, ZeroConnectionsPerHostLeavesTheSetting)
{
    machine(machineHash(true), "0");
    config(R"({"X-MachineID": "55", "X-Connections-Per-Host": "0"})");
    // 3 is neither the registered default of 1 nor the 0 in the reply, so finding it unchanged
    // shows that the header was ignored.
    connsForUpload()->fromString("3");
    // Sync mode is used here, which is why the machine was set up with machineHash(true) and why
    // the alias is checked for "Sync" at the end.
    withFacade(true, [](Sync::VaroFacade &f) {
        f.validateCredentials();
        EXPECT_EQ(f.getContainerId(), 55u);
        EXPECT_EQ(f.rootAdminId(), -1) << "no root administrator in the reply";
    });
    EXPECT_EQ(connsForUpload()->toString(), "3");
    EXPECT_NE(lastTarget("/client/machine_get_info").find("alias=Sync"), std::string::npos);
}

TEST_F(VaroFacadeTest, ErrorAnswersDuringValidation)
{
    // The first two answers are both replaced by the codename message, although one is in lower
    // case and the other begins in capitals. The third matches neither pattern and must reach the
    // caller unchanged.
    struct Case
    {
        const char *answer;
        const char *expected;
    } cases[] = {
        {"error: no arch sent", "ERROR: ACCOUNT CODENAME DOES NOT MATCH CLIENT CONFIGURATION"},
        {"ERROR: wrong-client for this account", "ERROR: ACCOUNT CODENAME DOES NOT MATCH CLIENT CONFIGURATION"},
        {"error: unknown machine", "error: unknown machine"},
    };
    machine(machineHash(false), "0");
    config(R"({"X-MachineID": "1"})");
    for (const Case &c : cases) {
        // The status stays 200, so the facade has to recognise the error from the text of the
        // body. The answer is set again for each case, before the new facade is made.
        side.control("POST", "account/answer",
                     R"({"path": "/client/machine_get_info", "status": 200, "body": )" +
                         Ostrel::JSON::quote(c.answer) + "}");
        withFacade(false, [&](Sync::VaroFacade &f) {
            try {
                f.validateCredentials();
                ADD_FAILURE() << c.answer;
            } catch (const Kelvane::VARO::VAROException &e) {
                EXPECT_EQ(e.message(), c.expected);
            }
            EXPECT_FALSE(f.validated());
        });
    }
}

TEST_F(VaroFacadeTest, EncryptionPolicy)
{
    std::string hashFalse = machineHash(false), hashTrue = machineHash(true);
    // The service identifies a user key by the SHA-1 of the phrase in hexadecimal, so the expected
    // value is worked out the same way here.
    std::string keyHash = Ostrel::sha1Hex(kUserKey);
    config(R"({"X-MachineID": "9"})");

    // No key on a container without a policy: the default key is recorded.
    machine(hashFalse, "\"NOT SET\"");
    withFacade(false, [&](Sync::VaroFacade &f) {
        f.validateCredentials();
        EXPECT_EQ(f.getMachineInfo().encryption, Kelvane::VARO::ENCRYPTION_NOT_SET);
        f.configureEncryption();
        // The cached machine information must follow the change at once, without a second
        // validation: "not set" becomes 0, the default key.
        EXPECT_EQ(f.getMachineInfo().encryption, 0);
        EXPECT_EQ(f.getMachineInfo().encryptionKeyHash, "");
    });
    EXPECT_NE(lastTarget("/client/machine_set_encryption").find("encryption=default"),
              std::string::npos);

    // Sync mode, a key, a container on the default key: refused without a request.
    credentials.encryptionKey = kUserKey;
    machine(hashTrue, "0");
    int before = countRequests("/client/machine_set_encryption");
    withFacade(true, [&](Sync::VaroFacade &f) {
        f.validateCredentials();
        try {
            f.configureEncryption();
            ADD_FAILURE();
        } catch (const Kelvane::VARO::VAROException &e) {
            EXPECT_EQ(e.message(), "ERROR: KEY NOT PERMITTED, CONTAINER USES DEFAULT ENCRYPTION");
        }
    });
    EXPECT_EQ(countRequests("/client/machine_set_encryption"), before);

    // Backup mode in the same situation records the user's key.
    machine(hashFalse, "0");
    withFacade(false, [&](Sync::VaroFacade &f) {
        f.validateCredentials();
        f.configureEncryption();
        EXPECT_EQ(f.getMachineInfo().encryption, 1);
        EXPECT_EQ(f.getMachineInfo().encryptionKeyHash, keyHash);
    });
    std::string set = lastTarget("/client/machine_set_encryption");
    EXPECT_NE(set.find("key_hash=" + keyHash), std::string::npos) << set;
    Ostrel::JSON::Value m = side.controlJson("GET", "account/machine?machineid=" + hashFalse);
    EXPECT_EQ(boost::get<std::string>(m["key_hash"]), keyHash);
    EXPECT_EQ(boost::get<std::string>(m["key_b64"]), "") << "no key is sent";

    // Sync mode: another key than the container's, and no key for a container on a user key.
    machine(hashTrue, "1", Ostrel::sha1Hex("another key"));
    withFacade(true, [&](Sync::VaroFacade &f) {
        f.validateCredentials();
        try {
            f.configureEncryption();
            ADD_FAILURE();
        } catch (const Kelvane::VARO::VAROException &e) {
            EXPECT_EQ(e.message(), "ERROR: MISMATCHED KEY");
        }
        // Changes the credentials under the running facade. The container still needs a user key,
        // so the same call now fails for a missing key instead of a wrong one.
        credentials.encryptionKey.clear();
        try {
            f.configureEncryption();
            ADD_FAILURE();
        } catch (const Kelvane::VARO::VAROException &e) {
            EXPECT_EQ(e.message(), "ERROR: ENCRYPTION KEY REQUIRED");
        }
    });
}

TEST_F(VaroFacadeTest, LoginAddressAndReports)
{
    machine(machineHash(false), "0");
    config(R"({"X-MachineID": "1234"})");
    withFacade(false, [&](Sync::VaroFacade &f) {
        // The count of 2 covers both getLoginUrl() calls below.
        side.control("POST", "account/answer",
                     R"({"path": "/client/get_login_href", "status": 200, "body": "https://x.test/user/login?x=1&dest=/home", "count": 2})");
        f.validateCredentials();
        // With 1, "/user/login" becomes "/login" and the destination "/home" becomes the restore
        // page of container 1234, the id learned from validation. That is why validation must come
        // first. With 0 the address is passed on as received.
        EXPECT_EQ(f.getLoginUrl(1), "https://x.test/login?x=1&dest=/restore/index/1234");
        EXPECT_EQ(f.getLoginUrl(0), "https://x.test/user/login?x=1&dest=/home");
        f.logTransfers(Sync::SoftwareVersion(5, 6, 7), {{"type", "10"}, {"files", "3"}});
    });
    // A report carries the version it was given, as text, not the facade's own.
    EXPECT_EQ(reportedVersions(), std::vector<std::string>{Sync::SoftwareVersion(5, 6, 7).toString()});
    std::string reports = side.control("GET", "account/reports");
    EXPECT_NE(reports.find("\"files\""), std::string::npos) << reports;
    // The test never supplies "os6", so finding it shows that the facade adds platform details to
    // the caller's fields.
    EXPECT_NE(reports.find("\"os6\""), std::string::npos) << reports;
}

// The product's chains: the engine's connection manager, its close signal, and a reconnect after.
TEST_F(VaroFacadeTest, ThroughTheConnectionManager)
{
    machine(machineHash(true), "0");
    config(R"({"X-MachineID": "77"})");
    Sync::ConnectionManager::ptr manager = side.connectionManager();
    side.run([&] {
        Sync::VaroFacade f(manager, &credentials, Sync::SoftwareVersion(1, 2, 3, 4), "", "", true);
        EXPECT_TRUE(f.connected());
        f.validateCredentials();
        EXPECT_EQ(f.getContainerId(), 77u);
        f.closeConnections();
        EXPECT_FALSE(f.connected());
        // A closed facade is not used up: the next call opens a new connection. Validation is not
        // repeated, yet the machine information is available again.
        f.refreshMachineInfo();  // reconnects
        EXPECT_TRUE(f.connected());
        EXPECT_EQ(f.getMachineInfo().quota, 5000u);
        // The manager's close signal ends the chain's connections: the next call fails, and the
        // facade's own close and reconnect bring it back.
        manager->closeConnections();
        EXPECT_ANY_THROW(f.refreshMachineInfo());
        f.closeConnections();
        f.refreshMachineInfo();
    });
    std::string ua;
    Ostrel::JSON::Value list = requests();
    // The last recorded request is the one made after the final reconnect, so this checks that a
    // rebuilt chain still sends the User-Agent.
    for (auto &h : boost::get<Ostrel::JSON::Array>(boost::get<Ostrel::JSON::Array>(list).back()["headers"])) {
        auto &pair = boost::get<Ostrel::JSON::Array>(h);
        if (boost::get<std::string>(pair[0]) == "User-Agent")
            ua = boost::get<std::string>(pair[1]);
    }
    EXPECT_EQ(ua, "kivotest/1.0");
}

TEST(PlatformInfo, FromUnameAndOsRelease)
{
    // The kernel release gives os1 to os3: "6.1.0-13-amd64" yields 6, 1 and 0, and the rest after
    // the dash is dropped. VERSION_ID gives os4 to os6, with 0 for parts that are absent.
    auto info = Sync::platformInfoFrom("x86_64", "6.1.0-13-amd64",
                                       "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["arch"], "x64");
    EXPECT_EQ(info["os1"], "6");
    EXPECT_EQ(info["os2"], "1");
    EXPECT_EQ(info["os3"], "0");
    EXPECT_EQ(info["os4"], "12");
    EXPECT_EQ(info["os5"], "0");
    EXPECT_EQ(info["os6"], "0");
    // "5.10" has no third part, so os3 is 0. VERSION_ID may be unquoted, and its parts are read as
    // numbers: "22.04" gives 22 and 4, not "04".
    info = Sync::platformInfoFrom("i686", "5.10", "VERSION_ID=22.04\n");
    EXPECT_EQ(info["arch"], "x86");
    EXPECT_EQ(info["os3"], "0");
    EXPECT_EQ(info["os4"], "22");
    EXPECT_EQ(info["os5"], "4");
    // An architecture without a short name is passed through unchanged, and empty texts give zeros
    // instead of an error.
    info = Sync::platformInfoFrom("aarch64", "", "");
    EXPECT_EQ(info["arch"], "aarch64");
    EXPECT_EQ(info["os1"], "0");
    // Uses the real host, so only the number of entries can be fixed: platform, arch and os1 to
    // os6.
    EXPECT_EQ(Sync::getPlatformInfo().size(), 8u);
}

// A parent that keeps the head it was given.
class CapturingBroker : public Ostrel::HTTP::RequestBroker
{
public:
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request(Ostrel::HTTP::Request &r, bool,
                                                           BodyCallback) override
    {
        // Records the address at the moment the filter hands the request on. Returning null is
        // enough here because the test never looks at a response.
        seen = r.requestLine.uri.toString();
        return nullptr;
    }
    std::string seen;
};

TEST(SyncRequestBroker, AddsSyncForTheFixedMachineIdOnly)
{
    // The first two rows show that the parameter name is matched without regard to case and that
    // "sync=true" lands between machineid and zeta, not always at the end. The last two, with
    // another id or no query at all, must come through unchanged.
    struct Case
    {
        const char *uri, *expected;
    } cases[] = {
        {"https://a.test/client/x?codename=k&machineid=vzfh138516",
         "https://a.test/client/x?codename=k&machineid=vzfh138516&sync=true"},
        {"https://a.test/client/x?MachineID=vzfh138516&zeta=1",
         "https://a.test/client/x?MachineID=vzfh138516&sync=true&zeta=1"},
        {"https://a.test/client/x?machineid=0123abc&a=1", "https://a.test/client/x?machineid=0123abc&a=1"},
        {"https://a.test/client/x", "https://a.test/client/x"},
    };
    boost::shared_ptr<CapturingBroker> parent(new CapturingBroker);
    Sync::SyncRequestBroker filter(parent);
    for (const Case &c : cases) {
        // Brokers take the request by non-const reference, so each case gets a new one and cannot
        // inherit a changed address.
        Ostrel::HTTP::Request r;
        r.requestLine.uri = Ostrel::URI(c.uri);
        filter.request(r);
        EXPECT_EQ(parent->seen, c.expected);
    }
}

}  // namespace
