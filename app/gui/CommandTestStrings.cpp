/*
 * Prints the texts built for fixed transfer figures and fixed transfer results, language by
 * language. Tables of scenarios and outcomes feed two section writers: writeActive turns figures
 * into counts and prints the status and menu texts, and writeDone prints the result texts by kind
 * and code. Both switch the interface language of the process before they build a text, and that
 * language is shared state, so the order of selecting and building matters. execute picks the
 * sections from the command's options and leaves resetting the language to a guard object.
 */
#include "app/gui/CommandTestStrings.h"

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "app/core/text_builders.h"
#include "app/core/ui_language.h"
#include "ostrel/string.h"
#include "sync/services/notifications.h"
#include "sync/transfer/fast_lookup_queue.h"

namespace po = boost::program_options;

namespace {

// The languages the client offers, in the order they are shown.
const char16_t *const kLanguages[] = {u"en-US", u"es-ES", u"fr", u"ja-JP", u"de",
                                      u"it",    u"nl",    u"pt-BR", u"en-GB"};

const char kRule[] = "----------------";

// The file shown by the status texts: a file of the sync folder, whose name is what appears.
const char kShownPath[] = "/mydir/Kivo Sync/foo.txt";

// One direction's queue figures; the other direction's stay 0.
struct Scenario
{
    const char *title;
    // Read only for the one-way table; the rows of kBothWays hold 0 here, and writeActive passes
    // the direction itself.
    int direction;
    // The file figure includes the deletions: sending one file while deleting another is files 2,
    // deletions 1.
    std::int64_t files, deletions, bytes, retryFiles, retryBytes;
    bool withPath;
};

// Figures that appear in both directions, shown first outgoing, then incoming.
const Scenario kBothWays[] = {
    {"One file, fully transferred - awaiting vandril response", 0, 1, 0, 0, 0, 0, true},
    {"One file actively transferring", 0, 1, 0, 1152000, 0, 0, true},
    {"One file actively transferring, another waiting its turn", 0, 2, 0, 1152000, 0, 0, true},
    {"One file actively transferring, very little remaining content", 0, 1, 0, 64, 0, 0, true},
    {"Two other files waiting for current file to complete", 0, 3, 0, 58721280, 100, 4563402752,
     true},
    {"Transferring 1 file but name not known yet", 0, 1, 0, 58721280, 0, 0, false},
    {"Transferring 2 files, neither are actively transferring", 0, 2, 0, 4563402752, 100,
     4563402752, false},
    {"Queue of 1000 files, no active transfer", 0, 1000, 0, 1152000, 0, 0, false},
    {"Queue of 1000 small files, no active transfer", 0, 1000, 0, 64, 0, 0, false},
    {"Transferring 0-byte file", 0, 1, 0, 0, 0, 0, false},
    {"Transferring 10 0-byte files", 0, 10, 0, 0, 0, 0, false},
    {"Nothing to do", 0, 0, 0, 0, 0, 0, false},
};

// Figures of one direction only, shown after the others.
const Scenario kOneWay[] = {
    {"Performing one deletion", TRANSFER_OUTGOING, 1, 1, 0, 0, 0, false},
    {"Performing 5 deletion", TRANSFER_OUTGOING, 5, 5, 0, 0, 0, false},
    {"Sending 1 file, deleting another", TRANSFER_OUTGOING, 2, 1, 1152000, 0, 0, false},
    {"Upload of 2 files and delete 2 others, total upload size is small", TRANSFER_OUTGOING, 4, 2,
     64, 0, 0, false},
    {"Sending foo.txt, other files remain including a deletion", TRANSFER_OUTGOING, 4, 2, 1152000,
     0, 0, true},
    {"1 file failed upload, will retry in few minutes", TRANSFER_OUTGOING, 0, 0, 0, 1, 58721280,
     false},
    {"2 files failed download, will retry in a few minutes", TRANSFER_INCOMING, 0, 0, 0, 2,
     4563402752, false},
    {"Many files failed, will retry in a few minutes", TRANSFER_OUTGOING, 0, 0, 0, 100, 64, false},
    {"Multiple 0-byte files failed", TRANSFER_OUTGOING, 0, 0, 0, 4, 0, false},
};

// Copies the figures to the side the direction names. Deletions go over only for outgoing
// transfers, so an incoming row must keep that figure at 0, as the rows in both tables do.
Sync::TransferCounts countsOf(const Scenario &s, int direction)
{
    Sync::TransferCounts c;
    if (direction == TRANSFER_OUTGOING) {
        c.uploadFiles = s.files;
        c.uploadDeletes = s.deletions;
        c.uploadBytes = s.bytes;
        c.uploadRetryFiles = s.retryFiles;
        c.uploadRetryBytes = s.retryBytes;
    } else {
        c.downloadFiles = s.files;
        c.downloadBytes = s.bytes;
        c.downloadRetryFiles = s.retryFiles;
        c.downloadRetryBytes = s.retryBytes;
    }
    return c;
}

// Builds the status text and the menu text from the same counts and prints them once when they are
// equal, otherwise as two labelled lines. Only the status text is given the path, so rows with a
// path are where the file name can make the two differ.
void writeScenario(std::ostream &os, int number, const Scenario &s, int direction)
{
    os << "Scenario " << number << " - " << s.title << std::endl;
    const Sync::TransferCounts counts = countsOf(s, direction);
    const std::string status = Ostrel::toUtf8(
        buildTransferStatusText(direction, s.withPath ? kShownPath : "", counts));
    const std::string menu = Ostrel::toUtf8(buildTransferSummaryText(direction, counts));
    if (status == menu) {
        os << status << std::endl;
    } else {
        os << "[Status] " << status << std::endl;
        // An empty menu text gets a visible placeholder here; when both texts are empty they are
        // equal, and the branch above prints just a blank line.
        os << "[Menu]   " << (menu.empty() ? "<<No Status Shown>>" : menu) << std::endl;
    }
    os << std::endl;
}

void writeActive(std::ostream &os, const std::u16string &language)
{
    os << kRule << std::endl << "Transfer strings. Language: " << Ostrel::toUtf8(language)
       << std::endl;
    // Must come before the first writeScenario, since the texts are built in the language selected
    // at that moment. The heading above does not depend on it.
    selectUILanguages(language);
    // Starts again for each language, so a number means the same case in every section: 1 to 12
    // are outgoing, 13 to 24 the same rows incoming, and 25 to 33 the one-way rows. A row added to
    // kBothWays shifts all later numbers.
    int number = 0;
    for (int direction : {TRANSFER_OUTGOING, TRANSFER_INCOMING})
        for (const Scenario &s : kBothWays)
            writeScenario(os, ++number, s, direction);
    for (const Scenario &s : kOneWay)
        writeScenario(os, ++number, s, s.direction);
}

// These kinds are used as bit flags: a table row may join several with |, and writeOutcomes tests
// them one at a time with &.
const int kUploadDone = Sync::Notification::UPLOAD_SUCCESS;
const int kDownloadDone = Sync::Notification::DOWNLOAD_SUCCESS;
const int kUploadFailed = Sync::Notification::UPLOAD_ERROR;
const int kDownloadFailed = Sync::Notification::DOWNLOAD_ERROR;
// An outcome that both directions have: shown as an upload, then as a download.
const int kBothFailed = kUploadFailed | kDownloadFailed;

// One row of the result tables: the heading to print, the kinds it applies to, and the code that
// selects the text together with a kind.
struct Outcome
{
    const char *label;
    int kinds;
    int code;
};

// Kept apart from the other tables because writeDone walks it kind by kind, not row by row.
const Outcome kSocketOutcomes[] = {
    {"SyncSocketNoInternet", kBothFailed, 1001},
    {"SyncSocketTimeout", kBothFailed, 1002},
    {"SyncSocketConnectionFailed", kBothFailed, 1003},
};

const Outcome kOutcomesBefore[] = {
    {"SyncUploadSuccess", kUploadDone, 1},
    {"SyncUploadGeneral", kUploadDone, 3},
    {"SyncLocalDeleteSyncedToServer", kUploadDone, 2},
    {"SyncDownloadNewFile", kDownloadDone, 10},
    {"SyncDownloadNewVersion", kDownloadDone, 11},
    {"SyncDownloadGeneral", kDownloadDone, 12},
    {"SyncRemoteDeleteRepeatedLocally", kDownloadDone, 13},
};

// Printed after the socket failures. A row with kBothFailed gives two blocks here, upload first
// and download straight after it.
const Outcome kOutcomesAfter[] = {
    {"SyncUploadCannotReadSource", kUploadFailed, 3000},
    {"SyncUploadSourceSharingViolation", kUploadFailed, 3001},
    {"SyncUploadNoSpace", kUploadFailed, 2403},
    {"SyncUploadNoTempSpace", kUploadFailed, 3003},
    {"SyncDownloadNoSpace", kDownloadFailed, 4000},
    {"SyncDownloadCannotReplace", kDownloadFailed, 4001},
    {"SyncDownloadCannotCreate", kDownloadFailed, 4002},
    {"SyncLocalDeleteFailed", kDownloadFailed, 4005},
    {"SyncDownloadIllegalPath", kDownloadFailed, 4003},
    {"SyncDownloadLongPath", kDownloadFailed, 4004},
    {"SyncDownloadDecryptFail", kDownloadFailed, 4006},
    {"SyncDownloadPatchApplyFail", kDownloadFailed, 4007},
    {"SyncHttpStatusInternalError", kBothFailed, 2500},
    {"SyncHttpStatusServiceUnavailable", kBothFailed, 2503},
    {"SyncTransferFailed", kBothFailed, 1000},
    {"SyncNetworkError", kBothFailed, 2000},
    {"SyncNetworkErrorCantRetry", kBothFailed, 2400},
};

// Prints one block: the label, then the text for 1, 2 and 5 files, so that singular and plural
// wording can be compared. The same file name is passed for each count. The kind must be a single
// flag, not a mask, because it is cast back to one ChangeType.
void writeOutcome(std::ostream &os, const char *label, int kind, int code)
{
    os << label << ":" << std::endl;
    for (int count : {1, 2, 5})
        os << Ostrel::toUtf8(buildTransferErrorText(
                  static_cast<Sync::Notification::ChangeType>(kind), code, u"foo.txt", count))
           << std::endl;
    os << std::endl;
}

// Each kind of the outcome in turn, uploads first.
void writeOutcomes(std::ostream &os, const Outcome &o)
{
    for (int kind : {kUploadDone, kDownloadDone, kUploadFailed, kDownloadFailed})
        if (o.kinds & kind)
            writeOutcome(os, o.label, kind, o.code);
}

void writeDone(std::ostream &os, const std::u16string &language)
{
    os << kRule << std::endl << "Transfer Summary. Language: " << Ostrel::toUtf8(language)
       << std::endl;
    // As in writeActive, the language has to be in place before any text is built.
    selectUILanguages(language);
    for (const Outcome &o : kOutcomesBefore)
        writeOutcomes(os, o);
    // The socket failures as uploads together, then as downloads together.
    for (int kind : {kUploadFailed, kDownloadFailed})
        for (const Outcome &o : kSocketOutcomes)
            writeOutcome(os, o.label, kind, o.code);
    for (const Outcome &o : kOutcomesAfter)
        writeOutcomes(os, o);
}

// Goes back to the automatic language choice however the command ends.
struct AutomaticLanguageAtEnd
{
    ~AutomaticLanguageAtEnd() { selectUILanguages(std::u16string()); }
};

}  // namespace

CommandTestStrings::CommandTestStrings()
    : CommandBase(TEST, "test.transferstrings", "Show transfer strings.",
                  "This command is intended for testing string generation and translations.")
{}

po::options_description CommandTestStrings::options() const
{
    // Neither option takes a value; execute only asks whether each is present, and both may be
    // given together.
    po::options_description o = emptyOptions();
    o.add_options()("active", "Examples of active transfers as shown on Status UI.")(
        "done", "Examples of completed transfers as shown in bubble notifications.");
    return o;
}

void CommandTestStrings::execute(const po::variables_map &vm, CommandContext &,
                                 std::ostream &os) const
{
    // Declared before any language is selected, so its destructor runs last, also when a writer
    // throws.
    AutomaticLanguageAtEnd restore;
    const bool active = vm.count("active") != 0;
    const bool done = vm.count("done") != 0;
    // The languages form the outer loop, so with both options the active and done sections of one
    // language stand next to each other. With neither option the loop prints nothing.
    for (const char16_t *language : kLanguages) {
        if (active)
            writeActive(os, language);
        if (done)
            writeDone(os, language);
    }
}

bool registerClientCommands()
{
    CommandFramework::instance().registerCommand(boost::make_shared<CommandTestStrings>());
    return true;
}
