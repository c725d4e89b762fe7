#pragma once
// Local names the path mapper refuses (PathMapper::fault: a name another computer could not
// hold or download, such as one holding a backslash or ":", ending in a dot, a device name, or a
// name or path too long): each such file or folder is skipped alone, with everything below a folder,
// wherever a local path is mapped (the watcher's quiescing, the scans and walks, the changes the
// synchroniser handles), so that the files beside it go on. It is never synced and never deleted.
//
// The user hears of it the way a name that differs from another only in letter case is told: one
// WARN per refused file or folder (not each time it is touched) and one UPLOAD_ERROR notification
// with 4003 ("Illegal Path"); its item status is "not synchronised" (SyncEngine::getItemStatus).
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Sync {

class BlackList;
class PathMapper;

class RefusedNames
{
public:
    typedef std::shared_ptr<RefusedNames> ptr;
    // The refused file or folder and why it is refused (refusedNameReason).
    typedef std::function<void(const std::string &, const std::string &)> Teller;

    // mapper and blacklist (may be null) outlive this. A refused path that the blacklist
    // excludes anyway is skipped without a word. tell, when given, is told of each refused file
    // or folder once instead of the WARN and the notification (the console's scan lists them).
    explicit RefusedNames(const PathMapper &mapper, const BlackList *blacklist = nullptr,
                          const Teller &tell = Teller())
        : m_mapper(mapper), m_blacklist(blacklist), m_tell(tell)
    {}

    // True when the mapper refuses localPath (below one of its roots) or a folder above it: the
    // path is not synced. With tell, the refused file or folder is told of the first time it is
    // met; a path that is gone (a removal) is skipped without it, and the refused names at or
    // below it that are gone too are told again when they come back.
    bool skip(const std::string &localPath, bool tell = true);
    // How many refused files and folders were told of so far.
    std::size_t told() const;

private:
    // Forgets the told names at or below localPath, which is gone, that are gone too.
    void forgetGone(const std::string &localPath);

    const PathMapper &m_mapper;
    const BlackList *m_blacklist;
    Teller m_tell;
    mutable std::mutex m_mutex;
    std::set<std::string> m_told;  // under m_mutex
};

}  // namespace Sync
