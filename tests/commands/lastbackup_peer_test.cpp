// lastbackup against a real backup-mode engine signed in to the stand-in: the newest backup of its
// metrics database as the engine reads it, with rows written by the sqlite3 program as the
// engine's own runs would leave them: times (UTC and local), the result with its error help, and
// the last successful backup, each part alone or all together.
#include <time.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_framework.h"
#include "peers/scoped_env.h"
#include "sync/core/engine_fixture.h"

namespace {

using enginetest::Recorder;

class LastBackup : public enginetest::EngineTest
{
protected:
    void SetUp() override
    {
        account(false);
        Recorder recorder;
        makeEngine(false);
        engine->setMetricsPath(metricsPath());
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
            << side.logText();
        ASSERT_TRUE(syncEngine().metrics());
        ASSERT_FALSE(engine->isContinuousMode());
    }

    std::string metricsPath() const { return (dir / "metrics.dat").string(); }

    // One finished backup, as its run records it.
    void addBackup(std::int64_t start, std::int64_t end, std::int64_t result)
    {
        const std::string sql =
            "INSERT INTO backup_metrics (reported, type, start_time, end_time, morvint_code, "
            "num_files, size, files_transferred, bytes_transferred, files_encoded, bytes_encoded, "
            "files_deleted, transfer_error, num_transfer_errors, fullscan) VALUES (0, 1, " +
            std::to_string(start) + ", " + std::to_string(end) + ", " + std::to_string(result) +
            ", 3, 300, 3, 300, 0, 0, 0, 0, 0, 0);";
        const std::string command = "sqlite3 '" + metricsPath() + "' \"" + sql + "\" 2>&1";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

    std::string run(const std::vector<std::string> &words)
    {
        WindowsCommandContext context(engine);
        std::ostringstream os;
        EXPECT_TRUE(CommandFramework::instance().executeArgs(words, context, os));
        return os.str();
    }

    struct Case
    {
        std::vector<std::string> words;
        std::string expected;
    };
    void check(const std::vector<Case> &cases)
    {
        for (const Case &c : cases)
            EXPECT_EQ(c.expected, run(c.words)) << ::testing::PrintToString(c.words);
    }
};

// 9 September 2001, 01:46:40 UTC, and later times of that night.
const std::int64_t kFirstStart = 1000000000;

const char kPausedHelp[] = "Result: CancelError0:-9 - Paused by user\n"
                           "For more information go to: "
                           "https://support.kivosync.com/error?code=CancelError0\n";

TEST_F(LastBackup, NewestBackupWithItsTimesResultAndLastSuccess)
{
    // No backup yet.
    check({{{"lastbackup"}, "None\n"}, {{"lastbackup", "--result"}, "None\n"}});

    // A backup the user paused: no success to show yet.
    addBackup(kFirstStart, kFirstStart + 600, -9);
    check({
        {{"lastbackup", "--utc"},
         std::string("Start Time: 09 Sep 2001 01:46:40 GMT\n"
                     "Completion Time: 09 Sep 2001 01:56:40 GMT\n") +
             kPausedHelp},
        {{"lastbackup", "--lastsuccess"}, ""},
    });

    // Then one that succeeded: it is both the newest and the last success.
    addBackup(kFirstStart + 3600, kFirstStart + 4200, 0);
    check({
        {{"lastbackup", "--utc"},
         "Start Time: 09 Sep 2001 02:46:40 GMT\n"
         "Completion Time: 09 Sep 2001 02:56:40 GMT\n"
         "Result: SUCCESS\n"
         "Last Successful Completion: 09 Sep 2001 02:56:40 GMT\n"},
    });

    // And a newer paused one: the success before it stays the last success.
    addBackup(kFirstStart + 7200, kFirstStart + 7500, -9);
    check({
        {{"lastbackup", "--utc"},
         std::string("Start Time: 09 Sep 2001 03:46:40 GMT\n"
                     "Completion Time: 09 Sep 2001 03:51:40 GMT\n") +
             kPausedHelp + "Last Successful Completion: 09 Sep 2001 02:56:40 GMT\n"},
        {{"lastbackup", "--time", "--utc"},
         "Start Time: 09 Sep 2001 03:46:40 GMT\nCompletion Time: 09 Sep 2001 03:51:40 GMT\n"},
        {{"lastbackup", "--result"}, kPausedHelp},
        {{"lastbackup", "--lastsuccess", "--utc"},
         "Last Successful Completion: 09 Sep 2001 02:56:40 GMT\n"},
        {{"lastbackup", "--result", "--lastsuccess", "--utc"},
         std::string(kPausedHelp) + "Last Successful Completion: 09 Sep 2001 02:56:40 GMT\n"},
    });

    // Local time without --utc (five hours behind UTC here), with no zone name.
    {
        kivotest::ScopedEnv zone("TZ", "EST5");
        ::tzset();
        check({
            {{"lastbackup", "--time"},
             "Start Time: 08 Sep 2001 22:46:40\nCompletion Time: 08 Sep 2001 22:51:40\n"},
            {{"lastbackup", "--lastsuccess"},
             "Last Successful Completion: 08 Sep 2001 21:56:40\n"},
        });
    }
    ::tzset();
}

}  // namespace
