/*
 * Appends formatted log lines to a file and renames the file aside once it has grown too large.
 * log builds the text, then under m_lock writes it, adds its length to m_size and calls rotate
 * when the limit is passed; rotate shifts the archives and has openFile start a new file at the
 * same path. m_stream is either the raw file writer or a BufferedStream around it, as the
 * constructor's bufferSize decides. rotate and openFile take no lock themselves: they rely on log
 * holding it, or on the constructor running alone.
 */
#include "sync/services/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/errinfo_file_name.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/streams/buffered.h"
#include "platform/handle.h"
#include "platform/winerror.h"
#include "sync/services/fs_utils.h"

namespace Sync {

namespace {

Ostrel::ConfigVar<long long>::ptr g_maxSize = Ostrel::Config::lookup<long long>(
    "log.filemaxsize", 10485760ll, "Rotate log files when they exceed this size");
Ostrel::ConfigVar<int>::ptr g_archiveCount =
    Ostrel::Config::lookup<int>("log.filearchivecount", 3, "Number of old logs to archive");
Ostrel::ConfigVar<unsigned int>::ptr g_bufferSize = Ostrel::Config::lookup<unsigned int>(
    "zosync.logbuffer.size", 0u, "Size of buffering to apply to log-file writes");

platform::HANDLE openAppend(const std::string &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved at once, because later calls may overwrite errno.
        int err = errno;
        try {
            Ostrel::throwNativeException(platform::errnoToWin(err));
        } catch (boost::exception &e) {
            // The exception is caught by reference and rethrown with a bare throw, so it keeps its
            // own type while gaining the call name and path.
            e << boost::errinfo_api_function("open") << boost::errinfo_file_name(path);
            throw;
        }
    }
    platform::HANDLE handle = platform::adoptFd(fd, platform::FdKind::File);
    if (handle == platform::INVALID_HANDLE_VALUE)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("adoptFd");
    return handle;
}

const char *levelName(Ostrel::LogLevel level)
{
    static const char *const names[] = {"NONE", "FATAL",   "ERROR", "WARN",
                                        "INFO", "VERBOSE", "DEBUG", "TRACE"};
    // The level's numeric value is the index, so the array must follow the enum's order.
    int index = static_cast<int>(level);
    return index >= 0 && index < 8 ? names[index] : "NONE";
}

}  // namespace

UnbufferedFileWriter::UnbufferedFileWriter(const std::string &path)
{
    init(openAppend(path));
}

RotatingFileLogSink::RotatingFileLogSink(const std::string &path, unsigned int bufferSize)
    : m_path(path), m_size(0), m_buffered(bufferSize != 0)
{
    if (bufferSize != 0)
        m_bufferSize = bufferSize;
    openFile();
}

RotatingFileLogSink::~RotatingFileLogSink()
{
    // An exception leaving a destructor would end the program, so a failing close is swallowed.
    try {
        if (m_stream)
            m_stream->close(Ostrel::Stream::BOTH);
    } catch (...) {
    }
}

std::string RotatingFileLogSink::archiveName(const std::string &path, int n)
{
    std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos)
        return path + "." + std::to_string(n);
    return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
}

std::string RotatingFileLogSink::formatLine(const std::string &logger, boost::posix_time::ptime now,
                                            unsigned long long elapsed, unsigned long thread,
                                            void *fiber, Ostrel::LogLevel level,
                                            const std::string &str, const char *file, int line)
{
    std::ostringstream os;
    // A special value such as not_a_date_time has no calendar fields to read, so it is streamed as
    // it is.
    if (now.is_special()) {
        os << now;
    } else {
        boost::gregorian::date date = now.date();
        boost::posix_time::time_duration time = now.time_of_day();
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d",
                      static_cast<int>(date.year()), static_cast<int>(date.month()),
                      static_cast<int>(date.day()), static_cast<int>(time.hours()),
                      static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
        os << stamp;
        // The remainder drops whole seconds: 1.000250 s is 1000250 microseconds, which leaves 250
        // and prints as .000250. A time on the whole second gets no fraction.
        long long micros = time.total_microseconds() % 1000000;
        if (micros != 0) {
            std::snprintf(stamp, sizeof stamp, ".%06lld", micros);
            os << stamp;
        }
    }
    // Source names show only their last component, whichever separator they use.
    const char *name = file ? file : "";
    for (const char *p = name; *p; ++p)
        if (*p == '\\' || *p == '/')
            name = p + 1;
    os << ' ' << elapsed << ' ' << levelName(level) << ' ' << thread << ' ' << fiber << ' '
       << logger << ' ' << name << ':' << line << ' ' << str << "\r\n";
    return os.str();
}

void RotatingFileLogSink::log(const std::string &logger, boost::posix_time::ptime now,
                              unsigned long long elapsed, unsigned long thread, void *fiber,
                              Ostrel::LogLevel level, const std::string &str, const char *file,
                              int line)
{
    try {
        std::string text = formatLine(logger, now, elapsed, thread, fiber, level, str, file, line);
        // The line is formatted before the lock is taken, so other threads wait just for the write
        // and a possible rotation.
        std::lock_guard<std::mutex> lock(m_lock);
        m_stream->write(text.data(), text.size());
        m_size += text.size();
        if (!m_buffered)
            m_stream->flush();
        // The test follows the write, so a file can pass the limit by part of a line: at the
        // default, 10485700 bytes plus a line of 100 gives 10485800 and rotates. A limit of zero
        // or less rotates after each line; without the max, -1 would turn into a huge unsigned
        // number and stop rotation.
        if (m_size > static_cast<std::uint64_t>(std::max(0ll, g_maxSize->value())))
            rotate();
    } catch (...) {
        static const char message[] = "Failed to write log message or rotate logs\n";
        ssize_t ignored = ::write(2, message, sizeof message - 1);
        (void)ignored;
    }
}

std::uint64_t RotatingFileLogSink::size()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_size;
}

void RotatingFileLogSink::rotate()
{
    const int n = g_archiveCount->value();
    removeFile(archiveName(m_path, n), false);
    // Runs from the oldest down so that no archive lands on one still to be moved. With n = 3,
    // archive 3 is removed, 2 becomes 3, 1 becomes 2, and the live file becomes 1. Archives
    // numbered above n, left from a higher count, are not touched.
    for (int k = n - 1; k >= 1; --k)
        moveFile(archiveName(m_path, k), archiveName(m_path, k + 1), false);
    // With a count of 0 the live file becomes archive 0, which the next rotation removes first.
    moveFile(m_path, archiveName(m_path, n <= 1 ? n : 1), false);
    openFile();
}

void RotatingFileLogSink::openFile()
{
    if (m_buffered && m_stream) {
        // Writes out what the buffer holds, into the renamed file after a rotation.
        m_stream->close(Ostrel::Stream::BOTH);
    }
    boost::shared_ptr<UnbufferedFileWriter> writer(new UnbufferedFileWriter(m_path));
    struct stat st;
    int fd = platform::handleFd(writer->handle());
    // An existing log keeps its bytes, so counting starts from its present size and not from zero.
    m_size = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (m_buffered) {
        boost::shared_ptr<Ostrel::BufferedStream> buffered(new Ostrel::BufferedStream(writer));
        if (m_bufferSize)
            buffered->setBufferSize(*m_bufferSize);
        m_stream = buffered;
    } else {
        m_stream = writer;
    }
}

}  // namespace Sync
