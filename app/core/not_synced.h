#pragma once
// The local files and folders the engine cannot sync under their names (a name the service cannot
// hold, or one that differs only in letter case from a synced one): the engine tells of each once,
// with an UPLOAD_ERROR "Illegal Path", and says nothing when it is renamed or removed. This set
// remembers what was told, so that the tray does not say all is up to date while any of them
// stands, and forgets each one once a check finds it gone or synced. GUI thread only.
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "sync/services/notifications.h"

class NotSyncedItems
{
public:
    // Whether a told item still stands: its path and whether it is a folder.
    typedef std::function<bool(const std::string &, bool)> StillRefused;

    // An UPLOAD_ERROR "Illegal Path": the engine tells of such an item.
    static bool isToldItem(const Sync::Notification &notification);
    // Takes an UPLOAD_ERROR "Illegal Path" in (a folder counts as a folder); true when the set
    // changed. Every other notification changes nothing.
    bool add(const Sync::Notification &notification);
    // Forgets each item the check no longer finds refused; true when the set changed.
    bool prune(const StillRefused &stillRefused);
    void clear() { m_items.clear(); }

    bool empty() const { return m_items.empty(); }
    bool contains(const std::string &path) const { return m_items.count(path) != 0; }
    std::size_t files() const;
    std::size_t folders() const;
    // Path -> is a folder, in path order.
    const std::map<std::string, bool> &items() const { return m_items; }

private:
    std::map<std::string, bool> m_items;
};
