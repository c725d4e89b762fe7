// Conflicted-copy names (insertion point, date form, copy number) and the badge refresh rules.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <vector>

#include "app/core/conflict_names.h"
#include "app/core/preferences.h"
#include "app/core/resource_library.h"
#include "app_test_util.h"
#include "ostrel/string.h"
#include "sync/services/notifications.h"

namespace {

class ConflictNames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_BINARY_DIR "/app/liblangpack.so")));
    }
    void TearDown() override { unloadResourceLibrary(); }
};

TEST_F(ConflictNames, InsertionPointDateAndCopyNumber)
{
    struct Case
    {
        const char *path;
        int copy;
        const char *date;
        const char *result;
    } cases[] = {
        {"/sync/Report.docx", 0, "5/3/2013", "/sync/Report (ann's conflicted copy 5-3-2013).docx"},
        {"/sync/Report.docx", 2, "5/3/2013",
         "/sync/Report (ann's conflicted copy 5-3-2013 - 2).docx"},
        // A dot in a folder name, no extension: at the end.
        {"/home/My.Files/Readme", 0, "5/3/2013", "/home/My.Files/Readme (ann's conflicted copy 5-3-2013)"},
        // A bare name without any separator: at the end.
        {"notes.txt", 0, "5/3/2013", "notes.txt (ann's conflicted copy 5-3-2013)"},
        // Dots of the date stay; only "/" turn into "-".
        {"/s/a.b.txt", 1, "5.3.2013", "/s/a.b (ann's conflicted copy 5.3.2013 - 1).txt"},
        {"/s/.hidden", 0, "2013-03-05", "/s/ (ann's conflicted copy 2013-03-05).hidden"},
        {"/s/\xc3\xa9t\xc3\xa9.txt", 3, "05/03/13",
         "/s/\xc3\xa9t\xc3\xa9 (ann's conflicted copy 05-03-13 - 3).txt"},
        // A backslash counts as a separator too.
        {"C:\\Sync\\Report.docx", 0, "5/3/2013",
         "C:\\Sync\\Report (ann's conflicted copy 5-3-2013).docx"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, buildConflictedCopyNameForDate(c.path, "ann", c.copy, c.date)) << c.path;
}

TEST_F(ConflictNames, TodaysDateInTheLocalesShortForm)
{
    // The C locale's short date: month/day/two-digit year.
    ::setenv("LC_ALL", "C", 1);
    std::time_t t = 1367755200;  // 2013-05-05 12:00 UTC
    std::string date = shortLocalDate(t);
    EXPECT_EQ(8u, date.size()) << date;
    EXPECT_EQ('/', date[2]);
    std::string name = buildConflictedCopyName("/s/a.txt", "host", 0);
    EXPECT_EQ(0u, name.rfind("/s/a (host's conflicted copy ", 0)) << name;
    EXPECT_EQ(std::string::npos, name.find('/', 3)) << name;
    EXPECT_EQ(".txt", name.substr(name.size() - 4));
    ::unsetenv("LC_ALL");
}

TEST(BadgeRefresh, OnlyWhenShownAndForTheRightNotifications)
{
    apptest::IsolatedStore store;
    apptest::TempDir dir;
    std::string existing = dir.path() + "/a.txt";
    std::ofstream(existing) << "x";
    std::vector<std::pair<std::string, bool>> refreshed;
    setBadgeRefreshHandler([&](const std::string &path, bool recursive) {
        refreshed.emplace_back(path, recursive);
    });
    auto notification = [](Sync::Notification::ChangeType type, int code, const std::string &path) {
        Sync::Notification n;
        n.type = type;
        n.code = code;
        n.path = path;
        return n;
    };
    auto sendAll = [&] {
        refreshQueuedItemBadge(notification(Sync::Notification::TRANSFER_QUEUED, 5, existing));
        refreshQueuedItemBadge(notification(Sync::Notification::TRANSFER_QUEUED, 1, existing));
        refreshQueuedItemBadge(
            notification(Sync::Notification::TRANSFER_QUEUED, 5, dir.path() + "/missing"));
        refreshUploadedItemBadge(notification(Sync::Notification::UPLOAD_SUCCESS, 1, existing));
        refreshUploadedItemBadge(notification(Sync::Notification::UPLOAD_SUCCESS, 2, existing));
        refreshUploadedItemBadge(notification(Sync::Notification::DOWNLOAD_SUCCESS, 10, existing));
        refreshSyncFolderBadges(dir.path());
    };
    // No value: badges off, nothing sent.
    readShellStatusBadgesSetting();
    EXPECT_FALSE(showBadges());
    sendAll();
    EXPECT_TRUE(refreshed.empty());
    // Switched on: takes effect at the next read, without a restart.
    {
        Preferences prefs;
        ASSERT_TRUE(prefs.open());
        ASSERT_TRUE(prefs.setDword(u"ShellStatusBadges", 1));
    }
    readShellStatusBadgesSetting();
    EXPECT_TRUE(showBadges());
    sendAll();
    std::vector<std::pair<std::string, bool>> expected = {
        {existing, false}, {existing, false}, {dir.path(), true}};
    EXPECT_EQ(expected, refreshed);
    {
        Preferences prefs;
        ASSERT_TRUE(prefs.open());
        ASSERT_TRUE(prefs.setDword(u"ShellStatusBadges", 0));
    }
    readShellStatusBadgesSetting();
    refreshed.clear();
    sendAll();
    EXPECT_TRUE(refreshed.empty());
    // Switching the option refreshes the whole folder whichever way it went: the file managers
    // must take the badges away too.
    refreshBadgeOptionChange(dir.path());
    refreshBadgeOptionChange(std::string());
    expected = {{dir.path(), true}};
    EXPECT_EQ(expected, refreshed);
    setBadgeRefreshHandler(BadgeRefreshHandler());
}

}  // namespace
