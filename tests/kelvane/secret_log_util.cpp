/*
 * Gives the running test program a log file and a secrets file whose paths share one stem. A
 * global gtest environment attaches the file sink to the root logger and opens the trace mask
 * before the tests, then undoes both. secret() works apart from that environment: it makes the
 * folder itself and appends each value as one line.
 */
#include "secret_log_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "ostrel/logsinks.h"
#include "ostrel/string.h"

namespace kivotest {

namespace {

std::string programName()
{
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "program";
    // readlink adds no terminating zero, so the length must come from n.
    std::string name(path, static_cast<size_t>(n));
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    return name.substr(name.rfind('/') + 1);
}

std::string basePath()
{
    // Built once, on first use, so both files keep one stem, such as <folder>/name-1234; the pid
    // keeps simultaneous runs of one program apart.
    static const std::string base =
        secretLogFolder() + "/" + programName() + "-" + std::to_string(::getpid());
    return base;
}

std::mutex &secretsMutex()
{
    static std::mutex m;
    return m;
}

// Turns the file logging on before the first test and off after the last.
class SecretLogEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ::mkdir(secretLogFolder().c_str(), 0755);
        m_sink.reset(new Ostrel::FileLogSink(secretLogFile()));
        Ostrel::Log::root()->addSink(m_sink);
        Ostrel::ConfigVarBase::ptr mask = Ostrel::Config::lookup("log.tracemask");
        if (mask) {
            // Kept as text so that TearDown can put the earlier mask back.
            m_savedMask = mask->toString();
            mask->fromString(".*");
        }
    }
    void TearDown() override
    {
        Ostrel::ConfigVarBase::ptr mask = Ostrel::Config::lookup("log.tracemask");
        if (mask)
            mask->fromString(m_savedMask);
        Ostrel::Log::root()->removeSink(m_sink);
        m_sink.reset();
    }

private:
    Ostrel::LogSink::ptr m_sink;
    std::string m_savedMask;
};

::testing::Environment *const g_environment =
    ::testing::AddGlobalTestEnvironment(new SecretLogEnvironment);

}  // namespace

std::string secretLogFolder()
{
#ifdef KIVO_BINARY_DIR
    return std::string(KIVO_BINARY_DIR) + "/kelvane-logs";
#else
    return "/tmp/kelvane-logs";
#endif
}

std::string secretLogFile()
{
    return basePath() + ".log";
}

std::string secret(const std::string &text)
{
    if (text.size() < 8)
        throw std::invalid_argument("a test secret of fewer than 8 bytes: " + text);
    // Declared before the stream, so the file is closed and flushed before the next thread may
    // append.
    std::lock_guard<std::mutex> lock(secretsMutex());
    ::mkdir(secretLogFolder().c_str(), 0755);
    std::ofstream out(basePath() + ".secrets", std::ios::app);
    // Hex keeps a secret that holds a newline or binary bytes on one line.
    out << Ostrel::hexstringFromData(text) << "\n";
    return text;
}

}  // namespace kivotest
