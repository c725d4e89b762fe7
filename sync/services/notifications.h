#pragma once
// Engine events and the process-wide centre that hands them to whoever listens: every post calls
// the matching callbacks at once, on the posting thread or fiber, before it returns.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "sync/services/app_state.h"

namespace Sync {

// Optional payload of a notification; listeners recover the concrete type by a dynamic cast.
class NotificationDetail
{
public:
    virtual ~NotificationDetail() {}
};

// Code of TRANSFER_QUEUED, UPLOAD_SUCCESS and DOWNLOAD_SUCCESS: what kind of transfer it was.
enum TransferKind : std::int32_t {};
// Code of UPLOAD_ERROR and DOWNLOAD_ERROR: why the transfer failed.
enum TransferError : std::int32_t {};

class Notification
{
public:
    enum ChangeType : std::uint32_t {
        APP_STATE = 0x1,
        QUEUE_WORKING = 0x2,
        NETWORK_CONNECTION = 0x4,
        LOCAL_ACTIVITY = 0x8,
        WATCHING_LOCAL_FOLDER = 0x10,
        TRANSFER_QUEUED = 0x20,
        FILE_UPLOAD_STARTED = 0x40,
        FILE_DOWNLOAD_STARTED = 0x80,
        UPLOAD_SUCCESS = 0x100,
        DOWNLOAD_SUCCESS = 0x200,
        UPLOAD_ERROR = 0x400,
        DOWNLOAD_ERROR = 0x800,
        BATCH_UPLOADED = 0x1000,
        BATCH_DOWNLOADED = 0x2000,
        SYNCENGINE_EVENT = 0x4000,
        UPGRADE = 0x8000,
        ROOT_PATH_MODIFIED = 0x10000,
        ACCOUNT_ERROR_TRANS = 0x20000,
        ACCOUNT_ERROR_PERM = 0x40000,
        NETWORK_ERROR_TRANS = 0x80000,
        NETWORK_ERROR_PERM = 0x100000,
        SERVER_ERROR_TRANS = 0x200000,
        SERVER_ERROR_PERM = 0x400000,
        CLIENT_ERROR_FATAL = 0x800000,
        DISK_SPACE_ERROR = 0x2000000,
        CANCEL = 0x4000000,
        IMPORTANT_INTERNAL_ERROR = 0x8000000,
        UNEXPECTED_ERROR = 0x80000000u,
        // Not a notification: the listener mask that selects every type.
        ALL = 0xffffffffu,
    };

    Notification();
    Notification(ChangeType type, std::int32_t code, const std::string &message);

    boost::posix_time::ptime time;  // not-a-date-time until signalled
    ChangeType type;
    std::int32_t code;
    std::string path;
    std::string message;
    boost::shared_ptr<NotificationDetail> detail;
};

class NotificationCenter
{
public:
    typedef boost::function<void(const Notification &, int)> Callback;

    virtual ~NotificationCenter();

    // The process-wide centre. The first call creates it and takes no lock, so it must happen
    // before a second thread can call.
    static NotificationCenter &instance();

    // Returns the listener's id: 1, 2, 3 ... in registration order, never reused.
    int addListener(const Callback &callback, std::uint32_t mask);
    void removeListener(int id);

    void postMessage(Notification::ChangeType type, std::int32_t code, const std::string &message);
    void postChange(Notification::ChangeType type, const std::string &path, std::int32_t code,
                    const boost::shared_ptr<NotificationDetail> &detail =
                        boost::shared_ptr<NotificationDetail>());
    void signal(Notification &notification);
    void signal(const Notification &notification);

private:
    NotificationCenter();
    NotificationCenter(const NotificationCenter &) = delete;
    NotificationCenter &operator=(const NotificationCenter &) = delete;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

std::string changeTypeName(Notification::ChangeType type);
std::string appStateName(AppState state);
std::string transferKindName(TransferKind kind);
std::string transferErrorText(TransferError code);

std::ostream &operator<<(std::ostream &os, Notification::ChangeType type);
std::ostream &operator<<(std::ostream &os, AppState state);
std::ostream &operator<<(std::ostream &os, TransferError code);
std::ostream &operator<<(std::ostream &os, const Notification &notification);

}  // namespace Sync
