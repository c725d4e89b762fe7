#pragma once
// The code and path of each engine notification of the given types, recorded while it lives.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/local/case_clash.h"
#include "sync/services/notifications.h"

namespace localtest {

class PostedNotices
{
public:
    typedef std::pair<std::int32_t, std::string> Notice;

    explicit PostedNotices(std::uint32_t types)
    {
        m_id = Sync::NotificationCenter::instance().addListener(
            [this](const Sync::Notification &n, int) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_notices.emplace_back(n.code, n.path);
                if (auto *clash = dynamic_cast<const Sync::CaseClashDetail *>(n.detail.get()))
                    m_caseClashes[n.path] = clash->kept;
            },
            types);
    }
    ~PostedNotices() { Sync::NotificationCenter::instance().removeListener(m_id); }
    PostedNotices(const PostedNotices &) = delete;
    PostedNotices &operator=(const PostedNotices &) = delete;

    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices.size();
    }
    // Each different notice once.
    std::set<Notice> distinct() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::set<Notice>(m_notices.begin(), m_notices.end());
    }
    // The paths told of as skipped for a case clash, each with the name that is synced.
    std::map<std::string, std::string> caseClashes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_caseClashes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Notice> m_notices;
    std::map<std::string, std::string> m_caseClashes;
    int m_id;
};

}  // namespace localtest
