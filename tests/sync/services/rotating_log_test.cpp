// The rotating log file on real files: line layout, archive names, when and how it rotates, the
// buffered form, and rotation at a tiny size while several threads write.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "peers/command.h"
#include "sync/services/rotating_log.h"

namespace {

using Sync::RotatingFileLogSink;

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void logText(RotatingFileLogSink &sink, const std::string &text)
{
    sink.log("zosync:test", boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6)), 1, 2,
             nullptr, Ostrel::INFO, text, "x.cpp", 3);
}

// The length of the line that logText writes for a text of n characters.
size_t lineLength(size_t n)
{
    return RotatingFileLogSink::formatLine(
               "zosync:test", boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6)), 1, 2,
               nullptr, Ostrel::INFO, std::string(n, 'x'), "x.cpp", 3)
        .size();
}

TEST(RotatingLog, ArchiveNames)
{
    const struct
    {
        const char *path;
        int n;
        const char *expected;
    } cases[] = {
        {"/var/log/kivo/client.log", 1, "/var/log/kivo/client-1.log"},
        {"/var/log/kivo/client.log", 12, "/var/log/kivo/client-12.log"},
        {"/tmp/a.b/client", 2, "/tmp/a-2.b/client"},  // the last dot, wherever it is
        {"/tmp/noextension", 3, "/tmp/noextension.3"},
        {"client.old.log", 0, "client.old-0.log"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RotatingFileLogSink::archiveName(c.path, c.n), c.expected) << c.path;
}

TEST(RotatingLog, LineLayout)
{
    using boost::posix_time::ptime;
    using boost::posix_time::time_duration;
    const ptime whole(boost::gregorian::date(2023, 1, 2), time_duration(3, 4, 5));
    const ptime fraction = whole + boost::posix_time::microseconds(7);
    int fiberObject = 0;
    std::ostringstream fiberText;
    fiberText << static_cast<void *>(&fiberObject);

    EXPECT_EQ(RotatingFileLogSink::formatLine("zosync:engine", whole, 42, 77, &fiberObject,
                                              Ostrel::WARN, "hello world", "engine.cpp", 9),
              "2023-01-02T03:04:05 42 WARN 77 " + fiberText.str() +
                  " zosync:engine engine.cpp:9 hello world\r\n");
    EXPECT_EQ(RotatingFileLogSink::formatLine("a", fraction, 0, 1, nullptr, Ostrel::TRACE, "t",
                                              "c:\\src\\sync\\engine.cpp", 1)
                  .substr(0, 27),
              "2023-01-02T03:04:05.000007 ");
    const struct
    {
        const char *file;
        const char *shown;
    } files[] = {{"c:\\src\\sync\\engine.cpp", "engine.cpp"},
                 {"sync/services/rotating_log.cpp", "rotating_log.cpp"},
                 {"plain.cpp", "plain.cpp"}};
    for (const auto &f : files) {
        std::string line = RotatingFileLogSink::formatLine("l", whole, 0, 1, nullptr, Ostrel::INFO,
                                                           "m", f.file, 5);
        EXPECT_NE(line.find(std::string(" l ") + f.shown + ":5 m\r\n"), std::string::npos) << line;
    }
    const char *levels[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "TRACE"};
    for (int level = 0; level < 8; ++level) {
        std::string line = RotatingFileLogSink::formatLine(
            "l", whole, 0, 1, nullptr, static_cast<Ostrel::LogLevel>(level), "m", "f", 1);
        EXPECT_NE(line.find(std::string(" ") + levels[level] + " 1 "), std::string::npos) << line;
    }
}

TEST(RotatingLog, ContinuesAnExistingLogAndRotatesOnlyPastTheLimit)
{
    kivotest::TempDir dir;
    const std::string path = dir.file("client.log");
    kivotest::writeFile(path, std::string(1000, 'e'));
    const size_t line = lineLength(10);
    // The first line brings the file to exactly the limit: no rotation; the next one passes it.
    Ostrel::ScopedConfigVarOverride max("log.filemaxsize", std::to_string(1000 + line));
    Ostrel::ScopedConfigVarOverride count("log.filearchivecount", "3");
    RotatingFileLogSink sink(path);
    EXPECT_EQ(sink.size(), 1000u);
    logText(sink, std::string(10, 'a'));
    EXPECT_EQ(sink.size(), 1000u + line);
    EXPECT_FALSE(exists(dir.file("client-1.log")));
    logText(sink, std::string(10, 'b'));
    EXPECT_EQ(sink.size(), 0u);
    std::string archived = kivotest::readFile(dir.file("client-1.log"));
    EXPECT_EQ(archived.size(), 1000u + 2 * line);
    EXPECT_EQ(archived.substr(0, 1000), std::string(1000, 'e'));
    EXPECT_EQ(kivotest::readFile(path), "");
    logText(sink, "after");
    EXPECT_NE(kivotest::readFile(path).find(" after\r\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(dir.file("client-1.log").c_str(), &st), 0);
    // A file made by the sink is the user's alone.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RotatingLog, ArchivesMoveUpAndTheOldestGoes)
{
    const struct
    {
        const char *count;
        std::vector<std::string> before;  // archive texts 1.. present before the rotation
        std::map<std::string, std::string> after;  // file name -> text afterwards
    } cases[] = {
        {"3",
         {"one", "two", "three"},
         {{"client-1.log", "LOG"}, {"client-2.log", "one"}, {"client-3.log", "two"}}},
        {"3", {"one"}, {{"client-1.log", "LOG"}, {"client-2.log", "one"}}},
        {"1", {"one"}, {{"client-1.log", "LOG"}}},
        {"0", {}, {{"client-0.log", "LOG"}}},
    };
    for (const auto &c : cases) {
        kivotest::TempDir dir;
        const std::string path = dir.file("client.log");
        kivotest::writeFile(path, "LOG");
        for (size_t i = 0; i < c.before.size(); ++i)
            kivotest::writeFile(RotatingFileLogSink::archiveName(path, int(i + 1)), c.before[i]);
        Ostrel::ScopedConfigVarOverride max("log.filemaxsize", "3");
        Ostrel::ScopedConfigVarOverride count("log.filearchivecount", c.count);
        {
            RotatingFileLogSink sink(path);
            logText(sink, "");
        }
        kivotest::CommandResult listing = kivotest::runCommand("ls '" + dir.path() + "'");
        std::set<std::string> names;
        std::istringstream in(listing.out);
        for (std::string name; std::getline(in, name);)
            names.insert(name);
        std::set<std::string> expected{"client.log"};
        for (const auto &file : c.after) {
            expected.insert(file.first);
            std::string text = kivotest::readFile(dir.file(file.first));
            EXPECT_EQ(text.substr(0, file.second.size()), file.second)
                << "count " << c.count << " " << file.first;
        }
        EXPECT_EQ(names, expected) << "count " << c.count;
        EXPECT_EQ(kivotest::readFile(path), "");
    }
}

TEST(RotatingLog, BufferedLinesReachTheFileOnRotationAndClose)
{
    kivotest::TempDir dir;
    const std::string path = dir.file("client.log");
    Ostrel::ScopedConfigVarOverride max("log.filemaxsize", std::to_string(3 * lineLength(5)));
    {
        RotatingFileLogSink sink(path, 65536);
        logText(sink, "aaaaa");
        EXPECT_EQ(kivotest::readFile(path), "");  // still in the buffer
        logText(sink, "bbbbb");
        logText(sink, "ccccc");
        logText(sink, "ddddd");  // past the limit: rotated, the buffer written to the archive
        std::string archived = kivotest::readFile(dir.file("client-1.log"));
        for (const char *text : {"aaaaa", "bbbbb", "ccccc", "ddddd"})
            EXPECT_NE(archived.find(text), std::string::npos) << text;
        logText(sink, "eeeee");
    }
    EXPECT_NE(kivotest::readFile(path).find(" eeeee\r\n"), std::string::npos);
}

TEST(RotatingLog, AFileThatCannotBeOpenedFailsConstruction)
{
    kivotest::TempDir dir;
    EXPECT_THROW(RotatingFileLogSink(dir.file("missing/client.log")),
                 Ostrel::FileNotFoundException);
}

// Several threads write while the file rotates at a tiny size: every line is found exactly once,
// whole, in the log or one of its archives.
TEST(RotatingLog, RotationUnderConcurrentWriters)
{
    kivotest::TempDir dir;
    const std::string path = dir.file("client.log");
    Ostrel::ScopedConfigVarOverride max("log.filemaxsize", "2048");
    // More archives than the run fills, so that nothing is deleted (checked below).
    const int keep = 150;
    Ostrel::ScopedConfigVarOverride count("log.filearchivecount", std::to_string(keep));
    const int threads = 4, perThread = 400;
    {
        RotatingFileLogSink sink(path);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&sink, t] {
                for (int i = 0; i < perThread; ++i)
                    logText(sink, "writer " + std::to_string(t) + " line " + std::to_string(i) +
                                      " " + std::string(size_t(20 + (i * 7 + t) % 40), '.'));
            });
        for (std::thread &w : writers)
            w.join();
    }
    std::map<std::string, int> seen;
    int archives = 0;
    for (int n = 0;; ++n) {
        std::string file = n == 0 ? path : RotatingFileLogSink::archiveName(path, n);
        if (n > 0 && !exists(file))
            break;
        archives = n;
        std::string text = kivotest::readFile(file);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << "a cut line in " << file;
            std::string line = text.substr(start, end - start);
            size_t at = line.find(" writer ");
            ASSERT_NE(at, std::string::npos) << line;
            ++seen[line.substr(at + 1)];
            start = end + 2;
        }
    }
    EXPECT_GT(archives, 10);
    ASSERT_LT(archives, keep);
    ASSERT_EQ(seen.size(), size_t(threads * perThread));
    for (const auto &entry : seen) {
        EXPECT_EQ(entry.second, 1) << entry.first;
        // Whole: the text ends with its dots, nothing of another line inside.
        EXPECT_EQ(entry.first.find("writer", 1), std::string::npos) << entry.first;
    }
}

}  // namespace
