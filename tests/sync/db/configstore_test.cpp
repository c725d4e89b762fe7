// The parameter database (config.dat) and the configuration store over a local and a downloaded
// copy, with the sqlite3 program building the account service's files and checking every file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/memory.h"
#include "ostrel/string.h"
#include "sync/db/configstore.h"
#include "sync/db/configstoredb.h"
#include "sync/db_util.h"
#include "sync/db/sqlitexx.h"
#include "sync/services/util.h"
#include "peers/files.h"

namespace {

using kivotest::fileExists;
using kivotest::listDir;
using kivotest::readFile;

// Enciphers a value with the settings the store itself is configured with, so a test can plant a
// secure row in a server file that the store is able to read.
std::string secure(const std::string &value)
{
    auto text = [](const char *name) { return Ostrel::Config::lookup(name)->toString(); };
    return Sync::encrypt(value, text("configstore.secureiv"), text("configstore.securekey"),
                         text("configstore.securecheck"));
}

// Serves twice: it builds the server files, and it is the text the database class must produce
// itself. The value column has no type, so SQLite keeps an integer, a text or a blob the way it
// was inserted.
const char kCreate[] = "CREATE TABLE params (\n  name   TEXT    NOT NULL PRIMARY KEY,\n  value     "
                       "     NOT NULL,\n  forced INTEGER NOT NULL\n);\n";

// Every database a test leaves behind must pass the integrity check.
class ConfigDbTest : public ::testing::Test
{
protected:
    synctest::TempDir dir;
    synctest::TempDir tmp;  // the framework's temporary folder for the downloads
    // Declared after tmp because it needs its path; being destroyed earlier, it also restores the
    // setting before the folder goes away.
    Ostrel::ScopedConfigVarOverride tempDir{"ostrel.tempdir", tmp.path()};

    // Runs before the members of a derived fixture are destroyed, so a store that is still open
    // has its current download copy checked as well.
    void TearDown() override
    {
        for (const std::string &d : {dir.path(), tmp.path()})
            for (const std::string &name : listDir(d)) {
                // Picks the local databases by their ending and the store's download copies by
                // their "kiv" prefix; garbage.txt is junk on purpose and matches neither. The
                // length test comes first because size() - 4 would wrap for a shorter name and
                // make substr throw.
                if (name.size() > 4 &&
                    (name.substr(name.size() - 4) == ".dat" || name.find("kiv") == 0)) {
                    EXPECT_EQ(synctest::integrityCheck(d + "/" + name), "ok\n") << name;
                }
            }
    }

    // A server configuration file made by the sqlite3 program.
    std::string serverFile(const std::string &name, const std::string &rows)
    {
        std::string path = dir / name;
        int rc = 0;
        std::string out = synctest::sqliteCli(path, std::string(kCreate) + rows, &rc);
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(rc, 0) << out;
        return path;
    }
    boost::shared_ptr<Ostrel::Stream> body(const std::string &bytes)
    {
        boost::shared_ptr<Ostrel::MemoryStream> s(new Ostrel::MemoryStream);
        s->write(bytes.data(), bytes.size());
        // Writing leaves the position at the end; without the rewind the store would read an empty
        // download.
        s->seek(0);
        return s;
    }
};

TEST_F(ConfigDbTest, CreatesTheTableOnceWithItsExactText)
{
    std::string path = dir / "config.dat";
    {
        // The inner scope closes the database, so the second open below meets a finished file.
        Sync::ConfigStoreDB db(path, 0);
        db.set("a", "1");
    }
    // SQLite keeps the statement without its semicolon. Taking 3 off sizeof drops the terminating
    // NUL, the newline and the semicolon; the newline added back is the one the sqlite3 program
    // prints.
    EXPECT_EQ(synctest::sqliteCli(path, "SELECT sql FROM sqlite_master WHERE name='params';"),
              std::string(kCreate, sizeof(kCreate) - 3) + "\n");
    {
        Sync::ConfigStoreDB again(path, 0);
        std::string v;
        // Starts as the opposite of the expected result, so the check below proves that get wrote
        // it.
        bool forced = true;
        EXPECT_TRUE(again.get("a", v, forced));
        EXPECT_EQ(v, "1");
        EXPECT_FALSE(forced);
    }
    EXPECT_EQ(synctest::sqliteCli(path, "SELECT count(*) FROM sqlite_master;"),
              "2\n");  // table + its key index
}

TEST_F(ConfigDbTest, RowsFromTheServerFile)
{
    // The doubled quotes are SQL escapes: the stored name is q'uote and its value it's.
    std::string path =
        serverFile("server.dat", "INSERT INTO params VALUES ('int', 42, 0);\n"
                                 "INSERT INTO params VALUES ('five', 'x', 5);\n"
                                 "INSERT INTO params VALUES ('q''uote', 'it''s', 0);\n");
    Sync::ConfigStoreDB db(path, Sync::ConfigStoreDB::READ_ONLY);
    // The integer 42 comes back as the text "42", and a forced column of 5 counts as true. Names
    // with quotes have to be matched literally, so the last one finds no row instead of turning
    // the condition true for all of them.
    struct Case
    {
        const char *name;
        bool found;
        const char *value;
        bool forced;
    } cases[] = {{"int", true, "42", false},
                 {"five", true, "x", true},
                 {"q'uote", true, "it's", false},
                 {"missing", false, "", false},
                 {"' OR 1=1 --", false, "", false}};
    for (const Case &c : cases) {
        // Both start with values no case expects on a miss, which shows that get clears the value
        // and the flag even when it finds nothing.
        std::string v = "junk";
        bool forced = true;
        EXPECT_EQ(db.get(c.name, v, forced), c.found) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
        EXPECT_EQ(forced, c.forced) << c.name;
    }
    try {
        db.set("a", "b");
        // Reached only if set did not throw.
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Can't set param on read-only DB");
    }
}

TEST_F(ConfigDbTest, WritesReplaceAndDeletesAreQuiet)
{
    std::string path = dir / "config.dat";
    Sync::ConfigStoreDB db(path, 0);
    db.set("k", "1");
    // The second set has to replace the row: the listing below shows one k with value 2.
    db.set("k", "2");
    // Removing a name that has no row is not an error.
    db.remove("absent");
    EXPECT_EQ(synctest::sqliteCli(path, "SELECT name, value, forced FROM params;"), "k|2|0\n");
    db.remove("k");
    EXPECT_EQ(synctest::sqliteCli(path, "SELECT count(*) FROM params;"), "0\n");
    try {
        db.set("", "x");
        ADD_FAILURE();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Need param name");
    }
    EXPECT_THROW(db.remove(""), std::invalid_argument);
    // Bytes with a NUL and quotes are stored as they are.
    std::string raw("a\0'b\"", 5);
    // Five bytes: a, NUL, a single quote, b and a double quote. Code that treated the value as a C
    // string would keep only the "a".
    db.set("raw", raw);
    std::string v;
    bool forced;
    ASSERT_TRUE(db.get("raw", v, forced));
    EXPECT_EQ(v, raw);
}

TEST_F(ConfigDbTest, OpenFailures)
{
    // A valid SQLite file without the params table: a read-only open cannot add the table, so it
    // has to fail.
    std::string noTable = dir / "empty.dat";
    synctest::sqliteCli(noTable, "CREATE TABLE other (x);");
    try {
        Sync::ConfigStoreDB db(noTable, Sync::ConfigStoreDB::READ_ONLY);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Read-only config DB has incomplete schema");
    }
    std::string garbage = dir / "garbage.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the open below.
    std::ofstream(garbage)
        << "this is not a database, just some text that is long enough to look like a header";
    ostreltest::LogCapture log("zosync:config");
    EXPECT_THROW(Sync::ConfigStoreDB(garbage, Sync::ConfigStoreDB::READ_ONLY),
                 sqlitexx::sqlite_error);
    EXPECT_TRUE(log.hasLineStartingWith("Unable to open config db " + garbage + ": "));
    EXPECT_THROW(Sync::ConfigStoreDB(dir / "missing.dat", Sync::ConfigStoreDB::READ_ONLY),
                 sqlitexx::sqlite_error);
    // A read-only open must not leave a new, empty database behind.
    EXPECT_FALSE(fileExists(dir / "missing.dat"));
}

TEST_F(ConfigDbTest, AutoDeleteRemovesTheFileAndItsSideFiles)
{
    std::string path = serverFile("server.dat", "");
    {
        Sync::ConfigStoreDB db(path,
                               Sync::ConfigStoreDB::READ_ONLY | Sync::ConfigStoreDB::AUTO_DELETE);
        // The side files are written after the open, so SQLite does not meet them while opening;
        // they are there for the destructor to clear.
        std::ofstream(path + "-journal") << "stale";
        std::ofstream(path + "-wal") << "stale";
    }
    // An empty folder means that the database, its journal and its write-ahead log are all gone.
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>());

    std::string kept = dir / "config.dat";
    {
        // Without AUTO_DELETE the same destructor has to leave the file in place.
        Sync::ConfigStoreDB db(kept, 0);
    }
    EXPECT_TRUE(fileExists(kept));
}

// Adds a store to the fixture. As members of the derived class are destroyed first, the store can
// still delete its download copy while the temporary folders exist.
class ConfigStoreTest : public ConfigDbTest
{
protected:
    Sync::ConfigStore::ptr store = Sync::ConfigStore::create();
    std::string local = dir / "config.dat";

    // Builds a server database, takes its bytes and deletes it before passing them on. The store
    // thus gets only a stream, as from a download, and the copy left in the temporary folder is
    // its own.
    void loadServer(const std::string &rows)
    {
        std::string path = serverFile("download.bin", rows);
        std::string bytes = readFile(path);
        ::unlink(path.c_str());
        store->loadServerConfig(body(bytes));
    }
    // Returns the found flag and the value as one pair for comparison. The start values "junk" and
    // true expose a lookup that leaves its outputs untouched.
    std::pair<bool, std::string> get(const std::string &name, bool *forcedOut = nullptr)
    {
        std::string v = "junk";
        bool forced = true;
        bool found = store->get(name, v, forced);
        if (forcedOut)
            *forcedOut = forced;
        return {found, v};
    }
};

TEST_F(ConfigStoreTest, PrecedenceForcedThenLocalThenServer)
{
    store->openLocal(local);
    loadServer("INSERT INTO params VALUES ('plain', 'server', 0);\n"
               "INSERT INTO params VALUES ('forced', 'boss', 1);\n");
    bool forced = true;
    EXPECT_EQ(get("plain", &forced), std::make_pair(true, std::string("server")));
    EXPECT_FALSE(forced);
    store->set("plain", "mine");
    EXPECT_EQ(get("plain"), std::make_pair(true, std::string("mine")));
    store->remove("plain");
    // With the local row gone the server's value shows again, so set had only covered it.
    EXPECT_EQ(get("plain"), std::make_pair(true, std::string("server")));

    // A local row of a forced name (written before the server forced it) loses.
    synctest::sqliteCli(local, "INSERT INTO params VALUES ('forced', 'local', 0);");
    EXPECT_EQ(get("forced", &forced), std::make_pair(true, std::string("boss")));
    EXPECT_TRUE(forced);
    // Setting a forced name to the value it already has is accepted but writes nothing, which is
    // why the old local row is still there below.
    EXPECT_NO_THROW(store->set("forced", "boss"));
    EXPECT_EQ(synctest::sqliteCli(local, "SELECT value FROM params WHERE name='forced';"),
              "local\n");
    try {
        store->set("forced", "other");
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Can't change forced parameter");
    }
    EXPECT_EQ(get("nothing"), std::make_pair(false, std::string()));
}

// Without an open local database there is nowhere to write, so set and remove throw, while reads
// still work: they find nothing at first and then the server's value.
TEST_F(ConfigStoreTest, WithoutLocalCopy)
{
    try {
        store->set("a", "b");
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "No local db is open");
    }
    EXPECT_THROW(store->remove("a"), std::runtime_error);
    EXPECT_EQ(get("a"), std::make_pair(false, std::string()));
    loadServer("INSERT INTO params VALUES ('a', 'srv', 0);");
    EXPECT_EQ(get("a"), std::make_pair(true, std::string("srv")));
}

TEST_F(ConfigStoreTest, SecureParametersAreEnciphered)
{
    store->openLocal(local);
    store->set("secure.x", "abc");
    // The enciphered value is arbitrary bytes, so it is read as hex digits to pass through the
    // program's text output unharmed.
    std::string hex =
        synctest::sqliteCli(local, "SELECT hex(value) FROM params WHERE name='secure.x';");
    // Cuts off the newline that ends the program's output before turning the digits back into
    // bytes.
    std::string stored = Ostrel::dataFromHexstring(hex.substr(0, hex.size() - 1));
    EXPECT_NE(stored, "abc");
    // The three bytes of "abc" take up 16 once enciphered.
    EXPECT_EQ(stored.size(), 16u);
    // Deciphers the raw row with the configured settings and without the store, so a matching
    // mistake in its set and get could not hide.
    EXPECT_EQ(Sync::decrypt(stored, Ostrel::Config::lookup("configstore.secureiv")->toString(),
                            Ostrel::Config::lookup("configstore.securekey")->toString(),
                            Ostrel::Config::lookup("configstore.securecheck")->toString()),
              "abc");
    EXPECT_EQ(get("secure.x"), std::make_pair(true, std::string("abc")));

    // These just miss the rule that a secure name starts with "secure" in lower case: one is too
    // short, one has a capital, one has the word further in. They are stored as plain text.
    for (const char *name : {"secur", "Secure.y", "xsecure"}) {
        store->set(name, "plain");
        EXPECT_EQ(synctest::sqliteCli(local, std::string("SELECT value FROM params WHERE name='") +
                                                 name + "';"),
                  "plain\n")
            << name;
    }
    // The bare word is enough; no dot or further text has to follow.
    EXPECT_TRUE(Sync::ConfigStore::isSecureParam("secure"));
    EXPECT_FALSE(Sync::ConfigStore::isSecureParam("secur"));
}

// The replacement is 16 bytes, as long as the real value, so it is not the length that gives it
// away. The store reports the parameter as missing and logs the reason instead of handing out
// garbage.
TEST_F(ConfigStoreTest, AlteredSecureValueIsNotReturned)
{
    store->openLocal(local);
    store->set("secure.x", "abc");
    synctest::sqliteCli(
        local,
        "UPDATE params SET value = X'00112233445566778899aabbccddeeff' WHERE name='secure.x';");
    ostreltest::LogCapture log("zosync:config");
    EXPECT_EQ(get("secure.x"), std::make_pair(false, std::string()));
    EXPECT_TRUE(log.hasLineStartingWith("Error decrypting parameter secure.x"));
}

TEST_F(ConfigStoreTest, ForcedSecureServerValues)
{
    store->openLocal(local);
    // Hex digits allow the enciphered bytes to be written as an SQL blob literal.
    std::string hex = Ostrel::hexstringFromData(secure("s3cret"));
    loadServer("INSERT INTO params VALUES ('secure.pw', X'" + hex +
               "', 1);\n"
               "INSERT INTO params VALUES ('secure.bad', X'0011223344556677', 1);\n");
    bool forced = false;
    EXPECT_EQ(get("secure.pw", &forced), std::make_pair(true, std::string("s3cret")));
    EXPECT_TRUE(forced);
    // Compared with the deciphered value: the same plain text is accepted and another one is
    // refused.
    EXPECT_NO_THROW(store->set("secure.pw", "s3cret"));
    EXPECT_THROW(store->set("secure.pw", "other"), std::runtime_error);
    ostreltest::LogCapture log("zosync:config");
    // The server's value cannot be deciphered, so there is nothing to compare with. The call
    // neither throws nor stores a row; it only logs.
    EXPECT_NO_THROW(store->set("secure.bad", "x"));
    EXPECT_TRUE(log.hasLineStartingWith("Error decrypting parameter secure.bad"));
    // None of the three set calls above may have left a local row.
    EXPECT_EQ(synctest::sqliteCli(local, "SELECT count(*) FROM params;"), "0\n");
}

TEST_F(ConfigStoreTest, UnusableDownloadsKeepThePreviousCopyAndLeaveNoFile)
{
    store->openLocal(local);
    loadServer("INSERT INTO params VALUES ('a', 'first', 0);");
    ASSERT_EQ(listDir(tmp.path()).size(), 1u);
    // The name is kept to tell later whether this very file survived or was replaced.
    std::string first = *listDir(tmp.path()).begin();
    EXPECT_EQ(first.substr(0, 3), "kiv");

    ostreltest::LogCapture log("zosync:config");
    // The first bad download is no database, the second is a valid one without the params table.
    // Both are logged and dropped without an exception.
    store->loadServerConfig(body("plain text, no database at all"));
    EXPECT_TRUE(log.hasLineStartingWith("Error loading Config as sqlitedb "));
    std::string noParams = dir / "noparams.bin";
    synctest::sqliteCli(noParams, "CREATE TABLE other (x);");
    store->loadServerConfig(body(readFile(noParams)));
    ::unlink(noParams.c_str());
    EXPECT_EQ(log.count("Error loading Config as sqlitedb "), 2u);
    // Exactly the first file is left, so both rejected downloads were removed and the copy in use
    // was not.
    EXPECT_EQ(listDir(tmp.path()), std::set<std::string>{first});
    EXPECT_EQ(get("a"), std::make_pair(true, std::string("first")));

    // A good download replaces the copy and deletes the previous file.
    loadServer("INSERT INTO params VALUES ('a', 'second', 0);");
    EXPECT_EQ(get("a"), std::make_pair(true, std::string("second")));
    EXPECT_EQ(listDir(tmp.path()).size(), 1u);
    // A single file with another name: the new copy is in place and the old one is deleted.
    EXPECT_EQ(listDir(tmp.path()).count(first), 0u);

    // The store's end deletes the last copy.
    store.reset();
    EXPECT_TRUE(listDir(tmp.path()).empty());
}

// A stream that breaks off is treated differently from unusable data: the exception reaches the
// caller. The partly written file still has to go.
TEST_F(ConfigStoreTest, FailedDownloadLeavesNoPartialFile)
{
    // Both read overloads throw, so the test does not depend on which one the store uses.
    struct Broken : Ostrel::MemoryStream
    {
        size_t read(void *, size_t) override { throw std::runtime_error("connection reset"); }
        size_t read(Ostrel::Buffer &, size_t) override
        {
            throw std::runtime_error("connection reset");
        }
    };
    EXPECT_THROW(store->loadServerConfig(boost::shared_ptr<Ostrel::Stream>(new Broken)),
                 std::runtime_error);
    EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST_F(ConfigStoreTest, OpenLocalFailureKeepsThePreviousCopy)
{
    store->openLocal(local);
    store->set("k", "v");
    // SQLite does not create missing folders, so this open fails. The store must not let go of its
    // working database before the new one is open, or the get below would find nothing.
    EXPECT_THROW(store->openLocal(dir / "no/such/dir/config.dat"), sqlitexx::sqlite_error);
    EXPECT_EQ(get("k"), std::make_pair(true, std::string("v")));
}

// A config.dat that is no database, or whose pages are damaged, is replaced by an empty one with
// a WARN line, together with any stale side file; the store then works as on a first start. The
// replaced file passes the integrity check (TearDown).
TEST_F(ConfigStoreTest, DamagedLocalFileIsReplaced)
{
    // A real config.dat with enough rows to fill pages beyond the first, then its second page
    // (the table's root) overwritten with junk.
    auto damagedPages = [&] {
        {
            // Closed at the end of this block, so that the raw bytes are read and overwritten with
            // no connection open.
            Sync::ConfigStoreDB db(local, 0);
            for (int i = 0; i < 200; ++i)
                db.set("name" + std::to_string(i), std::string(100, 'v'));
        }
        std::string bytes = readFile(local);
        // The 200 values alone make 20000 bytes, more than the 12288 of three pages, so the range
        // overwritten below lies inside the file.
        EXPECT_GE(bytes.size(), 3u * 4096);
        // Bytes 4096 to 8191 are the second page. The first page with the file header stays
        // intact, so the damage cannot be seen from the header alone.
        std::fill(bytes.begin() + 4096, bytes.begin() + 2 * 4096, '\xa5');
        std::ofstream(local, std::ios::binary | std::ios::trunc) << bytes;
    };
    struct Case
    {
        const char *what;
        std::function<void()> make;
    };
    // From coarse to subtle: no database at all, a header with the wrong format number, and a
    // proper header over a broken table.
    const Case cases[] = {
        {"text", [&] { std::ofstream(local) << std::string(200, 'x'); }},
        {"a header that is not SQLite's",
         [&] { std::ofstream(local) << "SQLite format 2\0" << std::string(4080, '\0'); }},
        {"damaged pages", damagedPages},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(local.c_str());
        c.make();
        // Planted after make, because the damaged pages case first opens a healthy database under
        // this name and must not find a stale journal beside it.
        std::ofstream(local + "-journal") << "stale journal";
        // A new store for each case, so nothing from the case before can answer the lookups.
        Sync::ConfigStore::ptr fresh = Sync::ConfigStore::create();
        ostreltest::LogCapture log("zosync:config");
        ASSERT_NO_THROW(fresh->openLocal(local));
        EXPECT_EQ(1u, log.count("replaced damaged config db " + local + " ("));
        EXPECT_FALSE(fileExists(local + "-journal"));
        std::string value;
        bool forced = true;
        // name1 was a row of the damaged pages case; the replacement starts empty and rescues no
        // rows.
        EXPECT_FALSE(fresh->get("name1", value, forced));
        fresh->set("k", "v");
        EXPECT_TRUE(fresh->get("k", value, forced));
        EXPECT_EQ("v", value);
        EXPECT_EQ("ok\n", synctest::integrityCheck(local));
    }
    // A sound file is kept as it is, without the line.
    ostreltest::LogCapture log("zosync:config");
    // Opens the file the last case left behind, which holds k. Finding it again with no log line
    // proves that a sound file is not replaced.
    Sync::ConfigStore::ptr again = Sync::ConfigStore::create();
    again->openLocal(local);
    std::string value;
    bool forced = false;
    EXPECT_TRUE(again->get("k", value, forced));
    EXPECT_EQ(0u, log.count("replaced damaged config db"));
}

// A damaged config.dat that cannot be deleted stays, with an ERROR line and the error thrown; the
// store keeps its previous copy.
TEST_F(ConfigStoreTest, DamagedFileThatCannotBeDeletedIsAnError)
{
    store->openLocal(local);
    store->set("k", "v");
    // A folder of its own keeps the damaged file out of the check in TearDown, which looks only at
    // names directly in the two temporary folders.
    std::string sub = dir / "sub";
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0755));
    std::string damaged = sub + "/config.dat";
    std::ofstream(damaged) << std::string(200, 'x');
    // A side file that is a non-empty folder cannot be removed (the shared-memory file, which
    // SQLite looks at only in write-ahead mode).
    ASSERT_EQ(0, ::mkdir((damaged + "-shm").c_str(), 0755));
    // The inner folder makes the side folder non-empty, so that deleting it fails.
    ASSERT_EQ(0, ::mkdir((damaged + "-shm/x").c_str(), 0755));
    ostreltest::LogCapture log("zosync:config");
    // The error from the failed deletion reaches the caller, not the SQLite error that showed the
    // damage.
    EXPECT_THROW(store->openLocal(damaged), Ostrel::NativeException);
    EXPECT_EQ(1u, log.count("failed to delete config db at " + damaged + "-shm: "));
    EXPECT_EQ(1u, log.count("; config db was not replaced"));
    // The main file has to stay, byte for byte, when its side files cannot all be removed.
    EXPECT_EQ(std::string(200, 'x'), readFile(damaged));
    EXPECT_EQ(get("k"), std::make_pair(true, std::string("v")));
    ::rmdir((damaged + "-shm/x").c_str());
    ::rmdir((damaged + "-shm").c_str());
    ::unlink(damaged.c_str());
    ::rmdir(sub.c_str());
}

TEST_F(ConfigStoreTest, CallsFromSeveralThreads)
{
    store->openLocal(local);
    loadServer("INSERT INTO params VALUES ('shared', 'server', 0);");
    // The threads only count mismatches; the verdict is given after they are joined.
    std::atomic<int> bad(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread cycles through ten names of its own, such as t2.7 for thread 2 at i
                // = 37. No other thread writes them, so the value read back must be the one just
                // set.
                std::string name = "t" + std::to_string(t) + "." + std::to_string(i % 10);
                store->set(name, std::to_string(i));
                std::string v;
                bool forced;
                if (!store->get(name, v, forced) || v != std::to_string(i))
                    ++bad;
                // Reads the server's copy at the same time, so both databases are in use from four
                // threads.
                if (!store->get("shared", v, forced) || v != "server")
                    ++bad;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Four threads with ten names each make 40 rows, although 800 values were written.
    EXPECT_EQ(synctest::sqliteCli(local, "SELECT count(*) FROM params;"), "40\n");
}

// The cipher settings of secure parameters are key material: secret and local, so neither a
// listing nor a document of the service reaches them.
TEST(ConfigStoreSettings, SecureCipherSettingsAreSecretAndLocal)
{
    for (const char *name :
         {"configstore.securekey", "configstore.secureiv", "configstore.securecheck"}) {
        SCOPED_TRACE(name);
        Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(name);
        ASSERT_TRUE(var);
        EXPECT_TRUE(var->isSecret());
        EXPECT_TRUE(var->isLocal());
        EXPECT_EQ("(secret)", var->displayText());
        const std::string before = var->toString();
        // A value from the service is refused with its own result code, and the comparison below
        // shows that the setting did not change.
        EXPECT_EQ(Ostrel::Config::SERVICE_SET_LOCAL_ONLY,
                  Ostrel::Config::setFromService(name, "12345678", "a test"));
        EXPECT_EQ(before, var->toString());
    }
}

TEST(QuotaWarning, Thresholds)
{
    const std::uint64_t GiB = 1ull << 30;
    // More than 90 percent used is not enough for a warning: 95 of 100 GiB leaves 5 GiB and stays
    // quiet, while 99.7 leaves about 0.3 and warns. A quota of 0 does not warn.
    struct Case
    {
        // In the table usedBytes is the sum of used and server, for example 60 and 40 GiB giving
        // 100.
        std::uint64_t quota, used, server, usedBytes;
        bool warn;
    } cases[] = {
        {100 * GiB, 95 * GiB, 0, 95 * GiB, false},
        {100 * GiB, 99 * GiB + GiB * 7 / 10, 0, 99 * GiB + GiB * 7 / 10, true},
        {0, 5, 5, 10, false},
        {100 * GiB, 90 * GiB, 0, 90 * GiB, false},  // 90 is not above 90
        {100 * GiB, 60 * GiB, 40 * GiB, 100 * GiB, true},  // the two figures add up; nothing left
        {100 * GiB, 200 * GiB, 0, 200 * GiB, false},  // over the quota: the difference wraps
    };
    for (const Case &c : cases) {
        Sync::QuotaInfo q;
        q.total = c.quota;
        q.used = c.used;
        q.otherUsed = c.server;
        EXPECT_EQ(Sync::ConfigStore::isQuotaWarning(q, c.usedBytes), c.warn) << c.used;
    }
}

}  // namespace
