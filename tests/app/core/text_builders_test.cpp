// The user-interface text builders over the real resource library: transfer lines, sizes,
// shortened names and paths, activity words, error statuses, descriptions and balloon texts.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "app/core/os_utils.h"
#include "app/core/resource_library.h"
#include "app/core/text_builders.h"
#include "app_test_util.h"
#include "ostrel/string.h"
#include "sync/transfer/file_queue.h"

using Sync::Notification;

namespace {

// Compares the interface text builders' output, word for word, with the English texts they should
// give while the real language pack from the build folder is loaded. The fixture loads the pack
// before a test body runs and unloads it afterwards, so no test here depends on a library left by
// another. Most tests are tables: a local Case struct holds the inputs and the expected text, and
// one loop converts the UTF-16 result to UTF-8 and streams the input, so that a failure names its
// row. A change of wording in the language pack or of rounding in a builder shows up as a failed
// row.
class TextBuilders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so the builders do not run
        // without their texts. TearDown is still called in that case.
        ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_BINARY_DIR "/app/liblangpack.so")));
    }
    // The store member is still alive here, because GoogleTest destroys the fixture object only
    // after TearDown has returned.
    void TearDown() override { unloadResourceLibrary(); }

    // Machine names come from the (empty) private machine key: the fall-backs.
    apptest::IsolatedStore store;
};

// Builds the notification that the error builders take. The two optional arguments matter only
// together: without an httpStatus of zero or more, serverCode is dropped, since there is no detail
// to hold it.
Notification failure(Notification::ChangeType type, int code, int httpStatus = -1,
                     int serverCode = 0)
{
    Notification n;
    n.type = type;
    n.code = code;
    // Zero still attaches a detail, which is different from attaching none. failure(UPLOAD_ERROR,
    // 2500, 0, 9) therefore carries server code 9 with status 0, the case in which the builder has
    // to ignore a detail that is present.
    if (httpStatus >= 0) {
        auto detail = boost::make_shared<Sync::TransferDetail>();
        detail->httpStatus = httpStatus;
        detail->serverCode = serverCode;
        n.detail = detail;
    }
    return n;
}

// The unit is settled before rounding: 1048575 bytes are one short of a megabyte, so they stay in
// KB and round up to "1024.00 KB". Zero bytes still get a unit, and the largest 64-bit value stays
// in PB.
TEST_F(TextBuilders, FormatByteSize)
{
    struct Case
    {
        std::uint64_t bytes;
        // With -1 the builder picks the form itself: whole amounts have no decimals and others
        // have two. 1.996 MB rounds to "2.00 MB" and keeps its decimals, while 2.004 MB, whose
        // first two decimals are zero, becomes "2 MB". Zero or more fixes the number of digits, so
        // 1.5 MB with 0 gives "2 MB".
        int decimals;
        const char *text;
    } cases[] = {
        {0, -1, "0 KB"},
        {512, -1, "0.50 KB"},
        {1536, -1, "1.50 KB"},
        {1048575, -1, "1024.00 KB"},
        {1048576, -1, "1 MB"},
        {1572864, -1, "1.50 MB"},
        {(std::uint64_t)(1048576 * 1.996), -1, "2.00 MB"},
        {(std::uint64_t)(1048576 * 2.004), -1, "2 MB"},
        {1ull << 30, -1, "1 GB"},
        {3ull << 39, -1, "1.50 TB"},
        {1ull << 40, -1, "1 TB"},
        {1ull << 50, -1, "1 PB"},
        {~0ull, -1, "16384 PB"},
        {1048576, 1, "1.0 MB"},
        {1572864, 0, "2 MB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Ostrel::toUtf8(formatByteSize(c.bytes, c.decimals))) << c.bytes;
}

// Covers the choice of verb, when the file is named, when the remaining size is shown and what an
// idle direction says. The amount appears from 65536 bytes on: 65536 gives "64 KB remaining" with
// the name, while 65535 gives just "Sending 1 file".
TEST_F(TextBuilders, TransferLines)
{
    struct Case
    {
        // 0 asks for the upload line and 1 for the download line. Only the counts of that
        // direction may influence the text.
        int direction;
        // Only the last component is shown, in quotes. Empty means no current file, and the line
        // then falls back to the number of files.
        const char *path;
        Sync::TransferCounts counts;
        // A summary leaves out the file name even when a path is given, and is empty when there is
        // nothing to do. Waiting for a retry is still reported in a summary.
        bool summary;
        const char *text;
    };
    // The deletions are part of n, not added to it. up(3, 3, 0, 0) is three items that are all
    // deletions, hence "Deleting 3 files", and up(2, 1, ...) is one upload and one deletion, hence
    // "Syncing" with 2 files.
    auto up = [](std::int64_t n, std::int64_t deletes, std::int64_t bytes, std::int64_t retries) {
        Sync::TransferCounts c;
        c.uploadFiles = n;
        c.uploadDeletes = deletes;
        c.uploadBytes = bytes;
        c.uploadRetryFiles = retries;
        return c;
    };
    // Downloads have no separate deletion figure here, so this takes one argument fewer than the
    // upload helper. The upload fields keep their default values.
    auto down = [](std::int64_t n, std::int64_t bytes, std::int64_t retries) {
        Sync::TransferCounts c;
        c.downloadFiles = n;
        c.downloadBytes = bytes;
        c.downloadRetryFiles = retries;
        return c;
    };
    const char *report = "/home/ann/Kivo Sync/docs/report.docx";
    // Retries count only when no files are left to transfer: up(0, 0, 0, 1) gives the waiting
    // text, and the same call with 0 retries gives "No files to send". Sizes are written as
    // shifts, so 3 << 20 is 3145728 bytes, shown as "3 MB".
    Case cases[] = {
        {0, report, up(1, 0, 100, 0), false, "Sending 1 file"},
        {0, "", up(3, 3, 0, 0), false, "Deleting 3 files"},
        {0, report, up(2, 1, 2 << 20, 0), false, "Syncing 'report.docx' (2 files, 2 MB remaining)"},
        {0, report, up(1, 0, 65536, 0), false, "Sending 'report.docx' (64 KB remaining)"},
        {0, report, up(1, 0, 65535, 0), false, "Sending 1 file"},
        {0, report, up(4, 0, 3 << 20, 0), true, "Sending 4 files (3 MB remaining)"},
        {0, "", up(1, 0, 1 << 20, 0), false, "Sending 1 file (1 MB remaining)"},
        {0, report, up(0, 0, 0, 1), false, "Waiting before retrying failed uploads"},
        {0, report, up(0, 0, 0, 0), false, "No files to send"},
        {0, report, up(0, 0, 0, 0), true, ""},
        {1, report, down(2, 10, 0), false, "Receiving 2 files"},
        {1, report, down(0, 0, 2), true, "Waiting before retrying failed downloads"},
        {1, "", down(0, 0, 0), true, ""},
        {1, "", down(0, 0, 0), false, "No files to receive"},
        // The other direction's figures play no part.
        {1, report, up(5, 0, 1 << 30, 1), false, "No files to receive"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Ostrel::toUtf8(buildTransferLine(c.direction, c.path, c.counts, c.summary)))
            << c.text;
    // The two wrappers must agree with buildTransferLine, the status text with summary off and the
    // summary text with it on. Ten bytes are below the 65536 limit, so the path passed here does
    // not appear in the result.
    EXPECT_EQ("Sending 1 file", Ostrel::toUtf8(buildTransferStatusText(0, report, up(1, 0, 10, 0))));
    EXPECT_EQ("Sending 1 file (1 MB remaining)",
              Ostrel::toUtf8(buildTransferSummaryText(0, up(1, 0, 1 << 20, 0))));
}

// A name longer than 35 characters keeps its first 25 and last 7 around three dots, and 25 + 3 + 7
// is 35 again. The folder part is dropped first and does not count towards the limit.
TEST_F(TextBuilders, ShortenFileName)
{
    // Without a "z" the lower-case run is exactly 25 letters long, so the cut falls right at the
    // change to capitals. The assertion below guards the length that the expected text is based
    // on.
    std::string forty = "abcdefghijklmnopqrstuvwxyABCDEFGHIJKLMNO";  // 40 characters
    ASSERT_EQ(40u, forty.size());
    EXPECT_EQ("abcdefghijklmnopqrstuvwxy...IJKLMNO", Ostrel::toUtf8(shortenFileName("/a/b/" + forty)));
    // Exactly 35 characters is still within the limit, so the name must come back unchanged.
    std::string thirtyFive = forty.substr(0, 35);
    EXPECT_EQ(thirtyFive, Ostrel::toUtf8(shortenFileName("/x/" + thirtyFive)));
    EXPECT_EQ("notes.txt", Ostrel::toUtf8(shortenFileName("/home/ann/notes.txt")));
    // Characters, not bytes: 36 two-byte characters are shortened by characters.
    std::string wide;
    for (int i = 0; i < 36; ++i)
        wide += "\xc3\xa9";
    // The 36 characters take 72 bytes in UTF-8 but 36 units in UTF-16, where size() counts. They
    // are one over the limit, so the result is 25 + 3 + 7 = 35 units.
    EXPECT_EQ(35u, shortenFileName("/" + wide).size());
}

// The file name is kept as long as possible. The folder part is cut first, then dropped for three
// dots, and only when the name with those dots does not fit is the name itself cut at its end.
TEST_F(TextBuilders, CompactPath)
{
    struct Case
    {
        const char16_t *path;
        // The limit includes the dots. The sample path has 31 units, so 31 leaves it alone. At 24
        // the result is 9 units of folder, 3 dots and the 12 of "/report.docx". At 15 just the
        // dots and the name remain, and at 10 there is room for "report." plus the dots. A limit
        // of 2 leaves only two dots.
        size_t max;
        const char16_t *text;
    } cases[] = {
        {u"/home/ann/Kivo Sync/report.docx", 64, u"/home/ann/Kivo Sync/report.docx"},
        {u"/home/ann/Kivo Sync/report.docx", 31, u"/home/ann/Kivo Sync/report.docx"},
        {u"/home/ann/Kivo Sync/report.docx", 24, u"/home/ann.../report.docx"},
        {u"/home/ann/Kivo Sync/report.docx", 15, u".../report.docx"},
        {u"/home/ann/Kivo Sync/report.docx", 10, u"report...."},
        {u"/a/very-long-file-name.txt", 8, u"very-..."},
        {u"abcdef", 4, u"a..."},
        {u"abcdef", 2, u".."},
    };
    for (const Case &c : cases) {
        std::u16string out = compactPath(c.path, c.max);
        EXPECT_EQ(Ostrel::toUtf8(c.text), Ostrel::toUtf8(out)) << Ostrel::toUtf8(c.path) << " " << c.max;
        // Checks the limit apart from the wording, so a new row whose expected text is itself too
        // long fails here even if the builder returns that text.
        EXPECT_LE(out.size(), std::max<size_t>(c.max, 0));
    }
    // Text appended afterwards follows the shortened path.
    EXPECT_EQ(".../report.docx - uploaded",
              Ostrel::toUtf8(compactPath(u"/home/ann/Kivo Sync/report.docx", 15) + u" - " +
                 buildActivityVerb(1)));
}

// Kinds 1 to 3 concern files in the cloud, 10 to 13 files in the sync folder, 20 and 21 cloud
// folders, and 22 and 23 local folders. An unlisted kind such as 0 or 14 must give empty text from
// both builders.
TEST_F(TextBuilders, ActivityWordsAndSentences)
{
    struct Case
    {
        int kind;
        // The verb does not tell files from folders or the cloud from the local side: kinds 2, 13,
        // 21 and 23 share "deleted". The sentence carries that difference.
        const char *verb;
        const char *sentence;
    } cases[] = {
        {1, "uploaded", "File added to Kivo cloud."},
        {3, "uploaded", "File added to Kivo cloud."},
        {2, "deleted", "File removed from Kivo cloud."},
        {10, "added", "File added to sync folder."},
        {11, "modified", "File updated in sync folder."},
        {12, "added", "File added to sync folder."},
        {13, "deleted", "File removed from sync folder."},
        {20, "uploaded", "Folder added to Kivo cloud."},
        {21, "deleted", "Folder removed from Kivo cloud."},
        {22, "added", "Folder added to sync folder."},
        {23, "deleted", "Folder removed from sync folder."},
        {0, "", ""},
        {14, "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.verb, Ostrel::toUtf8(buildActivityVerb(c.kind))) << c.kind;
        EXPECT_EQ(c.sentence, Ostrel::toUtf8(buildHistoryActivityText(c.kind))) << c.kind;
    }
    // Event 1 has a text and event 2 has none, which is reported as an empty string just as for an
    // unknown activity kind.
    EXPECT_EQ("Performing full scan of the sync folder...", Ostrel::toUtf8(buildSyncEngineEventText(1)));
    EXPECT_EQ("", Ostrel::toUtf8(buildSyncEngineEventText(2)));
}

// The two builders treat a server code of zero differently. The bracketed text keeps it, as in
// "2500-503-0", while the suffix leaves it out and ends after the HTTP status.
TEST_F(TextBuilders, ErrorCodeTextsAndSuffixes)
{
    EXPECT_EQ("(Error 4007)", Ostrel::toUtf8(buildErrorCodeText(failure(Notification::DOWNLOAD_ERROR, 4007))));
    EXPECT_EQ("(Error 2500-503-0)",
              Ostrel::toUtf8(buildErrorCodeText(failure(Notification::UPLOAD_ERROR, 2500, 503, 0))));
    // A detail without an HTTP status is like none.
    EXPECT_EQ("(Error 2500)",
              Ostrel::toUtf8(buildErrorCodeText(failure(Notification::UPLOAD_ERROR, 2500, 0, 9))));
    // The leading space belongs to the suffix, so it can be put straight after a word, as in
    // "server error 503", and leaves no stray space when it is empty.
    EXPECT_EQ(" 503", Ostrel::toUtf8(buildErrorDetailSuffix(failure(Notification::UPLOAD_ERROR, 2500, 503, 0))));
    EXPECT_EQ(" 503-7",
              Ostrel::toUtf8(buildErrorDetailSuffix(failure(Notification::UPLOAD_ERROR, 2500, 503, 7))));
    // There is no detail at all here, so the builder has to cope with an unset pointer as well as
    // with an absent status.
    EXPECT_EQ("", Ostrel::toUtf8(buildErrorDetailSuffix(failure(Notification::UPLOAD_ERROR, 2500))));
}

// Covers the short status for a failed transfer. "delayed" and "failed" are part of the expected
// meaning: code 2500 is delayed, while 2400 is failed although both carry server figures. Codes
// 1001 to 1003 also put the direction in front.
TEST_F(TextBuilders, TransferErrorStatus)
{
    struct Case
    {
        // Held by value, so each row owns its notification and, through the shared pointer, the
        // detail made for it.
        Notification n;
        // A code without a phrase of its own falls back to the direction and the bracketed code:
        // 4007 gives "Download error (Error 4007)", and 5000 with status 500 and server code 3
        // gives "Upload error (Error 5000-500-3)".
        const char *text;
    } cases[] = {
        {failure(Notification::DOWNLOAD_ERROR, 2500, 503, 0), "delayed (server error 503)"},
        {failure(Notification::DOWNLOAD_ERROR, 2500, 503, 7), "delayed (server error 503-7)"},
        {failure(Notification::DOWNLOAD_ERROR, 2500), "delayed (server error)"},
        {failure(Notification::UPLOAD_ERROR, 2503, 503, 0), "delayed (service unavailable 503)"},
        {failure(Notification::UPLOAD_ERROR, 2000), "delayed (network error)"},
        {failure(Notification::UPLOAD_ERROR, 2400, 400, 0), "failed (network error 400)"},
        {failure(Notification::UPLOAD_ERROR, 1000), "delayed (transfer error)"},
        {failure(Notification::UPLOAD_ERROR, 1001), "upload delayed (server unreachable)"},
        {failure(Notification::DOWNLOAD_ERROR, 1002), "download delayed (timeout error)"},
        {failure(Notification::DOWNLOAD_ERROR, 1003), "download delayed (connection failed)"},
        {failure(Notification::UPLOAD_ERROR, 2403), "out of storage"},
        {failure(Notification::UPLOAD_ERROR, 3000), "delayed (cannot read)"},
        {failure(Notification::UPLOAD_ERROR, 3001), "delayed (sharing violation)"},
        {failure(Notification::UPLOAD_ERROR, 3003), "insufficient space on temporary storage drive"},
        {failure(Notification::DOWNLOAD_ERROR, 4000), "no disk space"},
        {failure(Notification::DOWNLOAD_ERROR, 4001), "delayed (file in use)"},
        {failure(Notification::DOWNLOAD_ERROR, 4002), "failed (cannot create file)"},
        {failure(Notification::DOWNLOAD_ERROR, 4003), "failed (illegal path)"},
        {failure(Notification::DOWNLOAD_ERROR, 4004), "failed (path too long)"},
        {failure(Notification::DOWNLOAD_ERROR, 4005), "deletion failed"},
        {failure(Notification::DOWNLOAD_ERROR, 4006), "failed (could not decrypt)"},
        {failure(Notification::DOWNLOAD_ERROR, 4008), "failed (checksum mismatch)"},
        {failure(Notification::DOWNLOAD_ERROR, 4007), "Download error (Error 4007)"},
        {failure(Notification::UPLOAD_ERROR, 5000, 500, 3), "Upload error (Error 5000-500-3)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Ostrel::toUtf8(buildTransferErrorStatus(c.n))) << c.n.code;
}

// The long description ends with the same bracketed code that buildErrorCodeText gives. The type
// matters as well as the code: 4003 has one explanation for a download and another for an upload.
// The unlisted 9999 keeps only the direction and the code.
TEST_F(TextBuilders, TransferErrorDescription)
{
    struct Case
    {
        Notification n;
        const char *text;
    } cases[] = {
        {failure(Notification::UPLOAD_ERROR, 1001),
         "Kivo Sync stopped because of an issue connecting to the Kivo cloud. Check your "
         "connection to the Internet. (Error 1001)"},
        {failure(Notification::UPLOAD_ERROR, 2503, 503, 0),
         "Kivo servers are currently unavailable. (Error 2503-503-0)"},
        {failure(Notification::DOWNLOAD_ERROR, 4007),
         "Downloaded file update could not be applied. Contact Support. (Error 4007)"},
        {failure(Notification::DOWNLOAD_ERROR, 4003),
         "File cannot be downloaded. Filename contains unsupported characters by this operating "
         "system. Fix the filename from the source computer. (Error 4003)"},
        {failure(Notification::UPLOAD_ERROR, 4003),
         "File cannot be uploaded. Its name cannot be held on every system that syncs it, or it "
         "differs from another name in its folder only in letter case. Rename it to sync it. "
         "(Error 4003)"},
        {failure(Notification::DOWNLOAD_ERROR, 9999), "Download error (Error 9999)"},
        {failure(Notification::UPLOAD_ERROR, 9999), "Upload error (Error 9999)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Ostrel::toUtf8(buildTransferErrorDescription(c.n))) << c.n.code;
}

// Covers the texts for one balloon that stands for several items: the first is named and the rest
// are counted, with singular and plural forms for files and folders.
TEST_F(TextBuilders, BalloonTexts)
{
    struct Case
    {
        Notification::ChangeType type;
        // The meaning depends on the type: an error code for the error types, and an activity kind
        // for the success types.
        int code;
        // The total includes the named item. With 6 items of which 3 are other folders, 6 - 1 - 3
        // leaves "2 other files". With 2 items and 1 other folder no files remain, so that part of
        // the sentence is left out.
        int count;
        const char *text;
        // The default lets rows without folders end after the text. It stays the last member
        // because the rows are filled by position.
        int otherFolders = 0;
    } cases[] = {
        {Notification::UPLOAD_ERROR, 3001, 3,
         "Delaying upload of a.txt and 2 other files because the file is in use."},
        {Notification::UPLOAD_ERROR, 3001, 1, "Delaying upload of a.txt because the file is in use."},
        {Notification::UPLOAD_ERROR, 3001, 2,
         "Delaying upload of a.txt and 1 other file because the file is in use."},
        {Notification::UPLOAD_ERROR, 1001, 1,
         "Failed to upload a.txt. Check your connection to the internet."},
        {Notification::DOWNLOAD_ERROR, 1002, 1, "Attempt to download a.txt has timed out."},
        {Notification::UPLOAD_ERROR, 2500, 1, "Failed to upload a.txt because of a server error."},
        {Notification::DOWNLOAD_ERROR, 2503, 1,
         "Failed to download a.txt because of a server error."},
        {Notification::DOWNLOAD_ERROR, 4003, 1,
         "Cannot download a.txt because that filename is not permitted on every system that "
         "syncs it."},
        {Notification::UPLOAD_ERROR, 4003, 1,
         "Cannot upload a.txt because that filename is not permitted on every system that syncs "
         "it."},
        // Folders after the first are counted as folders.
        {Notification::UPLOAD_ERROR, 4003, 2,
         "Cannot upload a.txt and 1 other folder because that filename is not permitted on every "
         "system that syncs it.",
         1},
        {Notification::UPLOAD_ERROR, 4003, 6,
         "Cannot upload a.txt and 2 other files and 3 other folders because that filename is not "
         "permitted on every system that syncs it.",
         3},
        {Notification::UPLOAD_ERROR, 4003, 3,
         "Cannot upload a.txt and 1 other file and 1 other folder because that filename is not "
         "permitted on every system that syncs it.",
         1},
        {Notification::DOWNLOAD_SUCCESS, 12, 3,
         "Changed a.txt and 2 other folders in the local sync folder.", 2},
        {Notification::UPLOAD_ERROR, 7777, 1, "Failed to upload a.txt"},
        {Notification::DOWNLOAD_ERROR, 7777, 1, "Failed to download a.txt"},
        {Notification::UPLOAD_SUCCESS, 1, 1, "a.txt uploaded."},
        {Notification::UPLOAD_SUCCESS, 2, 1, "Deleted a.txt."},
        {Notification::UPLOAD_SUCCESS, 3, 4, "Synced a.txt and 3 other files."},
        {Notification::DOWNLOAD_SUCCESS, 10, 1, "Added a.txt to the local sync folder."},
        {Notification::DOWNLOAD_SUCCESS, 11, 1, "Updated a.txt in the local sync folder."},
        {Notification::DOWNLOAD_SUCCESS, 12, 1, "Changed a.txt in the local sync folder."},
        {Notification::DOWNLOAD_SUCCESS, 13, 1, "Removed a.txt from the local sync folder."},
        {Notification::DOWNLOAD_SUCCESS, 22, 1, ""},
    };
    // Unknown error codes such as 7777 still give a plain sentence without a reason, whereas
    // success kind 22 gives empty text. All three numbers are streamed because rows share codes
    // and differ only in their counts.
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Ostrel::toUtf8(buildTransferErrorText(c.type, c.code, u"a.txt", c.count,
                                                                c.otherFolders)))
            << c.code << " " << c.count << " " << c.otherFolders;
}

}  // namespace

namespace {

// Each part is left out when its count is zero, "and" appears only when both are present, and two
// zeros give an empty line. One file and one folder use singular nouns.
TEST_F(TextBuilders, LineOfTheItemsThatCannotBeSynced)
{
    struct Case
    {
        std::size_t files, folders;
        const char *expected;
    } cases[] = {
        {0, 0, ""},
        {1, 0, "1 file cannot be synced"},
        {3, 0, "3 files cannot be synced"},
        {0, 1, "1 folder cannot be synced"},
        {0, 2, "2 folders cannot be synced"},
        {1, 1, "1 file and 1 folder cannot be synced"},
        {4, 2, "4 files and 2 folders cannot be synced"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Ostrel::toUtf16(c.expected), buildNotSyncedText(c.files, c.folders))
            << c.files << " " << c.folders;
    // The flag selects the reason: false for a name that is not permitted, true for a clash with
    // another name that differs only in letter case. The remedy differs too, since only the first
    // offers removal.
    EXPECT_EQ(u"not synced: its name is not permitted; rename or remove it",
              buildNotSyncedReason(false));
    EXPECT_EQ(u"not synced: another item's name here differs from its name only in letter case; "
              u"rename one of them",
              buildNotSyncedReason(true));
}

}  // namespace
