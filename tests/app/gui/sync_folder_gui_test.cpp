// The sync folder keeper with its questions answered through the prompt seam: default place,
// creating, moving (same and across file systems, with a planted failure), renaming, refused
// places, the missing folder and the account marker.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/core/sync_folder_ops.h"
#include "app/gui/Prompt.h"
#include "app/gui/SyncFolder.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "ostrel/string.h"
#include "sync/services/fs_utils.h"

namespace {

// Follows symbolic links, so a link to a directory counts. A missing path makes stat fail and
// gives false.
bool isDir(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a later step reads or moves it. Existing content is replaced, and the parent folder must
// already exist.
void writeText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

using guitest::utf8;

// Answers prompts from queues that a test fills before the call under test. Each prompt takes the
// front entry of the queue for its kind, and an empty queue falls back to a fixed answer.
// Assigning a new list also discards answers left from an earlier step.
class SyncFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::ensureApp();
        setPromptAnswerer([this](PromptRequest &request) {
            // Recorded before the kind is looked at, so the size of asked counts choosers and
            // dialogs as well as message boxes.
            asked.push_back(request.text);
            if (request.kind == PromptRequest::ChooseFolder) {
                // An empty queue or an empty queued path both cancel the chooser.
                request.path = choices.empty() ? wxString() : choices.front();
                if (!choices.empty())
                    choices.erase(choices.begin());
                return request.path.empty() ? wxCANCEL : wxOK;
            }
            if (request.kind == PromptRequest::Dialog) {
                dialogTexts.push_back(request.caption);
                // With nothing queued the dialog gets 16, the value the tests below use for
                // Cancel.
                const int answer = dialogAnswers.empty() ? 16 : dialogAnswers.front();
                if (!dialogAnswers.empty())
                    dialogAnswers.erase(dialogAnswers.begin());
                return answer;
            }
            // Unqueued message boxes are accepted, so a test that wants a refusal must queue wxNO
            // or wxCANCEL.
            const int answer = answers.empty() ? wxOK : answers.front();
            if (!answers.empty())
                answers.erase(answers.begin());
            return answer;
        });
        env.setUserProtected(u"Username", u"alice@example.com");
    }
    // The installed lambda captures this, so it has to be replaced before the fixture is
    // destroyed.
    void TearDown() override { setPromptAnswerer(PromptAnswerer()); }
    std::string home() const { return env.home(); }
    // Matches only the start of a text, as many messages go on with a path. It searches everything
    // since the last asked.clear(), so clear first when an earlier prompt could match too.
    bool askedWith(const wxString &start) const
    {
        for (const wxString &text : asked)
            if (text.StartsWith(start))
                return true;
        return false;
    }

    // Declared before folder, so the environment is constructed first and destroyed last.
    guitest::ClientEnvironment env;
    SyncFolder folder;
    std::vector<wxString> asked;
    std::vector<int> answers;  // message boxes, in order (default OK)
    std::vector<wxString> choices;  // folder chooser answers
    std::vector<int> dialogAnswers;  // the client's own message boxes
    // Captions of Dialog prompts only; their texts go to asked.
    std::vector<wxString> dialogTexts;
};

TEST_F(SyncFolderTest, DefaultPlaceIsStoredAndTrailingSlashesAreDropped)
{
    EXPECT_EQ(wxString::FromUTF8(home() + "/Kivo Test"), folder.getPath());
    // Cuts the home prefix off the stored value: with a home of "/t/h" the offset is 4 and
    // "/t/h/Kivo Test" leaves "/Kivo Test". The offset counts bytes, which equals UTF-16 units for
    // an ASCII path.
    EXPECT_EQ(u"/Kivo Test", env.userString(u"Folder").substr(home().size()));
    folder.setPath("/data/Sync///");
    EXPECT_EQ(wxString("/data/Sync"), folder.getPath());
}

TEST_F(SyncFolderTest, EnsureExistsCreatesTheFolderOrAsksForAnother)
{
    const wxString made = folder.ensureExists(false);
    EXPECT_TRUE(isDir(utf8(made)));
    // A place that cannot be made: the question, then a chosen folder.
    const std::string blocker = env.base() + "/file";
    // A regular file used as a parent makes creating a folder below it fail whatever the user's
    // permissions, even for root.
    writeText(blocker, "x");
    folder.setPath(wxString::FromUTF8(blocker + "/Sync"));
    answers = {wxYES};
    choices = {wxString::FromUTF8(env.base() + "/elsewhere")};
    // wxYES leads on to the chooser, and the chosen path is both returned and stored.
    EXPECT_EQ(wxString::FromUTF8(env.base() + "/elsewhere"), folder.ensureExists(true));
    EXPECT_TRUE(askedWith("A folder cannot be created at"));
    EXPECT_EQ(wxString::FromUTF8(env.base() + "/elsewhere"), folder.getPath());
    // No: give up with empty.
    folder.setPath(wxString::FromUTF8(blocker + "/Sync"));
    answers = {wxNO};
    EXPECT_EQ(wxString(), folder.ensureExists(false));
}

TEST_F(SyncFolderTest, RefusedAndQuestionedPlaces)
{
    asked.clear();
    EXPECT_FALSE(folder.validateLocation(""));
    EXPECT_TRUE(askedWith("The path is empty."));
    // Home is refused with and without its trailing slash. Exactly one prompt per place shows that
    // a message appeared and no further question followed it.
    for (const std::string &place : {std::string("/"), home(), home() + "/"}) {
        asked.clear();
        EXPECT_FALSE(folder.validateLocation(wxString::FromUTF8(place))) << place;
        ASSERT_EQ(1u, asked.size()) << place;
    }
    EXPECT_TRUE(folder.validateLocation(wxString::FromUTF8(home() + "/Sync")));
    struct stat a, b;
    // The question is checked only where the two places have different device numbers; elsewhere
    // this block is passed over and the test ends without it.
    if (::stat("/tmp", &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev) {
        answers = {wxNO};
        EXPECT_FALSE(folder.validateLocation("/dev/shm"));
        EXPECT_TRUE(askedWith("You are about to make /dev/shm your sync folder."));
        answers = {wxYES};
        EXPECT_TRUE(folder.validateLocation("/dev/shm"));
    }
}

TEST_F(SyncFolderTest, MoveOnOneFileSystem)
{
    const wxString current = folder.ensureExists(false);
    writeText(utf8(current) + "/doc.txt", "content");
    const std::string target = env.base() + "/moved/Sync";
    answers = {wxOK};
    // The two trailing spaces must be trimmed, as the stored path is compared with target without
    // them. The parent "moved" is not created here, so moveTo has to make it.
    EXPECT_TRUE(folder.moveTo(wxString::FromUTF8(target + "  "), 287, true, nullptr));
    EXPECT_TRUE(askedWith("Are you sure you want to move the local sync folder?"));
    EXPECT_EQ(wxString::FromUTF8(target), folder.getPath());
    EXPECT_TRUE(isDir(target));
    EXPECT_FALSE(isDir(utf8(current)));
    // Into a non-empty folder: a subfolder with the application's name.
    const std::string data = env.base() + "/data";
    Sync::mkdir_p(data);
    // This file makes the folder non-empty, which selects the subfolder case: a move to ".../data"
    // ends at ".../data/Kivo Test".
    writeText(data + "/other.txt", "x");
    answers = {wxOK};
    EXPECT_TRUE(folder.moveTo(wxString::FromUTF8(data), 287, true, nullptr));
    EXPECT_EQ(wxString::FromUTF8(data + "/Kivo Test"), folder.getPath());
    // doc.txt was written once, before the first move, so reading it here shows it survived both
    // moves.
    std::ifstream in(data + "/Kivo Test/doc.txt");
    std::string text;
    in >> text;
    EXPECT_EQ("content", text);
}

TEST_F(SyncFolderTest, MoveIsRefusedOntoAnExistingFolderOrFileOrItself)
{
    const wxString current = folder.ensureExists(false);
    const std::string empty = env.base() + "/empty";
    Sync::mkdir_p(empty);
    asked.clear();
    // An empty existing folder is refused, unlike the non-empty one in the test above, which
    // receives a subfolder.
    EXPECT_FALSE(folder.moveTo(wxString::FromUTF8(empty), 287, true, nullptr));
    // (The resource table holds this text only up to its first quotation mark for now.)
    EXPECT_TRUE(askedWith("A file or folder with the name"));
    asked.clear();
    const std::string file = env.base() + "/afile";
    writeText(file, "keep");
    EXPECT_FALSE(folder.moveTo(wxString::FromUTF8(file), 287, true, nullptr));
    // An empty list also shows that the refusal comes before the move confirmation, which would
    // have been recorded.
    EXPECT_TRUE(asked.empty());  // no message for a file in the way
    EXPECT_FALSE(folder.moveTo(current, 287, true, nullptr));
    // Cancelling the confirmation keeps everything.
    answers = {wxCANCEL};
    EXPECT_FALSE(folder.moveTo(wxString::FromUTF8(env.base() + "/new"), 287, true, nullptr));
    // Holds after all the refused attempts above, not just the cancelled one.
    EXPECT_EQ(current, folder.getPath());
    EXPECT_TRUE(isDir(utf8(current)));
}

TEST_F(SyncFolderTest, RenameKeepsTheParentAndRejectsPaths)
{
    const wxString current = folder.ensureExists(false);
    answers = {wxOK};
    EXPECT_TRUE(folder.rename("Renamed", nullptr));
    EXPECT_TRUE(askedWith("Are you sure you want to rename the local sync folder?"));
    // Only the last component changes: "Kivo Test" under home becomes "Renamed" under home.
    EXPECT_EQ(wxString::FromUTF8(home() + "/Renamed"), folder.getPath());
    for (const char *bad : {"", "..", ".", "a/b"})
        EXPECT_FALSE(folder.rename(bad, nullptr)) << bad;
    // Placed next to the sync folder, so the new name collides with it. The rename is refused
    // before any confirmation is asked.
    writeText(home() + "/taken", "x");
    asked.clear();
    EXPECT_FALSE(folder.rename("taken", nullptr));
    EXPECT_TRUE(asked.empty());
}

TEST_F(SyncFolderTest, MoveAcrossFileSystemsWithAPlantedFailureReportsAPartialMove)
{
    struct stat a, b;
    // A plain rename cannot cross file systems, so two different devices are needed to make the
    // move go through the file copier.
    if (::stat("/tmp", &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
    folder.setPath(wxString::FromUTF8(env.base() + "/Sync"));
    const wxString current = folder.ensureExists(false);
    writeText(utf8(current) + "/good.txt", "good");
    writeText(utf8(current) + "/bad.txt", "bad");
    // Fails for bad.txt alone and really copies the rest, so one move contains both a success and
    // a failure.
    folder.setFileCopier([](const std::string &from, const std::string &to) {
        if (from.find("bad.txt") != std::string::npos)
            return false;
        return Sync::copyFile(from, to);
    });
    // mkdtemp overwrites the X characters in place, so this must be a writable array. Afterwards
    // it holds the real folder name, used for the target and for the cleanup.
    char pattern[] = "/dev/shm/kivo-move-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string target = std::string(pattern) + "/Sync";
    answers = {wxOK, wxOK};
    // A partial move still returns true and switches the stored path to the new place.
    EXPECT_TRUE(folder.moveTo(wxString::FromUTF8(target), 287, false, nullptr));
    EXPECT_TRUE(askedWith("The new sync folder has been created, but not all of the contents"));
    EXPECT_EQ(wxString::FromUTF8(target), folder.getPath());
    std::ifstream good(target + "/good.txt"), bad(utf8(current) + "/bad.txt");
    std::string g, x;
    good >> g;
    bad >> x;
    EXPECT_EQ("good", g);
    EXPECT_EQ("bad", x);  // still at the old place, not lost
    // With an error code, remove_all reports failure without throwing, so a cleanup problem does
    // not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
}

TEST_F(SyncFolderTest, AccountMarkerOfAnotherAccount)
{
    // The folder must exist first, because the marker is written on the first check below.
    const wxString current = folder.ensureExists(false);
    EXPECT_TRUE(folder.checkAccountMarker(nullptr));  // no marker yet: written
    EXPECT_EQ("alice@example.com", folder.readAccountMarker());
    EXPECT_TRUE(folder.checkAccountMarker(nullptr));  // same owner
    EXPECT_TRUE(dialogTexts.empty());

    // Changing the user name while the marker still names alice produces the mismatch that brings
    // up the dialog.
    env.setUserProtected(u"Username", u"bob@example.com");
    dialogAnswers = {16};
    EXPECT_FALSE(folder.checkAccountMarker(nullptr));  // Cancel
    // Cancel leaves the marker alone, so the next check meets the same mismatch.
    EXPECT_EQ("alice@example.com", folder.readAccountMarker());

    dialogAnswers = {8};  // Merge Files
    EXPECT_TRUE(folder.checkAccountMarker(nullptr));
    EXPECT_EQ("bob@example.com", folder.readAccountMarker());

    // Create New Folder: the old one is set aside as "<name> (old)", then "(old - 1)".
    const std::pair<const char *, const char16_t *> rounds[] = {
        {" (old)", u"carol@example.com"}, {" (old - 1)", u"dave@example.com"}};
    // Each round signs in another user against the marker left by the previous step. Carol's round
    // moves the folder to "Kivo Test (old)" and starts a new one; in dave's round that name is
    // taken, so "Kivo Test (old - 1)" is used.
    for (const auto &round : rounds) {
        const char *suffix = round.first;
        env.setUserProtected(u"Username", round.second);
        // Written again each round, since the previous round set the old folder aside with its
        // contents.
        writeText(utf8(current) + "/keep.txt", "kept");
        dialogAnswers = {2};
        EXPECT_TRUE(folder.checkAccountMarker(nullptr)) << suffix;
        const std::string aside = utf8(current) + suffix;
        EXPECT_TRUE(isDir(aside)) << suffix;
        std::ifstream kept(aside + "/keep.txt");
        std::string text;
        kept >> text;
        EXPECT_EQ("kept", text) << suffix;
        EXPECT_TRUE(isDir(utf8(current)));
        // A new folder stands at the unchanged path and carries the new user's marker.
        EXPECT_EQ(std::u16string(round.second), Ostrel::toUtf16(folder.readAccountMarker()));
    }
}

TEST_F(SyncFolderTest, MissingFolderFindRebuildCancel)
{
    // The path is stored but never created, which is what makes the folder missing.
    folder.setPath(wxString::FromUTF8(env.base() + "/gone"));
    dialogAnswers = {16};
    EXPECT_EQ(wxString(), folder.handleMissingFolder());
    // Find: a path that does not exist asks again; OK offers the chooser once more.
    const std::string found = env.base() + "/found";
    Sync::mkdir_p(found);
    // Answer numbers depend on the dialog: 2 means Find here, but Create New Folder in the account
    // marker test.
    dialogAnswers = {2};
    // The first choice does not exist, so a message box follows; its wxOK reopens the chooser,
    // which then takes the second entry.
    choices = {wxString::FromUTF8(env.base() + "/nowhere"), wxString::FromUTF8(found)};
    answers = {wxOK};
    EXPECT_EQ(wxString::FromUTF8(found), folder.handleMissingFolder());
    EXPECT_TRUE(askedWith(wxString::FromUTF8("The folder " + env.base() + "/nowhere does not exist.")));
    EXPECT_EQ(wxString::FromUTF8(found), folder.getPath());
    // Rebuild: the default place, made.
    folder.setPath(wxString::FromUTF8(env.base() + "/gone"));
    dialogAnswers = {8};
    // Rebuilding goes back to the default place and does not recreate the missing "gone" folder.
    EXPECT_EQ(folder.defaultPath(), folder.handleMissingFolder());
    EXPECT_TRUE(isDir(utf8(folder.defaultPath())));
    // A folder that is there is simply returned.
    EXPECT_EQ(folder.defaultPath(), folder.handleMissingFolder());
}

}  // namespace
