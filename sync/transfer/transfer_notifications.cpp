#include "sync/transfer/transfer_notifications.h"

namespace Sync {

TransferNotifications::TransferNotifications() {}

TransferNotifications::~TransferNotifications() { unsubscribe(); }

void TransferNotifications::subscribe()
{
    unsubscribe();
    // The list must unsubscribe before it dies (its destructor does), so a plain pointer is safe.
    int id = NotificationCenter::instance().addListener(
        [this](const Notification &n, int listener) { onNotification(n, listener); },
        TRANSFER_MASK);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_listenerId = id;
}

void TransferNotifications::unsubscribe()
{
    int id;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        id = m_listenerId;
        m_listenerId = 0;
    }
    // Removed outside the list's lock: the centre holds its own lock while it calls
    // onNotification, which takes the list's lock, so taking them the other way round here could
    // deadlock against a post on another thread.
    if (id != 0)
        NotificationCenter::instance().removeListener(id);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_list.clear();
}

void TransferNotifications::onNotification(const Notification &notification, int)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_list.push_back(notification);
    while (m_list.size() > m_capacity)
        m_list.pop_front();
}

void TransferNotifications::setCapacity(std::uint64_t n)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_capacity = n;
    while (m_list.size() > m_capacity)
        m_list.pop_front();
}

void TransferNotifications::forEach(const Visitor &visitor)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto it = m_list.rbegin(); it != m_list.rend(); ++it)
        if (!visitor(*it))
            break;
}

void TransferNotifications::getAll(std::vector<Notification> &out)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    out.assign(m_list.rbegin(), m_list.rend());
}

std::uint64_t TransferNotifications::capacity() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_capacity;
}

int TransferNotifications::listenerId() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_listenerId;
}

}  // namespace Sync
