// Proxy settings storage: the user's configuration key keeps only what differs from the machine's,
// and the proxy password only in protected form.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/core/proxy_config_store.h"
#include "app/core/preferences.h"
#include "app_test_util.h"
#include "ostrel/string.h"
#include "platform/dataprotection.h"

namespace {

// Gives the tests direct access to the user and machine configuration keys, so they can set up
// values and check results without going through the ProxyConfigStore under test.
class ProxyStorageTest : public ::testing::Test
{
protected:
    Preferences &user()
    {
        // Opens again on each call and ignores the result; a failed open shows up in the
        // expectations of the test that uses the holder.
        m_user.open(Preferences::configKeyPath(), true, platform::HKEY_CURRENT_USER);
        return m_user;
    }
    Preferences &machine()
    {
        m_machine.open(Preferences::configKeyPath(), true, platform::HKEY_LOCAL_MACHINE);
        return m_machine;
    }
    bool userHas(const std::u16string &name)
    {
        // Asks for the size without reading data. Success means the value exists, whatever its
        // type or content, which getString cannot tell because it returns an empty text for a
        // missing value too.
        platform::DWORD size = 0;
        return platform::RegQueryValueExW(user().handle(), name.c_str(), nullptr, nullptr,
                                          nullptr, &size) == 0;
    }
    std::string userFileText()
    {
        // The values of a key are kept in one file inside its directory. If the file cannot be
        // opened the result is empty, so a test should also look for something it expects to find.
        std::ifstream in(store.userRoot() + "/SOFTWARE/kivosync/config/.values");
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Declared before the holders: members are destroyed in reverse order, so both holders go away
    // while the store still exists.
    apptest::IsolatedStore store;
    Preferences m_user, m_machine;
};

TEST_F(ProxyStorageTest, NumbersFollowTheMachineAndUserRule)
{
    struct Case
    {
        const char *name;
        int machine, user;  // -1: missing
        int value;
        bool changed;
        int userAfter;  // -1: missing
    };
    // Choosing the machine's number removes the user's own value, so with machine 1 and user 2,
    // choosing 1 leaves the user key without an entry. The result is false when the user's value
    // already equals the choice, even if that value is removed as in the last case; with no user
    // value it is true.
    const Case cases[] = {
        {"neither holds it: the default is written", -1, -1, 3, true, 3},
        {"machine 1, user 2, choose 1: user value removed", 1, 2, 1, true, -1},
        {"machine 1, no user value, choose 1: still a change", 1, -1, 1, true, -1},
        {"same as the user's", -1, 2, 2, false, 2},
        {"a new value", 1, 2, 4, true, 4},
        {"machine 0 and user 0 (stale)", 0, 0, 0, false, -1},
    };
    for (const Case &c : cases) {
        // The cases share one store, so both values are removed first and the order of the table
        // does not matter.
        user().deleteValue(u"zosync.proxy.type");
        machine().deleteValue(u"zosync.proxy.type");
        if (c.machine != -1)
            machine().setDword(u"zosync.proxy.type", static_cast<platform::DWORD>(c.machine));
        if (c.user != -1)
            user().setDword(u"zosync.proxy.type", static_cast<platform::DWORD>(c.user));
        // Created after both keys are set up, and anew for each case, so it starts from the values
        // of that case.
        ProxyConfigStore keys;
        EXPECT_EQ(c.changed, keys.setDword(c.value, u"zosync.proxy.type")) << c.name;
        // The -1 of a missing value becomes 0xFFFFFFFF in the cast, the same number passed as the
        // default below, so one comparison covers stored and missing values.
        EXPECT_EQ(static_cast<platform::DWORD>(c.userAfter),
                  user().getDword(u"zosync.proxy.type", 0xFFFFFFFFu))
            << c.name;
    }
}

TEST_F(ProxyStorageTest, TextsFollowTheSameRuleAndEmptyIsNeverWrittenAlone)
{
    struct Case
    {
        const char *name;
        const char16_t *machine, *user;  // null: missing
        const char16_t *value;
        bool changed;
        const char16_t *userAfter;  // null: missing
    };
    // Same rule as for numbers, with one addition: an empty text is not stored. Choosing "" over
    // the user's "u:1" deletes the value and reports a change; with nothing stored it reports
    // none.
    const Case cases[] = {
        {"new text", nullptr, nullptr, u"proxy:3128", true, u"proxy:3128"},
        {"empty with nothing anywhere", nullptr, nullptr, u"", false, nullptr},
        {"equal to the machine's removes the user's", u"m:1", u"u:1", u"m:1", true, nullptr},
        {"equal to the machine's, no user value", u"m:1", nullptr, u"m:1", true, nullptr},
        {"empty clears the user's text", nullptr, u"u:1", u"", true, nullptr},
        {"same as the user's", nullptr, u"u:1", u"u:1", false, u"u:1"},
    };
    for (const Case &c : cases) {
        user().deleteValue(u"zosync.proxy.url");
        machine().deleteValue(u"zosync.proxy.url");
        if (c.machine)
            machine().setString(u"zosync.proxy.url", c.machine);
        if (c.user)
            user().setString(u"zosync.proxy.url", c.user);
        ProxyConfigStore keys;
        EXPECT_EQ(c.changed, keys.setString(c.value, u"zosync.proxy.url")) << c.name;
        // Presence is checked on its own, because a stored empty text and a missing value would
        // both read as empty.
        EXPECT_EQ(c.userAfter != nullptr, userHas(u"zosync.proxy.url")) << c.name;
        if (c.userAfter) {
            EXPECT_EQ(std::u16string(c.userAfter), user().getString(u"zosync.proxy.url"))
                << c.name;
        }
    }
}

TEST_F(ProxyStorageTest, PasswordIsStoredProtectedAndNeverInTheClear)
{
    ProxyConfigStore keys;
    EXPECT_EQ(u"", keys.getProxyPassword());
    EXPECT_FALSE(keys.setProxyPassword(u""));  // nothing stored, nothing to change
    EXPECT_TRUE(keys.setProxyPassword(u"s3cret-Proxy"));
    EXPECT_EQ(u"s3cret-Proxy", keys.getProxyPassword());
    // Saving the same password again is no change, so the comparison must be made with the
    // decrypted text.
    EXPECT_FALSE(keys.setProxyPassword(u"s3cret-Proxy"));
    const std::string file = userFileText();
    // Proves that the password value is in the file; otherwise the two searches below would also
    // pass on an empty text.
    EXPECT_NE(std::string::npos, file.find("\"zosync.proxy.password\" REG_BINARY"));
    EXPECT_EQ(std::string::npos, file.find("s3cret"));
    // Base64 alone would hide the password from the search above without protecting it.
    EXPECT_EQ(std::string::npos, file.find(Ostrel::base64encode("s3cret-Proxy")));
    // Clearing a stored password stores a protected empty text.
    EXPECT_TRUE(keys.setProxyPassword(u""));
    // Unlike an empty text in setString, an empty password keeps its entry in the user key.
    EXPECT_TRUE(userHas(u"zosync.proxy.password"));
    EXPECT_EQ(u"", keys.getProxyPassword());
}

TEST_F(ProxyStorageTest, MachinePasswordIsBase64OfProtectedBytes)
{
    std::string blob;
    ASSERT_TRUE(platform::protectData("machine-pass", blob));
    // The machine's password is a text value, the base64 form of the protected bytes, whereas the
    // user's is stored as binary data.
    machine().setString(u"zosync.proxy.password", Ostrel::toUtf16(Ostrel::base64encode(blob)));
    ProxyConfigStore keys;
    EXPECT_EQ(u"machine-pass", keys.getProxyPassword());
    // Choosing the machine's password removes the user's and reports whether it differed.
    user().setProtectedString(u"zosync.proxy.password", u"mine");
    ProxyConfigStore again;
    // With both present, the user's password wins over the machine's.
    EXPECT_EQ(u"mine", again.getProxyPassword());
    EXPECT_TRUE(again.setProxyPassword(u"machine-pass"));
    EXPECT_FALSE(userHas(u"zosync.proxy.password"));
    EXPECT_EQ(u"machine-pass", again.getProxyPassword());
    // Under another user's protection key the machine's value cannot be read: empty.
    store.useProtectDir(store.base() + "/other-user-protect");
    ProxyConfigStore other;
    EXPECT_EQ(u"", other.getProxyPassword());
}

}  // namespace
