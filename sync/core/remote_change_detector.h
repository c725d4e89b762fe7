#pragma once
// Brings the service's changes to the remote synchroniser: a long poll on the container's change
// events, and a server listing (MDBScanner) when they report a change, when asked, or at the
// fallback interval.
#include <atomic>
#include <cstdint>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "sync/core/runnable.h"

namespace Sync {

class MDBScanner;

class RemoteChangeDetector : public Runnable
{
public:
    typedef boost::shared_ptr<RemoteChangeDetector> ptr;

    // The next pass queries the server whatever the long poll said.
    void requestQuery();
    // Marks a reconnection, runs the reconnect callback when set, and restarts the long poll.
    void reconnect();

    // The listing scanner: its ordinal is where the next listing starts.
    MDBScanner &scanner();
    std::int64_t currentOrdinal() const;
    // Unix seconds of the last server query; 0 before the first.
    std::int64_t lastQueryTime() const;

protected:
    RemoteChangeDetector() {}
};

}  // namespace Sync
