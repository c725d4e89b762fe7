// What one local change becomes: compared with the snapshot and the queues it turns into an
// upload, a deletion or a directory request in the file queue, or into nothing. The file queue is
// built over the TLS stand-in but not run, so every job handed to it stays where the test looks;
// the server checks of deletions and of uploads without a base ask the stand-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvane/metadata.h"
#include "kelvane/namedobject.h"
#include "kelvane/objectversion.h"
#include "ostrel/exception.h"
#include "ostrel/parallel.h"
#include "ostrel/string.h"
#include "sync/local/local_sync_side.h"
#include "sync/local/newest_version_batch.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/transfer/queue_test_util.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/recv_queue.h"

namespace {

using localsynctest::LocalSyncSide;
using localsynctest::Options;
using Sync::SendJob;
using Sync::TransferJob;

using localsynctest::Queued;
using localsynctest::pendingJobs;

Sync::StatBuf statOf(const std::string &path)
{
    Sync::StatBuf st;
    if (Sync::statPath(path, st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st;
}

// Records files/<name> as synced with the file's present size and modification time.
void noteSynced(LocalSyncSide &side, const std::string &name, const std::string &objectId)
{
    Sync::StatBuf st = statOf(side.local(name));
    Sync::Snapshot::FileInfo row;
    row.size = st.size;
    row.mtime = st.mtime;
    row.stime = 1700000001;
    row.objectid = objectId;
    side.snapshot->setFile(side.local(name), &row);
}

// The server path of files/<name>.
std::string remoteOf(LocalSyncSide &side, const std::string &name)
{
    return side.remoteOf(side.local(name));
}

void change(LocalSyncSide &side, const std::string &path, const Sync::StatBuf *status)
{
    side.run([&] { side.impl().onLocalFileChangeWithStatInfo(path, status); });
}

std::string hostsOf(const Kelvane::ObjectVersion &version)
{
    auto it = version.metadata.find("zosync.hosts");
    return it == version.metadata.end() ? std::string() : it->second;
}

// The listing of a server file as the synchroniser reads it: whether its newest version is a
// deletion (false when nothing is listed).
bool serverHasLiveFile(LocalSyncSide &side, const std::string &remote)
{
    try {
        return !side.newest(remote).deleted;
    } catch (const std::runtime_error &) {
        return false;
    }
}

class ChangeHandling : public ::testing::Test
{
protected:
    LocalSyncSide side;
};

TEST_F(ChangeHandling, BlacklistedPathsAreNeverSent)
{
    // Thumbs.db is excluded by the default rules: neither its change nor its removal (although it
    // is recorded) reaches the queue.
    std::string path = side.local("Thumbs.db");
    jobtest::writeFile(path, "cache");
    Sync::StatBuf st = statOf(path);
    change(side, path, &st);
    noteSynced(side, "Thumbs.db", "id");
    ::unlink(path.c_str());
    change(side, path, nullptr);
    EXPECT_TRUE(pendingJobs(side).empty());
}

TEST_F(ChangeHandling, NewFileIsQueuedOnceWhileItsUploadWaits)
{
    std::string path = side.local("new.txt");
    jobtest::writeFile(path, "hello");
    Sync::StatBuf st = statOf(path);
    change(side, path, &st);
    change(side, path, &st);
    std::vector<Queued> jobs = pendingJobs(side);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].remote, remoteOf(side, "new.txt"));
    EXPECT_EQ(jobs[0].size, 5);
    EXPECT_NE(side.logText().find("File already in send queue: " + path), std::string::npos);
}

TEST_F(ChangeHandling, UnchangedRecordedFileIsNotSentUnlessAnUploadWaits)
{
    std::string path = side.local("a.txt");
    jobtest::writeFile(path, "one");
    noteSynced(side, "a.txt", "id");
    Sync::StatBuf st = statOf(path);
    change(side, path, &st);
    EXPECT_TRUE(pendingJobs(side).empty());

    // An upload of another size waits: the matching time is no reason to leave it as it is.
    Sync::StatBuf older = st;
    older.size = 1;
    older.mtime = st.mtime - 50;
    side.queue->send(SendJob::create(&older, path, remoteOf(side, "a.txt")));
    change(side, path, &st);
    std::vector<Queued> jobs = pendingJobs(side);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].size, 3);
    EXPECT_NE(side.logText().find("checking why it is uploading"), std::string::npos);
}

// Times are whole seconds: a recorded file replaced by another of the same second (a folder of
// that second renamed over it, a write within the second) differs only in size, and is sent.
TEST_F(ChangeHandling, ChangeOfSizeAloneIsSent)
{
    std::string path = side.local("same-second.txt");
    jobtest::writeFile(path, "recorded content");
    noteSynced(side, "same-second.txt", "id");
    const Sync::StatBuf recorded = statOf(path);
    jobtest::writeFile(path, "other");
    struct timespec times[2] = {{recorded.mtime, 0}, {recorded.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const Sync::StatBuf now = statOf(path);
    ASSERT_EQ(now.mtime, recorded.mtime);
    change(side, path, &now);
    std::vector<Queued> jobs = pendingJobs(side);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].local, path);
    EXPECT_EQ(jobs[0].size, 5);
}

TEST_F(ChangeHandling, ChangeWhoseTimeWentBackOrWhoseFileIsGoneIsDropped)
{
    std::string path = side.local("b.txt");
    jobtest::writeFile(path, "two");
    noteSynced(side, "b.txt", "id");
    Sync::StatBuf reported = statOf(path);
    reported.mtime += 100;  // what the watcher saw; the file is back at the recorded time
    change(side, path, &reported);
    EXPECT_TRUE(pendingJobs(side).empty());
    EXPECT_NE(side.logText().find("same mtime as snapshot" + path), std::string::npos);

    ::unlink(path.c_str());
    change(side, path, &reported);
    EXPECT_TRUE(pendingJobs(side).empty());
    EXPECT_NE(side.logText().find("file doesn't exist " + path), std::string::npos);
}

TEST_F(ChangeHandling, LocalEditCancelsTheQueuedDownload)
{
    std::string path = side.local("c.txt");
    jobtest::writeFile(path, "local edit");
    noteSynced(side, "c.txt", "id");
    Sync::Snapshot::FileInfo::ptr row = side.snapshot->getFile(path);
    row->mtime -= 100;
    side.snapshot->setFile(path, row.get(), true);

    Kelvane::ObjectVersion version;
    version.stime = 1700000500;
    version.mtime = 1700000400;
    version.size = 6;
    version.versionId = "7";
    side.queue->recvQueue()->enqueue(
        Sync::RecvJob::createRecvJob(version, path, remoteOf(side, "c.txt"), 0, std::string()));
    ASSERT_TRUE(side.queue->recvQueue()->isQueued(remoteOf(side, "c.txt")));

    Sync::StatBuf st = statOf(path);
    change(side, path, &st);
    EXPECT_FALSE(side.queue->recvQueue()->isQueued(remoteOf(side, "c.txt")));
    std::vector<Queued> jobs = pendingJobs(side);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].size, 10);
}

TEST_F(ChangeHandling, DeletionOfUnknownFileIsIgnoredAndOfAWaitingUploadReplacesIt)
{
    std::string path = side.local("gone.txt");
    change(side, path, nullptr);
    EXPECT_TRUE(pendingJobs(side).empty());
    EXPECT_NE(side.logText().find("not in snapshot or send queue, ignoring"), std::string::npos);

    // A new file whose upload still waits for its batch: the deletion takes its place, so the
    // upload never starts.
    jobtest::writeFile(path, "short lived");
    Sync::StatBuf st = statOf(path);
    change(side, path, &st);
    ::unlink(path.c_str());
    change(side, path, nullptr);
    std::vector<Queued> jobs = pendingJobs(side);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].size, -1);
}

TEST_F(ChangeHandling, SendFileRefusesADirectoryStatus)
{
    std::string path = side.local("folder");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    Sync::StatBuf st = statOf(path);
    side.run([&] { side.sync->sendFile(path, &st); });
    EXPECT_TRUE(pendingJobs(side).empty());
    EXPECT_NE(side.logText().find("sendFile called for directory " + path), std::string::npos);
}

TEST_F(ChangeHandling, SyncFolderItselfIsNeverCreatedOrDeleted)
{
    Sync::StatBuf st = statOf(side.root());
    side.run([&] {
        side.sync->sendDirectory(side.root(), &st);
        side.sync->sendDirectory(side.root(), nullptr);
    });
    EXPECT_TRUE(pendingJobs(side).empty());
    EXPECT_NE(side.logText().find("Ignoring root sync folder "), std::string::npos);
}

TEST(ChangeHandlingBackup, BackupRootIsCreatedOnTheServer)
{
    Options options;
    options.syncMode = false;
    LocalSyncSide side(options);
    Sync::StatBuf st = statOf(side.root());
    side.run([&] { side.sync->sendDirectory(side.root(), &st); });
    std::vector<Queued> jobs = pendingJobs(side);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].directory);
    EXPECT_EQ(jobs[0].remote, "/C" + side.root());
    EXPECT_EQ(jobs[0].size, 0);
}

TEST_F(ChangeHandling, NewFileUnderRecordedDirectoryTakesTheRecordedLetterCase)
{
    // The snapshot knows the folder as "Docs"; the change names it "docs".
    ASSERT_EQ(::mkdir(side.local("docs").c_str(), 0700), 0);
    side.snapshot->putDirectory(side.local("Docs"), 1700000000, 0);
    std::string path = side.local("docs/n.txt");
    jobtest::writeFile(path, "x");
    Sync::StatBuf st = statOf(path);
    change(side, path, &st);
    std::vector<Queued> jobs = pendingJobs(side);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].remote, remoteOf(side, "Docs/n.txt"));
    EXPECT_EQ(jobs[0].local, side.local("Docs/n.txt"));
}

// Report.txt next to a synced report.txt: the snapshot and the service would take them for one
// file, so the second is not synced at all. Neither its change nor its removal reaches the
// queue (the recorded file's version must not be overwritten or deleted through it), and the
// user is told once. A file renamed in letter case only still goes to its recorded name.
TEST_F(ChangeHandling, ACaseVariantOfARecordedFileIsNotSentAndIsReportedOnce)
{
    jobtest::writeFile(side.local("report.txt"), "synced");
    noteSynced(side, "report.txt", "id");
    queuetest::Recorder notes(Sync::Notification::UPLOAD_ERROR);
    std::string variant = side.local("Report.txt");
    jobtest::writeFile(variant, "another file, other case");
    Sync::StatBuf st = statOf(variant);
    change(side, variant, &st);
    jobtest::writeFile(variant, "another file, other case, edited");
    st = statOf(variant);
    change(side, variant, &st);
    ASSERT_EQ(::unlink(variant.c_str()), 0);
    change(side, variant, nullptr);
    EXPECT_TRUE(pendingJobs(side).empty());
    ASSERT_EQ(notes.entries().size(), 1u);
    EXPECT_EQ(notes.entries()[0].code, Sync::TransferErrors::ILLEGAL_PATH);
    EXPECT_EQ(notes.entries()[0].path, variant);

    // Renamed in case only: the recorded name has gone, the change goes to it.
    ASSERT_EQ(::rename(side.local("report.txt").c_str(), variant.c_str()), 0);
    jobtest::writeFile(variant, "renamed and edited");
    st = statOf(variant);
    change(side, variant, &st);
    std::vector<Queued> jobs = pendingJobs(side);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].remote, remoteOf(side, "report.txt"));
    EXPECT_EQ(notes.entries().size(), 1u);
}

// A name the path mapper refuses, as the full walk (sendFile, sendDirectory) and the watcher
// (a change, a removal) hand it over: nothing is queued for it, no exception leaves the
// synchroniser, the user is told once of the file and once of the folder, and a file beside it
// is sent as usual.
TEST_F(ChangeHandling, ARefusedNameIsNeitherSentNorDeletedAndIsToldOnce)
{
    queuetest::Recorder notes(Sync::Notification::UPLOAD_ERROR);
    const std::string file = side.local("back\\slash.txt");
    const std::string folder = side.local("a\\b");
    jobtest::writeFile(file, "refused");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    jobtest::writeFile(folder + "/in.txt", "in a refused folder");
    Sync::StatBuf st = statOf(file);
    const Sync::StatBuf inside = statOf(folder + "/in.txt");
    const Sync::StatBuf dir = statOf(folder);
    side.run([&] {
        side.sync->sendFile(file, &st);
        side.sync->sendDirectory(folder, &dir);
        side.sync->sendFile(folder + "/in.txt", &inside);
    });
    change(side, file, &st);
    change(side, folder + "/in.txt", &inside);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    change(side, file, nullptr);
    side.run([&] { side.sync->sendFile(file, nullptr); });
    EXPECT_TRUE(pendingJobs(side).empty());
    ASSERT_EQ(notes.entries().size(), 2u);
    EXPECT_EQ(notes.entries()[0].code, Sync::TransferErrors::ILLEGAL_PATH);
    EXPECT_EQ(notes.entries()[0].path, file);
    EXPECT_EQ(notes.entries()[1].code, Sync::TransferErrors::ILLEGAL_PATH);
    EXPECT_EQ(notes.entries()[1].path, folder);

    const std::string good = side.local("good.txt");
    jobtest::writeFile(good, "sent");
    st = statOf(good);
    change(side, good, &st);
    std::vector<Queued> jobs = pendingJobs(side);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].remote, remoteOf(side, "good.txt"));
}

// --- the check right before an upload ---------------------------------------------------------

class BeforeSending : public ChangeHandling
{
protected:
    BeforeSending()
    {
        side.sendQueue().setPerformer([this](SendJob &job, const Sync::PerformSendContext &) {
            std::lock_guard<std::mutex> lock(mutex);
            performed.push_back({job.localPath, job.remotePath, job.size.load(), job.isDirectory, -1});
            job.state = TransferJob::COMPLETE;
        });
    }
    std::vector<Queued> ran()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return performed;
    }
    bool approve(SendJob &job)
    {
        bool result = false;
        side.run([&] { result = side.impl().approveJob(job); });
        return result;
    }

    std::mutex mutex;
    std::vector<Queued> performed;
};

TEST_F(BeforeSending, CancelledJobsAreRefusedAndDeletionsPass)
{
    std::string path = side.local("d.txt");
    jobtest::writeFile(path, "d");
    SendJob::ptr job = side.fileJob("d.txt", remoteOf(side, "d.txt"));
    job->cancelRequest = TransferJob::CANCEL_TRANSFER_REQUESTED;
    EXPECT_FALSE(approve(*job));
    SendJob::ptr deletion = SendJob::create(nullptr, side.local("missing.txt"), remoteOf(side, "missing.txt"));
    EXPECT_TRUE(approve(*deletion));
    EXPECT_TRUE(ran().empty());
}

TEST_F(BeforeSending, RecordedFileGivesTheJobItsPreviousVersion)
{
    std::string path = side.local("e.txt");
    jobtest::writeFile(path, "version two");
    noteSynced(side, "e.txt", std::string(20, '\x11'));
    Sync::Snapshot::FileInfo::ptr row = side.snapshot->getFile(path);
    row->patchcount = 4;
    row->format = 2;
    row->stime = 1700000123;
    side.snapshot->setFile(path, row.get(), true);

    SendJob::ptr job = side.fileJob("e.txt", remoteOf(side, "e.txt"));
    ASSERT_TRUE(approve(*job));
    EXPECT_EQ(job->previousObjectId, std::string(20, '\x11'));
    EXPECT_EQ(job->getPatchCount(), 4);
    EXPECT_EQ(job->previousFormat, 2u);
    ASSERT_TRUE(job->metadata.count("zosync.parent_stime"));
    EXPECT_EQ(boost::get<std::uint64_t>(job->metadata["zosync.parent_stime"]), 1700000123u);
}

TEST_F(BeforeSending, FileGoneBeforeSendingIsRefused)
{
    std::string path = side.local("f.txt");
    jobtest::writeFile(path, "f");
    SendJob::ptr job = side.fileJob("f.txt", remoteOf(side, "f.txt"));
    ::unlink(path.c_str());
    EXPECT_FALSE(approve(*job));
}

TEST_F(BeforeSending, KindChangeDeletesTheOldKindFirst)
{
    // A file where the snapshot has a live directory: the directory goes first, at once.
    std::string file = side.local("was_dir");
    jobtest::writeFile(file, "now a file");
    side.snapshot->putDirectory(file, 1700000000, 0);
    SendJob::ptr upload = side.fileJob("was_dir", remoteOf(side, "was_dir"));
    ASSERT_TRUE(approve(*upload));
    EXPECT_FALSE(upload->metadata.count("zosync.parent_stime"));

    // A directory where the snapshot has a file: the file goes first.
    std::string dir = side.local("was_file");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    Sync::Snapshot::FileInfo row;
    row.size = 3;
    row.mtime = 1700000000;
    side.snapshot->setFile(dir, &row);
    Sync::StatBuf st = statOf(dir);
    SendJob::ptr creation = SendJob::createPlain(&st, dir, remoteOf(side, "was_file"));
    ASSERT_TRUE(approve(*creation));

    std::vector<Queued> jobs = ran();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].remote, remoteOf(side, "was_dir"));
    EXPECT_TRUE(jobs[0].directory);
    EXPECT_EQ(jobs[0].size, -1);
    EXPECT_EQ(jobs[1].remote, remoteOf(side, "was_file"));
    EXPECT_FALSE(jobs[1].directory);
    EXPECT_EQ(jobs[1].size, -1);
}

// --- nothing unseen is overwritten or deleted on the service -----------------------------------

TEST_F(BeforeSending, NewFileMeetingAnotherDevicesFileEndsAsAConflict)
{
    struct Case
    {
        const char *name;
        const char *serverHost;  // "" : nothing stored
        bool deletedOnServer;
        bool approved;
        std::int32_t error;
    } cases[] = {
        {"nothing.txt", "", false, true, 0},
        {"theirs.txt", "PC2", false, false, Sync::TransferErrors::UPLOAD_CONFLICT},
        {"ours.txt", "PC1", false, true, 0},
        {"deleted.txt", "PC2", true, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string remote = remoteOf(side, c.name);
        if (*c.serverHost)
            side.storeVersion(remote, "server copy", c.serverHost);
        if (c.deletedOnServer)
            side.storeDeletion(remote);
        jobtest::writeFile(side.local(c.name), "local copy");
        SendJob::ptr job = side.fileJob(c.name, remote);
        job->state = TransferJob::PREP;
        EXPECT_EQ(approve(*job), c.approved);
        EXPECT_EQ(job->errorCode.load(), c.error);
        if (!c.approved) {
            EXPECT_EQ(job->state.load(), TransferJob::FAILED);
        }
    }
}

// The client stopped after the service took its upload but before the upload was recorded: on
// the next start the file has no record, and the service's newest version is this machine's own.
TEST(BeforeSendingAfterRestart, UnrecordedOwnUploadIsRecordedFromTheListingNotSentAgain)
{
    struct Case
    {
        const char *name;
        const char *afterUpload;  // the local content when the change is seen again; null: same
        bool approved;
    } cases[] = {
        {"same.txt", nullptr, false},
        // Same size, other bytes: only the digest tells them apart.
        {"edited.txt", "uploaded contenT", true},
        {"grown.txt", "uploaded content, and then some more", true},
    };
    Options options;
    options.machine = Sync::getComputerName();  // what uploads carry as their machine
    LocalSyncSide side(options);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = side.local(c.name);
        const std::string remote = remoteOf(side, c.name);
        jobtest::writeFile(path, "uploaded content");
        // The first upload goes through the real check and reaches the service; its completion
        // is never handled, as when the client is killed at that moment.
        SendJob::ptr first = side.fileJob(c.name, remote);
        Sync::PerformSendContext context = side.sendContext();
        context.checkBeforeSend = [&side](SendJob &j) { return side.impl().approveJob(j); };
        side.run([&] { first->performJob(context); }, 120000);
        ASSERT_EQ(first->state.load(), TransferJob::COMPLETE);
        ASSERT_FALSE(side.recordOf(c.name));
        const Kelvane::ObjectVersion stored = side.newest(remote);

        if (c.afterUpload) {
            // A later time as well, as an edit after the upload would have.
            jobtest::writeFile(path, c.afterUpload);
            struct timespec times[2] = {{0, UTIME_OMIT}, {stored.mtime + 10, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        SendJob::ptr again = side.fileJob(c.name, remote);
        bool approved = false;
        side.run([&] { approved = side.impl().approveJob(*again); });
        EXPECT_EQ(approved, c.approved);
        Sync::Snapshot::FileInfo::ptr row = side.recordOf(c.name);
        if (c.approved) {
            // An upload of the new content follows, over nothing it would lose.
            EXPECT_FALSE(row);
            EXPECT_NE(again->state.load(), TransferJob::FAILED);
            EXPECT_EQ(again->errorCode.load(), 0);
            continue;
        }
        ASSERT_TRUE(row);
        const Sync::StatBuf st = statOf(path);
        EXPECT_EQ(row->size, st.size);
        EXPECT_EQ(row->mtime, st.mtime);
        EXPECT_EQ(row->stime, stored.stime);
        EXPECT_EQ(row->objectid, Sync::objectIdOf(stored));
        EXPECT_EQ(row->sha1, Sync::hashFile(path));
        EXPECT_EQ(row->originator, options.machine);
        // Recorded, the unchanged file is no change at all: nothing is queued.
        change(side, path, &st);
        EXPECT_TRUE(pendingJobs(side).empty());
        // The service still holds the one version.
        EXPECT_EQ(side.newest(remote).versionId, stored.versionId);
    }
}

// Another device's file of the very same content is still not taken over by a new local file.
TEST_F(BeforeSending, SameContentFromAnotherDeviceStillEndsAsAConflict)
{
    const std::string remote = remoteOf(side, "twin.txt");
    side.storeVersion(remote, "identical bytes", "PC2");
    jobtest::writeFile(side.local("twin.txt"), "identical bytes");
    SendJob::ptr job = side.fileJob("twin.txt", remote);
    job->state = TransferJob::PREP;
    EXPECT_FALSE(approve(*job));
    EXPECT_EQ(job->errorCode.load(), Sync::TransferErrors::UPLOAD_CONFLICT);
    EXPECT_FALSE(side.recordOf("twin.txt"));
}

// A download of another device's version was placed, but its record was lost with the last
// commits of the snapshot (a power cut): the file has no record, and the service's newest version
// holds its very content and modification time. It is recorded from the listing, not moved aside
// as a conflict with itself; anything less than the same bytes and time stays a conflict.
TEST_F(BeforeSending, PlacedDownloadWithoutItsRecordIsRecordedFromTheListing)
{
    struct Case
    {
        const char *name;
        const char *local;   // the local file's content
        bool sameTime;       // the local file carries the version's modification time
        bool hashListed;     // the version carries its plaintext digest
        bool recorded;
    } cases[] = {
        {"placed.txt", "downloaded bytes", true, true, true},
        {"retimed.txt", "downloaded bytes", false, true, false},
        {"rewritten.txt", "downloaded byteZ", true, true, false},
        {"undigested.txt", "downloaded bytes", true, false, false},
    };
    const std::int64_t versionTime = 1700000555;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string remote = remoteOf(side, c.name);
        std::string hash;
        side.run([&] {
            hash = side.storage->encodePlaintextHash(remote, Ostrel::sha1("downloaded bytes"));
        });
        side.storeFile(remote, "downloaded bytes",
                       R"(, "mtime": )" + std::to_string(versionTime) +
                           R"(, "metadata": {"zosync.hosts": "PC2")" +
                           (c.hashListed ? R"(, "en2_pt_sha1": ")" + hash + "\"" : std::string()) +
                           "}");
        const std::string path = side.local(c.name);
        jobtest::writeFile(path, c.local);
        const std::int64_t localTime = c.sameTime ? versionTime : versionTime + 60;
        struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(localTime), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        const Kelvane::ObjectVersion stored = side.newest(remote);

        SendJob::ptr job = side.fileJob(c.name, remote);
        job->state = TransferJob::PREP;
        EXPECT_FALSE(approve(*job));
        Sync::Snapshot::FileInfo::ptr row = side.recordOf(c.name);
        if (!c.recorded) {
            EXPECT_EQ(job->errorCode.load(), Sync::TransferErrors::UPLOAD_CONFLICT);
            EXPECT_FALSE(row);
            continue;
        }
        EXPECT_EQ(job->errorCode.load(), 0);
        EXPECT_NE(job->state.load(), TransferJob::FAILED);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->size, 16u);
        EXPECT_EQ(row->mtime, versionTime);
        EXPECT_EQ(row->stime, stored.stime);
        EXPECT_EQ(row->objectid, Sync::objectIdOf(stored));
        EXPECT_EQ(row->sha1, Sync::hashFile(path));
        EXPECT_EQ(row->originator, "PC2");
        EXPECT_EQ(jobtest::readFile(path), "downloaded bytes");
        // Recorded, the file is no change at all: nothing is queued, nothing sent.
        const Sync::StatBuf st = statOf(path);
        change(side, path, &st);
        EXPECT_TRUE(pendingJobs(side).empty());
        EXPECT_EQ(side.newest(remote).versionId, stored.versionId);
    }
    EXPECT_TRUE(ran().empty());
}

// New files whose uploads wait at the same time ask the service about their paths together: fewer
// listings than files, and still each file goes up as new only where its own path holds nothing
// live of another device; a listing that fails holds back every file it named.
TEST_F(BeforeSending, NewFilesWaitingTogetherShareTheirListings)
{
    const int n = 12;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("batch" + std::to_string(10 + i) + ".txt");
    // Another device's live file at every third path; a deletion at one more.
    std::set<std::string> theirs;
    for (int i = 0; i < n; i += 3) {
        side.storeVersion(remoteOf(side, names[i]), "their copy", "PC2");
        theirs.insert(names[i]);
    }
    side.storeVersion(remoteOf(side, names[1]), "gone since", "PC2");
    side.storeDeletion(remoteOf(side, names[1]));

    auto approveAll = [&](std::vector<SendJob::ptr> &jobs, std::vector<char> &approved) {
        jobs.clear();
        for (const std::string &name : names) {
            jobtest::writeFile(side.local(name), "new local file " + name);
            jobs.push_back(side.fileJob(name, remoteOf(side, name)));
            jobs.back()->state = TransferJob::PREP;
        }
        approved.assign(jobs.size(), 0);
        std::vector<size_t> order;
        for (size_t i = 0; i < jobs.size(); ++i)
            order.push_back(i);
        side.run(
            [&] {
                Ostrel::parallel_for(
                    order.begin(), order.end(),
                    [&](size_t i) { approved[i] = side.impl().approveJob(*jobs[i]); }, n);
            },
            120000);
    };

    std::vector<SendJob::ptr> jobs;
    std::vector<char> approved;
    const std::size_t before = side.impl().newFileListing->listings();
    approveAll(jobs, approved);
    const std::size_t listings = side.impl().newFileListing->listings() - before;
    EXPECT_GE(listings, 1u);
    EXPECT_LT(listings, static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(names[i]);
        const bool conflict = theirs.count(names[i]) > 0;
        EXPECT_EQ(approved[i] != 0, !conflict);
        EXPECT_EQ(jobs[i]->errorCode.load(),
                  conflict ? Sync::TransferErrors::UPLOAD_CONFLICT : 0);
    }

    // The service cannot be asked: none of them is sent, each fails to be tried again.
    side.control("POST", "fault",
                 R"({"kind": "status", "status": 500, "count": 100, "method": "GET",)"
                 R"( "match": "/namedObjects"})");
    approveAll(jobs, approved);
    side.control("DELETE", "fault");
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_FALSE(approved[i]);
        EXPECT_EQ(jobs[i]->state.load(), TransferJob::FAILED);
        EXPECT_EQ(jobs[i]->errorCode.load(), Sync::TransferErrors::NETWORK_ERROR);
    }
    // Nothing of theirs was touched.
    for (const std::string &name : theirs)
        EXPECT_EQ(hostsOf(side.newest(remoteOf(side, name))), "PC2") << name;
}

TEST_F(BeforeSending, ConflictRefusalReachesTheJobsOutcome)
{
    // Through the real preparation: the refused upload ends FAILED with the conflict code, not
    // aborted, so that its completion moves the local copy aside instead of dropping the change.
    side.storeVersion(remoteOf(side, "clash.txt"), "another device's file", "PC2");
    jobtest::writeFile(side.local("clash.txt"), "this device's file");
    SendJob::ptr job = side.fileJob("clash.txt", remoteOf(side, "clash.txt"));
    Sync::PerformSendContext context = side.sendContext();
    context.checkBeforeSend = [this](SendJob &j) { return side.impl().approveJob(j); };
    side.run([&] { job->performJob(context); }, 120000);
    EXPECT_EQ(job->state.load(), TransferJob::FAILED);
    EXPECT_EQ(job->errorCode.load(), Sync::TransferErrors::UPLOAD_CONFLICT);
    EXPECT_EQ(jobtest::readFile(side.local("clash.txt")), "this device's file");
    // The server's file is untouched.
    EXPECT_EQ(hostsOf(side.newest(remoteOf(side, "clash.txt"))), "PC2");
}

TEST_F(BeforeSending, EditIsSentOnlyOverTheVersionItWasBasedOn)
{
    // The snapshot recorded version one; another device may have sent version two since. The
    // upload carries its base, and the service refuses it as a conflict when the base is old.
    struct Case
    {
        const char *name;
        bool serverMovedOn;
        TransferJob::State state;
        std::int32_t error;
    } cases[] = {
        {"current.txt", false, TransferJob::COMPLETE, 0},
        {"stale.txt", true, TransferJob::FAILED, Sync::TransferErrors::UPLOAD_CONFLICT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string remote = remoteOf(side, c.name);
        side.storeVersion(remote, "version one", "PC2");
        jobtest::writeFile(side.local(c.name), "version one");
        noteSynced(side, c.name, Sync::objectIdOf(side.newest(remote)));
        if (c.serverMovedOn)
            side.storeVersion(remote, "version two, from the other device", "PC2");
        jobtest::writeFile(side.local(c.name), "local edit of version one");
        SendJob::ptr job = side.fileJob(c.name, remote);
        Sync::PerformSendContext context = side.sendContext();
        context.checkBeforeSend = [this](SendJob &j) { return side.impl().approveJob(j); };
        side.run([&] { job->performJob(context); }, 120000);
        EXPECT_EQ(job->state.load(), c.state);
        EXPECT_EQ(job->errorCode.load(), c.error);
        // Refused: the other device's version stays the newest; sent: this one is.
        EXPECT_EQ(hostsOf(side.newest(remote)) == "PC2", c.serverMovedOn);
    }
}

TEST_F(ChangeHandling, DeletionGoesOnlyWhereTheServerHoldsWhatWasSynced)
{
    struct Case
    {
        const char *name;
        const char *serverHost;   // "" : nothing stored
        bool snapshotMatches;     // the record carries the server's object id
        bool queued;
    } cases[] = {
        {"synced.txt", "PC2", true, true},
        {"newer.txt", "PC2", false, false},
        {"own.txt", "PC1", false, true},
        {"absent.txt", "", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string remote = remoteOf(side, c.name);
        std::string objectId = std::string(20, '\x22');
        if (*c.serverHost) {
            side.storeVersion(remote, "server copy", c.serverHost);
            if (c.snapshotMatches)
                objectId = Sync::objectIdOf(side.newest(remote));
        }
        jobtest::writeFile(side.local(c.name), "x");
        noteSynced(side, c.name, objectId);
        ::unlink(side.local(c.name).c_str());
        change(side, side.local(c.name), nullptr);
        bool found = false;
        for (const Queued &q : pendingJobs(side)) {
            if (q.remote != remote || q.size != -1)
                continue;
            found = true;
            // The deletion names the version it was decided against, so that a device whose
            // newer upload it raced can tell.
            EXPECT_EQ(q.parentStime, 1700000001);
        }
        EXPECT_EQ(found, c.queued);
        if (*c.serverHost) {
            EXPECT_TRUE(serverHasLiveFile(side, remote));
        }
    }
    EXPECT_NE(side.logText().find("Not deleting " + remoteOf(side, "newer.txt") + " on the server"),
              std::string::npos);
}

TEST_F(ChangeHandling, DirectoryDeletionWaitsForWhatThisClientHasNotSeen)
{
    // /seen holds only what the snapshot knows; /mixed also holds a file another device added.
    for (const char *dir : {"seen", "mixed"}) {
        std::string local = side.local(dir);
        side.snapshot->putDirectory(local, 1700000000, 0);
        std::string remote = remoteOf(side, dir);
        side.run([&] {
            Kelvane::MetadataMap meta;
            meta["zosync.hosts"] = std::string("PC2");
            std::int64_t stime = 0;
            side.storage->makeDirectory(remote, meta, &stime);
        });
        side.storeVersion(remote + "/known.txt", "known", "PC2");
        Sync::Snapshot::FileInfo row;
        row.size = 5;
        row.mtime = 1700000000;
        row.objectid = Sync::objectIdOf(side.newest(remote + "/known.txt"));
        side.snapshot->setFile(local + "/known.txt", &row);
    }
    side.storeVersion(remoteOf(side, "mixed/unseen.txt"), "added elsewhere", "PC2");

    side.run([&] {
        side.sync->sendDirectory(side.local("seen"), nullptr);
        side.sync->sendDirectory(side.local("mixed"), nullptr);
    });
    std::vector<Queued> jobs = pendingJobs(side);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].remote, remoteOf(side, "seen"));
    EXPECT_TRUE(jobs[0].directory);
    EXPECT_EQ(jobs[0].size, -1);
    // The deletion names the newest version its check saw below the folder, so that a device
    // whose upload into the folder landed after the check can tell.
    EXPECT_EQ(jobs[0].parentStime, side.newest(remoteOf(side, "seen/known.txt")).stime);
    EXPECT_NE(side.logText().find("Not deleting directory " + side.local("mixed")),
              std::string::npos);
}

TEST(ChangeHandlingRetry, DeletionIsCheckedAgainWhenTheServerCouldNotBeAsked)
{
    Options options;
    options.continuous = false;
    LocalSyncSide side(options);
    side.setting("zosync.transferretrydelay", "1");
    side.sync->setInitialScanDoneElsewhere(true);
    side.run([&] { side.sync->run(); });
    std::string path = side.local("later.txt");
    jobtest::writeFile(path, "x");
    noteSynced(side, "later.txt", std::string(20, '\x44'));
    ::unlink(path.c_str());

    // Listings fail: the deletion is held back, not sent unchecked.
    side.control("POST", "fault",
                 R"({"kind": "status", "status": 403, "count": 100, "method": "GET",)"
                 R"( "match": "/namedObjects"})");
    change(side, path, nullptr);
    EXPECT_TRUE(pendingJobs(side).empty());
    EXPECT_NE(side.logText().find("could not be checked"), std::string::npos);

    // Once the service answers again, the rescan of the folder reports it once more.
    side.control("DELETE", "fault");
    bool queued = false;
    for (int i = 0; i < 1000 && !queued; ++i) {
        for (const Queued &q : pendingJobs(side))
            queued = queued || (q.local == path && q.size == -1);
        if (!queued)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(queued);
}

// --- deletions racing with an upload that is being sent ----------------------------------------

// Runs the send queue with a performer that holds each job until released, so a job stays in the
// active sub-queue while the test reports a change.
class WhileSending : public ChangeHandling
{
protected:
    // Shared with the performer, which the queue may still call after the fixture is gone.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool released = false;
    };

    WhileSending() : gate(std::make_shared<Gate>())
    {
        side.setting("zosync.queuedelay", "0");
        std::shared_ptr<Gate> g = gate;
        side.sendQueue().setPerformer([g](SendJob &job, const Sync::PerformSendContext &) {
            std::unique_lock<std::mutex> lock(g->mutex);
            g->started = true;
            g->changed.notify_all();
            g->changed.wait_for(lock, std::chrono::seconds(30), [g] { return g->released; });
            job.state = job.cancelRequest.load() != TransferJob::CANCEL_NONE
                            ? TransferJob::ABORTED
                            : TransferJob::COMPLETE;
        });
        side.queue->run();
    }
    ~WhileSending()
    {
        release();
    }
    bool waitStarted()
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        return gate->changed.wait_for(lock, std::chrono::seconds(30),
                                      [this] { return gate->started; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    }

    std::shared_ptr<Gate> gate;
};

TEST_F(WhileSending, DeletingANewFileStopsItsUploadAndSendsNothing)
{
    std::string path = side.local("brief.txt");
    jobtest::writeFile(path, "brief");
    Sync::StatBuf st = statOf(path);
    change(side, path, &st);
    ASSERT_TRUE(waitStarted());
    SendJob::ptr running = side.sendQueue().findJob(remoteOf(side, "brief.txt"));
    ASSERT_TRUE(running);
    ::unlink(path.c_str());
    change(side, path, nullptr);
    EXPECT_EQ(running->cancelRequest.load(), TransferJob::CANCEL_TRANSFER_REQUESTED);
    EXPECT_TRUE(pendingJobs(side).empty());
}

TEST_F(WhileSending, DeletingAFileBeingUploadedWaitsASecondFirst)
{
    std::string path = side.local("edited.txt");
    jobtest::writeFile(path, "first");
    noteSynced(side, "edited.txt", std::string(20, '\x33'));
    jobtest::writeFile(path, "second version");
    Sync::StatBuf st = statOf(path);
    st.mtime += 5;
    side.queue->send(SendJob::create(&st, path, remoteOf(side, "edited.txt")));
    ASSERT_TRUE(waitStarted());
    ::unlink(path.c_str());
    auto before = std::chrono::steady_clock::now();
    change(side, path, nullptr);
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_NE(side.logText().find(
                  "Finished delay before sending deletion on recently uploaded file " +
                  remoteOf(side, "edited.txt")),
              std::string::npos);
    bool deletionQueued = false;
    for (const Queued &q : pendingJobs(side))
        deletionQueued = deletionQueued || (q.remote == remoteOf(side, "edited.txt") && q.size == -1);
    EXPECT_TRUE(deletionQueued);
}

TEST_F(ChangeHandling, CancelledSynchroniserRaisesOnEverySend)
{
    side.run([&] { side.sync->cancel(); });
    std::string path = side.local("late.txt");
    jobtest::writeFile(path, "late");
    Sync::StatBuf st = statOf(path);
    auto expectAborted = [&](const std::function<void()> &call) {
        bool aborted = false;
        side.run([&] {
            try {
                call();
            } catch (const Ostrel::OperationAbortedException &) {
                aborted = true;
            }
        });
        EXPECT_TRUE(aborted);
    };
    expectAborted([&] { side.impl().onLocalFileChangeWithStatInfo(path, &st); });
    expectAborted([&] { side.sync->sendFile(path, &st); });
    expectAborted([&] { side.sync->sendDirectory(side.local("dir"), nullptr); });
    EXPECT_TRUE(pendingJobs(side).empty());
}

}  // namespace
