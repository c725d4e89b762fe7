#pragma once
// One dump over a route-netlink socket: the links, the routes, the addresses the kernel knows.
#include <linux/netlink.h>

#include <cstddef>
#include <functional>

namespace platform {

// Sends one dump request of the given type whose body is `body` (bodySize bytes) and hands every
// answer message before the end of the dump to f. False with errno set when the socket fails,
// the kernel answers with an error, or the dump never ends.
bool netlinkDump(unsigned short type, const void *body, std::size_t bodySize,
                 const std::function<void(nlmsghdr *)> &f);

}  // namespace platform
