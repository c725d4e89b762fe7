// A restore definition with nested folders, single files and a backup set, read one version at a
// time against the stand-in's storage service over TLS: records in walk order, each listing asked
// for only when the walk reaches it, and a range let go in the middle of a paged listing.
#include "kelvane/restore_definition.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/service_fixture.h"
#include "ostrel/json.h"

using namespace Kelvane;
using kelvanetest::ServiceFixture;

namespace {

class RestorePeer : public ::testing::Test
{
protected:
    RestorePeer() : client(fixture.broker, Ostrel::URI(fixture.standIn().uri(true)), 1) {}

    void TearDown() override { EXPECT_EQ("[]", fixture.standIn().refused()); }

    // Stores a version (or a deletion) with its modification time; returns its service time.
    std::int64_t put(const std::string &path, int mtime, bool deleted = false)
    {
        std::string spec = R"({"container": 1, "path": )" + Ostrel::JSON::quote(path) +
                           R"(, "mtime": )" + std::to_string(mtime) +
                           (deleted ? R"(, "deleted": true})" : R"(, "size": 7, "seed": 1})");
        std::pair<int, std::string> answer = fixture.standIn().control("POST", "object", spec);
        EXPECT_EQ(200, answer.first) << answer.second;
        Ostrel::JSON::Value v;
        Ostrel::JSON::Parser parser(v);
        parser.parse(answer.second);
        return boost::get<long long>(v["stime"]);
    }

    // The listing requests the stand-in saw since the last call.
    std::vector<std::string> listings()
    {
        std::vector<std::string> out;
        Ostrel::JSON::Value record;
        Ostrel::JSON::Parser parser(record);
        parser.parse(fixture.standIn().control("DELETE", "requests").second);
        for (const Ostrel::JSON::Value &entry : boost::get<Ostrel::JSON::Array>(record)) {
            const std::string &target = boost::get<std::string>(entry["target"]);
            out.push_back(target.substr(0, target.find('?')));
        }
        return out;
    }

    static std::string text(const RequestedFile &f)
    {
        return f.path + "@" + std::to_string(f.version.stime) + (f.excluded ? "!" : "");
    }

    ServiceFixture fixture;
    VandrilClient client;
};

const char kDefinition[] = R"({"type": "Folder", "path": "/r", "as_of_time": 1000,
    "exclude": false, "files": [
      {"type": "Folder", "path": "/r/sub/deep", "include_deleted": true, "recurse": false,
       "as_of_time": 1000, "exclude": false},
      {"type": "File", "path": "/r/gone.txt", "size": 12,
       "stime": "Mon, 01 Jan 2024 00:00:00 GMT", "exclude": false},
      {"type": "Backupset", "backupset_id": "7", "as_of_time": 1000, "exclude": false},
      {"type": "Folder", "path": "/r/sub", "as_of_time": 1000}]})";

TEST_F(RestorePeer, NestedDefinitionOneVersionAtATime)
{
    std::int64_t a1 = put("/r/a.txt", 100), a2 = put("/r/a.txt", 200);
    std::int64_t b1 = put("/r/sub/b.txt", 100);
    std::int64_t c1 = put("/r/sub/deep/c.txt", 100);
    put("/r/sub/deep/c.txt", 250, true);
    put("/r/late.txt", 5000);
    std::int64_t x1 = put("/bs/x.bin", 100);
    put("/bs/x.bin", 250, true);
    std::int64_t x2 = put("/bs/x.bin", 300);
    fixture.control("POST", "backupset", R"({"container": 1, "id": 7, "prefix": "/bs"})");
    listings();

    Ostrel::JSON::Value definition;
    Ostrel::JSON::Parser parser(definition);
    parser.parse(kDefinition);
    ASSERT_TRUE(parser.complete());

    std::vector<std::string> seen;
    std::vector<std::vector<std::string>> requestsAt;
    fixture.run([&] {
        RequestedFileRange range([&](RequestedFileCoroutine &coroutine) {
            walkRestoreDefinition(coroutine, client, definition);
        });
        for (int i = 0; !range.atEnd() && i < 100; ++i, range.next()) {
            seen.push_back(text(range.current()));
            requestsAt.push_back(listings());
            if (range.current().path == "/r/gone.txt") {
                EXPECT_EQ(12u, range.current().version.size);
                EXPECT_EQ("", range.current().version.versionId);
            } else {
                EXPECT_EQ(7u, range.current().version.size) << range.current().path;
                EXPECT_FALSE(range.current().version.versionId.empty());
            }
        }
    });

    std::vector<std::string> expected = {
        // The deep folder asks for deleted files: the deleted object is there, its deletion not.
        "/r/sub/deep/c.txt@" + std::to_string(c1),
        "/r/gone.txt@1704067200",
        // The backup set lists the deletion too; the reader passes over it.
        "/bs/x.bin@" + std::to_string(x2),
        "/bs/x.bin@" + std::to_string(x1),
        "/r/sub/b.txt@" + std::to_string(b1) + "!",
        // The root, last: newest versions first; the file changed after the point in time and
        // the deleted object are not listed.
        "/r/a.txt@" + std::to_string(a2),
        "/r/a.txt@" + std::to_string(a1),
        "/r/sub/b.txt@" + std::to_string(b1),
    };
    EXPECT_EQ(expected, seen);

    // Each listing was asked for when the walk reached it, not before.
    ASSERT_EQ(expected.size(), requestsAt.size());
    EXPECT_EQ(std::vector<std::string>{"/namedObjects/1"}, requestsAt[0]);
    EXPECT_TRUE(requestsAt[1].empty());
    EXPECT_EQ(std::vector<std::string>{"/backupSets/1/7"}, requestsAt[2]);
    EXPECT_TRUE(requestsAt[3].empty());
    EXPECT_EQ(std::vector<std::string>{"/namedObjects/1"}, requestsAt[4]);
    EXPECT_EQ(std::vector<std::string>{"/namedObjects/1"}, requestsAt[5]);
    EXPECT_TRUE(requestsAt[6].empty() && requestsAt[7].empty());
}

TEST_F(RestorePeer, RangeLetGoInTheMiddleOfAPagedListing)
{
    for (int i = 0; i < 6; ++i)
        put("/p/f" + std::to_string(i), 100);
    fixture.control("POST", "settings", R"({"page_size": 2})");
    listings();
    Ostrel::JSON::Value definition;
    Ostrel::JSON::Parser parser(definition);
    parser.parse(R"({"type": "Folder", "path": "/p", "as_of_time": 1000, "exclude": false})");
    std::vector<std::string> paths;
    fixture.run([&] {
        std::unique_ptr<RequestedFileRange> range(
            new RequestedFileRange([&](RequestedFileCoroutine &coroutine) {
                walkRestoreDefinition(coroutine, client, definition);
            }));
        for (int i = 0; i < 3 && !range->atEnd(); ++i, range->next())
            paths.push_back(range->current().path);
        range.reset();
        // The client is usable after the unwound walk: a whole walk of the same folder.
        RequestedFileRange again([&](RequestedFileCoroutine &coroutine) {
            walkRestoreDefinition(coroutine, client, definition);
        });
        int count = 0;
        for (; !again.atEnd() && count < 100; again.next())
            ++count;
        EXPECT_EQ(6, count);
    });
    EXPECT_EQ((std::vector<std::string>{"/p/f0", "/p/f1", "/p/f2"}), paths);
    std::vector<std::string> requests = listings();
    // Two pages for the three records of the first walk, three for the whole second one.
    EXPECT_EQ(5u, requests.size());
}

TEST_F(RestorePeer, FailedListingComesOutOfNext)
{
    put("/q/one", 100);
    Ostrel::JSON::Value definition;
    Ostrel::JSON::Parser parser(definition);
    parser.parse(R"({"files": [{"type": "File", "path": "/first"},
                               {"type": "Backupset", "backupset_id": "404"}]})");
    fixture.run([&] {
        RequestedFileRange range([&](RequestedFileCoroutine &coroutine) {
            walkRestoreDefinition(coroutine, client, definition);
        });
        EXPECT_EQ("/first", range.current().path);
        EXPECT_ANY_THROW(range.next()) << "backup set 404 does not exist";
        EXPECT_TRUE(range.atEnd());
    });
}

}  // namespace
