#pragma once
// Reading values out of the JSON answers of the account and sign-on services. Every value is
// checked for its type before use: a missing required key or a value of another type raises
// InvalidJsonException, never a crash and never a silent default.
#include <string>

#include "ostrel/exception.h"
#include "ostrel/json.h"

namespace Kelvane {

// A JSON answer lacks a required key, or holds a value of a type the reader cannot use.
struct InvalidJsonException : virtual Ostrel::Exception
{
    explicit InvalidJsonException(const std::string &message);
    ~InvalidJsonException() noexcept override;
    const char *what() const noexcept override { return m_message.c_str(); }
    const std::string &message() const { return m_message; }

    // "missing '<key>' in JSON message"
    static InvalidJsonException missingKey(const std::string &key);
    // "wrong type of '<key>' in JSON message"
    static InvalidJsonException wrongType(const std::string &key);

private:
    std::string m_message;
};

// A JSON answer does not parse.
struct JSONParseException : virtual Ostrel::Exception
{};

// The value of key in object as T (std::string, or a signed 64-bit integer):
// - key absent: InvalidJsonException "missing '<key>' ..." unless optional, then defaultValue;
// - key holding null: defaultValue, even when the key is required;
// - key holding another type (a number where text is wanted, a real or a string where an integer
//   is wanted): InvalidJsonException "wrong type of '<key>' ...".
template <class T>
T extractJSONValue(const Ostrel::JSON::Object &object, const std::string &key,
                   bool optional = false, const T &defaultValue = T());

extern template std::string extractJSONValue<std::string>(const Ostrel::JSON::Object &,
                                                          const std::string &, bool,
                                                          const std::string &);
extern template long long extractJSONValue<long long>(const Ostrel::JSON::Object &,
                                                      const std::string &, bool, const long long &);
extern template long extractJSONValue<long>(const Ostrel::JSON::Object &, const std::string &, bool,
                                            const long &);

// The value as an object or an array; any other type raises InvalidJsonException naming what
// (for example "restore list" or "element of the partner list").
const Ostrel::JSON::Object &asJSONObject(const Ostrel::JSON::Value &value, const std::string &what);
const Ostrel::JSON::Array &asJSONArray(const Ostrel::JSON::Value &value, const std::string &what);

// Parses a whole text; JSONParseException when the parser ends in its error state. A text that
// stops early (cut off by a bounded read) gives the value built so far.
Ostrel::JSON::Value parseJSONText(const std::string &text);

}  // namespace Kelvane
