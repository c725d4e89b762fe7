#pragma once
// Conflicted-copy names for the engine, and the refresh of file-manager badges when a transfer
// changes an item's state.
#include <ctime>
#include <functional>
#include <string>

namespace Sync {
class Notification;
}

// The conflicted-copy name of a local path (UTF-8): text 4001 " (%1's conflicted copy %2)" for
// copy 0, text 4002 " (%1's conflicted copy %2 - %3)" with the copy number otherwise, %1 the
// machine (or user) name and %2 today's short local date with every "/" turned into "-". The text
// goes before the extension when the path holds a "/" or "\" before its last "."; else at the end.
std::string buildConflictedCopyName(const std::string &path, const std::string &name, int copy);
// The same for a given date text (tests; the date as the system's short date prints it).
std::string buildConflictedCopyNameForDate(const std::string &path, const std::string &name,
                                           int copy, const std::string &dateText);
// The short date of a time in the locale the environment selects for dates (LC_ALL, LC_TIME,
// LANG), at most 64 characters.
std::string shortLocalDate(std::time_t when);

// Whether badges are shown: the per-user DWORD "ShellStatusBadges" (missing reads as 0).
void readShellStatusBadgesSetting();
bool showBadges();

// Where a refresh request goes: the path (UTF-8) and whether its whole subtree changed. The
// shell-status side installs it; without one, requests are dropped.
typedef std::function<void(const std::string &path, bool recursive)> BadgeRefreshHandler;
void setBadgeRefreshHandler(const BadgeRefreshHandler &handler);

// A TRANSFER_QUEUED notification: with badges on, code 5 (a download queued) and an existing
// path, the item is refreshed.
void refreshQueuedItemBadge(const Sync::Notification &notification);
// An UPLOAD_SUCCESS (not code 2, a deletion) refreshes the item; a DOWNLOAD_SUCCESS nothing.
void refreshUploadedItemBadge(const Sync::Notification &notification);
// APP_STATE RUNNING: the whole sync folder.
void refreshSyncFolderBadges(const std::string &syncFolder);
// The badge option was switched (either way): the whole sync folder, so that the file managers
// show the badges, or take them away, without a restart.
void refreshBadgeOptionChange(const std::string &syncFolder);
