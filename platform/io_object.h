#pragma once
// Inside the platform layer only: completion ports and the file, pipe and socket objects bound
// to them. platform/iocp.cpp and platform/socketio.cpp share these.
#include "platform/iocp.h"
#include "platform/kernel_object.h"
#include "platform/small_lock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <sys/stat.h>

namespace platform {
namespace detail {

enum class OpKind : std::uint8_t { NONE, READ, WRITE, RECV, SEND, CONNECT, ACCEPT, DIRECTORY_CHANGES };

// State of a handle whose reads are not plain reads of its descriptor (directory-change handles,
// platform/dirwatch.cpp). Owned by the handle's object and destroyed with it.
class IoExtension
{
public:
    virtual ~IoExtension() = default;
    // The handle is closed (its object may live on a while in lookup memos): let go of what
    // the state holds.
    virtual void onClose() {}
};

// The outcome of one try of an operation.
struct Attempt
{
    enum State { DONE, WOULD_BLOCK } state;
    DWORD error;  // 0 on success
    DWORD bytes;
};

class Port : public KernelObject
{
public:
    Port();
    ~Port() override;
    bool valid() const { return m_epoll >= 0 && m_wake >= 0; }
    void onClose() override;

    // Queues a packet; wakes a waiter unless the caller is itself a waiter of this port that
    // will look at the queue next. Returns the error when the post fails.
    DWORD post(ULONG_PTR key, OVERLAPPED *overlapped, DWORD bytes, NTSTATUS status,
               bool wakeWaiter);
    // Gives a packet straight to the calling thread when it is handling this port's readiness
    // and has room left for it; false otherwise (the caller posts it).
    bool handToPoller(ULONG_PTR key, OVERLAPPED *overlapped, DWORD bytes, NTSTATUS status);
    BOOL dequeue(OVERLAPPED_ENTRY *entries, DWORD count, DWORD *removed, DWORD milliseconds);

    int epollFd() const { return m_epoll; }
    void injectPostFailures(unsigned count, DWORD error);

private:
    struct Packet
    {
        ULONG_PTR key;
        OVERLAPPED *overlapped;
        DWORD bytes;
        NTSTATUS status;
    };
    typedef std::chrono::steady_clock Clock;
    void wake();
    // Wakes one waiter for a queued packet: a sleeping follower, else the poller.
    void wakeOneLocked();
    // A waiter returns while nobody polls: with packets it is likely back soon (the grace
    // starts), without them a follower takes over at once.
    void leaveLocked(bool withPackets);
    DWORD takeLocked(OVERLAPPED_ENTRY *entries, DWORD count);
    // One epoll wait and the handling of its events; the packets of operations it finishes go
    // into entries (up to count) and the rest to the queue. Returns how many went into entries,
    // or -1 with errno set.
    int poll(OVERLAPPED_ENTRY *entries, DWORD count, int timeout);

    int m_epoll = -1;
    int m_wake = -1;
    SmallLock m_mutex;
    std::deque<Packet> m_queue;
    bool m_closed = false;
    unsigned m_failPosts = 0;
    DWORD m_failError = 0;

    // At most one waiter polls (the poller); the others sleep on m_followersCv (followers) and
    // are woken one at a time for queued packets. A poller that leaves with packets is likely to
    // be back soon: it keeps the role while it polls again within each grace time (kPollerGrace),
    // so that a sleeping thread is not woken for readiness the running one will see anyway; one
    // follower counts that time and takes over when a whole grace time passed without a poll.
    std::condition_variable_any m_followersCv;
    unsigned m_followers = 0;
    unsigned m_untimedFollowers = 0;  // followers asleep without the grace time-out
    bool m_polling = false;
    bool m_pollerAway = false;
    std::uint64_t m_pollRounds = 0;  // times a thread took the role
};

// A singly linked FIFO of parked operations, threaded through their OVERLAPPEDs.
struct OpList
{
    OVERLAPPED *head = nullptr;
    OVERLAPPED *tail = nullptr;
    bool empty() const { return head == nullptr; }
    void push(OVERLAPPED *o);
    OVERLAPPED *pop();
    bool remove(OVERLAPPED *o);
};

class IoObject : public KernelObject
{
public:
    IoObject(int fd, FdKind kind);
    // With the descriptor's status already known to the caller (no second fstat).
    IoObject(int fd, FdKind kind, const struct stat &st);
    ~IoObject() override;
    void onClose() override;

    FdKind kind() const { return m_kind; }
    int fd() const { return m_fd; }
    bool isSocketFd() const { return m_socketFd; }
    bool isFifo() const { return m_fifo; }
    bool isCharDevice() const { return m_charDevice; }
    HANDLE handle() const { return m_handle; }
    void setHandle(HANDLE h) { m_handle = h; }

    // Binds to a port: false with the error when already bound or epoll refuses the descriptor.
    DWORD bind(const std::shared_ptr<Port> &port, ULONG_PTR key);
    void setNotificationModes(std::uint8_t modes) { m_modes.store(modes); }

    // Issues an operation whose parameters are already in overlapped->parked (kind and
    // buffers); implements the model of iocp.h. Returns TRUE/FALSE with the last error set.
    BOOL issue(OVERLAPPED *overlapped, DWORD *bytes);
    // Runs an operation to its end on the calling thread (blocking calls).
    BOOL runBlocking(OVERLAPPED *overlapped, DWORD *bytes);

    // Retries the parked operations after epoll reported the descriptor ready; packets go to
    // the port without waking anyone (the caller is a waiter of that port).
    void onReady(std::uint32_t events);
    // Completes matching parked operations with ERROR_OPERATION_ABORTED. Returns how many.
    unsigned cancel(OVERLAPPED *overlapped, bool callingThreadOnly);

    // Replaces the descriptor by an accepted one, keeping the descriptor number (AcceptEx).
    DWORD takeAccepted(int acceptedFd);

    // Set once, before the handle is handed out.
    void setExtension(std::unique_ptr<IoExtension> extension) { m_extension = std::move(extension); }
    IoExtension *extension() const { return m_extension.get(); }

    // Serialises regular-file appends (WriteFile with the all-ones offset).
    std::mutex &appendMutex() { return m_appendMutex; }

private:
    void describe(const struct stat &st);

    struct Direction
    {
        SmallLock mutex;
        OpList ops;
        // False once a try found the descriptor drained in this direction (EAGAIN, or a short
        // read of a byte stream); true again when epoll reports readiness. While false, a new
        // operation parks without a try that would only fail: every arrival after the drained
        // moment raises an edge that resets this and retries the parked operations.
        bool ready = true;
        // Set for good once epoll reported hang-up or an error: every later try ends at once
        // (end of data, or the error), and no further edge would come to retry a parked one.
        bool hungUp = false;
    };
    static bool isReadKind(OpKind k)
    {
        return k == OpKind::READ || k == OpKind::RECV || k == OpKind::ACCEPT ||
               k == OpKind::DIRECTORY_CHANGES;
    }
    Direction &direction(OpKind k) { return isReadKind(k) ? m_read : m_write; }
    // Tries the operation once; called with its direction locked. `first` is true on the
    // issuing call and false on retries. Keeps the direction's ready flag.
    Attempt attempt(OVERLAPPED *overlapped, bool first);
    Attempt tryOnce(OVERLAPPED *overlapped, bool first);
    // Stores the result and queues the packet; called with the direction locked.
    void complete(OVERLAPPED *overlapped, const Attempt &result, bool wakeWaiter);
    void drain(Direction &d, bool hungUp);
    // Registers the descriptor with an epoll set (EPOLL_CTL_ADD or _MOD) for these events, its
    // handle as the data; false with errno set.
    bool watch(int epollFd, int op, std::uint32_t events);
    // Adds writability to the descriptor's watched events; called with the write direction
    // locked. False with errno set when that fails.
    bool watchWritesLocked();

    int m_fd;
    const FdKind m_kind;
    bool m_socketFd = false;
    bool m_fifo = false;
    bool m_charDevice = false;
    // A byte stream (pipe, FIFO, stream socket): a short read means it was empty at that moment.
    // Not so for message sockets, terminals or anything else.
    bool m_byteStream = false;
    HANDLE m_handle = nullptr;
    Direction m_read, m_write;
    bool m_watchingWrites = false;  // under the write direction's lock
    std::atomic<bool> m_closed{false};
    std::atomic<std::uint8_t> m_modes{0};
    // Set once by bind and never changed afterwards; read without a lock after the bound flag.
    std::shared_ptr<Port> m_port;
    ULONG_PTR m_key = 0;
    std::atomic<bool> m_bound{false};
    std::mutex m_bindMutex;
    std::mutex m_appendMutex;
    std::unique_ptr<IoExtension> m_extension;
};

// The Windows error of a failed socket call's errno.
DWORD socketError(int err);

// Lookup of a file, pipe or socket handle; null with ERROR_INVALID_HANDLE otherwise.
std::shared_ptr<IoObject> lookupIo(HANDLE handle);

// adoptFd for a caller that has the descriptor's status already and, with closeOnExec, opened
// it close-on-exec: the same checks without asking the kernel again. makeObject, when given,
// makes the handle's object for fd once the checks pass (a kind of IoObject with work of its own
// on close); else it is a plain IoObject.
HANDLE adoptFdWithStatus(int fd, FdKind kind, const struct stat &st, bool closeOnExec,
                         const std::function<std::shared_ptr<IoObject>()> &makeObject = nullptr);
// The same through the calling thread's memo (lookupRemembered): valid until its next lookup
// of a file, pipe or socket.
IoObject *rememberedIo(HANDLE handle);

// The calling thread's kernel id.
std::uint32_t currentThreadId();

// Try functions of the socket operations (platform/socketio.cpp), called with the direction
// locked. `first` is true on the issuing call, false on retries after readiness.
Attempt attemptSocketOp(IoObject &object, OVERLAPPED *overlapped, bool first);

// Try function of ReadDirectoryChangesW (platform/dirwatch.cpp), called with the read direction
// locked.
Attempt attemptDirectoryChanges(IoObject &object, OVERLAPPED *overlapped);

// Signals an event handle when it is one (platform/waitable.cpp); ignores other handles.
void signalEventHandle(HANDLE event);

}  // namespace detail
}  // namespace platform
