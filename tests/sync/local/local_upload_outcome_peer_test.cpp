// What the local synchroniser does with an upload the send queue hands back, with a real snapshot,
// metrics store and file queue (built, not run, so every job it is handed stays where the test
// looks) and the TLS stand-in as the storage service: the records and notifications of successes,
// the resubmission table by mask, the notifications of failures, the emptying of the send queue
// after repeated failures, the quota figure's adjustments and its forced refresh, and the per-file
// metrics rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "local_sync_side.h"
#include "sync/db_util.h"
#include "sync/services/file_metadata.h"
#include "sync/services/notifications.h"
#include "sync/transfer/queue_test_util.h"

namespace {

using localsynctest::LocalSyncSide;
using localsynctest::Options;
using Sync::Notification;
using Sync::SendJob;
using Sync::TransferJob;
namespace E = Sync::TransferErrors;

// The recorder in the fixture listens for just these four types, so a test that finds notes empty
// has shown the absence of these and of no other notification.
constexpr std::uint32_t kAll = Notification::UPLOAD_SUCCESS | Notification::UPLOAD_ERROR |
                               Notification::ACCOUNT_ERROR_PERM |
                               Notification::ACCOUNT_ERROR_TRANS;

// A test builds a job, passes it to complete() and then looks at the job, at side and at notes. No
// transfer runs: the job's state, error code and times are set by hand to what a transfer would
// have left behind.
class Outcome : public ::testing::Test
{
protected:
    // The options go into side while the fixture is built, before a test body runs. A fixture that
    // needs another mask or mode must therefore pass them up through its own constructor.
    explicit Outcome(const Options &options = Options()) : side(options), notes(kAll) {}

    void complete(const SendJob::ptr &job)
    {
        // The lambda borrows job by reference, and the tests check the results right after
        // complete() returns, so both rely on run() coming back only when the call is over.
        side.run([&] { side.impl().onSendComplete(job); });
    }
    // A failed upload of a file that need not exist.
    SendJob::ptr failed(const std::string &name, std::int32_t code, std::int32_t serverCode = 0)
    {
        // The size of 5 makes this an upload, as deletions carry -1. Tests of refused deletions
        // must overwrite it, and the metrics test finds the 5 again in its row.
        SendJob::ptr job = side.plainJob(name, 5);
        job->state = TransferJob::FAILED;
        job->errorCode = code;
        job->serverCode = serverCode;
        return job;
    }
    // A pending upload that only an emptying of the send queue moves: pending before, in the
    // retry sub-queue when the queue kept it, gone when not.
    std::string queueSentinel()
    {
        SendJob::ptr job = side.plainJob("sentinel", 3);
        side.queue->send(job);
        // This throws instead of using ASSERT_TRUE, because the fatal gtest assertions return
        // without a value and so work only in functions returning void. Without the check, a
        // sentinel that was never queued would look like one the code had removed.
        if (!side.sendQueue().isQueued(job->remotePath))
            throw std::runtime_error("the sentinel was not queued");
        return job->remotePath;
    }
    std::vector<queuetest::Recorder::Entry> of(Notification::ChangeType type)
    {
        // The entries keep their order, so index 0 is the earliest notification of the type.
        std::vector<queuetest::Recorder::Entry> out;
        for (const auto &e : notes.entries())
            if (e.type == type)
                out.push_back(e);
        return out;
    }

    LocalSyncSide side;
    queuetest::Recorder notes;
};

// --- successes ---------------------------------------------------------------------------------

TEST_F(Outcome, AFileUploadIsRecordedCountedAndAnnounced)
{
    side.quotaUsed.total = 1000;
    side.record("a.txt", 4);
    SendJob::ptr job = side.fileUpload("a.txt", "0123456789");
    job->stime = 1700000123;
    job->sisHash = std::string(20, '\x33');
    job->format = 2;
    job->versionKind = 1;
    // The counter starts above zero so that the 0 expected below can only come from the success
    // resetting it.
    side.impl().consecutiveFailures = 3;

    complete(job);

    EXPECT_EQ(job->state.load(), TransferJob::RECORDED);
    EXPECT_EQ(side.impl().consecutiveFailures.load(), 0);
    Sync::Snapshot::FileInfo::ptr row = side.recordOf("a.txt");
    // The check is fatal because the lines after it dereference row.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->size, 10u);
    EXPECT_EQ(row->mtime, job->mtime.load());
    EXPECT_EQ(row->stime, 1700000123);
    EXPECT_EQ(row->objectid, job->sisHash);
    EXPECT_EQ(row->originator, Sync::getComputerName());
    EXPECT_EQ(row->format, 2);
    // 4 bytes were recorded before: the figure grows by the difference and is due for a check.
    EXPECT_EQ(side.quotaUsed.total.load(), 1006u);
    EXPECT_TRUE(side.quotaUsed.estimated.load());
    auto success = of(Notification::UPLOAD_SUCCESS);
    ASSERT_EQ(success.size(), 1u);
    // The code tells the kinds of success apart. The tests here expect 1 for a file's upload, 2
    // for its deletion, 20 for a directory's creation and 21 for its deletion.
    EXPECT_EQ(success[0].code, 1);
    EXPECT_EQ(success[0].path, side.local("a.txt"));
}

// The code is the one expected in the success notification, and directory picks both the kind of
// record made beforehand and the checks made afterwards.
struct DeletionCase
{
    const char *name;
    bool directory;
    std::int32_t code;
};

class SuccessfulDeletion : public Outcome, public ::testing::WithParamInterface<DeletionCase>
{};

TEST_P(SuccessfulDeletion, IsAnnouncedAlthoughNothingIsLeftLocally)
{
    const DeletionCase &c = GetParam();
    if (c.directory)
        side.snapshot->putDirectory(side.local("gone"), 1700000000, 0);
    else
        side.record("gone", 10);
    side.quotaUsed.total = 25;
    // Size -1 is what makes the job a deletion. Nothing called "gone" is ever created on disk, so
    // the local path is missing here just as it is after a real deletion.
    SendJob::ptr job = side.plainJob("gone", -1, c.directory);
    // The job never ran, so the state a finished transfer would have is set by hand.
    job->state = TransferJob::COMPLETE;
    job->stime = 1700000500;

    complete(job);

    auto success = of(Notification::UPLOAD_SUCCESS);
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].code, c.code);
    // The two kinds leave different traces. A directory keeps its row, now marked deleted, and the
    // quota figure stays at 25. A file loses its row and its 10 bytes leave the figure: 25 - 10 =
    // 15.
    if (c.directory) {
        bool deleted = false;
        EXPECT_TRUE(side.snapshot->getDirectory(side.local("gone"), &deleted));
        EXPECT_TRUE(deleted);
        EXPECT_EQ(side.quotaUsed.total.load(), 25u);
    } else {
        EXPECT_FALSE(side.recordOf("gone"));
        EXPECT_EQ(side.quotaUsed.total.load(), 15u);
    }
    // Nothing was queued: a deletion needs no deletion after it.
    EXPECT_FALSE(side.sendQueue().isQueued(job->remotePath));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SuccessfulDeletion,
                         ::testing::Values(DeletionCase{"File", false, 2},
                                           DeletionCase{"Directory", true, 21}),
                         [](const ::testing::TestParamInfo<DeletionCase> &i) {
                             // The name becomes the suffix of the test's name, so it must be
                             // unique within the suite and hold no spaces or punctuation.
                             return std::string(i.param.name);
                         });

TEST_F(Outcome, ADirectoryCreationIsRecordedWithItsParents)
{
    // Only p/q gets a job. A record for p can therefore come from nowhere but the completion of
    // its child.
    ASSERT_EQ(::mkdir(side.local("p").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(side.local("p/q").c_str(), 0700), 0);
    SendJob::ptr job = side.plainJob("p/q", 0, true);
    job->state = TransferJob::COMPLETE;
    complete(job);
    // The flag starts as true so that the false expected below must have been written by
    // getDirectory.
    bool deleted = true;
    EXPECT_TRUE(side.snapshot->getDirectory(side.local("p/q"), &deleted));
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(side.snapshot->getDirectory(side.local("p"), &deleted));
    auto success = of(Notification::UPLOAD_SUCCESS);
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].code, 20);
}

TEST_F(Outcome, AFileDeletedWhileItUploadedIsRecordedThenDeletedOnTheServer)
{
    SendJob::ptr job = side.fileUpload("brief.txt", "short");
    // The file goes after the upload has finished but before its completion is handled, so the
    // completion meets a path that no longer exists.
    ASSERT_EQ(::unlink(side.local("brief.txt").c_str()), 0);
    auto start = std::chrono::steady_clock::now();

    complete(job);

    // The deletion waited about a second before it was queued.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // With the file gone there is no success to announce, although the upload itself is still
    // recorded. The job found in the queue under the same remote path is the deletion that
    // follows.
    EXPECT_TRUE(of(Notification::UPLOAD_SUCCESS).empty());
    SendJob::ptr queued = side.sendQueue().findJob(job->remotePath);
    ASSERT_TRUE(queued);
    EXPECT_TRUE(queued->isDeletion());
    EXPECT_EQ(job->state.load(), TransferJob::RECORDED);
}

// --- the quota figure --------------------------------------------------------------------------

struct QuotaCase
{
    const char *name;
    std::int64_t recorded;  // -1: no record before
    std::int64_t written;   // -1: the record is removed
    std::uint64_t totalBefore;
    std::uint64_t totalAfter;
};

class QuotaAdjustment : public Outcome, public ::testing::WithParamInterface<QuotaCase>
{};

TEST_P(QuotaAdjustment, FollowsTheRecordedSizeAndNeverGoesBelowZero)
{
    const QuotaCase &c = GetParam();
    // A negative size means that there is no earlier record, so none is made and the file counts
    // as 0 bytes before.
    if (c.recorded >= 0)
        side.record("f", static_cast<std::uint64_t>(c.recorded));
    side.quotaUsed.total = c.totalBefore;
    side.quotaUsed.estimated = false;
    Sync::Snapshot::FileInfo row;
    // For a written size of -1 the cast gives a huge number, but it is never used: the call below
    // then gets a null pointer in place of the row, which asks for the record's removal.
    row.size = static_cast<std::uint64_t>(c.written);
    side.run([&] { side.impl().updateSnapshotAndQuota(side.local("f"), c.written < 0 ? nullptr : &row); });
    // The figure moves by the new size less the old one. "Grew" gives 100 + (25 - 10) = 115 and
    // "Shrank" gives 100 + (10 - 25) = 85. "DeletedMoreThanTheTotal" would take 10 from 4, which
    // in an unsigned figure would wrap round to a huge value, so it stops at 0.
    EXPECT_EQ(side.quotaUsed.total.load(), c.totalAfter);
    // The figure is marked as estimated in every case, even in "NothingToDelete", where it stays
    // at 50.
    EXPECT_TRUE(side.quotaUsed.estimated.load());
    EXPECT_EQ(static_cast<bool>(side.recordOf("f")), c.written >= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, QuotaAdjustment,
    ::testing::Values(QuotaCase{"DeletedTenBytes", 10, -1, 100, 90},
                      QuotaCase{"DeletedMoreThanTheTotal", 10, -1, 4, 0},
                      QuotaCase{"Grew", 10, 25, 100, 115},
                      QuotaCase{"Shrank", 25, 10, 100, 85},
                      QuotaCase{"New", -1, 7, 0, 7},
                      QuotaCase{"NothingToDelete", -1, -1, 50, 50}),
    [](const ::testing::TestParamInfo<QuotaCase> &i) { return std::string(i.param.name); });

TEST_F(Outcome, AnUnnecessaryDeletionRemovesTheRecordAndIsNeitherRetriedNorShown)
{
    // Both paths have a record but no file or directory on disk. The refusal has to clean up these
    // records as a successful deletion would: the file's row goes and the directory's is marked
    // deleted.
    side.record("f", 10);
    side.snapshot->putDirectory(side.local("d"), 1700000000, 0);
    side.quotaUsed.total = 100;
    SendJob::ptr file = failed("f", E::UNNECESSARY_DELETION);
    // failed() made an upload of 5 bytes, and only the size of -1 turns it into a deletion.
    file->size = -1;
    SendJob::ptr directory = failed("d", E::UNNECESSARY_DELETION);
    directory->size = -1;
    directory->isDirectory = true;
    complete(file);
    complete(directory);
    EXPECT_FALSE(side.recordOf("f"));
    // The recorded 10 bytes leave the figure, 100 - 10 = 90, and the directory takes nothing from
    // it.
    EXPECT_EQ(side.quotaUsed.total.load(), 90u);
    bool deleted = false;
    EXPECT_TRUE(side.snapshot->getDirectory(side.local("d"), &deleted));
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(notes.entries().empty());
    EXPECT_FALSE(file->resubmitted.load());
    EXPECT_FALSE(directory->resubmitted.load());
}

// --- failures: resubmission by mask ------------------------------------------------------------

enum class Requeue { NONE, RETRY, PENDING };

// The mask goes into the synchroniser's options, while the code, the server code and the earlier
// failures go into the job. The last two fields are the outcome: where the job must be afterwards,
// and whether an error is shown.
struct FailureCase
{
    const char *name;
    std::int32_t code;
    std::uint32_t mask;
    std::int32_t serverCode;
    std::int32_t earlierFailures;
    Requeue requeue;
    bool notified;
};

class FailureTable : public Outcome, public ::testing::WithParamInterface<FailureCase>
{
protected:
    // This is static because it runs before the base class exists. GetParam() can already be used
    // at that point, since gtest sets the parameter before it builds the fixture.
    static Options withMask(std::uint32_t mask)
    {
        Options o;
        o.mask = mask;
        return o;
    }
    FailureTable() : Outcome(withMask(GetParam().mask)) {}
};

TEST_P(FailureTable, ResubmitsByTheMaskAndNotifies)
{
    const FailureCase &c = GetParam();
    SendJob::ptr job = failed("f", c.code, c.serverCode);
    job->retryCount = c.earlierFailures;

    complete(job);

    // The count goes up by one even when the job is not resubmitted.
    EXPECT_EQ(job->retryCount.load(), c.earlierFailures + 1);
    EXPECT_EQ(job->resubmitted.load(), c.requeue != Requeue::NONE);
    // Pending and retrying are separate places in the send queue, so this check and the next tell
    // apart all three values of Requeue. With NONE the job must be in neither.
    EXPECT_EQ(side.sendQueue().isRetrying(job->remotePath), c.requeue == Requeue::RETRY);
    EXPECT_EQ(side.sendQueue().isQueued(job->remotePath), c.requeue == Requeue::PENDING);
    auto errors = of(Notification::UPLOAD_ERROR);
    EXPECT_EQ(errors.size(), c.notified ? 1u : 0u);
    // The EXPECT above does not end the test, so an empty list has to be ruled out again before
    // errors[0] is read.
    if (c.notified && !errors.empty()) {
        EXPECT_EQ(errors[0].code, c.code);
        EXPECT_EQ(errors[0].path, job->localPath);
    }
}

// Three mask bits decide in this table: 0x1 for lack of space, 0x2 for local files that cannot be
// read and 0x8 for failures on the service's side. Each "NoBit" case sets the other bits, as 0xD
// is 0xF without 0x2, to show that none of them stands in for the missing one. Server code 203
// puts a job straight back among the pending ones on its first failure only; with one earlier
// failure it goes to the retries. "SharingViolationSixth" starts at 5 failures, so this one is the
// sixth and is shown.
INSTANTIATE_TEST_SUITE_P(
    Codes, FailureTable,
    ::testing::Values(
        FailureCase{"SharingViolationRead", E::SHARING_VIOLATION, 0x2, 0, 0, Requeue::RETRY, false},
        FailureCase{"SharingViolationNoBit", E::SHARING_VIOLATION, 0xD, 0, 0, Requeue::NONE, false},
        FailureCase{"SharingViolationSixth", E::SHARING_VIOLATION, 0x2, 0, 5, Requeue::RETRY, true},
        FailureCase{"NoTempSpace", E::NO_TEMP_SPACE, 0x1, 0, 0, Requeue::RETRY, true},
        FailureCase{"NoTempSpaceNoBit", E::NO_TEMP_SPACE, 0xE, 0, 0, Requeue::NONE, true},
        FailureCase{"OutOfSpace", E::OUT_OF_SPACE, 0x1, 0, 0, Requeue::RETRY, true},
        FailureCase{"OutOfSpaceNoBit", E::OUT_OF_SPACE, 0xE, 0, 0, Requeue::NONE, true},
        FailureCase{"CannotRead", E::CANNOT_READ_LOCAL_FILE, 0x2, 0, 0, Requeue::RETRY, true},
        FailureCase{"CannotReadNoBit", E::CANNOT_READ_LOCAL_FILE, 0xD, 0, 0, Requeue::NONE, true},
        FailureCase{"InternalError", E::SERVER_INTERNAL_ERROR, 0x8, 0, 0, Requeue::RETRY, true},
        FailureCase{"InternalError203First", E::SERVER_INTERNAL_ERROR, 0x8, 203, 0,
                    Requeue::PENDING, true},
        FailureCase{"InternalError203Later", E::SERVER_INTERNAL_ERROR, 0x8, 203, 1,
                    Requeue::RETRY, true},
        FailureCase{"InternalErrorNoBit", E::SERVER_INTERNAL_ERROR, 0x7, 203, 0, Requeue::NONE,
                    true},
        FailureCase{"Unavailable", E::SERVICE_UNAVAILABLE, 0x8, 0, 0, Requeue::RETRY, true},
        FailureCase{"UnavailableNoBit", E::SERVICE_UNAVAILABLE, 0x7, 0, 0, Requeue::NONE, true},
        FailureCase{"OtherStatus", E::TRANSFER_FAILED, 0x8, 0, 0, Requeue::RETRY, true},
        FailureCase{"OtherStatusNoBit", E::TRANSFER_FAILED, 0x7, 0, 0, Requeue::NONE, true},
        // A checksum mismatch is shown and tried again, never dropped in silence.
        FailureCase{"ChecksumMismatch", E::UPLOAD_CHECKSUM_MISMATCH, 0xF, 0, 0, Requeue::RETRY,
                    true},
        // One request refused: that job fails and is shown, nothing is tried again.
        FailureCase{"ClientError", E::HTTP_CLIENT_ERROR, 0xF, 0, 0, Requeue::NONE, true},
        // Outside continuous mode nothing but a conflict is resubmitted.
        FailureCase{"MaskZeroUnavailable", E::SERVICE_UNAVAILABLE, 0, 0, 0, Requeue::NONE, true},
        FailureCase{"MaskZeroSharing", E::SHARING_VIOLATION, 0, 0, 0, Requeue::NONE, false}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

TEST_F(Outcome, AnAbortedUploadIsCountedButOtherwiseLeftAlone)
{
    SendJob::ptr job = failed("f", E::SERVICE_UNAVAILABLE);
    job->state = TransferJob::ABORTED;
    // Six rounds go past both limits used elsewhere in these tests, the five failures that empty
    // the queue and the five sharing violations that stay unshown. Neither may take effect for an
    // aborted job.
    for (int i = 0; i < 6; ++i)
        complete(job);
    EXPECT_EQ(job->retryCount.load(), 6);
    EXPECT_FALSE(job->resubmitted.load());
    EXPECT_TRUE(notes.entries().empty());
    EXPECT_EQ(side.impl().consecutiveFailures.load(), 0);
}

TEST_F(Outcome, OnlyTheSixthSharingViolationOfAJobIsShownAndNoneEmptiesTheQueue)
{
    std::string sentinel = queueSentinel();
    // The same job is completed each time because the count of its failures is kept in the job
    // itself. A new job per round would never reach the sixth.
    SendJob::ptr job = failed("busy", E::SHARING_VIOLATION);
    for (int i = 1; i <= 7; ++i) {
        complete(job);
        // Nothing is shown for the first five rounds, and from the sixth on each round adds one: i
        // = 6 expects 6 - 5 = 1 error and i = 7 expects 2.
        EXPECT_EQ(of(Notification::UPLOAD_ERROR).size(), i <= 5 ? 0u : std::size_t(i - 5)) << i;
    }
    EXPECT_TRUE(side.sendQueue().isQueued(sentinel));
    EXPECT_EQ(side.impl().consecutiveFailures.load(), 0);
}

// --- emptying the send queue -------------------------------------------------------------------

TEST_F(Outcome, FiveFailuresInARowEmptyTheQueueKeepingItsJobsInContinuousMode)
{
    std::string sentinel = queueSentinel();
    // Each failure belongs to a different job, so the count that reaches five is the
    // synchroniser's and not a job's own retryCount.
    for (int i = 0; i < 4; ++i)
        complete(failed("f" + std::to_string(i), E::SERVICE_UNAVAILABLE));
    EXPECT_TRUE(side.sendQueue().isQueued(sentinel));
    EXPECT_EQ(side.impl().consecutiveFailures.load(), 4);

    complete(failed("f4", E::SERVICE_UNAVAILABLE));

    EXPECT_FALSE(side.sendQueue().isQueued(sentinel));
    // The sentinel never failed itself. It moved to the retries only because the whole queue was
    // emptied, and the counter then starts again from 0.
    EXPECT_TRUE(side.sendQueue().isRetrying(sentinel));
    EXPECT_EQ(side.impl().consecutiveFailures.load(), 0);
}

TEST_F(Outcome, ASuccessBetweenFailuresStartsTheCountAgain)
{
    std::string sentinel = queueSentinel();
    for (int i = 0; i < 4; ++i)
        complete(failed("a" + std::to_string(i), E::SERVICE_UNAVAILABLE));
    // Eight failures come in all, four on each side of this success. Without the reset the first
    // failure of the second group would be the fifth and would empty the queue.
    complete(side.fileUpload("ok.txt", "fine"));
    for (int i = 0; i < 4; ++i)
        complete(failed("b" + std::to_string(i), E::SERVICE_UNAVAILABLE));
    EXPECT_TRUE(side.sendQueue().isQueued(sentinel));
    EXPECT_EQ(side.impl().consecutiveFailures.load(), 4);
}

TEST_F(Outcome, FailuresAboutOneFileNeverCountTowardsEmptyingTheQueue)
{
    std::string sentinel = queueSentinel();
    for (std::int32_t code : {E::CANNOT_READ_LOCAL_FILE, E::SHARING_VIOLATION,
                              E::UPLOAD_CHECKSUM_MISMATCH, E::HTTP_CLIENT_ERROR}) {
        // Six rounds are used because the counter returns to 0 when the queue is emptied. If a
        // code did count, the fifth failure would move the sentinel and the sixth would leave the
        // counter at 1, so both checks below would notice.
        for (int i = 0; i < 6; ++i)
            complete(failed("f" + std::to_string(code) + "-" + std::to_string(i), code));
    }
    EXPECT_TRUE(side.sendQueue().isQueued(sentinel));
    EXPECT_EQ(side.impl().consecutiveFailures.load(), 0);
}

TEST_F(Outcome, ALostConnectionEmptiesTheQueueAtOnceWithoutCounting)
{
    std::string sentinel = queueSentinel();
    // The start at 2 tells the wrong outcomes apart: a reset would leave 0 and a counted failure
    // 3.
    side.impl().consecutiveFailures = 2;
    complete(failed("f", E::CONNECTION_ERROR));
    EXPECT_TRUE(side.sendQueue().isRetrying(sentinel));
    EXPECT_EQ(side.impl().consecutiveFailures.load(), 2);
}

// The type is the account notification expected in place of UPLOAD_ERROR, and the message is its
// full text.
struct AccountCase
{
    const char *name;
    std::int32_t code;
    Notification::ChangeType type;
    const char *message;
};

class AccountError : public Outcome, public ::testing::WithParamInterface<AccountCase>
{};

TEST_P(AccountError, IsShownOnceAndEmptiesTheQueueWithoutKeepingItsJobs)
{
    const AccountCase &c = GetParam();
    std::string sentinel = queueSentinel();
    std::vector<std::string> messages;
    // This listener takes only the type under test and keeps the message texts, while notes counts
    // the same notifications on its own.
    int id = Sync::NotificationCenter::instance().addListener(
        [&](const Notification &n, int) { messages.push_back(n.message); }, c.type);
    SendJob::ptr job = failed("f", c.code);
    complete(job);
    // The listener writes to messages, a local variable, and the notification centre outlives this
    // test. Left registered, it would write to a vector that no longer exists.
    Sync::NotificationCenter::instance().removeListener(id);

    EXPECT_EQ(messages, std::vector<std::string>{c.message});
    EXPECT_EQ(of(c.type).size(), 1u);
    EXPECT_TRUE(of(Notification::UPLOAD_ERROR).empty());
    EXPECT_FALSE(job->resubmitted.load());
    // The sentinel must be in neither place. Retrying the other jobs cannot help while the account
    // itself is refused, unlike after a lost connection, where they are kept for a retry.
    EXPECT_FALSE(side.sendQueue().isQueued(sentinel));
    EXPECT_FALSE(side.sendQueue().isRetrying(sentinel));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, AccountError,
    ::testing::Values(AccountCase{"Unauthorized", E::UNAUTHORIZED,
                                  Notification::ACCOUNT_ERROR_PERM, "ERROR: INVALID CREDENTIALS"},
                      AccountCase{"Expired", E::ACCOUNT_EXPIRED, Notification::ACCOUNT_ERROR_TRANS,
                                  "Your account has expired"}),
    [](const ::testing::TestParamInfo<AccountCase> &i) { return std::string(i.param.name); });

// The batch settings turn continuous mode off and clear the mask, so a failed job is not
// resubmitted and an emptied queue keeps nothing for later.
class BatchModeOutcome : public Outcome
{
protected:
    static Options batch()
    {
        Options o;
        o.continuous = false;
        o.mask = 0;
        return o;
    }
    BatchModeOutcome() : Outcome(batch()) {}
};

TEST_F(BatchModeOutcome, FiveFailuresEmptyTheQueueWithoutKeepingItsJobs)
{
    std::string sentinel = queueSentinel();
    for (int i = 0; i < 5; ++i)
        complete(failed("f" + std::to_string(i), E::SERVER_INTERNAL_ERROR));
    // Five failures empty the queue here as well, but the sentinel is dropped where continuous
    // mode would move it to the retries.
    EXPECT_FALSE(side.sendQueue().isQueued(sentinel));
    EXPECT_FALSE(side.sendQueue().isRetrying(sentinel));
}

// --- the forced quota refresh ------------------------------------------------------------------

std::atomic<unsigned long long> g_testClock{0};
// The synchroniser takes its clock as a plain function pointer, which cannot carry state, so the
// time lives in a global. It is in microseconds and atomic, as the test sets it while other code
// may read it.
unsigned long long testClock() { return g_testClock.load(); }

class QuotaRefresh : public Outcome
{
protected:
    QuotaRefresh()
    {
        side.impl().monotonicClock = &testClock;
        side.haveQuotaInfo = true;
        // By these figures 1000 - 300 - 200 = 500 bytes are free, the limit that
        // IsNotAskedWhenTheLocalFiguresAgreeThereIsNoSpace tests from both sides.
        side.quotaInfo.total = 1000;
        side.quotaInfo.used = 300;
        side.quotaInfo.otherUsed = 200;
        // The service's own figure: what the container holds.
        side.storeFile("/held", std::string(123, 'h'));
    }
    // A refused upload of a file of this size at the given clock second; true when the quota
    // figure was asked of the service (the figure became the service's 123 bytes).
    bool refreshedAt(unsigned long long second, std::int64_t size = 10)
    {
        g_testClock = second * 1000000ull;
        // The figure is put back to 7 on every call, so a 123 left by an earlier refresh cannot be
        // taken for a new one.
        side.quotaUsed.total = 7;
        side.quotaUsed.estimated = false;
        SendJob::ptr job = failed("big", E::OUT_OF_SPACE);
        job->size = size;
        complete(job);
        return side.quotaUsed.total.load() == 123u;
    }
};

TEST_F(QuotaRefresh, HappensAtMostOnceIn1800Seconds)
{
    EXPECT_TRUE(refreshedAt(5000));
    EXPECT_FALSE(refreshedAt(5001));
    // Second 6800 is exactly 1800 after the refresh at 5000 and is still too early, while 6801 is
    // late enough. The wait then starts again from 6801, so 8000, only 1199 seconds later, is
    // refused.
    EXPECT_FALSE(refreshedAt(6800));
    EXPECT_TRUE(refreshedAt(6801));
    EXPECT_FALSE(refreshedAt(8000));
}

TEST_F(QuotaRefresh, AFailedRefreshDoesNotCountAsOne)
{
    // Twenty failing answers are set up, so a request repeated within the same refresh would fail
    // too.
    side.control("POST", "fault", R"({"kind": "status", "status": 500, "count": 20})");
    EXPECT_FALSE(refreshedAt(5000));
    // The answers not yet used must go, or the next refresh would meet them.
    side.control("DELETE", "fault");
    // One second after the failed try the service is asked again, so the failure did not start the
    // 1800 seconds. This success does, which is why 5002 is refused.
    EXPECT_TRUE(refreshedAt(5001));
    EXPECT_FALSE(refreshedAt(5002));
}

TEST_F(QuotaRefresh, IsNotAskedWhenTheLocalFiguresAgreeThereIsNoSpace)
{
    // 501 bytes do not fit in the 500 that are free, so the refusal is no surprise and nothing is
    // asked. The next call, in the same second, shows that this did not use up the interval
    // either.
    EXPECT_FALSE(refreshedAt(5000, 501));
    EXPECT_TRUE(refreshedAt(5000, 500));
    side.haveQuotaInfo = false;
    // Second 9000 is 4000 seconds after the last refresh, so only the missing quota information
    // can be what prevents this one.
    EXPECT_FALSE(refreshedAt(9000, 1));
}

// --- metrics -----------------------------------------------------------------------------------

TEST_F(Outcome, EveryOutcomeButAHandledOneWritesAFileMetricsRow)
{
    SendJob::ptr up = side.fileUpload("m.txt", "metrics!");
    up->stime = 1700000200;
    up->encodedSize = 40;
    up->bytesMoved = 40;
    // The row holds differences, not these times: 251000 - 1000 = 250000 for the transfer and 600
    // - 100 = 500 for the preparation.
    up->startTime = 1000;
    up->endTime = 251000;
    up->prepStartTime = 100;
    up->prepEndTime = 600;
    complete(up);
    SendJob::ptr down = side.plainJob("gone", -1);
    down->state = TransferJob::COMPLETE;
    down->stime = 1700000300;
    // The 99 must not reach the table. A deletion's row has 0 for the encoded size, and also for
    // the size, although the job's own is -1.
    down->encodedSize = 99;
    complete(down);
    SendJob::ptr bad = failed("bad", E::SERVICE_UNAVAILABLE);
    bad->httpStatus = 503;
    bad->stime = 1700000400;
    complete(bad);

    // The rows wait for their group until the batch ends.
    side.metrics->writeWaitingRecords();
    std::string rows = synctest::sqliteCli(
        side.metrics->path(),
        "SELECT filename, timestamp, type, size, encoded, transfered, transfer_time, patch_size, "
        "prepare_time, reported, backup_id, transfer_error FROM file_metrics ORDER BY id;");
    // The fields follow the order of the SELECT. The third is the type, 2 for the deletion and 0
    // for both uploads, the failed one included, and the last is the transfer error, 2503 for the
    // failed job and 0 for the others.
    std::string expected = side.remoteOf(side.local("m.txt")) +
                           "|1700000200|0|8|40|40|250000|40|500|0|-1|0\n" +
                           side.remoteOf(side.local("gone")) +
                           "|1700000300|2|0|0|0|0|0|0|0|-1|0\n" +
                           side.remoteOf(side.local("bad")) + "|1700000400|0|5|0|0|0|0|0|0|-1|2503\n";
    EXPECT_EQ(rows, expected);
    std::string codes = synctest::sqliteCli(side.metrics->path(),
                                          "SELECT morvint_code FROM file_metrics ORDER BY id;");
    // The deletion expects the same code as the upload, since both jobs end as RECORDED. Only the
    // failed job brings in its error and its HTTP status.
    std::string expectedCodes =
        std::to_string(Sync::Metrics::errorCode(TransferJob::RECORDED, 0, 0, 0)) + "\n" +
        std::to_string(Sync::Metrics::errorCode(TransferJob::RECORDED, 0, 0, 0)) + "\n" +
        std::to_string(Sync::Metrics::errorCode(TransferJob::FAILED, 2503, 503, 0)) + "\n";
    EXPECT_EQ(codes, expectedCodes);
}

}  // namespace
