// Conflicts after an upload the service refused (3004), against the TLS stand-in: the conflicted
// copy's default name, the move to it against real files (the next index when a name is taken,
// never a taken name replaced), and the settling of the conflict by what the service lists as the
// newest version: this machine's own upload completed without sending, this machine's older
// version or nothing or a deletion uploaded anew, another machine's version kept beside the local
// file, and a listing that fails retried rather than taken for a conflict.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "kelvane/namedobject.h"
#include "local_sync_side.h"
#include "ostrel/string.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"
#include "sync/transfer/queue_test_util.h"

namespace {

using jobtest::readFile;
using jobtest::writeFile;
using localsynctest::LocalSyncSide;
using localsynctest::Options;
using Sync::SendJob;
using Sync::TransferJob;

std::string today()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return text;
}

bool present(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// --- the default name ---------------------------------------------------------------------------

struct NameCase
{
    const char *path;
    int index;
    const char *before;  // the path with "@" where the suffix goes
};

class DefaultConflictName : public ::testing::TestWithParam<NameCase>
{};

TEST_P(DefaultConflictName, PutsTheSuffixBeforeTheExtensionOfTheLastName)
{
    const NameCase &c = GetParam();
    std::string suffix = c.index == 0 ? " (PC1's conflicted copy " + today() + ")"
                                      : " (PC1's conflicted copy " + today() + " - " +
                                            std::to_string(c.index) + ")";
    std::string expected = c.before;
    expected.replace(expected.find('@'), 1, suffix);
    EXPECT_EQ(Sync::defaultConflictName(c.path, "PC1", c.index), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DefaultConflictName,
    ::testing::Values(NameCase{"/home/u/report.txt", 0, "/home/u/report@.txt"},
                      NameCase{"/home/u/report.txt", 1, "/home/u/report@.txt"},
                      NameCase{"/home/u/report.txt", 99, "/home/u/report@.txt"},
                      // a dot in a directory's name is no extension of the file
                      NameCase{"/home/u/my.dir/README", 0, "/home/u/my.dir/README@"},
                      NameCase{"/home/u/archive.tar.gz", 2, "/home/u/archive.tar@.gz"},
                      // "\" still separates names
                      NameCase{"/home/u/a.b\\notes", 0, "/home/u/a.b\\notes@"},
                      NameCase{"/home/u/x\\notes.md", 0, "/home/u/x\\notes@.md"},
                      // no separator at all: the end of the text
                      NameCase{"report.txt", 0, "report.txt@"}));

// --- the move to a conflicted-copy name ---------------------------------------------------------

class ConflictRename : public ::testing::Test
{
protected:
    std::string file() { return side.local("report.txt"); }
    std::string copyName(int index) { return Sync::defaultConflictName(file(), "PC1", index); }

    LocalSyncSide side;
};

TEST_F(ConflictRename, TakesTheFirstFreeIndexAndReplacesNoTakenName)
{
    writeFile(file(), "mine");
    // Names 0 to 41 are taken by other files, each with its own content.
    for (int i = 0; i < 42; ++i)
        writeFile(copyName(i), "taken " + std::to_string(i));

    EXPECT_TRUE(side.impl().renameConflictedFile(file()));

    EXPECT_FALSE(present(file()));
    EXPECT_EQ(readFile(copyName(42)), "mine");
    for (int i = 0; i < 42; ++i)
        EXPECT_EQ(readFile(copyName(i)), "taken " + std::to_string(i)) << i;
}

TEST_F(ConflictRename, UsesIndex99AndGivesUpWhenEveryNameIsTaken)
{
    writeFile(file(), "mine");
    for (int i = 0; i < 99; ++i)
        writeFile(copyName(i), "taken");
    ASSERT_TRUE(side.impl().renameConflictedFile(file()));
    EXPECT_EQ(readFile(copyName(99)), "mine");

    writeFile(file(), "mine again");
    EXPECT_FALSE(side.impl().renameConflictedFile(file()));
    EXPECT_EQ(readFile(file()), "mine again");
    EXPECT_EQ(readFile(copyName(99)), "mine");
    EXPECT_EQ(readFile(copyName(0)), "taken");
}

TEST_F(ConflictRename, StopsAtTheFirstFailureThatIsNotATakenName)
{
    // The file is gone: the first attempt fails with "no such file", so no other name is tried.
    std::vector<std::string> asked;
    side.impl().conflictNamer = [&](const std::string &path, const std::string &machine,
                                    int index) {
        asked.push_back(machine + ":" + std::to_string(index));
        return path + ".copy" + std::to_string(index);
    };
    EXPECT_FALSE(side.impl().renameConflictedFile(file()));
    EXPECT_EQ(asked, std::vector<std::string>{"PC1:0"});
}

TEST_F(ConflictRename, TheClientsNamerChoosesTheNames)
{
    writeFile(file(), "mine");
    writeFile(file() + ".copy0", "taken");
    side.impl().conflictNamer = [](const std::string &path, const std::string &machine,
                                   int index) {
        return path + "." + machine + ".copy" + std::to_string(index);
    };
    EXPECT_TRUE(side.impl().renameConflictedFile(file()));
    EXPECT_EQ(readFile(file() + ".PC1.copy0"), "mine");
    EXPECT_EQ(readFile(file() + ".copy0"), "taken");
}

TEST_F(ConflictRename, NeverMovesTheFileOutOfTheSyncFolderOrThroughALink)
{
    writeFile(file(), "mine");
    std::string outside = side.dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(outside.c_str(), side.local("link").c_str()), 0);
    for (const std::string &target : {outside + "/report.txt", side.local("link/report.txt"),
                                      side.local("../report.txt")}) {
        side.impl().conflictNamer = [&](const std::string &, const std::string &, int) {
            return target;
        };
        EXPECT_FALSE(side.impl().renameConflictedFile(file())) << target;
        EXPECT_EQ(readFile(file()), "mine");
    }
    EXPECT_FALSE(present(outside + "/report.txt"));
    EXPECT_FALSE(present(side.dir / "report.txt"));
}

// --- settling a conflict by the server's newest version ---------------------------------------

class ConflictResolution : public ::testing::Test
{
protected:
    explicit ConflictResolution(const Options &options = Options()) : side(options)
    {
        side.impl().conflictDownload = [this](const Kelvane::NamedObject &object) {
            downloads.push_back(object);
        };
    }

    // A refused upload of report.txt, recorded in the snapshot as synced before, with the given
    // content's id (raw bytes) as its own.
    SendJob::ptr refusedUpload(const std::string &content = "local edit")
    {
        SendJob::ptr job = side.fileUpload("report.txt", content, TransferJob::FAILED,
                                           Sync::TransferErrors::UPLOAD_CONFLICT);
        job->sisHash = std::string(20, '\x5a');
        side.record("report.txt", 9, std::string(20, '\x11'));
        return job;
    }
    std::string remote() { return side.remoteOf(side.local("report.txt")); }
    std::string sisHex() { return Ostrel::hexstringFromData(std::string(20, '\x5a')); }
    int uploadsAtStandIn()
    {
        Ostrel::JSON::Value v = side.controlJson("GET", "requests");
        int puts = 0;
        for (const Ostrel::JSON::Value &r : boost::get<Ostrel::JSON::Array>(v)) {
            const auto &o = boost::get<Ostrel::JSON::Object>(r);
            std::string method = boost::get<std::string>(o.find("method")->second);
            puts += method == "PUT" || method == "POST";
        }
        return puts;
    }

    struct Outcome
    {
        bool resubmit = true, reset = true, handled = true;
    };
    Outcome resolve(const SendJob::ptr &job)
    {
        Outcome o;
        side.run([&] { side.impl().resolveConflict(job, o.resubmit, o.reset, o.handled); });
        return o;
    }

    LocalSyncSide side;
    std::vector<Kelvane::NamedObject> downloads;
};

TEST_F(ConflictResolution, ThisMachinesOwnUploadIsCompletedWithoutSending)
{
    SendJob::ptr job = refusedUpload();
    side.storeVersion(remote(), "local edit", "PC1", sisHex());
    queuetest::Recorder notes(Sync::Notification::UPLOAD_SUCCESS);
    side.control("DELETE", "requests");

    Outcome o = resolve(job);

    EXPECT_FALSE(o.resubmit);
    EXPECT_FALSE(o.handled);
    EXPECT_EQ(uploadsAtStandIn(), 0);
    EXPECT_EQ(job->state.load(), TransferJob::RECORDED);
    EXPECT_EQ(job->errorCode.load(), 0);
    EXPECT_EQ(job->httpStatus.load(), 200);
    Sync::Snapshot::FileInfo::ptr row = side.recordOf("report.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->objectid, job->sisHash);
    EXPECT_EQ(row->size, 10u);
    EXPECT_NE(row->stime, 0);
    EXPECT_EQ(readFile(side.local("report.txt")), "local edit");
    EXPECT_EQ(notes.count(Sync::Notification::UPLOAD_SUCCESS), 1u);
    EXPECT_TRUE(downloads.empty());
}

class RealUploadConflict : public ConflictResolution
{
protected:
    static Options thisComputer()
    {
        Options o;
        o.machine = Sync::getComputerName();
        return o;
    }
    RealUploadConflict() : ConflictResolution(thisComputer()) {}
};

TEST_F(RealUploadConflict, AnUploadWhoseReplyWasLostIsRecognisedByItsContentId)
{
    // A real upload reaches the service; then its outcome is taken for a refusal, as when the
    // reply was lost and a retry met the version it had itself made.
    SendJob::ptr job = side.fileUpload("report.txt", "uploaded for real");
    side.send(job);
    ASSERT_EQ(job->state.load(), TransferJob::COMPLETE) << job->stateDescription();
    ASSERT_EQ(job->getSisHash().size(), 20u);
    job->state = TransferJob::FAILED;
    job->errorCode = Sync::TransferErrors::UPLOAD_CONFLICT;
    side.control("DELETE", "requests");

    Outcome o = resolve(job);

    EXPECT_FALSE(o.resubmit);
    EXPECT_EQ(uploadsAtStandIn(), 0);
    EXPECT_EQ(job->state.load(), TransferJob::RECORDED);
    Sync::Snapshot::FileInfo::ptr row = side.recordOf("report.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->objectid, job->getSisHash());
    EXPECT_EQ(row->stime, side.newest(remote()).stime);
    EXPECT_TRUE(downloads.empty());
}

struct UploadAnewCase
{
    const char *name;
    // What the service holds at the path: "none", "deleted", "own-other-id".
    const char *server;
};

class UploadAnew : public ConflictResolution,
                   public ::testing::WithParamInterface<UploadAnewCase>
{};

TEST_P(UploadAnew, ResubmitsWithAResetAndNoRecordAndMakesNoCopy)
{
    SendJob::ptr job = refusedUpload();
    std::string server = GetParam().server;
    if (server == "deleted") {
        side.storeVersion(remote(), "old", "OTHER");
        side.storeDeletion(remote());
    } else if (server == "own-other-id") {
        side.storeVersion(remote(), "older own", "PC1",
                          Ostrel::hexstringFromData(std::string(20, '\x22')));
    }

    Outcome o = resolve(job);

    EXPECT_TRUE(o.resubmit);
    EXPECT_TRUE(o.reset);
    EXPECT_TRUE(o.handled);
    EXPECT_FALSE(side.recordOf("report.txt"));
    EXPECT_EQ(readFile(side.local("report.txt")), "local edit");
    EXPECT_FALSE(present(Sync::defaultConflictName(side.local("report.txt"), "PC1", 0)));
    EXPECT_TRUE(downloads.empty());
}

INSTANTIATE_TEST_SUITE_P(Server, UploadAnew,
                         ::testing::Values(UploadAnewCase{"Nothing", "none"},
                                           UploadAnewCase{"Deletion", "deleted"},
                                           UploadAnewCase{"OwnOlderVersion", "own-other-id"}),
                         [](const ::testing::TestParamInfo<UploadAnewCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(ConflictResolution, AnotherMachinesVersionGivesAConflictedCopyAndADownload)
{
    SendJob::ptr job = refusedUpload();
    side.storeVersion(remote(), "their edit", "PC2");

    Outcome o = resolve(job);

    EXPECT_FALSE(o.resubmit);
    EXPECT_FALSE(o.handled);
    std::string copy = Sync::defaultConflictName(side.local("report.txt"), "PC1", 0);
    EXPECT_EQ(readFile(copy), "local edit");
    EXPECT_FALSE(present(side.local("report.txt")));
    EXPECT_FALSE(side.recordOf("report.txt"));
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].fullpath, remote());
    ASSERT_EQ(downloads[0].versions.size(), 1u);
    EXPECT_EQ(downloads[0].versions.begin()->metadata.at("zosync.hosts"), "PC2");
}

TEST_F(ConflictResolution, ADeletionRefusedForAnotherMachinesEditIsDroppedAndTheEditFetched)
{
    side.record("report.txt", 9, std::string(20, '\x11'));
    SendJob::ptr job = side.plainJob("report.txt", -1);
    job->state = TransferJob::FAILED;
    job->errorCode = Sync::TransferErrors::UPLOAD_CONFLICT;
    side.storeVersion(remote(), "their edit", "PC2");

    Outcome o = resolve(job);

    EXPECT_FALSE(o.resubmit);
    EXPECT_FALSE(side.recordOf("report.txt"));
    EXPECT_FALSE(present(side.local("report.txt")));
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].fullpath, remote());
}

TEST_F(ConflictResolution, ThisMachinesNameWithAnotherCaseIsAnotherMachine)
{
    SendJob::ptr job = refusedUpload();
    side.storeVersion(remote(), "their edit", "pc1", sisHex());
    Outcome o = resolve(job);
    EXPECT_FALSE(o.resubmit);
    EXPECT_TRUE(present(Sync::defaultConflictName(side.local("report.txt"), "PC1", 0)));
    EXPECT_EQ(downloads.size(), 1u);
}

TEST_F(ConflictResolution, AnUploadWithoutContentIdIsNeverTakenAsAlreadyThere)
{
    // The service's own version lists no id of its own and the job never got one either.
    SendJob::ptr job = refusedUpload();
    job->sisHash.clear();
    side.storeVersion(remote(), "older own", "PC1");
    Outcome o = resolve(job);
    EXPECT_TRUE(o.resubmit);
    EXPECT_TRUE(o.reset);
    EXPECT_EQ(job->state.load(), TransferJob::FAILED);
}

TEST_F(ConflictResolution, AFailedListingIsRetriedLaterNotTakenForAConflict)
{
    SendJob::ptr job = refusedUpload();
    side.storeVersion(remote(), "their edit", "PC2");
    side.control("POST", "fault", R"({"kind": "status", "status": 500, "count": 50,
                                      "match": "/namedObjects"})");

    Outcome o = resolve(job);
    side.control("DELETE", "fault");

    EXPECT_TRUE(o.resubmit);
    EXPECT_FALSE(o.reset);
    EXPECT_FALSE(o.handled);
    EXPECT_EQ(readFile(side.local("report.txt")), "local edit");
    EXPECT_TRUE(side.recordOf("report.txt"));
    EXPECT_FALSE(present(Sync::defaultConflictName(side.local("report.txt"), "PC1", 0)));
    EXPECT_TRUE(downloads.empty());
}

// The local version cannot be moved to a conflicted-copy name (every name is taken): sent again
// unchanged, the upload would meet the same conflict for ever. It is given up once, with the
// user told, and both versions stay as they are: the file (a plain one, or a followed link to
// another file of the folder) with its record here, the other device's version on the service.
TEST_F(ConflictResolution, AMoveThatFailsGivesTheUploadUpAndKeepsBothVersions)
{
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "followed link" : "plain file");
        SendJob::ptr job = refusedUpload();
        if (link) {
            jobtest::writeFile(side.local("target.txt"), "local edit");
            ASSERT_EQ(::unlink(side.local("report.txt").c_str()), 0);
            ASSERT_EQ(::symlink("target.txt", side.local("report.txt").c_str()), 0);
        }
        side.storeVersion(remote(), "their edit", "PC2");
        for (int i = 0; i < 100; ++i)
            writeFile(Sync::defaultConflictName(side.local("report.txt"), "PC1", i), "taken");
        queuetest::Recorder notes(Sync::Notification::UPLOAD_ERROR);
        downloads.clear();

        bool handled = true;
        side.run([&] { side.impl().onUploadFailed(job, handled); });

        EXPECT_FALSE(job->resubmitted.load());
        EXPECT_FALSE(side.sendQueue().isQueued(remote()));
        EXPECT_FALSE(side.sendQueue().isRetrying(remote()));
        ASSERT_EQ(notes.entries().size(), 1u);
        EXPECT_EQ(notes.entries()[0].code, Sync::TransferErrors::UPLOAD_CONFLICT);
        EXPECT_EQ(notes.entries()[0].path, side.local("report.txt"));
        EXPECT_EQ(readFile(side.local("report.txt")), "local edit");
        struct stat st;
        ASSERT_EQ(::lstat(side.local("report.txt").c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), link);
        EXPECT_TRUE(side.recordOf("report.txt"));
        EXPECT_TRUE(downloads.empty());

        // A scan that finds the file as it was does not send it again: it waits for a change.
        Sync::StatBuf now;
        ASSERT_EQ(Sync::statPath(side.local("report.txt"), now), 0);
        side.run([&] { side.impl().onLocalFileChangeWithStatInfo(side.local("report.txt"), &now); });
        EXPECT_FALSE(side.sendQueue().isQueued(remote()));
        EXPECT_EQ(notes.entries().size(), 1u);
        // A new version on the service (the remote side tells of it) sends it again (done last:
        // the job stays queued).
        if (link) {
            side.run([&] { side.sync->retryGivenUpUpload(side.local("report.txt")); });
            EXPECT_TRUE(side.sendQueue().isQueued(remote()));
        }
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(::unlink(Sync::defaultConflictName(side.local("report.txt"), "PC1", i).c_str()), 0);
    }
}

TEST_F(ConflictResolution, ThroughTheFailureHandlerTheResubmittedJobIsQueuedAnew)
{
    SendJob::ptr job = refusedUpload();
    bool handled = false;
    side.run([&] { side.impl().onUploadFailed(job, handled); });
    EXPECT_TRUE(handled);
    EXPECT_TRUE(job->resubmitted.load());
    // With a reset the job goes back among the pending uploads, not to the retry sub-queue.
    EXPECT_TRUE(side.sendQueue().isQueued(remote()));
    EXPECT_FALSE(side.sendQueue().isRetrying(remote()));
    // A handled failure leaves no metrics record.
    EXPECT_EQ(side.metrics->countRecords(Sync::Metrics::fileTable(), -2, -1, -1, false), 0);
}

class BackupModeConflict : public ConflictResolution
{
protected:
    static Options backup()
    {
        Options o;
        o.syncMode = false;
        return o;
    }
    BackupModeConflict() : ConflictResolution(backup())
    {
        // The engine sets neither callback in backup mode.
        side.impl().conflictDownload = Sync::ConflictDownload();
    }
};

TEST_F(BackupModeConflict, MovesTheFileToTheDefaultNameAndDownloadsNothing)
{
    SendJob::ptr job = refusedUpload();
    side.storeVersion(remote(), "their edit", "PC2");
    Outcome o = resolve(job);
    EXPECT_FALSE(o.resubmit);
    EXPECT_EQ(readFile(Sync::defaultConflictName(side.local("report.txt"), "PC1", 0)),
              "local edit");
    EXPECT_FALSE(side.recordOf("report.txt"));
    EXPECT_TRUE(downloads.empty());
}

}  // namespace
