/*
 * Makes a new temporary file and passes its open handle to the file stream base. The constructor
 * chooses a folder, splits the prefix into folder and file name, and lets the platform create the
 * file. Only when that fails and the folder turns out not to exist are the folders created and the
 * attempt repeated, once. A final failure is logged and raised from the constructor.
 */
#include "ostrel/streams/temp.h"

#include <vector>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "platform/file.h"

namespace Ostrel {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:streams");
ConfigVar<std::string>::ptr g_tempDir = Config::lookup<std::string>(
    "ostrel.tempdir", std::string(), "Temporary directory (blank for system default)");

// Creates every folder on the way to dir, then dir itself; false after logging the first failure.
bool createDirectories(const std::u16string &dir)
{
    std::vector<std::u16string> steps;
    // Starting at 1 skips a leading slash, so "/a/b" gives the steps "/a" and "/a/b", parents
    // first.
    for (size_t i = 1; i < dir.size(); ++i) {
        if (dir[i] == u'/')
            steps.push_back(dir.substr(0, i));
    }
    steps.push_back(dir);
    for (const std::u16string &step : steps) {
        if (step.empty())
            continue;
        if (!platform::CreateDirectoryW(step.c_str(), nullptr)) {
            platform::DWORD error = platform::GetLastError();
            // A folder that already exists counts as done, which also covers another process
            // creating it in the meantime.
            if (error != platform::ERROR_ALREADY_EXISTS) {
                OSTREL_LOG_ERROR(g_log) << "Fail to create folder (" << toUtf8(dir)
                                        << "), LastError:" << error_t(error);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

TempStream::TempStream(const std::string &prefix, bool deleteOnClose, IOManager *ioManager,
                       Scheduler *scheduler)
{
    std::u16string dir;
    bool ownDirectory = !prefix.empty() && prefix[0] == '/';
    if (!ownDirectory) {
        dir = toUtf16(g_tempDir->value());
        if (dir.empty()) {
            char16_t buffer[platform::MAX_PATH + 1];
            platform::DWORD n = platform::GetTempPathW(platform::MAX_PATH + 1, buffer);
            // A result of 0 or one above MAX_PATH means the buffer holds no usable path, so the
            // current folder is used.
            if (n > 0 && n <= platform::MAX_PATH)
                dir.assign(buffer, n);
            else
                dir = u".";
        }
    }
    std::u16string name = toUtf16(prefix);
    // With prefix "/var/x/abc", dir starts empty and becomes "/var/x", and name becomes "abc".
    std::u16string::size_type slash = name.rfind(u'/');
    if (slash != std::u16string::npos) {
        dir += name.substr(0, slash);
        name = name.substr(slash + 1);
    }

    // Made and opened in one step: opening it again by name would cost a second open and the
    // checks of a handle that is known to be a new regular file.
    const platform::DWORD flags = deleteOnClose ? platform::FILE_FLAG_DELETE_ON_CLOSE : 0;
    char16_t path[platform::MAX_PATH];
    platform::HANDLE handle = platform::CreateTempFileW(dir.c_str(), name.c_str(), flags, path);
    // The error is saved at once because GetFileAttributesW below can replace the last error.
    platform::DWORD error = handle != platform::INVALID_HANDLE_VALUE ? 0 : platform::GetLastError();
    if (handle == platform::INVALID_HANDLE_VALUE &&
        platform::GetFileAttributesW(dir.c_str()) == platform::INVALID_FILE_ATTRIBUTES) {
        platform::DWORD missing = platform::GetLastError();
        if ((missing == platform::ERROR_FILE_NOT_FOUND ||
             missing == platform::ERROR_PATH_NOT_FOUND) &&
            createDirectories(dir)) {
            OSTREL_LOG_INFO(g_log) << "try one more time of GetTempFileNameW";
            // The retry replaces both handle and error, so a second failure is the one reported;
            // if the folders could not be made, the first error stands.
            handle = platform::CreateTempFileW(dir.c_str(), name.c_str(), flags, path);
            error = handle != platform::INVALID_HANDLE_VALUE ? 0 : platform::GetLastError();
        }
    }
    if (handle == platform::INVALID_HANDLE_VALUE) {
        OSTREL_LOG_ERROR(g_log) << "GetTempFileNameW(" << toUtf8(dir) << "," << toUtf8(name)
                                << ") fails with LastError:" << error_t(error);
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "GetTempFileNameW");
    }
    // Temporary files are always used with blocking I/O.
    initOpened(handle, toUtf8(std::u16string(path)), READWRITE);
}

}  // namespace Ostrel
