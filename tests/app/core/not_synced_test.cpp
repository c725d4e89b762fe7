// The set of local items the engine cannot sync under their names: what it takes in (a folder
// counted as a folder) and what a check makes it forget.
#include <fstream>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/core/not_synced.h"
#include "app_test_util.h"
#include "sync/local/case_clash.h"
#include "sync/services/fs_utils.h"

namespace {

using Sync::Notification;

Notification told(Notification::ChangeType type, int code, const std::string &path)
{
    Notification n(type, code, std::string());
    n.path = path;
    return n;
}

TEST(NotSyncedItems, TakesInIllegalPathUploadsOnlyAndCountsFoldersApart)
{
    apptest::TempDir dir;
    const std::string file = dir.path() + "/a\\b.txt", folder = dir.path() + "/c\\d";
    Sync::mkdir_p(folder);
    std::ofstream(file) << "x";

    NotSyncedItems items;
    struct Case
    {
        Notification n;
        bool changes;
    } cases[] = {
        {told(Notification::UPLOAD_ERROR, 4003, file), true},
        {told(Notification::UPLOAD_ERROR, 4003, file), false},  // told again: nothing new
        {told(Notification::UPLOAD_ERROR, 4003, folder), true},
        {told(Notification::DOWNLOAD_ERROR, 4003, dir.path() + "/x"), false},
        {told(Notification::UPLOAD_ERROR, 3001, dir.path() + "/y"), false},
        {told(Notification::UPLOAD_ERROR, 4003, std::string()), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.changes, items.add(c.n)) << c.n.type << " " << c.n.code << " " << c.n.path;
    EXPECT_EQ(1u, items.files());
    EXPECT_EQ(1u, items.folders());
    EXPECT_TRUE(items.contains(folder));

    // The check keeps what still stands and forgets the rest.
    auto check = [&items](const NotSyncedItems::StillRefused &stillRefused) {
        return items.forget(NotSyncedItems::goneOf(items.checkList(), stillRefused));
    };
    EXPECT_FALSE(check([](const std::string &, bool) { return true; }));
    EXPECT_TRUE(check([&](const std::string &path, bool isFolder) {
        EXPECT_EQ(path == folder, isFolder) << path;
        return path != file;
    }));
    EXPECT_EQ(0u, items.files());
    EXPECT_EQ(1u, items.folders());
    EXPECT_TRUE(check([](const std::string &, bool) { return false; }));
    EXPECT_TRUE(items.empty());
}

// Why each item is held back: a name skipped for a clash of letter case comes with the name the
// engine kept; it changes when the engine tells of the item again for the other reason.
TEST(NotSyncedItems, KeepsWhetherAnItemIsHeldBackForItsLetterCase)
{
    apptest::TempDir dir;
    const std::string refused = dir.path() + "/a\\b.txt", clash = dir.path() + "/README.md";
    NotSyncedItems items;
    Notification caseClash = told(Notification::UPLOAD_ERROR, 4003, clash);
    caseClash.detail = boost::make_shared<Sync::CaseClashDetail>(dir.path() + "/readme.md");
    EXPECT_TRUE(items.add(told(Notification::UPLOAD_ERROR, 4003, refused)));
    EXPECT_TRUE(items.add(caseClash));
    EXPECT_FALSE(items.add(caseClash));
    ASSERT_EQ(2u, items.items().size());
    EXPECT_FALSE(items.items().at(refused).caseClash);
    EXPECT_TRUE(items.items().at(clash).caseClash);
    EXPECT_TRUE(items.add(told(Notification::UPLOAD_ERROR, 4003, clash)));
    EXPECT_FALSE(items.items().at(clash).caseClash);
}

// The check runs away from the GUI thread on a copy: its answer forgets what it found gone, but
// not an item told of again meanwhile (it came back after the check looked).
TEST(NotSyncedItems, ACheckForgetsWhatItFoundGoneUnlessToldAgainMeanwhile)
{
    apptest::TempDir dir;
    const std::string file = dir.path() + "/a\\b.txt", folder = dir.path() + "/c\\d";
    Sync::mkdir_p(folder);
    NotSyncedItems items;
    items.add(told(Notification::UPLOAD_ERROR, 4003, file));
    items.add(told(Notification::UPLOAD_ERROR, 4003, folder));

    const std::map<std::string, bool> list = items.checkList();
    EXPECT_EQ((std::map<std::string, bool>{{file, false}, {folder, true}}), list);
    const std::set<std::string> gone =
        NotSyncedItems::goneOf(list, [](const std::string &, bool) { return false; });
    EXPECT_EQ((std::set<std::string>{file, folder}), gone);
    EXPECT_EQ(std::set<std::string>{folder},
              NotSyncedItems::goneOf(list, [&](const std::string &path, bool) {
                  return path == file;
              }));
    EXPECT_FALSE(items.add(told(Notification::UPLOAD_ERROR, 4003, file)));  // told again
    EXPECT_TRUE(items.forget(gone));
    EXPECT_TRUE(items.contains(file));
    EXPECT_FALSE(items.contains(folder));
    EXPECT_FALSE(items.forget(gone));

    // The next check without a new word forgets it.
    EXPECT_TRUE(items.forget(
        NotSyncedItems::goneOf(items.checkList(), [](const std::string &, bool) { return false; })));
    EXPECT_TRUE(items.empty());
}

}  // namespace
