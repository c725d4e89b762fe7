// The encryption policy: the parameter forms and the normalisation rules (tables), the policy an
// engine signed in at the stand-in receives (default key, personal key, an administrator's key
// address), the administrator's key fetched over verified https only and within its size, and key
// files.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <set>
#include <string>

#include "app_test_util.h"
#include "ostrel/config.h"
#include "kelvane/key_manager.h"
#include "ostrel/json.h"
#include "ostrel/string.h"
#include "peers/command.h"
#include "peers/files.h"
#include "peers/scoped_env.h"
#include "sync/core/engine_fixture.h"
#include "sync/db/configstore.h"
#include "app/core/memory_config_store.h"
#include "app/core/service_access.h"
#include "sync/services/encryption_policy.h"

namespace {

using enginetest::Recorder;
using Sync::EncryptionConfig;
using namespace Sync;

typedef apptest::MemoryConfigStore MemoryStore;

TEST(KeySources, Parse)
{
    struct Case
    {
        const char *text;
        std::uint32_t bits;
    } cases[] = {
        {"", 0},
        {"DEFAULT", 1},
        {"DEFAULT,URL", 9},
        {"DEFAULT, URL", 1},  // the piece with the blank is no name
        {"default", 0},
        {"CUSTOMFROMTEXTBOX,CUSTOMFROMFILE,RANDOM,ESCROWSELF,ESCROWOTHERS", 2 | 4 | 16 | 32 | 64},
        {"URL,,URL,", 8},
        {"NOPE", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.bits, parseKeySources(c.text)) << c.text;
}

TEST(KeySources, ForbidRules)
{
    std::vector<ForbidRule> rules =
        parseForbidRules("URL;DEFAULT\nDEFAULT;CUSTOMFROMFILE\nONE\nA;B;C\n;URL\nURL;\n"
                         "DEFAULT;URL\r\n");
    // "ONE", "A;B;C" and the lines with an empty side are ignored.
    ASSERT_EQ(3u, rules.size());
    EXPECT_EQ(8u, rules[0].ifPresent);
    EXPECT_EQ(1u, rules[0].forbidden);
    EXPECT_EQ(4u, rules[1].forbidden);
    // A CR before the LF stays in the last name, which then matches nothing.
    EXPECT_EQ(1u, rules.back().ifPresent);
    EXPECT_EQ(0u, rules.back().forbidden);
}

TEST(EncryptionConfigLoad, Normalisation)
{
    struct Case
    {
        const char *allowed;
        const char *url;
        const char *rules;
        std::uint32_t expected;
    } cases[] = {
        {"DEFAULT,URL", nullptr, nullptr, 1},
        {"DEFAULT,URL", "https://keys.example/admin", nullptr, 9},
        {"RANDOM", nullptr, nullptr, 6},
        {"DEFAULT, URL", "https://k", nullptr, 1},
        // The first rule removes DEFAULT, so the second no longer fires.
        {"DEFAULT,CUSTOMFROMFILE,URL", "https://k", "URL;DEFAULT\nDEFAULT;CUSTOMFROMFILE", 12},
        // A rule may remove bits of its own condition.
        {"DEFAULT,URL", "https://k", "DEFAULT;DEFAULT,URL", 0},
        {nullptr, nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        auto store = boost::make_shared<MemoryStore>();
        if (c.allowed)
            store->values["userinfo.allowed_encryption_key_sources"] = c.allowed;
        if (c.url)
            store->values["userinfo.encryption_key_url"] = c.url;
        if (c.rules)
            store->values["userinfo.forbid_key_sources_if_others_present"] = c.rules;
        EncryptionConfig config;
        loadEncryptionConfig(store, config);
        EXPECT_EQ(c.expected, config.allowedSources) << (c.allowed ? c.allowed : "(none)");
    }
}

TEST(EncryptionConfigLoad, OtherFieldsAndEnforcement)
{
    auto store = boost::make_shared<MemoryStore>();
    store->values["userinfo.prompt_save_encryption_key_sources"] = "CUSTOMFROMTEXTBOX,RANDOM";
    store->values["userinfo.escrow_encryption_key_sources"] = "ESCROWSELF";
    store->values["options.enforce_encryption_type"] = "1";
    EncryptionConfig config;
    config.keyUrl = "kept";
    loadEncryptionConfig(store, config);
    EXPECT_EQ(18u, config.promptSaveSources);  // stays as parsed: RANDOM is not rewritten
    EXPECT_EQ(32u, config.escrowSources);
    EXPECT_TRUE(config.enforceEncryptionType);
    EXPECT_EQ("kept", config.keyUrl);  // a missing parameter leaves the field
    store->values["options.enforce_encryption_type"] = "true";
    EXPECT_THROW(loadEncryptionConfig(store, config), std::invalid_argument);
}

TEST(EncryptionConfigLoad, StartUpCheck)
{
    struct Case
    {
        const char *allowed;
        const char *enforce;
        bool personalKey;
        bool allowedToStart;
        const char *line;
    } cases[] = {
        {"DEFAULT", "1", false, true, "DEFAULT encryption matches server setting"},
        {"CUSTOMFROMFILE", "1", false, false, "Kivo default encryption is not allowed. Need to reconfigure"},
        {"CUSTOMFROMFILE", "0", false, true, "\"enforce encryption type\" is not set, continue to start"},
        {"RANDOM", "1", true, true, "CUSTOM encryption matches server setting"},
        {"DEFAULT", "1", true, false, "Only Kivo default encryption is allowed. Need to reconfigure"},
        {"DEFAULT", nullptr, true, true, "\"enforce encryption type\" is not set, continue to start"},
        {nullptr, nullptr, false, true, "\"enforce encryption type\" is not set"},
        // A malformed enforcement value is read as enforcement on.
        {"DEFAULT", "yes", true, false, "Invalid options.enforce_encryption_type value"},
    };
    for (const Case &c : cases) {
        auto store = boost::make_shared<MemoryStore>();
        if (c.allowed)
            store->values["userinfo.allowed_encryption_key_sources"] = c.allowed;
        if (c.enforce)
            store->values["options.enforce_encryption_type"] = c.enforce;
        apptest::LogRecorder log("zosync:clientlib", Ostrel::TRACE);
        EXPECT_EQ(c.allowedToStart,
                  verifyEncryptionType(store, c.personalKey ? std::string(56, 'k') : std::string()))
            << (c.allowed ? c.allowed : "") << " " << (c.enforce ? c.enforce : "");
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST(KeyFiles, CompressUserKeyFromFile)
{
    apptest::TempDir dir;
    std::string key;
    apptest::LogRecorder log("zosync:clientlib", Ostrel::ERROR);
    EXPECT_FALSE(compressUserKeyFromFile(dir.path() + "/missing", key));
    EXPECT_TRUE(log.contains("compressUserKeyFromFile: file doesn't exist "));
    EXPECT_FALSE(compressUserKeyFromFile(dir.path(), key));
    EXPECT_TRUE(log.contains("compressUserKeyFromFile: file required, not directory "));
    kivotest::writeFile(dir.path() + "/empty", "");
    EXPECT_FALSE(compressUserKeyFromFile(dir.path() + "/empty", key));
    EXPECT_TRUE(log.contains("compressUserKeyFromFile: file is zero size "));
    // A personal key file: its payload.
    std::string payload(56, '\x5a');
    kivotest::writeFile(dir.path() + "/key.kivokey", "KIVOKEY3" + payload);
    ASSERT_TRUE(compressUserKeyFromFile(dir.path() + "/key.kivokey", key));
    EXPECT_EQ(payload, key);
    // A pass phrase: its digest form, line feeds removed.
    kivotest::writeFile(dir.path() + "/phrase.txt", "open sesame\n");
    ASSERT_TRUE(compressUserKeyFromFile(dir.path() + "/phrase.txt", key));
    EXPECT_EQ(Kelvane::KeyManager::digestUserKey("open sesame"), key);
}

// The policy as the service pushes it, received by a real sign-in.
class PolicyFromService : public enginetest::EngineTest
{
protected:
    PolicyFromService() : EngineTest({"zosync:engine", "zosync:varofacade", "zosync:clientlib"}) {}

    // Signs an engine in with a server configuration of these parameter rows; its store.
    ConfigStore::ptr signInWith(const std::vector<std::pair<std::string, std::string>> &params)
    {
        std::string db = (dir / ("server-" + std::to_string(++made) + ".dat")).string();
        std::string sql = "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value TEXT, "
                          "forced INTEGER);\n";
        for (const auto &p : params)
            sql += "INSERT INTO params VALUES ('" + p.first + "', '" + p.second + "', 0);\n";
        kivotest::CommandResult r = kivotest::runCommand("sqlite3 '" + db + "'", sql);
        EXPECT_EQ(0, r.status) << r.out;
        account(true);
        side.control("POST", "account/config",
                     R"({"headers": {"Root-Admin-ID": "7", "X-MachineID": "1"}, "body_b64": ")" +
                         Ostrel::base64encode(kivotest::readFile(db)) + "\"}");
        if (engine) {
            engine->stop();
            engine.reset();
        }
        makeEngine(true);
        ConfigStore::ptr store = ConfigStore::create();
        store->openLocal((dir / ("config-" + std::to_string(made) + ".dat")).string());
        engine->setConfigStore(store);
        Recorder recorder;
        engine->authenticate(false);
        EXPECT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::AUTHENTICATED)) << side.logText();
        return store;
    }

    // The administrator's key served at an address of the stand-in (a plain GET).
    std::string serveKey(const std::string &target, const std::string &bytes)
    {
        side.control("POST", "sso/address",
                     R"({"target": ")" + target + R"(", "content_type": "application/octet-stream", "body_b64": ")" +
                         Ostrel::base64encode(bytes) + "\"}");
        return side.ssoUri(true) + target;
    }
    int uses(const std::string &target)
    {
        Ostrel::JSON::Value v = side.controlJson("GET", "sso/address");
        auto &object = boost::get<Ostrel::JSON::Object>(v);
        auto it = object.find(target);
        return it == object.end() ? 0 : (int)boost::get<long long>(it->second);
    }

    int made = 0;
};

using enginetest::Recorder;
using Sync::Notification;

// iv + SHA-1(key) + Blowfish-CBC(key) under the first wrapping key, by the openssl program.
std::string wrapKey(const std::string &key)
{
    std::string keyHex = Ostrel::Config::lookup("keymanager.wrappingkey0")->toString().substr(0, 32);
    kivotest::CommandResult r = kivotest::runCommand(
        "openssl enc -bf-cbc -provider legacy -provider default -K " + keyHex +
            " -iv 0102030405060708",
        key);
    EXPECT_EQ(0, r.status);
    return Ostrel::dataFromHexstring("0102030405060708") + Ostrel::sha1(key) + r.out;
}

TEST_F(PolicyFromService, DefaultPersonalAndKeyAddress)
{
    if (!kivotest::haveProgram("sqlite3") || !kivotest::haveProgram("openssl"))
        GTEST_SKIP() << "sqlite3 or openssl program missing";
    // The user's own temporary folder, watched: what the engine makes there outlives the test.
    kivotest::TempDir user;
    kivotest::ScopedEnv tmpdir("TMPDIR", user.path());
    {
        ConfigStore::ptr store = signInWith({{"userinfo.allowed_encryption_key_sources", "DEFAULT"},
                                             {"options.enforce_encryption_type", "1"}});
        EncryptionConfig config;
        loadEncryptionConfig(store, config);
        EXPECT_EQ((std::uint32_t)KEY_SOURCE_DEFAULT, config.allowedSources);
        EXPECT_TRUE(verifyEncryptionType(store, std::string()));
        EXPECT_FALSE(verifyEncryptionType(store, std::string(56, 'k')));
    }
    {
        ConfigStore::ptr store = signInWith(
            {{"userinfo.allowed_encryption_key_sources", "CUSTOMFROMTEXTBOX,CUSTOMFROMFILE"},
             {"userinfo.prompt_save_encryption_key_sources", "CUSTOMFROMTEXTBOX"},
             {"options.enforce_encryption_type", "1"}});
        EncryptionConfig config;
        loadEncryptionConfig(store, config);
        EXPECT_EQ(6u, config.allowedSources);
        EXPECT_EQ(2u, config.promptSaveSources);
        EXPECT_FALSE(verifyEncryptionType(store, std::string()));
        EXPECT_TRUE(verifyEncryptionType(store, std::string(56, 'k')));
    }
    std::string adminKey = Ostrel::sha1("administrator") + std::string(36, 'a');
    std::string url = serveKey("/keys/admin.ckey?sig=s3cr3t", wrapKey(adminKey));
    ConfigStore::ptr store = signInWith({{"userinfo.allowed_encryption_key_sources", "URL"},
                                         {"userinfo.encryption_key_url", url}});
    EncryptionConfig config;
    loadEncryptionConfig(store, config);
    EXPECT_EQ((std::uint32_t)KEY_SOURCE_URL, config.allowedSources);
    EXPECT_EQ(url, config.keyUrl);
    apptest::LogRecorder log("zosync", Ostrel::TRACE);
    EXPECT_EQ(adminKey, loadCkey(config.keyUrl, engine));
    EXPECT_EQ(1, uses("/keys/admin.ckey?sig=s3cr3t"));
    // The signed query never reaches a log line.
    EXPECT_FALSE(log.contains("s3cr3t"));
    EXPECT_TRUE(log.contains("Downloading ckey from "));
    EXPECT_EQ(std::set<std::string>(), kivotest::listDir(user.path()));
}

TEST_F(PolicyFromService, KeyAddressRefusalsAndFailures)
{
    if (!kivotest::haveProgram("openssl"))
        GTEST_SKIP() << "openssl program missing";
    Recorder recorder;
    account(true);
    makeEngine(true);
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::AUTHENTICATED)) << side.logText();
    std::string adminKey(56, 'z');
    std::string blob = wrapKey(adminKey);
    std::string https = serveKey("/keys/plain.ckey", blob);
    // The same address over plain http is refused without a request.
    std::string http = "http://" + https.substr(std::string("https://").size());
    apptest::LogRecorder log("zosync", Ostrel::TRACE);
    EXPECT_EQ("", loadCkey(http, engine));
    EXPECT_EQ(0, uses("/keys/plain.ckey"));
    EXPECT_TRUE(log.contains("Refusing ckey address that is not https"));
    EXPECT_EQ(adminKey, loadCkey(https, engine)) << side.logText();
    // An answer larger than a key can be is not read whole.
    std::string big = serveKey("/keys/big.ckey", blob + std::string(kMaxCkeySize, 'x'));
    EXPECT_EQ("", loadCkey(big, engine));
    EXPECT_TRUE(log.contains("is larger than 4096 bytes"));
    // Not a wrapped key: the decode error with the body's size.
    std::string junk = serveKey("/keys/junk.ckey", std::string(100, 'j'));
    EXPECT_EQ("", loadCkey(junk, engine));
    EXPECT_TRUE(log.contains("Could not decode Ckey (size :  100) downloaded from "));
    // A failed GET and a missing manager: empty.
    EXPECT_EQ("", loadCkey(side.ssoUri(true) + "/keys/none", engine));
    EXPECT_EQ("", loadCkey(https, boost::shared_ptr<Sync::ISyncEngine>()));
    // A scheme in capitals is a file path; a local key file is read and left in place.
    EXPECT_EQ("", loadCkey("HTTPS://keys.example/k", engine));
    std::string file = (dir / "admin.key").string();
    kivotest::writeFile(file, "KIVOKEY3" + adminKey);
    EXPECT_EQ(adminKey, loadCkey(file, engine));
    EXPECT_TRUE(boost::filesystem::exists(file));
}

}  // namespace
