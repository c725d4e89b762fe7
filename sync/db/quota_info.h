#pragma once
// The quota figures the client shows and the quota warning reads, in bytes.
#include <cstdint>

namespace Sync {

struct QuotaInfo
{
    std::uint64_t total = 0;      // the account's quota; 0: unlimited or not known
    std::uint64_t used = 0;       // used by this device, as the engine counts it
    std::uint64_t otherUsed = 0;  // used elsewhere, as the account service reports it
};

}  // namespace Sync
