#pragma once
// Short user-interface texts made from engine figures and transfer notifications: transfer lines,
// activity words and sentences, balloon texts, sizes with units, shortened paths and names. All
// texts come from the resource library by id.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/services/notifications.h"
#include "sync/transfer/fast_lookup_queue.h"

enum TransferDirection { TRANSFER_OUTGOING = 0, TRANSFER_INCOMING = 1 };

// One transfer line of a direction: counts, remaining size and maybe the current file's name.
std::u16string buildTransferLine(int direction, const std::string &currentPath,
                                 const Sync::TransferCounts &counts, bool summary);
std::u16string buildTransferStatusText(int direction, const std::string &currentPath,
                                       const Sync::TransferCounts &counts);
std::u16string buildTransferSummaryText(int direction, const Sync::TransferCounts &counts);

// "uploaded", "deleted", "added", "modified" for a transfer kind; empty for others.
std::u16string buildActivityVerb(int kind);
// The history's description of a transfer kind; empty for others.
std::u16string buildHistoryActivityText(int kind);

// "(Error 2500-503-0)" / "(Error 4007)".
std::u16string buildErrorCodeText(const Sync::Notification &notification);
// " 503", " 503-7" or empty.
std::u16string buildErrorDetailSuffix(const Sync::Notification &notification);
// Short status of a failed transfer ("delayed (server error 503)").
std::u16string buildTransferErrorStatus(const Sync::Notification &notification);
// Long description of a failed transfer, followed by its error code text.
std::u16string buildTransferErrorDescription(const Sync::Notification &notification);
// The balloon sentence of an aggregated notification (type, code, name of the first item, count
// of items, how many of the items after the first are folders: " and 2 other files and 1 other
// folder").
std::u16string buildTransferErrorText(Sync::Notification::ChangeType type, int code,
                                      const std::u16string &fileName, int count,
                                      int otherFolders = 0);

// Size with unit: KB below 1 MiB (fractions below 1024 bytes), MB, GB, TB, PB; decimals -1: 2,
// or 0 when the fraction is below 0.005. Always "." as decimal point.
std::u16string formatByteSize(std::uint64_t bytes, int decimals = -1);

// The path shortened to at most maxChars characters: the start of the path, "..." and the last
// name; a last name too long itself is cut and ends in "...". Unchanged when it fits.
std::u16string compactPath(const std::u16string &path, size_t maxChars);

// The name after the last "/" of a path; above 35 characters its first 25, "..." and its last 7.
std::u16string shortenFileName(const std::string &path);

// SYNCENGINE_EVENT code 1: 281 "Performing full scan of the sync folder..."; others empty.
std::u16string buildSyncEngineEventText(int code);

// The tray's line while local items cannot be synced under their names: "1 file cannot be synced",
// "2 files and 1 folder cannot be synced"; empty when there are none.
std::u16string buildNotSyncedText(std::size_t files, std::size_t folders);
// Why such an item is not synced, after its name in the recent-activity list: its name (1566), or
// another name beside it that differs only in letter case (1569).
std::u16string buildNotSyncedReason(bool caseClash);
