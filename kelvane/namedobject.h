#pragma once
// One stored object (a file or a directory) as the storage service lists it, with the versions the
// listing returned.
#include <cstdint>
#include <map>
#include <string>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "kelvane/objectversion.h"

namespace Kelvane {

struct NamedObject
{
    // Versions by service time stamp (unique: a second version with a time stamp already present
    // is dropped), and by modification time (equal times keep their insertion order).
    struct ByStime
    {};
    struct ByMtime
    {};
    typedef boost::multi_index_container<
        ObjectVersion,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<ByStime>,
                boost::multi_index::member<ObjectVersion, std::int64_t, &ObjectVersion::stime>>,
            boost::multi_index::ordered_non_unique<
                boost::multi_index::tag<ByMtime>,
                boost::multi_index::member<ObjectVersion, std::int64_t, &ObjectVersion::mtime>>>>
        Versions;

    NamedObject() = default;
    NamedObject(const NamedObject &) = default;
    NamedObject(NamedObject &&) = default;
    // The versions are copied aside first, so a failed copy leaves this object's versions as they
    // were.
    NamedObject &operator=(const NamedObject &rhs);
    NamedObject &operator=(NamedObject &&) = default;

    std::string id;
    // The name exactly as listed: never read as a local path here.
    std::string fullpath;
    bool isDirectory = false;
    bool deleted = false;
    Versions versions;
};

}  // namespace Kelvane

namespace Sync {

// The value under key as a whole decimal int; the default when it is missing or does not convert.
int getIntMetadata(const std::map<std::string, std::string> &metadata, const std::string &key,
                   int defaultValue);

// The version's object id in the engine's one form, raw bytes (as the snapshot stores it), decoded
// from the listing's hexadecimal "kelvane.objectid"; empty when missing or not hexadecimal.
std::string objectIdOf(const Kelvane::ObjectVersion &version);
// An object id the service sent as hexadecimal text (the "X-Objectid" header), in the same raw
// form; empty when it is not hexadecimal.
std::string objectIdFromHex(const std::string &hex);

}  // namespace Sync
