#pragma once
// Names the storage container for a connector and its clients, and carries the working monotonic
// ordinal; shared by the engine, the connector and every client it creates, which read and write it
// from several threads.
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace Sync {

struct ContainerContext
{
    typedef boost::shared_ptr<ContainerContext> ptr;

    ContainerContext() : containerId(0), monotonicOrdinal(-1) {}
    ContainerContext(const std::string &name, std::uint64_t containerId)
        : name(name), containerId(containerId), monotonicOrdinal(-1)
    {}
    ContainerContext(const ContainerContext &) = delete;
    ContainerContext &operator=(const ContainerContext &) = delete;

    const std::string name;
    std::atomic<std::uint64_t> containerId;
    // -1: unknown.
    std::atomic<std::int64_t> monotonicOrdinal;
};

}  // namespace Sync
