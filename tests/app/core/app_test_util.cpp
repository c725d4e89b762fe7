/*
 * Backs tests with scoped state: constructors change the environment, the disk or a logger, and
 * destructors put it back. Two such objects touching the same variables or logger must end in
 * reverse order of creation, since the later one saved what the earlier one had set. Log lines
 * arrive through a mutex-guarded sink and are queried from copies.
 */
#include "app_test_util.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>

#include "app/core/os_utils.h"

namespace apptest {

std::string md5Hex(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // High half first, so 0x3f gives '3', then 'f'; MD5's 16 bytes make 32 characters.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

TempDir::TempDir()
{
    std::string tmpl = (boost::filesystem::temp_directory_path() / "kivoapp-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
    char *made = ::mkdtemp(&tmpl[0]);
    if (!made)
        throw std::runtime_error("mkdtemp failed");
    m_path = made;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_path, ec);
}

void IsolatedStore::set(const char *name, const std::string &value)
{
    // A variable that was unset is remembered apart from one set to an empty string, because
    // restoring it means unsetenv.
    if (const char *old = ::getenv(name))
        m_saved.emplace_back(name, old);
    else
        m_unset.push_back(name);
    ::setenv(name, value.c_str(), 1);
}

IsolatedStore::IsolatedStore()
{
    set("KIVOSYNC_REGISTRY_USER", userRoot());
    set("KIVOSYNC_REGISTRY_MACHINE", machineRoot());
    set("KIVOSYNC_PROTECT_DIR", protectDir());
    OSUtils::setCodeName(u"kivosync");
}

void IsolatedStore::useProtectDir(const std::string &dir)
{
    ::setenv("KIVOSYNC_PROTECT_DIR", dir.c_str(), 1);
}

IsolatedStore::~IsolatedStore()
{
    for (const auto &kv : m_saved)
        ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
    for (const std::string &name : m_unset)
        ::unsetenv(name.c_str());
    OSUtils::resetNameCaches();
}

struct LogRecorder::Sink : public Ostrel::LogSink
{
    mutable std::mutex mutex;
    std::vector<Line> lines;
    Ostrel::LogLevel threshold;
    void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long,
             void *, Ostrel::LogLevel level, const std::string &str, const char *, int) override
    {
        // Larger values are less severe; the logger itself may let through more than was asked
        // for.
        if (level > threshold)
            return;
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back({level, str});
    }
};

LogRecorder::LogRecorder(const std::string &logger, Ostrel::LogLevel level)
    : m_logger(Ostrel::Log::lookup(logger)), m_oldLevel(m_logger->level()),
      m_sink(new Sink)
{
    m_sink->threshold = level;
    // Only ever makes the logger more verbose.
    if (m_logger->level() < level)
        m_logger->setLevel(level);
    m_logger->addSink(m_sink);
}

LogRecorder::~LogRecorder()
{
    m_logger->removeSink(m_sink);
    m_logger->setLevel(m_oldLevel);
}

std::vector<LogRecorder::Line> LogRecorder::lines() const
{
    std::lock_guard<std::mutex> guard(m_sink->mutex);
    // Copied under the lock, so callers search without blocking threads that log.
    return m_sink->lines;
}

int LogRecorder::count(Ostrel::LogLevel level, const std::string &text) const
{
    int n = 0;
    for (const Line &line : lines())
        if (line.level == level && line.text.find(text) != std::string::npos)
            ++n;
    return n;
}

bool LogRecorder::contains(const std::string &text) const
{
    for (const Line &line : lines())
        if (line.text.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace apptest
