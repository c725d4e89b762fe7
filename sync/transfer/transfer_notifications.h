#pragma once
// The bounded list of the latest transfer outcomes (uploads and downloads that succeeded or failed),
// filled from the notification centre and read by the console and the client.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "sync/services/notifications.h"

namespace Sync {

class ITransferNotifications
{
public:
    typedef boost::shared_ptr<ITransferNotifications> ptr;
    typedef boost::function<bool(const Notification &)> Visitor;

    virtual ~ITransferNotifications() {}
    // Keeps at most n entries; the oldest go first.
    virtual void setCapacity(std::uint64_t n) = 0;
    // Newest first, until the visitor returns false. The visitor runs under the list's lock and
    // must not change the list (it may read it again).
    virtual void forEach(const Visitor &visitor) = 0;
    // The entries, newest at index 0.
    virtual void getAll(std::vector<Notification> &out) = 0;
};

class TransferNotifications : public ITransferNotifications
{
public:
    typedef boost::shared_ptr<TransferNotifications> ptr;

    // The mask of UPLOAD_SUCCESS, DOWNLOAD_SUCCESS, UPLOAD_ERROR and DOWNLOAD_ERROR.
    static constexpr std::uint32_t TRANSFER_MASK = 0xF00;

    // Created empty and not subscribed; capacity 500.
    TransferNotifications();
    ~TransferNotifications() override;
    TransferNotifications(const TransferNotifications &) = delete;
    TransferNotifications &operator=(const TransferNotifications &) = delete;

    // Drops any earlier subscription and every entry, then listens for transfer outcomes.
    void subscribe();
    // Stops listening (when subscribed) and empties the list.
    void unsubscribe();
    // The centre's callback.
    void onNotification(const Notification &notification, int listenerId);

    void setCapacity(std::uint64_t n) override;
    void forEach(const Visitor &visitor) override;
    void getAll(std::vector<Notification> &out) override;

    std::uint64_t capacity() const;
    int listenerId() const;

private:
    int m_listenerId = 0;
    mutable std::recursive_mutex m_mutex;
    std::deque<Notification> m_list;
    std::uint64_t m_capacity = 500;
};

}  // namespace Sync
