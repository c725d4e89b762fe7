#pragma once
// JSON values, the parser that fills them from text or a stream, and the indented printer.
#include <deque>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include <boost/blank.hpp>
#include <boost/variant.hpp>

#include "ostrel/ragel.h"

namespace Ostrel {
namespace JSON {

class Value;
typedef std::vector<Value> Array;
typedef std::map<std::string, Value> Object;
typedef boost::variant<boost::blank, bool, long long, double, std::string, Array, Object> ValueBase;

// null, boolean, 64-bit integer, real, string, array or object, in that order of index.
class Value : public ValueBase
{
public:
    Value() {}
    Value(bool b) : ValueBase(b) {}
    Value(int i) : ValueBase(static_cast<long long>(i)) {}
    Value(long long i) : ValueBase(i) {}
    Value(double d) : ValueBase(d) {}
    Value(const char *s) : ValueBase(std::string(s)) {}
    Value(const std::string &s) : ValueBase(s) {}
    Value(const Array &a) : ValueBase(a) {}
    Value(const Object &o) : ValueBase(o) {}

    bool isNull() const { return which() == 0; }
    // Object member access: a missing key is inserted as null. The value must hold an object.
    Value &operator[](const std::string &key);
    const Value &operator[](const std::string &key) const;
};

// Unescapes a string token given with its two quote characters.
std::string unquote(const std::string &quoted);
// The text as a JSON string literal, quotes included.
std::string quote(const std::string &text);

// Writes the value as indented text (four spaces per level), starting at level 0.
std::ostream &operator<<(std::ostream &os, const Value &value);

class Parser : public RagelParserWithStack
{
public:
    // Nesting deeper than this puts the parser in its error state rather than growing without
    // bound on a fiber's stack of callers.
    static const size_t maxDepth = 512;

    explicit Parser(Value &root);

    void init() override;
    bool finished() const override { return false; }
    bool complete() const override;
    bool error() const override;

protected:
    void exec() override;

private:
    std::deque<Value *> valueStack;
    bool isDouble;
};

}  // namespace JSON
}  // namespace Ostrel
