// Long local paths against the TLS stand-in: a path is too long only when its UTF-16 form (what a
// Windows file call would take) is 260 units or more. Names of many-byte characters, whose UTF-8
// form is far longer, are still handled; paths at, just under and just over the bound show where
// it lies, for the remote synchroniser (refused with a download error) and for the full
// synchronisation (skipped and counted).
#include <gtest/gtest.h>

#include <iterator>
#include <map>

#include "sync/core/full_sync.h"
#include "sync_side_util.h"

using remotetest::fileExists;
using remotetest::readFile;
using Sync::Notification;

namespace {

// UTF-16 code units of a UTF-8 text, counted from its code points.
std::size_t utf16Units(const std::string &utf8)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

struct LongCase
{
    const char *name;
    const char *character;  // repeated to fill the name
    int offset;             // UTF-16 length of the whole local path relative to 260
    bool handled;
};

const LongCase kCases[] = {
    {"ascii_259", "a", -1, true},
    {"ascii_260", "a", 0, false},
    {"ascii_261", "a", 1, false},
    // Two bytes each: the UTF-8 form is about twice the bound.
    {"latin_259", "\xC3\xA9", -1, true},
    {"latin_260", "\xC3\xA9", 0, false},
    // Three bytes each.
    {"euro_259", "\xE2\x82\xAC", -1, true},
    {"euro_260", "\xE2\x82\xAC", 0, false},
    // Four bytes, two UTF-16 units each.
    {"emoji_259", "\xF0\x9F\x98\x80", -1, true},
    {"emoji_260", "\xF0\x9F\x98\x80", 0, false},
};

class LongPaths : public ::testing::Test
{
protected:
    ~LongPaths() override { EXPECT_EQ(side.standIn().refused(), "[]"); }

    // The name below the sync folder (folders of at most 40 characters, ending in ".txt") whose
    // local path is units UTF-16 units long, made of character and, where a two-unit character
    // does not fit, "a".
    std::string nameOf(const std::string &character, std::size_t units)
    {
        const std::size_t step = utf16Units(character);
        std::size_t left = units - utf16Units(side.folder) - 1 - 4;
        std::string rel;
        std::size_t inComponent = 0;
        while (left > 0) {
            if (inComponent == 40 && left > 1) {
                rel += '/';
                --left;
                inComponent = 0;
                continue;
            }
            if (left >= step) {
                rel += character;
                left -= step;
            } else {
                rel += 'a';
                --left;
            }
            ++inComponent;
        }
        return rel + ".txt";
    }

    // The case's name below the sync folder; checks the lengths it was made for.
    std::string caseName(const LongCase &c, const std::string &tag)
    {
        std::string name = nameOf(c.character, 260 + c.offset - tag.size() - 1);
        name = tag + "/" + name;
        const std::string local = side.local(name);
        EXPECT_EQ(utf16Units(local), static_cast<std::size_t>(260 + c.offset)) << c.name;
        if (std::string(c.character).size() > 1) {
            EXPECT_GT(local.size(), 259u) << c.name;  // the UTF-8 form alone is too long
        }
        return name;
    }

    remotetest::SyncSide side;
};

TEST_F(LongPaths, RemoteSynchroniserRefusesOnlyWhatIsTooLongInUtf16)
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

TEST_F(LongPaths, FullSyncSkipsAndCountsOnlyWhatIsTooLongInUtf16)
{
    std::map<std::string, std::string> names;
    std::size_t tooLong = 0;
    for (const LongCase &c : kCases) {
        names[c.name] = caseName(c, c.name);
        side.storeRemote(names[c.name], "x", "", 1500000000);
        tooLong += c.handled ? 0 : 1;
    }
    // A long path that is here already is not one to create: it is compared like any other.
    const LongCase &present = kCases[1];
    const std::string here = caseName(present, "present");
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
