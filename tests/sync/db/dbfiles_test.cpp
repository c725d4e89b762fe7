// The files of the engine's three databases (state.dat, metrics.dat, config.dat): whatever stands
// at a database's name that is no regular file is moved aside with its side files and a new
// database is made, and every database file is private to the user.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/log_capture_util.h"
#include "sync/db/configstore.h"
#include "sync/db/dbfiles.h"
#include "sync/db/metrics.h"
#include "sync/db/sqlite_snapshot.h"
#include "sync/db_util.h"
#include "sync/no_permission_override.h"
#include "peers/files.h"

namespace {

using kivotest::readFile;

// One of the engine's databases: how it is opened and written once, and where it logs.
struct Database
{
    const char *name;  // the file name the engine gives it
    const char *logger;
    const char *what;  // as the log lines name it
    bool writeAhead;  // keeps a -wal and a -shm file while open
    std::function<std::shared_ptr<void>(const std::string &)> open;
};

const Database kDatabases[] = {
    {"state.dat", "zosync:snapshot", "snapshot db", true,
     [](const std::string &path) {
         auto snapshot = std::make_shared<Sync::SQLiteSnapshot>(path, "ada", nullptr);
         snapshot->setDataCenterSite("eu1");
         return std::shared_ptr<void>(snapshot);
     }},
    {"metrics.dat", "zosync:metrics", "metrics db", true,
     [](const std::string &path) {
         auto metrics = std::make_shared<Sync::Metrics>(path, Sync::SoftwareVersion(4, 2, 0, 117),
                                                        "host", -1,
                                                        boost::shared_ptr<Sync::Snapshot>(), true);
         Sync::Metrics::FileMetrics record;
         record.filename = "/s/f";
         record.timestamp = 1000;
         metrics->addFileRecord(record, true);
         return std::shared_ptr<void>(metrics);
     }},
    {"config.dat", "zosync:config", "config db", false,
     [](const std::string &path) {
         Sync::ConfigStore::ptr store = Sync::ConfigStore::create();
         store->openLocal(path);
         store->set("probe", "1");
         return std::shared_ptr<void>(std::make_shared<Sync::ConfigStore::ptr>(store));
     }},
};

struct stat statOf(const std::string &path)
{
    struct stat st{};
    st.st_mode = 0;
    ::lstat(path.c_str(), &st);
    return st;
}

unsigned modeOf(const std::string &path)
{
    return statOf(path).st_mode & 07777;
}

bool present(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// What may stand at a database's name in place of the database.
struct Form
{
    const char *what;
    const char *kind;  // as the WARN line names it
    std::function<void(const std::string &)> make;
};

const Form kForms[] = {
    {"a folder holding a file", "a folder",
     [](const std::string &path) {
         ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
         std::ofstream(path + "/keep.txt") << "the user's";
     }},
    {"an empty folder", "a folder",
     [](const std::string &path) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0755)); }},
    {"a FIFO", "a FIFO", [](const std::string &path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644)); }},
    {"a link to /dev/null", "a link to a device",
     [](const std::string &path) { ASSERT_EQ(0, ::symlink("/dev/null", path.c_str())); }},
    {"a link to a folder", "a link to a folder",
     [](const std::string &path) { ASSERT_EQ(0, ::symlink("/", path.c_str())); }},
    {"a link to nothing", "a link to nothing",
     [](const std::string &path) {
         ASSERT_EQ(0, ::symlink((path + ".nowhere").c_str(), path.c_str()));
     }},
};

// Each database, with each form at its name and a stale journal beside it, opens as a new empty
// database; the form and the journal are moved aside together (a folder with what it holds), with
// one WARN line; the same form a second time goes to the next free name.
TEST(DatabaseFiles, WhatIsNoRegularFileIsMovedAsideAndTheDatabaseMadeAnew)
{
    for (const Database &db : kDatabases) {
        for (const Form &form : kForms) {
            SCOPED_TRACE(std::string(db.name) + " as " + form.what);
            synctest::TempDir dir;
            const std::string path = dir / db.name;
            for (const char *aside : {".aside", ".aside-2"}) {
                SCOPED_TRACE(aside);
                std::shared_ptr<void> open;
                form.make(path);
                std::ofstream(path + "-journal") << "stale journal";
                ostreltest::LogCapture log(db.logger);
                ASSERT_NO_THROW(open = db.open(path));
                EXPECT_EQ(1u, log.count("moved " + std::string(db.what) + " at " + path +
                                        " aside to " + path + aside + " (" + form.kind +
                                        "); making a new one"))
                    << log.all();
                EXPECT_TRUE(S_ISREG(statOf(path).st_mode));
                open.reset();
                EXPECT_EQ("ok\n", synctest::integrityCheck(path));
                // A link is moved as itself, never through to what it names.
                EXPECT_EQ(std::string(form.kind).find("a link") == 0,
                          S_ISLNK(statOf(path + aside).st_mode));
                EXPECT_EQ("stale journal", readFile(path + aside + "-journal"));
                if (std::string(form.what) == "a folder holding a file") {
                    EXPECT_EQ("the user's", readFile(path + aside + "/keep.txt"));
                }
                ASSERT_EQ(0, ::unlink(path.c_str()));
            }
        }
    }
}

// A whole database that cannot be read here (another owner's with mode 0600, or one of mode 000)
// would be lost with the state of every synced file, or the unreported records, if it were
// replaced: it is moved aside as it is, with a WARN naming where, and a new one is made.
TEST(DatabaseFiles, ADatabaseThatCannotBeReadIsMovedAsideNeverDeleted)
{
    const struct
    {
        const char *what;
        uid_t owner;
        mode_t mode;
    } forms[] = {{"another owner's, mode 0600", 65534, 0600}, {"of mode 000", ::geteuid(), 0}};
    for (const Database &db : {kDatabases[0], kDatabases[1]}) {
        for (const auto &form : forms) {
            SCOPED_TRACE(std::string(db.name) + ", " + form.what);
            // Only root can give a file to another owner; an ordinary user tests the other form.
            if (form.owner != ::geteuid() && ::geteuid() != 0)
                continue;
            synctest::TempDir dir;
            const std::string path = dir / db.name;
            db.open(path).reset();
            const std::string original = readFile(path);
            ASSERT_FALSE(original.empty());
            const gid_t group = form.owner == ::geteuid() ? ::getegid() : form.owner;
            ASSERT_EQ(0, ::chown(path.c_str(), form.owner, group));
            ASSERT_EQ(0, ::chmod(path.c_str(), form.mode));
            ostreltest::LogCapture log(db.logger);
            {
                synctest::NoPermissionOverride plain;
                if (!plain.active())
                    GTEST_SKIP() << "the capabilities cannot be lowered here";
                ASSERT_NO_THROW(db.open(path).reset());
            }
            EXPECT_EQ(1u, log.count("moved " + std::string(db.what) + " at " + path + " aside to " +
                                    path + ".aside (could not be read: "))
                << log.all();
            EXPECT_EQ(1u, log.count("); making a new one")) << log.all();
            EXPECT_EQ(form.owner, statOf(path + ".aside").st_uid);
            // Readable again for the comparison (by its owner, or by root).
            ::chmod((path + ".aside").c_str(), 0600);
            const std::string aside = readFile(path + ".aside");
            EXPECT_TRUE(original == aside) << "the file moved aside holds " << aside.size()
                                           << " bytes, not the database's " << original.size();
            EXPECT_TRUE(S_ISREG(statOf(path).st_mode));
            EXPECT_EQ(::geteuid(), statOf(path).st_uid);
            EXPECT_EQ("ok\n", synctest::integrityCheck(path));
        }
    }
}

// A link to a database kept elsewhere is the user's choice: opened through, not moved.
TEST(DatabaseFiles, ALinkToARegularDatabaseIsKept)
{
    for (const Database &db : kDatabases) {
        SCOPED_TRACE(db.name);
        synctest::TempDir dir;
        const std::string real = dir / "elsewhere.dat";
        const std::string path = dir / db.name;
        db.open(real).reset();
        ASSERT_EQ(0, ::symlink(real.c_str(), path.c_str()));
        ostreltest::LogCapture log(db.logger);
        ASSERT_NO_THROW(db.open(path).reset());
        EXPECT_EQ(0u, log.count("aside"));
        EXPECT_TRUE(S_ISLNK(statOf(path).st_mode));
        EXPECT_FALSE(present(path + ".aside"));
    }
}

// A new database and the side files SQLite keeps beside it are 0600 whatever the umask lets
// through; an existing one of wider mode is tightened when opened, with a log line.
TEST(DatabaseFiles, DatabasesAndTheirSideFilesArePrivate)
{
    for (const Database &db : kDatabases) {
        SCOPED_TRACE(db.name);
        synctest::TempDir dir;
        const std::string path = dir / db.name;
        {
            std::shared_ptr<void> open = db.open(path);
            EXPECT_EQ(0600u, modeOf(path));
            if (db.writeAhead) {
                ASSERT_TRUE(present(path + "-wal"));
                ASSERT_TRUE(present(path + "-shm"));
                EXPECT_EQ(0600u, modeOf(path + "-wal"));
                EXPECT_EQ(0600u, modeOf(path + "-shm"));
            }
        }
        ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
        std::ofstream(path + "-journal").flush();
        ASSERT_EQ(0, ::chmod((path + "-journal").c_str(), 0666));
        ostreltest::LogCapture log("zosync:engine");
        {
            std::shared_ptr<void> open = db.open(path);
            EXPECT_EQ(0600u, modeOf(path));
            if (present(path + "-journal")) {
                EXPECT_EQ(0600u, modeOf(path + "-journal"));
            }
        }
        EXPECT_EQ(1u, log.count("Tightened the mode of " + path + " from 0644 to 0600"))
            << log.all();
        EXPECT_EQ(1u, log.count("Tightened the mode of " + path + "-journal from 0666 to 0600"));
    }
}

}  // namespace
