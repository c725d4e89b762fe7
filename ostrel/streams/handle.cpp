/*
 * Carries out stream calls on a platform handle in one of two modes, chosen by whether init leaves
 * an I/O manager set. With one, transfer registers an event, issues an overlapped call, suspends
 * the fiber in awaitCompletion and takes the outcome from the event's record; for disk files m_pos
 * is then the position. Without one, the same calls block, on the scheduler's threads if one was
 * given, and the position is the file's own. Cancelling sets a flag for its direction that makes
 * later transfers throw. Reads and writes use separate events, so one of each can be pending
 * together.
 */
#include "ostrel/streams/handle.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "ostrel/dynamiclibrary.h"
#include "ostrel/exception.h"
#include "ostrel/failure_level.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "platform/file.h"
#include "platform/iocp.h"

namespace Ostrel {

namespace {
Logger::ptr g_log = Log::lookup("ostrel:streams:handle");
}  // namespace

// The limit of 0xFFFFFFFF is the largest count a DWORD holds, so transfer can narrow a longer
// length to it without wrapping.
HandleStream::HandleStream()
    : m_ioManager(nullptr), m_skipCompletionPortOnSuccess(false), m_scheduler(nullptr), m_pos(0),
      m_hFile(platform::INVALID_HANDLE_VALUE), m_own(false), m_cancelRead(false),
      m_cancelWrite(false), m_maxOpSize(0xFFFFFFFFull)
{}

HandleStream::HandleStream(platform::HANDLE handle, IOManager *ioManager, Scheduler *scheduler,
                           bool ownsHandle)
    : HandleStream()
{
    init(handle, ioManager, scheduler, ownsHandle);
}

HandleStream::~HandleStream()
{
    try {
        closeHandle(false);
    } catch (...) {
        // A destructor never raises; a failed scheduler hop leaves the handle to the process.
    }
}

void HandleStream::init(platform::HANDLE handle, IOManager *ioManager, Scheduler *scheduler,
                        bool ownsHandle)
{
    m_hFile = handle;
    m_own = ownsHandle;
    m_ioManager = ioManager;
    m_scheduler = scheduler;
    m_cancelRead = false;
    m_cancelWrite = false;
    if (platform::GetFileType(handle) == platform::FILE_TYPE_CHAR) {
        // Terminals are always used blocking, with at most half their screen per call.
        m_ioManager = nullptr;
        platform::CONSOLE_SCREEN_BUFFER_INFO info;
        if (!platform::GetConsoleScreenBufferInfo(handle, &info))
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("GetConsoleScreenBufferInfo");
        // Widened before multiplying so that the product cannot overflow. A screen of 80 by 25 has
        // 2000 cells and gives a limit of 1000 bytes a call.
        long long cells = ((long long)info.dwSize.X * (long long)info.dwSize.Y) / 2;
        // A terminal that reports no screen size (nobody set one) keeps the ordinary limit: a
        // limit of 0 would make every write return 0 and every read look like the end.
        if (cells > 0)
            m_maxOpSize = (unsigned long long)cells;
    }
    if (m_ioManager) {
        try {
            m_ioManager->registerFile(handle);
        } catch (...) {
            platform::CloseHandle(handle);
            // The constructor that calls init delegates to HandleStream() first, so the destructor
            // still runs after the rethrow; the invalid value keeps it from closing the handle a
            // second time.
            m_hFile = platform::INVALID_HANDLE_VALUE;
            throw;
        }
        // If this mode is accepted, a call that succeeds at once queues no completion packet and
        // awaitCompletion must not wait for one. If it is refused, even an immediate success is
        // followed by a packet, and the fiber has to wait for it.
        m_skipCompletionPortOnSuccess =
            pSetFileCompletionNotificationModes(handle,
                                                platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                                                    platform::FILE_SKIP_SET_EVENT_ON_HANDLE) != 0;
    }
}

bool HandleStream::canSeek()
{
    return platform::GetFileType(m_hFile) == platform::FILE_TYPE_DISK;
}

void HandleStream::awaitCompletion(AsyncEvent &event, const std::atomic<bool> &cancelled,
                                   bool succeeded)
{
    if (succeeded && m_skipCompletionPortOnSuccess) {
        // No packet comes for a call that completed at once.
        m_ioManager->unregisterEvent(&event);
        return;
    }
    // A cancel that ran between the check of the flag and the call found nothing to cancel:
    // cancel it here, or the call would wait for ever.
    if (!succeeded && cancelled.load())
        m_ioManager->cancelEvent(m_hFile, &event);
    // The registered event is what brings this fiber back, so this line may be reached only when a
    // completion is still to come.
    Scheduler::yieldTo();
}

// Issues a single system call, so the result can be less than length and a caller that needs it
// all has to loop. In overlapped mode the event is registered before the call and must be
// unregistered on each path where no completion will follow; otherwise awaitCompletion deals with
// it.
size_t HandleStream::transfer(bool reading, void *buffer, size_t length)
{
    const char *api = reading ? "ReadFile" : "WriteFile";
    std::atomic<bool> &cancelled = reading ? m_cancelRead : m_cancelWrite;
    // Checked before the event is registered, so throwing here leaves nothing to undo.
    if (cancelled.load())
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
    // Only blocking calls move to the scheduler; an overlapped call suspends just the fiber and
    // can start where it is.
    ScopedSchedulerSwitch hop(m_ioManager ? nullptr : m_scheduler);
    AsyncEvent &event = reading ? m_readEvent : m_writeEvent;
    platform::OVERLAPPED *overlapped = nullptr;
    std::int64_t offset = 0;
    if (m_ioManager) {
        // Registration has to come first, because the completion may be handled on another thread
        // before the call below has even returned.
        m_ioManager->registerEvent(&event);
        overlapped = &event.overlapped;
        if (canSeek()) {
            offset = m_pos;
            // An overlapped call takes its file position from the record, split into two 32-bit
            // halves: offset 0x100000010 gives Offset 0x10 and OffsetHigh 1.
            overlapped->Offset = (platform::DWORD)offset;
            overlapped->OffsetHigh = (platform::DWORD)((unsigned long long)offset >> 32);
        }
    }
    // The limit is applied in 64 bits before narrowing. A request of 0x100000005 bytes becomes
    // 0xFFFFFFFF; a plain cast would have made it 5.
    platform::DWORD n = (platform::DWORD)std::min<unsigned long long>(length, m_maxOpSize);
    platform::DWORD done = 0;
    platform::BOOL ret = reading ? platform::ReadFile(m_hFile, buffer, n, &done, overlapped)
                                 : platform::WriteFile(m_hFile, buffer, n, &done, overlapped);
    platform::DWORD error = ret ? 0 : platform::GetLastError();
    LogLevel level = failureLevel(error);
    // The end of the file and a pending call are ordinary outcomes, so they are logged below the
    // level of a failure.
    if (ret || (reading && error == platform::ERROR_HANDLE_EOF))
        level = DEBUG;
    else if (m_ioManager && error == platform::ERROR_IO_PENDING)
        level = TRACE;
    OSTREL_LOG_LEVEL(g_log, level)
        << this << " " << api << "(" << m_hFile << ", " << n << "): " << ret << " - " << done
        << " (" << error_t(error) << ")";
    if (!m_ioManager) {
        if (!ret)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, api);
        return done;
    }
    // An end of file reported at once brings no completion, so the event is withdrawn and the
    // usual 0 for the end is returned.
    if (!ret && reading && error == platform::ERROR_HANDLE_EOF) {
        m_ioManager->unregisterEvent(&event);
        return 0;
    }
    // Any error but "pending" means the call never started; waiting for it would suspend the fiber
    // with nothing to wake it.
    if (!ret && error != platform::ERROR_IO_PENDING) {
        m_ioManager->unregisterEvent(&event);
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, api);
    }
    awaitCompletion(event, cancelled, ret != 0);
    // After completion the record's Internal field holds an NT status, translated here to a Win32
    // error code, and InternalHigh holds the number of bytes moved.
    error = pRtlNtStatusToDosError((long)event.overlapped.Internal);
    size_t count = (size_t)event.overlapped.InternalHigh;
    OSTREL_LOG_LEVEL(g_log, (error == 0 || (reading && error == platform::ERROR_HANDLE_EOF))
                                ? VERBOSE
                                : failureLevel(error))
        << this << " " << api << "(" << m_hFile << ", " << n << "): " << count << " ("
        << error_t(error) << ")";
    if (reading && error == platform::ERROR_HANDLE_EOF)
        return 0;
    if (error)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, api);
    // The position advances by what was really moved, not by what was asked: a read of 100 bytes
    // at 4096 that yields 40 leaves m_pos at 4136. Pipes and sockets skip this and have no
    // position.
    if (canSeek())
        m_pos = offset + (std::int64_t)count;
    return count;
}

size_t HandleStream::read(void *buffer, size_t length)
{
    return transfer(true, buffer, length);
}

size_t HandleStream::write(const void *buffer, size_t length)
{
    // Dropping const is harmless to the caller's data: with reading false, transfer passes the
    // buffer only to WriteFile, which reads from it.
    return transfer(false, const_cast<void *>(buffer), length);
}

long long HandleStream::copyFileRange(HandleStream &dst, size_t length)
{
    if (m_cancelRead.load() || dst.m_cancelWrite.load() || (!m_ioManager && m_scheduler) ||
        (!dst.m_ioManager && dst.m_scheduler) || !canSeek() || !dst.canSeek())
        return -1;
    int in = platform::handleFd(m_hFile), out = platform::handleFd(dst.m_hFile);
    if (in < 0 || out < 0)
        return -1;
    // A stream with an I/O manager keeps its own position; a blocking one uses the file's, which
    // the kernel moves on by itself.
    loff_t inOffset = m_pos, outOffset = dst.m_pos;
    loff_t *inPosition = m_ioManager ? &inOffset : nullptr;
    loff_t *outPosition = dst.m_ioManager ? &outOffset : nullptr;
    size_t n = (size_t)std::min<unsigned long long>(length, m_maxOpSize);
    ssize_t copied;
    do {
        copied = ::copy_file_range(in, inPosition, out, outPosition, n, 0);
    } while (copied < 0 && errno == EINTR);
    OSTREL_LOG_DEBUG(g_log) << this << " copy_file_range(" << m_hFile << ", " << dst.m_hFile << ", "
                            << n << "): " << copied;
    if (copied < 0)
        return -1;
    // The kernel advanced only the local offsets, so m_pos is moved here, once the copy has
    // succeeded. A copy of 40 bytes out of 100 moves it by 40, and the caller goes on from there.
    if (m_ioManager)
        m_pos += copied;
    if (dst.m_ioManager)
        dst.m_pos += copied;
    return copied;
}

void HandleStream::cancelDirection(std::atomic<bool> &cancelled, AsyncEvent &event)
{
    // The flag must be set before the cancel. A transfer that has passed its own check but not yet
    // issued its call is missed by the cancel, and awaitCompletion then finds the flag and cancels
    // again.
    cancelled = true;
    if (m_ioManager) {
        m_ioManager->cancelEvent(m_hFile, &event);
    } else if (!pCancelIoEx(m_hFile, nullptr)) {
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("CancelIoEx");
    }
}

void HandleStream::cancelRead()
{
    cancelDirection(m_cancelRead, m_readEvent);
}

void HandleStream::cancelWrite()
{
    cancelDirection(m_cancelWrite, m_writeEvent);
}

std::int64_t HandleStream::seek(std::int64_t offset, Anchor anchor)
{
    ScopedSchedulerSwitch hop(m_ioManager ? nullptr : m_scheduler);
    // In overlapped mode seeking is mere arithmetic on m_pos, which the next transfer copies into
    // its record; the file's own pointer is not used.
    if (m_ioManager && canSeek()) {
        std::int64_t target = 0;
        switch (anchor) {
        case BEGIN:
            target = offset;
            break;
        case CURRENT:
            // With m_pos at 100, an offset of -30 gives 70. An offset of -101 gives -1, which
            // throws below and leaves m_pos at 100.
            target = m_pos + offset;
            break;
        case END:
            target = size() + offset;
            break;
        }
        if (target < 0)
            OSTREL_THROW_EXCEPTION(std::invalid_argument("resulting offset is negative"));
        return m_pos = target;
    }
    std::int64_t pos = 0;
    // The cast relies on the Anchor values being equal to FILE_BEGIN, FILE_CURRENT and FILE_END.
    platform::BOOL ret = platform::SetFilePointerEx(m_hFile, offset, &pos, (platform::DWORD)anchor);
    platform::DWORD error = ret ? 0 : platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? VERBOSE : ERROR)
        << this << " SetFilePointerEx(" << m_hFile << ", " << offset << ", " << pos << ", "
        << (int)anchor << "): " << ret << " (" << error_t(error) << ")";
    if (!ret)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "SetFilePointerEx");
    return pos;
}

std::int64_t HandleStream::size()
{
    ScopedSchedulerSwitch hop(m_scheduler);
    std::int64_t size = 0;
    platform::BOOL ret = platform::GetFileSizeEx(m_hFile, &size);
    platform::DWORD error = ret ? 0 : platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? VERBOSE : ERROR)
        << this << " GetFileSizeEx(" << m_hFile << ", " << size << "): " << ret << " ("
        << error_t(error) << ")";
    if (!ret)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "GetFileSizeEx");
    return size;
}

void HandleStream::truncate(std::int64_t size)
{
    ScopedSchedulerSwitch hop(m_scheduler);
    // A file's end is set directly: moving the file pointer there and back would cost three
    // seeks, and the position stays where it was either way.
    const int fd = platform::handleFd(m_hFile);
    if (fd >= 0 && canSeek()) {
        int ret;
        do {
            ret = ::ftruncate(fd, (off_t)size);
        } while (ret < 0 && errno == EINTR);
        // The errno is translated so that this path raises the same kind of error, under the same
        // call name, as the SetEndOfFile path below.
        platform::DWORD error = ret == 0 ? 0 : platform::errnoToWin(errno);
        OSTREL_LOG_LEVEL(g_log, ret == 0 ? VERBOSE : ERROR)
            << this << " ftruncate(" << m_hFile << ", " << size << "): " << ret << " ("
            << error_t(error) << ")";
        if (ret != 0)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "SetEndOfFile");
        return;
    }
    // SetEndOfFile cuts at the file pointer, so the position is saved, the pointer moved to the
    // new end, the file cut and the position put back.
    std::int64_t pos = seek(0, CURRENT);
    if (!platform::SetFilePointerEx(m_hFile, size, nullptr, platform::FILE_BEGIN))
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("SetFilePointerEx");
    platform::BOOL ret = platform::SetEndOfFile(m_hFile);
    platform::DWORD error = ret ? 0 : platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? VERBOSE : ERROR)
        << this << " SetEndOfFile(" << m_hFile << "): " << ret << " (" << error_t(error) << ")";
    // Restored before the outcome is checked, so that a failed cut keeps the position too. The
    // error was saved above because this seek makes system calls of its own.
    seek(pos, BEGIN);
    if (!ret)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "SetEndOfFile");
}

// A handle has no parent stream beneath it, so the argument makes no difference.
void HandleStream::flush(bool)
{
    ScopedSchedulerSwitch hop(m_scheduler);
    platform::BOOL ret = platform::FlushFileBuffers(m_hFile);
    platform::DWORD error = ret ? 0 : platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? VERBOSE : ERROR)
        << this << " FlushFileBuffers(" << m_hFile << "): " << ret << " (" << error_t(error) << ")";
    if (!ret)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "FlushFileBuffers");
}

void HandleStream::closeHandle(bool raise)
{
    if (m_hFile == platform::INVALID_HANDLE_VALUE || !m_own)
        return;
    ScopedSchedulerSwitch hop(m_scheduler);
    platform::BOOL ret = platform::CloseHandle(m_hFile);
    platform::DWORD error = ret ? 0 : platform::GetLastError();
    OSTREL_LOG_LEVEL(g_log, ret ? VERBOSE : ERROR)
        << this << " CloseHandle(" << m_hFile << "): " << ret << " (" << error_t(error) << ")";
    if (!ret) {
        if (raise)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CloseHandle");
        return;
    }
    // Marked invalid only after a successful close, which turns a second close, or the destructor
    // after a close, into a no-op.
    m_hFile = platform::INVALID_HANDLE_VALUE;
}

void HandleStream::close(CloseType)
{
    // The close type is ignored: the handle is closed as a whole, even when only one direction was
    // named.
    closeHandle(true);
}

}  // namespace Ostrel
