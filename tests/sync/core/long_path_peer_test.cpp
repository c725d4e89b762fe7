// Long local paths against the TLS stand-in: a path is too long only where this computer's file
// systems cannot hold it, a name over NAME_MAX bytes or a path of PATH_MAX bytes or more (with
// its terminating NUL), not past the 259 characters of a Windows path. Names are counted in
// bytes, so one of many-byte characters reaches the bound with fewer characters. Paths at and
// just over each bound show where it lies, for the remote synchroniser (refused with a download
// error) and for the full synchronisation (skipped and counted).
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <map>

#include "sync/core/full_sync.h"
#include "sync_side_util.h"

using remotetest::fileExists;
using Sync::Notification;

namespace {

struct LongCase
{
    const char *name;
    const char *character;  // repeated to fill the last name
    std::size_t bytes;      // of the last name, or (with deep) of the whole local path
    bool deep;              // folders of 200 bytes before the last name
    bool handled;
};

const LongCase kCases[] = {
    {"name_255", "a", NAME_MAX, false, true},
    {"name_256", "a", NAME_MAX + 1, false, false},
    // Three bytes each: 85 characters fill the name, 86 are too many.
    {"euro_255", "\xE2\x82\xAC", NAME_MAX, false, true},
    {"euro_258", "\xE2\x82\xAC", NAME_MAX + 3, false, false},
    // A path of 300 characters was refused by the Windows bound; it is an ordinary path here.
    {"path_300", "a", 300, true, true},
    {"path_max_less_1", "a", PATH_MAX - 1, true, true},
    {"path_max", "a", PATH_MAX, true, false},
};

class LongPaths : public ::testing::Test
{
protected:
    ~LongPaths() override { EXPECT_EQ(side.standIn().refused(), "[]"); }

    // The case's name below the sync folder, below a folder of its tag.
    std::string caseName(const LongCase &c, const std::string &tag)
    {
        std::string name = tag;
        std::size_t left = c.bytes;
        if (c.deep) {
            const std::size_t base = side.local(tag).size();
            EXPECT_GT(c.bytes, base + 10) << c.name;
            left = c.bytes - base;
            while (left > 201 + 10) {
                name += "/" + std::string(200, 'd');
                left -= 201;
            }
            left -= 1;  // the last name's slash
        }
        std::string last;
        const std::string character(c.character);
        while (last.size() + character.size() <= left)
            last += character;
        last += std::string(left - last.size(), 'a');
        name += "/" + last;
        if (c.deep) {
            EXPECT_EQ(c.bytes, side.local(name).size()) << c.name;
        } else {
            EXPECT_EQ(c.bytes, last.size()) << c.name;
        }
        return name;
    }

    remotetest::SyncSide side;
};

TEST_F(LongPaths, RemoteSynchroniserRefusesOnlyWhatThisComputerCannotHold)
{
    side.start();
    std::map<std::string, std::string> names;
    for (const LongCase &c : kCases) {
        names[c.name] = caseName(c, c.name);
        side.storeRemote(names[c.name], std::string("content of ") + c.name);
    }
    for (const LongCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string local = side.local(names[c.name]);
        if (c.handled) {
            EXPECT_TRUE(side.localIs(names[c.name], std::string("content of ") + c.name))
                << side.logText();
            EXPECT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_SUCCESS, 10, local));
            EXPECT_FALSE(side.notifications.has(Notification::DOWNLOAD_ERROR, 4004, local));
        } else {
            EXPECT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_ERROR, 4004, local))
                << side.logText();
            EXPECT_FALSE(fileExists(local));
            EXPECT_FALSE(side.row(names[c.name]));
        }
    }
}

TEST_F(LongPaths, FullSyncSkipsAndCountsOnlyWhatThisComputerCannotHold)
{
    std::map<std::string, std::string> names;
    std::size_t tooLong = 0;
    for (const LongCase &c : kCases) {
        names[c.name] = caseName(c, c.name);
        side.storeRemote(names[c.name], "x", "", 1500000000);
        tooLong += c.handled ? 0 : 1;
    }
    // A long path that is here already is not one to create: it is compared like any other.
    const std::string here = caseName(kCases[5], "present");
    side.storeRemote(here, "same", "", 1500000000);
    Sync::mkdir_p(side.local(here).substr(0, side.local(here).rfind('/')));
    remotetest::writeFile(side.local(here), "same", 1500000000);

    std::map<std::string, int> actions;
    Sync::FullSync full(
        [&](const std::string &path, const Sync::Snapshot::FileInfo *record) {
            side.snapshot->setFile(path, record, true);
        },
        [&](const std::string &path, const boost::optional<Sync::StatBuf> &,
            const Kelvane::NamedObject *, int kind) {
            actions[path] = kind;
            return 0;
        },
        Sync::DirActionCallback(), [] { return false; }, true, side.storage, side.config.get(),
        &side.quota);
    std::int64_t listed = 0;
    side.run([&] { listed = full.run(); });
    EXPECT_GT(listed, 0);

    for (const LongCase &c : kCases) {
        SCOPED_TRACE(c.name);
        auto it = actions.find(side.local(names[c.name]));
        if (c.handled) {
            ASSERT_NE(it, actions.end());
            EXPECT_EQ(it->second, Sync::DownloadNew);
        } else {
            EXPECT_EQ(it, actions.end());
        }
    }
    EXPECT_EQ(actions[side.local(here)], Sync::InSync);
    const Sync::FullSync::FileCounts &counts = full.counts();
    EXPECT_EQ(counts.longPath, tooLong);
    EXPECT_EQ(counts.remoteOnly, std::size(kCases) - tooLong);
    EXPECT_EQ(counts.localTotal, 1u);
    EXPECT_NE(side.logText().find(" long path: " + std::to_string(tooLong) + ")"),
              std::string::npos)
        << side.logText();
}

}  // namespace
