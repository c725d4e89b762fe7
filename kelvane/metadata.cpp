/*
 * Turns a typed metadata map into the text of one X-Meta header and reads such a header back as
 * plain texts. writeMetadata walks the map and sends each value through a visitor that picks the
 * wire form by the type held. setMetadataHeader collects that text in a stream before it touches
 * the request, so a time that cannot be written leaves the header as it was. The types are lost on
 * the way back: the reader gets strings and must know which were numbers or times.
 */
#include "kelvane/metadata.h"

#include <cstdio>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "kelvane/properties.h"
#include "ostrel/http/http.h"
#include "ostrel/string.h"

namespace Kelvane {

namespace {

// English names whatever the process locale: the service reads these dates.
const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The HTTP date of the time, with a fraction of a second only when there is one.
std::string formatTime(const boost::posix_time::ptime &time)
{
    // Must come first: a special time has no calendar day to index the name tables with.
    if (time.is_special())
        throw std::invalid_argument("Metadata time is not a date");
    boost::gregorian::date d = time.date();
    boost::posix_time::time_duration t = time.time_of_day();
    char text[64];
    // Weekdays count from 0 for Sunday but months from 1, hence the subtraction: 5 March 2024 at
    // 07:08:09 gives "Tue, 05 Mar 2024 07:08:09".
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d",
                  kDays[d.day_of_week().as_number()], static_cast<int>(d.day()),
                  kMonths[d.month() - 1], static_cast<int>(d.year()), static_cast<int>(t.hours()),
                  static_cast<int>(t.minutes()), static_cast<int>(t.seconds()));
    std::string out(text);
    long long fraction = t.fractional_seconds();
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // The fraction is a count of clock ticks, so its leading zeros have to be put back: with
        // six digits, 5000 ticks become ".005000", where a bare ".5000" would read as half a
        // second.
        unsigned width = boost::posix_time::time_duration::num_fractional_digits();
        out += '.';
        if (digits.size() < width)
            out.append(width - digits.size(), '0');
        out += digits;
    }
    return out + " GMT";
}

// Has one overload for each type of MetadataVariant. A type added there needs its own overload
// here, or it fails to compile or slips into another one by conversion.
class ValueWriter : public boost::static_visitor<void>
{
public:
    explicit ValueWriter(std::ostream &os) : m_os(os) {}

    void operator()(const boost::blank &) const { m_os << "\"\""; }
    void operator()(bool value) const { m_os << (value ? "true" : "false"); }
    void operator()(std::int32_t value) const { m_os << value; }
    void operator()(std::uint64_t value) const { m_os << value; }
    void operator()(const std::string &value) const { m_os << Ostrel::HTTP::quoteIfNeeded(value); }
    void operator()(const std::u16string &value) const
    {
        m_os << Ostrel::HTTP::quoteIfNeeded(Ostrel::toUtf8(value));
    }
    void operator()(const boost::posix_time::ptime &value) const
    {
        m_os << Ostrel::HTTP::quoteIfNeeded(formatTime(value));
    }

private:
    std::ostream &m_os;
};

}  // namespace

void writeMetadata(std::ostream &os, const MetadataMap &metadata)
{
    bool first = true;
    for (const auto &pair : metadata) {
        if (pair.first == "filehash")
            continue;
        // Tests for the first pair written, not the first in the map, so a skipped "filehash" at
        // the front leaves no leading comma.
        if (!first)
            os << ", ";
        first = false;
        os << Ostrel::HTTP::quoteIfNeeded(pair.first) << '=';
        boost::apply_visitor(ValueWriter(os), static_cast<const MetadataVariant &>(pair.second));
    }
}

void setMetadataHeader(Ostrel::HTTP::Request &request, const MetadataMap &metadata)
{
    std::ostringstream os;
    writeMetadata(os, metadata);
    request.entity.extension["X-Meta"] = os.str();
}

std::map<std::string, std::string> readMetadataHeader(const Ostrel::HTTP::Response &response)
{
    auto it = response.entity.extension.find("X-Meta");
    if (it == response.entity.extension.end())
        return std::map<std::string, std::string>();
    return parseProperties(it->second);
}

}  // namespace Kelvane
