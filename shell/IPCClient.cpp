#include "shell/IPCClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/namedpipe.h"
#include "platform/unicode.h"
#include "shell/ShellLog.h"

namespace kivoshell {

namespace {

const char kLogger[] = "shell:main";
// Replies longer than this count as failures.
const size_t kReplyRoom = 32;

// Windows codes for what the log says, so that lines read the same on every system.
const int kErrorFileNotFound = 2;
const int kErrorPipeBusy = 231;
const int kErrorSemTimeout = 121;

int windowsCode(int error)
{
    switch (error) {
    case ENOENT:
        return kErrorFileNotFound;
    case ECONNREFUSED:
        return kErrorPipeBusy;  // the one instance serves another client
    case EAGAIN:
        return kErrorSemTimeout;
    default:
        return error;
    }
}

}  // namespace

IPCClient::IPCClient(const std::u16string &pipeName, int timeoutMs)
    : m_pipeName(pipeName), m_fd(-1), m_timeoutMs(timeoutMs), m_exchanges(0)
{
    platform::utf16ToUtf8(pipeName.data(), pipeName.size(), m_pipeNameUtf8);
    KIVOSHELL_LOG(LOG_VERBOSE, kLogger) << "Creating pipe Client: " << m_pipeNameUtf8;
}

IPCClient::~IPCClient()
{
    disconnect();
}

bool IPCClient::connect()
{
    if (m_fd >= 0)
        return true;
    m_pipeBusy = false;
    std::string path;
    platform::DWORD error = 0;
    // The runtime folder is the client program's: without it no program runs, and asking
    // never makes it.
    if (!platform::existingNamedPipePath(m_pipeName.c_str(), path, error)) {
        if (error == platform::ERROR_PATH_NOT_FOUND)
            KIVOSHELL_LOG(LOG_DEBUG, kLogger) << "Pipe not available - Sync client is not running";
        else
            KIVOSHELL_LOG(LOG_INFO, kLogger) << "Cannot open pipe " << error;
        return false;
    }
    sockaddr_un address;
    platform::fillSocketAddress(path, address);  // existingNamedPipePath checked the room
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KIVOSHELL_LOG(LOG_INFO, kLogger) << "Cannot open pipe " << windowsCode(errno);
        return false;
    }
    timeval timeout = {m_timeoutMs / 1000, (m_timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        const int e = errno;
        ::close(fd);
        m_pipeBusy = e == ECONNREFUSED;
        if (e == ENOENT)
            KIVOSHELL_LOG(LOG_DEBUG, kLogger) << "Pipe not available - Sync client is not running";
        else
            KIVOSHELL_LOG(LOG_INFO, kLogger) << "Cannot open pipe " << windowsCode(e);
        return false;
    }
    // The folder is the user's own already; the peer's uid is checked all the same, so that paths
    // never go to another user's process.
    ucred peer;
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        ::close(fd);
        KIVOSHELL_LOG(LOG_WARN, kLogger) << "Pipe served by another user; not used";
        return false;
    }
    m_fd = fd;
    KIVOSHELL_LOG(LOG_INFO, kLogger) << "Connection established to client";
    return true;
}

void IPCClient::disconnect()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    KIVOSHELL_LOG(LOG_INFO, kLogger) << "Closed client connection";
}

bool IPCClient::stillHung()
{
    pollfd p = {m_fd, POLLIN, 0};
    if (m_fd >= 0 && ::poll(&p, 1, 0) == 0)
        return true;
    // Its late reply came, or the connection ended: the next question goes out on a new
    // connection, so that the late reply is never read as an answer.
    m_hung = false;
    m_timeoutsInRow = 0;
    disconnect();
    KIVOSHELL_LOG(LOG_INFO, kLogger) << "Sync client answers again";
    return false;
}

void IPCClient::answerCounts(unsigned long &answered, unsigned long &unanswered)
{
    std::lock_guard<std::mutex> lock(m_lock);
    answered = m_answered;
    unanswered = m_unanswered;
}

bool IPCClient::transact(const std::string &request, std::string &reply, bool useCache)
{
    std::lock_guard<std::mutex> lock(m_lock);
    try {
        if (useCache && !m_lastRequest.empty() && request == m_lastRequest) {
            reply = m_lastReply;
            return true;
        }
        if (useCache && request == m_lastFailed)
            return false;
        if (m_hung && stillHung()) {
            ++m_unanswered;
            m_lastFailed = request;
            return false;
        }
        m_lastFailed.clear();
        if (!connect()) {
            // A pipe that takes no connection is most often served by a program that is there:
            // it serves another client, or, held, has not finished with an earlier one. (A
            // killed program's pipe takes none either; its user tells that by the program's lock.)
            if (m_pipeBusy)
                ++m_unanswered;
            m_lastFailed = request;
            return false;
        }
        ++m_exchanges;
        std::string message = request;
        message += '\0';
        char buffer[kReplyRoom];
        ssize_t sent = ::send(m_fd, message.data(), message.size(), MSG_NOSIGNAL);
        ssize_t got = -1;
        int error = 0;
        if (sent == static_cast<ssize_t>(message.size())) {
            do {
                // MSG_TRUNC gives the whole message's length, so a longer one is seen as such.
                got = ::recv(m_fd, buffer, sizeof buffer, MSG_TRUNC);
            } while (got < 0 && errno == EINTR);
            if (got < 0)
                error = errno;
        } else {
            error = sent < 0 ? errno : EMSGSIZE;
        }
        if (got > 0 && static_cast<size_t>(got) <= sizeof buffer) {
            reply.assign(buffer, static_cast<size_t>(got));
            KIVOSHELL_LOG(LOG_VERBOSE, kLogger) << "IPC Request " << request << " - " << reply;
            m_lastRequest = request;
            m_lastReply = reply;
            m_timeoutsInRow = 0;
            ++m_answered;
            return true;
        }
        const bool unanswered = got < 0 && (error == EAGAIN || error == EWOULDBLOCK);
        m_timeoutsInRow = unanswered ? m_timeoutsInRow + 1 : 0;
        if (unanswered)
            ++m_unanswered;
        if (m_timeoutsInRow >= kMaxTimeoutsInRow) {
            // Each further question would cost its whole time-out. The connection stays, to
            // show the late reply or the program's end.
            KIVOSHELL_LOG(LOG_WARN, kLogger)
                << "No response from Sync server to " << m_timeoutsInRow
                << " requests in a row; no more requests until it answers";
            m_hung = true;
            m_lastFailed = request;
            return false;
        }
        if (got == 0 || error == EPIPE || error == ECONNRESET)
            KIVOSHELL_LOG(LOG_INFO, kLogger)
                << "Sync client has disconnected (perhaps shutting down). " << "-" << request;
        else
            KIVOSHELL_LOG(LOG_INFO, kLogger)
                << "No response from Sync server err: " << windowsCode(got > 0 ? EMSGSIZE : error)
                << "-" << request;
        // A late reply must never be read as the answer to the next request: the connection goes.
        disconnect();
        m_lastFailed = request;
        return false;
    } catch (const std::exception &e) {
        KIVOSHELL_LOG(LOG_WARN, kLogger) << "Unexpected Exception " << e.what();
        disconnect();
        return false;
    }
}

}  // namespace kivoshell
