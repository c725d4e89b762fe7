#pragma once
// How many versions in a row, ending with the newest, a listed object stored as patches: what the
// snapshot keeps for a file it records from a listing without transferring it.
#include <cstdint>

namespace Kelvane {
struct NamedObject;
}

namespace Sync {

// Counts from the newest version (by service time stamp) back to the first that is not a patch.
std::int32_t patchChainLength(const Kelvane::NamedObject &object);

}  // namespace Sync
