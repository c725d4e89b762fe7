#include "platform/namedpipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/io_object.h"

namespace platform {

namespace {

const char16_t kPrefix[] = u"\\\\.\\pipe\\";

BOOL fail(DWORD error)
{
    SetLastError(error);
    return 0;
}

// The pipes' folder; made when missing and make is set, else ERROR_PATH_NOT_FOUND. A folder that is
// there must be the user's own.
std::string runtimeFolder(DWORD &error, bool make)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (runtime && runtime[0] == '/') {
        folder = std::string(runtime) + "/kivosync";
    } else {
        const char *tmp = std::getenv("TMPDIR");
        folder = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kivosync-run-" +
                 std::to_string(::geteuid());
    }
    if (make) {
        error = detail::ensurePrivateDirectory(folder);
        return folder;
    }
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : errnoToWin(errno);
    else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        error = ERROR_ACCESS_DENIED;
    else
        error = ERROR_SUCCESS;
    return folder;
}

// The instance: a Pipe handle whose descriptor is the listening socket while it waits and the
// client's connection while one is connected (the descriptor number stays the same).
class PipeObject : public detail::IoObject
{
public:
    PipeObject(int fd, const std::string &path, int lockFd, int socketType)
        : IoObject(fd, FdKind::Pipe), path(path), lockFd(lockFd), socketType(socketType)
    {}

    void onClose() override
    {
        IoObject::onClose();
        ::unlink(path.c_str());
        ::unlink((path + ".lock").c_str());
        // The lock goes last: a new instance may take the name only once the files are gone.
        ::close(lockFd);
    }

    const std::string path;
    const int lockFd;
    const int socketType;
    std::atomic<bool> connected{false};
    std::atomic<DWORD> refused{0};
};

std::shared_ptr<PipeObject> lookupPipe(HANDLE handle)
{
    std::shared_ptr<detail::IoObject> io = detail::lookupIo(handle);
    std::shared_ptr<PipeObject> pipe = std::dynamic_pointer_cast<PipeObject>(io);
    if (!pipe)
        SetLastError(ERROR_INVALID_HANDLE);
    return pipe;
}

// A new listening socket on the path (replacing whatever file is there); -1 with the error.
int listenOn(const std::string &path, int socketType, DWORD &error)
{
    sockaddr_un address;
    if (!fillSocketAddress(path, address)) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    int fd = ::socket(AF_UNIX, socketType | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errnoToWin(errno);
        return -1;
    }
    ::unlink(path.c_str());
    // The socket file is made 0600 right after it appears; until then the 0700 folder keeps others
    // out. The umask is left alone: changing it for a moment would give the files that other
    // threads create meanwhile the wrong mode.
    if (::bind(fd, (sockaddr *)&address, sizeof address) < 0 || ::chmod(path.c_str(), 0600) < 0 ||
        ::listen(fd, 16) < 0) {
        error = errnoToWin(errno);
        ::close(fd);
        return -1;
    }
    error = ERROR_SUCCESS;
    return fd;
}

// Takes one waiting client of this user; 1 taken, 0 none waiting, -1 failure (error set).
int takeClient(PipeObject &pipe, DWORD &error)
{
    for (;;) {
        int client = ::accept4(pipe.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            error = errnoToWin(errno);
            return -1;
        }
        ucred peer;
        socklen_t length = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) < 0 ||
            peer.uid != ::geteuid()) {
            // Another user's process: the pipe is the user's own, so it is turned away.
            ::close(client);
            pipe.refused.fetch_add(1);
            continue;
        }
        error = pipe.takeAccepted(client);
        if (error != ERROR_SUCCESS)
            return -1;
        pipe.connected = true;
        return 1;
    }
}

bool pipePath(const char16_t *name, std::string &path, DWORD &error, bool makeFolder)
{
    size_t prefixLength = sizeof kPrefix / sizeof kPrefix[0] - 1;
    std::u16string text = name ? name : u"";
    bool prefixed = text.size() > prefixLength;
    for (size_t i = 0; prefixed && i < prefixLength; ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z')
            c = c - u'A' + u'a';
        if (c != kPrefix[i])
            prefixed = false;
    }
    std::string leaf;
    if (!prefixed || !detail::utf16ToUtf8(text.c_str() + prefixLength, leaf) || leaf == "." ||
        leaf == ".." || leaf.find_first_of("/\\") != std::string::npos) {
        error = ERROR_INVALID_NAME;
        return false;
    }
    std::string folder = runtimeFolder(error, makeFolder);
    if (error != ERROR_SUCCESS) {
        path = folder;  // the folder that could not be had, for the caller's message
        return false;
    }
    path = folder + "/" + leaf;
    // Only the socket needs the room of a socket address: the ".lock" file beside it is opened
    // as any file is.
    if (path.size() > kMaxSocketPathLength) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    error = ERROR_SUCCESS;
    return true;
}

}  // namespace

bool fillSocketAddress(const std::string &path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    // An empty path would be an unnamed (abstract) address, and a NUL inside would cut it short.
    if (path.empty() || path.size() > kMaxSocketPathLength || path.find('\0') != std::string::npos)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string socketPathTooLong(const std::string &path)
{
    return "the socket path " + path + " has " + std::to_string(path.size()) +
           " bytes, more than the " + std::to_string(kMaxSocketPathLength) +
           " a Unix socket address holds";
}

bool namedPipePath(const char16_t *name, std::string &path, DWORD &error)
{
    return pipePath(name, path, error, true);
}

bool existingNamedPipePath(const char16_t *name, std::string &path, DWORD &error)
{
    return pipePath(name, path, error, false);
}

HANDLE CreateNamedPipeW(const char16_t *name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        void *securityAttributes)
{
    (void)maxInstances;
    (void)outBufferSize;
    (void)inBufferSize;
    (void)defaultTimeOut;
    (void)securityAttributes;
    if ((openMode & PIPE_ACCESS_DUPLEX) != PIPE_ACCESS_DUPLEX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    DWORD error;
    if (!namedPipePath(name, path, error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        setLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) < 0) {
        int err = errno;
        ::close(lockFd);
        SetLastError(err == EWOULDBLOCK ? ERROR_PIPE_BUSY : errnoToWin(err));
        return INVALID_HANDLE_VALUE;
    }
    int socketType = (pipeMode & PIPE_TYPE_MESSAGE) ? SOCK_SEQPACKET : SOCK_STREAM;
    int fd = listenOn(path, socketType, error);
    if (fd < 0) {
        ::close(lockFd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<PipeObject>(fd, path, lockFd, socketType);
    HANDLE handle = detail::insertHandle(object);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;  // the object closes the socket; the lock stays with the process
    object->setHandle(handle);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL ConnectNamedPipe(HANDLE handle, OVERLAPPED *overlapped)
{
    std::shared_ptr<PipeObject> pipe = lookupPipe(handle);
    if (!pipe)
        return 0;
    bool waited = false;
    for (;;) {
        if (pipe->connected)
            return fail(ERROR_PIPE_CONNECTED);
        DWORD error = ERROR_SUCCESS;
        int taken = takeClient(*pipe, error);
        if (taken < 0)
            return fail(error);
        if (taken > 0) {
            if (!waited)
                return fail(ERROR_PIPE_CONNECTED);
            // A blocking wait that ended with a client, as on Windows.
            SetLastError(ERROR_SUCCESS);
            return 1;
        }
        if (overlapped) {
            // Wait for a client as a zero-length read waits for data: through the port.
            DWORD ignored = 0;
            return ReadFile(handle, nullptr, 0, &ignored, overlapped);
        }
        pollfd p;
        p.fd = pipe->fd();
        p.events = POLLIN;
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return fail(errnoToWin(errno));
        waited = true;
    }
}

BOOL DisconnectNamedPipe(HANDLE handle)
{
    std::shared_ptr<PipeObject> pipe = lookupPipe(handle);
    if (!pipe)
        return 0;
    if (!pipe->connected) {
        SetLastError(ERROR_SUCCESS);
        return 1;
    }
    CancelIoEx(handle, nullptr);
    DWORD error;
    int listener = listenOn(pipe->path, pipe->socketType, error);
    if (listener < 0) {
        // The client goes in any case; the instance cannot take another one.
        ::shutdown(pipe->fd(), SHUT_RDWR);
        pipe->connected = false;
        return fail(error);
    }
    error = pipe->takeAccepted(listener);
    pipe->connected = false;
    if (error != ERROR_SUCCESS)
        return fail(error);
    SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL PeekNamedPipe(HANDLE handle, void *buffer, DWORD bufferSize, DWORD *bytesRead,
                   DWORD *totalBytesAvail, DWORD *bytesLeftThisMessage)
{
    std::shared_ptr<PipeObject> pipe = lookupPipe(handle);
    if (!pipe)
        return 0;
    if (!pipe->connected)
        return fail(ERROR_PIPE_NOT_CONNECTED);
    char scratch;
    void *target = buffer && bufferSize ? buffer : &scratch;
    size_t length = buffer && bufferSize ? bufferSize : 0;
    ssize_t n;
    do {
        n = ::recv(pipe->fd(), target, length, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return fail(errnoToWin(errno));
    DWORD available = n < 0 ? 0 : (DWORD)n;
    if (bytesRead)
        *bytesRead = available < length ? available : (DWORD)length;
    if (totalBytesAvail)
        *totalBytesAvail = available;
    if (bytesLeftThisMessage)
        *bytesLeftThisMessage = pipe->socketType == SOCK_SEQPACKET ? available : 0;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

DWORD takeRefusedPipeClients(HANDLE handle)
{
    std::shared_ptr<PipeObject> pipe = lookupPipe(handle);
    return pipe ? pipe->refused.exchange(0) : 0;
}

}  // namespace platform
