#pragma once
// Files by path, in place of the Windows file calls the streams are written against. Paths are
// UTF-16 here (the wide calls' form) and become UTF-8 POSIX paths; the separator is "/".
//
//   CreateFileW      open(2) with the access and disposition mapped:
//                      GENERIC_READ -> O_RDONLY, GENERIC_WRITE -> O_WRONLY, both -> O_RDWR,
//                      FILE_APPEND_DATA without GENERIC_WRITE -> O_WRONLY | O_APPEND;
//                      CREATE_NEW -> O_CREAT | O_EXCL, CREATE_ALWAYS -> O_CREAT | O_TRUNC,
//                      OPEN_EXISTING -> no flag, OPEN_ALWAYS -> O_CREAT,
//                      TRUNCATE_EXISTING -> O_TRUNC (needs GENERIC_WRITE).
//                    New files get mode 0666 less the umask. The share mode is accepted and not
//                    enforced (Linux has no mandatory sharing). FILE_FLAG_DELETE_ON_CLOSE unlinks
//                    the path when the handle is closed, provided the path still names the
//                    file that was opened. FILE_FLAG_OVERLAPPED changes nothing here: regular
//                    files complete at once (platform/iocp.h). A directory fails with
//                    ERROR_ACCESS_DENIED, unless FILE_FLAG_BACKUP_SEMANTICS is given: then the
//                    handle is a directory handle for ReadDirectoryChangesW (platform/dirwatch.h). The handle is a File handle for regular files and
//                    block devices, a Pipe handle for FIFOs, terminals and other devices.
//   SetFilePointerEx, GetFileSizeEx, SetEndOfFile, FlushFileBuffers
//                    lseek, fstat, ftruncate at the file pointer, fsync. FlushFileBuffers on a
//                    pipe, socket or terminal succeeds without doing anything: nothing is held
//                    back on this side (a peer still reads what was sent before a close).
//   GetConsoleScreenBufferInfo
//                    the terminal's size (TIOCGWINSZ) as the screen buffer's size; a handle that
//                    is not a terminal fails with ERROR_INVALID_HANDLE.
//   GetTempPathW     a folder of the user's own for temporary files: "$TMPDIR/kivosync-<uid>/"
//                    (TMPDIR defaulting to /tmp), created with mode 0700 when missing; refused
//                    (ERROR_ACCESS_DENIED) when it exists but is not a directory of this user
//                    that nobody else may use.
//   GetTempFileNameW creates a new empty file (mode 0600) named directory, "/" when the
//                    directory text lacks it, up to three characters of the prefix, eight
//                    hexadecimal digits and ".tmp"; returns the name. unique must be 0.
//   CreateTempFileW  the same file made and opened for reading and writing in one step (no
//                    second open by name): returns its handle, as CreateFileW would with
//                    flagsAndAttributes, and writes its name to tempFileName (MAX_PATH wide).
//   CreateDirectoryW mkdir with mode 0700 (only the user; these folders hold temporary files).
//   GetFileAttributesW  INVALID_FILE_ATTRIBUTES with the last error when the path does not exist;
//                    otherwise FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL.
// Failures return FALSE, INVALID_HANDLE_VALUE, 0 or INVALID_FILE_ATTRIBUTES with the last error
// set to the Windows code of errno (ENOENT -> ERROR_FILE_NOT_FOUND, EEXIST -> ERROR_FILE_EXISTS,
// ...). Text that is not valid UTF-16 fails with ERROR_NO_UNICODE_TRANSLATION.
#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace platform {

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_APPEND_DATA = 0x4u;
constexpr DWORD SYNCHRONIZE = 0x100000u;

constexpr DWORD FILE_SHARE_READ = 0x1u;
constexpr DWORD FILE_SHARE_WRITE = 0x2u;
constexpr DWORD FILE_SHARE_DELETE = 0x4u;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_LIST_DIRECTORY = 0x1u;

constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;

constexpr DWORD MAX_PATH = 260;

struct COORD
{
    short X;
    short Y;
};

struct CONSOLE_SCREEN_BUFFER_INFO
{
    COORD dwSize;
};

HANDLE CreateFileW(const char16_t *fileName, DWORD desiredAccess, DWORD shareMode,
                   void *securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile);
BOOL SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t *newPosition,
                      DWORD moveMethod);
BOOL GetFileSizeEx(HANDLE file, std::int64_t *size);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO *info);

// Writes the folder (ending in "/") and its zero into buffer when it fits; returns its length in
// code units without the zero, or the size needed (zero included) when it does not fit, or 0.
DWORD GetTempPathW(DWORD bufferLength, char16_t *buffer);
// tempFileName must hold MAX_PATH code units. Returns the handle, or INVALID_HANDLE_VALUE with
// the last error (and no file left behind).
HANDLE CreateTempFileW(const char16_t *pathName, const char16_t *prefixString,
                       DWORD flagsAndAttributes, char16_t *tempFileName);
// tempFileName must hold MAX_PATH code units. Returns 1, or 0 with the last error.
unsigned GetTempFileNameW(const char16_t *pathName, const char16_t *prefixString, unsigned unique,
                          char16_t *tempFileName);
BOOL CreateDirectoryW(const char16_t *pathName, void *securityAttributes);
DWORD GetFileAttributesW(const char16_t *fileName);

namespace detail {
// Strict conversions for the wide calls of this layer; false on invalid text.
bool utf16ToUtf8(const char16_t *text, std::string &out);
bool utf8ToUtf16(const std::string &text, std::u16string &out);
// Makes a folder of this user that nobody else may use (mode 0700), or checks an existing one:
// a real directory (not a link), owned by this user, with no access for others (fixed to 0700
// when it is ours). Returns the Windows error, 0 on success.
DWORD ensurePrivateDirectory(const std::string &path);
}  // namespace detail

}  // namespace platform
