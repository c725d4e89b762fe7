#pragma once
// The devices allowed to synchronise a sync container: a list of host names kept on the server as
// the container's "zosync.hosts" metadata. The engine reads it at start, registers this computer on
// its first connection, and removes devices or clears the list on request. Backup mode has no such
// list (BackupModeHostAuthorization does nothing).
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace Ostrel {
class IOManager;
}

namespace Sync {

class VandrilClientEx;

class IHostAuthorization
{
public:
    virtual ~IHostAuthorization() {}
    virtual void setIOManager(const boost::shared_ptr<Ostrel::IOManager> &ioManager) = 0;
    virtual void setVandrilClient(const boost::shared_ptr<VandrilClientEx> &client) = 0;
    // Reads the list from the server (nothing when the client has gone).
    virtual void refresh() = 0;
    virtual void getHosts(std::set<std::string> &hosts) = 0;
    // Empties the list and uploads.
    virtual void clear() = 0;
    // Adds the name and uploads; true when it was not listed yet.
    virtual bool registerHost(const std::string &name) = 0;
    // Removes the name and uploads.
    virtual void deauthorizeHost(const std::string &name) = 0;
};

class HostAuthorization : public IHostAuthorization
{
public:
    typedef boost::shared_ptr<HostAuthorization> ptr;

    // A HostAuthorization in sync mode, a BackupModeHostAuthorization otherwise.
    static ptr create(bool syncMode);

    HostAuthorization();
    HostAuthorization(const HostAuthorization &) = delete;
    HostAuthorization &operator=(const HostAuthorization &) = delete;

    void setIOManager(const boost::shared_ptr<Ostrel::IOManager> &ioManager) override;
    void setVandrilClient(const boost::shared_ptr<VandrilClientEx> &client) override;
    void refresh() override;
    void getHosts(std::set<std::string> &hosts) override;
    void clear() override;
    bool registerHost(const std::string &name) override;
    void deauthorizeHost(const std::string &name) override;

    // Writes the list when it changed. The server's list is read again right before the write and
    // this object's own changes (names added, names removed, a clear) are applied to it, so that a
    // device that registered meanwhile stays listed; the write is read back and repeated (a few
    // times at most) when a concurrent writer replaced it. Errors of the server calls reach the
    // caller and leave the changes pending.
    virtual void uploadChanges();

    bool dirty() const { return m_dirty.load(); }

    // The metadata value of a set: each name percent-escaped, joined with ", ".
    static std::string formatHostList(const std::set<std::string> &hosts);
    // The set a metadata value holds.
    static std::set<std::string> parseHostListValue(const std::string &value);
    // Replaces the set with the one the value holds; the set is then no longer dirty.
    void parseHostList(const std::string &value);

private:
    // Runs f on the I/O manager (when there is one) and back on the caller's scheduler, with a
    // temporary one-thread scheduler when the calling thread has none.
    template <class F>
    void onIOManager(const boost::shared_ptr<Ostrel::IOManager> &ioManager, F f, bool warn);
    // The server's current list, and whether the entry exists at all.
    bool readServerList(VandrilClientEx &client, std::set<std::string> &hosts);
    void clearPending();

    std::recursive_mutex m_lock;
    std::set<std::string> m_hosts;
    // Changes made here since the set was last read or written, to be applied to the server's list.
    std::set<std::string> m_added;
    std::set<std::string> m_removed;
    bool m_cleared;
    std::atomic<bool> m_dirty;
    boost::weak_ptr<Ostrel::IOManager> m_ioManager;
    boost::weak_ptr<VandrilClientEx> m_client;
};

// Backup containers keep no device list: every operation does nothing.
class BackupModeHostAuthorization : public HostAuthorization
{
public:
    void setIOManager(const boost::shared_ptr<Ostrel::IOManager> &) override {}
    void setVandrilClient(const boost::shared_ptr<VandrilClientEx> &) override {}
    void refresh() override {}
    void getHosts(std::set<std::string> &) override {}
    void clear() override {}
    bool registerHost(const std::string &) override { return false; }
    void deauthorizeHost(const std::string &) override {}
    void uploadChanges() override {}
};

}  // namespace Sync
