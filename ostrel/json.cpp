/*
 * Turns JSON values into indented text and converts between raw strings and JSON string literals.
 * Streaming a Value starts print at level 0; print hands the held alternative to a Printer, which
 * calls print again one level deeper for the children of arrays and objects. Keys and string
 * values pass through quote on the way out. In the other direction unquoteRange decodes the
 * escapes of a string token, with unquote as its entry point for a token held in a string.
 */
#include "ostrel/json.h"

#include <cmath>
#include <cstdio>
#include <ostream>
#include <stdexcept>

#include "ostrel/string.h"

namespace Ostrel {
namespace JSON {

namespace {

void indent(std::ostream &os, int level)
{
    for (int i = 0; i < level; ++i)
        os << "    ";
}

// Declared ahead because Printer's container operators call print, while print itself builds a
// Printer.
void print(std::ostream &os, const Value &value, int level);

// One Printer serves one value at one depth. Children are indented at level + 1 and the closing
// bracket at level; the opening bracket gets no indent, because the caller has already written the
// indent or the key before it.
struct Printer : public boost::static_visitor<>
{
    Printer(std::ostream &os, int level) : os(os), level(level) {}

    void operator()(const boost::blank &) const { os << "null"; }
    void operator()(bool b) const { os << (b ? "true" : "false"); }
    void operator()(long long i) const { os << i; }
    void operator()(double d) const
    {
        // JSON has no infinity or NaN. An infinity is written as a number too large for a double,
        // which reads back as the same infinity; NaN, which no JSON number can give, as null.
        if (std::isnan(d))
            os << "null";
        else if (std::isinf(d))
            os << (d < 0 ? "-1e999" : "1e999");
        else
            os << d;
    }
    void operator()(const std::string &s) const { os << quote(s); }
    void operator()(const Array &array) const
    {
        if (array.empty()) {
            os << "[ ]";
            return;
        }
        os << "[\n";
        for (size_t i = 0; i < array.size(); ++i) {
            // Writing the comma before an element rather than after it leaves none behind the last
            // one, which JSON forbids.
            if (i)
                os << ",\n";
            indent(os, level + 1);
            print(os, array[i], level + 1);
        }
        os << "\n";
        indent(os, level);
        os << "]";
    }
    void operator()(const Object &object) const
    {
        if (object.empty()) {
            os << "{ }";
            return;
        }
        os << "{\n";
        // The map iterates in key order, so members come out sorted by key, not in the order of
        // insertion.
        for (Object::const_iterator it = object.begin(); it != object.end(); ++it) {
            if (it != object.begin())
                os << ",\n";
            indent(os, level + 1);
            os << quote(it->first) << " : ";
            print(os, it->second, level + 1);
        }
        os << "\n";
        indent(os, level);
        os << "}";
    }

    std::ostream &os;
    int level;
};

void print(std::ostream &os, const Value &value, int level)
{
    boost::apply_visitor(Printer(os, level), static_cast<const ValueBase &>(value));
}

}  // namespace

std::string unquoteRange(const char *begin, const char *end);

Value &Value::operator[](const std::string &key)
{
    // boost::get throws boost::bad_get when the value holds anything but an object, so a null
    // value is not turned into one here.
    return boost::get<Object>(*this)[key];
}

const Value &Value::operator[](const std::string &key) const
{
    const Object &object = boost::get<Object>(*this);
    Object::const_iterator it = object.find(key);
    if (it == object.end())
        throw std::out_of_range(key);
    return it->second;
}

// The token's content is between its first and last byte; escapes were checked by the grammar,
// but the function also copes with text that did not come from the parser.
std::string unquoteRange(const char *begin, const char *end)
{
    // Fewer than two bytes cannot hold both quotes. Returning here keeps start from passing stop,
    // which the loops below test only for equality.
    if (end - begin < 2)
        return std::string();
    const char *start = begin + 1;
    const char *stop = end - 1;
    const char *c = start;
    while (c != stop && *c != '\\')
        ++c;
    std::string result(start, c);
    if (c == stop)
        return result;
    result.reserve(stop - start);
    // The last \u unit when it was a high surrogate and nothing came after it yet.
    unsigned int pendingHigh = 0;
    while (c != stop) {
        if (*c != '\\') {
            result += *c++;
            pendingHigh = 0;
            continue;
        }
        // A backslash that is the last content byte has nothing to escape and is dropped.
        if (++c == stop)
            break;
        char e = *c++;
        unsigned int unit = 0;
        switch (e) {
        case 'b':
            result += '\b';
            break;
        case 'f':
            result += '\f';
            break;
        case 'n':
            result += '\n';
            break;
        case 'r':
            result += '\r';
            break;
        case 't':
            result += '\t';
            break;
        case 'u': {
            int digits = 0;
            // Builds the unit from the left: 0041 gives 0, 0, 4 and then 4 * 16 + 1 = 65. With
            // fewer than four digits the value read so far is used.
            while (digits < 4 && c != stop && hexDigitValue(*c) >= 0) {
                unit = unit * 16 + hexDigitValue(*c++);
                ++digits;
            }
            if (pendingHigh && unit >= 0xDC00 && unit <= 0xDFFF) {
                result.resize(result.size() - 3);
                result += appendUtf8SurrogatePair(static_cast<unsigned short>(pendingHigh),
                                                  static_cast<unsigned short>(unit));
                pendingHigh = 0;
            } else {
                result += appendUtf8(static_cast<unsigned short>(unit));
                pendingHigh = (unit >= 0xD800 && unit <= 0xDBFF) ? unit : 0;
            }
            // Goes round the reset below, which would forget a high surrogate just stored.
            continue;
        }
        default:
            result += e;
            break;
        }
        pendingHigh = 0;
    }
    return result;
}

std::string unquote(const std::string &quoted)
{
    return unquoteRange(quoted.data(), quoted.data() + quoted.size());
}

std::string quote(const std::string &text)
{
    static const char hexDigits[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    // Taken as unsigned, since UTF-8 bytes from 128 up could otherwise be negative and fall under
    // the c < 32 test.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            result += "\\\"";
            break;
        case '\\':
            result += "\\\\";
            break;
        case 8:
            result += "\\b";
            break;
        case 9:
            result += "\\t";
            break;
        case 10:
            result += "\\n";
            break;
        case 12:
            result += "\\f";
            break;
        case 13:
            result += "\\r";
            break;
        default:
            if (c < 32) {
                result += "\\u00";
                result += hexDigits[c >> 4];
                result += hexDigits[c & 0xF];
            } else {
                result += char(c);
            }
        }
    }
    result += '"';
    return result;
}

std::ostream &operator<<(std::ostream &os, const Value &value)
{
    print(os, value, 0);
    return os;
}

}  // namespace JSON
}  // namespace Ostrel
