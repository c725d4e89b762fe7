/*
 * Keeps the calling thread's last error code and translates POSIX failures into Windows codes. A
 * failed system call's errno goes through errnoToWin, usually by way of setLastErrorFromErrno,
 * which also stores the result; getaddrinfo results have their own number space and go through
 * eaiToWin. Both translations send unknown failures to a general error, so a failure is not
 * mistaken for success. errorMessage turns a code into fixed English text from a table and does
 * not depend on the stored error.
 */
#include "platform/winerror.h"

#include <cerrno>
#include <netdb.h>

namespace platform {

namespace {
// One slot per thread, starting at 0, so a failure on one thread cannot overwrite the code another
// is about to read. Whatever runs on the same thread shares the slot, so read it before making
// further calls.
thread_local DWORD t_lastError = 0;

// One row of the table. The text is a string literal and lives as long as the program, which is
// why errorMessage can hand out the bare pointer.
struct Message
{
    DWORD code;
    const char *text;
};

// Searched from the top by errorMessage, so the order of rows does not matter as long as codes are
// unique; if two rows shared a code, the first would win. Some failures appear twice, as an ERROR_
// and a WSAE code with different wording, because callers may hold either.
const Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has locked "
                           "a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_NETNAME_DELETED, "The specified network name is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_OPEN_FAILED, "The system cannot open the device or file specified."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_ABANDONED_WAIT_0, "The I/O completion port was closed while the wait was in progress."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit "
                              "or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_REGISTRY_CORRUPT,
     "The structure of one of the files containing registry data is corrupt, or the system's "
     "memory image of the file is corrupt, or the file could not be recovered because the "
     "alternate copy or log was absent or corrupt."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_NOTIFY_ENUM_DIR,
     "A notify change request is being completed and the information is not being returned in "
     "the caller's buffer. The caller now needs to enumerate the files to find the changes."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
    {ERROR_ADDRESS_ALREADY_ASSOCIATED,
     "The network transport endpoint already has an address associated with it."},
    {ERROR_NETWORK_UNREACHABLE, "The network location cannot be reached."},
    {ERROR_HOST_UNREACHABLE, "The remote system is not reachable by the transport."},
    {ERROR_CONNECTION_ABORTED, "The network connection was aborted by the local system."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {WSAEBADF, "The file handle supplied is not valid."},
    {WSAEACCES,
     "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer "
                "argument in a call."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, "A blocking operation is currently executing."},
    {WSAEALREADY, "An operation was attempted on a non-blocking socket that already had an "
                  "operation in progress."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket."},
    {WSAEMSGSIZE, "A message sent on a datagram socket was larger than the internal message buffer "
                  "or some other network limit, or the buffer used to receive a datagram into was "
                  "smaller than the datagram itself."},
    {WSAEPROTOTYPE, "A protocol was specified in the socket function call that does not support "
                    "the semantics of the socket type requested."},
    {WSAENOPROTOOPT, "An unknown, invalid, or unsupported option or level was specified in a "
                     "getsockopt or setsockopt call."},
    {WSAEPROTONOSUPPORT, "The requested protocol has not been configured into the system, or no "
                         "implementation for it exists."},
    {WSAESOCKTNOSUPPORT,
     "The support for the specified socket type does not exist in this address family."},
    {WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced."},
    {WSAEPFNOSUPPORT, "The protocol family has not been configured into the system or no "
                      "implementation for it exists."},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is "
                    "normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAENETRESET, "The connection has been broken due to keep-alive activity detecting a failure "
                   "while the operation was in progress."},
    {WSAECONNABORTED,
     "An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS, "An operation on a socket could not be performed because the system lacked "
                 "sufficient buffer space or because a queue was full."},
    {WSAEISCONN, "A connect request was made on an already connected socket."},
    {WSAENOTCONN,
     "A request to send or receive data was disallowed because the socket is not connected and "
     "(when sending on a datagram socket using a sendto call) no address was supplied."},
    {WSAESHUTDOWN, "A request to send or receive data was disallowed because the socket had "
                   "already been shut down in that direction with a previous shutdown call."},
    {WSAETIMEDOUT, "A connection attempt failed because the connected party did not properly "
                   "respond after a period of time, or established connection failed because "
                   "connected host has failed to respond."},
    {WSAECONNREFUSED,
     "No connection could be made because the target machine actively refused it."},
    {WSAELOOP, "Cannot translate name."},
    {WSAENAMETOOLONG, "Name component or name was too long."},
    {WSAEHOSTDOWN, "A socket operation failed because the destination host was down."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
    {WSATYPE_NOT_FOUND, "The specified class was not found."},
    {WSAHOST_NOT_FOUND, "No such host is known."},
    {WSATRY_AGAIN, "This is usually a temporary error during hostname resolution and means that "
                   "the local server did not receive a response from an authoritative server."},
    {WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found."},
    // The proxy calls (winhttp.h).
    {12005, "The URL is invalid."},
    {12006, "The URL does not use a recognized protocol."},
    {12166, "An error occurred executing the proxy script."},
    {12167, "The proxy script could not be downloaded."},
    {12180, "No proxy script was found by automatic discovery."},
};
}  // namespace

// Maps many errno values onto fewer Windows codes, so the result cannot be turned back into an
// errno. File and socket errors share this one function, and where a number could mean either, the
// case below settles on one family whatever kind of descriptor failed.
DWORD errnoToWin(int err)
{
    switch (err) {
    // Zero passes through as success, so a result can be translated without testing it first.
    case 0:
        return ERROR_SUCCESS;
    // POSIX reports ENOENT both for a missing file and for a missing directory on the way to it,
    // so a caller cannot tell the two apart from this code.
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    // ENOTDIR means that a part of the path used as a directory is something else, so here the
    // path is at fault and not the last name.
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    // The limit of the process and the limit of the whole system give the same code.
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    // Sockets get this code too, not WSAEACCES, so socket callers must test for
    // ERROR_ACCESS_DENIED.
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    // Likewise ERROR_INVALID_HANDLE and not WSAEBADF, even when the descriptor was meant to be a
    // socket.
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    // Comes from a rename or hard link across file systems; a caller can take this code as the cue
    // to copy and delete instead.
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    // The descriptor has no position to move, as with a pipe, FIFO or socket.
    case ESPIPE:
        return ERROR_SEEK;
    // Shares its code with the default case, so ERROR_GEN_FAILURE does not prove that a device
    // failed.
    case EIO:
        return ERROR_GEN_FAILURE;
    // ETXTBSY arises when a program file that is being executed is opened for writing, which is
    // close to a Windows sharing conflict.
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EDEADLK:
        return ERROR_LOCK_VIOLATION;
    // Callers must compare with ERROR_ALREADY_EXISTS; ERROR_FILE_EXISTS has a message in the table
    // but is not produced here.
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    // Gives the general code and not WSAEINVAL, unlike EAI_BADFLAGS in eaiToWin.
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    // A used-up quota looks like a full disk, although other users may still be able to write.
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOSYS:
        return ERROR_CALL_NOT_IMPLEMENTED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    // The operation needed something other than a directory. The message for this code speaks of
    // an invalid directory name, so the text alone can mislead when reading a log.
    case EISDIR:
        return ERROR_DIRECTORY;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    // Lets an operation that was cancelled be told apart from one that failed by itself.
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case EILSEQ:
        return ERROR_NO_UNICODE_TRANSLATION;
    // From here on mostly socket errors, which keep their WSAE codes. A timeout becomes
    // WSAETIMEDOUT, so a test for ERROR_TIMEOUT or ERROR_WAIT_TIMEOUT does not match it.
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case EINTR:
        return WSAEINTR;
    case EFAULT:
        return WSAEFAULT;
    // On Linux EWOULDBLOCK is the same number, so this covers both; a second label for it would
    // not compile. The code can also come from calls that have nothing to do with sockets, such as
    // a pthread_create that ran out of resources.
    case EAGAIN:
        return WSAEWOULDBLOCK;
    // The normal answer of a non-blocking connect that is still under way, so callers should not
    // treat this code as a final failure.
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    // Linux gives ENOTSUP the same value, so an unsupported file operation also ends up with this
    // socket code and not ERROR_NOT_SUPPORTED.
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
        return WSAECONNRESET;
    case ENOBUFS:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    // The WSAE form is chosen here too; ERROR_CONNECTION_REFUSED is a different code and would not
    // compare equal.
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    // Unlisted values, negative ones included, still give an error. Passing the number through
    // instead would let it be read as some unrelated Windows code.
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Takes the return value of getaddrinfo or getnameinfo, not errno. The EAI numbers overlap in
// meaning but not in value with errno, so passing one to errnoToWin would lose the reason.
DWORD eaiToWin(int eai)
{
    switch (eai) {
    case 0:
        return ERROR_SUCCESS;
    // Kept apart from EAI_FAIL because a later attempt may succeed, while WSANO_RECOVERY tells the
    // caller that retrying is pointless.
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_BADFLAGS:
        return WSAEINVAL;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    // The name is not known, whereas the two optional cases below mean that the name exists but
    // has no address of the wanted kind.
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    // These two constants are extensions that some C libraries leave out or hide, hence the tests
    // around them. Without them such a result reaches the default case.
    case EAI_NODATA:
        return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
#endif
    case EAI_SERVICE:
        return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
        return WSAESOCKTNOSUPPORT;
    // The resolver leaves the real reason in errno, so this function has to be called straight
    // after the failed lookup, before anything else can change errno.
    case EAI_SYSTEM:
        return errnoToWin(errno);
    default:
        return WSANO_RECOVERY;
    }
}

// Walks the table row by row, which is cheap enough for error reporting. The text must not be
// freed or changed.
const char *errorMessage(DWORD code)
{
    for (const Message &m : kMessages)
        if (m.code == code)
            return m.text;
    // A code without a row gives null and not a general text, so callers need a fallback: 12005
    // finds its row, 12007 ends here.
    return nullptr;
}

// Reading does not clear the code. Several calls leave it alone when they succeed, SetEvent among
// them, so it says something only after a call that reported failure.
DWORD GetLastError()
{
    return t_lastError;
}
void SetLastError(DWORD code)
{
    t_lastError = code;
}

// Takes the error as an argument because some calls return it and leave errno alone: CreateThread
// passes the result of pthread_create this way. It returns the stored code so that a caller can
// also hand it on directly.
DWORD setLastErrorFromErrno(int err)
{
    DWORD code = errnoToWin(err);
    t_lastError = code;
    return code;
}

}  // namespace platform
