// The restore-definition reader over a listing source of the test's own: walk order, the options of
// each listing, one record at a time, the checks of every member's type and range, and what the
// consumer sees of failures and of an early end.
#include "kelvane/restore_definition.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvane/JSONHelper.h"
#include "kelvane/namedobject.h"
#include "ostrel/json.h"

using namespace Kelvane;

namespace {

// Runs the definition walk over in-memory listings and compares the records it yields and the
// listing calls it makes. A test builds a Walk from JSON text, fills the tables of its fake, then
// asks for a range or for all records as text. The tables must be filled first, because creating a
// range already runs the walk up to its first record. From there each next() resumes the walk
// inside the listing callback where it stopped, which the counters in the fake make visible.
Ostrel::JSON::Value parseJson(const std::string &text)
{
    Ostrel::JSON::Value value;
    Ostrel::JSON::Parser parser(value);
    parser.parse(text);
    // A fatal ASSERT cannot be used in a function that returns a value, so a bad text is reported
    // and the test goes on.
    EXPECT_TRUE(parser.complete() && !parser.error()) << text;
    return value;
}

// The other members derive from stime, so a mixed-up field shows: 20 gives mtime 15, size 200 and
// version id "v20".
ObjectVersion restoreVersion(std::int64_t stime, bool deleted = false)
{
    ObjectVersion v;
    v.stime = stime;
    v.mtime = stime - 5;
    v.size = static_cast<std::uint64_t>(stime) * 10;
    v.versionId = "v" + std::to_string(stime);
    v.deleted = deleted;
    return v;
}

NamedObject object(const std::string &path, std::vector<ObjectVersion> versions)
{
    NamedObject o;
    o.fullpath = path;
    // The container sets the order, not the caller: versions given as 10, 20 are read back as 20,
    // 10.
    for (const ObjectVersion &v : versions)
        o.versions.insert(v);
    return o;
}

// A listing source that answers folders by prefix and backup sets by id from fixed tables, and
// records every call and every object it handed over.
struct FakeListing
{
    // Looked up by the exact Prefix of the request; a folder's entry does not answer for folders
    // below it.
    std::map<std::string, std::vector<NamedObject>> folders;
    std::map<std::uint64_t, std::vector<NamedObject>> backupSets;
    std::vector<VandrilClient::ListOptions> listCalls;
    std::vector<std::pair<std::uint64_t, VandrilClient::BackupSetOptions>> backupSetCalls;
    // Raised before the callback runs, so it includes the object whose versions the walk is still
    // reading.
    int handedOver = 0;
    // Counts listings left by an exception or by an early end of the range, not those that ran
    // through.
    int unwound = 0;
    bool failListing = false;

    // The callbacks hold a pointer to this object, so it must stay in place for as long as the
    // listing is used.
    RestoreListing listing()
    {
        RestoreListing l;
        l.list = [this](const VandrilClient::ListOptions &options,
                        const VandrilClient::ListCallback &callback) {
            // Recorded before the answer is given, so a listing that then fails is counted as
            // well.
            listCalls.push_back(options);
            // An unknown folder gets an empty entry here and so lists nothing.
            hand(folders[options.Prefix], callback);
        };
        l.listBackupSet = [this](std::uint64_t id, const VandrilClient::BackupSetOptions &options,
                                 const VandrilClient::ListCallback &callback) {
            backupSetCalls.push_back(std::make_pair(id, options));
            hand(backupSets[id], callback);
        };
        return l;
    }

    // Each callback returns only when the consumer has asked for more than that object holds.
    // Until then this loop is suspended on the coroutine's stack.
    void hand(const std::vector<NamedObject> &objects, const VandrilClient::ListCallback &callback)
    {
        // Counts an unwinding that passes through the listing (a range destroyed early).
        struct Guard
        {
            int *count;
            bool done = false;
            ~Guard()
            {
                if (!done)
                    ++*count;
            }
        } guard{&unwound};
        // The guard already exists at this point, so a scripted failure also raises unwound.
        if (failListing)
            throw std::runtime_error("listing failed");
        for (const NamedObject &o : objects) {
            ++handedOver;
            callback(o);
        }
        // Reached only when every callback has returned normally; otherwise the guard's destructor
        // counts the exit.
        guard.done = true;
    }
};

// The range refers to the members through this object, so a Walk must outlive every range it gives
// out.
struct Walk
{
    Ostrel::JSON::Value definition;
    FakeListing fake;
    RestoreListing listing;

    explicit Walk(const std::string &text) : definition(parseJson(text)) {}

    std::unique_ptr<RequestedFileRange> range()
    {
        // Kept in a member because the walk goes on using it after this function has returned.
        listing = fake.listing();
        return std::unique_ptr<RequestedFileRange>(
            new RequestedFileRange([this](RequestedFileCoroutine &coroutine) {
                walkRestoreDefinition(coroutine, listing, definition);
            }));
    }

    // Every record, as "path@stime" with "!" for excluded and "/" for directories.
    std::vector<std::string> records()
    {
        std::vector<std::string> out;
        std::unique_ptr<RequestedFileRange> r = range();
        // The limit of 1000 turns a range that never ends into a failed comparison instead of a
        // hang.
        for (int i = 0; !r->atEnd() && i < 1000; ++i, r->next()) {
            const RequestedFile &f = r->current();
            out.push_back(f.path + "@" + std::to_string(f.version.stime) + (f.excluded ? "!" : "") +
                          (f.isDirectory ? "/" : ""));
        }
        return out;
    }
};

typedef std::vector<std::string> Texts;

TEST(RestoreDefinition, ChildrenFirstThenTheNodeItself)
{
    Walk walk(R"({"type": "Folder", "path": "/docs", "exclude": false, "as_of_time": 900,
        "files": [
          {"type": "File", "path": "/a.txt", "size": 3, "stime": "Sun, 06 Nov 1994 08:49:37 GMT",
           "exclude": false},
          {"type": "Folder", "path": "/docs/inner", "recurse": false, "include_deleted": true,
           "files": [{"type": "File", "path": "/deep.txt", "exclude": false}]},
          {"type": "Backupset", "backupset_id": "77", "exclude": false, "as_of_time": -5},
          {"type": "File", "path": "/b.txt"}
        ]})");
    walk.fake.folders["/docs"] = {object("/docs/x", {restoreVersion(10), restoreVersion(20)})};
    walk.fake.folders["/docs/inner"] = {object("/docs/inner/y", {restoreVersion(30)})};
    walk.fake.backupSets[77] = {object("/set/z", {restoreVersion(40)})};
    // The root's own listing comes after its four children, and /deep.txt precedes the listing of
    // its folder for the same reason. Nodes without "exclude" carry the "!", which a child does
    // not take from its parent: /docs/inner is marked although /docs is not.
    EXPECT_EQ((Texts{"/a.txt@784111777", "/deep.txt@0", "/docs/inner/y@30!", "/set/z@40",
                     "/b.txt@0!", "/docs/x@20", "/docs/x@10"}),
              walk.records());

    // Fatal, because the lines below index into the list.
    ASSERT_EQ(2u, walk.fake.listCalls.size());
    // The inner folder is listed first, being a child of the other.
    const VandrilClient::ListOptions &inner = walk.fake.listCalls[0];
    EXPECT_EQ("/docs/inner", inner.Prefix);
    EXPECT_FALSE(inner.Recurse);
    EXPECT_FALSE(inner.ExcludeDeletedFiles) << "include_deleted asks for deleted files";
    EXPECT_EQ("0", inner.ModifiedBefore) << "no as_of_time: the upper limit is 0";
    const VandrilClient::ListOptions &outer = walk.fake.listCalls[1];
    EXPECT_EQ("/docs", outer.Prefix);
    EXPECT_TRUE(outer.Recurse);
    EXPECT_TRUE(outer.IncludeVersions);
    EXPECT_TRUE(outer.ReverseVersionOrder);
    EXPECT_FALSE(outer.IncludeDirectories);
    EXPECT_TRUE(outer.ExcludeDeletedFiles);
    EXPECT_TRUE(outer.ExcludeDeleteVersions);
    EXPECT_EQ("900", outer.ModifiedBefore);
    EXPECT_EQ(-1, outer.Limit);
    EXPECT_FALSE(outer.singlePage);
    EXPECT_TRUE(outer.BeginName.empty());

    ASSERT_EQ(1u, walk.fake.backupSetCalls.size());
    EXPECT_EQ(77u, walk.fake.backupSetCalls[0].first);
    const VandrilClient::BackupSetOptions &set = walk.fake.backupSetCalls[0].second;
    EXPECT_EQ(-1, set.Limit);
    EXPECT_EQ(-1, set.VersionLimit);
    EXPECT_TRUE(set.IncludeVersions);
    EXPECT_TRUE(set.ReverseVersionOrder);
    // A negative time is passed on as text, whereas a negative size is refused.
    EXPECT_EQ("-5", set.ModifiedBefore);
}

TEST(RestoreDefinition, FileNodeCarriesOnlySizeAndTime)
{
    // The older date form with a two-digit year: 94 is read as 1994 and gives the same second as
    // the form used in the test above.
    Walk walk(R"({"type": "File", "path": "/gone.bin", "size": 4096,
                  "stime": "Sunday, 06-Nov-94 08:49:37 GMT"})");
    std::unique_ptr<RequestedFileRange> r = walk.range();
    ASSERT_FALSE(r->atEnd());
    // Refers to the range's current record, so it is read only before the next() below.
    const RequestedFile &f = r->current();
    EXPECT_EQ("/gone.bin", f.path);
    EXPECT_TRUE(f.excluded) << "a node without \"exclude\" is excluded";
    EXPECT_FALSE(f.isDirectory);
    EXPECT_EQ(4096u, f.version.size);
    EXPECT_EQ(784111777, f.version.stime);
    // Comparing with a default record keeps the test right if those defaults change.
    ObjectVersion defaults;
    EXPECT_EQ(defaults.versionId, f.version.versionId);
    EXPECT_EQ(defaults.patchSize, f.version.patchSize);
    EXPECT_EQ(defaults.mtime, f.version.mtime);
    EXPECT_EQ(defaults.type, f.version.type);
    r->next();
    EXPECT_TRUE(r->atEnd());
    EXPECT_TRUE(r->current().path.empty()) << "the record past the end is a default one";
    r->next();
    EXPECT_TRUE(r->atEnd()) << "next at the end stays there";
    EXPECT_TRUE(walk.fake.listCalls.empty() && walk.fake.backupSetCalls.empty());
}

TEST(RestoreDefinition, DeletedVersionsAreSkippedNewestFirst)
{
    Walk walk(R"({"type": "Folder", "path": "/p", "exclude": false})");
    NamedObject dir = object("/p/d", {restoreVersion(5)});
    dir.isDirectory = true;
    // The middle version, 200, is a deletion and is passed over, so 300 is followed directly by
    // 100.
    walk.fake.folders["/p"] = {object("/p/f", {restoreVersion(100), restoreVersion(200, true), restoreVersion(300)}),
                               dir};
    EXPECT_EQ((Texts{"/p/f@300", "/p/f@100", "/p/d@5/"}), walk.records());
}

TEST(RestoreDefinition, RangesAtTheirEndAtOnce)
{
    // Type names are case-sensitive: "folder" yields nothing even though the table has an object
    // under /p. An unknown or absent type is not an error.
    for (const char *text : {R"({"type": "Folder", "path": "/empty"})", R"({"type": "Other"})",
                             R"({})", R"({"type": "folder", "path": "/p"})"}) {
        Walk walk(text);
        walk.fake.folders["/p"] = {object("/p/f", {restoreVersion(1)})};
        EXPECT_TRUE(walk.range()->atEnd()) << text;
    }
    Walk walk(R"({"type": "Backupset"})");
    EXPECT_TRUE(walk.range()->atEnd());
    ASSERT_EQ(1u, walk.fake.backupSetCalls.size());
    EXPECT_EQ(0u, walk.fake.backupSetCalls[0].first) << "no backupset_id lists backup set 0";
}

TEST(RestoreDefinition, OneRecordAtATimeWhileTheListingWaits)
{
    Walk walk(R"({"type": "Folder", "path": "/many", "exclude": false})");
    for (int i = 0; i < 5; ++i)
        walk.fake.folders["/many"].push_back(
            object("/many/" + std::to_string(i), {restoreVersion(1), restoreVersion(2)}));
    std::unique_ptr<RequestedFileRange> r = walk.range();
    // Creating the range has run the walk to its first record, so one object is out before any
    // next().
    EXPECT_EQ(1, walk.fake.handedOver);
    EXPECT_EQ("/many/0", r->current().path);
    r->next();
    EXPECT_EQ(1, walk.fake.handedOver) << "the second version of the same object";
    r->next();
    // Both versions of the first object are used up, and only now does the listing hand over the
    // second.
    EXPECT_EQ(2, walk.fake.handedOver);
    EXPECT_EQ("/many/1", r->current().path);
    EXPECT_EQ(0, walk.fake.unwound);
    // Let go in the middle: the waiting listing unwinds.
    r.reset();
    EXPECT_EQ(1, walk.fake.unwound);
    // Still 2: the unwinding leaves the loop without offering the remaining three objects.
    EXPECT_EQ(2, walk.fake.handedOver);
}

TEST(RestoreDefinition, ListingFailureComesOutOfNext)
{
    Walk walk(R"({"files": [{"type": "File", "path": "/first"},
                            {"type": "Folder", "path": "/broken"}]})");
    walk.fake.failListing = true;
    std::unique_ptr<RequestedFileRange> r = walk.range();
    // The failing folder comes second, so creating the range succeeds and the first record can be
    // read.
    EXPECT_EQ("/first", r->current().path);
    // The exception crosses from the coroutine to the consumer with its type kept, and the range
    // is at its end afterwards.
    EXPECT_THROW(r->next(), std::runtime_error);
    EXPECT_TRUE(r->atEnd());
}

TEST(RestoreDefinition, DeepestDefinitionTheParserTakesIsWalked)
{
    // Each level is an object inside an array: 250 levels are 500 in the JSON parser's count,
    // near its limit, all built and walked on the coroutine's own stack.
    std::string text;
    for (int i = 0; i < 250; ++i)
        text += R"({"files": [)";
    // The innermost node is the only one with a type, so the outer levels add no records of their
    // own.
    text += R"({"type": "File", "path": "/bottom", "exclude": false})";
    for (int i = 0; i < 250; ++i)
        text += "]}";
    Walk walk(text);
    EXPECT_EQ((Texts{"/bottom@0"}), walk.records());
}

TEST(RestoreDefinition, MembersOfTheWrongTypeOrRangeAreRefused)
{
    // The last row has its fault two levels down, behind a good file. It still throws before "/ok"
    // is delivered, so the whole definition is checked before the first record.
    const char *cases[] = {
        R"([])",
        R"("Folder")",
        R"({"size": "12"})",
        R"({"size": -1})",
        R"({"size": 1.5})",
        R"({"as_of_time": "1"})",
        R"({"as_of_time": null})",
        R"({"type": 3})",
        R"({"type": null})",
        R"({"path": ["/a"]})",
        R"({"recurse": 1})",
        R"({"exclude": "false"})",
        R"({"include_deleted": 0})",
        R"({"backupset_id": 12})",
        R"({"backupset_id": "12a"})",
        R"({"backupset_id": "-3"})",
        R"({"backupset_id": " 4"})",
        R"({"backupset_id": ""})",
        R"({"backupset_id": "99999999999999999999"})",
        R"({"stime": 784111777})",
        R"({"stime": "yesterday"})",
        R"({"files": {}})",
        R"({"files": ["/a"]})",
        R"({"files": [{"type": "File", "path": "/ok"}, {"files": [{"size": true}]}]})",
    };
    for (const char *text : cases) {
        Walk walk(text);
        // The exception comes from creating the range; no next() is needed.
        EXPECT_THROW(walk.range(), InvalidJsonException) << text;
        EXPECT_TRUE(walk.fake.listCalls.empty()) << text;
    }
    // The largest signed 64-bit value is still accepted as an id, while the twenty-digit one in
    // the table is refused. A size of 0 is valid too.
    Walk fits(R"({"type": "Backupset", "backupset_id": "9223372036854775807", "size": 0})");
    EXPECT_TRUE(fits.range()->atEnd());
    ASSERT_EQ(1u, fits.fake.backupSetCalls.size());
    EXPECT_EQ(9223372036854775807u, fits.fake.backupSetCalls[0].first);
}

}  // namespace
