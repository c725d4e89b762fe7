// Metrics reports sent through the account-service facade to the stand-in's account service, with
// the rows checked by the sqlite3 program before and after.
#include <stdlib.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/services/credentials.h"
#include "sync/db/metrics.h"
#include "sync/db/sqlite_snapshot.h"
#include "sync/db_util.h"
#include "sync/services/account_side_util.h"
#include "sync/services/varo_facade.h"

using Sync::Metrics;

namespace {

// Field name to value, all as text. Indexing with [] inserts an empty string for a missing name,
// so the tests check absence with count().
typedef std::map<std::string, std::string> Report;

class MetricsReports : public ::testing::Test
{
protected:
    MetricsReports() : side({"zosync:metrics"})
    {
        ::setenv("KIVOSYNC_IDENTITY_DIR", (dir / "identity").c_str(), 1);
        side.setting("kivo.varohost", side.accountUri());
        // Two machines are registered because the modes report under different ids: reports in
        // sync mode carry the fixed id, and those in backup mode carry this machine's own hash.
        // The identity folder must be set before that hash is computed.
        side.control("POST", "account/machine",
                     R"({"machineid": "vzfh138516", "quota": 1, "used": 0, "encryption": 0})");
        side.control("POST", "account/machine",
                     R"({"machineid": ")" + MachineIdentity(false).machineHash() +
                         R"(", "quota": 1, "used": 0, "encryption": 0})");
    }
    // The variable belongs to the whole process and would otherwise point later tests at a deleted
    // folder.
    ~MetricsReports() override { ::unsetenv("KIVOSYNC_IDENTITY_DIR"); }
    void TearDown() override
    {
        EXPECT_EQ("[]", side.standIn().refused());
        if (m) {
            // Metrics is destroyed inside side.run, as it is used there, and before the integrity
            // check, so the check sees a closed database.
            side.run([this] { m.reset(); });
            EXPECT_EQ(synctest::integrityCheck(path), "ok\n");
        }
    }

    void open(bool syncMode, std::int32_t retention = -1,
              boost::shared_ptr<Sync::Snapshot> snapshot = boost::shared_ptr<Sync::Snapshot>())
    {
        m.reset(new Metrics(path, version, "host", retention, snapshot, syncMode));
        // Remembered so that send builds its facade in the same mode as the metrics.
        mode = syncMode;
    }
    // One run of the report operation on a fiber, through a facade of the mode.
    std::int32_t send()
    {
        // No test expects -1, so an operation that never ran cannot pass for one that reported
        // nothing.
        std::int32_t count = -1;
        side.run([&] {
            auto facade = std::make_shared<Sync::VaroFacade>(side.brokerSource(), &credentials,
                                                             facadeVersion, "", "", mode);
            count = m->sendReports(facade);
        });
        return count;
    }
    // The service returns an array of reports, each an array of name and value pairs. Requests
    // that it was told to answer with a failure are listed too, so this counts attempts, not
    // successes. A value of another JSON type makes boost::get throw.
    std::vector<Report> reports()
    {
        std::vector<Report> out;
        Ostrel::JSON::Value list = side.controlJson("GET", "account/reports");
        for (auto &r : boost::get<Ostrel::JSON::Array>(list)) {
            Report report;
            for (auto &pair : boost::get<Ostrel::JSON::Array>(r)) {
                auto &p = boost::get<Ostrel::JSON::Array>(pair);
                report[boost::get<std::string>(p[0])] = boost::get<std::string>(p[1]);
            }
            out.push_back(report);
        }
        return out;
    }
    std::string cli(const std::string &sql) { return synctest::sqliteCli(path, sql); }

    // Type 0 is an upload, 1 a download and 2 a deletion. The time is in microseconds, two seconds
    // by default. A ts of 0 stands for the present, so a record dated 0 cannot be made here.
    static Metrics::FileMetrics record(int type, std::int64_t bytes, int code,
                                       std::int64_t time = 2000000, std::int64_t ts = 0)
    {
        Metrics::FileMetrics r;
        r.filename = "/s/f";
        r.type = type;
        r.size = bytes;
        r.transfered = bytes;
        r.morvint_code = code;
        r.timestamp = ts ? ts : static_cast<std::int64_t>(::time(nullptr));
        r.transfer_time = time;
        return r;
    }

    // Declared first, so the folder outlives the database and the service that use it.
    synctest::TempDir dir;
    std::string path = dir / "metrics.dat";
    kivotest::AccountSide side;
    Sync::Credentials credentials;
    Metrics::ptr m;
    bool mode = true;
    // The reports carry the metrics' own version, in its four-number text form; the facade they
    // go through is built with another one.
    const Sync::SoftwareVersion version{4, 2, 0};
    const Sync::SoftwareVersion facadeVersion{9, 8, 7, 6};
};

TEST(MetricsArithmetic, DurationAndRate)
{
    EXPECT_EQ(Metrics::durationText(100, 160), "60");
    // A start or end of 0 counts as not set, and an end before the start gives 0 too, never a
    // negative duration.
    EXPECT_EQ(Metrics::durationText(0, 160), "0");
    EXPECT_EQ(Metrics::durationText(100, 0), "0");
    EXPECT_EQ(Metrics::durationText(160, 100), "0");
    EXPECT_EQ(Metrics::durationText(100, 100), "0");
    // Bytes and microseconds in, bits per second out: 1000000 bytes are 8000000 bits, over 2
    // seconds 4000000.
    EXPECT_EQ(Metrics::bitRate(1000000, 2000000), 4000000);
    // A transfer time of 0 must not lead to a division by zero.
    EXPECT_EQ(Metrics::bitRate(1000, 0), 0);
    EXPECT_EQ(Metrics::bitRate(7, 3), 18666666);  // integer division
    // 2 TB in one second: the product passes 2^63 but the rate does not.
    EXPECT_EQ(Metrics::bitRate(2000000000000LL, 1000000), 16000000000000LL);
    // Here the rate itself does not fit in 64 bits, and it is held at the largest value instead of
    // wrapping round.
    EXPECT_EQ(Metrics::bitRate(std::numeric_limits<std::int64_t>::max(), 1),
              std::numeric_limits<std::int64_t>::max());
}

TEST_F(MetricsReports, NothingToReport)
{
    open(true);
    EXPECT_EQ(send(), 0);
    EXPECT_TRUE(reports().empty());
}

TEST_F(MetricsReports, UploadReportThenMarkedAndCleared)
{
    open(true);
    m->addFileRecord(record(0, 1000000, 0), true);
    m->addFileRecord(record(2, 0, 0), true);
    // The result counts records, not reports: the upload and the deletion go out together in one
    // report of type 10.
    EXPECT_EQ(send(), 2);
    std::vector<Report> sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    Report r = sent[0];
    EXPECT_EQ(r["type"], "10");
    EXPECT_EQ(r["result"], "0");
    EXPECT_EQ(r["files"], "1");
    EXPECT_EQ(r["size"], "1000000");
    EXPECT_EQ(r["files_transferred"], "1");
    EXPECT_EQ(r["size_transferred"], "1000000");
    EXPECT_EQ(r["total_bytes_transfered"], "1000000");
    EXPECT_EQ(r["files_deleted"], "1");
    EXPECT_EQ(r["files_encoded"], "0");
    EXPECT_EQ(r["total_send_time"], "2000000");
    EXPECT_EQ(r["data_transfered_rate_avg"], "4000000");
    EXPECT_EQ(r["sync_machine"], "host");
    EXPECT_EQ(r["machineid"], "vzfh138516");
    EXPECT_EQ(r["ver"], version.toString());
    EXPECT_EQ(r["ver"], "4.2.0.0");
    EXPECT_EQ(r["platform"], "linux");
    EXPECT_EQ(r.count("manifest_mismatch"), 0u);
    // Retention -1: reported rows go at once.
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics;"), "0\n");
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(MetricsReports, OnlyIgnoredFailuresAreMarkedWithoutAReport)
{
    // A day's retention keeps the row after it is marked, so that the mark can be read below. With
    // -1 it would be deleted at once.
    open(true, 86400);
    m->addFileRecord(record(0, 0, -9), true);
    // A failure with code -9 is not worth a report, but its row is still marked, so later runs do
    // not pick it up again.
    EXPECT_EQ(send(), 0);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(cli("SELECT reported FROM file_metrics;"), "1\n");
}

TEST_F(MetricsReports, DownloadReportOfATerabyteTransfer)
{
    open(true);
    // 2000000000000 bytes in one second are 16000000000000 bits per second, though the product on
    // the way there passes 2^63.
    m->addFileRecord(record(1, 2000000000000LL, 0, 1000000), true);
    EXPECT_EQ(send(), 1);
    std::vector<Report> sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "11");
    EXPECT_EQ(sent[0]["data_transfered_rate_avg"], "16000000000000");
    // These three fields belong to the upload report and must be absent here, not merely zero.
    EXPECT_EQ(sent[0].count("total_send_time"), 0u);
    EXPECT_EQ(sent[0].count("files_deleted"), 0u);
    EXPECT_EQ(sent[0].count("total_bytes_transfered"), 0u);
}

// The upload report went out, the download report failed: the next run sends only the downloads,
// and the uploads are counted once.
TEST_F(MetricsReports, AnUploadReportIsNeverSentOrCountedTwice)
{
    open(true, 86400);
    m->addFileRecord(record(0, 500, 0), true);
    m->addFileRecord(record(0, 600, 0), true);
    m->addFileRecord(record(1, 700, 0), true);
    // With skip 1 the first report gets the normal answer and the second this one. The status is
    // 200, so the failure can be told only from the "error:" at the start of the body.
    side.control("POST", "account/answer",
                 R"({"path": "/client/log_transfer", "skip": 1, "status": 200, "body": "error: report store unavailable"})");
    // Only the two uploads count; the download whose report was refused does not.
    EXPECT_EQ(send(), 2);
    EXPECT_EQ(cli("SELECT type, reported FROM file_metrics ORDER BY id;"), "0|1\n0|1\n1|0\n");
    EXPECT_EQ(send(), 1);
    std::vector<Report> sent = reports();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["type"], "10");
    EXPECT_EQ(sent[1]["type"], "11");  // the one refused
    EXPECT_EQ(sent[2]["type"], "11");
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics WHERE reported = 0;"), "0\n");
}

TEST_F(MetricsReports, FailedUploadReportLeavesEverything)
{
    open(true);
    m->addFileRecord(record(0, 500, 0), true);
    m->addFileRecord(record(1, 700, 0), true);
    side.control("POST", "account/answer",
                 R"({"path": "/client/log_transfer", "status": 500, "body": "down"})");
    // The first report fails, so the run stops there and nothing is marked. Even with retention -1
    // both rows remain, since only reported rows go at once.
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(reports().size(), 1u) << "no download report after a failed upload report";
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics WHERE reported = 0;"), "2\n");
    // The prepared answer was used up by the first run, so both reports now get through.
    EXPECT_EQ(send(), 2);
}

TEST_F(MetricsReports, BatchReports)
{
    boost::shared_ptr<Sync::SQLiteSnapshot> snapshot(
        new Sync::SQLiteSnapshot(dir / "state.dat", "user", std::function<void()>()));
    Sync::Snapshot::FileInfo info;
    info.size = 1000;
    snapshot->setFile("/s/a", &info);
    open(false, 86400, snapshot);
    Metrics::FileMetrics a = record(0, 300, 0, 1500000), b = record(0, 200, 0, 1000000);
    m->addFileRecord(a, false);
    m->addFileRecord(b, false);
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    Metrics::BackupMetrics first;
    first.type = 1;
    first.start_time = now - 160;
    first.end_time = now - 60;
    // Gathers the two records added so far, so it must come before the next record, which belongs
    // to the second batch. It also sets the id that is compared with the table below.
    m->fillBatchTotals(first);
    // A second batch whose file moved nothing: send time 0.
    m->addFileRecord(record(2, 0, 0, 0), false);
    Metrics::BackupMetrics second;
    second.type = 2;
    second.start_time = now - 10;
    second.end_time = now;
    m->fillBatchTotals(second);
    // The second report fails: the first batch stays reported and is counted once.
    side.control("POST", "account/answer",
                 R"({"path": "/client/log_transfer", "skip": 1, "status": 500, "body": "down"})");
    // The two files of the first batch. The failed second report adds nothing and leaves its row
    // unreported.
    EXPECT_EQ(send(), 2);
    EXPECT_EQ(cli("SELECT id, reported FROM backup_metrics ORDER BY id;"),
              std::to_string(first.id) + "|1\n" + std::to_string(second.id) + "|0\n");
    // A result of 0 does not mean that nothing was sent: the second batch's report goes out now,
    // as the third request below shows.
    EXPECT_EQ(send(), 0) << "the second batch moved no file";
    std::vector<Report> sent = reports();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["type"], "1");
    EXPECT_EQ(sent[0]["duration"], "100");
    EXPECT_EQ(sent[0]["files_transferred"], "2");
    EXPECT_EQ(sent[0]["size_transferred"], "500");
    EXPECT_EQ(sent[0]["total_send_time"], "2500000");
    // 300 + 200 bytes are 4000 bits, and 1.5 + 1.0 seconds are 2.5, which makes 1600 bits per
    // second.
    EXPECT_EQ(sent[0]["data_transfered_rate_avg"], "1600");
    EXPECT_EQ(sent[0]["manifest_mismatch"], "0");
    EXPECT_EQ(sent[0]["files"], "1") << "the snapshot's file count";
    EXPECT_EQ(sent[0]["size"], "1000");
    // Index 1 is the refused attempt at the same batch, so the accepted report is at index 2.
    EXPECT_EQ(sent[2]["type"], "2");
    EXPECT_EQ(sent[2]["total_send_time"], "0");
    EXPECT_EQ(sent[2]["data_transfered_rate_avg"], "0");
    EXPECT_EQ(sent[2]["files_deleted"], "1");
    EXPECT_EQ(cli("SELECT count(*) FROM backup_metrics WHERE reported = 0;"), "0\n");
}

TEST_F(MetricsReports, BackupModeUploadReportUsesTheSnapshot)
{
    boost::shared_ptr<Sync::SQLiteSnapshot> snapshot(
        new Sync::SQLiteSnapshot(dir / "state.dat", "user", std::function<void()>()));
    Sync::Snapshot::FileInfo info;
    info.size = 1000;
    snapshot->setFile("/s/a", &info);
    info.size = 24;
    snapshot->setFile("/s/b", &info);
    open(false, -1, snapshot);
    m->addFileRecord(record(0, 5, 0), true);
    EXPECT_EQ(send(), 1);
    std::vector<Report> sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    // In backup mode an upload report has type 3 instead of 10. Its files and size describe the
    // whole snapshot, 1000 + 24 = 1024 bytes in two files, and not the single 5-byte record.
    EXPECT_EQ(sent[0]["type"], "3");
    EXPECT_EQ(sent[0]["files"], "2");
    EXPECT_EQ(sent[0]["size"], "1024");
    EXPECT_EQ(sent[0]["machineid"], MachineIdentity(false).machineHash());
}

TEST_F(MetricsReports, RetentionDeletesOldRowsReportedOrNot)
{
    open(true, 86400);
    // Two days old against a retention of one day, so this row is due for deletion, while the
    // record dated now is not.
    std::int64_t old = static_cast<std::int64_t>(::time(nullptr)) - 2 * 86400;
    m->addFileRecord(record(1, 10, 0, 1000000, old), true);
    m->addFileRecord(record(0, 10, 0), true);
    // Written by the sqlite3 program while Metrics has the database open. The row is already
    // marked as reported, so it adds nothing to the count and can only be cleaned away.
    cli("INSERT INTO backup_metrics (reported, type, start_time, end_time) VALUES (1, 1, " +
        std::to_string(old - 10) + ", " + std::to_string(old) + ");");
    // The old record is still reported before it is deleted, so both file records count.
    EXPECT_EQ(send(), 2);
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics;"), "1\n");
    EXPECT_EQ(cli("SELECT count(*) FROM backup_metrics;"), "0\n");
}

TEST_F(MetricsReports, LinkMachineReport)
{
    open(true);
    bool sent = false;
    side.run([&] {
        auto facade = std::make_shared<Sync::VaroFacade>(side.brokerSource(), &credentials,
                                                         facadeVersion, "", "", true);
        // Sent directly, without a stored record: the report goes out although the database is
        // empty.
        sent = m->reportLinkMachine(facade);
    });
    EXPECT_TRUE(sent);
    std::vector<Report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["type"], "12");
    EXPECT_EQ(r[0]["duration"], "0");
    EXPECT_EQ(r[0]["files_transferred"], "0");
    EXPECT_EQ(r[0]["sync_machine"], "host");
    EXPECT_EQ(r[0]["ver"], version.toString());
    EXPECT_EQ(r[0].count("files_deleted"), 0u);

    // As with the other reports, a body starting with "error:" means failure despite status 200,
    // and the caller gets false.
    side.control("POST", "account/answer",
                 R"({"path": "/client/log_transfer", "status": 200, "body": "error: nope"})");
    side.run([&] {
        auto facade = std::make_shared<Sync::VaroFacade>(side.brokerSource(), &credentials,
                                                         facadeVersion, "", "", true);
        sent = m->reportLinkMachine(facade);
    });
    EXPECT_FALSE(sent);
}

}  // namespace
