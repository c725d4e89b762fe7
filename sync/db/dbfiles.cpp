#include "sync/db/dbfiles.h"

#include "sync/services/fs_utils.h"

namespace Sync {

std::vector<std::string> databaseFiles(const std::string &path)
{
    return {path, path + "-journal", path + "-wal", path + "-shm"};
}

bool removeDatabaseFiles(const std::string &path, int *error)
{
    const std::vector<std::string> files = databaseFiles(path);
    bool sidesGone = true;
    for (std::size_t i = 1; i < files.size(); ++i)
        sidesGone = removeFile(files[i], false) && sidesGone;
    int err = 0;
    bool gone = removeFile(path, false, &err);
    if (error)
        *error = err;
    // A side file left behind next to a removed database would be read into the next one.
    return gone && sidesGone;
}

}  // namespace Sync
