// The local change detector against a real snapshot over real folders.
#include "sync/local/local_change_detector.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <boost/make_shared.hpp>

#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/statistics.h"
#include "sync/local/file_quiesce.h"
#include "sync/local/local_scan_util.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"
#include "sync/transfer/transfer_job.h"
#include "sync/local/posted_notices.h"

using localtest::Reports;
using localtest::SyncTree;
using Sync::LocalChangeDetector;

namespace {

typedef std::vector<std::string> Lines;

// A failed ASSERT returns from this helper alone, not from the test that called it: the failure is
// recorded and the caller goes on with its next line. The non-throwing overload of remove_all is
// used, so an error arrives through ec instead of as an exception.
void removeAll(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    ASSERT_FALSE(ec) << ec.message();
}

// The send queue's listing as the detector reads it, without a queue.
class FakeUploads : public Sync::QueuedUploads
{
public:
    // The same full listing is handed out whatever directory is asked for, entries of deeper
    // folders included. The caller therefore has to pick out what belongs to the directory it is
    // comparing, and the queue test leans on that. Entries are added to the caller's containers,
    // and insert leaves a key that is already there untouched.
    void collect(const std::string &remoteDirectory,
                 std::map<std::string, std::int64_t, Sync::fs_less> &files,
                 std::set<std::string, Sync::fs_less> &directories) override
    {
        asked.push_back(remoteDirectory);
        for (const auto &f : queuedFiles)
            files.insert(f);
        directories.insert(queuedDirectories.begin(), queuedDirectories.end());
    }
    bool isActive(const std::string &remotePath) override { return active.count(remotePath) != 0; }

    std::map<std::string, std::int64_t> queuedFiles;
    std::set<std::string> queuedDirectories;
    std::set<std::string> active;
    std::vector<std::string> asked;
};

// Each test builds a real folder tree, records some state of it in the snapshot, changes the disk
// and compares the reports of a scan. The detector is declared last, so it is destroyed before the
// tree, the report sink and the log capture that it works with.
class DetectorTest : public ::testing::Test
{
protected:
    DetectorTest() : m_log("zosync:localscan", Ostrel::TRACE) { reset(false); }

    // Swaps in a new detector over the same snapshot, mapper and blacklist, so what a test has
    // recorded stays valid across the call. Reports collected earlier are kept as well; a test
    // that wants a clean list calls m_reports.clear() itself.
    void reset(bool verify, bool syncMode = true)
    {
        m_detector.reset(new LocalChangeDetector(m_reports.files(), m_reports.directories(),
                                                 LocalChangeDetector::ActivityCallback(),
                                                 m_tree.snapshot(), m_tree.mapper(),
                                                 m_tree.blacklist(), syncMode, verify));
    }
    // An empty name stands for the sync root. The scan is run on the calling thread, so without a
    // quiesce manager its reports can be read as soon as this returns.
    void scan(const std::string &relative = std::string(), bool recursive = true)
    {
        m_detector->scan(relative.empty() ? m_tree.root() : m_tree.path(relative), recursive);
    }
    std::string p(const std::string &relative) const { return m_tree.path(relative); }
    Lines reports() const { return m_reports.all(); }
    std::size_t logged(const std::string &text) const { return m_log.count(text); }
    // Sets access and modification time alike, to whole seconds, so the file's time equals the
    // time_t that a test puts in the snapshot. It must follow the last write to the file, since
    // writing moves the modification time again.
    void setMtime(const std::string &relative, std::time_t when)
    {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, p(relative).c_str(), times, 0));
    }

    SyncTree m_tree;
    Reports m_reports;
    ostreltest::LogCapture m_log;
    std::unique_ptr<LocalChangeDetector> m_detector;
};

TEST_F(DetectorTest, AnUnknownTreeIsReportedDirectoriesFirst)
{
    // With just the root recorded, everything below it is unknown to the snapshot and has to come
    // out as new.
    m_tree.recordDirectory("");
    m_tree.mkdir("new/b/c");
    m_tree.mkdir("new/a");
    m_tree.write("new/z.txt");
    m_tree.write("new/b/c/deep.txt");
    m_tree.write("new/a/x.txt");
    Ostrel::CountStatistic<std::uint64_t> *scans =
        Ostrel::registerStatistic("localscan.cnt", Ostrel::CountStatistic<std::uint64_t>());
    // The counter is compared as a difference, because scans of earlier tests in the same process
    // may already have raised it.
    std::uint64_t before = scans->get();
    scan();
    EXPECT_EQ(before + 1, scans->get());
    // The comparison is sensitive to order: within a new folder all directories come first, each
    // parent before its children, so a receiver can create new/b before new/b/c and both before
    // deep.txt.
    EXPECT_EQ(Lines({"+d " + p("new"), "+d " + p("new/a"), "+d " + p("new/b"),
                     "+d " + p("new/b/c"), "+f " + p("new/a/x.txt"), "+f " + p("new/b/c/deep.txt"),
                     "+f " + p("new/z.txt")}),
              reports());
    EXPECT_EQ(1u, logged("Starting scan of " + m_tree.root() + " recursive: 1"));
}

TEST_F(DetectorTest, ARecordedTreeThatDidNotChangeReportsNothing)
{
    m_tree.mkdir("a/b");
    m_tree.write("a/b/f", "data");
    m_tree.write("top", "t");
    m_tree.recordAll();
    scan();
    EXPECT_TRUE(reports().empty());
}

TEST_F(DetectorTest, AChangeIsSizeOrTime)
{
    // The shifts apply to the recorded values, not to the file. Each file has 5 bytes and the time
    // "when"; "other-size" is recorded with 5 + 3 = 8 bytes, "older-time" with when - 100. A
    // difference in either value alone is enough for a report.
    struct Case
    {
        const char *name;
        std::int64_t timeShift;
        std::int64_t sizeShift;
        bool reported;
    } cases[] = {
        {"same", 0, 0, false},
        {"older-time", -100, 0, true},
        {"other-size", 0, 3, true},
        {"both", -50, 1, true},
    };
    std::time_t when = std::time(nullptr) - 3600;
    m_tree.recordDirectory("");
    for (const Case &c : cases) {
        m_tree.write(c.name, "12345");
        setMtime(c.name, when);
        m_tree.recordFile(c.name, 5 + c.sizeShift, when + c.timeShift);
    }
    scan();
    for (const Case &c : cases)
        EXPECT_EQ(c.reported ? 1u : 0u, m_reports.count("+f " + p(c.name))) << c.name;
    // The loop looks for the expected names; the total of three also rules out reports of another
    // kind or for another path.
    EXPECT_EQ(3u, reports().size());
}

// The file differs from its record in size (6 bytes against 3) while the time is equal. The report
// must survive the quiet period instead of being dropped there because the time did not move.
TEST_F(DetectorTest, ASizeOnlyChangeIsNotTakenForATemporaryOneByTheQuiesceManager)
{
    Ostrel::ScopedConfigVarOverride interval("zosync.scanquiesce", "100");
    Ostrel::IOManager io(1, false);
    std::time_t when = std::time(nullptr) - 3600;
    m_tree.recordDirectory("");
    m_tree.write("grown", "123456");
    setMtime("grown", when);
    m_tree.recordFile("grown", 3, when);
    // The manager lives on this test's stack, so the shared pointer gets a deleter that does
    // nothing; the default one would delete a stack object.
    m_detector->attachQuiesceManager(boost::shared_ptr<Ostrel::TimerManager>(
        &io, [](Ostrel::TimerManager *) {}));
    localtest::onFiber(io, [&] { scan(); });
    EXPECT_TRUE(localtest::waitUntil([&] { return m_reports.size() == 1; }, 10000));
    // The detector belongs to the fixture and outlives io, so its pending work has to be finished
    // first. The join itself runs on a fiber of io, which is why io is stopped after it and not
    // before.
    localtest::onFiber(io, [&] { m_detector->join(); });
    io.stop();
    EXPECT_EQ(Lines({"+f " + p("grown")}), reports());
}

TEST_F(DetectorTest, DeletedFilesAndDirectories)
{
    m_tree.mkdir("gone/inner");
    m_tree.write("gone/inner/f1");
    m_tree.write("gone/f2");
    m_tree.write("kept");
    m_tree.write("lost");
    m_tree.recordAll();
    removeAll(p("gone"));
    ASSERT_EQ(0, ::unlink(p("lost").c_str()));
    scan();
    // The order counts here too: the root's own lost file first, then the missing folder from the
    // inside out, so that no directory is reported before what was recorded in it.
    Lines r = reports();
    // Contents before their directory.
    EXPECT_EQ(Lines({"-f " + p("lost"), "-f " + p("gone/inner/f1"), "-d " + p("gone/inner"),
                     "-f " + p("gone/f2"), "-d " + p("gone")}),
              r);
}

// The snapshot knows "thing" as a directory while the disk holds a file of that name. The scan
// reports the recorded contents as deleted but gives no "-d" for the directory, and the log line
// tells that the replacement is left to another mechanism.
TEST_F(DetectorTest, ADirectoryReplacedByAFileReportsItsContentsButNotItself)
{
    m_tree.mkdir("thing");
    m_tree.write("thing/inside");
    m_tree.recordAll();
    removeAll(p("thing"));
    m_tree.write("thing", "now a file");
    m_tree.recordDirectory("");
    scan("thing");
    EXPECT_EQ(Lines({"-f " + p("thing/inside")}), reports());
    EXPECT_EQ(1u, logged(p("thing") + " was directory, now it's file, we rely on directory "
                                      "replaced by file mechanism"));
}

TEST_F(DetectorTest, AFlatScanLooksOnlyAtTheDirectoryAndNewSubdirectories)
{
    m_tree.mkdir("known");
    m_tree.write("known/old");
    m_tree.recordAll();
    m_tree.write("known/unseen");  // below a known directory: not a flat scan's business
    m_tree.mkdir("fresh");
    m_tree.write("fresh/f");
    m_tree.write("top");
    scan("", false);
    // Although the scan is flat, "fresh" is entered, since the snapshot has nothing about it and
    // no other report would cover its file. "known" is recorded, so known/unseen stays out. The
    // files of the scanned directory come before the new folder.
    EXPECT_EQ(Lines({"+f " + p("top"), "+d " + p("fresh"), "+f " + p("fresh/f")}), reports());
}

TEST_F(DetectorTest, AMissingSyncFolderRaisesOneNotificationAndNoDeletions)
{
    m_tree.mkdir("a");
    m_tree.write("a/f");
    m_tree.recordAll();
    std::vector<std::string> notified;
    // The listener writes to a local vector by reference, so it has to be removed through its id
    // before the test ends; the centre is shared by the whole process.
    int id = Sync::NotificationCenter::instance().addListener(
        [&](const Sync::Notification &n, int) { notified.push_back(n.path); },
        Sync::Notification::ROOT_PATH_MODIFIED);
    removeAll(m_tree.root());
    scan();
    Sync::NotificationCenter::instance().removeListener(id);
    // A root that is gone is told as one notification carrying the root path. Reporting a/f and a
    // as deleted instead would carry the loss of the folder over to the remote side.
    EXPECT_EQ(Lines({m_tree.root()}), notified);
    EXPECT_TRUE(reports().empty());
}

TEST_F(DetectorTest, AMissingBackupRootReportsNothing)
{
    // The second argument turns sync mode off, which makes this the backup variant of the missing
    // root.
    reset(false, false);
    m_tree.write("f");
    m_tree.recordAll();
    removeAll(m_tree.root());
    scan();
    EXPECT_TRUE(reports().empty());
}

TEST_F(DetectorTest, ARootReplacedByAnotherFolderReportsNoDeletions)
{
    m_tree.mkdir("a");
    m_tree.write("a/f");
    m_tree.write("g");
    m_tree.recordAll();
    // Notes which folder the root is while the original is still in place; the scan below compares
    // against that.
    m_detector->recordRoots();
    std::string aside = m_tree.root() + ".old";
    // The old root is moved aside and not deleted. While it exists its inode number cannot be
    // given to the new directory, so the two are sure to be told apart.
    ASSERT_EQ(0, ::rename(m_tree.root().c_str(), aside.c_str()));
    ASSERT_EQ(0, ::mkdir(m_tree.root().c_str(), 0755));
    scan();
    removeAll(aside);
    EXPECT_TRUE(reports().empty());
    EXPECT_GE(logged("no longer the folder it was"), 1u);
}

TEST_F(DetectorTest, AnUnreadableDirectoryReportsNoDeletions)
{
    m_tree.mkdir("locked/sub");
    m_tree.write("locked/f");
    m_tree.write("locked/sub/g");
    m_tree.recordAll();
    ASSERT_EQ(0, ::chmod(p("locked").c_str(), 0));
    {
        // A process with root's rights reads a directory of mode 0 all the same, so the override
        // is given up for this block. It ends before the mode is put back.
        localtest::NoPermissionOverride plain;
        // The mode is restored before skipping as well, so that the tree can be removed
        // afterwards.
        if (!plain.active()) {
            ::chmod(p("locked").c_str(), 0755);
            GTEST_SKIP() << "cannot give up the permission override";
        }
        scan();
    }
    ASSERT_EQ(0, ::chmod(p("locked").c_str(), 0755));
    EXPECT_TRUE(reports().empty());
    // An incomplete listing is no proof that a name is gone, so nothing recorded below "locked" is
    // reported. The deletion of locked/f is reported by the next scan, once the folder can be read
    // in full.
    EXPECT_EQ(1u, logged("Could not read all of " + p("locked")));
    // Readable again, it is compared as usual.
    ASSERT_EQ(0, ::unlink(p("locked/f").c_str()));
    scan();
    EXPECT_EQ(Lines({"-f " + p("locked/f")}), reports());
}

TEST_F(DetectorTest, AnUnmountedRootReportsNoDeletions)
{
    // The sync folder is a tmpfs mounted in a mount namespace of a thread of its own; the scans
    // run on that thread.
    std::string skip;
    Lines before, after;
    // On Linux, unshare(CLONE_NEWNS) moves just the calling thread to a new mount namespace, so
    // the rest of the process does not see the tmpfs.
    std::thread t([&] {
        // The mounts are made private after the split, since a shared mount would pass the changes
        // below back to the original namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            // GTEST_SKIP returns from the function it stands in, which here would be the lambda.
            // The reason is carried out in a string and acted on after the join.
            skip = std::string("no mount namespace here: ") + std::strerror(errno);
            return;
        }
        if (::mount("tmpfs", m_tree.root().c_str(), "tmpfs", 0, "size=1m") != 0) {
            skip = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        // The sync folder is set (the detector made) while the tmpfs is there.
        reset(false);
        m_tree.mkdir("docs");
        m_tree.write("docs/a");
        m_tree.write("b");
        m_tree.recordAll();
        scan();
        before = reports();
        // Unmounting uncovers the plain directory underneath: the path still exists and is empty,
        // so the missing-root check alone would not notice that docs/a and b are out of reach.
        EXPECT_EQ(0, ::umount2(m_tree.root().c_str(), 0)) << std::strerror(errno);
        scan();
        after = reports();
        // Mounted again but empty: an empty mount point is no evidence either.
        EXPECT_EQ(0, ::mount("tmpfs", m_tree.root().c_str(), "tmpfs", 0, "size=1m"));
        // A new detector is made while the empty tmpfs is mounted, so that mount counts as its
        // proper root and the comparison of folders finds no difference. What holds back the
        // deletions of docs/a and b is then the check for an empty mount point.
        reset(false);
        scan();
        ::umount2(m_tree.root().c_str(), MNT_DETACH);
    });
    // The strings and lists written by the thread may be read from here on, not earlier.
    t.join();
    if (!skip.empty())
        GTEST_SKIP() << skip;
    EXPECT_TRUE(before.empty());
    EXPECT_TRUE(after.empty());
    EXPECT_TRUE(reports().empty());
    EXPECT_GE(logged("no longer the folder it was"), 1u);
    EXPECT_GE(logged("its root is an empty mount point"), 1u);
}

TEST_F(DetectorTest, LetterCase)
{
    std::time_t when = std::time(nullptr) - 3600;
    struct Case
    {
        const char *name;
        Lines recorded;  // names recorded with size 1 and the common time
        Lines local;     // names made with one byte and the common time
        Lines expected;  // reports, relative
    } cases[] = {
        // A case-only rename: the local name stands for the recorded one.
        {"renamed", {"a.txt"}, {"A.txt"}, {}},
        // Two local names: the recorded one is compared, the other skipped.
        {"both-local", {"a.txt"}, {"A.txt", "a.txt"}, {}},
        // Nothing recorded: the first in order is new, the second skipped.
        {"both-new", {}, {"b.txt", "B.txt"}, {"+f B.txt"}},
        // Two recorded, one local: the other is not deleted through it.
        {"both-recorded", {"c.txt", "C.txt"}, {"C.txt"}, {}},
        // Recorded gone entirely: deleted as usual.
        {"gone", {"d.txt"}, {}, {"-f d.txt"}},
    };
    // Every case has a folder of its own and is scanned flat, so records and files of earlier
    // cases do not show up in later ones.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_tree.mkdir(c.name);
        m_tree.recordDirectory("");
        m_tree.recordDirectory(c.name);
        for (const std::string &r : c.recorded)
            m_tree.recordFile(std::string(c.name) + "/" + r, 1, when);
        for (const std::string &l : c.local) {
            m_tree.write(std::string(c.name) + "/" + l, "1");
            setMtime(std::string(c.name) + "/" + l, when);
        }
        m_reports.clear();
        scan(c.name, false);
        Lines expected;
        // The first three characters are the report's kind: "+f B.txt" in case "both-new" becomes
        // "+f " followed by the full path of both-new/B.txt. That name wins over b.txt because
        // capitals sort before small letters in byte order.
        for (const std::string &e : c.expected)
            expected.push_back(e.substr(0, 3) + p(std::string(c.name) + "/" + e.substr(3)));
        EXPECT_EQ(expected, reports());
    }
    EXPECT_EQ(1u, logged("Skipping " + p("both-local/A.txt") +
                         ": its name differs only in letter case from " + p("both-local/a.txt")));
    EXPECT_EQ(1u, logged("Skipping " + p("both-new/b.txt")));
}

// A name skipped for its letter case is a file that stays off the service: the user is told once
// per name (UPLOAD_ERROR, "Illegal Path"), the log says so at each scan, and neither file is
// reported deleted or changed for the other.
TEST_F(DetectorTest, ASkippedCaseVariantIsReportedOncePerName)
{
    localtest::PostedNotices posted(Sync::Notification::UPLOAD_ERROR);
    std::time_t when = std::time(nullptr) - 3600;
    m_tree.recordDirectory("");
    m_tree.mkdir("known");
    m_tree.recordDirectory("known");
    // The record matches known/a.txt in size and time, so that file is unchanged and A.txt is the
    // odd one. With no record, as in "fresh", the first name in order is taken.
    m_tree.recordFile("known/a.txt", 1, when);
    for (const char *name : {"known/a.txt", "known/A.txt"}) {
        m_tree.write(name, "1");
        setMtime(name, when);
    }
    // A folder new to the snapshot holds a pair too.
    m_tree.mkdir("fresh");
    m_tree.write("fresh/x.txt", "lower");
    m_tree.write("fresh/X.txt", "upper");
    // Nothing is recorded between the rounds, so "fresh" is reported as new both times. The notice
    // to the user must still not be repeated.
    for (int round = 0; round < 2; ++round) {
        m_reports.clear();
        scan();
        EXPECT_EQ(Lines({"+d " + p("fresh"), "+f " + p("fresh/X.txt")}), reports()) << round;
    }
    typedef std::set<localtest::PostedNotices::Notice> Notices;
    const Notices expected{{Sync::TransferErrors::ILLEGAL_PATH, p("known/A.txt")},
                           {Sync::TransferErrors::ILLEGAL_PATH, p("fresh/x.txt")}};
    // The count catches a repeated notice, which the set of distinct ones would hide; the set
    // checks that the two are the right ones.
    EXPECT_EQ(2u, posted.count());
    EXPECT_EQ(expected, posted.distinct());
    // Each says which name is synced, so that the user is told why this one is not.
    const std::map<std::string, std::string> clashes{{p("known/A.txt"), p("known/a.txt")},
                                                     {p("fresh/x.txt"), p("fresh/X.txt")}};
    EXPECT_EQ(clashes, posted.caseClashes());
    EXPECT_EQ(2u, logged("Skipping " + p("known/A.txt") +
                         ": its name differs only in letter case from " + p("known/a.txt") +
                         "; it is not synced"));
    EXPECT_EQ(2u, logged("Skipping " + p("fresh/x.txt")));
}

// A name the path mapper refuses (a backslash in it) is skipped alone wherever a scan meets it: a
// file beside others, a folder with everything in it, one in a folder new to the snapshot, and a
// scan asked for the refused folder itself. Each is told once (a WARN and UPLOAD_ERROR 4003),
// however many scans meet it; the names beside it are reported as usual.
TEST_F(DetectorTest, ARefusedNameIsSkippedAloneAndToldOnce)
{
    localtest::PostedNotices posted(Sync::Notification::UPLOAD_ERROR);
    m_tree.recordDirectory("");
    // The doubled backslash is C++ escaping: the file name holds one, which is an ordinary
    // character in a Linux name.
    m_tree.write("back\\slash.txt");
    m_tree.write("good.txt");
    m_tree.write("zz-last.txt");
    m_tree.mkdir("a\\b/deep");
    m_tree.write("a\\b/in.txt");
    m_tree.write("a\\b/deep/x.txt");
    m_tree.mkdir("fresh");
    m_tree.write("fresh/c\\d.txt");
    m_tree.write("fresh/ok.txt");
    for (int round = 0; round < 2; ++round) {
        m_reports.clear();
        scan();
        EXPECT_EQ(Lines({"+f " + p("good.txt"), "+f " + p("zz-last.txt"), "+d " + p("fresh"),
                         "+f " + p("fresh/ok.txt")}),
                  reports())
            << round;
        m_reports.clear();
        // A scan can be asked for a refused folder directly, or for one below it. Both return
        // without reports, and neither adds a notice to the one already posted for the refused
        // folder.
        scan("a\\b");
        scan("a\\b/deep");
        EXPECT_EQ(Lines(), reports()) << round;
    }
    typedef std::set<localtest::PostedNotices::Notice> Notices;
    // One notice stands for the whole refused folder: in.txt, deep and deep/x.txt have no entry of
    // their own.
    const Notices expected{{Sync::TransferErrors::ILLEGAL_PATH, p("back\\slash.txt")},
                           {Sync::TransferErrors::ILLEGAL_PATH, p("a\\b")},
                           {Sync::TransferErrors::ILLEGAL_PATH, p("fresh/c\\d.txt")}};
    EXPECT_EQ(3u, posted.count());
    EXPECT_EQ(expected, posted.distinct());
    EXPECT_TRUE(posted.caseClashes().empty());
    // Unlike a letter-case clash, which is logged at each scan, a refused name is logged once over
    // both rounds.
    EXPECT_EQ(1u, logged("Skipping " + p("back\\slash.txt") +
                         ": its name holds \"\\\", which other systems take for a folder "
                         "separator; it is not synced"));
    EXPECT_EQ(1u, logged("Skipping " + p("a\\b") + ": its name holds \"\\\""));
    EXPECT_EQ(1u, logged("Skipping " + p("fresh/c\\d.txt") + ": "));
    EXPECT_EQ(3u, logged("Skipping "));
    EXPECT_EQ(0u, logged("Unexpected exception"));
}

TEST_F(DetectorTest, ACaseRenamedFileThatChangedIsReportedUnderItsLocalName)
{
    std::time_t when = std::time(nullptr) - 3600;
    m_tree.recordDirectory("");
    m_tree.recordFile("notes.txt", 1, when);
    // The file now has 10 bytes against the recorded 1. The one report carries the name on disk,
    // and there is no "-f" for notes.txt, which would otherwise look like a deletion beside an
    // upload.
    m_tree.write("Notes.txt", "longer now");
    scan();
    EXPECT_EQ(Lines({"+f " + p("Notes.txt")}), reports());
}

TEST_F(DetectorTest, ACaseRenamedDirectoryIsKnown)
{
    m_tree.mkdir("docs");
    m_tree.write("docs/f");
    m_tree.recordAll();
    ASSERT_EQ(0, ::rename(p("docs").c_str(), p("Docs").c_str()));
    // The scan is recursive, so it also has to find "f" under the old spelling "docs"; otherwise
    // the file would show up as new.
    scan();
    EXPECT_TRUE(reports().empty()) << ::testing::PrintToString(reports());
}

TEST_F(DetectorTest, QueuedUploadsCountOnlyForTheirOwnDirectory)
{
    std::time_t when = std::time(nullptr) - 3600;
    m_tree.mkdir("sub/deeper");
    m_tree.write("sub/queued");
    setMtime("sub/queued", when);
    m_tree.write("sub/deeper/queued2");
    m_tree.recordAll();
    // Not yet recorded: only queued.
    auto uploads = boost::make_shared<FakeUploads>();
    // The queued time equals the file's own, so the queue entry can stand in for the missing
    // snapshot record.
    uploads->queuedFiles[p("sub/queued")] = when;
    uploads->queuedFiles[p("sub/deeper/queued2")] = when;
    uploads->queuedFiles[p("sub/vanished")] = when;
    uploads->queuedDirectories.insert(p("sub/deeper"));
    // The null entry takes back what recordAll stored, leaving the queue as the one source that
    // knows this file.
    m_tree.snapshot()->setFile(p("sub/queued"), nullptr);
    m_tree.snapshot()->setFile(p("sub/deeper/queued2"), nullptr);
    m_detector->setQueuedUploads(uploads);
    scan("sub", false);
    // The queued file is known; a queued upload below does not stand for a file of "sub"; a
    // queued file that is gone is reported deleted.
    EXPECT_EQ(Lines({"-f " + p("sub/vanished")}), reports());
    ASSERT_FALSE(uploads->asked.empty());
    // The queue is asked with the remote path: the local root maps to /sync, so "sub" becomes
    // /sync/sub.
    EXPECT_EQ("/sync/sub", uploads->asked[0]);
}

TEST_F(DetectorTest, ContentIsComparedOnlyWhenAskedAndADigestIsRecorded)
{
    std::time_t when = std::time(nullptr) - 3600;
    m_tree.recordDirectory("");
    // All three files have 3 bytes and the same time, so size and time cannot tell "abc" from
    // "abd".
    m_tree.write("same", "abc");
    m_tree.write("differs", "abd");
    m_tree.write("nodigest", "abd");
    for (const char *n : {"same", "differs", "nodigest"})
        setMtime(n, when);
    std::string digest = Sync::hashFile(p("same"));
    ASSERT_EQ(20u, digest.size());
    m_tree.recordFile("same", 3, when, digest);
    // This record carries the digest of "abc" while the file holds "abd", a change that shows when
    // contents are compared.
    m_tree.recordFile("differs", 3, when, digest);
    m_tree.recordFile("nodigest", 3, when);
    scan();
    EXPECT_TRUE(reports().empty());
    reset(true);
    scan();
    // "nodigest" holds the same bytes as "differs" but is not reported: with no recorded digest
    // there is nothing to compare it with, and equal size and time decide.
    EXPECT_EQ(Lines({"+f " + p("differs")}), reports());
}

TEST_F(DetectorTest, SpecialFilesAndBlacklistedPathsAreNeverReported)
{
    m_tree.recordDirectory("");
    ASSERT_EQ(0, ::mkfifo(p("pipe").c_str(), 0644));
    m_tree.write("keep.txt");
    m_tree.write("skip.tmp");
    // The rule is added after the detector was made and still takes effect in the scan.
    m_tree.blacklist().addRule(".*\\.tmp", true);
    scan();
    EXPECT_EQ(Lines({"+f " + p("keep.txt")}), reports());
}

TEST_F(DetectorTest, AFileThatCannotBeLookedAtIsNeitherNewNorDeleted)
{
    std::time_t when = std::time(nullptr) - 3600;
    m_tree.recordDirectory("");
    // The snapshot knows this name, so a scan that took an unreadable status for absence would
    // report it deleted. The second link has no record and would come out as new instead.
    m_tree.recordFile("link", 4, when);
    // A link whose target is gone: listed, but its status cannot be read.
    ASSERT_EQ(0, ::symlink(p("nowhere").c_str(), p("link").c_str()));
    ASSERT_EQ(0, ::symlink(p("nowhere").c_str(), p("new-link").c_str()));
    scan();
    EXPECT_TRUE(reports().empty()) << ::testing::PrintToString(reports());
    EXPECT_EQ(1u, logged("Failed to stat local file " + p("link")));
    EXPECT_EQ(1u, logged("Failed to stat local file " + p("new-link")));
}

TEST_F(DetectorTest, AfterCancelAScanDoesNothing)
{
    m_tree.recordDirectory("");
    m_tree.write("f");
    m_detector->cancel();
    scan();
    EXPECT_TRUE(reports().empty());
    // join must also come back after a cancel, and with no quiesce manager attached.
    m_detector->join();
    EXPECT_EQ(1u, logged("LocalChangeDetector::join complete"));
}

TEST_F(DetectorTest, ACallbackThatThrowsEndsTheScanWithALogLine)
{
    m_tree.recordDirectory("");
    m_tree.write("a");
    m_tree.write("b");
    int calls = 0;
    m_detector.reset(new LocalChangeDetector(
        [&](const std::string &, const Sync::StatBuf *) {
            ++calls;
            throw std::runtime_error("refused");
        },
        {}, {}, m_tree.snapshot(), m_tree.mapper(), m_tree.blacklist(), true, false));
    scan();
    // One call although two files are new: the first exception ends the scan before the other file
    // is handed on. The second scan starts from the beginning and makes the count 2.
    EXPECT_EQ(1, calls);
    EXPECT_EQ(1u, logged("Unexpected exception in local scan- "));
    // The detector is still usable.
    scan();
    EXPECT_EQ(2, calls);
}

TEST_F(DetectorTest, WithAQuiesceManagerReportsComeOnlyAfterTheQuietTime)
{
    Ostrel::ScopedConfigVarOverride interval("zosync.scanquiesce", "200");
    Ostrel::IOManager io(1, false);
    m_tree.mkdir("known");
    m_tree.write("known/old");
    m_tree.recordAll();
    m_tree.mkdir("newdir");
    m_tree.write("newfile");
    ASSERT_EQ(0, ::unlink(p("known/old").c_str()));
    m_detector->attachQuiesceManager(
        boost::shared_ptr<Ostrel::TimerManager>(&io, [](Ostrel::TimerManager *) {}));
    // Taken before the scan starts, so the measured span covers the whole quiet time of each
    // report.
    auto scanned = std::chrono::steady_clock::now();
    localtest::onFiber(io, [&] { scan(); });
    // The scan has returned, yet its three findings are still being held back.
    EXPECT_TRUE(reports().empty());
    ASSERT_TRUE(localtest::waitUntil([&] { return m_reports.size() == 3; }, 10000));
    EXPECT_GE(std::chrono::steady_clock::now() - scanned, std::chrono::milliseconds(200));
    Lines r = reports();
    // The order in which settled reports arrive is not part of the check. Sorting puts the "+"
    // lines before the "-" line, as in the expected list.
    std::sort(r.begin(), r.end());
    EXPECT_EQ(Lines({"+d " + p("newdir"), "+f " + p("newfile"), "-f " + p("known/old")}), r);
    localtest::onFiber(io, [&] { m_detector->join(); });
    io.stop();
}

TEST_F(DetectorTest, SettledDirectoryReportsAlreadyInTheSnapshotAreDropped)
{
    Ostrel::ScopedConfigVarOverride interval("zosync.scanquiesce", "100");
    Ostrel::IOManager io(1, false);
    m_tree.recordDirectory("");
    m_tree.mkdir("appeared");
    m_detector->attachQuiesceManager(
        boost::shared_ptr<Ostrel::TimerManager>(&io, [](Ostrel::TimerManager *) {}));
    localtest::onFiber(io, [&] { scan(); });
    // Recorded meanwhile (by the watcher's path): the settled report is dropped.
    m_tree.recordDirectory("appeared");
    // A dropped report leaves nothing in m_reports to wait for, so the log line serves as the
    // signal that the quiet time has passed and the entry was looked at.
    ASSERT_TRUE(localtest::waitUntil(
        [&] { return logged("Ignoring local directory creation - it is already recorded in "
                            "snapshot " + p("appeared")) == 1; },
        10000));
    localtest::onFiber(io, [&] { m_detector->join(); });
    io.stop();
    // Checked after the join, when no held report can still arrive.
    EXPECT_TRUE(reports().empty());
}

}  // namespace
