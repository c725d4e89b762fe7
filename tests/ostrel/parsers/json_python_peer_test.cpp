// Differential test: the JSON parser against python3's json module on generated documents, valid
// and mutated. Both must agree on acceptance and, for accepted documents, on the value. python's
// extensions NaN and Infinity are refused on its side.
#include "ostrel/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "ostrel/parsers/parsers_util.h"

using namespace Ostrel;
using namespace ParsersTest;

namespace {

// Reads one hex-coded document per line and prints one answer per line: SKIP, ERR, or OK with a
// canonical form of the value. bool is tested before int because Python's bool is a subclass of
// int. Integers are clamped to 64 bits, as our parser saturates them, so 9223372036854775808
// becomes i9223372036854775807. The surrogatepass handler lets lone surrogates be encoded instead
// of raising, and keys are sorted by their UTF-8 bytes.
const char *pythonSide =
    "import json, sys, binascii\n"
    "def refuse(name): raise ValueError(name)\n"
    "def hexs(s): return binascii.hexlify(s.encode('utf-8', 'surrogatepass')).decode()\n"
    "def canon(v):\n"
    "    if v is None: return 'n'\n"
    "    if v is True: return 't'\n"
    "    if v is False: return 'f'\n"
    "    if isinstance(v, int): return 'i%d' % max(-2**63, min(2**63 - 1, v))\n"
    "    if isinstance(v, float): return 'd' + format(v, '.17g')\n"
    "    if isinstance(v, str): return 's' + hexs(v)\n"
    "    if isinstance(v, list): return '[' + ','.join(canon(x) for x in v) + ']'\n"
    "    items = sorted((k.encode('utf-8', 'surrogatepass'), k, x) for k, x in v.items())\n"
    "    return '{' + ','.join(hexs(k) + ':' + canon(x) for _, k, x in items) + '}'\n"
    "for line in open(sys.argv[1]):\n"
    "    raw = binascii.unhexlify(line.strip())\n"
    "    if b'\\x7f' in raw:\n"
    "        print('SKIP'); continue\n"
    "    try:\n"
    "        text = raw.decode('utf-8')\n"
    "    except UnicodeDecodeError:\n"
    "        print('SKIP'); continue\n"
    "    try:\n"
    "        print('OK ' + canon(json.loads(text, parse_constant=refuse)))\n"
    "    except (ValueError, RecursionError):\n"
    "        print('ERR')\n";

// Declared ahead because Canon calls it for nested values, while its body needs Canon to be
// complete.
std::string canon(const JSON::Value &v);

// Writes the same text as canon() in the Python script, so both must change together. The leading
// letter keeps kinds apart: the integer 1 gives i1 and the real 1.0 gives d1.
struct Canon : public boost::static_visitor<std::string>
{
    std::string operator()(const boost::blank &) const { return "n"; }
    std::string operator()(bool b) const { return b ? "t" : "f"; }
    std::string operator()(long long i) const { return "i" + std::to_string(i); }
    std::string operator()(double d) const
    {
        char buf[64];
        // 17 significant digits tell any two different doubles apart, and the Python side uses the
        // same format. An overflowed number gives dinf on both sides.
        snprintf(buf, sizeof(buf), "%.17g", d);
        return std::string("d") + buf;
    }
    // Hex keeps newlines, commas and brackets inside a string from being taken for the structure
    // of the answer line.
    std::string operator()(const std::string &s) const { return "s" + hex(s); }
    std::string operator()(const JSON::Array &a) const
    {
        std::string out = "[";
        for (size_t i = 0; i < a.size(); ++i)
            out += (i ? "," : "") + canon(a[i]);
        return out + "]";
    }
    // Nothing is sorted here: the comparison relies on Object iterating its keys in byte order,
    // the order Python sorts them into.
    std::string operator()(const JSON::Object &o) const
    {
        std::string out = "{";
        for (JSON::Object::const_iterator it = o.begin(); it != o.end(); ++it)
            out += (it == o.begin() ? "" : ",") + hex(it->first) + ":" + canon(it->second);
        return out + "}";
    }
};

std::string canon(const JSON::Value &v)
{
    return boost::apply_visitor(Canon(), static_cast<const JSON::ValueBase &>(v));
}

// Builds random valid JSON documents by recursive descent through value(), and damaged copies
// through mutate(). Each choice goes through pick() and so draws from the one seeded engine;
// adding or removing a draw changes the documents that follow.
class Generator
{
public:
    explicit Generator(unsigned seed) : rng(seed) {}

    std::string document()
    {
        // Drawn in a statement of its own, so the leading space uses its random number before the
        // value uses any.
        std::string ws = space();
        return ws + value(0) + space();
    }
    std::string mutate(std::string doc)
    {
        // The qualified name is needed, since a plain mutate would find this member. The alphabet
        // is mostly JSON punctuation, digits and letters of the literals, so that edits tend to
        // hit the grammar. The lambda lends the helper this generator's engine.
        return ParsersTest::mutate(std::move(doc), "{}[]:,\"\\ 0123456789.eE+-tfnulx\t\n/", 3,
                                   [this](int n) { return pick(n); });
    }

private:
    // Uniform over 0 to n - 1. n must be at least 1, or the distribution's range would be upside
    // down.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    std::string space()
    {
        static const char *spaces[] = {"", "", " ", "\n", "\t", "\r\n  "};
        return spaces[pick(6)];
    }
    std::string number()
    {
        // Corners that random digits would hardly reach: both sides of the 64-bit limits, negative
        // zero as integer and as real, overflow to infinity (1e400), underflow to zero (1e-400)
        // and the smallest positive double (5e-324).
        static const char *fixed[] = {"0",
                                      "-0",
                                      "1",
                                      "-1",
                                      "9223372036854775807",
                                      "9223372036854775808",
                                      "-9223372036854775809",
                                      "123456789012345678901234567890",
                                      "0.5",
                                      "-0.0",
                                      "1e5",
                                      "1E+2",
                                      "1e-2",
                                      "2.5e-3",
                                      "1e400",
                                      "-1e400",
                                      "1e-400",
                                      "3.141592653589793",
                                      "0.1",
                                      "100",
                                      "5e-324"};
        if (pick(2))
            return fixed[pick(sizeof(fixed) / sizeof(*fixed))];
        // Assembles sign, integer, fraction and exponent, for example -512.75e-12. std::to_string
        // writes no leading zeros, so the integer part is valid JSON.
        std::string n = pick(4) ? "" : "-";
        n += std::to_string(pick(1000000));
        if (pick(3) == 0)
            n += "." + std::to_string(pick(100000));
        if (pick(4) == 0)
            n += std::string("e") + (pick(2) ? "-" : "+") + std::to_string(pick(30));
        return n;
    }
    std::string string()
    {
        static const char *pieces[] = {"a",
                                       "Z",
                                       " ",
                                       "\\\"",
                                       "\\\\",
                                       "\\/",
                                       "\\b",
                                       "\\f",
                                       "\\n",
                                       "\\r",
                                       "\\t",
                                       "\\u0041",
                                       "\\u00e9",
                                       "\\u20AC",
                                       "\\ud83d\\ude00",
                                       "\\ud800",
                                       "\\udfff",
                                       "\\u0000",
                                       "\xC3\xA9",
                                       "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80",
                                       "key",
                                       "\\u001f",
                                       "\\uDBFF\\uDFFF",
                                       "\\ude00\\ud83d"};
        std::string s = "\"";
        int n = pick(6);
        for (int i = 0; i < n; ++i)
            s += pieces[pick(sizeof(pieces) / sizeof(*pieces))];
        return s + "\"";
    }
    std::string value(int depth)
    {
        // From depth 7 on only kinds 0 to 4 can be drawn, which are scalars, so the recursion ends
        // after at most seven nested containers.
        int kind = pick(depth > 6 ? 5 : 7);
        switch (kind) {
        case 0:
            return "null";
        case 1:
            return pick(2) ? "true" : "false";
        case 2:
            return number();
        case 3:
        case 4:
            return string();
        case 5: {
            std::string out = "[" + space();
            int n = pick(5);
            for (int i = 0; i < n; ++i)
                out += (i ? "," + space() : "") + value(depth + 1) + space();
            return out + "]";
        }
        default: {
            std::string out = "{" + space();
            int n = pick(5);
            for (int i = 0; i < n; ++i)
                out += (i ? "," + space() : "") + string() + space() + ":" + space() +
                       value(depth + 1) + space();
            return out + "}";
        }
        }
    }

    std::mt19937 rng;
};

}  // namespace

TEST(JSONPythonTest, AgreesWithPythonOnGeneratedDocuments)
{
    if (!havePython())
        GTEST_SKIP() << "python3 is not installed";
    Generator gen(20240601);
    std::vector<std::string> docs;
    for (int i = 0; i < 1500; ++i) {
        std::string doc = gen.document();
        docs.push_back(doc);
        // Each valid document is followed by a damaged copy, which may still happen to be valid;
        // Python decides.
        docs.push_back(gen.mutate(doc));
    }
    // Hand-picked corners next to the generated ones.
    const char *corners[] = {"NaN",         "Infinity",   "-Infinity", "[NaN]",
                             "\"\x7f\"",    "[1,]",       "01",        "1.",
                             "\"\\u00zz\"", "{\"a\":1,}", "\v1",       "[-]",
                             "\"\t\"",      "",           " ",         "{\"a\" : 1 , \"a\" : 2}"};
    for (const char *c : corners)
        docs.push_back(c);

    std::string output;
    ASSERT_EQ(0, runPythonOverDocuments(pythonSide, docs, output));

    std::istringstream lines(output);
    std::string line;
    size_t compared = 0, accepted = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
        // Answers are matched to documents by position, so a missing line has to stop the test.
        ASSERT_TRUE(std::getline(lines, line)) << "python gave " << i << " answers";
        if (line == "SKIP") {
            // Bytes python cannot take as text, or DEL, which python lets into strings: ours
            // must then at least not crash, which parsing below checks.
        }
        JSON::Value root;
        JSON::Parser parser(root);
        parser.parse(docs[i]);
        if (line == "SKIP")
            continue;
        ++compared;
        if (line == "ERR") {
            // Only complete() is tested: a document that breaks off, such as "1.", is refused
            // without error() being set.
            EXPECT_FALSE(parser.complete()) << "accepted what python refuses: " << docs[i];
        } else {
            ++accepted;
            ASSERT_TRUE(parser.complete()) << "refused what python accepts: " << docs[i];
            // substr(3) drops the "OK " in front of the canonical form.
            EXPECT_EQ(line.substr(3), canon(root)) << docs[i];
        }
    }
    // The generator must exercise both sides.
    EXPECT_GT(compared, docs.size() * 9 / 10);
    // There are 3016 documents, so this asks for more than 1005 accepted ones; the 1500 unmutated
    // documents alone are enough for that.
    EXPECT_GT(accepted, docs.size() / 3);
    EXPECT_LT(accepted, compared);
}

// Needs no Python: the parser is compared with itself, fed whole and in pieces. A top-level number
// such as 12 has no closing character, so run() has to finish it when the stream ends.
TEST(JSONPythonTest, StreamRunMatchesOneShot)
{
    Generator gen(7);
    for (int i = 0; i < 50; ++i) {
        std::string doc = gen.document();
        JSON::Value whole;
        JSON::Parser oneShot(whole);
        oneShot.parse(doc);
        ASSERT_TRUE(oneShot.complete()) << doc;
        // The + 1 keeps the read size above zero even for a document of one byte, where size / 2
        // is 0.
        for (size_t split : {size_t(1), size_t(2), size_t(7), doc.size() / 2 + 1}) {
            ScriptedStream stream(doc, {split});
            JSON::Value streamed;
            JSON::Parser parser(streamed);
            EXPECT_EQ(doc.size(), parser.run(stream));
            ASSERT_TRUE(parser.complete()) << doc;
            EXPECT_EQ(canon(whole), canon(streamed)) << split << " " << doc;
        }
    }
}
