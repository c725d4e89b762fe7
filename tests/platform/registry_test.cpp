/*
 * Exercises the Windows-style registry calls against a store made of folders and text files,
 * checking both the status codes and what ends up on disk. Tests create and open keys through
 * fixture helpers that record the handles in open_, which TearDown() closes. Data goes in as raw
 * bytes from szData(), dword() and qword() and comes back through queryValue(), which turns a
 * failure into text such as "<error 2>". Some tests go past the calls to the folders themselves,
 * to plant stray files, damage a value file or compare modes. The last test starts this program
 * again as a second user.
 */
#include "platform/registry.h"
#include "platform_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace platform;
using kivotest::narrow;
using kivotest::queryValue;
using kivotest::szData;
using kivotest::W;

namespace {

// Handles from create() and open() belong to the fixture and are closed in TearDown(), before
// store_ is destroyed. A test that closes one itself has to call forget() first, or it would be
// closed twice.
class RegistryTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (HKEY k : open_)
            RegCloseKey(k);
    }

    // For keys that must come into being: a failure is recorded but does not stop the test, so
    // callers that depend on the handle check it for null. disp, when given, tells whether the key
    // was new.
    HKEY create(HKEY root, const std::string &path, REGSAM access = KEY_ALL_ACCESS,
                DWORD *disp = nullptr)
    {
        HKEY k = nullptr;
        std::u16string p = W(path);
        EXPECT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(root, p.c_str(), 0, nullptr, 0, access, nullptr, &k, disp))
            << path;
        if (k)
            open_.push_back(k);
        return k;
    }

    // Returns the status instead of expecting success, since many tests want a refusal. k is
    // overwritten, which is harmless for a handle it held before: that one is still listed in
    // open_.
    LSTATUS open(HKEY root, const std::string &path, REGSAM access, HKEY &k)
    {
        std::u16string p = W(path);
        k = nullptr;
        LSTATUS e = RegOpenKeyExW(root, p.c_str(), 0, access, &k);
        if (k)
            open_.push_back(k);
        return e;
    }

    // Stores exactly the bytes of data; a terminator has to be part of them.
    LSTATUS set(HKEY k, const std::string &name, DWORD type, const std::string &data)
    {
        std::u16string n = W(name);
        return RegSetValueExW(k, n.c_str(), 0, type, reinterpret_cast<const BYTE *>(data.data()),
                              static_cast<DWORD>(data.size()));
    }

    // Reads in binary so that files can be compared byte for byte. A missing file gives an empty
    // string.
    std::string readFile(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // Replaces the file's content directly, without the registry calls, the way a user's editor
    // would.
    void writeFile(const std::string &path, const std::string &text)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }

    void forget(HKEY k) { open_.erase(std::remove(open_.begin(), open_.end(), k), open_.end()); }

    kivotest::IsolatedStore store_;
    std::vector<HKEY> open_;
};

// The four bytes in host order. They are compared as a string, so a wrong length is noticed as
// well as a wrong number.
std::string dword(std::uint32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

std::string qword(std::uint64_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 8);
}

}  // namespace

TEST_F(RegistryTest, RootsFollowTheEnvironment)
{
    EXPECT_EQ(store_.userRoot(), RegRootFolder(HKEY_CURRENT_USER));
    EXPECT_EQ(store_.machineRoot(), RegRootFolder(HKEY_LOCAL_MACHINE));
    // An unknown root has no folder and gives an empty string.
    EXPECT_EQ("", RegRootFolder(nullptr));
    std::string savedUser = store_.userRoot();
    const char *xdg = getenv("XDG_CONFIG_HOME");
    // Copied before the variable is changed, because the text getenv() points to may not survive
    // that. Afterwards xdg serves only to tell whether the variable was set.
    std::string savedXdg = xdg ? xdg : "";
    // The settings are taken away one by one to show their order: the store's own variable wins,
    // then XDG_CONFIG_HOME, then .config under HOME.
    unsetenv("KIVOSYNC_REGISTRY_USER");
    setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
    EXPECT_EQ("/xdg/config/kivosync", RegRootFolder(HKEY_CURRENT_USER));
    unsetenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
    if (home) {
        EXPECT_EQ(std::string(home) + "/.config/kivosync", RegRootFolder(HKEY_CURRENT_USER));
    }
    unsetenv("KIVOSYNC_REGISTRY_MACHINE");
    EXPECT_EQ("/etc/kivosync", RegRootFolder(HKEY_LOCAL_MACHINE));
    // The environment belongs to the whole process, so it has to be put back for the tests that
    // follow. The checks above do not stop the test, so these lines are reached even when one
    // fails.
    setenv("KIVOSYNC_REGISTRY_USER", savedUser.c_str(), 1);
    setenv("KIVOSYNC_REGISTRY_MACHINE", store_.machineRoot().c_str(), 1);
    if (xdg)
        setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
}

TEST_F(RegistryTest, CreateMakesFoldersWithPrivateModesAndReportsDisposition)
{
    DWORD disp = 0;
    HKEY k = create(HKEY_CURRENT_USER, "SOFTWARE\\kivosync\\config", KEY_ALL_ACCESS, &disp);
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(REG_CREATED_NEW_KEY, disp);
    struct stat st;
    ASSERT_EQ(0, stat((store_.userRoot() + "/SOFTWARE/kivosync/config").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the permissions. User keys are open to their
    // owner alone.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(store_.userRoot().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(ERROR_SUCCESS, set(k, "v", REG_DWORD, dword(1)));
    ASSERT_EQ(0, stat((store_.userRoot() + "/SOFTWARE/kivosync/config/.values").c_str(), &st));
    // The values live in .values inside the key's folder, and that file is private too.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Different case and a trailing backslash still lead to the key made above, so nothing new is
    // created.
    create(HKEY_CURRENT_USER, "software\\KIVOSYNC\\Config\\", KEY_READ, &disp);
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disp);

    // Machine keys stay readable by every user even under a strict umask.
    mode_t oldMask = umask(077);
    HKEY m = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\kivosync", KEY_ALL_ACCESS, &disp);
    // The result is kept, not asserted, until the old umask is back: an assertion that returned
    // early would leave the strict mask to later tests. -1 stands for a key that could not be
    // made.
    LSTATUS written = m ? set(m, "AppName", REG_SZ, szData("Kivo Sync")) : -1;
    umask(oldMask);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(ERROR_SUCCESS, written);
    ASSERT_EQ(0, stat(store_.machineRoot().c_str(), &st));
    // The mask 077 alone would cut 0755 down to 0700, so this passes only if the mode does not
    // depend on the umask. The same goes for 0644 on the value file below.
    EXPECT_EQ(0755u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((store_.machineRoot() + "/SOFTWARE").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((store_.machineRoot() + "/SOFTWARE/kivosync").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((store_.machineRoot() + "/SOFTWARE/kivosync/.values").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(RegistryTest, OpenFindsKeysWithoutRegardToCase)
{
    create(HKEY_CURRENT_USER, "SOFTWARE\\KivoSync");
    HKEY k;
    EXPECT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "software\\kivosync", KEY_READ, k));
    EXPECT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "SOFTWARE", KEY_READ, k));
    HKEY sub;
    // The path is taken relative to the key of the handle, here SOFTWARE, and not to the root.
    EXPECT_EQ(ERROR_SUCCESS, open(k, "KIVOSYNC", KEY_READ, sub));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, open(HKEY_CURRENT_USER, "SOFTWARE\\other", KEY_READ, k));
    EXPECT_EQ(nullptr, k);
    // The two roots are separate trees; what was created under the user root does not show here.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              open(HKEY_LOCAL_MACHINE, "SOFTWARE\\kivosync\\config", KEY_READ, k));
    // The key keeps the case it was made with.
    HKEY sw;
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "software", KEY_READ, sw));
    char16_t name[64];
    DWORD cch = 64;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(sw, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(u"KivoSync", std::u16string(name, cch));
}

TEST_F(RegistryTest, BadPathsAndArgumentsAreRefused)
{
    HKEY k = nullptr;
    // A leading or doubled backslash makes an empty part in the path, which is a bad path. A
    // single name of 256 characters is over the length limit and counts as a bad parameter
    // instead.
    struct Case
    {
        std::u16string path;
        LSTATUS code;
    } cases[] = {
        {u"\\SOFTWARE", ERROR_BAD_PATHNAME},
        {u"a\\\\b", ERROR_BAD_PATHNAME},
        {std::u16string(256, u'x'), ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.code, RegCreateKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &k, nullptr));
        // A refused call leaves no handle behind, so there is nothing to close.
        EXPECT_EQ(nullptr, k);
        EXPECT_EQ(c.code, RegOpenKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, KEY_READ, &k));
    }
    // The reserved argument and the options, 1 in turn here, have to be 0.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExW(HKEY_CURRENT_USER, u"a", 1, nullptr, 0,
                                                       KEY_ALL_ACCESS, nullptr, &k, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExW(HKEY_CURRENT_USER, u"a", 0, nullptr, 1,
                                                       KEY_ALL_ACCESS, nullptr, &k, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegOpenKeyExW(HKEY_CURRENT_USER, u"a", 0, KEY_READ, nullptr));
    // The address of a local variable is a pointer that no registry call handed out. It is not
    // null, so a null check alone would let it through.
    HKEY bogus = reinterpret_cast<HKEY>(&k);
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW(bogus, u"a", 0, KEY_READ, &k));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(bogus));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));
    DWORD size = 0;
    EXPECT_EQ(ERROR_INVALID_HANDLE,
              RegQueryValueExW(bogus, u"x", nullptr, nullptr, nullptr, &size));
    // Names with "/" or dots are key names like any other and stay inside the store.
    HKEY odd = create(HKEY_CURRENT_USER, "..\\a/b\\.");
    ASSERT_NE(nullptr, odd);
    struct stat st;
    // A leading dot becomes %2E and a slash %2F, so ".." turns into the plain folder name "%2E."
    // and cannot climb out of the root. It also keeps such keys apart from the store's own dot
    // names, such as .values.
    EXPECT_EQ(0, stat((store_.userRoot() + "/%2E./a%2Fb/%2E").c_str(), &st));
}

TEST_F(RegistryTest, EveryValueTypeRoundTrips)
{
    HKEY k = create(HKEY_CURRENT_USER, "SOFTWARE\\kivosync");
    // The type does not decide the length: "Short" is a REG_DWORD of two bytes, "NoNul" a string
    // without its zero, "Empty" has no data at all. The entry with the empty name is the key's
    // default value. Explicit lengths keep the zero bytes of the literals.
    struct Case
    {
        std::string name;
        DWORD type;
        std::string data;
    } cases[] = {
        {"Folder", REG_SZ, szData("/home/me/Kivo Sync")},
        {"", REG_SZ, szData("default")},
        {"Path", REG_EXPAND_SZ, szData("%HOME%/x")},
        {"Configured", REG_DWORD, dword(1)},
        {"Big", REG_QWORD, qword(0x0123456789abcdefull)},
        {"Password", REG_BINARY, std::string("\x00\x01\xff\n\"", 5)},
        {"Empty", REG_BINARY, ""},
        {"Multi", REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10)},
        {"NoNul", REG_SZ, std::string("a\0b\0", 4)},
        {"Short", REG_DWORD, std::string("\x01\x02", 2)},
        {"None", REG_NONE, "raw"},
        {"unicode \xc3\xa9", REG_SZ, szData("\xe2\x82\xac \xf0\x9f\x98\x80")},
    };
    for (const Case &c : cases)
        ASSERT_EQ(ERROR_SUCCESS, set(k, c.name, c.type, c.data)) << c.name;
    // Reading goes through a second handle, so the values must come from the store and not from
    // anything tied to the writing handle.
    HKEY again;
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "SOFTWARE\\kivosync", KEY_READ, again));
    for (const Case &c : cases) {
        // Starts at a number none of the cases uses, so a query that leaves the type unset is
        // noticed.
        DWORD type = 99;
        EXPECT_EQ(c.data, queryValue(again, c.name, &type)) << c.name;
        EXPECT_EQ(c.type, type) << c.name;
    }
    DWORD count = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(again, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, &count, nullptr, nullptr, nullptr, nullptr));
    // The 12 names all differ, so a smaller count would mean that two of them were taken for the
    // same value.
    EXPECT_EQ(sizeof cases / sizeof cases[0], count);
}

TEST_F(RegistryTest, QueryFollowsTheWindowsBufferRules)
{
    HKEY k = create(HKEY_CURRENT_USER, "k");
    // Five characters and the zero, two bytes each: 12 bytes.
    std::string data = szData("hello");
    ASSERT_EQ(ERROR_SUCCESS, set(k, "s", REG_SZ, data));
    DWORD type = 0, size = 0;
    // Size only.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, u"s", nullptr, &type, nullptr, &size));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_EQ(data.size(), size);
    // Buffer too small: ERROR_MORE_DATA and the size needed.
    BYTE small[4];
    // size goes in as the room available and comes out as the length of the data, here from 4 to
    // 12, so it has to be set again before each call that fills a buffer.
    size = sizeof small;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(k, u"s", nullptr, &type, small, &size));
    EXPECT_EQ(data.size(), size);
    // Data without a size is a caller error.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(k, u"s", nullptr, &type, small, nullptr));
    // Exact fit.
    std::string buf(data.size(), '\0');
    size = static_cast<DWORD>(buf.size());
    // The type may be left out with a null pointer.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, u"s", nullptr, nullptr,
                                              reinterpret_cast<BYTE *>(&buf[0]), &size));
    EXPECT_EQ(data, buf);
    // Value names compare without case; missing values are ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(data, queryValue(k, "S"));
    EXPECT_EQ("<error 2>", queryValue(k, "missing"));
    // A null name stands for the default value, which this key does not have.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, nullptr, nullptr, nullptr, nullptr, &size));
    // Null data with a size of 0 stores an empty value; null data with a size is refused.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(k, u"e", 0, REG_SZ, nullptr, 0));
    EXPECT_EQ("", queryValue(k, "e"));
    EXPECT_EQ(ERROR_NOACCESS, RegSetValueExW(k, u"e", 0, REG_SZ, nullptr, 4));
    // The reserved argument has to be 0 even when the rest of the call is fine.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(k, u"e", 1, REG_SZ, nullptr, 0));
}

TEST_F(RegistryTest, SettingAnExistingValueKeepsItsPlaceAndNameCase)
{
    HKEY k = create(HKEY_CURRENT_USER, "k");
    ASSERT_EQ(ERROR_SUCCESS, set(k, "First", REG_DWORD, dword(1)));
    ASSERT_EQ(ERROR_SUCCESS, set(k, "second", REG_DWORD, dword(2)));
    // "FIRST" matches the existing "First", so type and data are replaced while the entry keeps
    // its index 0 and its old spelling.
    ASSERT_EQ(ERROR_SUCCESS, set(k, "FIRST", REG_SZ, szData("x")));
    char16_t name[32];
    DWORD cch = 32, type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(k, 0, name, &cch, nullptr, &type, nullptr, nullptr));
    EXPECT_EQ(u"First", std::u16string(name, cch));
    EXPECT_EQ(REG_SZ, type);
    // The call before left the length of "First" in cch, which is 5; without the reset there would
    // be no room for "second".
    cch = 32;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(k, 1, name, &cch, nullptr, &type, nullptr, nullptr));
    EXPECT_EQ(u"second", std::u16string(name, cch));
    cch = 32;
    // Index 2 is past the end, which shows that the third write added no entry.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumValueW(k, 2, name, &cch, nullptr, &type, nullptr, nullptr));
}

TEST_F(RegistryTest, EnumerationReportsMoreDataForShortBuffers)
{
    HKEY k = create(HKEY_CURRENT_USER, "k");
    ASSERT_EQ(ERROR_SUCCESS, set(k, "longer.name", REG_BINARY, std::string(100, 'x')));
    ASSERT_EQ(ERROR_SUCCESS, set(k, "b", REG_DWORD, dword(7)));
    DWORD maxName = 0, maxData = 0, values = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               &maxName, &maxData, nullptr, nullptr));
    EXPECT_EQ(2u, values);
    // "longer.name" has 11 characters; the zero is not counted.
    EXPECT_EQ(11u, maxName);
    // The maximum is taken over the whole key: 100 bytes against the 4 of "b".
    EXPECT_EQ(100u, maxData);

    char16_t name[32];
    BYTE data[200];
    // Name buffer one short (no room for the zero): ERROR_MORE_DATA.
    DWORD cch = 11, cb = sizeof data;
    // The name needs 12 units with its zero, so 11 are one too few even though the characters
    // would fit.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, data, &cb));
    // Data buffer short: ERROR_MORE_DATA with the size needed.
    cch = 12;
    cb = 10;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, data, &cb));
    EXPECT_EQ(100u, cb);
    // Buffers of the sizes RegQueryInfoKeyW gave are enough for every value.
    for (DWORD i = 0;; ++i) {
        // maxName leaves out the zero, hence the 1 added; maxData is already a full byte count.
        // Both sizes are set anew in each round because the call overwrites them.
        cch = maxName + 1;
        cb = maxData;
        DWORD type;
        LSTATUS e = RegEnumValueW(k, i, name, &cch, nullptr, &type, data, &cb);
        if (e == ERROR_NO_MORE_ITEMS) {
            EXPECT_EQ(2u, i);
            break;
        }
        ASSERT_EQ(ERROR_SUCCESS, e);
        // Ends the test if the enumeration runs past the two values, so the loop cannot go on for
        // ever.
        ASSERT_LT(i, 2u);
    }
    // The name buffer is required, and a data buffer needs a size with it, whereas the type
    // pointer may be null.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegEnumValueW(k, 0, nullptr, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, data, nullptr));
}

TEST_F(RegistryTest, SubkeysEnumerateInNameOrder)
{
    // Created out of order and in mixed case. Sorting by byte value would put "Gamma" before
    // "beta"; the order expected below ignores case.
    for (const char *n : {"zeta", "Alpha", "beta", "Gamma"})
        create(HKEY_CURRENT_USER, std::string("p\\") + n);
    HKEY p;
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "p", KEY_READ, p));
    // Files and dot-folders in the key's folder are never keys.
    writeFile(store_.userRoot() + "/p/stray-file", "x");
    // Has the .deleted prefix of folders that a deletion moves aside; it must count as a leftover
    // and not as a key.
    mkdir((store_.userRoot() + "/p/.deleted-old").c_str(), 0700);
    DWORD subKeys = 0, maxLen = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(p, nullptr, nullptr, nullptr, &subKeys, &maxLen, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(4u, subKeys);
    // The longest names, "Alpha" and "Gamma", have 5 characters; the zero is not counted.
    EXPECT_EQ(5u, maxLen);
    std::vector<std::string> names;
    char16_t name[16];
    // The limit of 10 stops the loop if the end is never reported.
    for (DWORD i = 0; i < 10; ++i) {
        DWORD cch = 16;
        LSTATUS e = RegEnumKeyExW(p, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(ERROR_SUCCESS, e);
        names.push_back(narrow(std::u16string(name, cch)));
    }
    EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "Gamma", "zeta"}), names);
    // "Alpha" fits in 5 units, but its zero does not.
    DWORD cch = 5;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(p, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    // KEY_QUERY_VALUE allows reading values but does not include the right to list subkeys.
    HKEY noEnum;
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "p", KEY_QUERY_VALUE, noEnum));
    cch = 16;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegEnumKeyExW(noEnum, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, DeleteValue)
{
    HKEY k = create(HKEY_CURRENT_USER, "k");
    ASSERT_EQ(ERROR_SUCCESS, set(k, "a", REG_DWORD, dword(1)));
    ASSERT_EQ(ERROR_SUCCESS, set(k, "b", REG_DWORD, dword(2)));
    // The name is matched without regard to case, as in queries.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(k, u"A"));
    EXPECT_EQ("<error 2>", queryValue(k, "a"));
    EXPECT_EQ(dword(2), queryValue(k, "b"));
    // The first delete is final: a second one finds nothing.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(k, u"a"));
    // A root can be used as a handle without being opened; it simply holds no such value.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(HKEY_LOCAL_MACHINE, u"a"));
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced)
{
    HKEY k = create(HKEY_CURRENT_USER, "k");
    HKEY ro, wo, noNotify;
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "k", KEY_READ, ro));
    EXPECT_EQ(ERROR_ACCESS_DENIED, set(ro, "a", REG_DWORD, dword(1)));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(ro, u"a"));
    HKEY sub = nullptr;
    // What counts is the right of the parent handle to create subkeys. Asking for only KEY_READ on
    // the new key does not help.
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegCreateKeyExW(ro, u"sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr));
    // The opposite of ro: this handle may write but not read, list or ask for counts, as the next
    // calls show.
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "k", KEY_SET_VALUE, wo));
    EXPECT_EQ(ERROR_SUCCESS, set(wo, "a", REG_DWORD, dword(1)));
    DWORD size;
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExW(wo, u"a", nullptr, nullptr, nullptr, &size));
    WCHAR name[16];
    DWORD cch = 16;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegEnumValueW(wo, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegQueryInfoKeyW(wo, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size,
                               nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteTreeW(ro, nullptr));
    // The right to set values is enough to empty this key, which holds one value and no subkeys.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(wo, nullptr));
    // Read through k, because wo may not query.
    EXPECT_EQ("<error 2>", queryValue(k, "a")) << "emptying the key removed its values";
    // KEY_QUERY_VALUE alone lacks KEY_NOTIFY, which arming a watch requires; KEY_READ would
    // include it.
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "k", KEY_QUERY_VALUE, noNotify));
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegArmChangeNotification(noNotify, false, REG_NOTIFY_CHANGE_LAST_SET, [] {}));
}

TEST_F(RegistryTest, DeleteKeyRefusesKeysWithSubkeys)
{
    // One call creates all three levels. They are then deleted from the bottom up, since a key can
    // go only once it has no subkeys.
    create(HKEY_CURRENT_USER, "a\\b\\c");
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, u"a\\b"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, u"A\\B\\C"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(HKEY_CURRENT_USER, u"a\\b\\c"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, u"a\\b"));
    HKEY a;
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "a", KEY_ALL_ACCESS, a));
    // An empty name deletes the key of the handle itself; the root never goes.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(a, u""));
    // open() sets a to null here, but the old handle is still in open_ and is closed at the end.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, open(HKEY_CURRENT_USER, "a", KEY_READ, a));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, u""));
    // A null name is a bad parameter, unlike the empty name, which means the key of the handle.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyW(HKEY_CURRENT_USER, nullptr));
    // Nothing of the deleted keys stays behind in the folder.
    HKEY root;
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "", KEY_READ, root));
    // Starts at 9 so that a call that leaves it untouched is not taken for a count of 0.
    DWORD subKeys = 9;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, subKeys);
}

TEST_F(RegistryTest, DeleteTreeAndShellDeleteRemoveWholeSubtrees)
{
    // Values at two levels and two sibling keys, so that emptying the top key has to remove its
    // own values and both subkeys.
    HKEY c = create(HKEY_CURRENT_USER, "SOFTWARE\\kivosync\\config");
    ASSERT_EQ(ERROR_SUCCESS, set(c, "x", REG_DWORD, dword(1)));
    HKEY app = create(HKEY_CURRENT_USER, "SOFTWARE\\kivosync\\webauth");
    ASSERT_EQ(ERROR_SUCCESS, set(app, "WebAuthCode", REG_BINARY, "code"));
    HKEY top = create(HKEY_CURRENT_USER, "SOFTWARE\\kivosync");
    ASSERT_EQ(ERROR_SUCCESS, set(top, "Folder", REG_SZ, szData("/x")));

    // With no subkey named, the key is emptied but stays.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(top, nullptr));
    HKEY k;
    EXPECT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "SOFTWARE\\kivosync", KEY_READ, k));
    EXPECT_EQ("<error 2>", queryValue(k, "Folder"));
    // The subkey is gone even though the handle c to it is still open.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              open(HKEY_CURRENT_USER, "SOFTWARE\\kivosync\\config", KEY_READ, k));

    // Builds the branch again with more levels, so the delete that follows has to work through a
    // nested tree.
    create(HKEY_CURRENT_USER, "SOFTWARE\\kivosync\\config\\deep\\er");
    EXPECT_EQ(ERROR_SUCCESS, SHDeleteKeyW(HKEY_CURRENT_USER, u"SOFTWARE\\kivosync"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, open(HKEY_CURRENT_USER, "SOFTWARE\\kivosync", KEY_READ, k));
    // Deleting a key leaves its parent in place.
    EXPECT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "SOFTWARE", KEY_READ, k));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, SHDeleteKeyW(HKEY_CURRENT_USER, u"SOFTWARE\\kivosync"));
    // Here an empty name is refused, whereas RegDeleteKeyW takes it as the key of the handle.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, SHDeleteKeyW(HKEY_CURRENT_USER, u""));
    create(HKEY_CURRENT_USER, "t\\u");
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, u"t"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, open(HKEY_CURRENT_USER, "t", KEY_READ, k));
    // No grave folder is left behind.
    std::string listing;
    // These are the folders that held the deleted keys: "t" was in the root and "kivosync" in
    // SOFTWARE. Names that are found are collected, so a failure prints them.
    for (const char *dir : {"", "/SOFTWARE"}) {
        DIR *d = opendir((store_.userRoot() + dir).c_str());
        ASSERT_NE(nullptr, d);
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).find(".deleted") == 0)
                listing += e->d_name;
        closedir(d);
    }
    EXPECT_EQ("", listing);
}

TEST_F(RegistryTest, HandlesOfDeletedKeysReportKeyDeleted)
{
    HKEY k = create(HKEY_CURRENT_USER, "gone");
    ASSERT_EQ(ERROR_SUCCESS, set(k, "a", REG_DWORD, dword(1)));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, u"gone"));
    // The handle is still open, so the answer is that the key was deleted and not that the handle
    // is invalid.
    EXPECT_EQ(ERROR_KEY_DELETED, set(k, "a", REG_DWORD, dword(2)));
    // 1018 is ERROR_KEY_DELETED.
    EXPECT_EQ("<error 1018>", queryValue(k, "a"));
    // A new key of the same name is another key: the old handle stays dead.
    HKEY again = create(HKEY_CURRENT_USER, "gone");
    // The path exists again, so a handle that remembered only its path would write into the new
    // key here.
    EXPECT_EQ(ERROR_KEY_DELETED, set(k, "a", REG_DWORD, dword(3)));
    // The new key starts empty: it got neither the old value nor the writes through the dead
    // handle.
    EXPECT_EQ("<error 2>", queryValue(again, "a"));
    HKEY sub = nullptr;
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegCreateKeyExW(k, u"sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
}

TEST_F(RegistryTest, CloseReleasesTheHandle)
{
    HKEY k = create(HKEY_CURRENT_USER, "k");
    // Has to come before the close, or TearDown() would close the same handle again.
    forget(k);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(k));
    // The predefined roots accept a close although they were never opened.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CURRENT_USER));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
}

TEST_F(RegistryTest, ACorruptFileIsNeverOverwritten)
{
    HKEY k = create(HKEY_CURRENT_USER, "k");
    ASSERT_EQ(ERROR_SUCCESS, set(k, "a", REG_DWORD, dword(1)));
    std::string path = store_.userRoot() + "/k/.values";
    // The line for "a" stays intact and an unreadable one follows it.
    std::string broken = readFile(path) + "\"b\" REG_DWORD not-a-number\n";
    writeFile(path, broken);
    // 1015 is ERROR_REGISTRY_CORRUPT. One bad line makes the whole file unreadable, even for a
    // value whose own line is fine, so that a later rewrite cannot drop what was not understood.
    EXPECT_EQ("<error 1015>", queryValue(k, "a"));
    EXPECT_EQ(ERROR_REGISTRY_CORRUPT, set(k, "c", REG_DWORD, dword(3)));
    EXPECT_EQ(ERROR_REGISTRY_CORRUPT, RegDeleteValueW(k, u"a"));
    // Neither the refused write nor the refused delete changed a byte, so the user can still mend
    // the file.
    EXPECT_EQ(broken, readFile(path));
    // Mended by hand, it works again.
    writeFile(path, "\"a\" REG_DWORD 5\n");
    EXPECT_EQ(dword(5), queryValue(k, "a"));
    EXPECT_EQ(ERROR_SUCCESS, set(k, "c", REG_DWORD, dword(3)));
    // The mended file had no KIVOREG line and was read all the same; the next write puts it back
    // at the top and keeps "a" before the new "c".
    EXPECT_EQ("KIVOREG 1\n\"a\" REG_DWORD 5\n\"c\" REG_DWORD 3\n", readFile(path));
}

TEST_F(RegistryTest, LeftoverTemporaryFilesAreRemovedByTheNextWriter)
{
    HKEY k = create(HKEY_CURRENT_USER, "k");
    // Carries the .values.tmp- prefix of the files a writer uses before its result is complete, as
    // a writer that died halfway would leave it.
    std::string stale = store_.userRoot() + "/k/.values.tmp-dead01";
    writeFile(stale, "half a file");
    ASSERT_EQ(ERROR_SUCCESS, set(k, "a", REG_DWORD, dword(1)));
    struct stat st;
    // stat() fails once the file is gone.
    EXPECT_NE(0, stat(stale.c_str(), &st));
    EXPECT_EQ(dword(1), queryValue(k, "a"));
}

TEST_F(RegistryTest, SymlinkedFoldersAreNotKeys)
{
    create(HKEY_CURRENT_USER, "real");
    ASSERT_EQ(
        0, symlink((store_.userRoot() + "/real").c_str(), (store_.userRoot() + "/link").c_str()));
    HKEY k;
    // The target is a real key, yet the link is not followed, so a link cannot lead a path to a
    // folder elsewhere.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, open(HKEY_CURRENT_USER, "link", KEY_READ, k));
}

TEST_F(RegistryTest, ThreadsWritingOneKeyLoseNothing)
{
    create(HKEY_CURRENT_USER, "shared");
    const int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    // One slot for each thread, sized beforehand, so the threads share no element and need no
    // lock. The results are checked in the main thread after the joins.
    std::vector<LSTATUS> failures(kThreads, ERROR_SUCCESS);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread opens its own handle directly instead of through open(), because open_
            // is not protected against use by several threads.
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, u"shared", 0, KEY_ALL_ACCESS, &k) !=
                ERROR_SUCCESS) {
                failures[t] = -1;
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                // Names run from t0.0 to t3.24 and do not repeat, so no write may replace another.
                std::u16string name = W("t" + std::to_string(t) + "." + std::to_string(i));
                std::string d = dword(i);
                LSTATUS e = RegSetValueExW(k, name.c_str(), 0, REG_DWORD,
                                           reinterpret_cast<const BYTE *>(d.data()), 4);
                if (e != ERROR_SUCCESS)
                    failures[t] = e;
            }
            RegCloseKey(k);
        });
    }
    for (auto &t : threads)
        t.join();
    for (LSTATUS f : failures)
        EXPECT_EQ(ERROR_SUCCESS, f);
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, open(HKEY_CURRENT_USER, "shared", KEY_READ, k));
    DWORD values = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr));
    // 4 threads with 25 values each give 100; a write based on an outdated copy of the file would
    // leave fewer.
    EXPECT_EQ(static_cast<DWORD>(kThreads * kEach), values);
}

TEST_F(RegistryTest, MissingMachineRootReadsAsAnEmptyKey)
{
    HKEY k;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, open(HKEY_LOCAL_MACHINE, "SOFTWARE\\kivosync", KEY_READ, k));
    // Both start at 9 so that the zeros below must come from the call.
    DWORD values = 9, subKeys = 9;
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subKeys, nullptr,
                               nullptr, &values, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, values);
    EXPECT_EQ(0u, subKeys);
    EXPECT_EQ("<error 2>", queryValue(HKEY_LOCAL_MACHINE, "x"));
    WCHAR name[16];
    DWORD cch = 16;
    // With nothing to list, the first index is already past the end; a missing root is no error
    // here.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumValueW(HKEY_LOCAL_MACHINE, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    // Emptying a root that does not exist has nothing to do.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr));
    struct stat st;
    EXPECT_NE(0, stat(store_.machineRoot().c_str(), &st))
        << "reading must not make the machine root";
}

TEST_F(RegistryTest, LastWriteTimeIsAFileTime)
{
    HKEY k = create(HKEY_CURRENT_USER, "k");
    ASSERT_EQ(ERROR_SUCCESS, set(k, "a", REG_DWORD, dword(1)));
    std::uint64_t ft = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, &ft));
    // A file time counts steps of 100 ns from 1601. 11644473600 is the number of seconds from then
    // to 1970, and 10000000 steps make one second.
    std::uint64_t now = (static_cast<std::uint64_t>(time(nullptr)) + 11644473600ull) * 10000000ull;
    // time() cuts off the fraction of a second, so ft can lie slightly ahead of now; up to 60
    // seconds are allowed.
    EXPECT_LE(ft, now + 10000000ull * 60);
    // At most an hour old. The hour is added to ft and not taken from now, so the unsigned numbers
    // cannot wrap. A time counted from 1970 would fall far short.
    EXPECT_GE(ft + 10000000ull * 3600, now);
}

namespace {

// Child: as another user (nobody, when started as root), reads and tries to change the machine
// key. Prints one word per step.
kivotest::Child otherUserChild("other-user", [](const std::vector<std::string> &) {
    // The group has to change first: once the user is no longer root, setgid() would be refused.
    // Exit status 10 reports that the switch failed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        return 10;
    std::string out;
    HKEY k = nullptr;
    // A step that goes wrong adds its own word instead of ending the child, so the parent's
    // comparison shows which steps differ.
    out += RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kivosync", 0, KEY_ALL_ACCESS, &k) ==
                   ERROR_ACCESS_DENIED
               ? "denied "
               : "opened ";
    if (k)
        RegCloseKey(k);
    k = nullptr;
    // Without a readable key the remaining steps mean nothing, so the child ends with its own
    // status.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kivosync", 0, KEY_READ, &k) != ERROR_SUCCESS)
        return 11;
    BYTE data[64];
    DWORD size = sizeof data, type = 0;
    // "Kivo Sync" has 9 characters; with the zero and two bytes each that makes 20.
    out +=
        RegQueryValueExW(k, u"AppName", nullptr, &type, data, &size) == ERROR_SUCCESS && size == 20
            ? "read "
            : "unread ";
    HKEY w = nullptr;
    LSTATUS e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kivosync\\new", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &w, nullptr);
    out += e == ERROR_ACCESS_DENIED ? "nocreate " : "created ";
    e = RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kivosync");
    out += e == ERROR_ACCESS_DENIED ? "nodelete" : "deleted";
    RegCloseKey(k);
    // Writes straight to standard output, from which the parent takes the words; status 12 reports
    // that this failed.
    return write(1, out.data(), out.size()) > 0 ? 0 : 12;
});

}  // namespace

TEST_F(RegistryTest, OtherUsersReadMachineKeysButCannotChangeThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user (nobody)";
    // The second user must be able to reach the machine root.
    ASSERT_EQ(0, chmod(store_.base().c_str(), 0755));
    // Created as root, so the second user gets only what the modes grant to others: reading and
    // entering the folders.
    HKEY m = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\kivosync");
    ASSERT_EQ(ERROR_SUCCESS, set(m, "AppName", REG_SZ, szData("Kivo Sync")));
    auto r = kivotest::runChild("other-user", {}, 60000);
    ASSERT_TRUE(r.exited);
    // Checked before the words, since a status from 10 to 12 means the child broke off and the
    // output is incomplete.
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_EQ("denied read nocreate nodelete", r.output);
    // Looks at the store itself, not just the child's report: the value survived the attempts.
    EXPECT_EQ(szData("Kivo Sync"), queryValue(m, "AppName"));
}
