// The delete cache on real folders: storing, signatures, removal, the clean-up's age and size
// rules, refusal of paths outside its folder, failed writes, and use from several threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvane/vbi/signature.h"
#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/string.h"
#include "sync/db_util.h"
#include "sync/db/deletecache.h"
#include "peers/files.h"

namespace {

using kivotest::readFile;
using kivotest::writeFile;
using kivotest::listDir;

// lstat looks at the name itself, so a symbolic link counts as present even when it leads nowhere.
// Any lstat failure reads as absent.
bool entryExists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Hashes the same text that source(n) writes, so digest(1) is the true SHA-1 of the file source(1)
// makes. The result is the raw 20 bytes, not the 40 hex digits used as the entry's file name.
std::string digest(int n)
{
    return Ostrel::sha1("content " + std::to_string(n));
}

// Deterministic, so two calls with the same count can be compared with sameBlocks or by their
// text. Block sizes run 1000, 1001, 1002 and so on, and total must be kept as their sum:
// signature(3) has a total of 3003.
Kelvane::VBI::Signature::ptr signature(int blocks)
{
    Kelvane::VBI::Signature::ptr s(new Kelvane::VBI::Signature);
    for (int i = 0; i < blocks; ++i) {
        s->blocks.push_back(
            Kelvane::VBI::Signature::Block(1000 + i, Ostrel::sha1(std::to_string(i))));
        s->total += 1000 + i;
    }
    return s;
}

void setAge(const std::string &path, std::int64_t secondsAgo)
{
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - secondsAgo;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    // A failed ASSERT leaves only this helper, and the calling test goes on. With
    // AT_SYMLINK_NOFOLLOW the times of a link itself would be set, not those of its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// Each test works in its own temporary folder with its own cache. source makes input files for
// store, while entry plants finished entries directly in the cache folder, so that the clean-up
// tests can choose size and age.
class DeleteCacheTest : public ::testing::Test
{
protected:
    // Declared before dir, whose initializer reads it, and so destroyed after the cache that works
    // inside it.
    synctest::TempDir root;
    std::string dir = root / "data/deletecache";
    // Free space of the test machine is whatever it is: the threshold is set low unless a test
    // asks for a full disk.
    Ostrel::ScopedConfigVarOverride freeSpace{"zosync.deletecachediskspace", "1"};
    std::unique_ptr<Sync::DeleteCache> cache;

    // Neither dir nor its parent "data" exists yet at this point: the constructor has to make
    // both.
    void SetUp() override { cache.reset(new Sync::DeleteCache(dir)); }

    // The file lies beside the cache folder, not in it. store moves its source away, so a test
    // that stores the same content twice calls this again for a new file.
    std::string source(int n)
    {
        std::string path = root / ("file" + std::to_string(n));
        writeFile(path, "content " + std::to_string(n));
        return path;
    }
    // An entry of the given size and age, without going through store.
    std::string entry(int n, std::int64_t size, std::int64_t age, bool withSig = true)
    {
        std::string path = cache->entryPath(digest(n));
        // truncate then stretches the empty file to the wanted size without writing data, so the
        // bytes do not match the digest in the name. The age must be set after that, because
        // changing the size renews the modification time.
        writeFile(path, "");
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        setAge(path, age);
        if (withSig)
            writeFile(path + ".sig", signature(1)->toString());
        return path;
    }
};

TEST_F(DeleteCacheTest, FolderRules)
{
    EXPECT_TRUE(entryExists(dir));
    writeFile(root / "plainfile", "x");
    struct Case
    {
        // In turn: a regular file where the folder should be, a relative path, a ".." part, a "."
        // part and an empty path. All five must fail with the same message.
        std::string path;
    } bad[] = {{root / "plainfile"}, {"relative/cache"}, {root / "a/../b"}, {root / "a/./b"}, {""}};
    for (const Case &c : bad) {
        try {
            Sync::DeleteCache other(c.path);
            ADD_FAILURE() << c.path;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Failed to create delete cache directory") << c.path;
        }
    }
    // The folder itself as a symbolic link is refused: the cache writes only into a real folder.
    ASSERT_EQ(::symlink(dir.c_str(), (root / "linked").c_str()), 0);
    EXPECT_THROW(Sync::DeleteCache(root / "linked"), std::runtime_error);
    std::string ab;
    for (int i = 0; i < 20; ++i)
        ab += "ab";
    // Twenty bytes of 0xab become forty characters, "ab" twenty times: an entry's name is its
    // digest in lower-case hex, directly inside the folder.
    EXPECT_EQ(cache->entryPath(std::string(20, '\xab')), dir + "/" + ab);
}

TEST_F(DeleteCacheTest, StoreMovesTheFileAndWritesItsSignature)
{
    std::string src = source(1);
    time_t before = ::time(nullptr);
    // The source is made about 28 hours old. A plain rename would keep that time, so the later
    // check that st_mtime is not before "before" shows that store renews it. Otherwise the
    // clean-up would take a newly stored file for an old one.
    setAge(src, 100000);
    ASSERT_TRUE(cache->store(src, digest(1), signature(3)));
    EXPECT_FALSE(entryExists(src));
    std::string e = cache->entryPath(digest(1));
    EXPECT_EQ(readFile(e), "content 1");
    struct stat st;
    ASSERT_EQ(::stat(e.c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before);
    EXPECT_EQ(readFile(e + ".sig"), signature(3)->toString());

    Kelvane::VBI::Signature::ptr back = cache->getSignature(digest(1));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->sameBlocks(*signature(3)));

    // The same content again replaces the entry; without a signature the old one stays.
    ASSERT_TRUE(cache->store(source(1), digest(1), Kelvane::VBI::Signature::ptr()));
    EXPECT_EQ(readFile(e + ".sig"), signature(3)->toString());
    // The exact set of names also shows that no temporary file stays behind after two stores.
    EXPECT_EQ(listDir(dir), (std::set<std::string>{Ostrel::hexstringFromData(digest(1)),
                                                   Ostrel::hexstringFromData(digest(1)) + ".sig"}));
}

TEST_F(DeleteCacheTest, StoreRefusals)
{
    // This is 2^64 - 1, more free bytes than a disk can have, so the cache sees a full disk. It
    // covers the fixture's override of the same setting until the test ends.
    Ostrel::ScopedConfigVarOverride full("zosync.deletecachediskspace", "18446744073709551615");
    ostreltest::LogCapture log("zosync:deletecache");
    std::string src = source(2);
    EXPECT_TRUE(cache->isLowDiskSpace());
    EXPECT_FALSE(cache->store(src, digest(2), signature(1)));
    // A refused store must leave the source where it was, since the caller still owns that file.
    EXPECT_TRUE(entryExists(src));
    EXPECT_TRUE(log.contains("failed to move file into delete cache: low disk space, " + src));
    EXPECT_TRUE(listDir(dir).empty());
}

TEST_F(DeleteCacheTest, StoreOfMissingFileOrBadDigest)
{
    // Rules out low disk space as the reason for the two refusals that follow.
    EXPECT_FALSE(cache->isLowDiskSpace());
    EXPECT_FALSE(cache->store(root / "missing", digest(3), signature(1)));
    // Capturing starts only after the missing file was tried, so the line found below belongs to
    // the digest of the wrong length.
    ostreltest::LogCapture log("zosync:deletecache");
    std::string src = source(3);
    EXPECT_FALSE(cache->store(src, "short", signature(1)));
    EXPECT_TRUE(entryExists(src));
    EXPECT_TRUE(log.hasLineStartingWith("failed to move file into delete cache: "));
    EXPECT_TRUE(listDir(dir).empty());
}

TEST_F(DeleteCacheTest, MalformedSignatureIsDeleted)
{
    // With neither content nor signature stored, the answer is a null pointer, not an exception.
    EXPECT_FALSE(cache->getSignature(digest(4)));
    std::string e = entry(4, 10, 0, false);
    writeFile(e + ".sig", "garbage that is no signature");
    EXPECT_FALSE(cache->getSignature(digest(4)));
    // Only the unreadable signature is dropped. The content beside it is still good and must stay.
    EXPECT_FALSE(entryExists(e + ".sig"));
    EXPECT_TRUE(entryExists(e));
    // Cut short.
    std::string whole = signature(4)->toString();
    // Losing the last three bytes leaves a valid beginning, so this reaches the check for a
    // premature end, which plain garbage may never get to.
    writeFile(e + ".sig", whole.substr(0, whole.size() - 3));
    EXPECT_FALSE(cache->getSignature(digest(4)));
    EXPECT_FALSE(entryExists(e + ".sig"));
}

TEST_F(DeleteCacheTest, SignatureThroughALinkIsNotRead)
{
    std::string e = cache->entryPath(digest(5));
    std::string outside = root / "outside.sig";
    // The target holds a well-formed signature on purpose: if the link were followed, getSignature
    // would return it and the test would fail.
    writeFile(outside, signature(2)->toString());
    ASSERT_EQ(::symlink(outside.c_str(), (e + ".sig").c_str()), 0);
    ostreltest::LogCapture log("zosync:deletecache");
    EXPECT_FALSE(cache->getSignature(digest(5)));
    EXPECT_TRUE(log.hasLineStartingWith("failed to retrieve signature for " +
                                        Ostrel::hexstringFromData(digest(5))));
    EXPECT_TRUE(entryExists(outside));
}

TEST_F(DeleteCacheTest, RemoveEntryOnlyInsideTheFolder)
{
    std::string e = entry(6, 10, 0);
    cache->removeEntry(e);
    EXPECT_FALSE(entryExists(e));
    EXPECT_FALSE(entryExists(e + ".sig"));
    cache->removeEntry(e);  // already gone: nothing to do

    std::string victim = root / "data/keep";
    writeFile(victim, "x");
    ostreltest::LogCapture log("zosync:deletecache");
    // The second path leads to the victim by "..", and the third hides the same climb behind a
    // well-formed entry name. The last lies in a sibling folder whose name merely begins with the
    // cache folder's name, so comparing bare string prefixes would let it through.
    for (const std::string &p :
         {victim, dir + "/../keep", dir + "/" + std::string(40, 'a') + "/../../keep",
          root / "data/deletecache2/" + std::string(40, 'a')}) {
        cache->removeEntry(p);
        EXPECT_TRUE(log.contains("refusing to remove " + p));
    }
    EXPECT_TRUE(entryExists(victim));
}

TEST_F(DeleteCacheTest, FolderReplacedByALinkIsNotWrittenThrough)
{
    std::string elsewhere = root / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // The cache was built on a real folder in SetUp, and only now does a link take its place. A
    // check made in the constructor alone would miss this; store has to notice it when it writes.
    // The rmdir works because the folder is still empty.
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
    std::string src = source(7);
    EXPECT_FALSE(cache->store(src, digest(7), signature(1)));
    EXPECT_TRUE(entryExists(src));
    EXPECT_TRUE(listDir(elsewhere).empty());
}

TEST_F(DeleteCacheTest, FailedSignatureWriteKeepsThePreviousOne)
{
    ASSERT_TRUE(cache->store(source(8), digest(8), signature(1)));
    std::string e = cache->entryPath(digest(8));
    std::string good = readFile(e + ".sig");

    // Writes beyond 64 KiB fail as they would on a full disk.
    struct sigaction ignore = {}, old = {};
    // By default SIGXFSZ ends the process when a write passes the file size limit. Ignored, it
    // lets the write fail with an error that the cache can handle.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the saved value can be
    // put back without privileges.
    small.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Ten thousand blocks with a 20-byte hash each come to some 200000 bytes, well past 65536,
    // while the content is only 9 bytes. The result is checked after the limit and the signal
    // action are restored, so that they cannot disturb the test's own output.
    bool stored = cache->store(source(8), digest(8), signature(10000));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_TRUE(stored);  // the content went in; only its new signature did not
    EXPECT_EQ(readFile(e + ".sig"), good);
    EXPECT_EQ(listDir(dir).size(), 2u);  // no temporary file left behind
}

TEST_F(DeleteCacheTest, CleanupBySize)
{
    Ostrel::ScopedConfigVarOverride limit("zosync.deletecachesize", "1500");
    // Five entries of 500 bytes aged 2 days down to 1 hour, and a young one of 1000.
    std::vector<std::string> e;
    // Oldest first, so the loop below can tell by index which entries go. The total falls from
    // 3500 to 3000, 2500, 2000 and then 1500, which is no longer over the limit, so the fifth
    // entry stays.
    std::int64_t ages[] = {2 * 86400, 86400, 3 * 3600, 2 * 3600, 3600};
    for (int i = 0; i < 5; ++i)
        e.push_back(entry(10 + i, 500, ages[i]));
    std::string young = entry(20, 1000, 60);
    cache->cleanup(std::function<bool()>());
    // 3500 bytes: the oldest go until the total is at most 1500, but the young entry never does.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(entryExists(e[i]), i >= 4) << i;
    EXPECT_TRUE(entryExists(young));
    EXPECT_FALSE(entryExists(e[0] + ".sig"));
    EXPECT_TRUE(entryExists(young + ".sig"));

    // Over the limit with only young entries: nothing goes.
    Ostrel::ScopedConfigVarOverride tiny("zosync.deletecachesize", "10");
    // At one hour this entry could still be removed; at 60 seconds it is protected like the other
    // one. The two hold 1500 bytes against a limit of 10.
    setAge(e[4], 60);
    cache->cleanup(std::function<bool()>());
    EXPECT_TRUE(entryExists(e[4]));
    EXPECT_TRUE(entryExists(young));
}

TEST_F(DeleteCacheTest, CleanupByAgeStopsAtTheFirstYoungerEntry)
{
    // No limit is overridden here, so the test relies on the default maximum age lying between two
    // and four days. A default outside that range would break it.
    std::string old1 = entry(30, 10, 5 * 86400), old2 = entry(31, 10, 4 * 86400);
    std::string recent = entry(32, 10, 2 * 86400), fresh = entry(33, 10, 100);
    cache->cleanup(std::function<bool()>());
    EXPECT_FALSE(entryExists(old1));
    EXPECT_FALSE(entryExists(old2));
    EXPECT_TRUE(entryExists(recent));
    EXPECT_TRUE(entryExists(fresh));
}

TEST_F(DeleteCacheTest, CleanupOrphansAndForeignNames)
{
    std::string withSig = entry(40, 10, 100);
    std::string noSig = entry(41, 10, 100, false);
    std::string orphan = cache->entryPath(digest(42)) + ".sig";
    writeFile(orphan, "x");
    std::string upper = cache->entryPath(digest(43)) + ".SIG";  // not a signature: a content entry
    writeFile(upper, "y");
    writeFile(dir + "/readme.txt", "hello");
    // All hex digits, so it passes the test for hex names, but 38 characters are no SHA-1, which
    // takes 40. That gives it a log line of its own, different from readme.txt.
    std::string short38 = dir + "/" + std::string(38, 'c');
    writeFile(short38, "z");
    ostreltest::LogCapture log("zosync:deletecache");
    cache->cleanup(std::function<bool()>());
    EXPECT_FALSE(entryExists(orphan));
    EXPECT_TRUE(entryExists(withSig + ".sig"));
    EXPECT_TRUE(entryExists(noSig));
    EXPECT_TRUE(entryExists(upper));
    EXPECT_TRUE(entryExists(dir + "/readme.txt"));
    EXPECT_TRUE(entryExists(short38));
    EXPECT_TRUE(
        log.contains("ignoring file with non-hex name in delete cache: " + dir + "/readme.txt"));
    EXPECT_TRUE(log.contains("ignoring file with non-SHA1 name in delete cache: " + short38));
}

TEST_F(DeleteCacheTest, CleanupGivesWay)
{
    std::string old = entry(50, 10, 10 * 86400);
    int calls = 0;
    // The callback says whether to stop. It answers true once and false from then on, so a
    // clean-up that asked again and carried on would show as a second call, and the ten-day-old
    // entry would be gone.
    cache->cleanup([&calls] { return ++calls == 1; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(entryExists(old));
    // Stopping just before the removal phase deletes nothing either.
    calls = 0;
    // The first two questions get false and the third true. The clean-up must therefore ask at
    // least three times before it removes anything, or the old entry is lost.
    cache->cleanup([&calls] { return ++calls > 2; });
    EXPECT_TRUE(entryExists(old));
}

TEST_F(DeleteCacheTest, CleanupOfAMissingFolder)
{
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    ostreltest::LogCapture log("zosync:deletecache");
    // A missing folder is reported in the log and must not throw.
    cache->cleanup(std::function<bool()>());
    EXPECT_TRUE(log.hasLineStartingWith("unable to iterate delete cache: "));
}

TEST_F(DeleteCacheTest, SeveralThreadsAtOnce)
{
    // The 37 contents are 9 or 10 bytes long, 360 in all, so a full cache is over this limit. With
    // the minimum age at 0, even entries just stored may be removed, and the cleaner really
    // competes with the other threads.
    Ostrel::ScopedConfigVarOverride limit("zosync.deletecachesize", "200");
    Ostrel::ScopedConfigVarOverride min("zosync.deletecachemin", "0");
    std::atomic<int> badSignatures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // 1000 leaves 1 when divided by 37, so thread t starts at content t and the four
                // threads work on neighbouring digests, colliding often.
                int n = (t * 1000 + i) % 37;
                std::string src = root / ("t" + std::to_string(t) + "-" + std::to_string(i));
                writeFile(src, "content " + std::to_string(n));
                // Losing a race may make store fail. The source then stays behind and is removed
                // here.
                if (!cache->store(src, digest(n), signature(2)))
                    ::unlink(src.c_str());
                Kelvane::VBI::Signature::ptr s = cache->getSignature(digest((n + 5) % 37));
                // A null signature is fine, as another thread may have removed it. One that is
                // there must be whole: a half-written one would be counted here.
                if (s && !s->sameBlocks(*signature(2)))
                    ++badSignatures;
                if (i % 7 == 0)
                    cache->removeEntry(cache->entryPath(digest((n + 11) % 37)));
            }
        });
    std::thread cleaner([&] {
        for (int i = 0; i < 50; ++i)
            cache->cleanup(std::function<bool()>());
    });
    // The threads hold references to this function's variables, so all must be joined before those
    // are read or go out of scope.
    for (auto &t : threads)
        t.join();
    cleaner.join();
    EXPECT_EQ(badSignatures.load(), 0);
    for (const std::string &name : listDir(dir))
        EXPECT_TRUE(name.size() == 40 || (name.size() == 44 && name.substr(40) == ".sig")) << name;
}

}  // namespace

namespace {

// The cache keeps copies of the user's deleted files: its folder is the user's alone, made so
// (with its missing parents) and tightened with a log line when it already exists with wider rights.
TEST(DeleteCachePrivacy, FolderIsMadeAndKeptPrivate)
{
    synctest::TempDir root;
    const std::string fresh = root / "data/deletecache";
    Sync::DeleteCache made(fresh);
    struct stat st;
    ASSERT_EQ(0, ::stat(fresh.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat((root / "data").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    const std::string wide = root / "wide";
    ASSERT_EQ(0, ::mkdir(wide.c_str(), 0700));
    // chmod is not subject to the umask, so the folder surely has mode 0755, whatever umask the
    // test runs under.
    ASSERT_EQ(0, ::chmod(wide.c_str(), 0755));
    ostreltest::LogCapture log("zosync:engine");
    Sync::DeleteCache existing(wide);
    ASSERT_EQ(0, ::stat(wide.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(1u, log.count("Tightened the mode of " + wide + " from 0755 to 0700"));
}

}  // namespace
