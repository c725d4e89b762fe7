/*
 * Opens a file by path with CreateFileW and hands the handle to HandleStream, which does the
 * reading, writing and closing. The init overloads that take one path convert it to the encoding
 * they lack and meet in the private init, since the open needs UTF-16 while the log and path()
 * need UTF-8. The access mode is recorded last, so a failed open throws before a handle or an
 * access flag is set.
 */
#include "ostrel/streams/file.h"

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "platform/file.h"

namespace Ostrel {

namespace {
Logger::ptr g_log = Log::lookup("ostrel:streams:file");
}  // namespace

FileStream::FileStream() : m_canRead(false), m_canWrite(false), m_seekAllowed(false) {}

FileStream::FileStream(const std::string &path, AccessFlags access, CreateFlags create,
                       IOManager *ioManager, Scheduler *scheduler)
    : FileStream()
{
    init(path, access, create, ioManager, scheduler);
}

FileStream::~FileStream()
{
    m_path.clear();
}

void FileStream::init(const std::string &path, AccessFlags access, CreateFlags create,
                      IOManager *ioManager, Scheduler *scheduler)
{
    init(path, toUtf16(path), access, create, ioManager, scheduler);
}

void FileStream::init(const std::u16string &path, AccessFlags access, CreateFlags create,
                      IOManager *ioManager, Scheduler *scheduler)
{
    init(toUtf8(path), path, access, create, ioManager, scheduler);
}

void FileStream::init(const std::string &utf8, const std::u16string &wide, AccessFlags access,
                      CreateFlags create, IOManager *ioManager, Scheduler *scheduler)
{
    platform::DWORD desired = 0;
    switch (access) {
    case READ:
        desired = platform::GENERIC_READ;
        break;
    case WRITE:
        desired = platform::GENERIC_WRITE;
        break;
    case READWRITE:
        desired = platform::GENERIC_READ | platform::GENERIC_WRITE;
        break;
    case APPEND:
        desired = platform::FILE_APPEND_DATA | platform::SYNCHRONIZE;
        break;
    }
    platform::DWORD flags = 0;
    if (create & DELETE_ON_CLOSE)
        flags |= platform::FILE_FLAG_DELETE_ON_CLOSE;
    // This must agree with the I/O manager passed on below: HandleStream supplies an OVERLAPPED
    // record exactly when it has a manager.
    if (ioManager)
        flags |= platform::FILE_FLAG_OVERLAPPED;
    // DELETE_ON_CLOSE has become a flag above and is masked out here: OPEN_ALWAYS with
    // DELETE_ON_CLOSE is 0x80000004 and leaves disposition 4.
    platform::DWORD disposition = (unsigned int)create & ~(unsigned int)DELETE_ON_CLOSE;
    platform::HANDLE handle = platform::CreateFileW(
        wide.c_str(), desired,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
        nullptr, disposition, flags, nullptr);
    // Fetched before logging, since calls made while logging could overwrite the thread's last
    // error.
    platform::DWORD error = platform::GetLastError();
    OSTREL_LOG_VERBOSE(g_log) << "CreateFileW(" << utf8 << ", " << desired << ", " << disposition
                              << ", " << flags << "): " << handle << " (" << error_t(error) << ")";
    if (handle == platform::INVALID_HANDLE_VALUE)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateFileW");
    HandleStream::init(handle, ioManager, nullptr, true);
    setAccess(utf8, access);
}

void FileStream::initOpened(platform::HANDLE handle, const std::string &path, AccessFlags access)
{
    HandleStream::init(handle, nullptr, nullptr, true);
    setAccess(path, access);
}

void FileStream::setAccess(const std::string &utf8, AccessFlags access)
{
    // The modes are compared whole, not bit by bit: APPEND is 6 and so also contains WRITE's bit
    // 2.
    m_canRead = access == READ || access == READWRITE;
    m_canWrite = access == WRITE || access == READWRITE || access == APPEND;
    m_seekAllowed = access != APPEND;
    m_path = utf8;
}

}  // namespace Ostrel
