/*
 * Checks the text of a log line and the sinks that configuration variables attach and detach.
 * Statements are issued through one logger and end up in captured output or in files, where the
 * tests count the lines that arrived. Sinks are shared by the whole process, so settings are made
 * through scoped overrides that end with their block, and a line logged afterwards shows that the
 * sink is gone. The test of failing writes attaches a sink to the root logger by hand, inside a
 * child process.
 */
#include "ostrel/logsinks.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/regex.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/fiber.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::TempDir;

namespace {

Logger::ptr g_log = Log::lookup("kivotest:sinks");

// A fixed moment, so the expected line can be written out in full. The argument sets just the
// fraction of the second.
boost::posix_time::ptime at(int micros)
{
    using namespace boost::posix_time;
    return ptime(boost::gregorian::date(2011, 1, 5),
                 time_duration(14, 3, 7) + microseconds(micros));
}

size_t countOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

}  // namespace

TEST(LogSinkTest, LineLayout)
{
    // Supplies an address to print as the fiber. The expected text is made by streaming the same
    // pointer, because its printed form is not fixed.
    int dummy;
    void *fiber = &dummy;
    std::ostringstream pointer;
    pointer << fiber;
    std::string line = detail::formatLogLine("ostrel:config", at(0), 1500, 4242, fiber, INFO, "x",
                                             "config.cpp", 12);
    // A time on the full second is printed without a fraction. The next line, with 123456
    // microseconds, has one.
    EXPECT_EQ("2011-Jan-05 14:03:07 1500 INFO 4242 " + pointer.str() +
                  " ostrel:config config.cpp:12 x\n",
              line);
    line = detail::formatLogLine("a:b", at(123456), 7, 1, fiber, TRACE, "two\nlines", "f", 3);
    EXPECT_EQ("2011-Jan-05 14:03:07.123456 7 TRACE 1 " + pointer.str() + " a:b f:3 two\nlines\n",
              line);
    // The fraction is padded to six digits, so 5 microseconds become .000005.
    line = detail::formatLogLine("a", at(5), 0, 1, fiber, WARN, "m", "f", 1);
    EXPECT_NE(std::string::npos, line.find("14:03:07.000005 0 WARN "));
}

TEST(LogSinkTest, StdoutSinkIsAttachedOnceAndRemoved)
{
    testing::internal::CaptureStdout();
    {
        ScopedConfigVarOverride on("log.stdout", "1");
        Config::lookup("log.stdout")->fromString("1");  // a second "true" adds nothing
        OSTREL_LOG_INFO(g_log) << "to stdout";
    }
    OSTREL_LOG_INFO(g_log) << "not any more";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1u, countOf(out, "to stdout"));
    EXPECT_EQ(0u, countOf(out, "not any more"));
    // The line carries the issuing logger, this file and the current fiber.
    std::ostringstream fiber;
    // The fiber's address differs from run to run, so the pattern is put together here. The whole
    // output must match it, which also rules out a second line.
    fiber << Fiber::current().get();
    boost::regex layout(
        "^\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d{6})? \\d+ INFO \\d+ " +
        fiber.str() + " kivotest:sinks (\\S*/)?logsinks_test.cpp:\\d+ to stdout\n$");
    EXPECT_TRUE(boost::regex_match(out, layout)) << out;
}

TEST(LogSinkTest, DebugSinkWritesToStandardError)
{
    testing::internal::CaptureStderr();
    {
        ScopedConfigVarOverride on("log.debug", "1");
        OSTREL_LOG_INFO(g_log) << "debugger line";
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, countOf(err, "debugger line"));
}

TEST(LogSinkTest, FileSinkFollowsTheSetting)
{
    TempDir dir;
    std::string first = dir.file("first.log"), second = dir.file("second.log");
    // The file has content beforehand, to show that opening it as a log keeps what is there.
    kivotest::writeFile(first, "existing line\n");
    {
        ScopedConfigVarOverride file("log.file", first);
        OSTREL_LOG_INFO(g_log) << "one";
        Config::lookup("log.file")->fromString(first);  // the same name: the same open file
        OSTREL_LOG_INFO(g_log) << "two";
        // Moves logging to the second file: "three" must appear there and not in the first.
        Config::lookup("log.file")->fromString(second);
        OSTREL_LOG_INFO(g_log) << "three";
        Config::lookup("log.file")->fromString("");
        OSTREL_LOG_INFO(g_log) << "four";
        // Opens the second file again after logging to it had stopped. "three" from the earlier
        // use must still be in it.
        Config::lookup("log.file")->fromString(second);
        OSTREL_LOG_INFO(g_log) << "five\nsix";
    }
    OSTREL_LOG_INFO(g_log) << "seven";
    std::string a = kivotest::readFile(first), b = kivotest::readFile(second);
    EXPECT_EQ(0u, a.find("existing line\n"));  // appended to, never truncated
    EXPECT_EQ(1u, countOf(a, " one\n"));
    EXPECT_EQ(1u, countOf(a, " two\n"));
    EXPECT_EQ(0u, countOf(a, "three"));
    EXPECT_EQ(1u, countOf(b, " three\n"));
    EXPECT_EQ(0u, countOf(b, "four"));
    // The space before and the line end after make this match the complete message, with its inner
    // line break kept.
    EXPECT_EQ(1u, countOf(b, " five\nsix\n"));
    EXPECT_EQ(0u, countOf(a + b, "seven"));
}

TEST(LogSinkTest, FileThatCannotBeOpenedRaisesToTheSetter)
{
    TempDir dir;
    std::string good = dir.file("good.log");
    ScopedConfigVarOverride file("log.file", good);
    OSTREL_LOG_INFO(g_log) << "before";
    // The folder does not exist, so the open fails, and the exception passes through the setter to
    // the code that changed the value.
    EXPECT_THROW(Config::lookup("log.file")->fromString(dir.file("no/such/folder.log")),
                 NativeException);
    OSTREL_LOG_INFO(g_log) << "after";
    std::string text = kivotest::readFile(good);
    EXPECT_EQ(1u, countOf(text, "before"));
    EXPECT_EQ(0u, countOf(text, "after"));  // the old sink went before the new one failed
    // A directory cannot be opened for writing, and the constructor itself raises.
    EXPECT_THROW(FileLogSink(dir.path()), NativeException);
}

TEST(LogSinkTest, WriteFailureDropsTheLineAndIsReportedOnce)
{
    TempDir dir;
    std::string path = dir.file("full.log"), errors = dir.file("stderr");
    // In a child, so the file-size limit does not reach other tests: lines past the limit fail.
    // The child's exit code says what it saw: 7 when all went as it should.
    auto child = [&] {
        FILE *err = fopen(errors.c_str(), "w");
        // Descriptor 2 now leads to a file, so the child can read back what the sink reported.
        dup2(fileno(err), 2);
        // By default this signal ends a process that writes past its file-size limit. When it is
        // ignored, the write fails with an error instead.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        // The twenty lines need far more than 200 bytes, so the first fits and later ones fail.
        // The limit also holds for the redirected error file.
        limit.rlim_cur = limit.rlim_max = 200;
        setrlimit(RLIMIT_FSIZE, &limit);
        FileLogSink::ptr sink(new FileLogSink(path));
        Log::root()->addSink(sink);
        try {
            for (int i = 0; i < 20; ++i)
                OSTREL_LOG_INFO(g_log) << "line " << i;
        } catch (...) {
            _exit(2);  // a log statement raised
        }
        Log::root()->removeSink(sink);
        std::string reported = kivotest::readFile(errors);
        if (countOf(reported, "kivosync: log lines to \"" + path + "\" are lost: ") != 1)
            _exit(3);
        std::string written = kivotest::readFile(path);
        // Leaves without running destructors, so the child does not clean up the temporary folder
        // that it shares with the parent process.
        _exit(written.size() <= 200 && countOf(written, " line 0\n") == 1 ? 7 : 4);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(7), "");
}
