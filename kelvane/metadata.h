#pragma once
// The typed metadata of an upload: each key holds nothing, a boolean, a signed 32-bit or unsigned
// 64-bit number, a text, a wide text or a UTC time. On the wire a boolean is "true" or "false" and
// a time an HTTP date.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include <boost/blank.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/variant.hpp>

namespace Ostrel {
namespace HTTP {
struct Request;
struct Response;
}  // namespace HTTP
}  // namespace Ostrel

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

// Writes the pairs in key order as name=value, separated by ", ", names and texts quoted where
// they are no token. "filehash" is left out: the content hash travels in its own header. A time
// that is no date (not-a-date-time, infinities) raises std::invalid_argument.
void writeMetadata(std::ostream &os, const MetadataMap &metadata);
// Sets the request's "X-Meta" header to the written pairs, also when there are none.
void setMetadataHeader(Ostrel::HTTP::Request &request, const MetadataMap &metadata);
// The pairs of the response's "X-Meta" header as texts; none when it has no such header.
std::map<std::string, std::string> readMetadataHeader(const Ostrel::HTTP::Response &response);

}  // namespace Kelvane
