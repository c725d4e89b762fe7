/*
 * Decides whether the mapper refuses a local path, and announces a refused file or folder once.
 * skip() looks up the refused part and records it in m_told, a sorted set guarded by m_mutex; a
 * call without tell first prunes that set through forgetGone(), so that a name which returns is
 * announced again.
 */
#include "sync/local/refused_names.h"

#include "ostrel/log.h"
#include "sync/local/blacklist.h"
#include "sync/local/pathmapper.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"
#include "sync/transfer/transfer_job.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:localscan");

}  // namespace

bool RefusedNames::skip(const std::string &localPath, bool tell)
{
    if (!tell)
        forgetGone(localPath);
    const std::string refused = m_mapper.refusedPart(localPath);
    if (refused.empty())
        return false;
    if (!tell || (m_blacklist &&
                  (m_blacklist->isBlacklisted(refused) || m_blacklist->isBlacklisted(localPath))))
        return true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Keyed by the refused part, not by localPath: a hundred files below one refused folder
        // give one message. The insert lets one of several threads through, and the lock is
        // released before m_tell or the notification runs.
        if (!m_told.insert(refused).second)
            return true;
    }
    const std::string reason = refusedNameReason(refused, refused);
    if (m_tell) {
        m_tell(refused, reason);
        return true;
    }
    OSTREL_LOG_WARNING(g_log) << "Skipping " << refused << ": " << reason << "; it is not synced"
                              << (isDirectory(refused) ? ", nor is anything in it" : "");
    NotificationCenter::instance().postChange(Notification::UPLOAD_ERROR, refused,
                                              TransferErrors::ILLEGAL_PATH);
    return true;
}

void RefusedNames::forgetGone(const std::string &localPath)
{
    // A refused name that went away (removed, or renamed to a good name), or a folder above it
    // that went, is told again when it comes back: the user is told each time it stands.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_told.lower_bound(localPath); it != m_told.end();) {
        if (it->compare(0, localPath.size(), localPath) != 0)
            break;
        // For "/a/b", the entries "/a/b" and "/a/b/c" count as below; "/a/b.txt" shares the prefix
        // too but is only stepped over, since "." sorts before "/" and real children may follow
        // it.
        const bool below = it->size() == localPath.size() || (*it)[localPath.size()] == '/';
        if (below && !exists(*it))
            it = m_told.erase(it);
        else
            ++it;
    }
}

std::size_t RefusedNames::told() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_told.size();
}

}  // namespace Sync
