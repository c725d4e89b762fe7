// The remote listing scanner against the TLS stand-in: what it asks for, how it moves its ordinal
// on, and how it takes the service's failures.
#include "sync/local/mdb_scanner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kelvane/namedobject.h"
#include "ostrel/config.h"
#include "ostrel/http/broker.h"
#include "ostrel/log_capture_util.h"
#include "sync/core/engine_side_util.h"

namespace {

using kivotest::StorageSide;

// The names go into a set, so the tests compare what was listed regardless of order, and a name
// delivered twice would not show.
std::set<std::string> listed(Sync::MDBScanner &scanner, bool *result)
{
    std::set<std::string> names;
    *result = scanner.scan([&](const Kelvane::NamedObject &o) { names.insert(o.fullpath); });
    return names;
}

TEST(MDBScannerPeer, ListsBelowItsRootAndMovesOnWithTheServer)
{
    StorageSide side({"zosync:mdbscanner"});
    ostreltest::LogCapture log("zosync:mdbscanner", Ostrel::DEBUG);
    side.storeFile("/sync/1/a.txt", "a");
    side.storeFile("/sync/1/sub/b.txt", "b");
    // This path begins with the text "/sync/1" too. Only the slash that the scanner adds to its
    // root keeps it out of the listing.
    side.storeFile("/sync/10/other.txt", "not below the root");
    side.storeFile("/elsewhere.txt", "e");
    Sync::MDBScanner scanner(side.client(), "/sync/1");
    EXPECT_EQ("/sync/1/", scanner.makeListOptions().Prefix);
    side.run([&] {
        bool ok = false;
        EXPECT_EQ(std::set<std::string>({"/sync/1/a.txt", "/sync/1/sub/b.txt"}),
                  listed(scanner, &ok));
        EXPECT_TRUE(ok);
    });
    std::int64_t first = scanner.ordinal;
    EXPECT_GT(first, 0);
    EXPECT_GT(scanner.timestamp, 1600000000);
    EXPECT_EQ(1u, log.count("Query complete timestamp: "));
    // The same scanner asks from where it stands now: only what changed since is listed.
    side.storeFile("/sync/1/c.txt", "c");
    // The second scan returns only the new file and raises the ordinal. The third finds nothing
    // new, which still counts as success and leaves the ordinal where it was.
    side.run([&] {
        bool ok = false;
        EXPECT_EQ(std::set<std::string>({"/sync/1/c.txt"}), listed(scanner, &ok));
        EXPECT_TRUE(ok);
        EXPECT_GT(scanner.ordinal, first);
        std::int64_t now = scanner.ordinal;
        EXPECT_TRUE(listed(scanner, &ok).empty());
        EXPECT_TRUE(ok);
        EXPECT_EQ(now, scanner.ordinal);
    });
}

TEST(MDBScannerPeer, RootForms)
{
    StorageSide side;
    // A root without a final slash gets one, a root that has one does not get a second, and the
    // empty root becomes "/".
    struct Case
    {
        const char *root;
        const char *prefix;
    } cases[] = {{"/sync/1", "/sync/1/"}, {"/sync/1/", "/sync/1/"}, {"", "/"}};
    for (const Case &c : cases) {
        Sync::MDBScanner scanner(side.client(), c.root);
        Kelvane::VandrilClient::ListOptions &o = scanner.makeListOptions();
        EXPECT_EQ(c.prefix, o.Prefix);
        EXPECT_TRUE(o.Recurse);
        EXPECT_TRUE(o.IncludeVersions);
        EXPECT_FALSE(o.IncludeDirectories);
        EXPECT_TRUE(o.IncludeObjectId);
        EXPECT_TRUE(o.IncludeMetadata);
        EXPECT_EQ(0, o.LowerMonotonicLimit);
    }
    Ostrel::ScopedConfigVarOverride limit("zosync.querylimit", "7");
    Sync::MDBScanner scanner(side.client(), "/x");
    // The ordinal is the lower limit of the next query, which is why the fresh scanners above ask
    // from 0.
    scanner.ordinal = 42;
    Kelvane::VandrilClient::ListOptions &o = scanner.makeListOptions();
    EXPECT_EQ(7, o.Limit);
    EXPECT_EQ(42, o.LowerMonotonicLimit);
}

TEST(MDBScannerPeer, PagesThroughALongListing)
{
    StorageSide side;
    // With at most 2 names to a page, the 7 files need four pages, and a single scan has to fetch
    // them all.
    Ostrel::ScopedConfigVarOverride limit("zosync.querylimit", "2");
    std::set<std::string> expected;
    for (int i = 0; i < 7; ++i) {
        std::string name = "/sync/p/f" + std::to_string(i);
        side.storeFile(name, "x");
        expected.insert(name);
    }
    Sync::MDBScanner scanner(side.client(), "/sync/p");
    side.run([&] {
        bool ok = false;
        EXPECT_EQ(expected, listed(scanner, &ok));
        EXPECT_TRUE(ok);
    });
}

TEST(MDBScannerPeer, AnOrdinalThatWentBackwardsIsNotTaken)
{
    StorageSide side;
    ostreltest::LogCapture log("zosync:mdbscanner", Ostrel::DEBUG);
    side.storeFile("/sync/b/a.txt", "a");
    Sync::MDBScanner scanner(side.client(), "/sync/b");
    // This lies far above what the service has reached. The scan still succeeds, but the scanner
    // keeps its own higher value and logs the difference.
    scanner.ordinal = 1000000;
    side.run([&] {
        bool ok = false;
        listed(scanner, &ok);
        EXPECT_TRUE(ok);
    });
    EXPECT_EQ(1000000, scanner.ordinal);
    EXPECT_EQ(1u, log.count("Monotonic ordinal went backwards.  Was: 1000000 Now: "));
}

TEST(MDBScannerPeer, ServiceFailures)
{
    StorageSide side;
    ostreltest::LogCapture log("zosync:mdbscanner", Ostrel::DEBUG);
    side.storeFile("/sync/f/a.txt", "a");
    Sync::MDBScanner scanner(side.client(), "/sync/f");
    // A start at 1 makes a reset to 0 visible, and is low enough for a.txt to be listed by the
    // last scan.
    scanner.ordinal = 1;
    // A failure the service answers with: false, and the next scan asks from the same point.
    side.control("POST", "fault", R"({"kind": "status", "status": 500, "count": 1})");
    side.run([&] {
        // The flag starts as true so that the false expected below must come from the scan.
        bool ok = true;
        EXPECT_TRUE(listed(scanner, &ok).empty());
        EXPECT_FALSE(ok);
    });
    EXPECT_EQ(1, scanner.ordinal);
    // Refused credentials leave by the exception.
    side.control("POST", "fault", R"({"kind": "status", "status": 401, "count": 1})");
    side.run([&] {
        // Unlike the status 500 above, a 401 is not turned into false: the caller has to catch it.
        // Each fault is set for one answer only, so it does not reach the scans that follow.
        EXPECT_THROW(scanner.scan([](const Kelvane::NamedObject &) {}),
                     Ostrel::HTTP::InvalidResponseException);
    });
    EXPECT_EQ(1, scanner.ordinal);
    // A callback that fails ends the scan as an unexpected error.
    side.run([&] {
        // The callback's exception does not reach the caller. The scan logs it and returns false,
        // and because the ordinal does not move, the file the callback refused is not lost.
        EXPECT_FALSE(scanner.scan(
            [](const Kelvane::NamedObject &) { throw std::runtime_error("callback refused"); }));
    });
    EXPECT_EQ(1u, log.count("Unexpected error calling vandrilclient list"));
    EXPECT_EQ(1, scanner.ordinal);
    // All three failures left the ordinal at 1, so this scan still delivers the file, and only now
    // does the ordinal move on.
    side.run([&] {
        bool ok = false;
        EXPECT_EQ(std::set<std::string>({"/sync/f/a.txt"}), listed(scanner, &ok));
        EXPECT_TRUE(ok);
    });
    EXPECT_GT(scanner.ordinal, 1);
}

}  // namespace
