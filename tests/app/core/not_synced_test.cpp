// The set of local items the engine cannot sync under their names: what it takes in (a folder
// counted as a folder) and what a check makes it forget.
#include <fstream>

#include <gtest/gtest.h>

#include "app/core/not_synced.h"
#include "app_test_util.h"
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
    EXPECT_FALSE(items.prune([](const std::string &, bool) { return true; }));
    EXPECT_TRUE(items.prune([&](const std::string &path, bool isFolder) {
        EXPECT_EQ(path == folder, isFolder) << path;
        return path != file;
    }));
    EXPECT_EQ(0u, items.files());
    EXPECT_EQ(1u, items.folders());
    EXPECT_TRUE(items.prune([](const std::string &, bool) { return false; }));
    EXPECT_TRUE(items.empty());
}

}  // namespace
