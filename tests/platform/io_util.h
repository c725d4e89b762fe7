#pragma once
// Helpers shared by the completion-port, socket and waitable tests.
#include "platform/iocp.h"

#include <netinet/in.h>
#include <string>
#include <utility>

namespace testio {

// Closes a handle at the end of a scope.
class Handle
{
public:
    Handle() = default;
    explicit Handle(platform::HANDLE h) : m_h(h) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&o) noexcept : m_h(o.release()) {}
    Handle &operator=(Handle &&o) noexcept
    {
        if (this != &o) {
            reset();
            m_h = o.release();
        }
        return *this;
    }
    platform::HANDLE get() const { return m_h; }
    operator platform::HANDLE() const { return m_h; }
    platform::HANDLE release()
    {
        platform::HANDLE h = m_h;
        m_h = nullptr;
        return h;
    }
    void reset();

private:
    platform::HANDLE m_h = nullptr;
};

// A new completion port (asserts inside on failure).
Handle newPort();

// One dequeued packet.
struct Packet
{
    bool ok = false;  // GetQueuedCompletionStatusEx returned TRUE
    platform::DWORD error = 0;  // its last error when it did not
    platform::ULONG_PTR key = 0;
    platform::OVERLAPPED *overlapped = nullptr;
    platform::DWORD bytes = 0;
    platform::DWORD status = 0;  // RtlNtStatusToDosError of the entry's Internal
};
Packet dequeue(platform::HANDLE port, platform::DWORD milliseconds);

// A connected pair of loopback TCP socket handles (not bound to any port).
std::pair<Handle, Handle> tcpPair();
// A listening loopback TCP socket handle; its address goes into *address.
Handle tcpListener(sockaddr_in *address);
// A new, unconnected TCP socket handle.
Handle tcpSocket();
// Both ends of a pipe as Pipe handles: first the read end, then the write end.
std::pair<Handle, Handle> pipePair();
// Moves a pair of handles into first and second, makes a new port and binds first to it with
// key 1 and second with key 2 (asserts inside).
void pairOnNewPort(std::pair<Handle, Handle> pair, Handle &first, Handle &second, Handle &port);
// A zero-filled OVERLAPPED.
platform::OVERLAPPED newOverlapped();

// A temporary directory removed with everything in it at the end of the scope.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace testio
