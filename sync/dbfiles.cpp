#include "sync/dbfiles.h"

#include "sync/fs_utils.h"

namespace Sync {

bool removeDatabaseFiles(const std::string &path, int *error)
{
    static const char *const kSideFiles[] = {"-journal", "-wal", "-shm"};
    bool sidesGone = true;
    for (const char *suffix : kSideFiles)
        sidesGone = removeFile(path + suffix, false) && sidesGone;
    int err = 0;
    bool gone = removeFile(path, false, &err);
    if (error)
        *error = err;
    // A side file left behind next to a removed database would be read into the next one.
    return gone && sidesGone;
}

}  // namespace Sync
