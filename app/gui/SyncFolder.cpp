/*
 * Reads and writes the stored path of the sync folder and runs the dialogs around creating,
 * finding, moving and claiming it. No path is cached: getPath opens the preferences anew at each
 * call, so a method that changes the place has to call setPath before ensureExists or
 * setFolderIcon, which take the path from there. Judging a path, moving the directory and handling
 * the marker file are left to SyncFolderOps, whose results are turned into messages here. An empty
 * string or false tells the caller that the user declined or a step failed.
 */
#include "app/gui/SyncFolder.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <wx/msgdlg.h>

#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/gui/MessageBoxDialog.h"
#include "app/gui/Prompt.h"
#include "app/gui/UiResources.h"
#include "ostrel/log.h"
#include "platform/unicode.h"
#include "sync/services/fs_utils.h"

using namespace SyncFolderOps;

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:folder");

constexpr unsigned kCannotCreate = 111, kCancel = 239, kExists = 253, kOtherAccount = 262,
                   kOld = 263, kOldNumbered = 264, kRenameError = 265, kCreateNew = 266,
                   kMerge = 267, kMissing = 288, kFind = 289, kRebuild = 290, kNoSuchFolder = 291,
                   kPartialMove = 292, kFat = 294, kRenameConfirm = 295, kVolumeRoot = 329,
                   kEmptyPath = 330, kSystemPlace = 331, kChooseMessage = 4010;

std::string utf8(const wxString &text)
{
    return std::string(text.utf8_str());
}

wxString fromUtf8(const std::string &text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

// stat follows symbolic links, so a link to a directory counts; a missing or unreachable path is
// simply not a directory.
bool isDirectory(const wxString &path)
{
    struct stat st;
    return ::stat(utf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Device and inode identify the folder, so another spelling of its path or a symbolic link to it
// still matches. A path that does not exist matches nothing.
bool sameObject(const wxString &a, const wxString &b)
{
    struct stat x, y;
    return ::stat(utf8(a).c_str(), &x) == 0 && ::stat(utf8(b).c_str(), &y) == 0 &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

std::string homeFolder()
{
    const char *home = std::getenv("HOME");
    return home ? std::string(home) : std::string();
}

// Runs a program with an argument vector (never a shell) and waits a bounded time for it.
bool runQuietly(const std::vector<std::string> &argv)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        // execvp needs the closing null and returns only on failure. The child then leaves through
        // _exit, which skips the exit handlers inherited from the parent, and its status 127 makes
        // the caller see false.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // 100 polls with 50 ms of sleep between them give the program about 5 seconds. After that it
    // is killed and waited for once more, so that no zombie process stays behind.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ::usleep(50000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

// The file manager's sidebar entry for the folder (in place of the shell's Links shortcut).
void addBookmark(const wxString &path)
{
    if (!SyncFolderOps::updateBookmark(SyncFolderOps::bookmarksFilePath(),
                                       OSUtils::fileUrl(utf8(path)),
                                       utf8(fromU16(OSUtils::getAppName())))) {
        OSTREL_LOG_WARNING(g_log) << "Failed to add the sync folder to the file manager's bookmarks";
    }
}

}  // namespace

SyncFolder::SyncFolder() = default;

// A non-empty text replaces the one looked up by textId; this is how a text with its placeholders
// filled in gets shown.
void SyncFolder::notice(unsigned textId, const wxString &text)
{
    showMessageBox(text.empty() ? uiText(textId) : text, uiAppName(), wxOK | wxICON_EXCLAMATION);
}

// Reading can also write: when nothing is stored, the default place is stored at once, so later
// calls keep to it even if HOME changes. The result is empty when there is neither a stored path
// nor a HOME to build one from.
wxString SyncFolder::getPath()
{
    Preferences app;
    app.open();
    const wxString stored = fromU16(app.getString(u"Folder"));
    if (!stored.empty())
        return stored;
    const wxString fallback = defaultPath();
    if (!fallback.empty())
        setPath(fallback);
    return fallback;
}

void SyncFolder::setPath(const wxString &path)
{
    Preferences app;
    app.open();
    app.setString(u"Folder", toU16(fromUtf8(stripTrailingSeparators(utf8(path)))));
}

wxString SyncFolder::defaultPath() const
{
    const std::string home = homeFolder();
    if (home.empty())
        return wxString();
    return fromUtf8(stripTrailingSeparators(home)) + "/" + fromU16(OSUtils::getAppName());
}

// Returns the path once a directory is there, or an empty string when the user gives up. setIcon
// matters only for a folder that exists already; one that is created here gets its icon in any
// case.
wxString SyncFolder::ensureExists(bool setIcon)
{
    wxString path = getPath();
    if (isDirectory(path)) {
        if (setIcon)
            setFolderIcon();
        return path;
    }
    for (;;) {
        // The directory test that follows decides, not the result of mkdir_p. An empty path or the
        // root is not created, so an empty one goes straight on to the question.
        if (!path.empty() && path != "/")
            Sync::mkdir_p(utf8(path));
        if (isDirectory(path)) {
            setFolderIcon();
            return path;
        }
        const wxString text = uiFormat(kCannotCreate, {path, uiAppName()});
        OSTREL_LOG_ERROR(g_log) << utf8(text);
        if (showMessageBox(text, uiAppName(), wxYES_NO | wxICON_WARNING) != wxYES)
            return wxString();
        path = chooseLocation(nullptr, wxString());
        if (path.empty())
            return wxString();
        // Stored before the next round, because setFolderIcon reads the path from the preferences
        // and not from this variable.
        setPath(path);
    }
}

// Works on the stored path and is cosmetic: a failure is logged, not returned, and the bookmark is
// added even when gio fails. The call can block for the few seconds that runQuietly waits.
void SyncFolder::setFolderIcon()
{
    const wxString path = getPath();
    if (path.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Cannot set folder icon because sync folder not established yet";
        return;
    }
    // The file manager's own metadata: the folder shows the application's icon from the theme.
    if (!runQuietly({"gio", "set", utf8(path), "metadata::custom-icon-name", "kivosync"})) {
        OSTREL_LOG_WARNING(g_log) << "Failed to set folder icon on sync folder";
    }
    addBookmark(path);
}

wxString SyncFolder::handleMissingFolder()
{
    const wxString stored = getPath();
    if (isDirectory(stored))
        return stored;
    // Yes stands for finding the folder, No for rebuilding it at the default place; anything else
    // leaves the stored path as it is and returns an empty string.
    pvxMessageBoxDialog box(nullptr, uiFormat(kMissing, {uiAppName(), defaultPath()}),
                            uiAppName(), wxYES | wxNO | wxCANCEL);
    box.yesLabelId = kFind;
    box.noLabelId = kRebuild;
    box.cancelLabelId = kCancel;
    const int result = box.ShowModal();
    if (result == wxNO) {
        const wxString fallback = defaultPath();
        // ensureExists works on the stored path, so the default has to be stored first.
        setPath(fallback);
        ensureExists(false);
        return fallback;
    }
    if (result != wxYES)
        return wxString();
    // An empty choice is not a directory either, so it leads to the same message, where OK opens
    // the chooser again and Cancel ends the search. The path is stored only once an existing
    // directory has been picked.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const wxString chosen = chooseLocation(nullptr, wxString());
        if (isDirectory(chosen)) {
            setPath(chosen);
            setFolderIcon();
            return chosen;
        }
        if (showMessageBox(uiFormat(kNoSuchFolder, {chosen}), uiAppName(), wxOK | wxCANCEL) !=
            wxOK)
            return wxString();
    }
    return wxString();
}

void SyncFolder::open()
{
    const wxString path = getPath();
    if (!path.empty())
        OSUtils::openFolder(utf8(path));
}

wxString SyncFolder::chooseLocation(wxWindow *parent, const wxString &start)
{
    // Without a start folder the chooser opens at the stored place; that lookup may store the
    // default path, as getPath does.
    return chooseFolder(uiText(kChooseMessage), start.empty() ? getPath() : start, parent);
}

bool SyncFolder::validateLocation(const wxString &pathIn)
{
    // A relative path is judged as seen from the working directory. The absolute form stays local
    // to this check; the caller's string is not changed.
    std::string path = utf8(pathIn);
    if (!path.empty() && path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd)))
            path = Sync::makeAbsolutePath(path, cwd);
    }
    switch (checkLocation(path, homeFolder())) {
    case Location::Empty:
    case Location::NotAbsolute:
        notice(kEmptyPath);
        return false;
    case Location::FatFileSystem:
        notice(kFat);
        return false;
    case Location::SystemRoot:
    case Location::HomeFolder:
        // The whole system or the whole home folder would put everything of the user (and
        // the client's own settings) into the account.
        notice(kSystemPlace);
        return false;
    case Location::VolumeRoot:
        // A volume's root is the one case left to the user, and any answer but No accepts it.
        return showMessageBox(uiFormat(kVolumeRoot, {fromUtf8(path)}), uiAppName(),
                              wxYES_NO | wxICON_EXCLAMATION) != wxNO;
    case Location::Acceptable:
        return true;
    }
    return false;
}

// Moves the folder and stores its new place; false means that the stored path has not changed. The
// checks run from silent refusals to messages, and the confirmation comes last, so that the user
// sees the final target with any appended name.
bool SyncFolder::moveTo(const wxString &targetIn, unsigned confirmTextId, bool appendAppName,
                        wxWindow *parent)
{
    const wxString current = getPath();
    // Choosing the current folder again ends silently here, before it could be reported as an
    // existing target.
    if (sameObject(targetIn, current))
        return false;
    wxString target = targetIn;
    target.Trim(true).Trim(false);
    target = fromUtf8(stripTrailingSeparators(utf8(target)));
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link also counts as an occupied name,
    // and isDirectory then turns it down.
    if (::lstat(utf8(target).c_str(), &st) == 0) {
        if (!isDirectory(target))
            return false;
        // A folder with content is taken as the parent of the new one: with appendAppName, /data
        // becomes /data/ followed by the application's name.
        if (!isEmptyDirectory(utf8(target)) && appendAppName)
            target += (target.EndsWith("/") ? "" : "/") + fromU16(OSUtils::getAppName());
    }
    // Looked up again because the step above may have extended the target.
    if (::lstat(utf8(target).c_str(), &st) == 0) {
        notice(kExists, uiFormat(kExists, {fromUtf8(lastComponent(utf8(target))),
                                            fromUtf8(parentFolder(utf8(target)))}));
        return false;
    }
    if (!validateLocation(target))
        return false;
    if (showMessageBox(uiFormat(confirmTextId, {target}), uiAppName(), wxOK | wxCANCEL, parent) !=
        wxOK)
        return false;
    const MoveReport report = moveDirectory(utf8(current), utf8(target), m_copier);
    if (report.result == MoveResult::Failed) {
        notice(kRenameError);
        return false;
    }
    // A partial move still switches to the target after telling the user; only a failed one keeps
    // the old path.
    if (report.result == MoveResult::Partial)
        notice(kPartialMove);
    setPath(target);
    addBookmark(target);
    return true;
}

bool SyncFolder::rename(const wxString &newName, wxWindow *parent)
{
    // A new name, not a new place: no separators and no "." or "..".
    if (newName.empty() || newName.Find('/') != wxNOT_FOUND || newName == "." || newName == "..")
        return false;
    // The new name replaces the last component: /home/u/Old renamed to New gives /home/u/New. A
    // slash is added only where the parent does not already end in one, as the root does.
    const wxString parentPath = fromUtf8(parentFolder(utf8(getPath())));
    return moveTo(parentPath + (parentPath.EndsWith("/") ? "" : "/") + newName, kRenameConfirm,
                  false, parent);
}

std::string SyncFolder::readAccountMarker()
{
    return SyncFolderOps::readAccountMarker(utf8(getPath()));
}

bool SyncFolder::writeAccountMarker()
{
    Preferences app;
    app.open();
    std::u16string user = app.getProtectedString(u"Username");
    SyncFolderOps::writeAccountMarker(utf8(getPath()), utf8(fromU16(user)));
    return true;
}

// Decides whether the account of the stored user name may use the folder. A folder without an
// owner is claimed at once and a matching owner passes; for another owner the user chooses between
// a new folder, a merge and cancelling, which changes nothing.
bool SyncFolder::checkAccountMarker(wxWindow *parent)
{
    Preferences app;
    app.open();
    const std::string user = utf8(fromU16(app.getProtectedString(u"Username")));
    const std::string owner = readAccountMarker();
    if (owner.empty())
        return writeAccountMarker();
    if (owner == user)
        return true;
    pvxMessageBoxDialog box(parent, uiFormat(kOtherAccount, {uiCompanyName()}), uiAppName(),
                            wxYES | wxNO | wxCANCEL);
    box.yesLabelId = kCreateNew;
    box.noLabelId = kMerge;
    box.cancelLabelId = kCancel;
    const int result = box.ShowModal();
    if (result == wxCANCEL)
        return false;
    // The other account's files are kept under a new name. The stored path still names the old
    // place, so ensureExists creates a fresh folder there, which is then marked for this account.
    if (result == wxYES) {
        const wxString aside = renameDirectory(getPath());
        if (aside.empty()) {
            notice(kRenameError);
            return false;
        }
        OSTREL_LOG_INFO(g_log) << "Sync folder for other account renamed to " << utf8(aside);
        if (ensureExists(false).empty())
            return false;
        return writeAccountMarker();
    }
    // Merging leaves the files where they are and only replaces the owner in the marker.
    return writeAccountMarker();
}

wxString SyncFolder::renameDirectory(const wxString &path)
{
    const wxString base = fromUtf8(stripTrailingSeparators(utf8(path)));
    // Supplies candidate names: 0 asks for the plain one, any other number is put into the
    // numbered text.
    const std::string result = renameAside(utf8(base), [&](unsigned n) {
        return utf8(n == 0 ? uiFormat(kOld, {base})
                           : uiFormat(kOldNumbered, {base, wxString::Format("%u", n)}));
    });
    return fromUtf8(result);
}
