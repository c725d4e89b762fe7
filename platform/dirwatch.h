#pragma once
// Directory-change notification over a whole subtree (ReadDirectoryChangesW) on inotify.
//
// Opening
//   CreateFileW(path, FILE_LIST_DIRECTORY, ..., OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ...)
//   on a directory gives a directory handle (a missing path fails with ERROR_FILE_NOT_FOUND or
//   ERROR_PATH_NOT_FOUND, an unreadable one with ERROR_ACCESS_DENIED). No descriptor of the
//   directory is kept open, so the handle never keeps a file system from being unmounted.
//   The handle is bound to a completion port like any other (CreateIoCompletionPort) and closed
//   with CloseHandle.
//
// Reading
//   Watching starts when the handle is opened (one inotify watch per directory of the tree), so
//   nothing is missed between the opening and the first read; the first ReadDirectoryChangesW
//   call sets the subtree flag and the filter (later calls keep those). Changes that happen
//   between two calls are kept and handed to the next one, as many whole records as fit the
//   buffer; the rest wait for the call after. With an OVERLAPPED on a bound handle the call returns TRUE
//   when records were ready (a packet follows), FALSE with ERROR_IO_PENDING when it parks (the
//   packet comes with the next change), or FALSE with an error (no packet). A parked read ends
//   through CancelIoEx or CloseHandle with ERROR_OPERATION_ABORTED, exactly once; CancelIoEx of a
//   read that has already completed fails with ERROR_NOT_FOUND. Without an OVERLAPPED the call
//   blocks until there is something to report.
//
//   The buffer receives FILE_NOTIFY_INFORMATION records (DWORD aligned, names in UTF-16, relative
//   to the watched directory, "/" between the parts, no terminating zero); the byte count is the
//   end of the last record.
//
// What maps to what
//   IN_CREATE                         FILE_ACTION_ADDED. A new directory is watched (with all
//                                     directories below it) before its record is handed out,
//                                     and is read at once: every entry already in it gets an
//                                     ADDED record of its own after the directory's.
//   IN_DELETE                         FILE_ACTION_REMOVED.
//   IN_MODIFY, IN_ATTRIB              FILE_ACTION_MODIFIED (IN_ATTRIB only when the filter asks
//                                     for last-write times or attributes).
//   IN_MOVED_FROM + IN_MOVED_TO       matched by cookie: RENAMED_OLD_NAME then RENAMED_NEW_NAME
//                                     within one directory, REMOVED then ADDED across directories
//                                     (as Windows reports moves). A directory moved inside the
//                                     tree keeps its watches, and the names of everything below it
//                                     follow it at once.
//   IN_MOVED_FROM alone               moved out of the tree: REMOVED; the watches below go.
//                                     (A move-from waits a few milliseconds for its pair.)
//   IN_MOVED_TO alone                 moved in: ADDED; the directory and those below are watched.
//   IN_Q_OVERFLOW                     the read completes with ERROR_NOTIFY_ENUM_DIR and no
//                                     records, not even of the changes queued before the
//                                     overflow (each read takes the kernel's whole queue
//                                     before it hands anything out); the watches are laid
//                                     anew over the whole tree, so directories made meanwhile
//                                     are watched.
//   watched directory itself deleted or moved away
//                                     the read completes with ERROR_PATH_NOT_FOUND, and so does
//                                     every later read; nothing under it is reported removed
//                                     (records not yet handed out are dropped).
//   its file system unmounted         the same with ERROR_NOT_READY.
//   out of watches (ENOSPC)           the next read completes with ERROR_NOTIFY_ENUM_DIR, and so
//                                     does a read once every rewatch interval (60 s) while some
//                                     directory is still without a watch; each time the watches
//                                     are tried again. GetDirectoryWatchStatus tells how many
//                                     directories are without one.
//   The filter decides which records are made: FILE_NOTIFY_CHANGE_FILE_NAME for files' and
//   DIR_NAME for directories' creations, removals and moves; SIZE, LAST_WRITE and ATTRIBUTES for
//   MODIFIED.
//
// Safe forms
//   Symbolic links are reported as entries and never followed: no watch and no listing goes
//   through one. FIFOs, sockets and devices are reported as entries and never opened. A name
//   that is not valid UTF-8 cannot be given in UTF-16: no record is made for it (nor for
//   anything below such a directory, which is not watched); GetDirectoryWatchStatus counts them.
#include "platform/file.h"
#include "platform/iocp.h"

#include <string>

namespace platform {

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x1;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x2;
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x4;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x8;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x20;
constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x40;
constexpr DWORD FILE_NOTIFY_CHANGE_SECURITY = 0x100;

constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

struct FILE_NOTIFY_INFORMATION
{
    DWORD NextEntryOffset;  // 0 in the last record
    DWORD Action;
    DWORD FileNameLength;  // in bytes
    char16_t FileName[1];
};

// See the header comment. bytesReturned is set for calls that complete at once. A completion
// routine is not supported (ERROR_INVALID_PARAMETER); so are a null or empty buffer and an
// empty or unknown filter. A buffer not aligned to 4 bytes fails with ERROR_NOACCESS; a handle
// that is not a directory handle with ERROR_INVALID_FUNCTION.
BOOL ReadDirectoryChangesW(HANDLE directory, void *buffer, DWORD bufferLength, BOOL watchSubtree,
                           DWORD notifyFilter, DWORD *bytesReturned, OVERLAPPED *overlapped,
                           void *completionRoutine);

// What a directory handle watches. (Linux only: Windows has no such call.)
struct DIRECTORY_WATCH_STATUS
{
    DWORD WatchedDirectories;  // directories with a watch
    DWORD UnwatchedDirectories;  // directories left without one for want of watches
    DWORD LastWatchError;  // Windows error of the last watch that could not be laid, or 0
    DWORD SkippedNames;  // names not valid UTF-8, skipped since the handle was opened
};
BOOL GetDirectoryWatchStatus(HANDLE directory, DIRECTORY_WATCH_STATUS *status);

namespace detail {
// The directory handle of CreateFileW with FILE_FLAG_BACKUP_SEMANTICS (path: an existing
// directory, UTF-8).
HANDLE openDirectoryWatchHandle(const std::string &path);
}  // namespace detail

namespace testhooks {
// Lets this process hold at most `count` directory watches in all (0: no limit of its own): a
// further watch fails as the kernel fails one beyond max_user_watches (ENOSPC).
void limitDirectoryWatches(unsigned count);
// The time between rewatch tries of a handle that is short of watches (0: the default, 60 s).
void setDirectoryRewatchInterval(unsigned milliseconds);
// Makes a read that finds more than `count` changes waiting since the last one behave as if the
// kernel's queue had overflowed (0: only the kernel's own limit).
void limitDirectoryChangeBacklog(unsigned count);
}  // namespace testhooks

}  // namespace platform
