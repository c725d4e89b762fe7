#include "app/core/not_synced.h"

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
    const bool folder = Sync::isDirectory(n.path);
    auto found = m_items.find(n.path);
    if (found != m_items.end()) {
        if (found->second == folder)
            return false;
        found->second = folder;
        return true;
    }
    m_items.emplace(n.path, folder);
    return true;
}

bool NotSyncedItems::prune(const StillRefused &stillRefused)
{
    bool changed = false;
    for (auto it = m_items.begin(); it != m_items.end();) {
        if (stillRefused(it->first, it->second)) {
            ++it;
        } else {
            it = m_items.erase(it);
            changed = true;
        }
    }
    return changed;
}

std::size_t NotSyncedItems::files() const
{
    std::size_t n = 0;
    for (const auto &item : m_items)
        n += item.second ? 0 : 1;
    return n;
}

std::size_t NotSyncedItems::folders() const
{
    return m_items.size() - files();
}
