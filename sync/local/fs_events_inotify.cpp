#include "sync/local/fs_events_inotify.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>

#include "ostrel/exception.h"
#include "ostrel/fibersynchronization.h"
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

struct FSEventsWin::WatchContext
{
    std::u16string root;  // ends in one "/"
    platform::HANDLE handle = platform::INVALID_HANDLE_VALUE;
    Ostrel::AsyncEvent event;
    boost::shared_ptr<WinFSEventQuiesce> quiescer;
    // What the handle reported last about watches it could not lay and names it skipped.
    std::uint32_t warnedUnwatched = 0;
    std::uint32_t warnedSkipped = 0;
    // The fiber of the watch's read loop while it runs (compared only, never used).
    const Ostrel::Fiber *loopFiber = nullptr;
    // Opening was tried (arm or run): a root that could not be opened is reported once.
    bool tried = false;
};

struct FSEventsWin::State : std::enable_shared_from_this<State>
{
    State(const ChangeCallback &change, const PathCallback &scan, const PathCallback &removal,
          const StartedCallback &started, const ErrorCallback &error, Ostrel::IOManager &io)
        : onChange(change),
          onScan(scan),
          onRemoval(removal),
          onStarted(started),
          onError(error),
          io(io),
          loopsDone(mutex)
    {
    }

    // Arms every watch, and with startLoops starts its read loop, under mutex (so that arm, run
    // and stop never overlap on the watches); reports the roots that could not be opened after.
    void openAll(bool startLoops);
    // Under mutex: opens the watch's handle once, true when it is open; a failure's code goes to
    // errors.
    bool arm(WatchContext &watch, std::vector<platform::DWORD> &errors);
    // Under mutex: arms the watch and starts its read loop.
    void open(WatchContext &watch, std::vector<platform::DWORD> &errors);
    void readLoop(WatchContext *watch);
    void readChanges(WatchContext &watch, std::uint8_t *buffer);
    void reportWatchState(WatchContext &watch);
    void reportError(std::uint32_t code);
    void loopEnded(WatchContext *watch);
    void cancel();
    void stop();

    ChangeCallback onChange;
    PathCallback onScan;
    PathCallback onRemoval;
    StartedCallback onStarted;
    ErrorCallback onError;
    Ostrel::IOManager &io;
    std::list<std::unique_ptr<WatchContext>> watches;
    Ostrel::FiberMutex mutex;
    Ostrel::FiberConditionVariable loopsDone;
    std::atomic<bool> cancelled{false};
    std::uint64_t loops = 0;  // under mutex
    std::shared_ptr<PlacedFiles> placed;
    std::shared_ptr<RefusedNames> refused;
};

FSEventsWin::FSEventsWin(const ChangeCallback &onChange, const PathCallback &onScan,
                         const PathCallback &onRemoval, const StartedCallback &onStarted,
                         const ErrorCallback &onError, Ostrel::IOManager &io)
    : m_state(std::make_shared<State>(onChange, onScan, onRemoval, onStarted, onError, io))
{
}

FSEventsWin::~FSEventsWin()
{
    std::shared_ptr<State> state = m_state;
    if (state->watches.empty())
        return;  // stopped already, or never given a root
    if (Ostrel::Scheduler::current()) {
        // On a fiber: the loops are waited for as stop waits, suspending only this fiber.
        state->stop();
        return;
    }
    // A plain thread cannot wait on the fibers' condition: the stop runs on a fiber of the I/O
    // manager the loops run on, and this thread waits for that. Should it not end in time, the
    // stop and the loops keep the state alive and free it when they are done.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    try {
        state->io.schedule(boost::function<void()>([state, done] {
            try {
                state->stop();
            } catch (...) {
            }
            done->set_value();
        }));
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Cannot stop FSEventsWin on its I/O manager: "
                                << boost::current_exception_diagnostic_information();
        state->cancel();
        return;
    }
    if (stopped.wait_for(std::chrono::milliseconds(kDestroyWaitMs)) !=
        std::future_status::ready) {
        OSTREL_LOG_ERROR(g_log) << "FSEventsWin destroyed while its read loops still run; "
                                   "they end on their own";
    }
}

bool FSEventsWin::addWatch(const std::string &root)
{
    std::unique_ptr<WatchContext> watch(new WatchContext);
    watch->root = Ostrel::toUtf16(root) + u"/";
    watch->quiescer.reset(new WinFSEventQuiesce(watch->root, m_state->onChange, m_state->onScan,
                                                m_state->onRemoval, m_state->io));
    watch->quiescer->setPlacedFiles(m_state->placed);
    watch->quiescer->setRefusedNames(m_state->refused);
    m_state->watches.push_back(std::move(watch));
    return true;
}

void FSEventsWin::setPlacedFiles(const std::shared_ptr<PlacedFiles> &placed)
{
    m_state->placed = placed;
}

void FSEventsWin::setRefusedNames(const std::shared_ptr<RefusedNames> &refused)
{
    m_state->refused = refused;
}

void FSEventsWin::arm()
{
    m_state->openAll(false);
}

void FSEventsWin::run()
{
    m_state->openAll(true);
}

void FSEventsWin::cancel()
{
    m_state->cancel();
}

void FSEventsWin::stop()
{
    m_state->stop();
}

void FSEventsWin::State::openAll(bool startLoops)
{
    std::vector<platform::DWORD> errors;
    {
        FiberLock lock(mutex);
        for (auto &watch : watches) {
            if (startLoops)
                open(*watch, errors);
            else
                arm(*watch, errors);
        }
    }
    // Told once the lock is let go: the callback may stop the watcher.
    for (platform::DWORD error : errors)
        if (onError)
            onError(error);
}

bool FSEventsWin::State::arm(WatchContext &watch, std::vector<platform::DWORD> &errors)
{
    if (watch.tried)
        return watch.handle != platform::INVALID_HANDLE_VALUE;
    watch.tried = true;
    if (cancelled.load())
        return false;
    std::u16string root = watch.root.size() > 1 ? watch.root.substr(0, watch.root.size() - 1)
                                                : watch.root;
    platform::HANDLE handle = platform::CreateFileW(
        root.c_str(), platform::FILE_LIST_DIRECTORY,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, nullptr, platform::OPEN_EXISTING,
        platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        errors.push_back(platform::GetLastError());
        return false;
    }
    OSTREL_LOG_TRACE(g_log) << "Handle opened for watching " << Ostrel::toUtf8(watch.root);
    watch.handle = handle;
    try {
        io.registerFile(handle);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Cannot watch " << Ostrel::toUtf8(watch.root) << ": "
                                << boost::current_exception_diagnostic_information();
        platform::CloseHandle(handle);
        watch.handle = platform::INVALID_HANDLE_VALUE;
        return false;
    }
    return true;
}

void FSEventsWin::State::open(WatchContext &watch, std::vector<platform::DWORD> &errors)
{
    // Changes made since the handle was opened (by arm) wait in it for the loop's first read.
    if (!arm(watch, errors) || cancelled.load())
        return;
    try {
        ++loops;
        WatchContext *context = &watch;
        // The loop owns the state with the watcher: it may be the last to let it go.
        std::shared_ptr<State> self = shared_from_this();
        try {
            io.schedule(boost::function<void()>([self, context] { self->readLoop(context); }));
        } catch (...) {
            --loops;
            throw;
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Cannot watch " << Ostrel::toUtf8(watch.root) << ": "
                                << boost::current_exception_diagnostic_information();
        platform::CloseHandle(watch.handle);
        watch.handle = platform::INVALID_HANDLE_VALUE;
    }
}

void FSEventsWin::State::reportError(std::uint32_t code)
{
    // A cancelled watcher reports nothing: its owner may be going away.
    if (onError && !cancelled.load())
        onError(code);
}

void FSEventsWin::State::readLoop(WatchContext *watch)
{
    OSTREL_LOG_TRACE(g_log) << "FSEventsWin::run starting";
    {
        FiberLock lock(mutex);
        watch->loopFiber = Ostrel::Fiber::current().get();
    }
    try {
        if (!cancelled.load() && onStarted)
            onStarted();
        std::vector<std::uint32_t> buffer(kBufferSize / sizeof(std::uint32_t));
        while (!cancelled.load())
            readChanges(*watch, reinterpret_cast<std::uint8_t *>(buffer.data()));
    } catch (Ostrel::OperationAbortedException &) {
    } catch (boost::exception &e) {
        const platform::DWORD *code = boost::get_error_info<Ostrel::errinfo_lasterror>(e);
        if (code) {
            OSTREL_LOG_ERROR(g_log) << "Fatal scanner error - " << Ostrel::error_t(*code);
            reportError(*code);
        } else {
            OSTREL_LOG_ERROR(g_log) << "Unexpected exception in FSEventsWin: "
                                    << boost::diagnostic_information(e);
            reportError(0xFFFFFFFFu);
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception in FSEventsWin: "
                                << boost::current_exception_diagnostic_information();
        reportError(0xFFFFFFFFu);
    }
    loopEnded(watch);
}

void FSEventsWin::State::loopEnded(WatchContext *watch)
{
    FiberLock lock(mutex);
    watch->loopFiber = nullptr;
    --loops;
    // A stop that runs on one of the loops (from its callback) waits only for the others.
    loopsDone.broadcast();
}

void FSEventsWin::State::readChanges(WatchContext &watch, std::uint8_t *buffer)
{
    std::memset(buffer, 0, kBufferSize);
    io.registerEvent(&watch.event);
    platform::BOOL ok = platform::ReadDirectoryChangesW(
        watch.handle, buffer, kBufferSize, 1, NOTIFY_FILTER, nullptr, &watch.event.overlapped,
        nullptr);
    if (!ok) {
        platform::DWORD error = platform::GetLastError();
        if (error != platform::ERROR_IO_PENDING) {
            io.unregisterEvent(&watch.event);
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
    if (cancelled.load())
        io.cancelEvent(watch.handle, &watch.event);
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
        if (cancelled.load())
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

void FSEventsWin::State::reportWatchState(WatchContext &watch)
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

void FSEventsWin::State::cancel()
{
    if (cancelled.exchange(true))
        return;
    for (auto &watch : watches) {
        if (watch->handle != platform::INVALID_HANDLE_VALUE)
            io.cancelEvent(watch->handle, &watch->event);
    }
}

void FSEventsWin::State::stop()
{
    cancel();
    OSTREL_LOG_TRACE(g_log) << "Stopping FSEventsWin";
    // Keeps the state while this runs: the last loop may otherwise free it under the wait.
    std::shared_ptr<State> self = shared_from_this();
    FiberLock lock(mutex);
    const Ostrel::Fiber *current = Ostrel::Fiber::current().get();
    for (;;) {
        // A stop called on a read loop's own fiber (from its callback) cannot wait for that
        // loop: the loop ends right after, touching only this shared state.
        std::uint64_t own = 0;
        for (auto &watch : watches)
            if (watch->loopFiber && watch->loopFiber == current)
                ++own;
        if (loops <= own)
            break;
        loopsDone.wait();
    }
    for (auto &watch : watches) {
        // Stopped before it is let go: a timer pass that holds it hands nothing on after this.
        if (watch->quiescer)
            watch->quiescer->stop();
        watch->quiescer.reset();
        if (watch->handle != platform::INVALID_HANDLE_VALUE) {
            platform::CloseHandle(watch->handle);
            watch->handle = platform::INVALID_HANDLE_VALUE;
        }
    }
    // A loop ending on this fiber still holds its context: it goes with the state.
    if (loops == 0)
        watches.clear();
    OSTREL_LOG_TRACE(g_log) << "FSEventsWin stopped";
}

}  // namespace Sync
