/*
 * Lists each root in turn, reporting the entries of a directory before those of its
 * subdirectories, and goes down depth first. The cancel predicate is asked before each root and
 * before each subdirectory, so a listing already begun is still reported in full.
 */
#include "sync/local/fs_scanner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

namespace Sync {

void FSScanner::scan(const Callback &onFile, const Callback &onDirectory, bool recurse,
                     bool reportRoots, const CancelPredicate &cancelled)
{
    for (const std::string &root : m_roots) {
        if (cancelled && cancelled())
            return;
        if (reportRoots && onDirectory)
            onDirectory(root);
        scanDirectory(root, onFile, onDirectory, recurse, cancelled);
    }
}

void FSScanner::scanDirectory(const std::string &directory, const Callback &onFile,
                              const Callback &onDirectory, bool recurse,
                              const CancelPredicate &cancelled)
{
    // A directory that cannot be opened is passed over without a report.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(directory.c_str()), &::closedir);
    if (!dir)
        return;
    std::vector<std::string> subdirectories;
    std::string prefix =
        directory.empty() || directory[directory.size() - 1] != '/' ? directory + "/" : directory;
    while (struct dirent *entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = prefix + name;
        struct stat st;
        // An entry whose lstat fails, for instance one deleted since readdir, is reported as a
        // file.
        bool isDirectory = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (isDirectory) {
            if (onDirectory)
                onDirectory(path);
            subdirectories.push_back(path);
        } else if (onFile) {
            onFile(path);
        }
    }
    // Closed before going down, so the walk holds one directory handle at a time however deep the
    // tree is.
    dir.reset();
    if (!recurse)
        return;
    for (const std::string &sub : subdirectories) {
        if (cancelled && cancelled())
            return;
        scanDirectory(sub, onFile, onDirectory, recurse, cancelled);
    }
}

}  // namespace Sync
