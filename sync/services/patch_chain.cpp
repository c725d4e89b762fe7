/*
 * Walks the versions from the newest backwards and stops at the first non-patch: full, patch,
 * patch gives 2, and no versions give 0.
 */
#include "sync/services/patch_chain.h"

#include "kelvane/namedobject.h"

namespace Sync {

std::int32_t patchChainLength(const Kelvane::NamedObject &object)
{
    const auto &byStime = object.versions.get<Kelvane::NamedObject::ByStime>();
    std::int32_t count = 0;
    for (auto it = byStime.rbegin(); it != byStime.rend(); ++it) {
        if (it->type != Kelvane::ObjectVersion::TYPE_PATCH)
            break;
        ++count;
    }
    return count;
}

}  // namespace Sync
