/*
 * Keeps one running instance per name with a file lock, and lets later starts pass their switches
 * to it over a local socket. acquireSingleInstance() either wins the lock and returns the holder,
 * or sends the switches through handOver() and returns null. The winner calls waitForActivation(),
 * whose serve() loop accepts one message at a time and calls the handler. release() ends that loop
 * first and gives up the lock last. Both sides derive the socket path from the same name, so they
 * must build it alike.
 */
#include "app/core/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/exception/diagnostic_information.hpp>

#include "app/core/preferences.h"
#include "app/core/run_on.h"
#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/namedpipe.h"
#include "ostrel/string.h"
#include "platform/namedpipe.h"
#include "platform/unicode.h"
#include "platform/winerror.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

// sizeof counts the closing zero, so the code uses sizeof kMarker - 1, which is 8, as the marker's
// length.
const char kMarker[] = "ACTIVATE";
// A second start's switches; more is refused by the read.
const size_t kMessageLimit = 65536;
// How long a second start tries to reach the first (which may be starting its pipe still), and
// how long it waits for its message to be taken.
const int kConnectTryMs = 3000;
const int kSendTimeoutMs = 2000;
// How long a self-restart waits for the crashed instance to let go of the lock.
const int kSelfRestartWaitMs = 5000;

std::u16string pipeNameOf(const std::u16string &name)
{
    return u"\\\\.\\pipe\\" + name;
}

// Looks up the effective user, the same id handOver() compares with its peer, and gives an empty
// text when there is no entry.
std::string loginName()
{
    passwd entry;
    passwd *found = nullptr;
    char buffer[16384];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return std::string();
}

// Adds "-" and the part, or nothing at all when it is empty, not convertible or over 63 bytes. The
// limit counts UTF-8 bytes, not characters: "anna" adds "-anna", a 64-byte name adds nothing.
void appendPart(std::u16string &out, const std::string &utf8)
{
    std::u16string part;
    if (utf8.empty() || utf8.size() > 63 || !platform::utf8ToUtf16(utf8.data(), utf8.size(), part))
        return;
    out += u'-';
    out += part;
}

// Hands the switches to the running instance; false when it could not be reached.
bool handOver(const std::string &socketPath, const std::vector<std::string> &switches)
{
    // A zero byte goes before each switch, so empty switches survive: "-a" and "-b" give ACTIVATE,
    // 0, -a, 0, -b, 14 bytes in all.
    std::string message(kMarker);
    for (const std::string &s : switches) {
        message += '\0';
        message += s;
    }
    if (message.size() > kMessageLimit) {
        OSTREL_LOG_WARNING(g_log) << "Command line too long to hand to the running instance";
        // Only the marker is left, so the running instance is still activated, but with no
        // switches.
        message.resize(sizeof kMarker - 1);
    }
    sockaddr_un address;
    if (!platform::fillSocketAddress(socketPath, address))
        return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTryMs);
    for (;;) {
        // Each try takes a fresh socket. SOCK_SEQPACKET keeps message boundaries, so the single
        // send below arrives as one message and needs no length field.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        timeval timeout = {kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            // The switches may hold a password: they go only to a process of this user.
            ucred peer;
            socklen_t length = sizeof peer;
            bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                      peer.uid == ::geteuid() &&
                      ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(message.size());
            ::close(fd);
            // Once connected there is no second try: a peer of another user or an incomplete send
            // counts as not reached.
            return ok;
        }
        // Saved at once, because close() may change errno.
        const int error = errno;
        ::close(fd);
        // These three errors can pass while the first instance starts up or is busy: no socket
        // file yet, nobody listening on it, or a full queue. Other errors end the attempt
        // immediately. The deadline is checked after connecting, so at least one try is made.
        if ((error != ENOENT && error != ECONNREFUSED && error != EAGAIN) ||
            std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

std::u16string makeSingleInstanceEventName(const std::u16string &appName)
{
    std::u16string out = appName;
    for (char16_t &c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    out += u"-AA5B54C0-14E9-4D8E-99B6-1B6C52EA4D56";
    appendPart(out, loginName());
    const char *domain = std::getenv("USERDOMAIN");
    appendPart(out, domain ? domain : "");
    return out;
}

SingleInstance::ptr acquireSingleInstance(const std::u16string &name, bool selfRestart,
                                          const std::vector<std::string> &switches,
                                          SingleInstanceFailure *failure)
{
    // The lock cannot be made: no other instance is known to run, and the caller must not say
    // that one does.
    auto cannotMake = [failure](const std::string &path, const std::string &error) {
        OSTREL_LOG_ERROR(g_log) << "Cannot make the single-instance lock " << path << ": " << error;
        if (failure) {
            failure->path = path;
            failure->error = error;
        }
        return SingleInstance::ptr();
    };
    std::string socketPath;
    platform::DWORD error;
    if (!platform::namedPipePath(pipeNameOf(name).c_str(), socketPath, error)) {
        if (error == platform::ERROR_FILENAME_EXCED_RANGE)
            return cannotMake(socketPath, platform::socketPathTooLong(socketPath));
        const char *text = platform::errorMessage(error);
        return cannotMake(socketPath.empty() ? "for " + Ostrel::toUtf8(name) : socketPath,
                          std::string(text ? text : "Failed.") + " (error " +
                              std::to_string(error) + ")");
    }
    // The lock has a file of its own beside the socket, as a socket file cannot be opened with
    // open(). The kernel drops the lock when the descriptor closes, even after a crash, so a
    // leftover file does not block the next start. O_CLOEXEC keeps programs started from here from
    // inheriting the lock.
    const std::string lockPath = socketPath + ".instance";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return cannotMake(lockPath, std::strerror(errno));
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSelfRestartWaitMs);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            const int lockError = errno;
            ::close(fd);
            return cannotMake(lockPath, std::strerror(lockError));
        }
        if (!selfRestart) {
            ::close(fd);
            // Null is returned whether or not the message got through, and failure is left
            // untouched, which tells the caller that another instance runs.
            if (!handOver(socketPath, switches)) {
                OSTREL_LOG_WARNING(g_log) << "The running instance could not be reached";
            }
            return SingleInstance::ptr();
        }
        if (std::chrono::steady_clock::now() >= until) {
            // The crashed instance is still going down: this one runs all the same, and takes
            // the lock when it is free (see serve).
            OSTREL_LOG_WARNING(g_log) << "Self-restart runs while the old instance holds the lock";
            // The descriptor stays open without the lock, because serve() needs it to try again.
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The constructor is private, so make_shared cannot be used here.
    return SingleInstance::ptr(new SingleInstance(name, fd));
}

SingleInstance::SingleInstance(const std::u16string &name, int lockFd)
    : m_name(name), m_lockFd(lockFd), m_released(false)
{}

SingleInstance::~SingleInstance()
{
    // Does nothing after an explicit release(); otherwise it covers an instance that never served
    // or whose serve() gave up.
    release();
}

void SingleInstance::waitForActivation(const boost::shared_ptr<Ostrel::IOManager> &ioManager,
                                       const ActivationHandler &handler)
{
    // Both members are set before scheduling, since serve() reads them, possibly on another
    // thread. shared_from_this() needs the object to be owned by a shared pointer already.
    m_ioManager = ioManager;
    m_handler = handler;
    m_ioManager->schedule(std::bind(&SingleInstance::serve, shared_from_this()));
}

void SingleInstance::serve()
{
    boost::shared_ptr<Ostrel::NamedPipeStream> pipe;
    // A self-restart may find the crashed instance's pipe still there: it tries again for a while.
    for (int attempt = 0; !pipe; ++attempt) {
        if (m_released)
            return;
        try {
            boost::shared_ptr<Ostrel::NamedPipeStream> p(new Ostrel::NamedPipeStream());
            p->init(pipeNameOf(m_name), Ostrel::NamedPipeStream::READWRITE,
                    platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
                    m_ioManager.get());
            pipe = p;
        } catch (...) {
            // Attempts count from 0, so the 51st failure ends serving. The lock stays held, but
            // later starts then find nobody to take their switches.
            if (attempt >= 50) {
                OSTREL_LOG_ERROR(g_log) << "Cannot serve activations: "
                                        << boost::current_exception_diagnostic_information();
                return;
            }
            Ostrel::sleep(*m_ioManager, 100000);
        }
    }
    // From here on release() can reach the pipe and cancel a waiting accept.
    m_pipe = pipe;
    {
        // release() closes the lock on its own thread: never take a descriptor it has closed.
        std::lock_guard<std::mutex> guard(m_lockFdMutex);
        // After a normal start the lock is already held through this descriptor, and asking again
        // changes nothing.
        if (m_lockFd >= 0)
            ::flock(m_lockFd, LOCK_EX | LOCK_NB);  // a self-restart takes the lock once it is free
    }
    std::vector<char> buffer(kMessageLimit);
    for (;;) {
        try {
            pipe->accept();
            const size_t got = pipe->read(buffer.data(), buffer.size());
            std::string message(buffer.data(), got);
            // A message shorter than the marker, even an empty one, compares unequal and is
            // ignored.
            if (message.compare(0, sizeof kMarker - 1, kMarker) == 0) {
                std::vector<std::string> switches;
                size_t at = sizeof kMarker - 1;
                // Here `at` stands on the zero byte before a switch. For ACTIVATE, 0, -a, 0, -b it
                // goes from 8 to 11 to 14, taking the two bytes at 9 and then at 12. A bare marker
                // gives an empty list.
                while (at < message.size()) {
                    size_t end = message.find('\0', at + 1);
                    if (end == std::string::npos)
                        end = message.size();
                    switches.push_back(message.substr(at + 1, end - at - 1));
                    at = end;
                }
                OSTREL_LOG_VERBOSE(g_log) << "Activated by another start";
                if (m_handler)
                    m_handler(switches);
            } else {
                OSTREL_LOG_WARNING(g_log) << "Ignoring a malformed activation";
            }
        } catch (const Ostrel::OperationAbortedException &) {
            // A cancelled accept arrives here and is the normal end of serving.
            return;
        } catch (...) {
            // Exceptions from the handler land here too, so one failed activation is logged and
            // the loop goes on.
            if (m_released)
                return;
            OSTREL_LOG_WARNING(g_log) << "Activation failed: "
                                      << boost::current_exception_diagnostic_information();
        }
        if (m_released)
            return;
        // Reached after failures as well, so that the same pipe can accept the next client.
        platform::DisconnectNamedPipe(pipe->handle());
    }
}

void SingleInstance::release()
{
    if (m_released)
        return;
    // Set before the pipe is closed, so that serve() takes the resulting error as its signal to
    // end and does not accept again.
    m_released = true;
    if (m_ioManager) {
        // Waits until the pipe is closed on the I/O manager, so capturing `this` is enough.
        runOnScheduler(*m_ioManager, [this] {
            if (m_pipe) {
                m_pipe->cancelAccept();
                m_pipe->close();
            }
        });
    }
    // The instance's process id (written by the start-up once the instance was had) goes.
    Preferences key;
    // Removed while the lock is still held, so the next start to gain the lock writes its own pid
    // after this deletion.
    if (key.open(std::u16string(), false))
        key.deleteValue(u"pid");
    std::lock_guard<std::mutex> guard(m_lockFdMutex);
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        // Tells serve() that the descriptor is gone; its number may soon belong to another file.
        m_lockFd = -1;
    }
}
