// Listings against the stand-in (pages, a saved ordinal, versions, names, backup sets, aggregates,
// failures) and against a scripted peer for pages the stand-in never writes.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>

#include <boost/lexical_cast.hpp>

#include "kelvane/vandrilclient.h"
#include "ostrel/exception.h"
#include "ostrel/http/client.h"
#include "ostrel/json.h"
#include "ostrel/unixtime.h"
#include "vandril_util.h"

using namespace vandriltest;
using Kelvane::NamedObject;
using Kelvane::VandrilClient;

namespace {

// Reads the number after the "ordinal" key in a control reply, or gives 0 if the key is missing.
// stoull stops at the first character that is no digit, so the comma or brace after the number
// needs no search: {"ordinal": 12} gives 12.
std::uint64_t ordinalOf(const std::string &json)
{
    const std::string key = "\"ordinal\": ";
    const size_t at = json.find(key);
    return at == std::string::npos ? 0 : std::stoull(json.substr(at + key.size()));
}

class StorageListing : public ::testing::Test
{
protected:
    // Static because it is called from the initializer of standIn, when the later members don't
    // exist yet.
    static kivotest::StandIn::Options pages(int size)
    {
        kivotest::StandIn::Options options;
        options.pageSize = size;
        return options;
    }
    ~StorageListing() override { EXPECT_EQ(standIn.refused(), "[]"); }

    // Adds count objects of 3 bytes and returns the ordinal from the reply, which is the newest
    // one in the container. The names are the prefix and a number padded to equal width, so ten
    // objects under "f/" run from f/00 to f/09 and six under "old/" from old/0 to old/5.
    std::uint64_t addObjects(const std::string &prefix, int count)
    {
        return ordinalOf(standIn
                             .control("POST", "objects",
                                      "{\"container\": 1, \"prefix\": " + json(prefix) +
                                          ", \"count\": " + std::to_string(count) +
                                          ", \"size\": 3}")
                             .second);
    }
    // Adds one object of 5 bytes; storing an existing path again adds a version to it. The extra
    // text is placed inside the JSON object after the size, so it must begin with a comma.
    void addObject(const std::string &path, const std::string &extra = std::string())
    {
        auto answer = standIn.control("POST", "object",
                                      "{\"container\": 1, \"path\": " + json(path) +
                                          ", \"size\": 5" + extra + "}");
        // In a helper this assertion records the failure and leaves the helper, but the calling
        // test runs on.
        ASSERT_EQ(answer.first, 200) << answer.second;
    }
    // Collects what the client hands over and passes next through, null included. A failure of the
    // listing leaves this helper as an exception, which the refusal test relies on.
    std::vector<NamedObject> list(const VandrilClient::ListOptions &options,
                                  std::uint64_t *next = nullptr,
                                  boost::posix_time::ptime *date = nullptr)
    {
        std::vector<NamedObject> objects;
        // ASSERT_TRUE can't be used in a function that returns a value.
        EXPECT_TRUE(setup.run([&] {
            boost::posix_time::ptime d = client->list(
                options, [&](const NamedObject &o) { objects.push_back(o); }, next);
            if (date)
                *date = d;
        }));
        return objects;
    }
    static std::vector<std::string> names(const std::vector<NamedObject> &objects)
    {
        std::vector<std::string> result;
        for (const NamedObject &o : objects)
            result.push_back(o.fullpath);
        return result;
    }

    kivotest::StandIn standIn{pages(4)};
    ClientSetup setup;
    DelayRecorder delay;
    VandrilClient::ptr client = setup.client(standIn.uri(), 1, delay);
};

TEST_F(StorageListing, PagesThroughTheWholeContainer)
{
    // The directory's own name lacks the slash, so the prefix "f/" must keep it out of the result.
    addObject("f", ", \"directory\": true");
    // Added last, so its ordinal is the newest in the container.
    const std::uint64_t ordinal = addObjects("f/", 10);
    VandrilClient::ListOptions options;
    options.Prefix = "f/";
    options.Recurse = true;
    std::uint64_t next = 0;
    boost::posix_time::ptime date;
    const std::vector<NamedObject> objects = list(options, &next, &date);
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i)
        want.push_back("f/0" + std::to_string(i));
    EXPECT_EQ(names(objects), want);
    // The value handed back is the first ordinal not yet used, ready to serve as the lower limit
    // of a later listing.
    EXPECT_EQ(next, ordinal + 1);
    EXPECT_FALSE(date.is_not_a_date_time());

    const std::vector<Seen> seen = takeRequests(standIn);
    // Ten objects at four a page make 4 + 4 + 2.
    ASSERT_EQ(seen.size(), 3u);
    // Parameters in the order of their names, compared without regard to case.
    EXPECT_EQ(seen[0].target,
              "/namedObjects/1?ExcludeDeletedFiles=0&ExcludeDeleteVersions=0&IncludeDirectories=1"
              "&IncludeMetadata=0&IncludeObjectId=0&IncludeVersions=0&Prefix=f/&Recurse=1"
              "&ReverseVersionOrder=0");
    // The first page ends with f/03, so the second begins at f/04 and the third at f/08. BeginName
    // sorts before the other parameters sent here, hence the question mark in front of it.
    EXPECT_NE(seen[1].target.find("?BeginName=f/04&"), std::string::npos) << seen[1].target;
    EXPECT_NE(seen[2].target.find("?BeginName=f/08&"), std::string::npos) << seen[2].target;
    for (const Seen &s : seen) {
        EXPECT_EQ(s.method, "GET");
        EXPECT_EQ(s.header("Accept-Encoding"), "deflate");
    }
}

TEST_F(StorageListing, SinglePageMakesOneRequest)
{
    addObjects("", 10);
    VandrilClient::ListOptions options;
    options.Limit = 3;
    // Seven objects are left after the first three; without this flag the client would go on to
    // fetch them.
    options.singlePage = true;
    EXPECT_EQ(list(options).size(), 3u);
    const std::vector<Seen> seen = takeRequests(standIn);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].target.find("&Limit=3&"), std::string::npos);
}

TEST_F(StorageListing, FromASavedOrdinalOnlyLaterChangesAreListed)
{
    addObjects("old/", 6);
    VandrilClient::ListOptions options;
    options.Recurse = true;
    std::uint64_t saved = 0;
    // Six objects don't fit in one page of four, so the saved ordinal comes from a listing that
    // was itself paged.
    EXPECT_EQ(list(options, &saved).size(), 6u);

    addObjects("new/", 5);
    // Gives an object from before the saved ordinal a second version, so one listed name has both
    // an old and a new version.
    addObject("old/2");
    options.LowerMonotonicLimit = static_cast<std::int64_t>(saved);
    options.IncludeVersions = true;
    std::uint64_t next = 0;
    const std::vector<NamedObject> changed = list(options, &next);
    EXPECT_EQ(names(changed),
              (std::vector<std::string>{"new/0", "new/1", "new/2", "new/3", "new/4", "old/2"}));
    // Only the versions at or above the saved ordinal.
    for (const NamedObject &o : changed) {
        // old/2 has two versions by now, but the first lies below the limit and must be missing.
        ASSERT_EQ(o.versions.size(), 1u) << o.fullpath;
        // The limit is inclusive: saved was the next free ordinal, so the first new object may
        // have exactly that one.
        EXPECT_GE(o.versions.begin()->monotonicOrdinal, saved);
    }
    // Five new objects and one new version used six ordinals.
    EXPECT_EQ(next, saved + 6);
}

TEST_F(StorageListing, VersionsMetadataAndObjectIds)
{
    addObject("doc",
              ", \"metadata\": {\"patchcount\": \"0\", \"note\": \"a & <b>\"}, \"mtime\": 1000");
    addObject("doc", ", \"metadata\": {\"patchcount\": \"1\"}, \"invalid\": true");
    VandrilClient::ListOptions options;
    options.IncludeVersions = true;
    options.IncludeObjectId = true;
    options.IncludeMetadata = true;
    const std::vector<NamedObject> objects = list(options);
    ASSERT_EQ(objects.size(), 1u);
    const NamedObject &o = objects[0];
    EXPECT_FALSE(o.isDirectory);
    EXPECT_FALSE(o.id.empty());
    ASSERT_EQ(o.versions.size(), 2u);
    // Versions are kept oldest first, so begin is the first store and rbegin the second.
    const Kelvane::ObjectVersion &first = *o.versions.begin();
    const Kelvane::ObjectVersion &second = *o.versions.rbegin();
    EXPECT_LT(first.stime, second.stime);
    EXPECT_EQ(first.mtime, 1000);
    EXPECT_EQ(first.size, 5u);
    // The markup characters have to survive the trip through the XML of the listing.
    EXPECT_EQ(first.metadata.at("note"), "a & <b>");
    // The default of -1 tells a missing entry from the stored 1.
    EXPECT_EQ(Sync::getIntMetadata(second.metadata, "patchcount", -1), 1);
    EXPECT_FALSE(first.invalidFile);
    EXPECT_TRUE(second.invalidFile);
    // The object id and its credential arrive as metadata entries beside those the test stored.
    EXPECT_EQ(first.metadata.count("kelvane.objectid"), 1u);
    EXPECT_EQ(first.metadata.count("kelvane.objectCredential"), 1u);
    EXPECT_LT(first.monotonicOrdinal, second.monotonicOrdinal);

    // Without the flags neither ids nor metadata come, and only the newest version.
    const std::vector<NamedObject> plain = list(VandrilClient::ListOptions());
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(plain[0].versions.size(), 1u);
    EXPECT_TRUE(plain[0].versions.begin()->metadata.empty());
}

// Eleven names make three pages. In byte order the fifth is "a & b" and the ninth "dir/../x", so
// those open the later pages and must travel as begin names. "%41" must not turn into "A", nor may
// a plus sign become a space or a dotted path be shortened.
TEST_F(StorageListing, NamesComeBackExactlyAsStoredAcrossPageBoundaries)
{
    const std::vector<std::string> stored = {" lead",    "a & b",       "a b",     "a+b",
                                             "<tag>",    "../up",       "q?x=1#f", "%41",
                                             "quote\"'", "caf\xc3\xa9", "dir/../x"};
    for (const std::string &name : stored)
        addObject(name);
    VandrilClient::ListOptions options;
    options.Recurse = true;
    std::vector<std::string> listed = names(list(options));
    std::vector<std::string> want = stored;
    // Strings compare by unsigned bytes, which is the order the listing uses; the accented name
    // must not sort by a signed char.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
}

TEST_F(StorageListing, PrefixAndFiltersTravelAsText)
{
    addObject("my docs/a b", ", \"mtime\": 2000");
    addObject("my docs/c", ", \"mtime\": 1000");
    addObject("my docsx");
    VandrilClient::ListOptions options;
    options.Prefix = "my docs/";
    // 25 minutes past midnight are 1500 seconds, which lies between the two mtimes: 2000 passes
    // and 1000 does not. The date also brings a comma, spaces and colons into the query.
    options.ModifiedSince = "Thu, 01 Jan 1970 00:25:00 GMT";
    // Names both objects, so it is the date that removes "my docs/c"; "my docsx" already fails the
    // prefix because of its slash.
    options.FullPath = {"my docs/a b", "my docs/c"};
    EXPECT_EQ(names(list(options)), std::vector<std::string>{"my docs/a b"});
}

TEST_F(StorageListing, BackupSet)
{
    addObjects("set/", 3);
    addObject("other");
    // A second version of set/1, so that one object in the set has two.
    addObject("set/1");
    standIn.control("POST", "backupset", R"({"container": 1, "id": 9, "prefix": "set/"})");
    VandrilClient::BackupSetOptions options;
    options.IncludeVersions = true;
    options.ReverseVersionOrder = true;
    std::vector<NamedObject> objects;
    ASSERT_TRUE(setup.run([&] {
        client->listBackupSet(9, options, [&](const NamedObject &o) { objects.push_back(o); });
    }));
    EXPECT_EQ(names(objects), (std::vector<std::string>{"set/0", "set/1", "set/2"}));
    ASSERT_EQ(objects[1].versions.size(), 2u);
    // Object ids come with a backup set without being asked for; the request below has no
    // parameter for them.
    EXPECT_EQ(objects[1].versions.begin()->metadata.count("kelvane.objectid"), 1u);
    const std::vector<Seen> seen = takeRequests(standIn);
    ASSERT_EQ(seen.size(), 1u);
    // The path gives the container first and then the set.
    EXPECT_EQ(seen[0].target, "/backupSets/1/9?IncludeVersions=1&ReverseVersionOrder=1");

    // An unknown set is the stream's failure.
    EXPECT_THROW(
        setup.run([&] { client->listBackupSet(10, options, [&](const NamedObject &) {}); }),
        Ostrel::HTTP::InvalidResponseException);
}

TEST_F(StorageListing, Aggregates)
{
    addObjects("a/", 4);
    addObject("a/big");
    VandrilClient::AggregateOptions options;
    // Two values under one name: the parameter is repeated in the order given, and the results
    // come back in that order too.
    options.Aggregate = {"TOTAL_FILE_SIZE", "TOTAL_FILE_COUNT"};
    options.Recurse = true;
    options.Prefix = "a/";
    std::vector<std::pair<std::string, std::uint64_t>> results;
    ASSERT_TRUE(setup.run([&] {
        client->aggregateQuery(options, [&](const VandrilClient::AggregateResult &r) {
            results.emplace_back(r.type, r.value);
        });
    }));
    // Four objects of 3 bytes and one of 5 make 17 bytes in five files.
    EXPECT_EQ(results, (std::vector<std::pair<std::string, std::uint64_t>>{
                           {"TOTAL_FILE_SIZE", 4 * 3 + 5}, {"TOTAL_FILE_COUNT", 5}}));
    const std::vector<Seen> seen = takeRequests(standIn);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/namedObjects/1?Aggregate=TOTAL_FILE_SIZE&Aggregate=TOTAL_FILE_COUNT"
                              "&ExcludeDeletedFiles=1&IncludeDirectories=1&Prefix=a/&Recurse=1");
}

// All four objects fit in one page, so the cut falls inside the only answer. The client has to
// pick the listing up again without handing over an object it had already delivered.
TEST_F(StorageListing, CutAnswerIsReadOnWithTheSharedCounterAndNothingTwice)
{
    addObjects("", 4);
    standIn.fault(
        R"({"kind": "drop", "side": "response", "after": 300, "match": "/namedObjects"})");
    std::vector<std::string> listed = names(list(VandrilClient::ListOptions()));
    EXPECT_EQ(listed, (std::vector<std::string>{"0", "1", "2", "3"}));
    // One entry means one delay was asked for before the answer was taken up again.
    EXPECT_EQ(*delay.asked, std::vector<size_t>{1});
    // The counter is back at zero once the listing has succeeded, so later calls don't inherit the
    // failure.
    EXPECT_EQ(client->retryCount(), 0u);
}

TEST_F(StorageListing, RefusedListingIsTheStreamsFailure)
{
    standIn.fault(R"({"kind": "status", "status": 404, "error_code": "1234"})");
    try {
        list(VandrilClient::ListOptions());
        ADD_FAILURE() << "no failure";
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        // Checked before the lines below follow the pointer.
        ASSERT_TRUE(e.request());
        EXPECT_EQ(e.request()->response().status.status, 404);
        EXPECT_EQ(e.request()->response().entity.extension["X-Extended-Error-Code"], "1234");
    }
}

// Pages the stand-in never writes, from a scripted peer on one connection.
std::string page(const std::string &body, const std::string &extraHeaders = std::string())
{
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n" +
                               extraHeaders + "Content-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
    // As hexadecimal, so that any byte survives the command line.
    static const char digits[] = "0123456789abcdef";
    // The prefix marks a step whose bytes are written as hex digits, two for each byte.
    std::string hex = "w:";
    // The byte must be unsigned: 0xFF then splits into 15 and 15 and gives "ff", where a negative
    // char would index outside the digits.
    for (unsigned char c : answer) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The path goes into the XML as it is, so callers write their own references, such as &amp; for an
// ampersand.
std::string object(const std::string &path)
{
    return "<NamedObject><fullpath>" + path + "</fullpath></NamedObject>";
}

TEST(StorageListingPages, WithoutTruncationMarkTheNextPageStartsJustAfterTheLastName)
{
    // Page one says nothing about truncation and has no next name; the next page must start
    // right after "docs" (so "docs/a" is not skipped), then after a name ending in 0xFF.
    ScriptPeer peer(
        {"req", page("<r>" + object("docs") + "</r>", "Date: Sun, 04 Mar 2012 05:06:07 GMT\r\n"),
         "req",
         page("<r>" + object("docs/a") + object("z\xff") +
                  "<NextMonotonicOrdinal>12</NextMonotonicOrdinal></r>",
              "Date: Mon, 05 Mar 2012 05:06:07 GMT\r\n"),
         "req",
         page("<r>" + object("zz") +
              "<IsTruncated>false</IsTruncated><NextMonotonicOrdinal>13"
              "</NextMonotonicOrdinal></r>")});
    ClientSetup setup;
    VandrilClient::ptr client = setup.client(peer.uri());
    std::vector<std::string> listed;
    std::uint64_t next = 0;
    boost::posix_time::ptime date;
    ASSERT_TRUE(setup.run([&] {
        date = client->list(
            VandrilClient::ListOptions(),
            [&](const NamedObject &o) { listed.push_back(o.fullpath); }, &next);
    }));
    EXPECT_EQ(listed, (std::vector<std::string>{"docs", "docs/a", "z\xff", "zz"}));
    // The first page gives no ordinal, the second 12 and the third 13; the earlier, lower value is
    // kept, so a later listing from it can't skip changes made while this one was running.
    EXPECT_EQ(next, 12u);
    // This is the Date of the first page; the second page's is a day later.
    EXPECT_EQ(Ostrel::toUnixTime(date), 1330837567);
    const std::string received = peer.received();
    // A zero byte added to "docs" makes the smallest name after it. Raising the last letter to
    // "doct" would jump over "docs/a", and the 0xFF at the end of the other name can't be raised
    // at all.
    EXPECT_NE(received.find("?BeginName=docs%00&"), std::string::npos) << received;
    EXPECT_NE(received.find("?BeginName=z%FF%00&"), std::string::npos) << received;
}

// Packs the body in the zlib format that the deflate content coding stands for. The buffer starts
// at the largest size the result can have; compress2 writes the real size back to length, and the
// string is then cut to it.
std::string deflated(const std::string &body)
{
    uLongf length = compressBound(body.size());
    std::string packed(length, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(&packed[0]), &length,
                        reinterpret_cast<const Bytef *>(body.data()), body.size(), 9),
              Z_OK);
    packed.resize(length);
    return packed;
}

std::string repeated(const std::string &unit, size_t times)
{
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// Names of up to 96 KiB (the longest path a client could store) and ids of up to 4 KiB are
// listed whole; one byte more, in one run or gathered from references, refuses the listing
// before its object is handed over. A run the tokenizer would have to gather past 1 MiB is
// refused as it grows. The pages are deflated, as a service would send a listing that large.
TEST(StorageListingPages, FieldsAreBounded)
{
    // Both limits count bytes after references are decoded.
    const size_t name = 96 * 1024, id = 4096;
    const std::string atName(name, 'n'), overName(name + 1, 'n');
    const std::string atId(id, 'i'), overId(id + 1, 'i');
    struct Case
    {
        const char *what;
        std::string body;
        // Also picks the branch below: a size means the listing must succeed with a field of
        // exactly that length.
        size_t longest;  // of the listed object's fields; 0: the listing is refused
    };
    // The cases sit at a limit or just past it. "ab&lt;" decodes to 3 bytes, and 98304 / 3 + 1 =
    // 32769 copies make 98307, so the runs and references must be added up to notice the excess,
    // as no single piece is long.
    const Case cases[] = {
        {"longest fullpath", object(atName), name},
        {"fullpath one byte longer", object(overName), 0},
        {"fullpath from references", object(repeated("&amp;", name + 1)), 0},
        {"fullpath from runs and references", object(repeated("ab&lt;", name / 3 + 1)), 0},
        {"fullpath past the token bound", object(std::string(2 * 1024 * 1024 + 7, 'x')), 0},
        {"longest id", "<NamedObject><id>" + atId + "</id><fullpath>a</fullpath></NamedObject>",
         id},
        {"id one byte longer",
         "<NamedObject><id>" + overId + "</id><fullpath>a</fullpath></NamedObject>", 0},
        {"id from references",
         "<NamedObject><id>" + repeated("&gt;", id + 1) +
             "</id><fullpath>a</fullpath>"
             "</NamedObject>",
         0},
        {"longest version id",
         "<NamedObject><fullpath>a</fullpath><Version><versionId>" + atId +
             "</versionId></Version></NamedObject>",
         id},
        {"version id one byte longer",
         "<NamedObject><fullpath>a</fullpath><Version><versionId>" + overId +
             "</versionId></Version></NamedObject>",
         0},
        {"next name one byte longer",
         object("a") + "<NextBeginName>" + overName + "</NextBeginName>", 0},
        {"next name from references",
         object("a") + "<NextBeginName>" + repeated("&quot;", name + 1) + "</NextBeginName>", 0},
        {"metadata value past the token bound",
         "<NamedObject><fullpath>a</fullpath><Version><metadata name=\"m\" value=\"" +
             std::string(2 * 1024 * 1024 + 7, 'v') + "\"/></Version></NamedObject>",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Marking the page as not truncated ends an accepted listing after one request, so the
        // script needs no second answer.
        ScriptPeer peer(
            {"req", page(deflated("<r>" + c.body + "<IsTruncated>false</IsTruncated></r>"),
                         "Content-Encoding: deflate\r\n")});
        ClientSetup setup;
        VandrilClient::ptr client = setup.client(peer.uri());
        std::vector<NamedObject> listed;
        auto run = [&] {
            client->list(VandrilClient::ListOptions(),
                         [&](const NamedObject &o) { listed.push_back(o); });
        };
        if (c.longest) {
            ASSERT_TRUE(setup.run(run));
            ASSERT_EQ(listed.size(), 1u);
            const NamedObject &o = listed[0];
            // Different cases fill different fields and the others hold a byte at most, so the
            // maximum finds the one under test.
            size_t longest = std::max(o.fullpath.size(), o.id.size());
            for (const Kelvane::ObjectVersion &v : o.versions)
                longest = std::max(longest, v.versionId.size());
            EXPECT_EQ(longest, c.longest);
        } else {
            // Oversized fields are refused as std::invalid_argument, whichever field it is.
            EXPECT_THROW(setup.run(run), std::invalid_argument);
            for (const NamedObject &o : listed) {
                EXPECT_LE(o.fullpath.size(), name);
                EXPECT_LE(o.id.size(), id);
            }
            // Only the small object before a long next name may have been handed over.
            EXPECT_LE(listed.size(), 1u);
        }
    }
}

// Every page of a listing must start past the one before it; a service that answers "truncated"
// with a next name that does not move on would otherwise be asked for the same page for ever.
TEST(StorageListingPages, TruncatedPageThatDoesNotMoveOnIsRefused)
{
    // begin is the caller's begin name, pages the bodies sent in turn, and listed what is handed
    // over before the refusal.
    struct Case
    {
        const char *what;
        std::string begin;
        std::vector<std::string> pages;
        std::vector<std::string> listed;
    };
    const std::string more = "<IsTruncated>true</IsTruncated>";
    // The next name must be greater than the begin name of the page that gave it. In the first
    // case "" to "b" is a step forward, but "b" to "b" is not. The last case gives no next name,
    // so the client continues just after "a", which still lies before "m".
    const Case cases[] = {
        {"same next name twice",
         "",
         {object("a") + more + "<NextBeginName>b</NextBeginName>",
          object("b") + more + "<NextBeginName>b</NextBeginName>"},
         {"a", "b"}},
        {"next name before the begin name",
         "m",
         {object("m") + more + "<NextBeginName>c</NextBeginName>"},
         {"m"}},
        {"next name equal to the given begin name",
         "m",
         {object("m") + more + "<NextBeginName>m</NextBeginName>"},
         {"m"}},
        {"last name listed before the begin name", "m", {object("a") + more}, {"a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> steps;
        // Each page waits for a request of its own, so the script also fixes how many requests can
        // be answered.
        for (const std::string &p : c.pages) {
            steps.push_back("req");
            steps.push_back(page("<r>" + p + "</r>"));
        }
        ScriptPeer peer(steps);
        ClientSetup setup;
        VandrilClient::ptr client = setup.client(peer.uri());
        VandrilClient::ListOptions options;
        options.BeginName = c.begin;
        std::vector<std::string> listed;
        try {
            setup.run([&] {
                client->list(options, [&](const NamedObject &o) { listed.push_back(o.fullpath); });
            });
            ADD_FAILURE() << "listing accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "Truncated listing page does not move past its begin name");
        }
        // Objects on the refused page have already reached the callback; the refusal comes after
        // them, so a caller can't treat a failed listing as one that delivered nothing.
        EXPECT_EQ(listed, c.listed);
    }
}

TEST(StorageListingPages, DeflatedAnswerIsDecoded)
{
    const std::string body =
        "<r>" + object("a") + object("b") + "<IsTruncated>false</IsTruncated></r>";
    uLongf length = compressBound(body.size());
    std::string packed(length, '\0');
    // Packed here at level 6, not through the helper with its 9, and with an assertion that stops
    // the test if packing fails.
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(&packed[0]), &length,
                        reinterpret_cast<const Bytef *>(body.data()), body.size(), 6),
              Z_OK);
    packed.resize(length);
    ScriptPeer peer({"req", page(packed, "Content-Encoding: deflate\r\n")});
    ClientSetup setup;
    VandrilClient::ptr client = setup.client(peer.uri());
    std::vector<std::string> listed;
    ASSERT_TRUE(setup.run([&] {
        client->list(VandrilClient::ListOptions(),
                     [&](const NamedObject &o) { listed.push_back(o.fullpath); });
    }));
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "b"}));
    // The line end after "deflate" shows that no other coding is offered.
    EXPECT_NE(peer.received().find("Accept-Encoding: deflate\r\n"), std::string::npos);
}

// A next name sent by the service is decoded from the XML and used unchanged, without the zero
// byte that is added when the client derives the name from the last object.
TEST(StorageListingPages, NextBeginNameIsUsedAsGiven)
{
    ScriptPeer peer(
        {"req",
         page("<r>" + object("a") +
              "<IsTruncated>true</IsTruncated><NextBeginName>b &amp; c</NextBeginName></r>"),
         "req", page("<r>" + object("b &amp; c") + "<IsTruncated>false</IsTruncated></r>")});
    ClientSetup setup;
    VandrilClient::ptr client = setup.client(peer.uri());
    std::vector<std::string> listed;
    std::uint64_t next = 0;
    ASSERT_TRUE(setup.run([&] {
        client->list(
            VandrilClient::ListOptions(),
            [&](const NamedObject &o) { listed.push_back(o.fullpath); }, &next);
    }));
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "b & c"}));
    // No page gave an ordinal, so next is overwritten with the largest value and not left at the
    // caller's 0.
    EXPECT_EQ(next, ~0ull);
    // In the query a space becomes a plus sign and the ampersand %26, which keeps it from ending
    // the parameter.
    EXPECT_NE(peer.received().find("?BeginName=b+%26+c&"), std::string::npos);
}

// The next name does move on from the empty begin name, so the check for progress would accept
// this page; it is the lack of objects that makes it count as an early end.
TEST(StorageListingPages, TruncatedPageWithoutObjectsIsAnEarlyEnd)
{
    ScriptPeer peer({"req", page("<r><IsTruncated>true</IsTruncated><NextBeginName>b"
                                 "</NextBeginName></r>")});
    ClientSetup setup;
    VandrilClient::ptr client = setup.client(peer.uri());
    EXPECT_THROW(
        setup.run([&] { client->list(VandrilClient::ListOptions(), [](const NamedObject &) {}); }),
        Ostrel::UnexpectedEofException);
}

TEST(StorageListingPages, MalformedDocumentAndNumbers)
{
    // The first body breaks the XML after a complete object, with a closing tag that matches
    // nothing open; the second is well formed but has a size that is no number.
    for (const std::string &body :
         {std::string("<r><NamedObject><fullpath>a</fullpath></NamedObject></x>>"),
          std::string("<r><NamedObject><Version><size>1x</size></Version></NamedObject></r>")}) {
        SCOPED_TRACE(body);
        ScriptPeer peer({"req", page(body)});
        ClientSetup setup;
        VandrilClient::ptr client = setup.client(peer.uri());
        // The two faults need not raise the same type, so the test asks just that the listing
        // fails.
        EXPECT_ANY_THROW(setup.run(
            [&] { client->list(VandrilClient::ListOptions(), [](const NamedObject &) {}); }));
    }
}

}  // namespace
