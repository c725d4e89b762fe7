/*
 * Checks how configuration variables take values from the process environment, from registry keys
 * and from service documents. Tests fill a replaced environment block or a private registry, run a
 * loader, and read the variables registered at namespace scope. Helpers build the raw bytes of
 * registry data, so that malformed sizes and types can be stored as well as proper ones. Because
 * the variables outlive a single test, several tests wrap them in ScopedConfigVarOverride. When
 * sources are combined, the order of the load calls decides which value wins: machine key,
 * environment, then user key.
 */
#include "ostrel/config_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include <boost/exception/errinfo_api_function.hpp>

#include "log_capture.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "private_registry.h"

using namespace Ostrel;
using platform::HKEY;

namespace {

// Replaces the whole environment block for the length of a scope.
class ScopedEnvironment
{
public:
    // The block holds pointers into the strings of m_entries, so the entries are moved into the
    // member first and must not change afterwards. Whatever is not listed is gone for the length
    // of the scope, PATH included.
    explicit ScopedEnvironment(std::vector<std::string> entries) : m_entries(std::move(entries))
    {
        for (std::string &e : m_entries)
            m_block.push_back(&e[0]);
        // A null pointer marks the end of the block for whoever walks it.
        m_block.push_back(nullptr);
        // Only the pointer is swapped; the old block stays untouched and comes back in the
        // destructor. Nested scopes therefore have to end in reverse order, as local objects do.
        m_old = environ;
        environ = m_block.data();
    }
    ~ScopedEnvironment() { environ = m_old; }

private:
    // Owns the text that m_block points into. Adding an entry later could move the strings and
    // leave those pointers dangling.
    std::vector<std::string> m_entries;
    std::vector<char *> m_block;
    char **m_old;
};

// Opens the key if it already exists. The caller closes the handle. A failure is recorded with
// EXPECT because ASSERT cannot be used in a function that returns a value; the handle is then
// null.
HKEY createKey(HKEY root, const std::u16string &path)
{
    HKEY k = nullptr;
    EXPECT_EQ(platform::ERROR_SUCCESS,
              platform::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, platform::KEY_ALL_ACCESS,
                                        nullptr, &k, nullptr));
    return k;
}

// Stores the bytes exactly as given, without adding a terminator or checking the size against the
// type, which lets a test write a DWORD of two bytes. A failed ASSERT leaves only this helper, not
// the calling test.
void setRaw(HKEY k, const std::string &name, platform::DWORD type, const std::string &data)
{
    std::u16string n = toUtf16(name);
    ASSERT_EQ(platform::ERROR_SUCCESS,
              platform::RegSetValueExW(k, n.c_str(), 0, type,
                                       reinterpret_cast<const platform::BYTE *>(data.data()),
                                       static_cast<platform::DWORD>(data.size())));
}

// Turns text into registry string data, UTF-16 with the low byte first. "abc" becomes 61 00 62 00
// 63 00, followed by 00 00 when terminated: 8 bytes, or 6 without the terminator.
std::string sz(const std::string &text, bool terminated = true)
{
    std::u16string w = toUtf16(text);
    std::string data;
    for (char16_t c : w) {
        data += static_cast<char>(c & 0xFF);
        data += static_cast<char>(c >> 8);
    }
    if (terminated)
        data.append(2, '\0');
    return data;
}

// Gives the low bytes of a number, least significant first, whatever the byte order of the
// machine. 131072 is 0x20000, so le(131072, 8) is 00 00 02 and five zero bytes; le(1, 2) is 01 00,
// too short for a DWORD.
std::string le(std::uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

const std::u16string kConfigKey = u"SOFTWARE\\kivotest\\config";

// The starting values differ from what the tests expect to be applied, so a skipped entry can be
// told from an accepted one. That is why the variable meant to become empty starts as "x".
ConfigVar<std::string>::ptr g_envFile =
    Config::lookup("kivotest.env.file", std::string("default"), "test");
ConfigVar<bool>::ptr g_envFlag = Config::lookup<bool>("kivotest.env.flag", false, "test");
ConfigVar<std::string>::ptr g_envProxy =
    Config::lookup("kivotest.env.proxy", std::string(), "test");
ConfigVar<std::string>::ptr g_envEmpty =
    Config::lookup("kivotest.env.empty", std::string("x"), "test");
ConfigVar<int>::ptr g_envNumber = Config::lookup<int>("kivotest.env.number", 5, "test");

}  // namespace

TEST(ConfigEnvironmentTest, NamesAreLowerCasedWithUnderscoresReadAsDots)
{
    // The overrides are declared outside the environment's scope: they set the starting values
    // before the load and put the earlier ones back after the checks.
    ScopedConfigVarOverride a("kivotest.env.file", "default"), b("kivotest.env.flag", "0"),
        c("kivotest.env.proxy", ""), d("kivotest.env.empty", "x"), e("kivotest.env.number", "5");
    {
        // The odd entries each probe one rule: an empty name before "=", no "=" at all, a name
        // already in dotted form, a value that contains "=" itself, an empty value, and a number
        // with trailing text. The double underscore would give "kivotest..env.number", which is
        // not a valid name.
        ScopedEnvironment env({
            "=C:=C:\\work",
            "PATH=/usr/bin",
            "NOEQUALS",
            "KIVOTEST_ENV_FILE=c:\\x.log",
            "kivotest.env.flag=1",
            "KivoTest_Env_Proxy=a=b",
            "KIVOTEST_ENV_EMPTY=",
            "KIVOTEST_ENV_NUMBER=12x",
            "KIVOTEST__ENV_NUMBER=7",
        });
        Config::loadFromEnvironment();
    }
    EXPECT_EQ("c:\\x.log", g_envFile->value());
    EXPECT_TRUE(g_envFlag->value());
    // The entry is split at its first "=", so the second one belongs to the value.
    EXPECT_EQ("a=b", g_envProxy->value());
    EXPECT_EQ("", g_envEmpty->value());
    EXPECT_EQ(5, g_envNumber->value()) << "a refused text or a malformed name must change nothing";
}

TEST(ConfigEnvironmentTest, TextThatIsNotUtf8IsSkipped)
{
    ScopedConfigVarOverride a("kivotest.env.file", "default"), b("kivotest.env.flag", "0");
    {
        // The byte FF never occurs in valid UTF-8. The good entry stands after the bad one to show
        // that skipping does not end the loop.
        ScopedEnvironment env({"KIVOTEST_ENV_FILE=bad\xff", "KIVOTEST_ENV_FLAG=1"});
        Config::loadFromEnvironment();
    }
    EXPECT_EQ("default", g_envFile->value());
    EXPECT_TRUE(g_envFlag->value());
}

namespace {

ConfigVar<std::string>::ptr g_regText =
    Config::lookup("kivotest.reg.text", std::string("unset"), "test");
ConfigVar<std::string>::ptr g_regEmpty =
    Config::lookup("kivotest.reg.empty", std::string("unset"), "test");
ConfigVar<std::string>::ptr g_regExpand =
    Config::lookup("kivotest.reg.expand", std::string("unset"), "test");
ConfigVar<std::string>::ptr g_regNoNul =
    Config::lookup("kivotest.reg.nonul", std::string("unset"), "test");
ConfigVar<bool>::ptr g_regFlag = Config::lookup<bool>("kivotest.reg.flag", false, "test");
ConfigVar<bool>::ptr g_regBadFlag = Config::lookup<bool>("kivotest.reg.badflag", false, "test");
ConfigVar<long long>::ptr g_regChunk = Config::lookup<long long>("kivotest.reg.chunk", 0, "test");
ConfigVar<long long>::ptr g_regNegative =
    Config::lookup<long long>("kivotest.reg.negative", 0, "test");
ConfigVar<unsigned long long>::ptr g_regMax =
    Config::lookup<unsigned long long>("kivotest.reg.max", 0, "test");
// Starts at 9 rather than 0 or 1, so that taking the two stored bytes 01 00 as a number would be
// noticed.
ConfigVar<int>::ptr g_regShort = Config::lookup<int>("kivotest.reg.short", 9, "test");
ConfigVar<std::string>::ptr g_regBinary =
    Config::lookup("kivotest.reg.binary", std::string("unset"), "test");
ConfigVar<std::string>::ptr g_regMulti =
    Config::lookup("kivotest.reg.multi", std::string("unset"), "test");
ConfigVar<std::string>::ptr g_regUpper =
    Config::lookup("kivotest.reg.upper", std::string("unset"), "test");
ConfigVar<std::string>::ptr g_regDefault =
    Config::lookup("kivotest.reg.default", std::string("unset"), "test");

}  // namespace

TEST(ConfigRegistryTest, ValuesApplyByTypeAndExactName)
{
    PrivateRegistry reg;
    HKEY k = createKey(platform::HKEY_CURRENT_USER, kConfigKey);
    setRaw(k, "kivotest.reg.text", platform::REG_SZ, sz("c:\\x.log"));
    // No bytes at all, not even a terminator; this must read as an empty string and not as a
    // missing value.
    setRaw(k, "kivotest.reg.empty", platform::REG_SZ, "");
    // The reference to HOME must arrive as written: the loader does not expand it.
    setRaw(k, "kivotest.reg.expand", platform::REG_EXPAND_SZ, sz("%HOME%\\x"));
    // Registry strings need not end in a terminator. The last letter must not be lost by cutting
    // one off blindly.
    setRaw(k, "kivotest.reg.nonul", platform::REG_SZ, sz("abc", false));
    setRaw(k, "kivotest.reg.flag", platform::REG_DWORD, le(1, 4));
    setRaw(k, "kivotest.reg.badflag", platform::REG_DWORD, le(2, 4));
    setRaw(k, "kivotest.reg.chunk", platform::REG_QWORD, le(131072, 8));
    // As an unsigned 64-bit number -5 is FFFFFFFFFFFFFFFB; a signed variable has to get -5 back
    // from it.
    setRaw(k, "kivotest.reg.negative", platform::REG_QWORD, le(static_cast<std::uint64_t>(-5), 8));
    // The largest DWORD must be widened without its sign, to 4294967295. Read as a signed number
    // it would be -1.
    setRaw(k, "kivotest.reg.max", platform::REG_DWORD, le(0xFFFFFFFFu, 4));
    setRaw(k, "kivotest.reg.short", platform::REG_DWORD, le(1, 2));
    setRaw(k, "kivotest.reg.binary", platform::REG_BINARY, "abc");
    // Two strings, "a" and the empty one that ends the list: 61 00 00 00 00 00. The data is well
    // formed and is refused because of its type.
    setRaw(k, "kivotest.reg.multi", platform::REG_MULTI_SZ, sz("a") + sz(""));
    // Names from the registry are matched exactly, unlike those from the environment, which are
    // lower-cased first. This one therefore finds no variable.
    setRaw(k, "Kivotest.Reg.Upper", platform::REG_SZ, sz("applied"));
    // The empty name denotes the key's default value, which belongs to no variable.
    setRaw(k, "", platform::REG_SZ, sz("the default value"));
    platform::RegCloseKey(k);

    // Connected before the load, so that a signal sent for the refused 2 would be counted.
    std::atomic<int> badFlagSignals{0};
    boost::signals2::scoped_connection c =
        g_regBadFlag->onChange.connect([&] { ++badFlagSignals; });
    Config::loadFromRegistry(platform::HKEY_CURRENT_USER, kConfigKey);

    EXPECT_EQ("c:\\x.log", g_regText->value());
    EXPECT_EQ("", g_regEmpty->value());
    EXPECT_EQ("%HOME%\\x", g_regExpand->value());
    EXPECT_EQ("abc", g_regNoNul->value());
    EXPECT_TRUE(g_regFlag->value());
    EXPECT_FALSE(g_regBadFlag->value());
    EXPECT_EQ(0, badFlagSignals.load()) << "a refused value must not signal";
    EXPECT_EQ(131072, g_regChunk->value());
    EXPECT_EQ(-5, g_regNegative->value());
    EXPECT_EQ(4294967295ull, g_regMax->value());
    EXPECT_EQ(9, g_regShort->value());
    EXPECT_EQ("unset", g_regBinary->value());
    EXPECT_EQ("unset", g_regMulti->value());
    EXPECT_EQ("unset", g_regUpper->value());
    EXPECT_EQ("unset", g_regDefault->value());
}

TEST(ConfigRegistryTest, AMissingKeyRaisesWithTheApiName)
{
    PrivateRegistry reg;
    try {
        Config::loadFromRegistry(platform::HKEY_CURRENT_USER, u"SOFTWARE\\nothing\\config");
        // A missing key has an exception type of its own, so a caller can tell it from other
        // registry failures.
        ADD_FAILURE() << "no exception";
    } catch (const FileNotFoundException &e) {
        const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(nullptr, api);
        EXPECT_STREQ("RegOpenKeyExW", *api);
    }
    // A key that exists but holds no values is not an error; the load simply applies nothing.
    HKEY k = createKey(platform::HKEY_CURRENT_USER, kConfigKey);
    platform::RegCloseKey(k);
    EXPECT_NO_THROW(Config::loadFromRegistry(platform::HKEY_CURRENT_USER, kConfigKey));
}

TEST(ConfigRegistryTest, AnUnreadableKeyRaisesAndClosesItsHandle)
{
    PrivateRegistry reg;
    HKEY k = createKey(platform::HKEY_CURRENT_USER, kConfigKey);
    setRaw(k, "kivotest.reg.text", platform::REG_SZ, sz("x"));
    platform::RegCloseKey(k);
    // The private store keeps the values of a key in this file, so a test can damage it behind the
    // registry calls. Opening it with "w" discards what setRaw stored.
    std::string file = reg.dir() + "/user/SOFTWARE/kivotest/config/.values";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    // The line lacks both the header that starts a proper file and the quotes around the string
    // data.
    fputs("\"kivotest.reg.text\" REG_SZ broken\n", f);
    fclose(f);
    try {
        Config::loadFromRegistry(platform::HKEY_CURRENT_USER, kConfigKey);
        ADD_FAILURE() << "no exception";
    } catch (const NativeException &e) {
        const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(nullptr, api);
        // Opening the key still works. The damage is reported by the first call that has to read
        // the values, and the exception names that call.
        EXPECT_STREQ("RegQueryInfoKeyW", *api);
        // The error code travels beside the API name as a separate item; the pointer is null if it
        // was not attached.
        const platform::DWORD *code = boost::get_error_info<errinfo_lasterror>(e);
        ASSERT_NE(nullptr, code);
        EXPECT_EQ(platform::ERROR_REGISTRY_CORRUPT, *code);
    }
}

namespace {

ConfigVar<std::string>::ptr g_failing =
    Config::lookup("kivotest.reg.failing", std::string("old"), "test");
ConfigVar<std::string>::ptr g_after =
    Config::lookup("kivotest.reg.after", std::string("old"), "test");

// A change handler that cannot take the value, as a log sink that cannot open its file.
void cannotApply(const std::string &value)
{
    throw std::runtime_error("cannot open " + value);
}

}  // namespace

TEST(ConfigRegistryTest, AValueThatFailsToApplyIsLoggedAndTheRestStillApplies)
{
    PrivateRegistry reg;
    // The exception is thrown while the loader is applying a value. The connection is scoped, so
    // the handler is gone when the test ends.
    boost::signals2::scoped_connection c = g_failing->onValueChange.connect(&cannotApply);
    std::vector<std::string> lines;
    {
        LogCapture log("ostrel:config", TRACE);
        HKEY k = createKey(platform::HKEY_CURRENT_USER, kConfigKey);
        setRaw(k, "kivotest.reg.failing", platform::REG_SZ, sz("/no/such/dir/secret-ish.log"));
        setRaw(k, "kivotest.reg.after", platform::REG_SZ, sz("new"));
        platform::RegCloseKey(k);
        EXPECT_NO_THROW(Config::loadFromRegistry(platform::HKEY_CURRENT_USER, kConfigKey));
        EXPECT_EQ("new", g_after->value());
        {
            // The text must differ from the one the registry set, because an unchanged value sends
            // no signal: the handler would not run and there would be no second failure to log.
            ScopedEnvironment env({"KIVOTEST_REG_FAILING=x", "KIVOTEST_REG_AFTER=from env"});
            EXPECT_NO_THROW(Config::loadFromEnvironment());
        }
        EXPECT_EQ("from env", g_after->value());
        lines = log.texts();
    }
    // One line from the registry load and one from the environment load. The neighbouring
    // variable, which applied both times, adds none even though the capture starts at TRACE.
    ASSERT_EQ(2u, lines.size());
    for (const std::string &line : lines) {
        EXPECT_NE(std::string::npos,
                  line.find("failed to apply configuration value kivotest.reg.failing"))
            << line;
        EXPECT_NE(std::string::npos, line.find("cannot open")) << line;
    }
    ScopedConfigVarOverride restore1("kivotest.reg.after", "old");
}

namespace {

// Each variable is set by a different number of sources: the first by all three, the next by
// machine and environment, the third by the machine alone, and the last by none.
ConfigVar<std::string>::ptr g_precAll =
    Config::lookup("kivotest.prec.all", std::string("compiled"), "test");
ConfigVar<std::string>::ptr g_precMachineEnv =
    Config::lookup("kivotest.prec.machineenv", std::string("compiled"), "test");
ConfigVar<std::string>::ptr g_precMachine =
    Config::lookup("kivotest.prec.machine", std::string("compiled"), "test");
ConfigVar<std::string>::ptr g_precNone =
    Config::lookup("kivotest.prec.none", std::string("compiled"), "test");

}  // namespace

TEST(ConfigRegistryTest, LaterSourcesWinMachineThenEnvironmentThenUser)
{
    PrivateRegistry reg;
    HKEY m = createKey(platform::HKEY_LOCAL_MACHINE, kConfigKey);
    setRaw(m, "kivotest.prec.all", platform::REG_SZ, sz("machine"));
    setRaw(m, "kivotest.prec.machineenv", platform::REG_SZ, sz("machine"));
    setRaw(m, "kivotest.prec.machine", platform::REG_SZ, sz("machine"));
    platform::RegCloseKey(m);
    HKEY u = createKey(platform::HKEY_CURRENT_USER, kConfigKey);
    setRaw(u, "kivotest.prec.all", platform::REG_SZ, sz("user"));
    platform::RegCloseKey(u);
    ScopedConfigVarOverride a("kivotest.prec.all", "compiled"),
        b("kivotest.prec.machineenv", "compiled"), c("kivotest.prec.machine", "compiled");
    {
        // The replaced block would also hide the two variables that locate the private registry's
        // stores, and both loads below run inside this scope. getenv still sees the old block
        // here, since the entries are built before the constructor swaps it. Both must be set, as
        // a null pointer cannot be appended to a string.
        ScopedEnvironment env(
            {"KIVOTEST_PREC_ALL=env", "KIVOTEST_PREC_MACHINEENV=env",
             std::string("KIVOSYNC_REGISTRY_USER=") + getenv("KIVOSYNC_REGISTRY_USER"),
             std::string("KIVOSYNC_REGISTRY_MACHINE=") + getenv("KIVOSYNC_REGISTRY_MACHINE")});
        // The client's start-up order; a missing key is ignored.
        try {
            Config::loadFromRegistry(platform::HKEY_LOCAL_MACHINE, kConfigKey);
        } catch (...) {
            // Both keys were created above, so in this test an exception of any kind counts as a
            // failure.
            ADD_FAILURE();
        }
        Config::loadFromEnvironment();
        try {
            Config::loadFromRegistry(platform::HKEY_CURRENT_USER, kConfigKey);
        } catch (...) {
            ADD_FAILURE();
        }
    }
    EXPECT_EQ("user", g_precAll->value());
    EXPECT_EQ("env", g_precMachineEnv->value());
    EXPECT_EQ("machine", g_precMachine->value());
    EXPECT_EQ("compiled", g_precNone->value());
}

TEST(ConfigRegistryTest, ADeletedValueKeepsItsLastEffect)
{
    PrivateRegistry reg;
    ScopedConfigVarOverride a("kivotest.reg.text", "unset");
    HKEY k = createKey(platform::HKEY_CURRENT_USER, kConfigKey);
    setRaw(k, "kivotest.reg.text", platform::REG_SZ, sz("set once"));
    Config::loadFromRegistry(platform::HKEY_CURRENT_USER, kConfigKey);
    EXPECT_EQ("set once", g_regText->value());
    ASSERT_EQ(platform::ERROR_SUCCESS, platform::RegDeleteValueW(k, u"kivotest.reg.text"));
    platform::RegCloseKey(k);
    // A load applies what it finds and does not reset what it misses. With the value gone, the
    // variable keeps "set once" instead of going back to "unset".
    Config::loadFromRegistry(platform::HKEY_CURRENT_USER, kConfigKey);
    EXPECT_EQ("set once", g_regText->value());
}

TEST(ConfigRegistryTest, AValueGrowingDuringTheLoadIsSkippedNotFatal)
{
    PrivateRegistry reg;
    ScopedConfigVarOverride a("kivotest.reg.text", "unset"), b("kivotest.reg.expand", "unset");
    HKEY k = createKey(platform::HKEY_CURRENT_USER, kConfigKey);
    setRaw(k, "kivotest.reg.expand", platform::REG_SZ, sz("grows"));
    setRaw(k, "kivotest.reg.text", platform::REG_SZ, sz("stable"));
    // One thread keeps enlarging a value while this one loads the key again and again. A loader
    // that learns the size first and reads afterwards can find the data longer than its buffer; it
    // must then pass over that value and carry on.
    std::atomic<bool> stop{false};
    std::thread grower([&] {
        // The thread uses a handle of its own, opened for writing only, so it shares nothing but
        // the stored key with the loading thread.
        HKEY g = nullptr;
        platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, kConfigKey.c_str(), 0,
                                platform::KEY_SET_VALUE, &g);
        for (int i = 1; i < 400 && !stop; ++i) {
            // The string gains three letters a round, up to 399 * 3 = 1197 letters, or 2396 bytes
            // with the terminator.
            std::string data = sz(std::string(i * 3, 'g'));
            platform::RegSetValueExW(g, u"kivotest.reg.expand", 0, platform::REG_SZ,
                                     reinterpret_cast<const platform::BYTE *>(data.data()),
                                     static_cast<platform::DWORD>(data.size()));
        }
        platform::RegCloseKey(g);
    });
    // This overload takes a key that is already open and leaves it open, so the same handle serves
    // all 200 loads.
    for (int i = 0; i < 200; ++i)
        ASSERT_NO_THROW(Ostrel::loadFromRegistry(k)) << i;
    stop = true;
    // The thread must have ended before the test returns, because it uses the local stop flag by
    // reference.
    grower.join();
    EXPECT_EQ("stable", g_regText->value());
    platform::RegCloseKey(k);
}

namespace {

// The two flags are independent bits: SECRET hides the value in listings, LOCAL keeps documents of
// the service from setting it.
ConfigVar<std::string>::ptr g_secretLocal =
    Config::lookup("kivotest.secret.key", std::string("built-in key"), "test",
                   ConfigVarBase::SECRET | ConfigVarBase::LOCAL);
ConfigVar<int>::ptr g_serviceNumber = Config::lookup<int>("kivotest.service.number", 1, "test");

}  // namespace

// Key material is set by this machine's own sources only: the environment and the registry set
// it, a document of the service cannot. Its value shows in no listing and no log line.
TEST(ConfigSourcesTest, SecretLocalSettingsComeOnlyFromLocalSources)
{
    ScopedConfigVarOverride keep("kivotest.secret.key", "built-in key");
    ScopedConfigVarOverride keepNumber("kivotest.service.number", "1");
    EXPECT_TRUE(g_secretLocal->isSecret());
    EXPECT_TRUE(g_secretLocal->isLocal());
    EXPECT_FALSE(g_serviceNumber->isSecret() || g_serviceNumber->isLocal());
    EXPECT_EQ("(secret)", g_secretLocal->displayText());
    EXPECT_EQ("1", g_serviceNumber->displayText());

    // Starts before the first value is set and lasts to the end, so the final loop searches the
    // captured lines of all the loads and service calls.
    LogCapture log("ostrel:config");
    {
        ScopedEnvironment env({"KIVOTEST_SECRET_KEY=from the environment"});
        Config::loadFromEnvironment();
    }
    EXPECT_EQ("from the environment", g_secretLocal->value());
    {
        PrivateRegistry reg;
        HKEY k = createKey(platform::HKEY_CURRENT_USER, kConfigKey);
        setRaw(k, "kivotest.secret.key", platform::REG_SZ, sz("from the registry"));
        platform::RegCloseKey(k);
        Config::loadFromRegistry(platform::HKEY_CURRENT_USER, kConfigKey);
    }
    EXPECT_EQ("from the registry", g_secretLocal->value());

    // One call to setFromService and the result it must give.
    struct Case
    {
        const char *name;
        const char *text;
        Config::ServiceSetResult result;
    };
    // One row for each outcome. The order matters for the service number: "7" is applied first,
    // then "seven" is refused, so 7 must still stand afterwards.
    const Case cases[] = {
        {"kivotest.secret.key", "pushed by the service", Config::SERVICE_SET_LOCAL_ONLY},
        {"kivotest.service.number", "7", Config::SERVICE_SET_APPLIED},
        {"kivotest.service.number", "seven", Config::SERVICE_SET_REJECTED},
        {"kivotest.no.such.variable", "1", Config::SERVICE_SET_UNREGISTERED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, Config::setFromService(c.name, c.text, "a test document")) << c.name;
    EXPECT_EQ("from the registry", g_secretLocal->value());
    EXPECT_EQ(7, g_serviceNumber->value());
    // The log names the variable and the document but not the text that was pushed. Together with
    // the next check this shows that the local-only refusal is the only warning among the four
    // calls.
    EXPECT_EQ(1u, log.count("refused configuration value kivotest.secret.key from a test "
                            "document: only local settings may set it"));
    EXPECT_EQ(1u, log.texts(WARN).size());
    for (const char *value : {"from the environment", "from the registry", "pushed by the service"})
        EXPECT_EQ(0u, log.count(value)) << value;
}
