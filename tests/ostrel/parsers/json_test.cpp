/*
 * Tests the JSON parser, the quote and unquote functions and the printer on hand-written cases.
 * Most tests go through parse(), which runs a fresh parser over a text and returns the value
 * together with its error and complete flags. The printer tests turn values into text with
 * print(), and the round-trip tests feed that text back to parse(), comparing either the second
 * printout or the values themselves through same(). Values are told apart by which(), whose
 * numbers follow the order of the variant's alternatives.
 */
#include "ostrel/json.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <sstream>

using namespace Ostrel;
using JSON::Array;
using JSON::Object;
using JSON::Value;

namespace {

// The flags give three outcomes: complete, error, or neither when the text broke off. The root can
// hold a partial value in the last two cases.
struct Parsed
{
    Value root;
    bool error;
    bool complete;
};

Parsed parse(const std::string &text)
{
    Parsed result;
    // The parser fills the Value it was constructed with, so the root is in place before the flags
    // are copied out.
    JSON::Parser parser(result.root);
    parser.parse(text);
    result.error = parser.error();
    result.complete = parser.complete();
    return result;
}

// The same alternative holding the same content, all the way down.
bool same(const Value &a, const Value &b)
{
    if (a.which() != b.which())
        return false;
    // The indices are 0 null, 1 bool, 2 long long, 3 double, 4 string, 5 Array and 6 Object.
    // Reordering the variant would break this switch and the numbers expected in the tests below.
    switch (a.which()) {
    case 0:
        return true;
    case 1:
        return boost::get<bool>(a) == boost::get<bool>(b);
    case 2:
        return boost::get<long long>(a) == boost::get<long long>(b);
    case 3:
        // Plain equality makes equal infinities match, which the overflow cases need, but it also
        // treats -0.0 and 0.0 as the same and NaN as different from itself.
        return boost::get<double>(a) == boost::get<double>(b);
    case 4:
        return boost::get<std::string>(a) == boost::get<std::string>(b);
    case 5: {
        const Array &x = boost::get<Array>(a), &y = boost::get<Array>(b);
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i]))
                return false;
        return true;
    }
    default: {
        const Object &x = boost::get<Object>(a), &y = boost::get<Object>(b);
        if (x.size() != y.size())
            return false;
        // Walks both objects in step. The size check above keeps j in range, and equal objects
        // line up because their keys come in the same order.
        for (Object::const_iterator i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !same(i->second, j->second))
                return false;
        return true;
    }
    }
}

// Uses a stream with default formatting, so reals come out with six significant digits.
std::string print(const Value &value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

}  // namespace

TEST(JSONTest, ValueAlternatives)
{
    EXPECT_TRUE(Value().isNull());
    EXPECT_EQ(0, Value().which());
    EXPECT_EQ(1, Value(true).which());
    EXPECT_EQ(2, Value(5).which());
    EXPECT_EQ(2, Value(5LL).which());
    EXPECT_EQ(3, Value(0.5).which());
    // A string literal has to become a string: a pointer also converts to bool, which would give 1
    // here.
    EXPECT_EQ(4, Value("s").which());
    EXPECT_EQ(5, Value(Array()).which());
    EXPECT_EQ(6, Value(Object()).which());
    Value o = Object();
    // Reading a missing key through operator[] inserts it with a null value, which is why the size
    // is 1 below.
    o["k"];
    EXPECT_TRUE(o["k"].isNull());
    EXPECT_EQ(1u, boost::get<Object>(o).size());
    // The pointer form of boost::get answers a wrong type with null, where the reference form
    // throws.
    EXPECT_EQ(nullptr, boost::get<std::string>(&o));
}

TEST(JSONTest, ParsesEachKindOfValue)
{
    Parsed p =
        parse(" {\"a\" : [1, -2.5e1, \"x\\ny\", true, false, null, {}, []], \"b\":{\"c\":0}} ");
    ASSERT_FALSE(p.error);
    ASSERT_TRUE(p.complete);
    const Object &root = boost::get<Object>(p.root);
    ASSERT_EQ(2u, root.size());
    const Array &a = boost::get<Array>(root.at("a"));
    ASSERT_EQ(8u, a.size());
    EXPECT_EQ(1LL, boost::get<long long>(a[0]));
    // -2.5e1 is -25, but the fraction and exponent make it a double, not an integer.
    EXPECT_EQ(-25.0, boost::get<double>(a[1]));
    EXPECT_EQ("x\ny", boost::get<std::string>(a[2]));
    EXPECT_EQ(true, boost::get<bool>(a[3]));
    EXPECT_EQ(false, boost::get<bool>(a[4]));
    EXPECT_TRUE(a[5].isNull());
    EXPECT_TRUE(boost::get<Object>(a[6]).empty());
    EXPECT_TRUE(boost::get<Array>(a[7]).empty());
    EXPECT_EQ(0LL, boost::get<long long>(boost::get<Object>(root.at("b")).at("c")));
}

// A fraction or an exponent alone decides between 2 and 3: -0 is an integer and 1E+2 a real,
// although its value is 100. Strings may hold bytes that are not UTF-8, such as the lone \xff, and
// DEL.
TEST(JSONTest, ValidDocuments)
{
    struct Case
    {
        const char *text;
        int which;
    } cases[] = {
        {"[]", 5},
        {"[ ]", 5},
        {"{}", 6},
        {"{ \t\r\n}", 6},
        {"-0", 2},
        {"0.5", 3},
        {"1E+2", 3},
        {"1e-2", 3},
        {"5", 2},
        {"true  ", 1},
        {"\"\"", 4},
        {"null", 0},
        {"\n[1]\n", 5},
        {"[[[]]]", 5},
        {"{\"a\":{\"b\":{}}}", 6},
        {"\"\xC3\xA9\xff\"", 4},
        {"-1.5E-3", 3},
        {"123456789", 2},
        {"[\"a\" , \"b\"]", 5},
        {"\"a\x7f\"", 4},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_FALSE(p.error) << c.text;
        EXPECT_TRUE(p.complete) << c.text;
        EXPECT_EQ(c.which, p.root.which()) << c.text;
    }
}

// Each text has a byte that no valid document could have at that place. "nul " fails at its space,
// for instance, and "1 2" at a second value after the root.
TEST(JSONTest, ErrorDocuments)
{
    const char *cases[] = {
        "[1,]",      "[01]",       "[+1]",        "[1.]",      "[.5]",   "[1e]",      "[1 2]",
        "[-]",       "{\"a\":1,}", "\v1",         "{,}",       "[,1]",   "{\"a\" 1}", "{1:2}",
        "\"a\x01\"", "\"\\x\"",    "\"\\u00zz\"", "1 2",       "[1]]",   "{}}",       "nul ",
        "True",      "[1}",        "{\"a\":1]",   "'a'",       "1.5.3",  "--1",       "0x1",
        "[\"a\":1]", "NaN",        "Infinity",    "-Infinity", "\"\t\"",
    };
    for (const char *text : cases) {
        Parsed p = parse(text);
        EXPECT_TRUE(p.error) << text;
        EXPECT_FALSE(p.complete) << text;
    }
}

// More input could still turn each of these into a valid document, so no error is raised. "1."
// waits for a digit here, while "[1.]" is an error because a bracket arrives instead.
TEST(JSONTest, UnfinishedDocumentsAreNeitherErrorNorComplete)
{
    const char *cases[] = {"1.", "-", "tru", "", "  ", "[", "{\"a\"", "\"abc", "[1,", "1e+"};
    for (const char *text : cases) {
        Parsed p = parse(text);
        EXPECT_FALSE(p.error) << text;
        EXPECT_FALSE(p.complete) << text;
    }
}

TEST(JSONTest, IntegersSaturateAndRealsConvert)
{
    // Values past either end of long long stick to the nearest limit: 9223372036854775808 is one
    // above LLONG_MAX and reads as LLONG_MAX.
    struct Case
    {
        const char *text;
        long long value;
    } ints[] = {
        {"9223372036854775807", LLONG_MAX},
        {"9223372036854775808", LLONG_MAX},
        {"99999999999999999999999", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        {"-9223372036854775809", LLONG_MIN},
        {"-0", 0},
        {"0", 0},
        {"42", 42},
    };
    for (const Case &c : ints)
        EXPECT_EQ(c.value, boost::get<long long>(parse(c.text).root)) << c.text;
    EXPECT_EQ(100.0, boost::get<double>(parse("1E+2").root));
    // Exact comparison is intended: the conversion must give the same double as the compiler's
    // literal.
    EXPECT_EQ(0.01, boost::get<double>(parse("1e-2").root));
    EXPECT_EQ(HUGE_VAL, boost::get<double>(parse("1e999").root));
    EXPECT_EQ(0.0, boost::get<double>(parse("1e-999").root));
    // Here the number is ended by the bracket, not by the end of the text as in the cases above.
    Parsed list = parse("[0.1]");
    ASSERT_EQ(5, list.root.which());
    EXPECT_EQ(0.1, boost::get<double>(boost::get<Array>(list.root)[0]));
}

TEST(JSONTest, DuplicateKeysLastWins)
{
    Parsed p = parse("{\"a\":1,\"a\":[2]}");
    const Object &o = boost::get<Object>(p.root);
    ASSERT_EQ(1u, o.size());
    // The later value replaces the earlier one even though its type differs, an array instead of
    // an integer.
    EXPECT_EQ(2LL, boost::get<long long>(boost::get<Array>(o.at("a"))[0]));
}

// The text fails at the brace after "true,". Everything read before that is already in the root,
// including the array that was never closed, so a filled root does not show that parsing
// succeeded.
TEST(JSONTest, ErrorKeepsWhatWasAssigned)
{
    Parsed p = parse("{\"a\":1,\"b\":[true,}");
    ASSERT_TRUE(p.error);
    const Object &o = boost::get<Object>(p.root);
    EXPECT_EQ(1LL, boost::get<long long>(o.at("a")));
    EXPECT_EQ(true, boost::get<bool>(boost::get<Array>(o.at("b"))[0]));
}

// Each call to parse() starts afresh. The second text stops inside an object, and the 7 must not
// be taken as the value of "x" but has to replace the root.
TEST(JSONTest, ParserIsReusable)
{
    Value root;
    JSON::Parser parser(root);
    parser.parse(std::string("[1,[2,[3]]]"));
    EXPECT_TRUE(parser.complete());
    parser.parse(std::string("{\"x\":"));
    EXPECT_FALSE(parser.complete());
    parser.parse(std::string("7"));
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(7LL, boost::get<long long>(root));
}

TEST(JSONTest, NestingLimitIsAnErrorNotACrash)
{
    for (char open : {'[', '{'}) {
        std::string ok, deep;
        // Exactly maxDepth containers around a scalar are still accepted, for arrays and objects
        // alike.
        for (size_t i = 0; i < JSON::Parser::maxDepth; ++i)
            ok += open == '[' ? "[" : "{\"k\":";
        ok += "1";
        for (size_t i = 0; i < JSON::Parser::maxDepth; ++i)
            ok += open == '[' ? ']' : '}';
        Parsed p = parse(ok);
        EXPECT_FALSE(p.error) << open;
        EXPECT_TRUE(p.complete) << open;

        // One more array around the accepted text takes the nesting to maxDepth + 1, the first
        // depth that is refused.
        deep = std::string(1, open == '[' ? '[' : '[') + ok + "]";
        p = parse(deep);
        EXPECT_TRUE(p.error) << open;
        // A hostile depth stops at the limit without using the machine stack further.
        p = parse(std::string(1000000, open == '[' ? '[' : '['));
        // The brackets are never closed, so without the limit this text would count as unfinished
        // and not as an error.
        EXPECT_TRUE(p.error);
    }
}

TEST(JSONTest, Unquote)
{
    struct Case
    {
        const char *quoted;
        // A std::string rather than a char pointer, because one expected text contains a NUL.
        std::string text;
    } cases[] = {
        {"\"\"", ""},
        {"\"plain\"", "plain"},
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\ude00\\ud83d\"", "\xED\xB8\x80\xED\xA0\xBD"},
        {"\"\\ud83dx\\ude00\"", "\xED\xA0\xBDx\xED\xB8\x80"},
        {"\"\\ud83d\\n\\ude00\"", "\xED\xA0\xBD\n\xED\xB8\x80"},
        {"\"\\ud83d\\u0041\"", "\xED\xA0\xBD"
                               "A"},
        {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
        {"\"a\\u0000b\"", std::string("a\0b", 3)},
        {"\"\\u07FF\\u0800\\u007f\"", "\xDF\xBF\xE0\xA0\x80\x7f"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.text, JSON::unquote(c.quoted)) << c.quoted;
        // The parser has to decode a string in the same way as unquote() does.
        Parsed p = parse(c.quoted);
        EXPECT_EQ(c.text, boost::get<std::string>(p.root)) << c.quoted;
    }
}

TEST(JSONTest, Quote)
{
    EXPECT_EQ("\"\\u0001\\u0002\"", JSON::quote("\x01\x02"));
    EXPECT_EQ("\"\\u001f\"", JSON::quote("\x1f"));
    EXPECT_EQ("\"\\\"\\\\\\b\\t\\n\\f\\r\"", JSON::quote("\"\\\b\t\n\f\r"));
    EXPECT_EQ("\"/\x7f\x80\xff\"", JSON::quote("/\x7f\x80\xff"));
    EXPECT_EQ(std::string("\"\\u0000\""), JSON::quote(std::string(1, '\0')));
    // Everything quote writes reads back unchanged.
    std::string all;
    // The counter is an int because it has to reach 256, which a char cannot hold.
    for (int c = 0; c < 256; ++c)
        all += char(c);
    EXPECT_EQ(all, boost::get<std::string>(parse(JSON::quote(all)).root));
}

TEST(JSONTest, Printer)
{
    Value v = Object();
    v["a"] = 1;
    v["b"] = Array{Value(true)};
    EXPECT_EQ("{\n    \"a\" : 1,\n    \"b\" : [\n        true\n    ]\n}", print(v));
    EXPECT_EQ("[ ]", print(Array()));
    EXPECT_EQ("{ }", print(Object()));
    EXPECT_EQ("null", print(Value()));
    EXPECT_EQ("-3", print(Value(-3)));
    // Six significant digits lose precision, so such a real does not read back as the same double.
    EXPECT_EQ("0.333333", print(Value(1.0 / 3)));
    EXPECT_EQ("1e+20", print(Value(1e20)));
    EXPECT_EQ("\"x\\n\"", print(Value("x\n")));
    EXPECT_EQ("false", print(Value(false)));
    Value nested = Array{Value(Array()), Value(Object()), Value(Array{Value(1), Value(2)})};
    EXPECT_EQ("[\n    [ ],\n    { },\n    [\n        1,\n        2\n    ]\n]", print(nested));
}

TEST(JSONTest, PrintedDocumentsParseBack)
{
    const char *docs[] = {"{\"k\":[1,2,{\"z\":null,\"y\":\"\\u0001\"}],\"e\":{}}",
                          "[[],[[]],{\"\":\"\"}]", "\"\\ud83d\\ude00\""};
    for (const char *doc : docs) {
        Parsed first = parse(doc);
        ASSERT_TRUE(first.complete) << doc;
        Parsed second = parse(print(first.root));
        ASSERT_TRUE(second.complete) << print(first.root);
        // Compares the two printouts, so the texts must agree as well as the structure.
        EXPECT_EQ(print(first.root), print(second.root)) << doc;
    }
}

// Whatever the printer writes reads back as the same value: infinities (from numbers beyond a
// double) are written as a number that overflows to the same infinity, and DEL stays in strings.
TEST(JSONTest, PrintedValuesReadBackTheSame)
{
    struct Case
    {
        Value value;
        const char *printed;
    } cases[] = {
        {Value(HUGE_VAL), "1e999"},
        {Value(-HUGE_VAL), "-1e999"},
        {Value(std::string("\x7f")), "\"\x7f\""},
        {Value(std::string("a\x7f\x01"
                           "b")),
         "\"a\x7f\\u0001b\""},
        {Value(Object{{std::string("k\x7f"), Value(HUGE_VAL)}}), "{\n    \"k\x7f\" : 1e999\n}"},
        {Value(Array{Value(-HUGE_VAL), Value(1.5)}), "[\n    -1e999,\n    1.5\n]"},
    };
    for (const Case &c : cases) {
        std::string printed = print(c.value);
        EXPECT_EQ(c.printed, printed);
        Parsed back = parse(printed);
        ASSERT_TRUE(back.complete) << printed;
        // The infinities pass because 1e999 overflows on reading to the same infinity, with the
        // sign kept.
        EXPECT_TRUE(same(back.root, c.value)) << printed;
    }

    // Numbers of a document beyond a double, and DEL inside its strings, survive a second pass.
    const char *docs[] = {"{\"a$:4a\":5E444}", "[-5E444, 1.5]", "\"\\u007f\"", "\"\x7f\""};
    // 5E444 is read as infinity, printed as 1e999 and read as infinity again. The key with a colon
    // in it must not be split when it is read back.
    for (const char *doc : docs) {
        Parsed first = parse(doc);
        ASSERT_TRUE(first.complete) << doc;
        Parsed second = parse(print(first.root));
        ASSERT_TRUE(second.complete) << print(first.root);
        EXPECT_TRUE(same(second.root, first.root)) << doc;
    }

    // NaN has no number form; it is written as null, which is what it reads back as.
    EXPECT_EQ("null", print(Value(std::nan(""))));

    // A real with an integral value prints without a point and reads back as an integer.
    Parsed minusZero = parse("[-0.0,1.0]");
    EXPECT_EQ("[\n    -0,\n    1\n]", print(minusZero.root));
    // The printed 1 has neither point nor exponent, so the real 1.0 returns as alternative 2, a
    // long long.
    EXPECT_EQ(2, boost::get<Array>(parse(print(minusZero.root)).root)[1].which());
}
