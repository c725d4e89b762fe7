// The shared listing of new files' paths: uploads that ask while a listing runs go together in the
// next one, within its limits; each gets the object listed at its own path; a failed listing
// fails exactly the uploads that were in it.
#include "sync/local/newest_version_batch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvane/namedobject.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/parallel.h"
#include "ostrel/scheduler.h"
#include "peers/fiber_run.h"
#include "sync/db/fs_less.h"

namespace {

using Kelvane::NamedObject;
using Kelvane::VandrilClient;
using Sync::NewestVersionBatch;

// A service held in a map from listed name to object id; every listing is recorded, takes a
// little time (as a request does) and fails when it names a path of the failing set.
class FakeService
{
public:
    FakeService(Ostrel::IOManager &io, std::map<std::string, std::string> held,
                std::set<std::string> failing = {})
        : m_io(io), m_held(std::move(held)), m_failing(std::move(failing))
    {}

    bool list(const VandrilClient::ListOptions &options, const VandrilClient::ListCallback &callback)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_listings.push_back(options.FullPath);
        }
        // The first listing waits, at most 2 s, until every caller has asked: those asking
        // meanwhile wait for the next one.
        for (int i = 0; i < 400 && asked.load() < expected; ++i)
            Ostrel::sleep(m_io, 5000);
        Ostrel::sleep(m_io, 2000);
        for (const std::string &path : options.FullPath) {
            if (m_failing.count(path))
                return false;
        }
        for (const auto &entry : m_held) {
            // A service that compares names without letter case lists each object named.
            bool named = false;
            for (const std::string &path : options.FullPath)
                named = named || Sync::lowerPath(path) == Sync::lowerPath(entry.first);
            if (!named)
                continue;
            NamedObject object;
            object.fullpath = entry.first;
            object.id = entry.second;
            callback(object);
        }
        return true;
    }

    std::vector<std::set<std::string>> listings()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_listings;
    }

    std::atomic<int> asked{0};
    int expected = 0;

private:
    Ostrel::IOManager &m_io;
    const std::map<std::string, std::string> m_held;
    const std::set<std::string> m_failing;
    std::mutex m_mutex;
    std::vector<std::set<std::string>> m_listings;
};

struct Answer
{
    bool listed = false;
    std::string id;  // of the object handed over; empty: none
};

// Every path asked at once from a fiber of its own; the answers by path.
std::map<std::string, Answer> askAll(Ostrel::IOManager &io, NewestVersionBatch &batch,
                                     FakeService &service, const std::vector<std::string> &paths)
{
    std::map<std::string, Answer> answers;
    std::mutex mutex;
    service.expected = static_cast<int>(paths.size());
    EXPECT_TRUE(kivotest::runOnFiber(
        io,
        [&] {
            Ostrel::parallel_for(
                paths.begin(), paths.end(),
                [&](const std::string &path) {
                    NamedObject object;
                    ++service.asked;
                    bool listed = batch.query(path, object);
                    std::lock_guard<std::mutex> lock(mutex);
                    answers[path] = Answer{listed, object.id};
                },
                static_cast<int>(paths.size()));
        },
        60000));
    return answers;
}

std::vector<std::string> numbered(const std::string &prefix, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(prefix + std::to_string(100 + i));
    return out;
}

class Batch : public ::testing::Test
{
protected:
    Ostrel::IOManager io{2, false, true};
};

TEST_F(Batch, PathsAskedTogetherShareListingsWithinTheirLimits)
{
    const std::vector<std::string> paths = numbered("/sync/1/new/f", 23);
    std::map<std::string, std::string> held;
    for (size_t i = 0; i < paths.size(); i += 3)
        held[paths[i]] = "id-" + paths[i];
    FakeService service(io, held);
    NewestVersionBatch batch(
        [&](const VandrilClient::ListOptions &o, const VandrilClient::ListCallback &c) {
            return service.list(o, c);
        },
        5);
    std::map<std::string, Answer> answers = askAll(io, batch, service, paths);

    ASSERT_EQ(answers.size(), paths.size());
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(answers[path].listed);
        EXPECT_EQ(answers[path].id, held.count(path) ? "id-" + path : std::string());
    }
    const std::vector<std::set<std::string>> listings = service.listings();
    EXPECT_EQ(batch.listings(), listings.size());
    EXPECT_LT(listings.size(), paths.size());
    std::multiset<std::string> listed;
    size_t largest = 0;
    for (const std::set<std::string> &one : listings) {
        EXPECT_LE(one.size(), 5u);
        largest = std::max(largest, one.size());
        listed.insert(one.begin(), one.end());
    }
    EXPECT_EQ(largest, 5u);
    // Each path went into exactly one listing.
    EXPECT_EQ(listed, std::multiset<std::string>(paths.begin(), paths.end()));
}

TEST_F(Batch, PathBytesLimitAListingAndALongPathGoesAlone)
{
    std::vector<std::string> paths = numbered("/sync/1/" + std::string(30, 'n') + "/f", 6);
    const std::string longPath = "/sync/1/" + std::string(200, 'l');
    paths.push_back(longPath);
    FakeService service(io, {{longPath, "long"}});
    NewestVersionBatch batch(
        [&](const VandrilClient::ListOptions &o, const VandrilClient::ListCallback &c) {
            return service.list(o, c);
        },
        50, 100);
    std::map<std::string, Answer> answers = askAll(io, batch, service, paths);
    EXPECT_EQ(answers[longPath].id, "long");
    for (const std::set<std::string> &one : service.listings()) {
        size_t bytes = 0;
        for (const std::string &p : one)
            bytes += p.size();
        if (one.count(longPath)) {
            EXPECT_EQ(one.size(), 1u);
        } else {
            EXPECT_LE(bytes, 100u);
        }
    }
    for (const std::string &path : paths)
        EXPECT_TRUE(answers[path].listed) << path;
}

TEST_F(Batch, FailedListingFailsOnlyThePathsItNamed)
{
    const std::vector<std::string> paths = numbered("/sync/1/f", 12);
    FakeService service(io, {{paths[0], "a"}, {paths[11], "b"}}, {paths[7]});
    NewestVersionBatch batch(
        [&](const VandrilClient::ListOptions &o, const VandrilClient::ListCallback &c) {
            return service.list(o, c);
        },
        4);
    std::map<std::string, Answer> answers = askAll(io, batch, service, paths);
    std::set<std::string> failed;
    for (const std::set<std::string> &one : service.listings()) {
        if (one.count(paths[7]))
            failed = one;
    }
    ASSERT_FALSE(failed.empty());
    EXPECT_LT(failed.size(), paths.size());
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(answers[path].listed, failed.count(path) == 0);
        // Nothing is handed over from a failed listing.
        if (!answers[path].listed) {
            EXPECT_EQ(answers[path].id, "");
        }
    }
}

TEST_F(Batch, EachPathGetsItsOwnObjectExactNameBeforeOtherLetterCase)
{
    struct Case
    {
        const char *asked;
        const char *expected;  // id of the object handed over; "" none
    } cases[] = {
        {"/sync/1/Report.txt", "exact"},   // listed both ways: the exact name wins
        {"/sync/1/notes.TXT", "folded"},   // listed only in the service's own spelling
        {"/sync/1/absent", ""},
    };
    FakeService service(io, {{"/sync/1/report.txt", "other case"},
                             {"/sync/1/Report.txt", "exact"},
                             {"/sync/1/Notes.txt", "folded"}});
    NewestVersionBatch batch(
        [&](const VandrilClient::ListOptions &o, const VandrilClient::ListCallback &c) {
            return service.list(o, c);
        });
    std::vector<std::string> paths;
    for (const Case &c : cases)
        paths.push_back(c.asked);
    std::map<std::string, Answer> answers = askAll(io, batch, service, paths);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_TRUE(answers[c.asked].listed);
        EXPECT_EQ(answers[c.asked].id, c.expected);
    }
}

TEST_F(Batch, OutsideAFiberThePathIsListedAlone)
{
    FakeService service(io, {{"/sync/1/x", "x"}});
    NewestVersionBatch batch(
        [&](const VandrilClient::ListOptions &o, const VandrilClient::ListCallback &c) {
            // No fiber here to sleep on: answered at once.
            EXPECT_EQ(o.FullPath, std::set<std::string>{"/sync/1/x"});
            NamedObject object;
            object.fullpath = "/sync/1/x";
            object.id = "x";
            c(object);
            return true;
        });
    NamedObject object;
    ASSERT_TRUE(batch.query("/sync/1/x", object));
    EXPECT_EQ(object.id, "x");
    EXPECT_EQ(batch.listings(), 1u);
    NewestVersionBatch failing(
        [](const VandrilClient::ListOptions &, const VandrilClient::ListCallback &) {
            return false;
        });
    NamedObject untouched;
    untouched.id = "kept";
    EXPECT_FALSE(failing.query("/sync/1/x", untouched));
    EXPECT_EQ(untouched.id, "kept");
}

}  // namespace
