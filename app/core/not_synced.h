#pragma once
// The local files and folders the engine cannot sync under their names (a name the service cannot
// hold, or one that differs only in letter case from a synced one): the engine tells of each once,
// with an UPLOAD_ERROR "Illegal Path" (a case clash with a Sync::CaseClashDetail), and says nothing
// when it is renamed or removed. This set remembers what was told, so that the tray does not say
// all is up to date while any of them stands, and forgets each one once a check finds it gone or
// synced. The check asks the engine, which can be slow to answer: it runs away from the GUI
// thread on a copy (checkList), and its answer is taken in afterwards (forget). GUI thread only.
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "sync/services/notifications.h"

class NotSyncedItems
{
public:
    struct Item
    {
        bool folder = false;
        // Held back because another name beside it differs only in letter case, not for its name.
        bool caseClash = false;
    };
    // Whether a told item still stands: its path and whether it is a folder.
    typedef std::function<bool(const std::string &, bool)> StillRefused;

    // An UPLOAD_ERROR "Illegal Path": the engine tells of such an item.
    static bool isToldItem(const Sync::Notification &notification);
    // Takes an UPLOAD_ERROR "Illegal Path" in (a folder counts as a folder); true when the set
    // changed. Every other notification changes nothing.
    bool add(const Sync::Notification &notification);
    // The items for a check away from the GUI thread (path -> is a folder); what is told from
    // now on counts as standing, whatever that check finds.
    std::map<std::string, bool> checkList();
    // Forgets the items a check found gone or synced, but none told again since its checkList;
    // true when the set changed.
    bool forget(const std::set<std::string> &gone);
    // Which of the items no longer stand (an answer for forget, computed on any thread).
    static std::set<std::string> goneOf(const std::map<std::string, bool> &items,
                                        const StillRefused &stillRefused);

    void clear();

    bool empty() const { return m_items.empty(); }
    bool contains(const std::string &path) const { return m_items.count(path) != 0; }
    std::size_t files() const;
    std::size_t folders() const;
    // Path -> the item, in path order.
    const std::map<std::string, Item> &items() const { return m_items; }

private:
    std::map<std::string, Item> m_items;
    std::set<std::string> m_toldSinceCheck;
};
