/*
 * Implements events, semaphores, threads and readable descriptors as handles that can be waited
 * on. The create calls build an object and pass it through enter, which stores it in the handle
 * table; later calls look it up again and hold a shared_ptr while they work on it. State changes
 * happen under the object's mutex and are copied to its eventfd, so a sleeping waiter wakes from
 * poll. WaitForMultipleObjects first tries to take the objects under their locks, then polls their
 * descriptors and tries again, since a wake-up alone proves nothing.
 */
#include "platform/waitable.h"

#include "platform/io_object.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {
namespace detail {

namespace {

// The base of every waitable object: a lock deciding the state, and a descriptor that is
// readable while the state is signalled.
class Waitable : public KernelObject
{
public:
    Waitable(Type type, int fd) : KernelObject(type), m_fd(fd) {}
    ~Waitable() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    std::mutex &mutex() { return m_mutex; }

    // Both this and consumeLocked expect m_mutex to be held; consumeLocked is called only after
    // this returned true under the same lock, so no other waiter can take the signal in between.
    virtual bool signalledLocked() = 0;
    virtual void consumeLocked() {}
    // Runs after a successful wait, with no lock held.
    virtual void afterWait() {}

    bool tryAcquire()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!signalledLocked())
            return false;
        consumeLocked();
        return true;
    }

protected:
    // Mirrors the state onto the eventfd: readable while signalled.
    void raise()
    {
        // An eventfd adds what is written to its counter and is readable while that is above zero.
        // The subclasses call raise only on the step from unsignalled to signalled, so the counter
        // stays at 0 or 1.
        std::uint64_t one = 1;
        while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    void lower()
    {
        // One read returns the whole counter and sets it back to 0, which ends the readable state.
        std::uint64_t value;
        while (::read(m_fd, &value, sizeof value) < 0 && errno == EINTR) {
        }
    }

private:
    const int m_fd;
    std::mutex m_mutex;
};

int newEventFd()
{
    // Non-blocking, so a read of an empty counter returns at once instead of hanging with the
    // object's mutex held.
    return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

class Event : public Waitable
{
public:
    Event(bool manualReset, bool initialState)
        : Waitable(EVENT, newEventFd()), m_manual(manualReset)
    {
        if (valid() && initialState)
            set();
    }
    void set()
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Setting a set event must not write again: the flag and the eventfd counter change
        // together or not at all.
        if (!m_signalled) {
            m_signalled = true;
            raise();
        }
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (m_signalled) {
            m_signalled = false;
            lower();
        }
    }
    bool signalledLocked() override { return m_signalled; }
    void consumeLocked() override
    {
        // A manual-reset event keeps its signal for the next waiter; an auto-reset one gives it up
        // here, so one set lets one wait through.
        if (!m_manual) {
            m_signalled = false;
            lower();
        }
    }

private:
    const bool m_manual;
    bool m_signalled = false;
};

class Semaphore : public Waitable
{
public:
    Semaphore(long initial, long maximum) : Waitable(SEMAPHORE, newEventFd()), m_maximum(maximum)
    {
        if (valid() && initial > 0) {
            m_count = initial;
            raise();
        }
    }
    DWORD release(long n, long *previous)
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Compares with the room left instead of adding first, which could overflow. With maximum
        // 5 and count 3 the room is 2: n = 3 is refused, n = 2 fills it. It relies on the count
        // staying within 0..m_maximum.
        if (n > m_maximum - m_count)
            return ERROR_TOO_MANY_POSTS;
        if (previous)
            *previous = m_count;
        // The descriptor changes only when the count leaves 0 here or returns to 0 in
        // consumeLocked; going from 2 to 4 needs no write.
        if (m_count == 0)
            raise();
        m_count += n;
        return ERROR_SUCCESS;
    }
    bool signalledLocked() override { return m_count > 0; }
    void consumeLocked() override
    {
        if (--m_count == 0)
            lower();
    }

private:
    const long m_maximum;
    long m_count = 0;
};

class Thread : public Waitable
{
public:
    Thread() : Waitable(THREAD, newEventFd()) {}
    ~Thread() override
    {
        // A pthread has to be joined or detached for its resources to be freed. If no wait joined
        // it, the last owner detaches it; m_started keeps this from touching m_thread when
        // pthread_create failed.
        if (m_started && !m_joined)
            ::pthread_detach(m_thread);
    }
    void finished()
    {
        std::lock_guard<std::mutex> lock(mutex());
        m_ended = true;
        raise();
    }
    bool signalledLocked() override { return m_ended; }
    void afterWait() override
    {
        // The function has returned; joining waits for the rest of the thread's exit (its
        // thread-local destructors), so that a waiter sees the thread completely gone.
        std::lock_guard<std::mutex> lock(m_joinMutex);
        // Several waiters can get here for one ended thread, but a pthread may be joined just
        // once. The others block on m_joinMutex until the join is done, then find m_joined set.
        if (!m_joined) {
            ::pthread_join(m_thread, nullptr);
            m_joined = true;
        }
    }

    pthread_t m_thread{};
    bool m_started = false;

private:
    std::mutex m_joinMutex;
    bool m_ended = false;
    bool m_joined = false;
};

class Readiness : public Waitable
{
public:
    explicit Readiness(int fd) : Waitable(READINESS, fd) {}
    bool signalledLocked() override
    {
        // A timeout of 0 makes this a look without blocking. Any reported event counts, including
        // a hang-up or error, which poll reports without being asked.
        struct pollfd p = {fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

std::shared_ptr<Waitable> lookupWaitable(HANDLE handle)
{
    std::shared_ptr<KernelObject> object = lookupHandle(handle);
    if (!object)
        return nullptr;
    // The cast below is unchecked, so a type may be listed here only if its class derives from
    // Waitable. A new waitable type must be added or its handles are refused.
    switch (object->type()) {
    case KernelObject::EVENT:
    case KernelObject::SEMAPHORE:
    case KernelObject::THREAD:
    case KernelObject::READINESS:
        return std::static_pointer_cast<Waitable>(object);
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
}

HANDLE enter(const std::shared_ptr<Waitable> &object)
{
    // Event, Semaphore and Thread are invalid when eventfd failed, so errno is read before other
    // calls can change it.
    if (!object->valid()) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    HANDLE h = insertHandle(object);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    SetLastError(ERROR_SUCCESS);
    return h;
}

struct ThreadStart
{
    // Moved out by the new thread, so afterwards the record does not keep the Thread object alive.
    std::shared_ptr<Thread> thread;
    THREAD_START_ROUTINE start;
    void *parameter;
    std::mutex mutex;
    std::condition_variable started;
    bool ready = false;
    DWORD id = 0;
};

void *threadMain(void *arg)
{
    // Both sides own the record, so neither frees it while the other still touches it.
    std::shared_ptr<ThreadStart> record(
        std::move(*static_cast<std::shared_ptr<ThreadStart> *>(arg)));
    // Frees just the heap-allocated pointer that carried ownership through pthread_create; the
    // record itself lives on in the local variable.
    delete static_cast<std::shared_ptr<ThreadStart> *>(arg);
    std::shared_ptr<Thread> thread = std::move(record->thread);
    THREAD_START_ROUTINE start = record->start;
    void *parameter = record->parameter;
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->id = currentThreadId();
        record->ready = true;
        record->started.notify_one();
    }
    // Dropped before the function runs, or the record would stay allocated for the thread's whole
    // life.
    record.reset();
    start(parameter);
    // The local shared_ptr keeps the object alive up to this call even if the handle was closed
    // while the function ran. The function's return value is discarded.
    thread->finished();
    return nullptr;
}

}  // namespace

void signalEventHandle(HANDLE handle)
{
    if (std::shared_ptr<Event> event = lookupAs<Event>(handle, KernelObject::EVENT))
        event->set();
}

}  // namespace detail

using namespace detail;

HANDLE CreateEventW(void *securityAttributes, BOOL manualReset, BOOL initialState,
                    const char16_t *name)
{
    (void)securityAttributes;
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return enter(std::make_shared<Event>(manualReset != 0, initialState != 0));
}

BOOL SetEvent(HANDLE handle)
{
    std::shared_ptr<Event> event = lookupAs<Event>(handle, KernelObject::EVENT);
    if (!event)
        return 0;
    event->set();
    return 1;
}

BOOL ResetEvent(HANDLE handle)
{
    std::shared_ptr<Event> event = lookupAs<Event>(handle, KernelObject::EVENT);
    if (!event)
        return 0;
    event->reset();
    return 1;
}

HANDLE CreateSemaphoreW(void *securityAttributes, long initialCount, long maximumCount,
                        const char16_t *name)
{
    (void)securityAttributes;
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return enter(std::make_shared<Semaphore>(initialCount, maximumCount));
}

BOOL ReleaseSemaphore(HANDLE handle, long releaseCount, long *previousCount)
{
    std::shared_ptr<Semaphore> semaphore = lookupAs<Semaphore>(handle, KernelObject::SEMAPHORE);
    if (!semaphore)
        return 0;
    if (releaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD error = semaphore->release(releaseCount, previousCount);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return 1;
}

HANDLE CreateThread(void *securityAttributes, std::size_t stackSize, THREAD_START_ROUTINE start,
                    void *parameter, DWORD flags, DWORD *threadId)
{
    (void)securityAttributes;
    if (!start || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    // The handle is made before the thread, so a full handle table fails here with nothing running
    // yet that would have to be stopped.
    HANDLE h = enter(thread);
    if (!h)
        return nullptr;

    auto record = std::make_shared<ThreadStart>();
    record->thread = thread;
    record->start = start;
    record->parameter = parameter;
    // pthread_create passes a plain pointer, so a shared_ptr is put on the heap. threadMain
    // deletes it on success; the error path below does so when no thread was started.
    auto *arg = new std::shared_ptr<ThreadStart>(record);

    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    int err = stackSize ? ::pthread_attr_setstacksize(&attr, stackSize) : 0;
    if (err == 0)
        err = ::pthread_create(&thread->m_thread, &attr, threadMain, arg);
    ::pthread_attr_destroy(&attr);
    if (err != 0) {
        delete arg;
        // Cleanup comes before the error is recorded, so nothing it does can overwrite the last
        // error the caller will read.
        removeHandle(h);
        setLastErrorFromErrno(err);
        return nullptr;
    }
    thread->m_started = true;
    std::unique_lock<std::mutex> lock(record->mutex);
    // The predicate covers both orders: if the new thread set ready before this wait began, it
    // returns at once instead of missing the notification.
    record->started.wait(lock, [&] { return record->ready; });
    if (threadId)
        *threadId = record->id;
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE CreateReadinessWaitable(int fd)
{
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // If enter fails, the temporary object is destroyed and closes fd, so ownership has passed
    // either way.
    return enter(std::make_shared<Readiness>(fd));
}

int waitableFd(HANDLE handle)
{
    std::shared_ptr<Waitable> waitable = lookupWaitable(handle);
    // The descriptor is borrowed: the reference taken here ends on return, so the number is good
    // only while something else keeps the object alive.
    return waitable ? waitable->fd() : -1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, 0, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // These references keep the objects and their descriptors open for the whole wait, even if
    // another thread closes a handle meanwhile.
    std::shared_ptr<Waitable> objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = lookupWaitable(handles[i]);
        if (!objects[i])
            return WAIT_FAILED;
    }
    // For waitAll: the distinct objects in address order, the order their locks are taken in.
    Waitable *ordered[MAXIMUM_WAIT_OBJECTS];
    if (waitAll) {
        for (DWORD i = 0; i < count; ++i)
            ordered[i] = objects[i].get();
        // A common lock order stops two waiters with overlapping sets from deadlocking. Sorting
        // also puts equal pointers side by side, which exposes duplicates, even through two
        // different handles; locking one mutex twice would hang.
        std::sort(ordered, ordered + count);
        if (std::adjacent_find(ordered, ordered + count) != ordered + count) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }

    typedef std::chrono::steady_clock Clock;
    const Clock::time_point deadline = milliseconds == INFINITE
                                           ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(milliseconds);
    struct pollfd fds[MAXIMUM_WAIT_OBJECTS];
    for (;;) {
        nfds_t watched = 0;
        if (!waitAll) {
            for (DWORD i = 0; i < count; ++i) {
                // Tried again from index 0 after every wake-up, so the lowest signalled index
                // wins, not the descriptor that woke poll.
                if (objects[i]->tryAcquire()) {
                    objects[i]->afterWait();
                    return WAIT_OBJECT_0 + i;
                }
            }
            for (DWORD i = 0; i < count; ++i)
                fds[watched++] = pollfd{objects[i]->fd(), POLLIN, 0};
        } else {
            bool all = true;
            for (DWORD i = 0; i < count; ++i)
                ordered[i]->mutex().lock();
            for (DWORD i = 0; i < count; ++i) {
                if (!ordered[i]->signalledLocked()) {
                    all = false;
                    // Wait only for the ones still missing, or a signalled manual-reset
                    // object would wake this loop for ever.
                    fds[watched++] = pollfd{ordered[i]->fd(), POLLIN, 0};
                }
            }
            // Consuming waits until every object has been checked with all locks held. If an
            // auto-reset event is set but a semaphore is at 0, the event keeps its signal.
            if (all) {
                for (DWORD i = 0; i < count; ++i)
                    ordered[i]->consumeLocked();
            }
            for (DWORD i = count; i-- > 0;)
                ordered[i]->mutex().unlock();
            if (all) {
                for (DWORD i = 0; i < count; ++i)
                    ordered[i]->afterWait();
                return WAIT_OBJECT_0;
            }
        }

        int timeout;
        if (milliseconds == INFINITE) {
            timeout = -1;
        } else {
            auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            // Checked after the attempt above, so a timeout of 0 still tests the objects once
            // before giving up.
            if (left.count() <= 0)
                return WAIT_TIMEOUT;
            // Rounds up to whole milliseconds: 1500 microseconds left gives 2, and 1 gives 1.
            // Rounding down would turn the last fraction into 0 and spin until the deadline.
            timeout = static_cast<int>((left.count() + 999) / 1000);
        }
        // An interrupted poll goes round again, and the timeout is worked out afresh from the
        // fixed deadline, so signals do not lengthen the wait.
        if (::poll(fds, watched, timeout) < 0 && errno != EINTR) {
            setLastErrorFromErrno(errno);
            return WAIT_FAILED;
        }
    }
}

}  // namespace platform
