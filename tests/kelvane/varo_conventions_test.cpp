// What every account-service call shares: the query text, the request head, the error test, the
// decimal prefix conversion, the JSON accessors and the exception texts.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kelvane/JSONHelper.h"
#include "kelvane/varo.h"

namespace {

using namespace Kelvane;
using Ostrel::JSON::Array;
using Ostrel::JSON::Object;
using Ostrel::JSON::Value;

TEST(VaroQuery, CaseBlindKeyOrderBareKeysAndEscapes)
{
    // The container orders its keys without regard to case and keeps entries whose keys are equal
    // under that order, so it acts as a multimap and not as a map.
    VARO::QueryParameters q;
    q.insert({"platform", "linux"});
    q.insert({"machineid", "m 1"});
    q.insert({"Codename", "kivo&co"});
    q.insert({"arch", "x86_64"});
    // An empty value is written as the bare key, without an equals sign.
    q.insert({"alias", ""});
    q.insert({"dup", "second"});
    // Equal to "dup" when case is ignored. Both entries survive, each with its own spelling, in
    // the order they were inserted.
    q.insert({"DUP", "third"});
    // Codename sorts between arch and dup although a bytewise order would put the capital first.
    // The blank becomes + and the ampersand %26, so neither can split the query.
    EXPECT_EQ(VARO::queryText(q),
              "alias&arch=x86_64&Codename=kivo%26co&dup=second&DUP=third&machineid=m+1"
              "&platform=linux");
    EXPECT_EQ(VARO::queryText(VARO::QueryParameters()), "");
    // Keys are escaped as well as values. A literal + must become %2B since + already means a
    // blank, while / and ? may stand unescaped in a query.
    VARO::QueryParameters odd{{"k=y", "a=b+c/d?"}};
    EXPECT_EQ(VARO::queryText(odd), "k%3Dy=a%3Db%2Bc/d?");
}

TEST(VaroRequest, BasePathAndQueryAreReplaced)
{
    VARO::QueryParameters q{{"codename", "kivo"}};
    // Scheme, host and port are kept from the base address. Its path, its old query and its
    // fragment are dropped, so a base with a path does not prefix the call's path.
    Ostrel::HTTP::Request r =
        VARO::buildRequest(Ostrel::URI("https://h.test:8443/base/path?old=1#frag"),
                           "/client/get_config", q, Ostrel::HTTP::HEAD);
    EXPECT_EQ(r.requestLine.method, "HEAD");
    EXPECT_EQ(r.requestLine.uri.toString(), "https://h.test:8443/client/get_config?codename=kivo");

    Ostrel::HTTP::Request empty =
        VARO::buildRequest(Ostrel::URI("http://h.test"), "/client/load_restores", {});
    // GET is the method when the caller names none.
    EXPECT_EQ(empty.requestLine.method, "GET");
    // With no parameters the query is still marked as defined, which is not the same as having no
    // query at all.
    EXPECT_TRUE(empty.requestLine.uri.queryDefined);
    EXPECT_EQ(empty.requestLine.uri.path.toString(), "/client/load_restores");
}

TEST(VaroErrorText, FirstFiveBytesCaseBlind)
{
    // The test looks at the first five bytes and nothing else: "ErRoRs" passes as an error, "erro"
    // is too short, "errox" differs in the fifth byte, and the leading blank of " error" is not
    // skipped.
    struct Case
    {
        const char *text;
        bool error;
    } cases[] = {
        {"error", true},   {"ERROR: no such machine", true},
        {"ErRoRs", true},  {"erro", false},
        {"err", false},    {"", false},
        {" error", false}, {"OK", false},
        {"errox", false},  {"an error", false},
    };
    for (const Case &c : cases) {
        // isErrorText and checkErrorText must agree on each row: the second throws exactly where
        // the first says true.
        EXPECT_EQ(VARO::isErrorText(c.text), c.error) << c.text;
        if (c.error) {
            try {
                VARO::checkErrorText(c.text);
                ADD_FAILURE() << c.text;
            } catch (const VARO::VAROException &e) {
                // The exception carries the service's text unchanged, with its original case, from
                // both what() and message().
                EXPECT_EQ(std::string(e.what()), c.text);
                EXPECT_EQ(e.message(), c.text);
            }
        } else {
            EXPECT_NO_THROW(VARO::checkErrorText(c.text));
        }
    }
}

TEST(VaroDecimalPrefix, SignsLimitsAndConsumedLength)
{
    // One text is run through the three conversions, each with its own result but with a common
    // consumed length.
    struct Case
    {
        const char *text;
        std::int64_t i64;
        // Out-of-range values are clamped and not truncated: 99999999999 gives the 32-bit maximum
        // and its negative the minimum.
        std::int32_t i32;
        // A minus sign is accepted and wraps modulo 2^64, so "-1" gives the largest value. Only a
        // magnitude that does not fit is clamped, as with the thirty-digit row.
        std::uint64_t u64;
        // Counts leading white space and the sign: three blanks or tabs and two digits make 5 for
        // "  \t42xyz". It is 0 when no digit follows, even after a lone "-", which lets callers
        // tell "no number" from a real 0.
        size_t consumed;
    } cases[] = {
        {"1000", 1000, 1000, 1000, 4},
        {"", 0, 0, 0, 0},
        {"abc", 0, 0, 0, 0},
        {"  \t42xyz", 42, 42, 42, 5},
        {"12 ", 12, 12, 12, 2},
        {"+7", 7, 7, 7, 2},
        {"-1", -1, -1, std::numeric_limits<std::uint64_t>::max(), 2},
        {"-", 0, 0, 0, 0},
        {"99999999999", 99999999999LL, std::numeric_limits<std::int32_t>::max(), 99999999999ULL,
         11},
        {"-99999999999", -99999999999LL, std::numeric_limits<std::int32_t>::min(),
         std::uint64_t(0) - 99999999999ULL, 12},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int32_t>::max(), 9223372036854775807ULL, 19},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int32_t>::min(), 9223372036854775808ULL, 20},
        {"123456789012345678901234567890", std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint64_t>::max(), 30},
        {"-2147483648", -2147483648LL, std::numeric_limits<std::int32_t>::min(),
         std::uint64_t(0) - 2147483648ULL, 11},
    };
    for (const Case &c : cases) {
        // Preset to a value no row expects, so a conversion that forgets to store its length is
        // noticed, above all in the rows that expect 0.
        size_t a = 99, b = 99, d = 99;
        EXPECT_EQ(VARO::decimalPrefixInt64(c.text, &a), c.i64) << c.text;
        EXPECT_EQ(VARO::decimalPrefixInt32(c.text, &b), c.i32) << c.text;
        EXPECT_EQ(VARO::decimalPrefixUInt64(c.text, &d), c.u64) << c.text;
        EXPECT_EQ(a, c.consumed) << c.text;
        // The 32-bit form reads on to the last digit even after its range is exceeded, so clamping
        // never looks like trailing text.
        EXPECT_EQ(b, c.consumed) << c.text;
        EXPECT_EQ(d, c.consumed) << c.text;
    }
}

// Holds one member of each JSON kind, a null, the smallest 64-bit integer and a number written as
// text, for the accessor tests below.
Object sampleObject()
{
    Value root = parseJSONText(
        R"({"text": "abc", "number": 42, "negative": -9223372036854775808, "null": null,
            "real": 1.5, "flag": true, "list": [1], "object": {}, "numeric_text": "12"})");
    return asJSONObject(root, "sample");
}

TEST(ExtractJSONValue, PresentAbsentAndNull)
{
    Object o = sampleObject();
    EXPECT_EQ(extractJSONValue<std::string>(o, "text"), "abc");
    EXPECT_EQ(extractJSONValue<long long>(o, "number"), 42);
    EXPECT_EQ(extractJSONValue<std::int64_t>(o, "negative"),
              std::numeric_limits<std::int64_t>::min());
    // The third argument makes the key optional and the fourth is the value returned when it is
    // absent.
    EXPECT_EQ(extractJSONValue<std::string>(o, "absent", true, "dflt"), "dflt");
    EXPECT_EQ(extractJSONValue<long long>(o, "absent", true, -5), -5);
    // null gives the default even for a required key
    EXPECT_EQ(extractJSONValue<std::string>(o, "null", false, "dflt"), "dflt");
    EXPECT_EQ(extractJSONValue<std::int64_t>(o, "null", false, 7), 7);
    // keys compare exactly
    EXPECT_EQ(extractJSONValue<std::string>(o, "TEXT", true, "x"), "x");
    // Without the optional flag an absent key is an error, and its name is put into the message.
    try {
        extractJSONValue<std::string>(o, "absent");
        ADD_FAILURE() << "no exception";
    } catch (const InvalidJsonException &e) {
        EXPECT_EQ(std::string(e.what()), "missing 'absent' in JSON message");
    }
}

// The keys are passed as optional with a default, yet each row must still throw: the default
// covers absence and null, not a value of the wrong kind.
TEST(ExtractJSONValue, WrongTypesRaiseInvalidJson)
{
    Object o = sampleObject();
    struct Case
    {
        const char *key;
        // Picks the requested type. No conversion is made between kinds: 1.5 is not cut to 1, true
        // is not 1, and the text "12" is not read as a number.
        bool asText;
    } cases[] = {
        {"number", true}, {"real", true},    {"flag", true},          {"list", true},
        {"object", true}, {"text", false},   {"real", false},         {"flag", false},
        {"list", false},  {"object", false}, {"numeric_text", false},
    };
    for (const Case &c : cases) {
        try {
            if (c.asText)
                extractJSONValue<std::string>(o, c.key, true, "d");
            else
                extractJSONValue<std::int64_t>(o, c.key, true, 0);
            ADD_FAILURE() << c.key << " no exception";
        } catch (const InvalidJsonException &e) {
            EXPECT_EQ(std::string(e.what()),
                      "wrong type of '" + std::string(c.key) + "' in JSON message");
        }
    }
}

TEST(JSONHelper, TopLevelShapesAndParseFailures)
{
    EXPECT_NO_THROW(asJSONArray(parseJSONText("[1, 2]"), "list"));
    EXPECT_THROW(asJSONArray(parseJSONText("{}"), "list"), InvalidJsonException);
    EXPECT_THROW(asJSONObject(parseJSONText("[]"), "answer"), InvalidJsonException);
    EXPECT_THROW(asJSONObject(parseJSONText("\"text\""), "answer"), InvalidJsonException);
    try {
        // The second argument is only a description of the value; it becomes the start of the
        // message and plays no part in the check.
        asJSONObject(parseJSONText("[]"), "element of the partner list");
        ADD_FAILURE();
    } catch (const InvalidJsonException &e) {
        EXPECT_EQ(std::string(e.what()), "element of the partner list is not a JSON object");
    }
    // These texts break the grammar with a character that is really there, which is an error,
    // unlike a text that merely ends too soon.
    for (const char *bad : {"<html>", "{\"a\" 1}", "[1,,2]", "nulx", "}"})
        EXPECT_THROW(parseJSONText(bad), JSONParseException) << bad;
    // A text cut short is not an error: what was built so far is used.
    Value cut = parseJSONText(R"({"code": "abc", "more": [1, 2)");
    EXPECT_EQ(extractJSONValue<std::string>(asJSONObject(cut, "answer"), "code"), "abc");
    // Nothing at all gives null, which no caller takes as an object.
    EXPECT_THROW(asJSONObject(parseJSONText(""), "answer"), InvalidJsonException);
}

TEST(VaroExceptions, MessagesCopiesAndBases)
{
    VARO::VAROException v("error: quota");
    // The exception types are copied here to show that the text travels with the copy.
    VARO::VAROException copy(v);
    EXPECT_EQ(std::string(copy.what()), "error: quota");
    SSO::SSOException s("invalid_grant DESCRIPTION: bad code");
    EXPECT_EQ(std::string(SSO::SSOException(s).what()), "invalid_grant DESCRIPTION: bad code");
    EXPECT_EQ(std::string(InvalidJsonException::missingKey("k").what()),
              "missing 'k' in JSON message");
    try {
        // The macro throws an object that is still caught as the common base and carries the
        // throwing line and a backtrace as attached information.
        OSTREL_THROW_EXCEPTION(VARO::VAROException("error x"));
    } catch (const Ostrel::Exception &e) {
        EXPECT_EQ(std::string(e.what()), "error x");
        EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr);
        EXPECT_NE(boost::get_error_info<Ostrel::errinfo_backtrace>(e), nullptr);
    }
    // Parse failures share that base too, so a handler for Ostrel::Exception covers them.
    EXPECT_THROW(OSTREL_THROW_EXCEPTION(JSONParseException()), Ostrel::Exception);
}

}  // namespace
