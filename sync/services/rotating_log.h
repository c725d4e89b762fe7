#pragma once
// The client's log file: one line per message, rotated into numbered archives (name-1.log is the
// newest) when it grows past "log.filemaxsize", "log.filearchivecount" of them kept. Every line is
// written through to the file before log returns unless a buffer size is given.
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/log.h"
#include "ostrel/streams/handle.h"

namespace Sync {

// An append-only file stream (created 0600 when missing, never truncated) with blocking writes.
// Renaming the file while it is open is fine: the stream goes on writing to the renamed file.
class UnbufferedFileWriter : public Ostrel::HandleStream
{
public:
    // Raises the framework's native exception for the failure, with the call and the path.
    explicit UnbufferedFileWriter(const std::string &path);
};

class RotatingFileLogSink : public Ostrel::LogSink
{
public:
    typedef boost::shared_ptr<RotatingFileLogSink> ptr;

    // bufferSize 0: every line goes to the file at once. Opening failures are raised.
    RotatingFileLogSink(const std::string &path, unsigned int bufferSize = 0);
    ~RotatingFileLogSink() override;
    RotatingFileLogSink(const RotatingFileLogSink &) = delete;
    RotatingFileLogSink &operator=(const RotatingFileLogSink &) = delete;

    // Never throws: a failure is reported on standard error and the message is lost.
    void log(const std::string &logger, boost::posix_time::ptime now, unsigned long long elapsed,
             unsigned long thread, void *fiber, Ostrel::LogLevel level, const std::string &str,
             const char *file, int line) override;

    // The name of archive n of the log at path (name.log -> name-n.log; no dot -> path.n).
    static std::string archiveName(const std::string &path, int n);
    // The line written for one message, CR LF included.
    static std::string formatLine(const std::string &logger, boost::posix_time::ptime now,
                                  unsigned long long elapsed, unsigned long thread, void *fiber,
                                  Ostrel::LogLevel level, const std::string &str, const char *file,
                                  int line);

    // Bytes counted in the current file.
    std::uint64_t size();

private:
    void rotate();
    void openFile();

    std::mutex m_lock;
    Ostrel::Stream::ptr m_stream;
    std::string m_path;
    std::uint64_t m_size;
    bool m_buffered;
    boost::optional<unsigned int> m_bufferSize;
};

}  // namespace Sync
