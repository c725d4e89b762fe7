/*
 * Builds the names of conflicted copies and passes badge refresh requests to an installed handler.
 * A name is made by inserting a localized text, holding a machine or user name and a date, into
 * the path. The refresh functions filter notifications and end in requestRefresh. The badge flag
 * starts false, so until readShellStatusBadgesSetting has run, transfer notifications request
 * nothing.
 */
#include "app/core/conflict_names.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <mutex>

#include "app/core/preferences.h"
#include "app/core/resource_library.h"
#include "ostrel/string.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"

namespace {

std::atomic<bool> g_showBadges{false};
std::mutex g_handlerMutex;
BadgeRefreshHandler g_handler;

void requestRefresh(const std::string &path, bool recursive)
{
    // The handler is copied under the lock and called outside it, so it may itself call
    // setBadgeRefreshHandler without deadlock.
    BadgeRefreshHandler handler;
    {
        std::lock_guard<std::mutex> guard(g_handlerMutex);
        handler = g_handler;
    }
    if (handler)
        handler(path, recursive);
}

}  // namespace

std::string shortLocalDate(std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    char buf[65] = "";
    locale_t loc = ::newlocale(LC_TIME_MASK, "", (locale_t)0);
    // Falls back to "C" when the environment names a locale that cannot be loaded; if both fail,
    // the result is empty.
    if (!loc)
        loc = ::newlocale(LC_TIME_MASK, "C", (locale_t)0);
    if (loc) {
        const char *format = ::nl_langinfo_l(D_FMT, loc);
        if (!format || !*format)
            format = "%m/%d/%Y";
        // On 0 the buffer's contents are unspecified, so it is emptied again.
        if (::strftime_l(buf, sizeof(buf), format, &local, loc) == 0)
            buf[0] = '\0';
        ::freelocale(loc);
    }
    return buf;
}

std::string buildConflictedCopyNameForDate(const std::string &path, const std::string &name,
                                           int copy, const std::string &dateText)
{
    std::u16string wpath = Ostrel::toUtf16(path);
    std::u16string wname = Ostrel::toUtf16(name);
    size_t insertAt = wpath.size();
    size_t dot = wpath.rfind(u'.');
    size_t sep = wpath.find_last_of(u"/\\");
    // A dot inside a directory name is no extension: in "/a.b/file" the dot is at 2 and the last
    // separator at 4, so the text goes at the end. "/a/x.txt" has them at 4 and 2, so it goes
    // before ".txt".
    if (dot != std::u16string::npos && sep != std::u16string::npos && sep < dot)
        insertAt = dot;
    std::u16string date = Ostrel::toUtf16(dateText.substr(0, 64));
    // A slash left in the date would split the file name into directories.
    for (char16_t &c : date)
        if (c == u'/')
            c = u'-';
    std::u16string text = copy != 0 ? formatResourceString(4002, wname, date, copy)
                                    : formatResourceString(4001, wname, date);
    return Ostrel::toUtf8(wpath.substr(0, insertAt) + text + wpath.substr(insertAt));
}

std::string buildConflictedCopyName(const std::string &path, const std::string &name, int copy)
{
    return buildConflictedCopyNameForDate(path, name, copy, shortLocalDate(std::time(nullptr)));
}

void readShellStatusBadgesSetting()
{
    Preferences prefs;
    prefs.open();
    g_showBadges = prefs.getDword(u"ShellStatusBadges", 0) != 0;
}

bool showBadges()
{
    return g_showBadges;
}

void setBadgeRefreshHandler(const BadgeRefreshHandler &handler)
{
    std::lock_guard<std::mutex> guard(g_handlerMutex);
    g_handler = handler;
}

void refreshQueuedItemBadge(const Sync::Notification &n)
{
    if (!g_showBadges || n.type != Sync::Notification::TRANSFER_QUEUED || n.code != 5)
        return;
    if (!Sync::exists(n.path))
        return;
    requestRefresh(n.path, false);
}

void refreshUploadedItemBadge(const Sync::Notification &n)
{
    if (!g_showBadges || n.type != Sync::Notification::UPLOAD_SUCCESS || n.code == 2)
        return;
    requestRefresh(n.path, false);
}

void refreshSyncFolderBadges(const std::string &syncFolder)
{
    if (!g_showBadges || syncFolder.empty())
        return;
    requestRefresh(syncFolder, true);
}

void refreshBadgeOptionChange(const std::string &syncFolder)
{
    // The badge flag is not tested here, because switching badges off needs a refresh too.
    if (!syncFolder.empty())
        requestRefresh(syncFolder, true);
}
