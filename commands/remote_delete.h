#pragma once
// Deletes a part of the account's stored tree straight on the storage service, outside the
// engine's queues: lists what lies below a path (or what the engine would not sync), then prints
// the list or deletes it with many requests at once over a connection of its own.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kelvane/namedobject.h"
#include "kelvane/vandrilclient.h"
#include "sync/services/credentials.h"

namespace Ostrel {
class IOManager;
}  // namespace Ostrel

namespace Sync {

class BlackList;
class ConnectionManager;
class PathMapper;
class SyncEngine;
class VandrilClientEx;

class RemoteDelete
{
public:
    // Deletions in flight at most.
    static const int kParallelism = 128;
    // Entries printList shows at most.
    static const std::size_t kShownEntries = 100;

    RemoteDelete(std::int64_t containerId, const Credentials &credentials, std::ostream &os,
                 SyncEngine &engine);
    ~RemoteDelete();
    RemoteDelete(const RemoteDelete &) = delete;
    RemoteDelete &operator=(const RemoteDelete &) = delete;

    // Builds the own I/O manager, connection manager and storage client; true when there is a
    // client afterwards.
    bool connect();
    // Lists into list the objects whose path begins with filter (all when empty). False, after
    // "Error occurred, see log file for details", when the listing failed.
    bool listObjects(const Kelvane::VandrilClient::ListOptions &options,
                     std::vector<Kelvane::NamedObject> &list, const std::string &filter);
    // Everything below path; unless isRoot, the directory itself last.
    bool calculateTree(const std::string &path, bool isRoot);
    // What lies outside root, or below it but blacklisted.
    bool calculateBadPaths(const std::string &root);
    void printList();
    // Deletes the list from its last element to its first; prints the outcome. False when a
    // deletion failed (the rest was not handed out).
    bool performDeletion();
    // Raises Ostrel::OperationAbortedException when the deletion failed.
    void deleteNamedObject(const Kelvane::NamedObject &object);

    const std::vector<Kelvane::NamedObject> &list() const { return m_list; }
    std::uint64_t deletedCount() const { return m_deleted; }

private:
    std::int64_t m_containerId;
    Credentials m_credentials;
    std::ostream &m_os;
    std::vector<Kelvane::NamedObject> m_list;
    std::uint64_t m_deleted = 0;
    SyncEngine &m_engine;
    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    boost::shared_ptr<ConnectionManager> m_connectionManager;
    boost::shared_ptr<VandrilClientEx> m_client;
};

}  // namespace Sync
