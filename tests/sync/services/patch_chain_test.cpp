// The patch-chain count walks from the newest version back to the first one that is not a patch,
// whatever order the versions were listed in.
#include "sync/services/patch_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/namedobject.h"

using Kelvane::NamedObject;
using Kelvane::ObjectVersion;

namespace {

const int B = ObjectVersion::TYPE_BASELINE;
const int P = ObjectVersion::TYPE_PATCH;
const int O = ObjectVersion::TYPE_OTHER;

// Versions with the given types, oldest first (service time stamps 100, 200, ...), inserted in the
// order given by `insertion` (indexes into types).
NamedObject objectWith(const std::vector<int> &types, std::vector<size_t> insertion = {})
{
    if (insertion.empty())
        for (size_t i = 0; i < types.size(); ++i)
            insertion.push_back(i);
    NamedObject object;
    for (size_t i : insertion) {
        ObjectVersion v;
        v.type = types[i];
        v.stime = 100 * static_cast<std::int64_t>(i + 1);
        // Modification times run against the service times: the count must follow the latter.
        v.mtime = 1000 - v.stime;
        object.versions.insert(v);
    }
    return object;
}

TEST(PatchChainLength, CountsPatchesAtTheNewestEnd)
{
    struct Case
    {
        std::vector<int> types;
        std::int32_t expected;
    } cases[] = {
        {{}, 0},        {{B}, 0},       {{P}, 1},          {{B, P, P}, 2}, {{B, P, B}, 0},
        {{P, P, P}, 3}, {{B, P, O}, 0}, {{P, O, P, P}, 2}, {{O, P}, 1},
    };
    for (const Case &c : cases) {
        std::string label;
        for (int t : c.types)
            label += "BPO"[t];
        EXPECT_EQ(c.expected, Sync::patchChainLength(objectWith(c.types))) << label;
    }
}

TEST(PatchChainLength, FollowsServiceTimeNotListingOrder)
{
    // Listed newest first (as a reverse-order listing hands them over): the same count.
    EXPECT_EQ(2, Sync::patchChainLength(objectWith({B, P, P}, {2, 1, 0})));
    EXPECT_EQ(0, Sync::patchChainLength(objectWith({P, P, B}, {2, 0, 1})));
}

}  // namespace
