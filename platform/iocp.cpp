/*
 * Emulates Windows I/O completion ports on top of epoll. Port holds a queue of finished packets
 * and lets one thread at a time wait in epoll_wait while the others sleep on a condition variable.
 * IoObject wraps a descriptor: ReadFile and WriteFile try an operation at once, and on a bound
 * handle one that would block is parked in the OpList of its direction. When epoll reports the
 * descriptor ready, the polling thread retries the parked operations in order and puts their
 * packets straight into its caller's array, or into the queue when that array is full. A handle
 * must be bound through CreateIoCompletionPort before operations on it can pend; unbound ones run
 * to their end inside the call. Each direction has its own lock, and code that needs both takes
 * the read lock before the write lock.
 */
#include "platform/io_object.h"
#include "platform/tls.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace detail {

namespace {

constexpr std::uint64_t kWakeKey = 0;  // epoll data of the port's own wake-up descriptor

// What every descriptor bound to a port is watched for; writability comes on demand.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLET;

// write(2) on a pipe or FIFO whose reader is gone raises SIGPIPE, which would end the process.
// The signal is held back for this call only and swallowed when the write caused it.
ssize_t writeWithoutSigpipe(int fd, const void *buffer, std::size_t length)
{
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = ::write(fd, buffer, length);
    // errno is kept here because the signal calls below may overwrite it, while the caller decides
    // between retry, parking and failure by it.
    int err = errno;
    // If the caller already had SIGPIPE blocked, a pending one may be its own from earlier, so it
    // is left pending. Otherwise the signal must be taken before the old mask returns, or it would
    // be delivered at that moment.
    if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
        struct timespec zero = {0, 0};
        // The zero timeout makes this a check and not a wait: with no signal pending it fails with
        // EAGAIN and the loop ends.
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// poll also counts a hang-up or an error as a result, so this is true at the end of the data as
// well, and a zero-length read then completes instead of waiting for bytes that will not come.
bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::uint32_t currentThreadId()
{
    return GetCurrentThreadId();
}

// ---------------------------------------------------------------------------------------------
// Port

Port::Port() : KernelObject(PORT)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // If either descriptor is missing or the registration fails, at least one member stays
    // negative. CreateIoCompletionPort asks valid() before it hands out the port.
    if (m_epoll >= 0 && m_wake >= 0) {
        struct epoll_event ev;
        std::memset(&ev, 0, sizeof ev);
        // Edge-triggered: every write to the wake-up counter is one event for one waiter.
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = kWakeKey;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) < 0) {
            ::close(m_wake);
            m_wake = -1;
        }
    }
}

Port::~Port()
{
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

// Queued packets are dropped, then both kinds of waiter are roused: sleepers through the condition
// variable, the poller through the eventfd. m_closed is set under the lock, so a thread that is
// about to sleep either sees it or is already waiting when the notification comes.
void Port::onClose()
{
    {
        std::lock_guard<SmallLock> lock(m_mutex);
        m_closed = true;
        m_queue.clear();
    }
    m_followersCv.notify_all();
    wake();
}

void Port::wake()
{
    // The counter adds up, so several wake-ups before a read may merge into one. That is enough,
    // because a woken thread looks at m_closed and the whole queue and does not count events. The
    // descriptor is non-blocking, so a full counter cannot hold the caller up.
    std::uint64_t one = 1;
    while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Port::wakeOneLocked()
{
    // Needs m_mutex. A sleeping follower is preferred, as waking it leaves the poller undisturbed
    // in epoll_wait; only without followers is the eventfd written.
    if (m_followers > 0)
        m_followersCv.notify_one();
    else if (m_polling)
        wake();
    // Else nobody waits: whoever comes next looks at the queue first.
}

void Port::injectPostFailures(unsigned count, DWORD error)
{
    std::lock_guard<SmallLock> lock(m_mutex);
    // The next count calls of post() return this error and queue nothing. A new call replaces what
    // is left of the old count, and 0 turns it off.
    m_failPosts = count;
    m_failError = error;
}

// Queues one packet and returns a Win32 error code instead of setting the last error. With
// wakeWaiter false nobody is told of the packet, which suits only a thread inside poll(): it looks
// at the queue itself when it is back in dequeue().
DWORD Port::post(ULONG_PTR key, OVERLAPPED *overlapped, DWORD bytes, NTSTATUS status,
                 bool wakeWaiter)
{
    std::lock_guard<SmallLock> lock(m_mutex);
    if (m_failPosts > 0) {
        --m_failPosts;
        return m_failError;
    }
    if (m_closed)
        return ERROR_INVALID_HANDLE;
    m_queue.push_back(Packet{key, overlapped, bytes, status});
    if (wakeWaiter)
        wakeOneLocked();
    return ERROR_SUCCESS;
}

namespace {
// The poll the calling thread is handling: where the packets of the operations it finishes go.
struct Harvest
{
    // The array is the one given to dequeue(), so it is valid only while that call runs. taken
    // never exceeds count.
    Port *port;
    OVERLAPPED_ENTRY *entries;
    DWORD count;
    DWORD taken;
};
// Null except while this thread is handling events in Port::poll().
thread_local Harvest *t_harvest = nullptr;
}  // namespace

// Saves the queue and its lock for a packet that the polling thread would fetch next anyway. It
// returns false when this thread is not polling this very port or the array is full, and the
// caller must then post(). With count 1 and two operations finishing in one round, the first fills
// the entry and the second is queued.
bool Port::handToPoller(ULONG_PTR key, OVERLAPPED *overlapped, DWORD bytes, NTSTATUS status)
{
    Harvest *h = t_harvest;
    if (!h || h->port != this || h->taken == h->count)
        return false;
    OVERLAPPED_ENTRY &e = h->entries[h->taken++];
    e.lpCompletionKey = key;
    e.lpOverlapped = overlapped;
    // The step through 32 unsigned bits stops sign extension: 0xC0070005 stays 0x00000000C0070005
    // in a 64-bit field instead of becoming 0xFFFFFFFFC0070005.
    e.Internal = static_cast<ULONG_PTR>(static_cast<std::uint32_t>(status));
    e.dwNumberOfBytesTransferred = bytes;
    return true;
}

// Moves packets out oldest first and returns how many, which may be fewer than count. Needs
// m_mutex.
DWORD Port::takeLocked(OVERLAPPED_ENTRY *entries, DWORD count)
{
    DWORD n = 0;
    while (n < count && !m_queue.empty()) {
        const Packet &p = m_queue.front();
        entries[n].lpCompletionKey = p.key;
        entries[n].lpOverlapped = p.overlapped;
        entries[n].Internal = static_cast<ULONG_PTR>(static_cast<std::uint32_t>(p.status));
        entries[n].dwNumberOfBytesTransferred = p.bytes;
        m_queue.pop_front();
        ++n;
    }
    return n;
}

// One round of epoll_wait, entered without m_mutex because handlers may post to this port. Returns
// the number of packets placed in entries, or -1 with errno set. 0 covers a timeout, a signal, a
// bare wake-up and readiness that finished nothing, so the caller has to check its queue and
// deadline again.
int Port::poll(OVERLAPPED_ENTRY *entries, DWORD count, int timeout)
{
    // More than 64 ready descriptors are no loss: epoll keeps the rest for the next round.
    struct epoll_event events[64];
    int ready = ::epoll_wait(m_epoll, events, 64, timeout);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    Harvest harvest = {this, entries, count, 0};
    // The previous value is put back at the end, so a poll started from within a handler would not
    // leave the outer one without its array.
    Harvest *outer = t_harvest;
    t_harvest = &harvest;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.u64 == kWakeKey) {
            // Reading sets the counter back to zero. Another wake-up may have been merged into it,
            // and if the counter is already empty the read fails at once and the loop ends.
            std::uint64_t count64;
            while (::read(m_wake, &count64, sizeof count64) < 0 && errno == EINTR) {
            }
            continue;
        }
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(events[i].data.u64));
        // Retrying other operations can change this thread's last error, which the caller of
        // dequeue() should not notice, so it is put back after each event.
        DWORD saved = GetLastError();
        // A handle closed since the event was raised is simply gone.
        if (IoObject *io = rememberedIo(h))
            io->onReady(events[i].events);
        SetLastError(saved);
    }
    t_harvest = outer;
    return static_cast<int>(harvest.taken);
}

namespace {
// How long a poller that left with packets keeps its role, not polling again, before a sleeping
// waiter takes it over: readiness waits at most about twice this for a thread that is busy.
constexpr std::chrono::milliseconds kPollerGrace(20);
}  // namespace

// Called with m_mutex held by a thread on its way out of dequeue(), to settle who polls next. If
// another thread is polling or nobody sleeps, there is nothing to hand over.
void Port::leaveLocked(bool withPackets)
{
    if (m_polling || m_followers == 0)
        return;
    if (!withPackets) {
        // Not coming back soon: a follower takes the role at once.
        m_pollerAway = false;
        m_followersCv.notify_one();
        return;
    }
    // The role stays reserved for the leaving thread, which will probably be back after handling
    // its packets; this avoids a thread switch per batch. With 3 followers of which 3 sleep
    // untimed, one is woken to sleep again with the grace clock; with 2 untimed, the third is
    // already counting.
    m_pollerAway = true;
    // Someone must be counting the grace time.
    if (m_untimedFollowers == m_followers)
        m_followersCv.notify_one();
}

// Leader and followers share this loop: each pass checks for closing, then the queue, then the
// deadline, and after that the thread either polls or sleeps. Each wake-up, real or spurious,
// leads back to the top, so no branch has to know why it woke. Returns 1 with at least one packet,
// or 0 with the last error set. count must be at least 1.
BOOL Port::dequeue(OVERLAPPED_ENTRY *entries, DWORD count, DWORD *removed, DWORD milliseconds)
{
    // The maximum time point stands for no deadline. It is compared with below and not passed to
    // wait_until.
    const Clock::time_point deadline = milliseconds == INFINITE
                                           ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(milliseconds);
    // Makes sure that even a wait of 0 ms looks at epoll once before it reports a timeout, unless
    // another thread is doing so already.
    bool polled = false;
    bool slept = false;
    bool graceOver = false;  // slept a whole grace time while no thread polled
    std::unique_lock<SmallLock> lock(m_mutex);
    for (;;) {
        if (m_closed) {
            // Pass the news on: every waiter of a closed port must come out.
            lock.unlock();
            m_followersCv.notify_all();
            wake();
            *removed = 0;
            SetLastError(ERROR_ABANDONED_WAIT_0);
            return 0;
        }
        // Comes before the deadline check, so a packet that is already there is delivered even
        // when the time is up.
        if (!m_queue.empty()) {
            DWORD n = takeLocked(entries, count);
            // Packets left behind belong to another waiter.
            if (!m_queue.empty())
                wakeOneLocked();
            leaveLocked(true);
            *removed = n;
            return 1;
        }

        int timeout = -1;
        bool expired = false;
        if (milliseconds != INFINITE) {
            // Rounded up to whole milliseconds: 300 microseconds left give (300 + 999) / 1000 = 1
            // ms. Rounding down would give 0 and make the thread spin through empty polls until
            // the deadline.
            auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            expired = left.count() <= 0;
            // epoll takes an int: a wait of 2^31 ms or more is cut (and resumed by the loop),
            // never turned into an endless one by the conversion.
            long long ms = (left.count() + 999) / 1000;
            timeout = expired ? 0 : static_cast<int>(std::min<long long>(ms, INT_MAX));
        }
        // While another thread polls, readiness is in its hands and the queue was found empty just
        // now, so a poll of one's own would add nothing.
        if (expired && (polled || m_polling)) {
            leaveLocked(false);
            *removed = 0;
            SetLastError(WAIT_TIMEOUT);
            return 0;
        }

        // A thread that comes in running polls at once; one that slept waits out the grace of
        // a poller that is away, unless its own time is up.
        if (!m_polling && (!slept || !m_pollerAway || expired || graceOver)) {
            // m_polling keeps other threads out of epoll_wait while the lock is released, and
            // tells wakeOneLocked() that the eventfd has a reader. The new round number shows
            // followers counting the grace time that the poller came back.
            m_polling = true;
            m_pollerAway = false;
            ++m_pollRounds;
            lock.unlock();
            int n = poll(entries, count, timeout);
            // Saved before the lock is taken again, since locking may change errno.
            int pollError = errno;
            polled = true;
            lock.lock();
            m_polling = false;
            if (n > 0) {
                // What did not fit is for another waiter.
                if (!m_queue.empty())
                    wakeOneLocked();
                // m_polling is already false here, as leaveLocked() does nothing while it is set.
                leaveLocked(true);
                *removed = static_cast<DWORD>(n);
                return 1;
            }
            if (n < 0) {
                leaveLocked(false);
                *removed = 0;
                setLastErrorFromErrno(pollError);
                return 0;
            }
            // No packet of its own, but one may have been posted meanwhile, the port closed or the
            // time run out; the top of the loop sorts that out.
            continue;
        }

        slept = true;
        graceOver = false;
        ++m_followers;
        // As long as a thread is polling, no clock is needed: leaveLocked() wakes a follower when
        // that changes. The untimed count lets it see whether somebody is already counting.
        if (m_polling || !m_pollerAway) {
            ++m_untimedFollowers;
            if (deadline == Clock::time_point::max())
                m_followersCv.wait(lock);
            else
                m_followersCv.wait_until(lock, deadline);
            --m_untimedFollowers;
        } else {
            // The poller is away: it keeps the role as long as it polls again within each grace
            // time (counted here, so that the running thread never reads the clock for it).
            const std::uint64_t rounds = m_pollRounds;
            // An earlier deadline cuts the grace short. The next pass then finds the time expired
            // and polls once with timeout 0.
            const Clock::time_point until = std::min(deadline, Clock::now() + kPollerGrace);
            m_followersCv.wait_until(lock, until);
            // Example: the wait starts with round 7. If the count is 8 afterwards, the poller has
            // been back and this thread sleeps on; if it is still 7 after the full 20 ms, this
            // thread takes the role. A spurious wake-up fails the time check and does not count.
            graceOver = m_pollRounds == rounds && Clock::now() >= until;
        }
        --m_followers;
    }
}

// ---------------------------------------------------------------------------------------------
// OpList

void OpList::push(OVERLAPPED *o)
{
    // The list is threaded through the caller's OVERLAPPED, so parking allocates nothing. The
    // structure can therefore be in one list at a time and must stay alive until its operation
    // completes.
    o->parked.next = nullptr;
    if (tail)
        tail->parked.next = o;
    else
        head = o;
    tail = o;
}

OVERLAPPED *OpList::pop()
{
    // Null on an empty list, which ends the loop in onClose().
    OVERLAPPED *o = head;
    if (o) {
        head = o->parked.next;
        if (!head)
            tail = nullptr;
        o->parked.next = nullptr;
    }
    return o;
}

// Walks the list from the head, so the cost grows with the number of parked operations. False
// means that the operation is not parked here.
bool OpList::remove(OVERLAPPED *o)
{
    OVERLAPPED *prev = nullptr;
    for (OVERLAPPED *cur = head; cur; prev = cur, cur = cur->parked.next) {
        if (cur != o)
            continue;
        if (prev)
            prev->parked.next = cur->parked.next;
        else
            head = cur->parked.next;
        // When the last element goes, tail steps back to its predecessor, or to null if it was the
        // only one; push() would otherwise append to a removed element.
        if (tail == cur)
            tail = prev;
        cur->parked.next = nullptr;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// IoObject

IoObject::IoObject(int fd, FdKind kind) : KernelObject(IO), m_fd(fd), m_kind(kind)
{
    struct stat st;
    if (::fstat(fd, &st) == 0)
        describe(st);
}

IoObject::IoObject(int fd, FdKind kind, const struct stat &st)
    : KernelObject(IO), m_fd(fd), m_kind(kind)
{
    describe(st);
}

void IoObject::describe(const struct stat &st)
{
    m_socketFd = S_ISSOCK(st.st_mode);
    m_fifo = S_ISFIFO(st.st_mode);
    m_charDevice = S_ISCHR(st.st_mode);
    // Only on a byte stream does a short read prove that the data ran out, and attempt() relies on
    // this flag for that. On a datagram socket a short result is just a small message with perhaps
    // more behind it.
    m_byteStream = m_fifo;
    if (m_socketFd) {
        int type = 0;
        socklen_t length = sizeof type;
        m_byteStream =
            ::getsockopt(m_fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
    }
}

IoObject::~IoObject()
{
    // Covers an object that never went through onClose(), such as one for which insertHandle()
    // failed. The check on m_closed prevents closing a descriptor number that may belong to
    // something else by now.
    if (!m_closed.load() && m_fd >= 0)
        ::close(m_fd);
}

void IoObject::onClose()
{
    // Both directions are held while the descriptor goes, so no try is running on it.
    std::lock_guard<SmallLock> readLock(m_read.mutex);
    std::lock_guard<SmallLock> writeLock(m_write.mutex);
    // Set with both direction locks held, so whoever checks it under one of them can use m_fd
    // until that lock is released.
    m_closed.store(true);
    // Parked operations still owe a packet, so each completes as aborted. The queue is used with a
    // wake-up because this thread need not be polling the port.
    for (Direction *d : {&m_read, &m_write}) {
        while (OVERLAPPED *o = d->ops.pop())
            complete(o, Attempt{Attempt::DONE, ERROR_OPERATION_ABORTED, 0}, true);
    }
    // Removed explicitly because epoll ties a registration to the open file description: if a
    // duplicate of the descriptor existed, close alone would leave events coming.
    if (m_bound.load(std::memory_order_acquire) && m_kind != FdKind::File)
        ::epoll_ctl(m_port->epollFd(), EPOLL_CTL_DEL, m_fd, nullptr);
    ::close(m_fd);
    if (m_extension)
        m_extension->onClose();
}

// Ties the object to a port once; a second attempt gets ERROR_INVALID_PARAMETER. Regular files are
// not registered, since epoll refuses them and their operations finish within the call anyway.
DWORD IoObject::bind(const std::shared_ptr<Port> &port, ULONG_PTR key)
{
    std::lock_guard<std::mutex> lock(m_bindMutex);
    if (m_bound.load() || m_closed.load())
        return m_closed.load() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
    // Registered once, edge-triggered: a parked operation is retried on each new readiness, and
    // an issuing call holds its direction's lock from its try to its parking, so an edge that
    // comes in between is handled after the operation is parked. Writability is added by the
    // first operation that has to wait for it (watchWritesLocked).
    if (m_kind != FdKind::File && !watch(port->epollFd(), EPOLL_CTL_ADD, kReadEvents))
        return errnoToWin(errno);
    m_port = port;
    m_key = key;
    {
        std::lock_guard<SmallLock> readLock(m_read.mutex);
        std::lock_guard<SmallLock> writeLock(m_write.mutex);
        // Whether data is waiting is not known yet, so the first operation of each direction has
        // to try.
        m_read.ready = m_write.ready = true;
        m_watchingWrites = false;
    }
    // Set last, with release order: a thread that loads m_bound with acquire and sees true also
    // sees m_port and m_key.
    m_bound.store(true, std::memory_order_release);
    return ERROR_SUCCESS;
}

// Finishes an operation that was parked. It must be off its list by now, because once the packet
// is out another thread may reuse or free the OVERLAPPED; nothing here touches it after that.
void IoObject::complete(OVERLAPPED *o, const Attempt &result, bool wakeWaiter)
{
    NTSTATUS status = result.error ? statusFromError(result.error) : STATUS_SUCCESS;
    // The byte count goes in before the status. A thread that loads Internal with acquire and
    // finds it no longer pending can then rely on InternalHigh.
    o->InternalHigh = result.bytes;
    __atomic_store_n(&o->Internal, static_cast<ULONG_PTR>(static_cast<std::uint32_t>(status)),
                     __ATOMIC_RELEASE);
    // Parked operations exist only on bound handles.
    if (!wakeWaiter && m_port->handToPoller(m_key, o, result.bytes, status))
        return;
    m_port->post(m_key, o, result.bytes, status, wakeWaiter);
}

// Runs one try and records what it tells about the direction, whose lock the caller holds. While
// ready is false, issue() parks new operations without a system call, until drain() sets it again
// on the next edge.
Attempt IoObject::attempt(OVERLAPPED *o, bool first)
{
    Attempt result = tryOnce(o, first);
    if (m_kind == FdKind::File)
        return result;
    OpKind kind = static_cast<OpKind>(o->parked.kind);
    if (kind == OpKind::CONNECT)
        return result;
    Direction &d = direction(kind);
    // After a hang-up no further edge may come, so ready must not be cleared: an operation parked
    // then could wait forever.
    if (d.hungUp)
        return result;
    if (result.state == Attempt::WOULD_BLOCK) {
        d.ready = false;
    } else if (m_byteStream && result.error == 0 && result.bytes > 0 &&
               (kind == OpKind::READ || (kind == OpKind::RECV && !(o->parked.flags & MSG_PEEK)))) {
        // A stream read that asked for 4096 bytes and got 1000 has emptied the buffer, so the next
        // read can park without a try. With the full 4096 there may be more and ready stays true.
        // A peek is left out because its data is still there.
        std::size_t asked = 0;
        for (unsigned i = 0; i < o->parked.bufferCount; ++i)
            asked += o->parked.buffers[i].iov_len;
        if (result.bytes < asked)
            d.ready = false;
    }
    return result;
}

// Makes one try without waiting and reports DONE, with an error or a byte count, or WOULD_BLOCK.
// first tells socket operations whether this is their opening step or a retry.
Attempt IoObject::tryOnce(OVERLAPPED *o, bool first)
{
    ParkedOperation &p = o->parked;
    OpKind kind = static_cast<OpKind>(p.kind);
    if (kind == OpKind::DIRECTORY_CHANGES)
        return attemptDirectoryChanges(*this, o);
    // A directory-change handle's descriptor is not one to read or write.
    if (m_extension)
        return Attempt{Attempt::DONE, ERROR_INVALID_FUNCTION, 0};
    if (kind != OpKind::READ && kind != OpKind::WRITE)
        return attemptSocketOp(*this, o, first);

    void *buffer = p.buffers[0].iov_base;
    std::size_t length = p.buffers[0].iov_len;
    ssize_t n;

    if (m_kind == FdKind::File) {
        // The two 32-bit halves make one position: OffsetHigh 1 and Offset 0x10 give 0x100000010.
        std::uint64_t offset = (std::uint64_t(o->OffsetHigh) << 32) | o->Offset;
        for (;;) {
            if (kind == OpKind::READ) {
                n = p.useOffset ? ::pread(m_fd, buffer, length, static_cast<off_t>(offset))
                                : ::read(m_fd, buffer, length);
            } else if (p.useOffset && offset == ~std::uint64_t(0)) {
                // All-ones offset: append. Seek and write as one step for this handle.
                std::lock_guard<std::mutex> lock(m_appendMutex);
                n = ::lseek(m_fd, 0, SEEK_END) < 0 ? -1 : ::write(m_fd, buffer, length);
            } else {
                n = p.useOffset ? ::pwrite(m_fd, buffer, length, static_cast<off_t>(offset))
                                : ::write(m_fd, buffer, length);
            }
            if (n >= 0 || errno != EINTR)
                break;
        }
        if (n < 0)
            return Attempt{Attempt::DONE, errnoToWin(errno), 0};
        // With an explicit offset, reading at or past the end is an error as on Windows. A read at
        // the file's own position reports success with 0 bytes instead.
        if (kind == OpKind::READ && n == 0 && length > 0 && p.useOffset)
            return Attempt{Attempt::DONE, ERROR_HANDLE_EOF, 0};
        return Attempt{Attempt::DONE, 0, static_cast<DWORD>(n)};
    }

    if (kind == OpKind::READ) {
        if (length == 0) {
            // A zero-length read waits for data without taking any.
            if (readable(m_fd))
                return Attempt{Attempt::DONE, 0, 0};
            return Attempt{Attempt::WOULD_BLOCK, 0, 0};
        }
        do {
            n = m_socketFd ? ::recv(m_fd, buffer, length, 0) : ::read(m_fd, buffer, length);
        } while (n < 0 && errno == EINTR);
        if (n > 0)
            return Attempt{Attempt::DONE, 0, static_cast<DWORD>(n)};
        // Zero bytes mean that the other side has finished. A pipe handle reports this as a broken
        // pipe, other kinds as a successful empty read.
        if (n == 0) {
            if (m_kind == FdKind::Pipe)
                return Attempt{Attempt::DONE, ERROR_BROKEN_PIPE, 0};
            return Attempt{Attempt::DONE, 0, 0};
        }
    } else {
        // Completes without a system call, so it neither waits for room nor notices a closed peer.
        if (length == 0)
            return Attempt{Attempt::DONE, 0, 0};
        do {
            // A peer that is gone must give an error and not a SIGPIPE: sockets have a flag for
            // this, a FIFO needs the signal mask, and other descriptors take a plain write.
            if (m_socketFd)
                n = ::send(m_fd, buffer, length, MSG_NOSIGNAL);
            else if (m_fifo)
                n = writeWithoutSigpipe(m_fd, buffer, length);
            else
                n = ::write(m_fd, buffer, length);
        } while (n < 0 && errno == EINTR);
        if (n >= 0)
            return Attempt{Attempt::DONE, 0, static_cast<DWORD>(n)};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Attempt{Attempt::WOULD_BLOCK, 0, 0};
    int err = errno;
    if (m_kind == FdKind::Socket)
        return Attempt{Attempt::DONE, socketError(err), 0};
    return Attempt{Attempt::DONE, errnoToWin(err), 0};
}

// Starts an overlapped operation described by o->parked. Returns 1 if it finished now, or 0 with
// ERROR_IO_PENDING if it was parked; other errors mean that it failed and no packet will follow.
BOOL IoObject::issue(OVERLAPPED *o, DWORD *bytes)
{
    if (m_closed.load()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    o->parked.useOffset = 1;
    o->parked.handle = reinterpret_cast<std::uintptr_t>(m_handle);
    // Remembered so that CancelIo() can pick out the operations of its own thread.
    o->parked.thread = currentThreadId();
    o->parked.next = nullptr;

    if (!m_bound.load(std::memory_order_acquire)) {
        // Not bound to a port: the call runs to its end here and reports as completed.
        BOOL ok = runBlocking(o, bytes);
        DWORD error = ok ? 0 : GetLastError();
        o->InternalHigh = ok && bytes ? *bytes : 0;
        __atomic_store_n(&o->Internal,
                         static_cast<ULONG_PTR>(static_cast<std::uint32_t>(statusFromError(error))),
                         __ATOMIC_RELEASE);
        if (o->hEvent)
            signalEventHandle(o->hEvent);
        // Set after the event is signalled, since that call may change the last error.
        SetLastError(error);
        return ok;
    }

    OpKind kind = static_cast<OpKind>(o->parked.kind);
    Attempt result;
    if (m_kind == FdKind::File) {
        result = attempt(o, true);
    } else {
        Direction &d = direction(kind);
        std::unique_lock<SmallLock> lock(d.mutex);
        // Checked again under the lock: onClose() may have run since the first check, and an
        // operation parked after it emptied the lists would never complete.
        if (m_closed.load()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        // Keep issue order: behind parked operations of the same direction. A connect is the
        // exception: its first step must be the connect call itself. A direction known to be
        // drained parks without a try that could only fail.
        if ((!d.ops.empty() || !d.ready) && kind != OpKind::CONNECT)
            result = Attempt{Attempt::WOULD_BLOCK, 0, 0};
        else
            result = attempt(o, true);
        // Parking a write without EPOLLOUT being watched would leave it without an event to wake
        // it, so a failed registration fails the operation instead.
        if (result.state == Attempt::WOULD_BLOCK && &d == &m_write && !watchWritesLocked())
            result = Attempt{Attempt::DONE, errnoToWin(errno), 0};
        if (result.state == Attempt::WOULD_BLOCK) {
            // The pending status is written before the operation is pushed and the lock released.
            // Afterwards the poller may complete it at any moment, and a late store would
            // overwrite the final status.
            o->InternalHigh = 0;
            __atomic_store_n(&o->Internal, static_cast<ULONG_PTR>(STATUS_PENDING),
                             __ATOMIC_RELEASE);
            o->parked.address = nullptr;
            d.ops.push(o);
            lock.unlock();
            SetLastError(ERROR_IO_PENDING);
            return 0;
        }
    }
    o->parked.address = nullptr;
    if (result.error != 0) {
        o->InternalHigh = 0;
        __atomic_store_n(
            &o->Internal,
            static_cast<ULONG_PTR>(static_cast<std::uint32_t>(statusFromError(result.error))),
            __ATOMIC_RELEASE);
        SetLastError(result.error);
        return 0;
    }
    o->InternalHigh = result.bytes;
    __atomic_store_n(&o->Internal, static_cast<ULONG_PTR>(STATUS_SUCCESS), __ATOMIC_RELEASE);
    if (bytes)
        *bytes = result.bytes;
    // By default even an immediate success sends a packet, so callers can treat both outcomes
    // alike. With the skip mode set, the return value 1 is the only notice.
    if (!(m_modes.load() & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS))
        m_port->post(m_key, o, result.bytes, STATUS_SUCCESS, true);
    SetLastError(ERROR_SUCCESS);
    return 1;
}

// Repeats tries until the operation is done, without ever parking it, so the OVERLAPPED may live
// on the caller's stack.
BOOL IoObject::runBlocking(OVERLAPPED *o, DWORD *bytes)
{
    OpKind kind = static_cast<OpKind>(o->parked.kind);
    bool first = true;
    for (;;) {
        Attempt result;
        {
            // The lock covers a single try and not the wait below, which can last without limit;
            // holding it there would block onClose() and other operations of this direction.
            Direction &d = direction(kind);
            std::lock_guard<SmallLock> lock(d.mutex);
            if (m_closed.load()) {
                SetLastError(ERROR_INVALID_HANDLE);
                return 0;
            }
            result = attempt(o, first);
        }
        first = false;
        if (result.state == Attempt::DONE) {
            o->parked.address = nullptr;
            if (result.error != 0) {
                SetLastError(result.error);
                return 0;
            }
            if (bytes)
                *bytes = result.bytes;
            SetLastError(ERROR_SUCCESS);
            return 1;
        }
        // A wake-up is only a hint: another thread may have taken the data first, in which case
        // the next try blocks again and the loop returns here.
        struct pollfd p = {m_fd, static_cast<short>(isReadKind(kind) ? POLLIN : POLLOUT), 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
}

// Retries the parked operations of one direction in issue order and stops at the first that would
// block. That one is still at the head, so later ones cannot overtake it.
void IoObject::drain(Direction &d, bool hungUp)
{
    std::lock_guard<SmallLock> lock(d.mutex);
    if (m_closed.load())
        return;
    // Set even if nothing is parked. The edge is not reported twice, so the next issue() has to
    // learn from this flag that a try is worthwhile.
    d.ready = true;
    if (hungUp)
        d.hungUp = true;
    while (OVERLAPPED *o = d.ops.head) {
        Attempt result = attempt(o, false);
        if (result.state == Attempt::WOULD_BLOCK)
            break;
        // Taken off the list before it is completed, because its owner may reuse the structure,
        // link included, as soon as the packet is visible.
        d.ops.pop();
        complete(o, result, false);
    }
}

void IoObject::onReady(std::uint32_t events)
{
    // The end of the data, or an error, stays: reads end at once from then on. A socket that
    // was never connected reports a bare hang-up, which says nothing about reads to come.
    std::uint32_t readEnd =
        m_socketFd ? (EPOLLRDHUP | EPOLLERR) : (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    // A hang-up or error concerns both directions. A bare EPOLLHUP on a socket still retries the
    // parked reads but does not match readEnd, so hungUp stays false; on a pipe it matches and
    // hungUp is set for good.
    if (events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        drain(m_read, events & readEnd);
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        drain(m_write, events & (EPOLLHUP | EPOLLERR));
}

// Completes parked operations as aborted and returns how many. A given target is matched by
// address alone, whatever thread issued it; with null, all match or just those of the calling
// thread. Operations that have already finished are not affected.
unsigned IoObject::cancel(OVERLAPPED *target, bool callingThreadOnly)
{
    unsigned cancelled = 0;
    std::uint32_t self = currentThreadId();
    for (Direction *d : {&m_read, &m_write}) {
        std::lock_guard<SmallLock> lock(d->mutex);
        OVERLAPPED *o = d->ops.head;
        while (o) {
            // Read before remove(), which clears the link.
            OVERLAPPED *next = o->parked.next;
            bool match = target ? o == target : (!callingThreadOnly || o->parked.thread == self);
            if (match) {
                d->ops.remove(o);
                complete(o, Attempt{Attempt::DONE, ERROR_OPERATION_ABORTED, 0}, true);
                ++cancelled;
            }
            o = next;
        }
    }
    return cancelled;
}

// Puts an accepted connection in place of this object's own socket. acceptedFd belongs to this
// method from the start and is closed on each path, success included.
DWORD IoObject::takeAccepted(int acceptedFd)
{
    std::lock_guard<SmallLock> readLock(m_read.mutex);
    std::lock_guard<SmallLock> writeLock(m_write.mutex);
    if (m_closed.load()) {
        ::close(acceptedFd);
        return ERROR_INVALID_HANDLE;
    }
    // dup3 keeps the descriptor number, so handleFd stays valid across the accept; the old
    // description (and its epoll registration) goes away with it.
    if (::dup3(acceptedFd, m_fd, O_CLOEXEC) < 0) {
        DWORD error = errnoToWin(errno);
        ::close(acceptedFd);
        return error;
    }
    ::close(acceptedFd);
    // What was known about the old socket does not hold for the new one: data may be waiting
    // already, and writability is not watched under the new registration.
    m_read.ready = m_write.ready = true;
    m_read.hungUp = m_write.hungUp = false;
    m_watchingWrites = false;
    int type = 0;
    socklen_t typeLength = sizeof type;
    m_byteStream =
        ::getsockopt(m_fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM;
    // The flag belongs to the open file description, so it came with the accepted socket and not
    // from the old one. Tries run under a direction lock and must not block.
    int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    if (m_bound.load(std::memory_order_acquire) &&
        !watch(m_port->epollFd(), EPOLL_CTL_ADD, kReadEvents))
        return errnoToWin(errno);
    return ERROR_SUCCESS;
}

bool IoObject::watch(int epollFd, int op, std::uint32_t events)
{
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = events;
    // The event carries the handle value and not a pointer, so poll() can look it up and ignore a
    // late event for a closed object. The value must differ from kWakeKey, and setHandle() has to
    // come before this.
    ev.data.u64 = reinterpret_cast<std::uintptr_t>(m_handle);
    return ::epoll_ctl(epollFd, op, m_fd, &ev) == 0;
}

// Needs m_write.mutex, which guards m_watchingWrites, and a bound port. On failure errno tells why
// and the next write that has to wait tries again.
bool IoObject::watchWritesLocked()
{
    // Most descriptors never have to wait to write, and while writability is watched its
    // events come with every read edge too: it is watched only from the first wait on.
    if (m_watchingWrites)
        return true;
    // The change looks at the descriptor at once: writability that came before it is reported.
    if (!watch(m_port->epollFd(), EPOLL_CTL_MOD, kReadEvents | EPOLLOUT))
        return false;
    m_watchingWrites = true;
    return true;
}

DWORD socketError(int err)
{
    // A send on a socket that can no longer send (shut down, or reset and closed) is the
    // Winsock shut-down error, not the pipe error.
    if (err == EPIPE)
        return WSAESHUTDOWN;
    return errnoToWin(err);
}

std::shared_ptr<IoObject> lookupIo(HANDLE handle)
{
    return lookupAs<IoObject>(handle, KernelObject::IO);
}

IoObject *rememberedIo(HANDLE handle)
{
    return rememberedAs<IoObject>(handle, LookupMemo::IO, KernelObject::IO);
}

namespace {
Port *rememberedPort(HANDLE handle)
{
    return rememberedAs<Port>(handle, LookupMemo::PORTS, KernelObject::PORT);
}
}  // namespace

}  // namespace detail

// -------------------------------------------------------------------------------------------------
// Public calls

using namespace detail;

HANDLE adoptFd(int fd, FdKind kind)
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return detail::adoptFdWithStatus(fd, kind, st, false);
}

namespace detail {

// Takes over fd: on failure it is closed, either here or by the object's destructor. closeOnExec
// true means that the caller has already set that flag, which saves two calls. makeObject, if
// given, supplies the object in place of a plain IoObject.
HANDLE adoptFdWithStatus(int fd, FdKind kind, const struct stat &st, bool closeOnExec,
                         const std::function<std::shared_ptr<IoObject>()> &makeObject)
{
    // Only regular files and block devices count as files and only sockets as sockets. The
    // remaining kind takes whatever is neither a regular file nor a directory, character devices
    // included.
    bool ok = kind == FdKind::File     ? (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
              : kind == FdKind::Socket ? S_ISSOCK(st.st_mode)
                                       : !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    if (!ok) {
        ::close(fd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!closeOnExec) {
        int fdFlags = ::fcntl(fd, F_GETFD);
        if (fdFlags >= 0)
            ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
    }
    // Tries are made with a direction lock held, often by the polling thread; on a blocking
    // descriptor one idle peer would stall them all.
    if (kind != FdKind::File) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            setLastErrorFromErrno(errno);
            ::close(fd);
            return INVALID_HANDLE_VALUE;
        }
    }
    std::shared_ptr<IoObject> object =
        makeObject ? makeObject() : std::make_shared<IoObject>(fd, kind, st);
    HANDLE h = insertHandle(object);
    if (h == INVALID_HANDLE_VALUE)
        return h;  // the object closes fd
    object->setHandle(h);
    return h;
}

}  // namespace detail

// The descriptor stays the property of the handle and must not be closed by the caller. An
// unusable handle gives -1.
int handleFd(HANDLE handle)
{
    std::shared_ptr<IoObject> io = lookupIo(handle);
    return io ? io->fd() : -1;
}

DWORD GetFileType(HANDLE handle)
{
    std::shared_ptr<IoObject> io = lookupIo(handle);
    if (!io)
        return FILE_TYPE_UNKNOWN;
    // Clears the last error so that a stale one is not mistaken for a failure of this call.
    SetLastError(ERROR_SUCCESS);
    if (io->kind() == FdKind::File)
        return FILE_TYPE_DISK;
    if (io->isCharDevice())
        return FILE_TYPE_CHAR;
    return FILE_TYPE_PIPE;
}

// Serves three uses: a new port alone, a new port with a handle bound to it, and a handle bound to
// an existing port. An existing port without a file handle is refused.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD concurrentThreads)
{
    (void)concurrentThreads;
    std::shared_ptr<IoObject> io;
    if (fileHandle != INVALID_HANDLE_VALUE) {
        io = lookupIo(fileHandle);
        if (!io)
            return nullptr;
    } else if (existingPort) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    std::shared_ptr<Port> port;
    HANDLE portHandle = existingPort;
    bool created = false;
    if (existingPort) {
        std::shared_ptr<KernelObject> object = lookupHandle(existingPort);
        if (!object || object->type() != KernelObject::PORT) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        port = std::static_pointer_cast<Port>(object);
    } else {
        port = std::make_shared<Port>();
        if (!port->valid()) {
            setLastErrorFromErrno(errno);
            return nullptr;
        }
        portHandle = insertHandle(port);
        if (portHandle == INVALID_HANDLE_VALUE)
            return nullptr;
        created = true;
    }

    if (io) {
        DWORD error = io->bind(port, completionKey);
        // A port made by this call is closed again, as the caller will not learn its handle; an
        // existing one is left alone. The error is set after CloseHandle(), which could change it.
        if (error != ERROR_SUCCESS) {
            if (created)
                CloseHandle(portHandle);
            SetLastError(error);
            return nullptr;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return portHandle;
}

// The overlapped pointer is passed through without being read, so null or a made-up marker value
// is fine and comes out of the wait unchanged.
BOOL PostQueuedCompletionStatus(HANDLE portHandle, DWORD bytes, ULONG_PTR completionKey,
                                OVERLAPPED *overlapped)
{
    Port *port = rememberedPort(portHandle);
    if (!port)
        return 0;
    DWORD error = port->post(completionKey, overlapped, bytes, STATUS_SUCCESS, true);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return 1;
}

BOOL GetQueuedCompletionStatusEx(HANDLE portHandle, OVERLAPPED_ENTRY *entries, DWORD count,
                                 DWORD *removed, DWORD milliseconds, BOOL alertable)
{
    (void)alertable;
    // Cleared before the arguments are checked, so the count reads 0 on each failure.
    if (removed)
        *removed = 0;
    if (!entries || !removed || count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Port *port = rememberedPort(portHandle);
    if (!port)
        return 0;
    return port->dequeue(entries, count, removed, milliseconds);
}

// A return of 0 has two meanings, told apart by *overlapped: null means that no packet was taken,
// non-null means that a packet was taken and its operation failed. A posted packet with a null
// pointer returns 1.
BOOL GetQueuedCompletionStatus(HANDLE portHandle, DWORD *bytes, ULONG_PTR *completionKey,
                               OVERLAPPED **overlapped, DWORD milliseconds)
{
    if (!bytes || !completionKey || !overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *overlapped = nullptr;
    Port *port = rememberedPort(portHandle);
    if (!port)
        return 0;
    OVERLAPPED_ENTRY entry;
    DWORD removed = 0;
    if (!port->dequeue(&entry, 1, &removed, milliseconds))
        return 0;
    *bytes = entry.dwNumberOfBytesTransferred;
    *completionKey = entry.lpCompletionKey;
    *overlapped = entry.lpOverlapped;
    DWORD error = RtlNtStatusToDosError(static_cast<NTSTATUS>(entry.Internal));
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return 1;
}

BOOL CancelIoEx(HANDLE handle, OVERLAPPED *overlapped)
{
    std::shared_ptr<IoObject> io = lookupIo(handle);
    if (!io)
        return 0;
    // Only parked operations can be cancelled, so one that has finished gives ERROR_NOT_FOUND. A
    // null overlapped cancels those of all threads on this handle.
    if (io->cancel(overlapped, false) == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    return 1;
}

BOOL CancelIo(HANDLE handle)
{
    std::shared_ptr<IoObject> io = lookupIo(handle);
    if (!io)
        return 0;
    // The count is ignored: having nothing to cancel is a success here, unlike in CancelIoEx().
    io->cancel(nullptr, true);
    return 1;
}

BOOL SetFileCompletionNotificationModes(HANDLE handle, std::uint8_t flags)
{
    std::shared_ptr<IoObject> io = lookupIo(handle);
    if (!io)
        return 0;
    // Bits outside the two known modes are refused as a whole, and the modes in force stay as they
    // are.
    if (flags & ~(FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    io->setNotificationModes(flags);
    return 1;
}

namespace {

// Common path of ReadFile() and WriteFile(): describes the operation as a single buffer and either
// waits for it or issues it.
BOOL transfer(HANDLE handle, OpKind kind, void *buffer, DWORD length, DWORD *transferred,
              OVERLAPPED *overlapped)
{
    if (transferred)
        *transferred = 0;
    IoObject *io = rememberedIo(handle);
    if (!io)
        return 0;
    if (!overlapped) {
        // Can live on the stack because runBlocking() does not park it and returns only when it is
        // done. useOffset 0 makes a file use and advance its own position.
        OVERLAPPED local;
        std::memset(&local, 0, sizeof local);
        local.parked.kind = static_cast<std::uint8_t>(kind);
        local.parked.bufferCount = 1;
        local.parked.buffers[0].iov_base = buffer;
        local.parked.buffers[0].iov_len = length;
        local.parked.useOffset = 0;
        return io->runBlocking(&local, transferred);
    }
    // From here on the structure and the buffer must stay valid until the operation completes,
    // which may be long after this call returns.
    overlapped->parked.kind = static_cast<std::uint8_t>(kind);
    overlapped->parked.bufferCount = 1;
    overlapped->parked.buffers[0].iov_base = buffer;
    overlapped->parked.buffers[0].iov_len = length;
    return io->issue(overlapped, transferred);
}

}  // namespace

BOOL ReadFile(HANDLE handle, void *buffer, DWORD length, DWORD *bytesRead, OVERLAPPED *overlapped)
{
    return transfer(handle, OpKind::READ, buffer, length, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE handle, const void *buffer, DWORD length, DWORD *bytesWritten,
               OVERLAPPED *overlapped)
{
    return transfer(handle, OpKind::WRITE, const_cast<void *>(buffer), length, bytesWritten,
                    overlapped);
}

NTSTATUS statusFromError(DWORD error)
{
    if (error == ERROR_SUCCESS)
        return STATUS_SUCCESS;
    // Packs the Win32 code into the low 16 bits of an error status: 995 (0x3E3) becomes
    // 0xC00703E3. Higher bits of the code are cut off.
    return static_cast<NTSTATUS>(0xC0070000u | (error & 0xFFFFu));
}

namespace testhooks {
void failPosts(HANDLE portHandle, unsigned count, DWORD error)
{
    // Does nothing if the handle is not a port.
    if (std::shared_ptr<Port> port = lookupAs<Port>(portHandle, KernelObject::PORT))
        port->injectPostFailures(count, error);
}
}  // namespace testhooks

}  // namespace platform
