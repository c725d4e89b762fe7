/*
 * Checks the type of parsed JSON values before handing them out as C++ types. extractJSONValue
 * looks a key up, settles the absent and null cases, and leaves the type check to the take
 * overload for T. asJSONObject and asJSONArray do the same check for containers, and parseJSONText
 * supplies the tree they all read.
 */
#include "kelvane/JSONHelper.h"

#include <type_traits>

namespace Kelvane {

InvalidJsonException::InvalidJsonException(const std::string &message) : m_message(message) {}

InvalidJsonException::~InvalidJsonException() noexcept {}

InvalidJsonException InvalidJsonException::missingKey(const std::string &key)
{
    return InvalidJsonException("missing '" + key + "' in JSON message");
}

InvalidJsonException InvalidJsonException::wrongType(const std::string &key)
{
    return InvalidJsonException("wrong type of '" + key + "' in JSON message");
}

namespace {

// Index of the alternatives of Ostrel::JSON::Value.
enum { kNull = 0, kInteger = 2, kString = 4, kArray = 5, kObject = 6 };

// The unnamed last parameter is never read: its pointer type lets extractJSONValue pick the
// overload for T, as functions cannot be overloaded on their return type.
std::string take(const Ostrel::JSON::Value &value, const std::string &key, std::string *)
{
    if (value.which() != kString)
        OSTREL_THROW_EXCEPTION(InvalidJsonException::wrongType(key));
    return boost::get<std::string>(value);
}

long long take(const Ostrel::JSON::Value &value, const std::string &key, long long *)
{
    if (value.which() != kInteger)
        OSTREL_THROW_EXCEPTION(InvalidJsonException::wrongType(key));
    return boost::get<long long>(value);
}

long take(const Ostrel::JSON::Value &value, const std::string &key, long *)
{
    // Going through the long long overload loses nothing while both types have the same size;
    // where long is 32 bits the build stops here.
    static_assert(sizeof(long) == sizeof(long long), "a 64-bit long");
    return static_cast<long>(take(value, key, static_cast<long long *>(nullptr)));
}

}  // namespace

template <class T>
T extractJSONValue(const Ostrel::JSON::Object &object, const std::string &key, bool optional,
                   const T &defaultValue)
{
    Ostrel::JSON::Object::const_iterator it = object.find(key);
    if (it == object.end()) {
        if (!optional)
            OSTREL_THROW_EXCEPTION(InvalidJsonException::missingKey(key));
        return defaultValue;
    }
    // Null has to be settled before take, which would report it as a wrong type.
    if (it->second.which() == kNull)
        return defaultValue;
    return take(it->second, key, static_cast<T *>(nullptr));
}

// The template's body is visible only in this source, so another T needs an instantiation here and
// a take overload.
template std::string extractJSONValue<std::string>(const Ostrel::JSON::Object &,
                                                   const std::string &, bool, const std::string &);
template long long extractJSONValue<long long>(const Ostrel::JSON::Object &, const std::string &,
                                               bool, const long long &);
template long extractJSONValue<long>(const Ostrel::JSON::Object &, const std::string &, bool,
                                     const long &);

// The result refers into value, which must outlive it: calling this on the temporary returned by
// parseJSONText leaves a dangling reference.
const Ostrel::JSON::Object &asJSONObject(const Ostrel::JSON::Value &value, const std::string &what)
{
    if (value.which() != kObject)
        OSTREL_THROW_EXCEPTION(InvalidJsonException(what + " is not a JSON object"));
    return boost::get<Ostrel::JSON::Object>(value);
}

const Ostrel::JSON::Array &asJSONArray(const Ostrel::JSON::Value &value, const std::string &what)
{
    if (value.which() != kArray)
        OSTREL_THROW_EXCEPTION(InvalidJsonException(what + " is not a JSON array"));
    return boost::get<Ostrel::JSON::Array>(value);
}

Ostrel::JSON::Value parseJSONText(const std::string &text)
{
    Ostrel::JSON::Value root;
    Ostrel::JSON::Parser parser(root);
    parser.parse(text);
    if (parser.error())
        OSTREL_THROW_EXCEPTION(JSONParseException());
    return root;
}

}  // namespace Kelvane
