// Copying of listed objects and the reading of numbers stored as metadata.
#include "kelvane/namedobject.h"

#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include "ostrel/string.h"

namespace Kelvane {

NamedObject &NamedObject::operator=(const NamedObject &rhs)
{
    if (this == &rhs)
        return *this;
    id = rhs.id;
    fullpath = rhs.fullpath;
    isDirectory = rhs.isDirectory;
    deleted = rhs.deleted;
    // The swap copies no elements; the former versions end up in the local copy and are destroyed
    // on return.
    Versions copy(rhs.versions);
    versions.swap(copy);
    return *this;
}

}  // namespace Kelvane

namespace Sync {

int getIntMetadata(const std::map<std::string, std::string> &metadata, const std::string &key,
                   int defaultValue)
{
    auto it = metadata.find(key);
    if (it == metadata.end())
        return defaultValue;
    try {
        // The whole text must convert: "12" gives 12, while "", "12 " and "3000000000" (too large
        // for a 32-bit int) throw and yield the default.
        return boost::lexical_cast<int>(it->second);
    } catch (const boost::bad_lexical_cast &) {
        return defaultValue;
    }
}

std::string objectIdFromHex(const std::string &hex)
{
    try {
        // Only the refusal of malformed text becomes an empty id; other exceptions, such as a
        // failed allocation, pass through to the caller.
        return Ostrel::dataFromHexstring(hex);
    } catch (const std::invalid_argument &) {
        return std::string();
    }
}

std::string objectIdOf(const Kelvane::ObjectVersion &version)
{
    auto it = version.metadata.find("kelvane.objectid");
    // A missing member and an undecodable one both come back empty, so callers can't tell the two
    // apart.
    return it == version.metadata.end() ? std::string() : objectIdFromHex(it->second);
}

}  // namespace Sync
