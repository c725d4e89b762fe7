#include "sync/local/fs_events_inotify.h"

#include <cstring>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "platform/debughelp.h"
#include "platform/dirwatch.h"
#include "sync/local/fseventquiesce.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:readdirectorychanges");

typedef Ostrel::ScopedLockImpl<Ostrel::FiberMutex> FiberLock;

constexpr std::size_t kBufferSize = 65536;
constexpr std::size_t kMinimumRecord = 14;  // a record with a one-character name

}  // namespace

FSEventsWin::FSEventsWin(const ChangeCallback &onChange, const PathCallback &onScan,
                         const PathCallback &onRemoval, const StartedCallback &onStarted,
                         const ErrorCallback &onError, Ostrel::IOManager &io)
    : m_onChange(onChange),
      m_onScan(onScan),
      m_onRemoval(onRemoval),
      m_onStarted(onStarted),
      m_onError(onError),
      m_io(io),
      m_loopsDone(m_mutex)
{
}

FSEventsWin::~FSEventsWin()
{
    // stop has closed everything; a watcher destroyed without it still lets go of its handles.
    for (auto &watch : m_watches) {
        if (watch->handle != platform::INVALID_HANDLE_VALUE)
            platform::CloseHandle(watch->handle);
    }
}

bool FSEventsWin::addWatch(const std::string &root)
{
    std::unique_ptr<WatchContext> watch(new WatchContext);
    watch->root = Ostrel::toUtf16(root) + u"/";
    watch->handle = platform::INVALID_HANDLE_VALUE;
    watch->quiescer.reset(
        new WinFSEventQuiesce(watch->root, m_onChange, m_onScan, m_onRemoval, m_io));
    m_watches.push_back(std::move(watch));
    return true;
}

void FSEventsWin::run()
{
    for (auto &watch : m_watches)
        open(*watch);
}

void FSEventsWin::open(WatchContext &watch)
{
    std::u16string root = watch.root.size() > 1 ? watch.root.substr(0, watch.root.size() - 1)
                                                : watch.root;
    platform::HANDLE handle = platform::CreateFileW(
        root.c_str(), platform::FILE_LIST_DIRECTORY,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, nullptr, platform::OPEN_EXISTING,
        platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        platform::DWORD error = platform::GetLastError();
        if (m_onError)
            m_onError(error);
        return;
    }
    OSTREL_LOG_TRACE(g_log) << "Handle opened for watching " << Ostrel::toUtf8(watch.root);
    watch.handle = handle;
    try {
        m_io.registerFile(handle);
        {
            FiberLock lock(m_mutex);
            ++m_loops;
        }
        WatchContext *context = &watch;
        try {
            m_io.schedule(boost::function<void()>([this, context] { readLoop(context); }));
        } catch (...) {
            FiberLock lock(m_mutex);
            --m_loops;
            throw;
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Cannot watch " << Ostrel::toUtf8(watch.root) << ": "
                                << boost::current_exception_diagnostic_information();
        platform::CloseHandle(handle);
        watch.handle = platform::INVALID_HANDLE_VALUE;
    }
}

void FSEventsWin::readLoop(WatchContext *watch)
{
    OSTREL_LOG_TRACE(g_log) << "FSEventsWin::run starting";
    try {
        if (!m_cancelled.load() && m_onStarted)
            m_onStarted();
        std::vector<std::uint32_t> buffer(kBufferSize / sizeof(std::uint32_t));
        while (!m_cancelled.load())
            readChanges(*watch, reinterpret_cast<std::uint8_t *>(buffer.data()));
    } catch (Ostrel::OperationAbortedException &) {
    } catch (boost::exception &e) {
        const platform::DWORD *code = boost::get_error_info<Ostrel::errinfo_lasterror>(e);
        if (code) {
            OSTREL_LOG_ERROR(g_log) << "Fatal scanner error - " << Ostrel::error_t(*code);
            if (m_onError)
                m_onError(*code);
        } else {
            OSTREL_LOG_ERROR(g_log) << "Unexpected exception in FSEventsWin: "
                                    << boost::diagnostic_information(e);
            if (m_onError)
                m_onError(0xFFFFFFFFu);
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception in FSEventsWin: "
                                << boost::current_exception_diagnostic_information();
        if (m_onError)
            m_onError(0xFFFFFFFFu);
    }
    loopEnded();
}

void FSEventsWin::loopEnded()
{
    FiberLock lock(m_mutex);
    if (--m_loops == 0)
        m_loopsDone.signal();
}

void FSEventsWin::readChanges(WatchContext &watch, std::uint8_t *buffer)
{
    std::memset(buffer, 0, kBufferSize);
    m_io.registerEvent(&watch.event);
    platform::BOOL ok = platform::ReadDirectoryChangesW(
        watch.handle, buffer, kBufferSize, 1, NOTIFY_FILTER, nullptr, &watch.event.overlapped,
        nullptr);
    if (!ok) {
        platform::DWORD error = platform::GetLastError();
        if (error != platform::ERROR_IO_PENDING) {
            m_io.unregisterEvent(&watch.event);
            if (error == platform::ERROR_NOTIFY_ENUM_DIR) {
                reportWatchState(watch);
                watch.quiescer->onEventsLost();
                return;
            }
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "ReadDirectoryChangesW");
        }
    }
    // A cancel that came between the loop's check and the read has found nothing to cancel:
    // the read is cancelled here instead (a second cancel finds nothing, so it ends once).
    if (m_cancelled.load())
        m_io.cancelEvent(watch.handle, &watch.event);
    Ostrel::Scheduler::yieldTo();

    platform::DWORD status = platform::RtlNtStatusToDosError(
        static_cast<long>(static_cast<std::int32_t>(watch.event.overlapped.Internal)));
    if (status == platform::ERROR_NOTIFY_ENUM_DIR) {
        reportWatchState(watch);
        watch.quiescer->onEventsLost();
        return;
    }
    if (status != 0)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(status, "ReadDirectoryChangesW");
    std::size_t n = watch.event.overlapped.InternalHigh;
    if (n < kMinimumRecord) {
        OSTREL_LOG_ERROR(g_log) << "Incomplete data in ReadDirectoryChangesW buffer " << n;
        return;
    }
    if (n > kBufferSize) {
        OSTREL_LOG_ERROR(g_log) << "Apprent Buffer overrun in ReadDirectoryChangesW buffer " << n;
        return;
    }
    reportWatchState(watch);
    std::size_t offset = 0;
    for (;;) {
        if (m_cancelled.load())
            break;
        platform::FILE_NOTIFY_INFORMATION info;
        std::memcpy(&info, buffer + offset, 12);
        std::size_t nameLength = info.FileNameLength / 2;
        if (offset + 12 + nameLength * 2 > n) {
            OSTREL_LOG_ERROR(g_log) << "Invalid offset in ReadDirectoryChangesW buffer. Response size: "
                                    << n << " last record : (cut off)";
            break;
        }
        std::u16string name(nameLength, u'\0');
        std::memcpy(&name[0], buffer + offset + 12, nameLength * 2);
        watch.quiescer->addEvent(name, info.Action);
        if (info.NextEntryOffset == 0)
            break;
        offset += info.NextEntryOffset;
        if (offset >= n) {
            OSTREL_LOG_ERROR(g_log) << "Invalid offset in ReadDirectoryChangesW buffer. Response size: "
                                    << n << " last record : " << Ostrel::toUtf8(name);
            break;
        }
    }
}

void FSEventsWin::reportWatchState(WatchContext &watch)
{
    platform::DIRECTORY_WATCH_STATUS status;
    if (!platform::GetDirectoryWatchStatus(watch.handle, &status))
        return;
    if (status.UnwatchedDirectories > 0 && watch.warnedUnwatched == 0) {
        OSTREL_LOG_WARNING(g_log)
            << "Out of directory watches: " << status.UnwatchedDirectories
            << " directories under " << Ostrel::toUtf8(watch.root)
            << " are not watched and are rescanned on a timer instead ("
            << Ostrel::error_t(status.LastWatchError)
            << "; raise fs.inotify.max_user_watches to watch them)";
    }
    watch.warnedUnwatched = status.UnwatchedDirectories;
    if (status.SkippedNames > watch.warnedSkipped) {
        OSTREL_LOG_WARNING(g_log) << "Skipped " << status.SkippedNames - watch.warnedSkipped
                                  << " names that are not valid UTF-8 under "
                                  << Ostrel::toUtf8(watch.root);
    }
    watch.warnedSkipped = status.SkippedNames;
}

void FSEventsWin::cancel()
{
    if (m_cancelled.exchange(true))
        return;
    for (auto &watch : m_watches) {
        if (watch->handle != platform::INVALID_HANDLE_VALUE)
            m_io.cancelEvent(watch->handle, &watch->event);
    }
}

void FSEventsWin::stop()
{
    cancel();
    OSTREL_LOG_TRACE(g_log) << "Stopping FSEventsWin";
    FiberLock lock(m_mutex);
    while (m_loops > 0)
        m_loopsDone.wait();
    for (auto &watch : m_watches) {
        watch->quiescer.reset();
        if (watch->handle != platform::INVALID_HANDLE_VALUE) {
            platform::CloseHandle(watch->handle);
            watch->handle = platform::INVALID_HANDLE_VALUE;
        }
    }
    m_watches.clear();
    OSTREL_LOG_TRACE(g_log) << "FSEventsWin stopped";
}

}  // namespace Sync
