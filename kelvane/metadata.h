#pragma once
// The typed metadata of an upload: each key holds nothing, a boolean, a signed 32-bit or unsigned
// 64-bit number, a text, a wide text or a UTC time. On the wire a boolean is "true" or "false" and
// a time an HTTP date.
#include <cstdint>
#include <map>
#include <string>

#include <boost/blank.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/variant.hpp>

namespace Kelvane {

typedef boost::variant<boost::blank, bool, std::int32_t, std::uint64_t, std::string, std::u16string,
                       boost::posix_time::ptime>
    MetadataVariant;

// A class rather than a typedef, so that headers can name the map without this include.
class MetadataValue : public MetadataVariant
{
public:
    MetadataValue() {}
    template <class T>
    MetadataValue(const T &value) : MetadataVariant(value)
    {}
    MetadataValue(const char *text) : MetadataVariant(std::string(text)) {}
};
typedef std::map<std::string, MetadataValue> MetadataMap;

}  // namespace Kelvane
