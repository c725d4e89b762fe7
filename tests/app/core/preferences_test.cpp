// The preferences store over the platform's registry store and data protection: plain, protected
// and key values round trip, secrets are never at rest in the clear nor in a log line, failures
// read as the defaults.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/filesystem.hpp>

#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app_test_util.h"
#include "ostrel/string.h"

using namespace platform;

namespace {

// Every byte under a folder, concatenated (to look for clear text at rest).
std::string allBytesBelow(const std::string &folder)
{
    std::string all;
    // A default-constructed iterator marks the end of the walk. The constructor throws when the
    // folder does not exist, so a wrong path fails the test instead of giving an empty text in
    // which no secret could be found.
    for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (!boost::filesystem::is_regular_file(it->path()))
            continue;
        // Binary mode and istreambuf_iterator take the bytes as they are; istream_iterator would
        // skip white space and could hide a match.
        std::ifstream in(it->path().string(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

class PreferencesTest : public ::testing::Test
{
protected:
    // gtest builds a new fixture object for each test, so values written by one test do not reach
    // the next. Holders declared in a test body are destroyed before this store.
    apptest::IsolatedStore store;
};

TEST_F(PreferencesTest, AppKeyFollowsTheCodeName)
{
    EXPECT_EQ(u"SOFTWARE\\kivosync", Preferences::appKeyPath());
    EXPECT_EQ(u"SOFTWARE\\kivosync\\config", Preferences::configKeyPath());
    EXPECT_EQ(u"SOFTWARE\\kivosync\\webauth", Preferences::webAuthKeyPath());
    Preferences prefs;
    ASSERT_TRUE(prefs.open());
    // A key is a directory below the user root, with the backslashes of its path turned into
    // slashes. A plain open() must leave that directory in place.
    EXPECT_TRUE(boost::filesystem::is_directory(store.userRoot() + "/SOFTWARE/kivosync"));
}

TEST_F(PreferencesTest, PlainTextsRoundTrip)
{
    Preferences prefs;
    ASSERT_TRUE(prefs.open());
    // Covers an empty text, plain ASCII, a character outside the basic plane (U+1F600 takes two
    // UTF-16 units) and a text of 3000 units, which is 6000 bytes. All go to the same value, so
    // the 4-unit text after the longer path would also show leftovers of the previous one.
    const std::u16string texts[] = {u"", u"/home/ann/Kivo Sync", u"\u00e9\u65e5\U0001F600",
                                    std::u16string(3000, u'x')};
    for (const std::u16string &text : texts) {
        EXPECT_TRUE(prefs.setString(u"Folder", text));
        EXPECT_EQ(Ostrel::toUtf8(text), Ostrel::toUtf8(prefs.getString(u"Folder")));
    }
    // A missing value and a stored empty text read the same; getString alone cannot tell them
    // apart.
    EXPECT_EQ(u"", prefs.getString(u"Missing"));
}

TEST_F(PreferencesTest, TextWithoutTerminatorOrWithTrailingBytes)
{
    Preferences prefs;
    ASSERT_TRUE(prefs.open());
    // Another writer stored "abc" without the terminating zero.
    const char16_t abc[] = u"abc";
    // The size is in bytes: 3 units of 2 bytes make 6, which leaves out the zero that ends the
    // array.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(prefs.handle(), u"Odd", 0, REG_SZ,
                                            reinterpret_cast<const BYTE *>(abc), 6));
    EXPECT_EQ(u"abc", prefs.getString(u"Odd"));
    // Data after the first zero is not part of the text; the stored type plays no part.
    const char16_t two[] = u"ab\0cd";
    // 10 bytes are the five units a, b, zero, c and d, so the zero lies in the middle of the
    // stored data.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(prefs.handle(), u"Two", 0, REG_BINARY,
                                            reinterpret_cast<const BYTE *>(two), 10));
    EXPECT_EQ(u"ab", prefs.getString(u"Two"));
    // An odd byte count keeps the whole characters.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(prefs.handle(), u"Short", 0, REG_SZ,
                                            reinterpret_cast<const BYTE *>(abc), 5));
    // 5 bytes hold two whole units and half of the "c"; the half is dropped.
    EXPECT_EQ(u"ab", prefs.getString(u"Short"));
}

TEST_F(PreferencesTest, ProtectedValuesAreSecretAtRestAndInLogs)
{
    // Recording starts before the first write, so the log check further down covers storing as
    // well as reading back.
    apptest::LogRecorder log("zosync", Ostrel::TRACE);
    const std::u16string password = u"s3cret-P\u00e4ssword";
    {
        // This holder goes out of scope before the second one opens, so the reads below depend on
        // what was stored and not on the state of the writing object.
        Preferences prefs;
        ASSERT_TRUE(prefs.open());
        EXPECT_TRUE(prefs.setProtectedString(u"Password", password));
        EXPECT_TRUE(prefs.setProtectedString(u"Username", u"ann@example.com"));
        // The explicit length is needed because the key contains a zero byte, where a plain C
        // string would stop. The 24 bytes are two control bytes, 21 printable characters and the
        // zero.
        EXPECT_TRUE(prefs.setPrivateKey(std::string("\x01\x02key-bytes-that-matter\x00\xff", 24)));
    }
    Preferences prefs;
    ASSERT_TRUE(prefs.open());
    EXPECT_EQ(password, prefs.getProtectedString(u"Password"));
    EXPECT_EQ(u"ann@example.com", prefs.getProtectedString(u"Username"));
    EXPECT_EQ(std::string("\x01\x02key-bytes-that-matter\x00\xff", 24), prefs.getPrivateKey());

    // Stored as REG_BINARY blobs; none of the secrets is in any file of the store, in UTF-8 or
    // UTF-16, and no log line names them.
    DWORD type = 0;
    // With null for the data and the size, the query returns just the stored type.
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(prefs.handle(), u"Password", nullptr, &type, nullptr, nullptr));
    EXPECT_EQ(REG_BINARY, type);
    std::string disk = allBytesBelow(store.userRoot());
    // The searched parts are plain ASCII, so they have the same bytes in UTF-8. The hex entry
    // catches a store that writes binary data as digits: s, 3, c, r, e, t are 73 33 63 72 65 74,
    // with no letter digits, so upper or lower case makes no difference.
    for (const std::string &secret : {std::string("s3cret"), std::string("ann@example"),
                                      std::string("key-bytes-that-matter"),
                                      std::string("733363726574")})  // hex of "s3cret"
        EXPECT_EQ(std::string::npos, disk.find(secret)) << secret;
    // The same six characters as UTF-16 in memory order, 6 units of 2 bytes, hence the length 12
    // below.
    std::u16string wide = u"s3cret";
    EXPECT_EQ(std::string::npos,
              disk.find(std::string(reinterpret_cast<const char *>(wide.data()), 12)));
    for (const auto &line : log.lines())
        for (const char *secret : {"s3cret", "ann@example", "key-bytes"})
            EXPECT_EQ(std::string::npos, line.text.find(secret)) << line.text;

    // The raw value is the protected blob, not the key.
    std::string raw = prefs.readPrivateKeyValue();
    // Without this check a missing value would pass the search below, since nothing can be found
    // in an empty text.
    EXPECT_FALSE(raw.empty());
    EXPECT_EQ(std::string::npos, raw.find("key-bytes-that-matter"));
    // One decryption of the raw value gives back the full key, so the blob is stored without any
    // further wrapping.
    EXPECT_EQ(std::string("\x01\x02key-bytes-that-matter\x00\xff", 24), decryptPreferenceData(raw));
}

TEST_F(PreferencesTest, ProtectedValueOfAnotherUserReadsEmptyWithOneWarning)
{
    Preferences prefs;
    ASSERT_TRUE(prefs.open());
    // Both values must be written before the protection folder changes; written afterwards they
    // would be readable.
    ASSERT_TRUE(prefs.setProtectedString(u"TokenKey", u"token"));
    ASSERT_TRUE(prefs.setPrivateKey("0123456789abcdef0123456789abcdef"));
    // The same blobs under another user's protection key.
    store.useProtectDir(store.base() + "/other-protect");
    apptest::LogRecorder log("zosync:main", Ostrel::WARN);
    EXPECT_EQ(u"", prefs.getProtectedString(u"TokenKey"));
    EXPECT_EQ(1, log.count(Ostrel::WARN, "Failed to decrypt data error: "));
    EXPECT_EQ("", prefs.getPrivateKey());
    // The count adds up over the recorder's life: one warning from the text above and one from the
    // private key.
    EXPECT_EQ(2, log.count(Ostrel::WARN, "Failed to decrypt data error: "));
}

TEST_F(PreferencesTest, EmptyOrDamagedProtectedDataReadsEmpty)
{
    Preferences prefs;
    ASSERT_TRUE(prefs.open());
    // The value exists but holds no bytes, which is a different case from the missing value at the
    // end of this test.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(prefs.handle(), u"Password", 0, REG_BINARY, nullptr, 0));
    EXPECT_EQ(u"", prefs.getProtectedString(u"Password"));
    std::string blob = encryptPreferenceData("secret");
    // Flipping a bit needs at least one byte; in an empty string the index below would hit the
    // terminator.
    ASSERT_FALSE(blob.empty());
    // Flips one bit in the middle and keeps the length, so the damage shows in the content alone.
    // The read must give an empty key, not altered bytes.
    blob[blob.size() / 2] ^= 0x40;
    // Stores the bytes as given; setPrivateKey would encrypt the damaged blob again and hide the
    // damage.
    ASSERT_TRUE(prefs.writePrivateKeyValue(blob));
    EXPECT_EQ("", prefs.getPrivateKey());
    EXPECT_EQ(u"", prefs.getProtectedString(u"Missing"));
}

TEST_F(PreferencesTest, NumbersKeepTheCallersDefault)
{
    Preferences prefs;
    ASSERT_TRUE(prefs.open());
    struct Case
    {
        const char16_t *name;
        DWORD defaultValue;
    } cases[] = {{u"quotabar.threshold", 20},
                 {u"quotabar.minzoom", 512},
                 {u"EnableNotifications", 1},
                 {u"BandwidthCap", 0},
                 {u"ShellStatusBadges", 0}};
    // Nothing has been written yet, so each read must hand back the default it was given, zero or
    // not.
    for (const Case &c : cases)
        EXPECT_EQ(c.defaultValue, prefs.getDword(c.name, c.defaultValue));
    EXPECT_TRUE(prefs.setDword(u"BandwidthCap", 1125761));
    EXPECT_EQ(1125761u, prefs.getDword(u"BandwidthCap", 0));
    // A value of the wrong size is not a number.
    EXPECT_TRUE(prefs.setString(u"EnableNotifications", u"no"));
    // A number takes 4 bytes, while "no" with its terminating zero takes 6. The default 1 comes
    // back instead of a number made from part of the text.
    EXPECT_EQ(1u, prefs.getDword(u"EnableNotifications", 1));
}

TEST_F(PreferencesTest, DeletingAMissingValueIsSilent)
{
    apptest::LogRecorder log("zosync:main", Ostrel::TRACE);
    Preferences prefs;
    ASSERT_TRUE(prefs.open());
    // The result still tells the caller that nothing was deleted; just the log stays quiet.
    EXPECT_FALSE(prefs.deleteValue(u"pid"));
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(prefs.setDword(u"pid", 42));
    EXPECT_TRUE(prefs.deleteValue(u"pid"));
    // The default 7 instead of the stored 42 proves that the value is gone.
    EXPECT_EQ(7u, prefs.getDword(u"pid", 7));
    EXPECT_TRUE(Preferences::logDeleteFailure(u"x", 0));
    EXPECT_FALSE(Preferences::logDeleteFailure(u"x", ERROR_ACCESS_DENIED));
    // The recorder has run since the start, so a single line also means that opening, writing,
    // both deletes and the call with code 0 logged nothing.
    EXPECT_EQ(1u, log.lines().size());
    EXPECT_FALSE(Preferences::logPersistFailure(u"Folder", 5));
    EXPECT_EQ(1, log.count(Ostrel::ERROR, "Failed to persist Folder to registry key - 5"));
}

TEST_F(PreferencesTest, MissingMachineKeyYieldsNoHandleAndTraceOnly)
{
    apptest::LogRecorder log("zosync:main", Ostrel::TRACE);
    Preferences machine;
    EXPECT_FALSE(machine.open(Preferences::appKeyPath(), false, HKEY_LOCAL_MACHINE, true, true));
    EXPECT_FALSE(machine.isOpen());
    // Must be an ASSERT, because the first line is indexed right after it.
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(Ostrel::TRACE, log.lines()[0].level);
    // The 2 is ERROR_FILE_NOT_FOUND: there is no such key under the machine root.
    EXPECT_EQ("Failed to access preferences in registry SOFTWARE\\kivosync - 2",
              log.lines()[0].text);
    // Reads give the defaults, writes fail with their log line.
    EXPECT_EQ(u"", machine.getString(u"AppName"));
    EXPECT_EQ(9u, machine.getDword(u"x", 9));
    EXPECT_FALSE(machine.setString(u"AppName", u"x"));
    // The expected text stops before the error code, so this test does not fix which code a closed
    // holder reports.
    EXPECT_EQ(1, log.count(Ostrel::ERROR, "Failed to persist AppName to registry key - "));
}

TEST_F(PreferencesTest, ReadOnlyHolderCannotWrite)
{
    {
        Preferences prefs;
        ASSERT_TRUE(prefs.open());
        ASSERT_TRUE(prefs.setString(u"Folder", u"/a"));
    }
    Preferences prefs;
    // An empty path means the application key: the "Folder" written through the default open()
    // above is found here.
    ASSERT_TRUE(prefs.open(std::u16string(), false, HKEY_CURRENT_USER, false, true));
    EXPECT_EQ(u"/a", prefs.getString(u"Folder"));
    EXPECT_FALSE(prefs.setString(u"Folder", u"/b"));
    // Reading again shows that the refused write left the old value untouched.
    EXPECT_EQ(u"/a", prefs.getString(u"Folder"));
}

TEST_F(PreferencesTest, HolderMovesAndCloses)
{
    Preferences a;
    ASSERT_TRUE(a.open());
    Preferences b(std::move(a));
    // The handle has one owner. After the move the source must count as closed, otherwise both
    // objects would close the same handle.
    EXPECT_FALSE(a.isOpen());
    EXPECT_TRUE(b.isOpen());
    EXPECT_TRUE(b.setString(u"Version", u"1.2.3.4"));
    b.close();
    EXPECT_FALSE(b.isOpen());
    // A closed holder must refuse the write rather than use its old handle.
    EXPECT_FALSE(b.setString(u"Version", u"x"));
}

TEST_F(PreferencesTest, ConfigKeysPair)
{
    // The machine key has to exist before the pair is built, since the pair does not create it;
    // the next test shows the null handle that results otherwise.
    boost::filesystem::create_directories(store.machineRoot() + "/SOFTWARE/kivosync/config");
    ConfigRegistryKeys keys;
    ASSERT_NE(nullptr, keys.user);
    ASSERT_NE(nullptr, keys.machine);
    const char16_t url[] = u"http://proxy:3128";
    // sizeof counts the terminating zero too, so the text is stored in its usual complete form.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(keys.user, u"zosync.proxy.url", 0, REG_SZ,
                                            reinterpret_cast<const BYTE *>(url), sizeof(url)));
    // The machine key is read-only.
    EXPECT_NE(ERROR_SUCCESS, RegSetValueExW(keys.machine, u"zosync.proxy.url", 0, REG_SZ,
                                            reinterpret_cast<const BYTE *>(url), sizeof(url)));
    Preferences config;
    // Reads through a separate holder, which shows that the pair's user handle and configKeyPath()
    // mean the same key.
    ASSERT_TRUE(config.open(Preferences::configKeyPath(), false));
    EXPECT_EQ(u"http://proxy:3128", config.getString(u"zosync.proxy.url"));
}

TEST_F(PreferencesTest, ConfigKeysPairWithoutMachineKey)
{
    ConfigRegistryKeys keys;
    // The user key is there although this test did not create it; a missing machine key is no
    // error and leaves a null handle.
    EXPECT_NE(nullptr, keys.user);
    EXPECT_EQ(nullptr, keys.machine);
}

}  // namespace
