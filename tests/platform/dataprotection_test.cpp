/*
 * Checks protectData and unprotectData through what they leave behind: the blob, the error code,
 * and the key file with its folder. The tests share no key, since each works in an isolated store,
 * and the key comes into being with the first protection there. Work that needs a second process
 * goes through the "protect" child, which prints its blob as hex for unhex to turn back into bytes
 * that this process then tries to open. Refusals are mostly provoked by changing one thing at a
 * time and, where it can be undone, undoing it to see the same blob open again.
 */
#include "platform/dataprotection.h"
#include "platform_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

namespace {

// GoogleTest builds a new fixture object for each test, so store_ is new each time and no key is
// carried over from an earlier test.
class DataProtectionTest : public ::testing::Test
{
protected:
    // Binary and unformatted, so key bytes that look like white space are kept. A file that can't
    // be opened gives an empty string.
    std::string readFile(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    kivotest::IsolatedStore store_;
};

// Child: protects its argument and prints the blob as hex, or "error <code>" when refused.
kivotest::Child protectChild("protect", [](const std::vector<std::string> &args) {
    std::string blob;
    if (!protectData(args[0], blob)) {
        std::string out = "error " + std::to_string(GetLastError());
        // Exit codes tell the parent what to expect on standard output: 0 a whole blob, 1 a whole
        // error text, 2 a write that failed or was cut short.
        return write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 1 : 2;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : blob) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 2;
});

// "4b56" gives "KV". An odd last digit is dropped, and std::stoi throws when a pair doesn't start
// with a hex digit.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

TEST_F(DataProtectionTest, RoundTripsBytesOfAnyLength)
{
    std::string big(100000, '\0');
    // As 7 is odd, the values run through all 256 bytes before repeating: 0, 7, ... 252, then 3.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    for (const std::string &plain :
         {std::string(), std::string("p"), std::string("secret password"),
          std::string("\0\xff\0", 3), big}) {
        // The junk makes the empty text a real case: back has to be cleared to match.
        std::string blob, back = "junk";
        ASSERT_TRUE(protectData(plain, blob)) << GetLastError();
        // The ciphertext is as long as the text; the other 32 bytes are magic (4), nonce (12) and
        // tag (16). An empty text gives 32 bytes, the big one 100032.
        EXPECT_EQ(plain.size() + 32, blob.size());
        EXPECT_EQ("KVP1", blob.substr(0, 4));
        // One or three bytes could turn up in a random blob by chance, so only the longer texts
        // are searched for.
        if (plain.size() > 4) {
            EXPECT_EQ(std::string::npos, blob.find(plain)) << "the plain text shows in the blob";
        }
        ASSERT_TRUE(unprotectData(blob, back)) << GetLastError();
        EXPECT_EQ(plain, back);
    }
}

// Key and text are the same both times, so AES-GCM would give equal blobs if the nonce were
// repeated.
TEST_F(DataProtectionTest, EachProtectionUsesAFreshNonce)
{
    std::string a, b;
    ASSERT_TRUE(protectData("same", a));
    ASSERT_TRUE(protectData("same", b));
    EXPECT_NE(a, b);
}

TEST_F(DataProtectionTest, TheKeyFileIsMadeOnFirstUseAndPrivate)
{
    struct stat st;
    // Asking for the path must not create the file; the first protectData does that.
    EXPECT_NE(0, stat(protectionKeyPath().c_str(), &st));
    std::string blob;
    ASSERT_TRUE(protectData("x", blob));
    EXPECT_EQ(store_.protectDir() + "/user.key", protectionKeyPath());
    ASSERT_EQ(0, stat(protectionKeyPath().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // 32 bytes is the length of an AES-256 key, stored raw with no header.
    EXPECT_EQ(32, st.st_size);
    EXPECT_EQ(geteuid(), st.st_uid);
    ASSERT_EQ(0, stat(store_.protectDir().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    std::string key = readFile(protectionKeyPath());
    EXPECT_EQ(std::string::npos, blob.find(key));
    // Later uses keep the same key.
    std::string blob2;
    ASSERT_TRUE(protectData("y", blob2));
    EXPECT_EQ(key, readFile(protectionKeyPath()));
}

TEST_F(DataProtectionTest, AnyDamagedByteFailsCleanly)
{
    std::string blob, plain;
    ASSERT_TRUE(protectData("my password", blob));
    // The 43 bytes cover every part of the blob, so one flipped bit in the magic, nonce,
    // ciphertext or tag has to be noticed.
    for (size_t i = 0; i < blob.size(); ++i) {
        std::string bad = blob;
        bad[i] ^= 0x01;
        // Text and error code are reset on each pass, so a result left from the byte before can't
        // satisfy the checks.
        plain = "junk";
        SetLastError(0);
        EXPECT_FALSE(unprotectData(bad, plain)) << "byte " << i;
        EXPECT_EQ(ERROR_INVALID_DATA, GetLastError()) << "byte " << i;
        EXPECT_EQ("", plain) << "byte " << i;
    }
    // 31 is one less than the smallest possible blob, that of an empty text. The last length, 42,
    // is long enough to be a blob, so there the tag has to catch the loss.
    for (size_t len : {size_t(0), size_t(3), size_t(31), blob.size() - 1}) {
        EXPECT_FALSE(unprotectData(blob.substr(0, len), plain)) << len;
        EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
    }
    EXPECT_FALSE(unprotectData(blob + "x", plain));
    // The untouched blob still opens, which shows that the failures came from the damage and not
    // from a lost key.
    EXPECT_TRUE(unprotectData(blob, plain));
    EXPECT_EQ("my password", plain);
}

TEST_F(DataProtectionTest, AnotherUsersKeyCannotUnprotect)
{
    std::string blob, plain;
    ASSERT_TRUE(protectData("mine", blob));
    kivotest::TempDir other;
    std::string mine = store_.protectDir();
    // Another key folder plays the other user; the process keeps its own user id. The key is
    // looked up through this variable at each call, so setting it back is enough to open the blob
    // again.
    setenv("KIVOSYNC_PROTECT_DIR", other.path().c_str(), 1);
    EXPECT_FALSE(unprotectData(blob, plain));
    EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
    EXPECT_EQ("", plain);
    setenv("KIVOSYNC_PROTECT_DIR", mine.c_str(), 1);
    EXPECT_TRUE(unprotectData(blob, plain));
}

TEST_F(DataProtectionTest, AKeyFileOthersCouldReadOrThatIsDamagedIsRefused)
{
    std::string blob, plain;
    ASSERT_TRUE(protectData("x", blob));
    std::string path = protectionKeyPath();
    // Only the mode changes, the key bytes stay right. Both directions must refuse, and
    // protectData must clear its output.
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    std::string refused = "junk";
    EXPECT_FALSE(protectData("x", refused));
    EXPECT_EQ("", refused);
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_FALSE(unprotectData(blob, plain));
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    EXPECT_TRUE(unprotectData(blob, plain));
    // A key file of the wrong length is not a key.
    std::string key = readFile(path);
    {
        // Truncating an existing file keeps its 0600 mode, so the length alone is wrong. The
        // temporary stream is closed at the end of the statement, before the key is read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << key.substr(0, 16);
    }
    EXPECT_FALSE(unprotectData(blob, plain));
    EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << key << "x";
    }
    EXPECT_FALSE(unprotectData(blob, plain));
    // A symbolic link in its place is not followed.
    unlink(path.c_str());
    // The target holds the right key with the right mode, leaving the link itself as the only
    // ground for refusal.
    std::string target = store_.base() + "/elsewhere.key";
    {
        std::ofstream(target, std::ios::binary) << key;
    }
    chmod(target.c_str(), 0600);
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    EXPECT_FALSE(unprotectData(blob, plain));
}

TEST_F(DataProtectionTest, OtherProcessesOfTheSameUserShareTheKey)
{
    // Several processes making the key at the same moment agree on one.
    std::vector<int> pids;
    // startChild doesn't wait, so the four children run side by side in a store that has no key
    // yet.
    for (int i = 0; i < 4; ++i)
        pids.push_back(kivotest::startChild("protect", {"from child " + std::to_string(i)}));
    for (int pid : pids) {
        ASSERT_GT(pid, 0);
        auto r = kivotest::waitProcess(pid, 60000);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(0, r.status);
    }
    auto r = kivotest::runChild("protect", {"from a child"}, 60000);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(0, r.status);
    std::string plain;
    ASSERT_TRUE(unprotectData(unhex(r.output), plain)) << GetLastError();
    EXPECT_EQ("from a child", plain);
    // Only the key file is left in the folder.
    int entries = 0;
    DIR *d = opendir(store_.protectDir().c_str());
    ASSERT_NE(nullptr, d);
    // Names that begin with a dot, "." and ".." among them, are not counted.
    while (struct dirent *e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(1, entries);
}

// What may already lie where the key or its folder goes. Each case runs in a child with a time
// limit: a key read that blocks must fail the case, not hang the suite.
TEST_F(DataProtectionTest, PlantedKeysAndOpenFoldersAreNotUsedAsTheyAre)
{
    struct Case
    {
        const char *what;
        bool needsRoot;
        // Sets up the folder (which exists, mode 0700) and its key; returns false on failure.
        bool (*plant)(const std::string &folder, const std::string &key);
        DWORD error;  // 0: the protection succeeds
        // 0777 and 0770 are expected to become 0700, while 0755, which lets others look but not
        // write, stays as it is.
        unsigned folderMode;  // the folder's mode afterwards
    } cases[] = {
        {"a FIFO as the key", false,
         [](const std::string &, const std::string &key) { return mkfifo(key.c_str(), 0600) == 0; },
         ERROR_ACCESS_DENIED, 0700},
        {"a folder as the key", false,
         [](const std::string &, const std::string &key) { return mkdir(key.c_str(), 0700) == 0; },
         ERROR_ACCESS_DENIED, 0700},
        {"a key of another user", true,
         [](const std::string &, const std::string &key) {
             // Length and mode are those of a good key, so the owner is the only thing wrong with
             // it.
             int fd = open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             bool ok = fd >= 0 && write(fd, std::string(32, 'k').data(), 32) == 32;
             ok = ok && fchown(fd, 65534, 65534) == 0;
             if (fd >= 0)
                 close(fd);
             return ok;
         },
         ERROR_ACCESS_DENIED, 0700},
        {"a folder of another user", true,
         [](const std::string &folder, const std::string &) {
             return chown(folder.c_str(), 65534, 65534) == 0;
         },
         ERROR_ACCESS_DENIED, 0700},
        {"a world-writable folder of the user's own", false,
         [](const std::string &folder, const std::string &) {
             return chmod(folder.c_str(), 0777) == 0;
         },
         0, 0700},
        {"a group-writable folder of the user's own", false,
         [](const std::string &folder, const std::string &) {
             return chmod(folder.c_str(), 0770) == 0;
         },
         0, 0700},
        {"a readable, not writable folder of the user's own", false,
         [](const std::string &folder, const std::string &) {
             return chmod(folder.c_str(), 0755) == 0;
         },
         0, 0755},
    };
    for (const Case &c : cases) {
        // A skip for the whole test would also drop the cases that need no root, so only this one
        // is passed over.
        if (c.needsRoot && geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.what
                      << ": needs root to give a file to another user\n";
            continue;
        }
        // A store for each case, hiding nothing of the last one's planted files in the next; mkdir
        // below relies on the folder not being there yet.
        kivotest::IsolatedStore store;
        const std::string folder = store.protectDir();
        const std::string key = folder + "/user.key";
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700)) << c.what;
        ASSERT_TRUE(c.plant(folder, key)) << c.what;
        auto r = kivotest::runChild("protect", {"x"}, 15000);
        EXPECT_FALSE(r.timedOut) << c.what;
        // ADD_FAILURE doesn't return, so the ownership is still given back below.
        if (!r.exited) {
            ADD_FAILURE() << c.what << ": the child did not finish";
        } else if (c.error == 0) {
            EXPECT_EQ(0, r.status) << c.what << ": " << r.output;
            std::string plain;
            EXPECT_TRUE(unprotectData(unhex(r.output), plain)) << c.what;
        } else {
            EXPECT_EQ(1, r.status) << c.what;
            EXPECT_EQ("error " + std::to_string(c.error), r.output) << c.what;
        }
        struct stat st;
        ASSERT_EQ(0, stat(folder.c_str(), &st)) << c.what;
        EXPECT_EQ(c.folderMode, st.st_mode & 0777) << c.what;
        // The tree is removed by its owner.
        if (c.needsRoot) {
            EXPECT_EQ(0, chown(folder.c_str(), 0, 0));
            // ENOENT is accepted because the case with another user's folder plants no key.
            EXPECT_TRUE(lchown(key.c_str(), 0, 0) == 0 || errno == ENOENT) << c.what;
        }
    }
}
