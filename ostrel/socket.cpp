#include "ostrel/socket.h"

#include <boost/exception/errinfo_api_function.hpp>

#include <cstring>
#include <ostream>
#include <string>

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "platform/socketio.h"
#include "platform/winsock.h"

namespace Ostrel {

static Logger::ptr g_log = Log::lookup("ostrel:socket");

static_assert(sizeof(iovec) == sizeof(platform::WSABUF), "iovec is laid out as WSABUF");
static_assert(offsetof(iovec, iov_len) == offsetof(platform::WSABUF, len), "iovec is laid out as WSABUF");
static_assert(offsetof(iovec, iov_base) == offsetof(platform::WSABUF, buf), "iovec is laid out as WSABUF");

namespace {

// Handles are written as unsigned 64-bit numbers; no handle is ~0.
std::uint64_t handleNumber(void *handle) { return reinterpret_cast<std::uintptr_t>(handle); }

struct Named
{
    int value;
    const char *(*name)(int);
};
std::ostream &operator<<(std::ostream &os, const Named &n)
{
    if (const char *text = n.name(n.value))
        return os << text;
    return os << n.value;
}

const char *familyName(int family)
{
    switch (family) {
    case AF_UNSPEC: return "AF_UNSPEC";
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    default: return nullptr;
    }
}

const char *typeName(int type)
{
    switch (type) {
    case SOCK_STREAM: return "SOCK_STREAM";
    case SOCK_DGRAM: return "SOCK_DGRAM";
    default: return nullptr;
    }
}

const char *protocolName(int protocol)
{
    switch (protocol) {
    case IPPROTO_TCP: return "IPPROTO_TCP";
    case IPPROTO_UDP: return "IPPROTO_UDP";
    default: return nullptr;
    }
}

}  // namespace

Socket::Socket(int family, int type, int protocol)
    : m_handle(platform::INVALID_SOCKET), m_family(family), m_protocol(protocol),
      m_receiveTimeout(~0ull), m_sendTimeout(~0ull)
{
    m_handle = platform::socket(family, type, protocol);
    const platform::DWORD error = platform::GetLastError();
    OSTREL_LOG_DEBUG(g_log) << this << " socket(" << Named{family, familyName} << ", " << Named{type, typeName}
                            << ", " << Named{protocol, protocolName} << "): " << handleNumber(m_handle) << " ("
                            << error_t(error) << ")";
    if (m_handle == platform::INVALID_SOCKET)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "socket");
}

Socket::Socket(int family, int type, int protocol, bool)
    : m_handle(platform::INVALID_SOCKET), m_family(family), m_protocol(protocol),
      m_receiveTimeout(~0ull), m_sendTimeout(~0ull)
{
}

Socket::~Socket()
{
    if (m_handle != platform::INVALID_SOCKET) {
        if (platform::closesocket(m_handle) != 0) {
            OSTREL_LOG_ERROR(g_log) << this << " close(" << handleNumber(m_handle) << "): ("
                                    << error_t(platform::GetLastError()) << ")";
        } else {
            OSTREL_LOG_INFO(g_log) << this << " close(" << handleNumber(m_handle) << ")";
        }
    }
}

void Socket::bind(const Address &address)
{
    if (platform::bind(m_handle, address.sockAddr(), address.sockAddrLength()) != 0) {
        const platform::DWORD error = platform::GetLastError();
        OSTREL_LOG_ERROR(g_log) << this << " bind(" << handleNumber(m_handle) << ", " << address << "): ("
                                << error_t(error) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "bind");
    }
    OSTREL_LOG_DEBUG(g_log) << this << " bind(" << handleNumber(m_handle) << ", " << address << ")";
    localAddress();
}

void Socket::connect(const Address &to)
{
    if (platform::connect(m_handle, to.sockAddr(), to.sockAddrLength()) != 0) {
        const platform::DWORD error = platform::GetLastError();
        OSTREL_LOG_ERROR(g_log) << this << " connect(" << handleNumber(m_handle) << ", " << to << "): ("
                                << error_t(error) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "connect");
    }
    OSTREL_LOG_INFO(g_log) << this << " connect(" << handleNumber(m_handle) << ", " << to
                           << ") local: " << *localAddress();
}

void Socket::listen(int backlog)
{
    int result = platform::listen(m_handle, backlog);
    const platform::DWORD error = platform::GetLastError();
    if (result != 0) {
        OSTREL_LOG_ERROR(g_log) << this << " listen(" << handleNumber(m_handle) << ", " << backlog << "): " << result
                                << " (" << error_t(error) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "listen");
    }
    OSTREL_LOG_DEBUG(g_log) << this << " listen(" << handleNumber(m_handle) << ", " << backlog << "): " << result
                            << " (" << error_t(error) << ")";
}

void Socket::accept(Socket &target)
{
    platform::SOCKET accepted = platform::accept(m_handle, nullptr, nullptr);
    if (accepted == platform::INVALID_SOCKET) {
        const platform::DWORD error = platform::GetLastError();
        OSTREL_LOG_ERROR(g_log) << this << " accept(" << handleNumber(m_handle) << "): "
                                << handleNumber(platform::INVALID_SOCKET) << " (" << error_t(error) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "accept");
    }
    if (target.m_handle != platform::INVALID_SOCKET)
        platform::closesocket(target.m_handle);
    target.m_handle = accepted;
    OSTREL_LOG_INFO(g_log) << this << " accept(" << handleNumber(m_handle) << "): " << handleNumber(accepted)
                           << " (" << *target.remoteAddress() << ", " << &target << ")";
}

Socket::ptr Socket::accept()
{
    int type = 0;
    size_t length = sizeof(type);
    getOption(SOL_SOCKET, SO_TYPE, &type, &length);
    ptr target(new Socket(m_family, type, m_protocol, true));
    accept(*target);
    return target;
}

void Socket::shutdown(int how)
{
    if (platform::shutdown(m_handle, how) != 0) {
        const platform::DWORD error = platform::GetLastError();
        OSTREL_LOG_ERROR(g_log) << this << " shutdown(" << handleNumber(m_handle) << ", " << how << "): ("
                                << error_t(error) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "shutdown");
    }
    OSTREL_LOG_VERBOSE(g_log) << this << " shutdown(" << handleNumber(m_handle) << ", " << how << ")";
}

void Socket::getOption(int level, int option, void *value, size_t *length)
{
    int len = static_cast<int>(*length);
    if (platform::getsockopt(m_handle, level, option, value, &len) != 0)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("getsockopt");
    *length = static_cast<size_t>(len);
}

void Socket::setOption(int level, int option, const void *value, size_t length)
{
    if (platform::setsockopt(m_handle, level, option, value, static_cast<int>(length)) != 0)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("setsockopt");
}

template <bool isSend>
size_t Socket::doIO(iovec *buffers, size_t count, int &flags)
{
    const char *api = isSend ? "WSASend" : "WSARecv";
    const platform::DWORD bufferCount = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<platform::DWORD>(count);
    platform::WSABUF *wsabufs = reinterpret_cast<platform::WSABUF *>(buffers);
    platform::DWORD transferred = 0;
    int result;
    if (isSend) {
        result = platform::WSASend(m_handle, wsabufs, bufferCount, &transferred, static_cast<platform::DWORD>(flags),
                                   nullptr, nullptr);
    } else {
        platform::DWORD recvFlags = static_cast<platform::DWORD>(flags);
        result = platform::WSARecv(m_handle, wsabufs, bufferCount, &transferred, &recvFlags, nullptr, nullptr);
        flags = static_cast<int>(recvFlags);
    }
    if (result != 0) {
        const platform::DWORD error = platform::GetLastError();
        OSTREL_LOG_ERROR(g_log) << this << " " << api << "(" << handleNumber(m_handle) << ", " << bufferCount
                                << "): (" << error_t(error) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, api);
    }
    OSTREL_LOG_DEBUG(g_log) << this << " " << api << "(" << handleNumber(m_handle) << ", " << bufferCount
                            << "): " << transferred;
    return transferred;
}

size_t Socket::send(const iovec *buffers, size_t count, int flags)
{
    return doIO<true>(const_cast<iovec *>(buffers), count, flags);
}

size_t Socket::receive(iovec *buffers, size_t count, int &flags)
{
    return doIO<false>(buffers, count, flags);
}

Address::ptr Socket::emptyAddress() const
{
    switch (m_family) {
    case AF_INET: return Address::ptr(new IPv4Address());
    case AF_INET6: return Address::ptr(new IPv6Address());
    default: return Address::ptr(new UnknownAddress(m_family));
    }
}

Address::ptr Socket::localAddress()
{
    if (m_localAddress)
        return m_localAddress;
    Address::ptr result = emptyAddress();
    int length = result->sockAddrLength();
    if (platform::getsockname(m_handle, result->sockAddr(), &length) != 0)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("getsockname");
    m_localAddress = result;
    return result;
}

Address::ptr Socket::remoteAddress()
{
    if (m_remoteAddress)
        return m_remoteAddress;
    Address::ptr result = emptyAddress();
    int length = result->sockAddrLength();
    if (platform::getpeername(m_handle, result->sockAddr(), &length) != 0)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("getpeername");
    m_remoteAddress = result;
    return result;
}

boost::shared_ptr<Socket> Address::createSocket()
{
    return boost::shared_ptr<Socket>(new Socket(family(), SOCK_STREAM, 0));
}

}  // namespace Ostrel
