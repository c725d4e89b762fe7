/*
 * Keeps the refused paths in one map and, in a second set, those told since the last check began.
 * add fills both, checkList empties the second and hands out a copy, goneOf sifts that copy
 * without touching the members, and forget erases its findings. checkList has to come before
 * forget, because it marks the moment from which a new report outweighs the check's answer.
 */
#include "app/core/not_synced.h"

#include "sync/local/case_clash.h"
#include "sync/services/fs_utils.h"
#include "sync/transfer/transfer_job.h"

bool NotSyncedItems::isToldItem(const Sync::Notification &n)
{
    return n.type == Sync::Notification::UPLOAD_ERROR &&
           n.code == Sync::TransferErrors::ILLEGAL_PATH;
}

bool NotSyncedItems::add(const Sync::Notification &n)
{
    if (!isToldItem(n) || n.path.empty())
        return false;
    // Recorded even when the item is already known and add returns false; forget relies on it to
    // keep an item that was told again.
    m_toldSinceCheck.insert(n.path);
    Item item;
    item.folder = Sync::isDirectory(n.path);
    // A notification without a detail gives a null pointer here, and so counts as no case clash.
    item.caseClash = dynamic_cast<const Sync::CaseClashDetail *>(n.detail.get()) != nullptr;
    auto found = m_items.find(n.path);
    if (found != m_items.end()) {
        if (found->second.folder == item.folder && found->second.caseClash == item.caseClash)
            return false;
        found->second = item;
        return true;
    }
    m_items.emplace(n.path, item);
    return true;
}

std::map<std::string, bool> NotSyncedItems::checkList()
{
    m_toldSinceCheck.clear();
    std::map<std::string, bool> list;
    for (const auto &item : m_items)
        list.emplace_hint(list.end(), item.first, item.second.folder);
    return list;
}

bool NotSyncedItems::forget(const std::set<std::string> &gone)
{
    bool changed = false;
    for (const std::string &path : gone) {
        // Told again while the check ran: it came back (or still stands) after the check looked.
        if (m_toldSinceCheck.count(path))
            continue;
        // The erase stands first: after "changed ||" it would be skipped once one path had been
        // removed.
        changed = m_items.erase(path) != 0 || changed;
    }
    return changed;
}

std::set<std::string> NotSyncedItems::goneOf(const std::map<std::string, bool> &items,
                                             const StillRefused &stillRefused)
{
    std::set<std::string> gone;
    for (const auto &item : items) {
        if (!stillRefused(item.first, item.second))
            gone.insert(gone.end(), item.first);
    }
    return gone;
}

void NotSyncedItems::clear()
{
    m_items.clear();
    m_toldSinceCheck.clear();
}

std::size_t NotSyncedItems::files() const
{
    std::size_t n = 0;
    for (const auto &item : m_items)
        n += item.second.folder ? 0 : 1;
    return n;
}

std::size_t NotSyncedItems::folders() const
{
    return m_items.size() - files();
}
