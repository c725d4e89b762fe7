// Uploads of files that programs keep open for long: deferred while another program has the file
// open for writing, for "zosync.lazyretrydelay" at most.
//
// "Open for writing elsewhere" is found by scanning the open files of the user's processes
// (/proc/<pid>/fd, with the access mode from /proc/<pid>/fdinfo). A read lease would answer the
// same question, but taking one makes the kernel signal this process (SIGIO, fatal by default)
// when a writer opens the file meanwhile, and holds that writer up until the lease is dropped.
#include "sync/transfer/lazysync_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using namespace std::string_literals;

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "sync/services/notifications.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:transfer_job");

Ostrel::ConfigVar<std::string>::ptr g_lazyList = Ostrel::Config::lookup<std::string>(
    "zosync.lazylist", ".pst,.qdb,.mdb,.ldb,.mny,.qdf,.db3,.db,.apdb,.sqlite,.dbf,.tc,.sq3"s,
    "a csv of file extensions which we want to sync with a lower frequency if the file is opened "
    "when we are about to sync it");
Ostrel::ConfigVar<std::uint32_t>::ptr g_lazyRetryDelay = Ostrel::Config::lookup<std::uint32_t>(
    "zosync.lazyretrydelay", 7200,
    "Wait time (seconds) before transfer the lazy sync file regardless of the file's state");

std::string lowerAscii(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Built on first use; later changes of the variable do not reach it. Pieces are not trimmed.
const std::set<std::string> &lazyExtensions()
{
    static const std::set<std::string> extensions = [] {
        std::set<std::string> result;
        std::string list = g_lazyList->value();
        std::string::size_type from = 0;
        for (;;) {
            std::string::size_type comma = list.find(',', from);
            result.insert(lowerAscii(list.substr(from, comma == std::string::npos
                                                           ? std::string::npos
                                                           : comma - from)));
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
        return result;
    }();
    return extensions;
}

bool allDigits(const char *text)
{
    if (!*text)
        return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// The access mode of an open descriptor, from the "flags:" line (octal) of its fdinfo.
bool openForWriting(const std::string &fdinfo)
{
    FILE *f = std::fopen(fdinfo.c_str(), "re");
    if (!f)
        return false;
    char line[256];
    bool writing = false;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "flags:", 6) == 0) {
            long flags = std::strtol(line + 6, nullptr, 8);
            writing = (flags & O_ACCMODE) != O_RDONLY;
            break;
        }
    }
    std::fclose(f);
    return writing;
}

// Whether a process other than this one, among those whose open files this user may read, has
// the file (device, inode) open for writing.
bool openForWritingElsewhere(dev_t device, ino_t inode)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return false;
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (!found) {
        struct dirent *entry = ::readdir(proc);
        if (!entry)
            break;
        if (!allDigits(entry->d_name) || self == entry->d_name)
            continue;
        std::string base = std::string("/proc/") + entry->d_name;
        DIR *fds = ::opendir((base + "/fd").c_str());
        if (!fds)
            continue;  // another user's process, or one that just ended
        while (struct dirent *fd = ::readdir(fds)) {
            if (!allDigits(fd->d_name))
                continue;
            struct stat st;
            if (::stat((base + "/fd/" + fd->d_name).c_str(), &st) != 0)
                continue;
            if (st.st_dev == device && st.st_ino == inode &&
                openForWriting(base + "/fdinfo/" + fd->d_name)) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

}  // namespace

bool isLazySyncFile(const std::string &localPath)
{
    std::string::size_type dot = localPath.rfind('.');
    if (dot == std::string::npos)
        return false;
    return lazyExtensions().count(lowerAscii(localPath.substr(dot))) != 0;
}

bool LazySendJob::isFileInUse() const
{
    struct stat st;
    if (::stat(localPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return openForWritingElsewhere(st.st_dev, st.st_ino);
}

bool LazySendJob::checkReady(bool isOnline)
{
    if (isFileInUse()) {
        state = FAILED;
        errorCode = TransferErrors::DEFERRED;
        return false;
    }
    if (!isOnline) {
        state = FAILED;
        errorCode = TransferErrors::DELAYED_NO_CONNECTION;
        return false;
    }
    return true;
}

bool LazySendJob::isReadyToRetry(std::uint64_t now, std::int64_t freeQuota, bool isOnline)
{
    if (errorCode.load() == TransferErrors::DEFERRED) {
        if (isFileInUse()) {
            if (now < retryTime.load())
                return false;
            OSTREL_LOG_DEBUG(g_log) << localPath
                                    << " has been open for a long time - try for upload";
            return true;
        }
        OSTREL_LOG_DEBUG(g_log) << localPath << " has been closed - time to upload it";
        return true;
    }
    bool ready = SendJob::isReadyToRetry(now, freeQuota, isOnline);
    if (ready) {
        OSTREL_LOG_VERBOSE(g_log) << "Will retry LazySync file " << localPath
                                  << " - last failure: "
                                  << transferErrorText(static_cast<TransferError>(errorCode.load()));
    }
    return ready;
}

void LazySendJob::scheduleRetry()
{
    if (errorCode.load() == TransferErrors::DEFERRED)
        retryIn(g_lazyRetryDelay->value());
    else
        SendJob::scheduleRetry();
}

SendJob::ptr LazySendJob::clone(bool)
{
    boost::shared_ptr<LazySendJob> job(new LazySendJob(*this));
    if (job->errorCode.load() == TransferErrors::SHARING_VIOLATION) {
        job->errorCode = TransferErrors::DEFERRED;
        OSTREL_LOG_VERBOSE(g_log) << "Resuming LazySync delay for " << localPath
                                  << " - last attempt hit sharing violation";
    }
    job->reset();
    job->scheduleRetry();
    return job;
}

}  // namespace Sync
