#pragma once
// Tells the client when the machine's network situation changes: the number of interfaces that are
// up and hold a default route, handed to a callback at creation and on every change of that
// number. The kernel's routing socket (links, addresses and routes) says when to count again; its
// readiness is waited for by the I/O manager.
#include <cstdint>
#include <mutex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "platform/handle.h"

namespace Ostrel {
class IOManager;
}

class NetMonitor : public boost::enable_shared_from_this<NetMonitor>
{
public:
    typedef boost::shared_ptr<NetMonitor> ptr;
    typedef boost::function<void(unsigned int)> Callback;

    // Counts at once on the calling thread (the callback is called with the first count) and
    // watches for changes; an empty pointer when watching could not be set up.
    static ptr create(boost::shared_ptr<Ostrel::IOManager> ioManager, Callback callback);
    virtual ~NetMonitor();
    NetMonitor(const NetMonitor &) = delete;
    NetMonitor &operator=(const NetMonitor &) = delete;

    // Counts again, calls the callback when the count changed, and watches for the next change.
    void refresh();
    static void onNetworkEvent(boost::weak_ptr<NetMonitor> self);

    bool working() const { return m_working; }

    // The number of interfaces that are up and hold a default route, asked of the kernel now;
    // -1 with errno set when it could not be asked.
    static int countConnected();

private:
    NetMonitor(boost::shared_ptr<Ostrel::IOManager> ioManager, Callback callback);
    bool open();
    void drain();
    void fail(const char *call, int error);

    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    Callback m_callback;
    int m_socket;
    platform::HANDLE m_event;
    bool m_registered;
    std::mutex m_lock;
    std::uint32_t m_lastCount;
    bool m_working;
};
