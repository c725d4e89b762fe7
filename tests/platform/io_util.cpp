/*
 * Builds the sockets, pipes, ports and temporary folders that the platform tests run on.
 * Descriptors come from the system or from kivotest, go through adoptFd to become platform
 * handles, and leave wrapped in a Handle, whose reset closes them. Set-up results are passed to
 * check, while pairOnNewPort tests its bindings with GoogleTest assertions. Packets go the other
 * way: dequeue turns a port's entry into a plain struct.
 */
#include "platform/io_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "peers/loopback.h"

using namespace platform;

namespace testio {

namespace {
void check(bool ok, const char *what)
{
    kivotest::checkSetUp(ok, what);
}

Handle socketHandle(int fd)
{
    HANDLE h = adoptFd(fd, FdKind::Socket);
    check(h != INVALID_HANDLE_VALUE, "adoptFd");
    return Handle(h);
}
}  // namespace

void Handle::reset()
{
    // Null and INVALID_HANDLE_VALUE both mean that nothing is held, as failed calls return one or
    // the other: CreateIoCompletionPort null, adoptFd INVALID_HANDLE_VALUE.
    if (m_h && m_h != INVALID_HANDLE_VALUE)
        CloseHandle(m_h);
    m_h = nullptr;
}

Handle newPort()
{
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    check(port != nullptr, "CreateIoCompletionPort");
    return Handle(port);
}

Packet dequeue(HANDLE port, DWORD milliseconds)
{
    OVERLAPPED_ENTRY entry;
    std::memset(&entry, 0, sizeof entry);
    DWORD removed = 0;
    Packet p;
    // The result tells only that a packet came; a cancelled or failed operation also gives ok,
    // with its error in status.
    p.ok = GetQueuedCompletionStatusEx(port, &entry, 1, &removed, milliseconds, 0) != 0;
    if (!p.ok) {
        p.error = GetLastError();
        return p;
    }
    p.key = entry.lpCompletionKey;
    p.overlapped = entry.lpOverlapped;
    p.bytes = entry.dwNumberOfBytesTransferred;
    p.status = RtlNtStatusToDosError(static_cast<NTSTATUS>(entry.Internal));
    return p;
}

Handle tcpListener(sockaddr_in *address)
{
    sockaddr_in a;
    int fd = kivotest::listeningLoopbackFd(128, a);
    if (address)
        *address = a;
    return socketHandle(fd);
}

Handle tcpSocket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    check(fd >= 0, "socket");
    return socketHandle(fd);
}

std::pair<Handle, Handle> tcpPair()
{
    std::pair<int, int> fds = kivotest::loopbackTcpPair();
    HANDLE c = adoptFd(fds.first, FdKind::Socket);
    HANDLE s = adoptFd(fds.second, FdKind::Socket);
    check(c != INVALID_HANDLE_VALUE && s != INVALID_HANDLE_VALUE, "adoptFd");
    return {Handle(c), Handle(s)};
}

std::pair<Handle, Handle> pipePair()
{
    int fds[2];
    check(::pipe(fds) == 0, "pipe");
    HANDLE r = adoptFd(fds[0], FdKind::Pipe);
    HANDLE w = adoptFd(fds[1], FdKind::Pipe);
    check(r != INVALID_HANDLE_VALUE && w != INVALID_HANDLE_VALUE, "adoptFd");
    return {Handle(r), Handle(w)};
}

// A failed ASSERT returns from this function alone, so callers need ASSERT_NO_FATAL_FAILURE to
// stop as well.
void pairOnNewPort(std::pair<Handle, Handle> pair, Handle &first, Handle &second, Handle &port)
{
    first = std::move(pair.first);
    second = std::move(pair.second);
    port = newPort();
    ASSERT_EQ(port.get(), CreateIoCompletionPort(first, port, 1, 0));
    ASSERT_EQ(port.get(), CreateIoCompletionPort(second, port, 2, 0));
}

OVERLAPPED newOverlapped()
{
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    return o;
}

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kivo-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    char *made = ::mkdtemp(&tmpl[0]);
    check(made != nullptr, "mkdtemp");
    m_path = made;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // This form reports file system errors through ec; an exception leaving a destructor would end
    // the whole test program.
    std::filesystem::remove_all(m_path, ec);
    if (ec)
        ADD_FAILURE() << "could not remove " << m_path << ": " << ec.message();
}

}  // namespace testio
