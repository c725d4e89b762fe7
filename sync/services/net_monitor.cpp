/*
 * Counts the network interfaces that can carry traffic out of the machine and reports the number
 * when it changes. A routing socket joined to the kernel's link, address and route groups serves
 * purely as a wake-up signal: its messages are discarded and the count is taken afresh through
 * separate dump requests. Control runs in a circle, from the I/O manager's event to
 * onNetworkEvent, to refresh, which drains, counts, reports and registers the event again. The
 * first failure clears m_working, which ends that circle for good.
 */
#include "sync/services/net_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <boost/bind/bind.hpp>

#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "platform/netlink_dump.h"
#include "platform/waitable.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:netmonitor");

// Sends one dump request and hands every answer message to f; false with errno on failure.
template <class F>
bool dump(int type, unsigned char family, F f)
{
    // Zeroed as a whole so that no stray stack bytes go to the kernel with the request.
    rtgenmsg body;
    std::memset(&body, 0, sizeof body);
    body.rtgen_family = family;
    return platform::netlinkDump(static_cast<unsigned short>(type), &body, sizeof body, f);
}

}  // namespace

// Intersects two sets of interface indexes: those that are up and not loopback, and those named by
// a default route. With 2 and 4 up and default routes through 2 and 3, the result is 1. Because
// sets are used, an interface with both an IPv4 and an IPv6 default route counts once.
int NetMonitor::countConnected()
{
    std::set<int> up;
    bool ok = dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return;
        const ifinfomsg *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
        if ((info->ifi_flags & IFF_UP) && !(info->ifi_flags & IFF_LOOPBACK))
            up.insert(info->ifi_index);
    });
    if (!ok)
        return -1;
    std::set<int> withDefault;
    ok = dump(RTM_GETROUTE, AF_UNSPEC, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE)
            return;
        const rtmsg *route = static_cast<const rtmsg *>(NLMSG_DATA(h));
        // A destination length of 0 marks a default route; the type test drops entries such as
        // unreachable or blackhole routes, which lead nowhere.
        if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST)
            return;
        int length = static_cast<int>(RTM_PAYLOAD(h));
        // The header field has only 8 bits, so the 32-bit RTA_TABLE attribute, when present,
        // overrides it. The table can therefore be judged only after all attributes have been
        // walked.
        int table = route->rtm_table;
        std::vector<int> interfaces;
        for (const rtattr *a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
                table = static_cast<int>(*static_cast<const std::uint32_t *>(RTA_DATA(a)));
            } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
                interfaces.push_back(*static_cast<const int *>(RTA_DATA(a)));
            } else if (a->rta_type == RTA_MULTIPATH) {
                // A multipath route names an interface in each next hop instead of one RTA_OIF.
                // RTNH_NEXT does not lower the remaining length as RTA_NEXT does, so the loop
                // subtracts it, and must do so before hop moves on.
                int left = static_cast<int>(RTA_PAYLOAD(a));
                for (const rtnexthop *hop = static_cast<const rtnexthop *>(RTA_DATA(a));
                     RTNH_OK(hop, left); left -= NLMSG_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop))
                    interfaces.push_back(hop->rtnh_ifindex);
            }
        }
        if (table != RT_TABLE_MAIN)
            return;
        withDefault.insert(interfaces.begin(), interfaces.end());
    });
    if (!ok)
        return -1;
    int count = 0;
    for (int index : withDefault)
        count += up.count(index) ? 1 : 0;
    return count;
}

// The starting count is a value no count can equal, so the first refresh reports even when the
// result is 0.
NetMonitor::NetMonitor(boost::shared_ptr<Ostrel::IOManager> ioManager, Callback callback)
    : m_ioManager(ioManager), m_callback(callback), m_socket(-1), m_event(nullptr),
      m_registered(false), m_lastCount(0xFFFFFFFFu), m_working(true)
{}

NetMonitor::ptr NetMonitor::create(boost::shared_ptr<Ostrel::IOManager> ioManager,
                                   Callback callback)
{
    ptr monitor(new NetMonitor(ioManager, callback));
    if (!monitor->open())
        return ptr();
    // Needs the shared pointer made above, because refresh calls shared_from_this. The callback
    // may already have run when registration then fails and an empty pointer is returned.
    monitor->refresh();
    if (!monitor->m_working)
        return ptr();
    return monitor;
}

bool NetMonitor::open()
{
    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_socket < 0) {
        fail("socket", errno);
        return false;
    }
    sockaddr_nl local;
    std::memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    if (::bind(m_socket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        fail("bind", errno);
        return false;
    }
    // The waitable owns a second descriptor of the same socket; reading this one clears both.
    int waitFd = ::fcntl(m_socket, F_DUPFD_CLOEXEC, 0);
    if (waitFd < 0) {
        fail("fcntl", errno);
        return false;
    }
    m_event = platform::CreateReadinessWaitable(waitFd);
    if (!m_event) {
        fail("CreateReadinessWaitable", static_cast<int>(platform::GetLastError()));
        return false;
    }
    return true;
}

// Also runs after an open that stopped halfway, hence the separate tests. The event is
// unregistered before its handle is closed, so that the I/O manager is not left waiting on a
// closed handle, and exceptions must not leave a destructor.
NetMonitor::~NetMonitor()
{
    std::lock_guard<std::mutex> lock(m_lock);
    try {
        if (m_registered && m_event)
            m_ioManager->unregisterEvent(m_event);
    } catch (...) {
    }
    if (m_event)
        platform::CloseHandle(m_event);
    if (m_socket >= 0)
        ::close(m_socket);
}

void NetMonitor::fail(const char *call, int error)
{
    OSTREL_LOG_ERROR(g_log) << "NetMonitor failed - " << call << ": " << error;
    m_working = false;
}

// Reads until the non-blocking socket has nothing more to give. Unread messages would keep it
// readable and fire the next registration at once.
void NetMonitor::drain()
{
    char buffer[8192];
    for (;;) {
        ssize_t n = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
        // ENOBUFS: notifications were lost; the count below is asked afresh anyway.
        if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS)))
            continue;
        return;
    }
}

void NetMonitor::refresh()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_working)
        return;
    m_registered = false;
    // What has been announced so far is covered by the count taken after it.
    drain();
    int count = countConnected();
    if (count < 0) {
        fail("RTM_GETROUTE", errno);
        return;
    }
    // The callback runs with m_lock held, so it must not call refresh on this monitor: the mutex
    // is not recursive and the call would deadlock.
    if (static_cast<std::uint32_t>(count) != m_lastCount) {
        m_lastCount = static_cast<std::uint32_t>(count);
        OSTREL_LOG_INFO(g_log) << "Networks with Internet connectivity: " << count;
        if (m_callback)
            m_callback(static_cast<unsigned int>(count));
    }
    // Registered anew on each pass, even when the count is unchanged. The bound weak pointer keeps
    // the registration from holding the monitor alive.
    try {
        m_ioManager->registerEvent(m_event,
                                   boost::bind(&NetMonitor::onNetworkEvent,
                                               boost::weak_ptr<NetMonitor>(shared_from_this())),
                                   false);
        m_registered = true;
    } catch (...) {
        fail("registerEvent", static_cast<int>(platform::GetLastError()));
    }
}

void NetMonitor::onNetworkEvent(boost::weak_ptr<NetMonitor> self)
{
    // The locked pointer keeps the monitor in existence until refresh returns; an event that comes
    // after its end does nothing.
    if (NetMonitor::ptr monitor = self.lock())
        monitor->refresh();
}
