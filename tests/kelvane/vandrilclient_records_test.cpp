// Listed-object records and the listing grammar read from a document in memory.
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/function.hpp>
#include <boost/lexical_cast.hpp>

#include "kelvane/vandrilclient.h"
#include "ostrel/buffer.h"
#include "ostrel/streams/memory.h"

using Kelvane::NamedObject;
using Kelvane::ObjectVersion;
using Kelvane::VandrilClient;

namespace {

// Checks the record types filled from an object listing, then the parser that fills them. The
// record tests build versions by hand to pin down defaults, uniqueness, ordering, copying and
// metadata decoding. The grammar tests feed XML text through an in-memory stream into the static
// list call, which hands each completed object to a callback. Version containers are walked in
// server-time order by default, so the helpers and the begin and rbegin checks rely on that order.
ObjectVersion version(const std::string &id, std::int64_t stime, std::int64_t mtime)
{
    ObjectVersion v;
    v.versionId = id;
    v.stime = stime;
    v.mtime = mtime;
    return v;
}

// Objects are collected in the order the parser delivers them. If parsing throws, the exception
// passes through and the vector is lost, so tests of partial delivery call list with their own
// callback.
std::vector<NamedObject> parseRecords(const std::string &document)
{
    Ostrel::Buffer buffer;
    buffer.appendBytes(document);
    std::vector<NamedObject> objects;
    VandrilClient::list(Ostrel::Stream::ptr(new Ostrel::MemoryStream(buffer)),
                        [&](const NamedObject &o) { objects.push_back(o); });
    return objects;
}

// Uses the container's default order, ascending stime, not insertion order.
std::vector<std::string> ids(const NamedObject::Versions &versions)
{
    std::vector<std::string> result;
    for (const ObjectVersion &v : versions)
        result.push_back(v.versionId);
    return result;
}

TEST(StoredObjectRecords, Defaults)
{
    ObjectVersion v;
    EXPECT_EQ(v.type, ObjectVersion::TYPE_OTHER);
    EXPECT_EQ(v.format, ObjectVersion::FORMAT_OTHER);
    // All bits set means no value was listed, which keeps a listed size of 0 distinct from a
    // missing one.
    EXPECT_EQ(v.size, ~0ull);
    EXPECT_EQ(v.patchSize, ~0ull);
    EXPECT_EQ(v.monotonicOrdinal, ~0ull);
    EXPECT_EQ(v.stime, 0);
    EXPECT_EQ(v.mtime, 0);
    EXPECT_EQ(v.ctime, 0);
    NamedObject o;
    EXPECT_FALSE(o.isDirectory);
    EXPECT_FALSE(o.deleted);
    EXPECT_TRUE(o.versions.empty());
    VandrilClient::ListOptions l;
    EXPECT_TRUE(l.IncludeDirectories);
    // One check covers eight flags; any single one that starts out true makes it fail.
    EXPECT_FALSE(l.Recurse || l.IncludeVersions || l.ReverseVersionOrder || l.ExcludeDeletedFiles ||
                 l.ExcludeDeleteVersions || l.IncludeObjectId || l.IncludeMetadata || l.singlePage);
    // Limits are signed, and -1 differs from an explicit limit of 0.
    EXPECT_EQ(l.Limit, -1);
    EXPECT_EQ(l.VersionLimit, -1);
    EXPECT_EQ(l.LowerMonotonicLimit, -1);
}

TEST(StoredObjectRecords, VersionsAreUniqueByStimeAndOrderedByMtimeToo)
{
    NamedObject o;
    o.versions.insert(version("first", 10, 5));
    // Rejected because stime 10 is taken; the entry inserted first wins, although this one has an
    // earlier mtime.
    o.versions.insert(version("same stime", 10, 1));
    o.versions.insert(version("older", 5, 5));
    // Sorted by stime: 5 comes before 10, the reverse of insertion.
    EXPECT_EQ(ids(o.versions), (std::vector<std::string>{"older", "first"}));
    // Equal modification times keep the order they came in.
    std::vector<std::string> byMtime;
    for (const ObjectVersion &v : o.versions.get<NamedObject::ByMtime>())
        byMtime.push_back(v.versionId);
    // Both remaining entries have mtime 5. Had the rejected entry stayed in this index, its mtime
    // of 1 would put it in front.
    EXPECT_EQ(byMtime, (std::vector<std::string>{"first", "older"}));
}

TEST(StoredObjectRecords, CopiesAreIndependent)
{
    NamedObject a;
    a.id = "1";
    a.fullpath = "x/y";
    a.isDirectory = true;
    a.versions.insert(version("v", 1, 1));
    NamedObject b;
    // The target starts with a version of its own, so the assignment is shown to replace the
    // contents rather than add to them.
    b.versions.insert(version("other", 2, 2));
    b = a;
    // Emptying the source afterwards shows that the copy shares no version storage with it.
    a.versions.clear();
    EXPECT_EQ(b.fullpath, "x/y");
    EXPECT_TRUE(b.isDirectory);
    EXPECT_EQ(ids(b.versions), std::vector<std::string>{"v"});
    // Self-assignment must not clear the versions before copying them.
    b = b;
    EXPECT_EQ(ids(b.versions), std::vector<std::string>{"v"});
}

TEST(StoredObjectRecords, IntMetadata)
{
    const std::map<std::string, std::string> m{{"patchcount", "12"}, {"bad", "12a"}, {"e", ""}};
    // The whole text has to be a number: "12" converts, while "12a", an empty value and a missing
    // key all give the caller's default.
    EXPECT_EQ(Sync::getIntMetadata(m, "patchcount", -1), 12);
    EXPECT_EQ(Sync::getIntMetadata(m, "bad", -1), -1);
    EXPECT_EQ(Sync::getIntMetadata(m, "e", 3), 3);
    EXPECT_EQ(Sync::getIntMetadata(m, "missing", 7), 7);
}

// The engine keeps object ids as raw bytes; the listing's hexadecimal text is decoded once.
TEST(StoredObjectRecords, ObjectIdAsRawBytes)
{
    struct Case
    {
        const char *listed;  // nullptr: no "kelvane.objectid"
        // Rows with bytes pass an explicit length, because "\x00\xff\x00" taken as a C string
        // would end at its first zero and become empty.
        std::string raw;
    } cases[] = {
        {"0abc", std::string("\x0a\xbc", 2)},
        {"0ABC", std::string("\x0a\xbc", 2)},
        {"00ff00", std::string("\x00\xff\x00", 3)},
        {"", ""},
        {"abc", ""},   // odd length
        {"zz11", ""},  // not hexadecimal
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        ObjectVersion v;
        // A null row leaves the key out of the map, which is a different input from a key with an
        // empty value.
        if (c.listed)
            v.metadata["kelvane.objectid"] = c.listed;
        // Missing, empty, odd-length and non-hexadecimal text all give an empty result, so a
        // caller cannot tell these cases apart by the return value.
        EXPECT_EQ(Sync::objectIdOf(v), c.raw) << (c.listed ? c.listed : "(none)");
        if (c.listed) {
            EXPECT_EQ(Sync::objectIdFromHex(c.listed), c.raw) << c.listed;
        }
    }
}

// One directory without versions and one deleted file with three. Version 18 repeats the stime of
// 17, version 19 uses unknown type and format words, and the dates of 17 come in the three forms
// HTTP allows.
const char kDocument[] =
    "<?xml version=\"1.0\"?><ListNamedObjectsResult>"
    "<NamedObject type=\"directory\" deleted=\"false\"><id>d1</id><fullpath>docs</fullpath>"
    "</NamedObject>"
    "<NamedObject type=\"file\" deleted=\"true\"><id>f1</id><fullpath>docs/a &amp; b.txt</fullpath>"
    "<Version type=\"patch\" format=\"vbi\" deleted=\"false\"><versionId>17</versionId>"
    "<size>1000</size><patchSize>40</patchSize>"
    "<stime>Sun, 04 Mar 2012 05:06:07 GMT</stime><mtime>Sunday, 04-Mar-12 05:06:00 GMT</mtime>"
    "<ctime>Sun Mar  4 05:00:00 2012</ctime><objectId>0abc</objectId>"
    "<objectCredential>cred</objectCredential><monotonicOrdinal>99</monotonicOrdinal>"
    "<metadata name=\"x&amp;y\" value=\"&#65;&lt;\"/><metadata name=\"lost\" "
    "value=\"1\"></metadata>"
    "<fileAttributes invalid_file=\"true\"/></Version>"
    "<Version type=\"baseline\" format=\"bindiff\" deleted=\"true\"><versionId>18</versionId>"
    "<stime>Sun, 04 Mar 2012 05:06:07 GMT</stime></Version>"
    "<Version type=\"odd\" format=\"odd\"><versionId>19</versionId>"
    "<stime>Sun, 04 Mar 2012 06:00:00 GMT</stime></Version>"
    "</NamedObject>"
    "<IsTruncated>false</IsTruncated></ListNamedObjectsResult>";

TEST(ListingGrammar, ObjectsVersionsAndTheirFields)
{
    const std::vector<NamedObject> objects = parseRecords(kDocument);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_TRUE(objects[0].isDirectory);
    EXPECT_FALSE(objects[0].deleted);
    EXPECT_EQ(objects[0].fullpath, "docs");
    EXPECT_TRUE(objects[0].versions.empty());

    const NamedObject &f = objects[1];
    EXPECT_FALSE(f.isDirectory);
    EXPECT_TRUE(f.deleted);
    EXPECT_EQ(f.id, "f1");
    EXPECT_EQ(f.fullpath, "docs/a & b.txt");
    // The version with a time stamp already present is dropped.
    ASSERT_EQ(ids(f.versions), (std::vector<std::string>{"17", "19"}));
    // Version 17 has the lowest stime, 05:06:07 against 06:00:00 for version 19, so it comes
    // first.
    const ObjectVersion &v = *f.versions.begin();
    EXPECT_EQ(v.type, ObjectVersion::TYPE_PATCH);
    EXPECT_EQ(v.format, ObjectVersion::FORMAT_VBI);
    EXPECT_FALSE(v.deleted);
    EXPECT_EQ(v.size, 1000u);
    EXPECT_EQ(v.patchSize, 40u);
    EXPECT_EQ(v.monotonicOrdinal, 99u);
    // The three date forms must agree on GMT: mtime is 7 seconds less than stime and ctime 367
    // seconds less. The ctime text names no zone and must not be read as local time.
    EXPECT_EQ(v.stime, 1330837567);
    EXPECT_EQ(v.mtime, 1330837560);
    EXPECT_EQ(v.ctime, 1330837200);
    EXPECT_TRUE(v.invalidFile);
    // Only the empty-element form records a pair; attribute entities: the five are decoded, a
    // character reference stays as written.
    EXPECT_EQ(v.metadata, (std::map<std::string, std::string>{{"kelvane.objectCredential", "cred"},
                                                              {"kelvane.objectid", "0abc"},
                                                              {"x&y", "&#65;<"}}));
    // Unknown words for type and format fall back to OTHER instead of failing the whole listing.
    const ObjectVersion &odd = *f.versions.rbegin();
    EXPECT_EQ(odd.type, ObjectVersion::TYPE_OTHER);
    EXPECT_EQ(odd.format, ObjectVersion::FORMAT_OTHER);
}

TEST(ListingGrammar, ListedObjectIdDecodesToRawBytes)
{
    const std::vector<NamedObject> objects = parseRecords(kDocument);
    ASSERT_EQ(objects.size(), 2u);
    // Guards against the loop passing without ever meeting version 17.
    bool seen = false;
    for (const ObjectVersion &v : objects[1].versions) {
        if (v.versionId == "17") {
            EXPECT_EQ(Sync::objectIdOf(v), std::string("\x0a\xbc", 2));
            seen = true;
        } else {
            // Version 19 lists no object id, so decoding gives an empty string rather than an
            // error.
            EXPECT_EQ(Sync::objectIdOf(v), "");
        }
    }
    EXPECT_TRUE(seen);
}

// Relative parts, leading and trailing slashes and backslashes come through unchanged, so code
// that turns a listed name into a local path has to deal with them itself. Unlike metadata
// attributes, element text has its character references decoded: &#xE9; becomes the UTF-8 bytes C3
// A9.
TEST(ListingGrammar, NamesAreKeptExactlyAsListed)
{
    struct Case
    {
        const char *listed;
        const char *name;
    } cases[] = {
        {"a&lt;b&gt;c&apos;d&quot;e", "a<b>c'd\"e"},
        {"../../etc/passwd", "../../etc/passwd"},
        {"/lead/trail/", "/lead/trail/"},
        {"back\\slash", "back\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // A character reference is the character it names, an unknown entity is not dropped.
        {"tab&#9;here", "tab\there"},
        {"e&#xE9;", "e\xc3\xa9"},
        {"x&unknown;y", "x&unknown;y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listed);
        const std::vector<NamedObject> objects =
            parseRecords(std::string("<r><NamedObject><id>i&amp;d</id><fullpath>") + c.listed +
                  "</fullpath></NamedObject></r>");
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0].fullpath, c.name);
        // The id has an entity of its own in each case, which shows that text decoding covers this
        // element too and that the two fields do not run together.
        EXPECT_EQ(objects[0].id, "i&d");
    }
}

TEST(ListingGrammar, MetadataOutsideAVersionAndEntitiesInMetadataElementsAreIgnored)
{
    // The first pair sits outside a version, and the second has a separate end tag with an entity
    // between the tags. Neither may be recorded, and the stray entity must not disturb the version
    // around it.
    const std::vector<NamedObject> objects =
        parseRecords("<r><NamedObject><fullpath>p</fullpath><metadata name=\"a\" value=\"1\"/>"
              "<Version><metadata name=\"b\" value=\"2\">&amp;</metadata>"
              "<stime>Sun, 04 Mar 2012 05:06:07 GMT</stime></Version></NamedObject></r>");
    ASSERT_EQ(objects.size(), 1u);
    ASSERT_EQ(objects[0].versions.size(), 1u);
    EXPECT_TRUE(objects[0].versions.begin()->metadata.empty());
}

TEST(ListingGrammar, Failures)
{
    // The object before the stray bracket is complete, yet the call still throws: malformed markup
    // is an error even after good records.
    EXPECT_THROW(parseRecords("<r><NamedObject><fullpath>a</fullpath></NamedObject><</r>"),
                 std::invalid_argument);
    try {
        parseRecords("<r><x></y>&&</r>");
        ADD_FAILURE();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Invalid XML!");
    }
    // Digits only. A plain lexical_cast to an unsigned type accepts a sign and would wrap "-1" to
    // the all-bits-set value that means no size. The twenty nines exceed the 64-bit maximum of
    // 18446744073709551615.
    for (const char *number : {"-1", "12a", "99999999999999999999", "+5", " 5"}) {
        SCOPED_TRACE(number);
        EXPECT_THROW(parseRecords(std::string("<r><NamedObject><Version><size>") + number +
                           "</size></Version></NamedObject></r>"),
                     boost::bad_lexical_cast);
    }
    // An unreadable date raises an error instead of leaving stime at 0, which would pass for a
    // real time and could collide with another version.
    EXPECT_THROW(parseRecords("<r><NamedObject><Version><stime>yesterday</stime></Version>"
                       "</NamedObject></r>"),
                 std::invalid_argument);
    // A document that merely stops is no error: what was completed was handed over.
    EXPECT_EQ(parseRecords("<r><NamedObject><fullpath>a</fullpath></NamedObject><NamedObject><fu").size(),
              1u);

    Ostrel::Buffer buffer;
    buffer.appendBytes("<r><NamedObject><fullpath>a</fullpath></NamedObject></r>");
    // Calls list directly because parseRecords always supplies a callback. Calling an empty
    // boost::function throws, so a listing with an object cannot be dropped silently.
    EXPECT_THROW(VandrilClient::list(Ostrel::Stream::ptr(new Ostrel::MemoryStream(buffer)),
                                     VandrilClient::ListCallback()),
                 boost::bad_function_call);

    // A callback that throws ends the parse with its exception; what it got stays handed over.
    Ostrel::Buffer two;
    two.appendBytes("<r><NamedObject><fullpath>a</fullpath></NamedObject>"
                    "<NamedObject><fullpath>b</fullpath></NamedObject></r>");
    int seen = 0;
    EXPECT_THROW(VandrilClient::list(Ostrel::Stream::ptr(new Ostrel::MemoryStream(two)),
                                     [&](const NamedObject &) {
                                         // Throws on the first object only. If the parser
                                         // swallowed the exception and went on, the second object
                                         // would raise the count to 2.
                                         if (++seen == 1)
                                             throw std::runtime_error("stop");
                                     }),
                 std::runtime_error);
    EXPECT_EQ(seen, 1);
}

}  // namespace
