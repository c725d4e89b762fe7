/*
 * Creates a named pipe, waits for a client on it, reads whole messages and disconnects the client
 * on close. init must come first, as it hands the pipe handle to HandleStream, which does the
 * actual transfers. With an IOManager, waiting for a client goes through an overlapped event;
 * without one, the blocking call is moved to the stream's scheduler. Accepting shares its event
 * and cancel flag with reading, so the two must not overlap.
 */
#include "ostrel/streams/namedpipe.h"

#include "ostrel/dynamiclibrary.h"
#include "ostrel/exception.h"
#include "ostrel/failure_level.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "platform/file.h"
#include "platform/namedpipe.h"

namespace Ostrel {

namespace {
Logger::ptr g_log = Log::lookup("ostrel:streams::namedpipe");
}  // namespace

NamedPipeStream::NamedPipeStream() : m_canRead(false), m_canWrite(false), m_messages(false) {}

void NamedPipeStream::init(const std::u16string &name, Flags flags, unsigned long pipeMode,
                           IOManager *ioManager, Scheduler *scheduler)
{
    platform::DWORD openMode = (platform::DWORD)flags;
    if (ioManager)
        openMode |= platform::FILE_FLAG_OVERLAPPED;
    platform::HANDLE handle =
        platform::CreateNamedPipeW(name.c_str(), openMode, (platform::DWORD)pipeMode,
                                   platform::PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    // Taken at once, because the conversion and logging below could change the thread's last
    // error.
    platform::DWORD error = platform::GetLastError();
    std::string utf8 = toUtf8(name);
    OSTREL_LOG_LEVEL(g_log, handle == platform::INVALID_HANDLE_VALUE ? ERROR : VERBOSE)
        << this << " CreateNamedPipeW(" << utf8 << ", " << flags << "): " << handle << " ("
        << error_t(error) << ")";
    if (handle == platform::INVALID_HANDLE_VALUE)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateNamedPipeW");
    HandleStream::init(handle, ioManager, nullptr, true);
    m_canRead = m_canWrite = true;
    // Decides whether read checks message lengths. The default mode 6 contains the message type
    // bit 4, so it is set.
    m_messages = (pipeMode & platform::PIPE_TYPE_MESSAGE) != 0;
}

void NamedPipeStream::accept()
{
    if (m_cancelRead.load())
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
    // Without an IOManager the connect call blocks, so it runs on m_scheduler; otherwise the null
    // argument asks for no switch.
    ScopedSchedulerSwitch hop(m_ioManager ? nullptr : m_scheduler);
    // A wait through the port only says that a client is there; the next turn takes it.
    for (;;) {
        // Registered before the call, since the completion may arrive as soon as the call has
        // started. Each turn of the loop registers anew.
        if (m_ioManager)
            m_ioManager->registerEvent(&m_readEvent);
        platform::BOOL ret =
            platform::ConnectNamedPipe(m_hFile, m_ioManager ? &m_readEvent.overlapped : nullptr);
        platform::DWORD error = ret ? 0 : platform::GetLastError();
        // Two results that count as errors are normal here and get a quieter level: a client that
        // is already connected, and a wait that has begun.
        LogLevel level = failureLevel(error);
        if (ret || error == platform::ERROR_PIPE_CONNECTED)
            level = DEBUG;
        else if (m_ioManager && error == platform::ERROR_IO_PENDING)
            level = TRACE;
        OSTREL_LOG_LEVEL(g_log, level) << this << " ConnectNamedPipe(" << m_hFile << "): " << ret
                                       << " (" << error_t(error) << ")";
        if (!m_ioManager) {
            if (!ret && error != platform::ERROR_PIPE_CONNECTED)
                OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "ConnectNamedPipe");
            break;
        }
        // The usual way out with an IOManager: the first turn ends in ERROR_IO_PENDING and waits,
        // and the second finds the client connected. Nothing is pending then, so the event is
        // taken back.
        if (!ret && error == platform::ERROR_PIPE_CONNECTED) {
            m_ioManager->unregisterEvent(&m_readEvent);
            break;
        }
        if (!ret && error != platform::ERROR_IO_PENDING) {
            m_ioManager->unregisterEvent(&m_readEvent);
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "ConnectNamedPipe");
        }
        // The last argument tells whether the call succeeded at once instead of going pending.
        // Either way the result is picked up through the event.
        awaitCompletion(m_readEvent, m_cancelRead, ret != 0);
        // The overlapped structure holds an NT status, which is converted so that logging and
        // exceptions use the same error codes as a direct failure.
        error = pRtlNtStatusToDosError((long)m_readEvent.overlapped.Internal);
        OSTREL_LOG_LEVEL(g_log, error ? failureLevel(error) : DEBUG)
            << this << " ConnectNamedPipe(" << m_hFile << "): (" << error_t(error) << ")";
        if (error)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "ConnectNamedPipe");
    }
    // Refused clients are only counted in the log; the accepted one is still served.
    if (platform::DWORD refused = platform::takeRefusedPipeClients(m_hFile)) {
        OSTREL_LOG_WARNING(g_log) << this << " refused " << refused << " client(s) of other users";
    }
}

size_t NamedPipeStream::read(void *buffer, size_t length)
{
    if (!m_messages || length == 0)
        return HandleStream::read(buffer, length);
    // Wait for the next message without taking it, then make sure it fits.
    HandleStream::read(buffer, 0);
    platform::DWORD left = 0;
    // A message that fits exactly passes: 100 bytes into a length of 100 are read, 150 raise the
    // error. If the peek itself fails, the normal read below meets the pipe's state instead.
    if (platform::PeekNamedPipe(m_hFile, nullptr, 0, nullptr, nullptr, &left) && left > length) {
        HandleStream::read(buffer, length);
        OSTREL_LOG_ERROR(g_log) << this << " ReadFile(" << m_hFile << ", " << length
                                << "): message of " << left << " bytes ("
                                << error_t(platform::ERROR_MORE_DATA) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(platform::ERROR_MORE_DATA, "ReadFile");
    }
    return HandleStream::read(buffer, length);
}

void NamedPipeStream::close(CloseType type)
{
    if (m_hFile != platform::INVALID_HANDLE_VALUE) {
        // The disconnect needs the open handle, so it comes before the base class's close, and it
        // runs on m_scheduler like the blocking accept.
        ScopedSchedulerSwitch hop(m_scheduler);
        platform::BOOL ret = platform::DisconnectNamedPipe(m_hFile);
        platform::DWORD error = ret ? 0 : platform::GetLastError();
        OSTREL_LOG_VERBOSE(g_log) << this << " DisconnectNamedPipe(" << m_hFile << "): " << ret
                                  << " (" << error_t(error) << ")";
        if (!ret)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "DisconnectNamedPipe");
    }
    HandleStream::close(type);
}

}  // namespace Ostrel
