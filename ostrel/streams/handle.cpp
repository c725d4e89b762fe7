#include "ostrel/streams/handle.h"

#include <algorithm>
#include <stdexcept>

#include "ostrel/assert.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "platform/file.h"
#include "platform/iocp.h"

namespace Ostrel {

namespace {
Logger::ptr g_log = Log::lookup("ostrel:streams:handle");
}  // namespace

HandleStream::HandleStream()
    : m_ioManager(nullptr), m_scheduler(nullptr), m_pos(0), m_hFile(platform::INVALID_HANDLE_VALUE), m_own(false),
      m_cancelRead(false), m_cancelWrite(false), m_maxOpSize(0xFFFFFFFFull)
{
}

HandleStream::HandleStream(platform::HANDLE handle, IOManager *ioManager, Scheduler *scheduler, bool ownsHandle)
    : HandleStream()
{
    init(handle, ioManager, scheduler, ownsHandle);
}

HandleStream::~HandleStream()
{
    try {
        closeHandle(false);
    } catch (...) {
        // A scheduler hop that fails leaves the handle to the process; never raise here.
    }
}

void HandleStream::init(platform::HANDLE handle, IOManager *ioManager, Scheduler *scheduler, bool ownsHandle)
{
    m_hFile = handle;
    m_own = ownsHandle;
    m_ioManager = ioManager;
    m_scheduler = scheduler;
    m_cancelRead = m_cancelWrite = false;
    if (platform::GetFileType(handle) == platform::FILE_TYPE_CHAR) {
        // Terminals are always used blocking, with at most half their screen per call.
        m_ioManager = nullptr;
        platform::CONSOLE_SCREEN_BUFFER_INFO info;
        if (!platform::GetConsoleScreenBufferInfo(handle, &info))
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("GetConsoleScreenBufferInfo");
        m_maxOpSize = (unsigned long long)(((long long)info.dwSize.X * (long long)info.dwSize.Y) / 2);
    }
    // Overlapped use comes with the I/O manager.
    OSTREL_ASSERT(!m_ioManager);
}

bool HandleStream::canSeek()
{
    return platform::GetFileType(m_hFile) == platform::FILE_TYPE_DISK;
}

size_t HandleStream::read(void *buffer, size_t length)
{
    if (m_cancelRead)
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
    ScopedSchedulerSwitch hop(m_ioManager ? nullptr : m_scheduler);
    platform::DWORD n = (platform::DWORD)std::min<unsigned long long>(length, m_maxOpSize);
    platform::DWORD read = 0;
    platform::BOOL ret = platform::ReadFile(m_hFile, buffer, n, &read, nullptr);
    platform::DWORD error = platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, (ret || error == platform::ERROR_HANDLE_EOF) ? DEBUG : ERROR)
        << this << " ReadFile(" << m_hFile << ", " << n << "): " << ret << " - " << read << " (" << error_t(error)
        << ")";
    if (!ret)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "ReadFile");
    return read;
}

size_t HandleStream::write(const void *buffer, size_t length)
{
    if (m_cancelWrite)
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
    ScopedSchedulerSwitch hop(m_ioManager ? nullptr : m_scheduler);
    platform::DWORD n = (platform::DWORD)std::min<unsigned long long>(length, m_maxOpSize);
    platform::DWORD written = 0;
    platform::BOOL ret = platform::WriteFile(m_hFile, buffer, n, &written, nullptr);
    platform::DWORD error = platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? DEBUG : ERROR) << this << " WriteFile(" << m_hFile << ", " << n << "): " << ret
                                                 << " - " << written << " (" << error_t(error) << ")";
    if (!ret)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "WriteFile");
    return written;
}

void HandleStream::cancelRead()
{
    m_cancelRead = true;
    if (!platform::CancelIoEx(m_hFile, nullptr))
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("CancelIoEx");
}

void HandleStream::cancelWrite()
{
    m_cancelWrite = true;
    if (!platform::CancelIoEx(m_hFile, nullptr))
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("CancelIoEx");
}

std::int64_t HandleStream::seek(std::int64_t offset, Anchor anchor)
{
    ScopedSchedulerSwitch hop(m_ioManager ? nullptr : m_scheduler);
    if (m_ioManager && canSeek()) {
        std::int64_t target = 0;
        switch (anchor) {
        case BEGIN: target = offset; break;
        case CURRENT: target = m_pos + offset; break;
        case END: target = size() + offset; break;
        }
        if (target < 0)
            OSTREL_THROW_EXCEPTION(std::invalid_argument("resulting offset is negative"));
        return m_pos = target;
    }
    std::int64_t pos = 0;
    platform::BOOL ret = platform::SetFilePointerEx(m_hFile, offset, &pos, (platform::DWORD)anchor);
    platform::DWORD error = platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? VERBOSE : ERROR) << this << " SetFilePointerEx(" << m_hFile << ", " << offset
                                                   << ", " << pos << ", " << (int)anchor << "): " << ret << " ("
                                                   << error_t(error) << ")";
    if (!ret)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "SetFilePointerEx");
    return pos;
}

std::int64_t HandleStream::size()
{
    ScopedSchedulerSwitch hop(m_scheduler);
    std::int64_t size = 0;
    platform::BOOL ret = platform::GetFileSizeEx(m_hFile, &size);
    platform::DWORD error = platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? VERBOSE : ERROR) << this << " GetFileSizeEx(" << m_hFile << ", " << size
                                                   << "): " << ret << " (" << error_t(error) << ")";
    if (!ret)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "GetFileSizeEx");
    return size;
}

void HandleStream::truncate(std::int64_t size)
{
    ScopedSchedulerSwitch hop(m_scheduler);
    std::int64_t pos = seek(0, CURRENT);
    if (!platform::SetFilePointerEx(m_hFile, size, nullptr, platform::FILE_BEGIN))
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("SetFilePointerEx");
    platform::BOOL ret = platform::SetEndOfFile(m_hFile);
    platform::DWORD error = platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? VERBOSE : ERROR) << this << " SetEndOfFile(" << m_hFile << "): " << ret << " ("
                                                   << error_t(error) << ")";
    seek(pos, BEGIN);
    if (!ret)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "SetEndOfFile");
}

void HandleStream::flush(bool)
{
    ScopedSchedulerSwitch hop(m_scheduler);
    platform::BOOL ret = platform::FlushFileBuffers(m_hFile);
    platform::DWORD error = platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? VERBOSE : ERROR) << this << " FlushFileBuffers(" << m_hFile << "): " << ret << " ("
                                                   << error_t(error) << ")";
    if (!ret)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "FlushFileBuffers");
}

void HandleStream::closeHandle(bool raise)
{
    if (m_hFile == platform::INVALID_HANDLE_VALUE || !m_own)
        return;
    ScopedSchedulerSwitch hop(m_scheduler);
    platform::BOOL ret = platform::CloseHandle(m_hFile);
    platform::DWORD error = platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? VERBOSE : ERROR) << this << " CloseHandle(" << m_hFile << "): " << ret << " ("
                                                   << error_t(error) << ")";
    if (!ret) {
        if (raise)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CloseHandle");
        return;
    }
    m_hFile = platform::INVALID_HANDLE_VALUE;
}

void HandleStream::close(CloseType)
{
    closeHandle(true);
}

}  // namespace Ostrel
