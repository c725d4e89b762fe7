#pragma once
// One version of a stored object as the storage service lists it.
#include <cstdint>
#include <map>
#include <string>

namespace Kelvane {

struct ObjectVersion
{
    enum { TYPE_BASELINE = 0, TYPE_PATCH = 1, TYPE_OTHER = 2 };
    enum { FORMAT_OTHER = 0, FORMAT_BINDIFF = 1, FORMAT_VBI = 2 };

    std::string versionId;
    std::uint64_t size = ~0ull;
    std::uint64_t patchSize = ~0ull;
    std::uint64_t monotonicOrdinal = ~0ull;
    std::int64_t stime = 0;
    std::int64_t ctime = 0;
    std::int64_t mtime = 0;
    bool deleted = false;
    bool invalidFile = false;
    // Metadata pairs as listed, booleans as "true", times as HTTP dates.
    std::map<std::string, std::string> metadata;
    int type = TYPE_OTHER;
    int format = FORMAT_OTHER;
};

}  // namespace Kelvane
