/*
 * Feeds literal documents to the XML parser and checks the events it sends and the two flags it
 * ends with. Most tests go through one helper, which gives each document a new parser and
 * recorder. The flags tell three outcomes apart: complete without error, error without completion,
 * and neither when the input merely stops early. The last tests cover a handler that throws, very
 * deep nesting, and input that arrives from a stream in two parts.
 */
#include "ostrel/xml.h"

#include <gtest/gtest.h>

#include "ostrel/parsers/parsers_util.h"
#include "ostrel/parsers/xml_util.h"

using ParsersTest::RecordingHandler;
using Events = std::vector<std::string>;

namespace {

struct XmlResult
{
    Events events;
    bool error;
    bool complete;
};

// The events are copied into the result, since the recorder ends with this call.
XmlResult parseXml(const std::string &text)
{
    RecordingHandler handler;
    Ostrel::XMLParser parser(handler);
    parser.parse(text);
    return XmlResult{handler.events, parser.error(), parser.complete()};
}

}  // namespace

TEST(XMLTest, EventsInDocumentOrder)
{
    XmlResult r = parseXml("<?xml version=\"1.0\" encoding='UTF-8' standalone=\"yes\"?>\n"
                     "<!-- c --><?pi data?>\n"
                     "<root a=\"1\" b='x &amp; y'>t &amp; u<child/><![CDATA[skip]]>"
                     "<x:y z=\"\">&#65;&#x41;</x:y>\n</root>\n<!-- after -->");
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.complete);
    // The declaration, comments, instructions, CDATA and blanks outside the root leave no event. A
    // reference in content is an event of its own and splits the text around it, while one in an
    // attribute value stays there undecoded. "text  u" has two spaces: the separator and the blank
    // that follows "&amp;".
    Events expected = {"start root", "attr a",    "value 1",   "attr b",      "value x &amp; y",
                       "text t ",    "ref &amp;", "text  u",   "start child", "empty",
                       "start x:y",  "attr z",    "ref &#65;", "ref &#x41;",  "end x:y",
                       "text \n",    "end root"};
    EXPECT_EQ(expected, r.events);
}

TEST(XMLTest, EmptyRootAsWholeInput)
{
    // The final '>' is enough to complete the document; no further byte is needed to confirm the
    // end.
    XmlResult r = parseXml("<a/>");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ((Events{"start a", "empty"}), r.events);
    XmlResult spaced = parseXml("<a x='1' />  ");
    EXPECT_TRUE(spaced.complete);
    EXPECT_EQ((Events{"start a", "attr x", "value 1", "empty"}), spaced.events);
}

TEST(XMLTest, ValidDocuments)
{
    // Several entries mark the edge of a rule whose other side is in the error table: "]]" and
    // "]>" are fine in text while "]]>" is not, and the target xml-stylesheet is allowed while xml
    // in any case is not. End tags need not match their start tags.
    const char *docs[] = {
        "<a></a>",
        " \n<a/>",
        "<?xml version='1.10'?><a/>",
        "<!DOCTYPE a><a/>",
        "<!DOCTYPE a SYSTEM \"a.dtd\"><a/>",
        "<!DOCTYPE a PUBLIC \"-//A//B C//EN\" 'x\"y'><a/>",
        "<!DOCTYPE a []><a/>",
        "<!DOCTYPE a [] >\n<!-- x --><a/>",
        "<a><!-- letters 123 , . ; --></a>",
        "<a><!-- a - b --></a>",
        "<a><?xml-stylesheet href='x'?></a>",
        "<?target?><a/>",
        "<a>]]</a>",
        "<a>x]>y</a>",
        "<_:a-b.c\xC3\xB7\xD6\xF8\xFF \xC3\xB7=''/>",
        "<a b = \"1\"\t\nc\n=\n'2'></a >",
        "<a>\x01\x7f</a>",
        "<a></b>",
        "<a><b><c><d/></c></b></a>",
    };
    for (const char *doc : docs) {
        XmlResult r = parseXml(doc);
        EXPECT_FALSE(r.error) << doc;
        EXPECT_TRUE(r.complete) << doc;
    }
}

TEST(XMLTest, ErrorDocuments)
{
    // Each document must fail for one reason only. In the last one that is the "x" after the root,
    // because the byte 01 inside an element is accepted by the table above.
    const char *docs[] = {
        " <?xml version='1.0'?><a/>",
        "<a/><?xml version='1.0'?>",
        "<a><?XmL x?></a>",
        "<a><!-- a -- b --></a>",
        "<a><!-- a ---></a>",
        "<a/>text",
        "<a/><b/>",
        "<a><![CDATA[x]y]]></a>",
        "<a><?pi a?b?></a>",
        "<a>x]]>y</a>",
        "<a b=\"<\"/>",
        "<a b/>",
        "<a b='1'c='2'/>",
        "<\xC3\x80\x80/>",
        "<a\xC3\xA9\xB8/>",
        "<a>&amp</a>",
        "<a>&#x;</a>",
        "<a>&#12a;</a>",
        "<?xml version='2.0'?><a/>",
        "<?xml encoding='UTF-8'?><a/>",
        "<!DOCTYPE a [x]><a/>",
        "<!DOCTYPE a PUBLIC \"{\" \"x\"><a/>",
        "<1a/>",
        "<a><</a>",
        "</a>",
        "<a>\x01</a>x",
    };
    for (const char *doc : docs) {
        XmlResult r = parseXml(doc);
        EXPECT_TRUE(r.error) << doc;
        EXPECT_FALSE(r.complete) << doc;
    }
}

TEST(XMLTest, CutShortIsNotAnError)
{
    // The stops fall before any input, inside content, in the declaration, in a tag name and in a
    // value. More input could still complete each of these, so the error flag must stay clear.
    const char *docs[] = {"", "<a>", "<a><b>text", "<?xml version='1.0'", "<a", "<a b='x"};
    for (const char *doc : docs) {
        XmlResult r = parseXml(doc);
        EXPECT_FALSE(r.error) << doc;
        EXPECT_FALSE(r.complete) << doc;
    }
}

TEST(XMLTest, EmptyAttributeValueReportsNoValue)
{
    // A handler therefore has to take a name that is not followed by a value as having an empty
    // one.
    XmlResult r = parseXml("<a b=\"\" c=''/>");
    EXPECT_EQ((Events{"start a", "attr b", "attr c", "empty"}), r.events);
}

TEST(XMLTest, MismatchedEndTagsAreReportedAsWritten)
{
    // Two start tags and two end tags balance, so the document is complete although no names
    // match. Comparing them is left to the handler.
    XmlResult r = parseXml("<a><b></c></d>");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ((Events{"start a", "start b", "end c", "end d"}), r.events);
}

TEST(XMLTest, CommentsAndCDATASplitText)
{
    XmlResult r = parseXml("<a>x<!--c-->y<![CDATA[z]]>w<?p?>v</a>");
    EXPECT_EQ((Events{"start a", "text x", "text y", "text w", "text v", "end a"}), r.events);
}

TEST(XMLTest, HandlerExceptionPassesThrough)
{
    // Overrides a single callback, which works because the base class has a default for the
    // others.
    struct Throwing : public Ostrel::XMLParserEventHandler
    {
        void startElement(const std::string &name) override
        {
            if (name == "stop")
                throw std::runtime_error("stop");
        }
    } handler;
    Ostrel::XMLParser parser(handler);
    EXPECT_THROW(parser.parse(std::string("<a><stop/></a>")), std::runtime_error);
}

TEST(XMLTest, DeepNestingUsesHeapStack)
{
    std::string doc;
    // One level of native recursion per element could exhaust the call stack at this depth. Each
    // level yields a start and an end event, hence 200000.
    for (int i = 0; i < 100000; ++i)
        doc += "<a>";
    for (int i = 0; i < 100000; ++i)
        doc += "</a>";
    RecordingHandler handler;
    Ostrel::XMLParser parser(handler);
    parser.parse(doc);
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(200000u, handler.events.size());
}

TEST(XMLTest, StreamRunAtEverySplit)
{
    const std::string doc = "<?xml version=\"1.0\"?><list><item id=\"1\">first &lt; second</item>"
                            "<item id='2'/><name>a long name here</name></list>";
    Events whole = parseXml(doc).events;
    // Cuts the input once at each inner position, so every token is broken somewhere. The events
    // must equal those of the whole document, which means that text and names crossing the cut are
    // still reported in one piece.
    for (size_t split = 1; split < doc.size(); ++split) {
        ParsersTest::ScriptedStream stream(doc, {split, 65536});
        RecordingHandler handler;
        Ostrel::XMLParser parser(handler);
        EXPECT_EQ(doc.size(), parser.run(stream));
        EXPECT_TRUE(parser.complete()) << split;
        EXPECT_EQ(whole, handler.events) << split;
    }
}
