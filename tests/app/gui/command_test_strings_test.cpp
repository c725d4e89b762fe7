// The console's "test.transferstrings" as the client program registers it: the transfer lines of
// the status window and the tray menu for the fixed queue figures, and the balloon texts for the
// fixed transfer outcomes, in the nine languages the client offers (each falls back to the
// English texts of the real resource library), with the language back on the automatic choice at
// the end; it needs no engine.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/resource_library.h"
#include "app/core/ui_language.h"
#include "app/gui/CommandTestStrings.h"
#include "commands/command_framework.h"
#include "ostrel/string.h"
#include "sync/core/isync_engine.h"

namespace {

// The order matters: the command prints its sections language by language in this order, and the
// expected output is built by walking the same list.
const char *const kLanguages[] = {"en-US", "es-ES", "fr", "ja-JP", "de", "it", "nl", "pt-BR",
                                  "en-GB"};

// Each scenario's title and the lines it shows: one when the status window and the menu say the
// same, else the status line and the menu line.
struct ScenarioLines
{
    // Not unique: sending and receiving use the same titles, so only the running number tells two
    // such scenarios apart.
    const char *title;
    // Compared as printed, including the "[Status]" and "[Menu]" marks and the padding after the
    // latter.
    std::vector<std::string> lines;
};

// The order is the print order, and the numbers come from the position. Twelve sending scenarios
// are followed by the same twelve for receiving, so the first receiving one is number 13; nine
// mixed, deleting and failing ones bring the total to 33. Inserting an entry renumbers everything
// after it.
const ScenarioLines kScenarios[] = {
    {"One file, fully transferred - awaiting vandril response", {"Sending 1 file"}},
    {"One file actively transferring",
     {"[Status] Sending 'foo.txt' (1.10 MB remaining)", "[Menu]   Sending 1 file (1.10 MB remaining)"}},
    {"One file actively transferring, another waiting its turn",
     {"[Status] Sending 'foo.txt' (2 files, 1.10 MB remaining)",
      "[Menu]   Sending 2 files (1.10 MB remaining)"}},
    {"One file actively transferring, very little remaining content", {"Sending 1 file"}},
    {"Two other files waiting for current file to complete",
     {"[Status] Sending 'foo.txt' (3 files, 56 MB remaining)",
      "[Menu]   Sending 3 files (56 MB remaining)"}},
    {"Transferring 1 file but name not known yet", {"Sending 1 file (56 MB remaining)"}},
    {"Transferring 2 files, neither are actively transferring",
     {"Sending 2 files (4.25 GB remaining)"}},
    {"Queue of 1000 files, no active transfer", {"Sending 1000 files (1.10 MB remaining)"}},
    {"Queue of 1000 small files, no active transfer", {"Sending 1000 files"}},
    {"Transferring 0-byte file", {"Sending 1 file"}},
    {"Transferring 10 0-byte files", {"Sending 10 files"}},
    {"Nothing to do", {"[Status] No files to send", "[Menu]   <<No Status Shown>>"}},

    {"One file, fully transferred - awaiting vandril response", {"Receiving 1 file"}},
    {"One file actively transferring",
     {"[Status] Receiving 'foo.txt' (1.10 MB remaining)",
      "[Menu]   Receiving 1 file (1.10 MB remaining)"}},
    {"One file actively transferring, another waiting its turn",
     {"[Status] Receiving 'foo.txt' (2 files, 1.10 MB remaining)",
      "[Menu]   Receiving 2 files (1.10 MB remaining)"}},
    {"One file actively transferring, very little remaining content", {"Receiving 1 file"}},
    {"Two other files waiting for current file to complete",
     {"[Status] Receiving 'foo.txt' (3 files, 56 MB remaining)",
      "[Menu]   Receiving 3 files (56 MB remaining)"}},
    {"Transferring 1 file but name not known yet", {"Receiving 1 file (56 MB remaining)"}},
    {"Transferring 2 files, neither are actively transferring",
     {"Receiving 2 files (4.25 GB remaining)"}},
    {"Queue of 1000 files, no active transfer", {"Receiving 1000 files (1.10 MB remaining)"}},
    {"Queue of 1000 small files, no active transfer", {"Receiving 1000 files"}},
    {"Transferring 0-byte file", {"Receiving 1 file"}},
    {"Transferring 10 0-byte files", {"Receiving 10 files"}},
    {"Nothing to do", {"[Status] No files to receive", "[Menu]   <<No Status Shown>>"}},

    {"Performing one deletion", {"Deleting 1 file"}},
    {"Performing 5 deletion", {"Deleting 5 files"}},
    {"Sending 1 file, deleting another", {"Syncing 2 files (1.10 MB remaining)"}},
    {"Upload of 2 files and delete 2 others, total upload size is small", {"Syncing 4 files"}},
    {"Sending foo.txt, other files remain including a deletion",
     {"[Status] Syncing 'foo.txt' (4 files, 1.10 MB remaining)",
      "[Menu]   Syncing 4 files (1.10 MB remaining)"}},
    {"1 file failed upload, will retry in few minutes", {"Waiting before retrying failed uploads"}},
    {"2 files failed download, will retry in a few minutes",
     {"Waiting before retrying failed downloads"}},
    {"Many files failed, will retry in a few minutes", {"Waiting before retrying failed uploads"}},
    {"Multiple 0-byte files failed", {"Waiting before retrying failed uploads"}},
};

// Each outcome's label and its balloon text, "%s" standing for the file name with the others.
struct OutcomeLines
{
    // Printed on a line of its own before the texts. One label may head two entries, as
    // SyncSocketNoInternet does for an upload and for a download.
    const char *label;
    const char *text;
};

// A list and not a map, because labels repeat and the order is the order of printing. Where a
// label has both directions, the upload text comes first.
const OutcomeLines kOutcomes[] = {
    {"SyncUploadSuccess", "%s uploaded."},
    {"SyncUploadGeneral", "Synced %s."},
    {"SyncLocalDeleteSyncedToServer", "Deleted %s."},
    {"SyncDownloadNewFile", "Added %s to the local sync folder."},
    {"SyncDownloadNewVersion", "Updated %s in the local sync folder."},
    {"SyncDownloadGeneral", "Changed %s in the local sync folder."},
    {"SyncRemoteDeleteRepeatedLocally", "Removed %s from the local sync folder."},
    {"SyncSocketNoInternet", "Failed to upload %s. Check your connection to the internet."},
    {"SyncSocketTimeout", "Attempt to upload %s has timed out."},
    {"SyncSocketConnectionFailed", "Failed to upload %s. Connection error."},
    {"SyncSocketNoInternet", "Failed to download %s. Check your connection to the internet."},
    {"SyncSocketTimeout", "Attempt to download %s has timed out."},
    {"SyncSocketConnectionFailed", "Failed to download %s. Connection error."},
    {"SyncUploadCannotReadSource", "Failed to upload %s (Access Denied)"},
    {"SyncUploadSourceSharingViolation", "Delaying upload of %s because the file is in use."},
    {"SyncUploadNoSpace",
     "Upload of %s cancelled because it would exceed the storage limit for this account."},
    {"SyncUploadNoTempSpace", "Unable to upload %s because there might not be enough space on "
                              "the temporary folder hard drive."},
    {"SyncDownloadNoSpace", "Not enough space to download %s."},
    {"SyncDownloadCannotReplace",
     "The file %s could not be updated with changes made on another device."},
    {"SyncDownloadCannotCreate", "Failed to create %s. Check permissions at that path."},
    {"SyncLocalDeleteFailed", "Failed to remove %s from the local sync folder"},
    {"SyncDownloadIllegalPath",
     "Cannot download %s because that filename is not permitted on every system that syncs it."},
    {"SyncDownloadLongPath", "Cannot download %s because the path is too long."},
    {"SyncDownloadDecryptFail", "Could not decrypt %s"},
    {"SyncDownloadPatchApplyFail", "Could not restore %s due to checksum mismatch"},
    {"SyncHttpStatusInternalError", "Failed to upload %s because of a server error."},
    {"SyncHttpStatusInternalError", "Failed to download %s because of a server error."},
    {"SyncHttpStatusServiceUnavailable", "Failed to upload %s because of a server error."},
    {"SyncHttpStatusServiceUnavailable", "Failed to download %s because of a server error."},
    {"SyncTransferFailed", "Failed to upload %s"},
    {"SyncTransferFailed", "Failed to download %s"},
    {"SyncNetworkError", "Failed to upload %s"},
    {"SyncNetworkError", "Failed to download %s"},
    {"SyncNetworkErrorCantRetry", "Failed to upload %s"},
    {"SyncNetworkErrorCantRetry", "Failed to download %s"},
};

// Puts the name in place of the first "%s" by cutting the text around it: "Synced %s." is cut at 7
// into "Synced " and ".", giving "Synced foo.txt.". The text must contain the mark, since the
// position found is used without a test.
std::string fill(const std::string &text, const std::string &name)
{
    const size_t at = text.find("%s");
    return text.substr(0, at) + name + text.substr(at + 2);
}

// Builds what the command should print for --active in one language. Only the heading depends on
// the language, because the texts fall back to English in all nine. The first scenario gives its
// "Scenario 1 - ..." line, then "Sending 1 file", then an empty line.
std::string activeSection(const std::string &language)
{
    std::string out = "----------------\nTransfer strings. Language: " + language + "\n";
    // Local to the call, so the numbering starts again at 1 for each language.
    int number = 0;
    for (const ScenarioLines &s : kScenarios) {
        out += "Scenario " + std::to_string(++number) + " - " + s.title + "\n";
        // A scenario with a single entry prints one unmarked line; one with two prints the status
        // line before the menu line.
        for (const std::string &line : s.lines)
            out += line + "\n";
        out += "\n";
    }
    return out;
}

// The counterpart of activeSection for --done. Each outcome gives its label with a colon, three
// filled texts and an empty line, so five lines per table entry.
std::string doneSection(const std::string &language)
{
    std::string out = "----------------\nTransfer Summary. Language: " + language + "\n";
    for (const OutcomeLines &o : kOutcomes) {
        out += std::string(o.label) + ":\n";
        // The three names stand for one file, one file with a single other, and one with several,
        // so that the singular "file" and the plural "files" both appear.
        for (const char *name : {"foo.txt", "foo.txt and 1 other file", "foo.txt and 4 other files"})
            out += fill(o.text, name) + "\n";
        out += "\n";
    }
    return out;
}

// Runs the registered command in this process and compares its text output. Each test starts with
// the library freshly loaded and the automatic language chosen, so a test may change the language
// without affecting the next.
class TestStringsCommand : public ::testing::Test
{
protected:
    // Once for the suite is enough, because the commands live in the framework's single instance,
    // which run() uses for each test.
    static void SetUpTestSuite() { registerClientCommands(); }
    void SetUp() override
    {
        // An assertion, since the next lines use the library and would have nothing to work on if
        // loading failed.
        ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_BINARY_DIR "/app/liblangpack.so")));
        selectUILanguages(std::u16string());
        // Recorded after the automatic choice is made, and therefore the reference for "back on
        // automatic" whatever language the machine has.
        automatic = resourceLibrary()->languages()->names;
    }
    void TearDown() override { unloadResourceLibrary(); }

    // Executes the words as a console line would and returns everything printed. The framework's
    // own result goes to ran when a caller asks for it; the others judge by the text alone.
    std::string run(const std::vector<std::string> &words, bool *ran = nullptr)
    {
        // No engine: the command does not need one.
        WindowsCommandContext context{Sync::ISyncEngine::ptr()};
        std::ostringstream os;
        const bool result = CommandFramework::instance().executeArgs(words, context, os);
        if (ran)
            *ran = result;
        return os.str();
    }

    // The language names of the automatic choice, taken in SetUp and compared after a run.
    std::vector<std::u16string> automatic;
};

TEST_F(TestStringsCommand, SwitchesPrintTheirSectionsInEveryLanguage)
{
    struct Case
    {
        std::vector<std::string> words;
        bool active, done;
    };
    // Without a switch nothing is printed, yet the command still counts as run. In the last case
    // the switches are given in reverse, and the active section must come first all the same.
    const Case cases[] = {
        {{"test.transferstrings"}, false, false},
        {{"test.transferstrings", "--active"}, true, false},
        {{"test.transferstrings", "--done"}, false, true},
        {{"test.transferstrings", "--done", "--active"}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::string expected;
        // The languages form the outer loop: with both switches each language prints its active
        // and then its done section before the next language begins.
        for (const char *language : kLanguages) {
            if (c.active)
                expected += activeSection(language);
            if (c.done)
                expected += doneSection(language);
        }
        // The sections one by one first, so that a difference shows where it is.
        bool ran = false;
        const std::string out = run(c.words, &ran);
        EXPECT_TRUE(ran);
        // The offset in the output where the next section should begin. It advances by the
        // expected length, so after a section of the wrong length the later ones are compared out
        // of step, and the first failure is the one to read.
        size_t at = 0;
        for (const char *language : kLanguages) {
            // A switch that was not given contributes an empty section, which equals an empty
            // slice and leaves the offset where it is.
            for (const std::string &section :
                 {c.active ? activeSection(language) : std::string(),
                  c.done ? doneSection(language) : std::string()}) {
                EXPECT_EQ(section, out.substr(at, section.size())) << language;
                at += section.size();
            }
        }
        // Still needed after the slices, which would not notice extra text behind the last
        // section.
        EXPECT_EQ(expected, out);
        // Every run ends on the automatic language choice.
        EXPECT_EQ(automatic, resourceLibrary()->languages()->names);
    }
}

TEST_F(TestStringsCommand, EachSectionSwitchesTheInterfaceLanguage)
{
    // Started from another language, the run still ends on the automatic choice.
    selectUILanguages(u"ja-JP");
    // Makes sure the switch took effect; otherwise the comparison after the run could pass without
    // the command having changed anything.
    ASSERT_EQ(u"ja-JP", resourceLibrary()->languages()->names.front());
    // The output is dropped here, since only the language left behind by the run matters.
    run({"test.transferstrings", "--active"});
    EXPECT_EQ(automatic, resourceLibrary()->languages()->names);
}

TEST_F(TestStringsCommand, HelpAndListing)
{
    // Position 0 is demanded for the name, so nothing may be printed before it; the later pieces
    // may stand anywhere in the text.
    const std::string help = run({"help", "test.transferstrings"});
    // The description and the details wrapped beside the name, then the two switches.
    EXPECT_EQ(0u, help.find("test.transferstrings  Show transfer strings. This command is intended "
                            "for"))
        << help;
    // Searched apart from the first piece because the description is wrapped, and a line break
    // with padding lies between the two.
    EXPECT_NE(std::string::npos, help.find(" testing string generation and translations.")) << help;
    // The spaces around the switch tie the match to its entry in the option list and not to a
    // mention in running text.
    EXPECT_NE(std::string::npos, help.find("  --active ")) << help;
    EXPECT_NE(std::string::npos, help.find("Examples of active transfers as"))
        << help;
    EXPECT_NE(std::string::npos, help.find("  --done ")) << help;
    EXPECT_NE(std::string::npos, help.find("Examples of completed transfers"))
        << help;
    // A test command: only the full listing has it.
    EXPECT_EQ(std::string::npos, run({"help"}).find("\ntest.transferstrings "));
    // The leading line feed ties the match to the start of a line, so the name must open its own
    // entry in the list.
    EXPECT_NE(std::string::npos,
              run({"help", "--all"}).find("\ntest.transferstrings   Show transfer strings."));
    // An option it does not have is the option parser's error, followed by its options.
    const std::string wrong = run({"test.transferstrings", "--bytes"});
    // Only the offending word and one real option are looked for, which leaves the parser free in
    // its wording.
    EXPECT_NE(std::string::npos, wrong.find("--bytes")) << wrong;
    EXPECT_NE(std::string::npos, wrong.find("--active")) << wrong;
}

}  // namespace
