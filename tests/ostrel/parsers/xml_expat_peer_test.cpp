// Differential test: the XML tokenizer against expat (through python3's pyexpat) on generated
// documents. On well-formed documents both must report the same structure and text; on mutated
// ones, whatever expat accepts the tokenizer must accept too (it is more lenient, never stricter:
// it does not match end tags or decode references).
#include "ostrel/xml.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "ostrel/parsers/parsers_util.h"
#include "ostrel/parsers/xml_util.h"

using namespace ParsersTest;

namespace {

// Reads the file named by its argument, one hex-encoded document per line, and prints exactly one
// line per document: OK with its events, ERR when expat refuses it, or FAIL for other exceptions.
// Names and text are hex-encoded so that commas and newlines in them cannot break this format. For
// example <a b='1'>x</a> gives "OK S61,A62=31,T78,E61". Text inside CDATA sections is dropped
// because the tokenizer reports none, and text on both sides of a section or comment joins into
// one T event.
const char *expatSide =
    "import sys, binascii\n"
    "from xml.parsers import expat\n"
    "def hexs(s): return binascii.hexlify(s.encode('utf-8')).decode()\n"
    "for line in open(sys.argv[1]):\n"
    "    raw = binascii.unhexlify(line.strip())\n"
    "    events = []\n"
    "    text = []\n"
    "    cdata = [False]\n"
    "    def flush():\n"
    "        if text: events.append('T' + hexs(''.join(text))); text.clear()\n"
    "    def start(name, attrs):\n"
    "        flush(); events.append('S' + hexs(name))\n"
    "        for i in range(0, len(attrs), 2):\n"
    "            events.append('A' + hexs(attrs[i]) + '=' + hexs(attrs[i + 1]))\n"
    "    def end(name):\n"
    "        flush(); events.append('E' + hexs(name))\n"
    "    def chars(data):\n"
    "        if not cdata[0]: text.append(data)\n"
    "    def cdstart(): cdata[0] = True\n"
    "    def cdend(): cdata[0] = False\n"
    "    p = expat.ParserCreate()\n"
    "    p.ordered_attributes = 1\n"
    "    p.StartElementHandler = start\n"
    "    p.EndElementHandler = end\n"
    "    p.CharacterDataHandler = chars\n"
    "    p.StartCdataSectionHandler = cdstart\n"
    "    p.EndCdataSectionHandler = cdend\n"
    "    try:\n"
    "        p.Parse(raw, True)\n"
    "        flush()\n"
    "        print('OK ' + ','.join(events))\n"
    "    except (expat.ExpatError, LookupError):\n"
    "        print('ERR')\n"
    "    except Exception as e:\n"
    "        print('FAIL ' + type(e).__name__ + ' ' + str(e).replace('\\n', ' '))\n";

// Encodes one code point; its range is not checked, so the caller must pass a valid one. U+00E9
// takes the two-byte branch: 0xE9 >> 6 is 3, giving C3, and the low six bits are 0x29, giving A9.
std::string utf8(unsigned long cp)
{
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2, 82, AC.
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
    return out;
}

// Replaces the five predefined entities and character references, as expat reports text.
std::string decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        // The '&' must have a ';' after it, which holds because only documents accepted by both
        // parsers are decoded. In "&#x41;" the semicolon is at 5, so ref is "#x41"; its second
        // character selects base 16, and "41" becomes 65, an "A". A decimal "#65" drops only the
        // '#'.
        size_t semi = s.find(';', i);
        std::string ref = s.substr(i + 1, semi - i - 1);
        if (ref == "amp")
            out += '&';
        else if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "quot")
            out += '"';
        else if (ref == "apos")
            out += '\'';
        else if (ref.size() > 1 && ref[1] == 'x')
            out += utf8(std::stoul(ref.substr(2), nullptr, 16));
        else
            out += utf8(std::stoul(ref.substr(1)));
        // Continuing after the semicolon keeps decoded output from being decoded again: "&amp;lt;"
        // yields "&lt;", not "<".
        i = semi;
    }
    return out;
}

// Our events in expat's terms: text runs and references merged and decoded, "empty" as the end
// of the element it closes, attribute names paired with their (possibly absent) values.
std::string normalise(const std::vector<std::string> &events)
{
    std::vector<std::string> out;
    // Names of the elements still open, innermost last. They are needed because an "empty" event
    // does not say which element it closes.
    std::vector<std::string> open;
    std::string text;
    bool inText = false;
    // An attribute name waits here until the next event shows whether it has a value, since the
    // tokenizer sends no value event for an empty one. A pending name and an unfinished text run
    // never exist together: starting either one flushes the other.
    std::string pendingAttr;
    bool havePending = false;
    // Writes a name that got no value as "A<name>=", the same form the Python side prints for an
    // empty value.
    auto flushAttr = [&]() {
        if (havePending)
            out.push_back("A" + hex(pendingAttr) + "=");
        havePending = false;
    };
    auto flushText = [&]() {
        if (inText)
            out.push_back("T" + hex(decode(text)));
        text.clear();
        inText = false;
    };
    for (const std::string &e : events) {
        // Only the first space separates kind from argument, so "text a b" keeps "a b" whole.
        // "empty" has no space and becomes a kind with an empty argument.
        size_t sp = e.find(' ');
        std::string kind = e.substr(0, sp);
        std::string arg = sp == std::string::npos ? "" : e.substr(sp + 1);
        if (kind == "text" || kind == "ref") {
            // An attribute without a value must come out before the content that follows its tag,
            // as in <a b="">x</a>.
            flushAttr();
            text += arg;
            inText = true;
            continue;
        }
        // Any event other than text or a reference ends the current run, which has to be written
        // before that event to keep document order.
        flushText();
        if (kind == "value") {
            out.push_back("A" + hex(pendingAttr) + "=" + hex(decode(arg)));
            havePending = false;
            continue;
        }
        flushAttr();
        if (kind == "attr") {
            pendingAttr = arg;
            havePending = true;
        } else if (kind == "start") {
            out.push_back("S" + hex(arg));
            open.push_back(arg);
        } else if (kind == "end") {
            out.push_back("E" + hex(arg));
            // Popping needs an open element. The test asserts that the parser completed before it
            // calls this function, and generated documents are balanced.
            open.pop_back();
        } else if (kind == "empty") {
            out.push_back("E" + hex(open.back()));
            open.pop_back();
        }
    }
    flushAttr();
    flushText();
    std::string joined;
    for (size_t i = 0; i < out.size(); ++i)
        joined += (i ? "," : "") + out[i];
    return joined;
}

// Where the tokenizer's grammar is deliberately stricter than expat: a "]" inside a CDATA
// section, a "?" inside a processing instruction, and an XML declaration whose version is not "1." and digits (expat does not check it).
bool knownStricter(const std::string &doc)
{
    for (size_t at = doc.find("<![CDATA["); at != std::string::npos;
         at = doc.find("<![CDATA[", at + 1)) {
        // The closing "]]>" itself begins with a ']', so only a strictly earlier one counts. In
        // "<![CDATA[x]y]]>" the first ']' is at 10 and the end at 12, which is a hit. Without any
        // end the position is npos, and any later ']' counts.
        size_t end = doc.find("]]>", at + 9);
        if (doc.find(']', at + 9) < end)
            return true;
    }
    for (size_t at = doc.find("<?"); at != std::string::npos; at = doc.find("<?", at + 1)) {
        size_t end = doc.find("?>", at + 2);
        // The same comparison for '?': in "<?pi a?b?>" it finds 6, before the end at 8. The scan
        // is plain text search, so it may also hit inside a comment; such a document is merely
        // left out of the comparison.
        if (doc.find('?', at + 2) < end)
            return true;
    }
    if (doc.compare(0, 5, "<?xml") == 0) {
        // With v at "version=", the quote is at v + 8, "1." at v + 9 and the first minor digit at
        // v + 11. The size check makes all of these readable.
        size_t v = doc.find("version=");
        if (v == std::string::npos || v + 12 > doc.size())
            return true;
        char quote = doc[v + 8];
        if (doc.compare(v + 9, 2, "1.") != 0 || !isdigit(static_cast<unsigned char>(doc[v + 11])))
            return true;
        // Checks the remaining digits up to the matching quote. When that quote is gone, close is
        // npos and the document's size ends the loop.
        size_t close = doc.find(quote, v + 11);
        for (size_t i = v + 11; i < close && i < doc.size(); ++i)
            if (!isdigit(static_cast<unsigned char>(doc[i])))
                return true;
    }
    return false;
}

// Builds documents that are well-formed by construction, and damaged copies of them. All choices
// come from one seeded generator, so a run can be repeated; the standard does not fix how the
// distribution maps numbers, so another library may produce other documents from the same seed.
class XmlGenerator
{
public:
    explicit XmlGenerator(unsigned seed) : rng(seed) {}

    std::string document()
    {
        std::string doc;
        // The declaration may only stand at the very start, so no blanks are put in front of it.
        // Elsewhere outside the root only comments, a DOCTYPE, a processing instruction and blanks
        // are added, as text there would be malformed.
        if (pick(2))
            doc += std::string("<?xml version=\"1.0\"") + (pick(2) ? " encoding='UTF-8'" : "") +
                   (pick(3) == 0 ? " standalone=\"yes\"" : "") + "?>" + space();
        if (pick(3) == 0)
            doc += "<!-- prolog comment -->" + space();
        if (pick(4) == 0)
            doc += "<!DOCTYPE root>" + space();
        doc += element(0);
        if (pick(3) == 0)
            doc += space() + "<?trailing pi?>" + space();
        return doc;
    }
    std::string mutate(std::string doc)
    {
        // The qualified name selects the shared helper; a plain mutate would find this member
        // instead. Drawing through pick keeps the damage reproducible from the same seed. The
        // result may still be well-formed, which is for expat to decide.
        return ParsersTest::mutate(std::move(doc), "<>/=\"'&;![]?- abc\n#x1", 2,
                                   [this](int n) { return pick(n); });
    }

private:
    // Gives 0 to n - 1, so n must be at least 1 and pick(3) == 0 is true one time in three.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    std::string space()
    {
        static const char *spaces[] = {"", "", " ", "\n", "\t", "\n  "};
        return spaces[pick(6)];
    }
    std::string name()
    {
        // The pick below must match the number of names. "x:y" has no declared prefix, which expat
        // accepts because the script creates its parser without namespace processing. The bytes C2
        // B7 are U+00B7, legal inside a name but not as its first character.
        static const char *names[] = {"a",      "item", "x:y",       "_n",
                                      "list-1", "v.2",  "N\xC2\xB7", "data"};
        return names[pick(8)];
    }
    std::string text()
    {
        // No piece starts with a raw '>', so "]]" can never grow into "]]>", which is forbidden in
        // text. There is no carriage return either, because expat would report it as a newline.
        static const char *pieces[] = {
            "plain",  " ",     "&amp;",  "&lt;",   "&gt;",         "&quot;",
            "&apos;", "&#65;", "&#x41;", "&#xE9;", "\xC3\xA9",     "]",
            "]]",     "\n",    "x>y",    "'\"",    "\xE2\x82\xAC", "\t"};
        std::string t;
        int n = 1 + pick(4);
        for (int i = 0; i < n; ++i)
            t += pieces[pick(sizeof(pieces) / sizeof(*pieces))];
        return t;
    }
    std::string attributes()
    {
        static const char *attrNames[] = {"id", "k", "x:l", "_a"};
        // Values hold no raw quote and no '<', so either kind of quote can enclose them. Tabs and
        // newlines are left out because expat turns them into spaces in attribute values.
        static const char *values[] = {"",      "1",       "a b", "&amp;x",
                                       "&#66;", "q&quot;", ">",   "\xC3\xA9"};
        std::string out;
        int n = pick(3);
        // Distinct names: expat (rightly) refuses repeated attributes.
        for (int i = 0; i < n; ++i) {
            const char *v = values[pick(8)];
            if (pick(2))
                out += std::string(" ") + attrNames[i] + "=\"" + v + "\"";
            else
                out += std::string(" ") + attrNames[i] + space() + "=" + space() + "'" + v + "'";
        }
        return out;
    }
    std::string element(int depth)
    {
        std::string n = name();
        std::string open = "<" + n + attributes() + space();
        // Elements at depth 6 are always empty, which ends the recursion after seven levels.
        if (pick(4) == 0 || depth > 5)
            return open + "/>";
        std::string out = open + ">";
        int children = pick(5);
        for (int i = 0; i < children; ++i) {
            // Draws 4 and 5 both fall to the default, so a third of the children are elements.
            // Three quarters of the elements have content, with two children on average, which
            // makes about half a child element each and keeps documents small.
            switch (pick(6)) {
            case 0:
                out += text();
                break;
            case 1:
                out += "<!-- c - d -->";
                break;
            case 2:
                // Markup characters show that the section is not tokenized. A ']' here, or a '?'
                // in the instruction below, would make the tokenizer refuse a document that expat
                // accepts.
                out += "<![CDATA[raw <stuff> & more]]>";
                break;
            case 3:
                out += "<?pi some data?>";
                break;
            default:
                out += element(depth + 1);
                break;
            }
        }
        return out + "</" + n + space() + ">";
    }

    std::mt19937 rng;
};

}  // namespace

TEST(XMLExpatTest, AgreesWithExpatOnGeneratedDocuments)
{
    if (!havePython() || system("python3 -c 'import xml.parsers.expat' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with pyexpat is not installed";
    XmlGenerator gen(4242);
    std::vector<std::string> valid, mutated;
    for (int i = 0; i < 1500; ++i) {
        std::string doc = gen.document();
        valid.push_back(doc);
        mutated.push_back(gen.mutate(doc));
    }
    // Valid documents come first and mutated ones after them, so the index alone tells the loop
    // below which rules apply.
    std::vector<std::string> docs(valid);
    docs.insert(docs.end(), mutated.begin(), mutated.end());

    std::string output;
    ASSERT_EQ(0, runPythonOverDocuments(expatSide, docs, output));

    std::istringstream lines(output);
    std::string line;
    size_t mutatedAccepted = 0, mutatedRefused = 0, stricter = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
        // Answers are matched to documents by position, so a missing line has to stop the test.
        ASSERT_TRUE(std::getline(lines, line)) << "expat gave " << i << " answers";
        // FAIL means the script broke on this document; it must not pass for a refusal by expat.
        ASSERT_NE("FAIL", line.substr(0, 4)) << line << " on " << docs[i];
        RecordingHandler handler;
        Ostrel::XMLParser parser(handler);
        parser.parse(docs[i]);
        if (i < valid.size()) {
            ASSERT_EQ("OK", line.substr(0, 2)) << "generator made a bad document: " << docs[i];
            ASSERT_TRUE(parser.complete()) << docs[i];
            EXPECT_EQ(line.substr(3), normalise(handler.events)) << docs[i];
        } else if (knownStricter(docs[i])) {
            ++stricter;
        } else if (line.substr(0, 2) == "OK") {
            ++mutatedAccepted;
            EXPECT_TRUE(parser.complete()) << "refused what expat accepts: " << docs[i];
        } else {
            // Nothing is asked of the tokenizer here, as it may accept what expat refuses.
            ++mutatedRefused;
        }
    }
    // These bounds keep the comparison meaningful. Of 1500 mutated documents more than 20 must be
    // accepted, more than 750 refused, and fewer than 375 excused as known differences.
    EXPECT_GT(mutatedAccepted, 20u);
    EXPECT_GT(mutatedRefused, mutated.size() / 2);
    EXPECT_LT(stricter, mutated.size() / 4);
}

TEST(XMLExpatTest, XmllintAgreesOnHandWrittenCorners)
{
    if (system("xmllint --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint is not installed";
    struct Case
    {
        const char *doc;
    } cases[] = {
        {"<a/>"},
        {" <a/>"},
        {" <?xml version='1.0'?><a/>"},
        {"<a><!-- x -- y --></a>"},
        {"<a/>text"},
        {"<a/><b/>"},
        {"<a>x]]>y</a>"},
        {"<a b=\"<\"/>"},
        {"<?xml version='1.0'?><a><?xml x?></a>"},
        {"<a>&#65;&lt;</a>"},
        {"<!DOCTYPE a []><a/>"},
        {"<!DOCTYPE a PUBLIC \"-//X//Y//EN\" \"u\"><a/>"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::string path = dir.write("doc.xml", c.doc);
        ChildProcess lint({"xmllint", "--noout", "--nonet", path});
        int status = lint.wait(30000);
        // Nonzero counts as a refusal below, so a negative result, which is no exit status, has to
        // be ruled out first.
        ASSERT_GE(status, 0);
        RecordingHandler handler;
        Ostrel::XMLParser parser(handler);
        parser.parse(std::string(c.doc));
        if (status == 0)
            EXPECT_TRUE(parser.complete()) << c.doc;
        else
            EXPECT_FALSE(parser.complete()) << c.doc;
    }
    // Well-formed for xmllint, refused by the tokenizer's own grammar: a "]" inside CDATA and
    // blanks inside the (necessarily empty) internal subset.
    const char *stricter[] = {"<a><![CDATA[x]y]]></a>", "<!DOCTYPE a [ ]><a/>"};
    for (const char *doc : stricter) {
        std::string path = dir.write("doc.xml", doc);
        ChildProcess lint({"xmllint", "--noout", "--nonet", path});
        EXPECT_EQ(0, lint.wait(30000)) << doc;
        RecordingHandler handler;
        Ostrel::XMLParser parser(handler);
        parser.parse(std::string(doc));
        // Asks for an error, which is more than an incomplete parse: the document must be refused,
        // not just considered unfinished.
        EXPECT_TRUE(parser.error()) << doc;
    }
}
