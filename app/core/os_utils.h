#pragma once
// What the client needs of the operating system: the application's names and code name with
// their registry source and built-in fall-backs, the registry paths and the data directory,
// version and privilege checks, start-at-login and shortcut entries (freedesktop .desktop files),
// showing a file in the file manager and opening addresses in the user's browser, and the table
// of optional platform functions. Logs to "zosync:util".
#include <functional>
#include <string>
#include <vector>

#include "sync/services/software_version.h"

namespace OSUtils {

// The program file's base name without extension ("kivosync" for the program); "kivosync" with a
// WARN line when the program path cannot be had. Cached once determined.
std::u16string getCodeName();
// Tests and tools that run under another program name use the product's key through this.
void setCodeName(const std::u16string &codeName);
// The code name of a program path: the text after its last "/" of the path cut at its last ".".
std::u16string codeNameFromPath(const std::string &programPath);

// A string value of the product key of the machine root, read-only; empty when absent.
std::u16string readMachineAppValue(const std::u16string &name);
// AppName / ShortAppName / CompanyName of the machine key, with the fall-backs "Kivo Sync",
// "kivosync" (both only when the code name is exactly "kivosync") and "Kivo". A non-empty result
// is cached for the process.
std::u16string getAppName();
std::u16string getShortAppName();
std::u16string getCompanyName();
// Forgets the cached names (tests, and a console command that changes the machine key).
void resetNameCaches();

// "SOFTWARE\" + code name, and that + "\config".
std::u16string getAppRegistryPath();
std::u16string getConfigRegistryPath();

// $XDG_DATA_HOME (else ~/.local/share) + "/" + short application name + "/", made when missing
// (a failure logged at INFO). UTF-8.
std::string getDataDirectory();

// The running program's version: read once from the build; 0.0.0.0 when unknown.
Sync::SoftwareVersion getProductVersionFromResource();
// The version's text when major, minor or build is above 0, else "(built <date> <time>)".
std::u16string getVersionText();

// Linux counterparts of the Windows checks: there is no WOW64, an administrator is root, and a
// desktop user never elevates in place.
bool isVistaOrLater();
bool isWow64();
bool isAdmin();
bool canElevate();

// Start at login: ~/.config/autostart/<short name>.desktop (UTF-8 paths; empty when unknown).
std::string getStartupShortcutPath();
bool hasStartupShortcut();
// Writes the autostart entry for the running program when none exists yet.
bool createShortcut();
bool removeStartupShortcut();
// A desktop entry at a path that starts the target (a program or a folder).
bool createShellLink(const std::string &linkPath, const std::string &target);

// Where a command would be run for the opening helpers; tests point it at a recorder. The
// arguments are handed over as a vector, never through a shell.
typedef std::function<bool(const std::vector<std::string> &argv)> Launcher;
void setLauncher(const Launcher &launcher);
// Runs argv detached (double fork, no shell); true when the program could be started.
bool launchDetached(const std::vector<std::string> &argv);

// Opens an http or https address in the user's browser (xdg-open). Any other scheme, control
// characters or an address that does not parse is refused (false, WARN).
bool openUrl(const std::string &url);
// Opens a local folder in the file manager (xdg-open on a file: address).
bool openFolder(const std::string &path);
// Shows a file selected in its folder: the file manager's D-Bus ShowItems, else the folder.
bool showFileInFolder(const std::string &path);
// Makes the file manager start afresh, so that it loads the badge extension: its own quit
// command ("nautilus -q"), then, once the user's file manager has ended (10 s at most), a new
// window of it, so that the user is not left without one. Runs detached; false when it could not
// be started.
bool restartExplorer();
// The fixed script restartExplorer runs with /bin/sh (it takes no outside text).
extern const char kRestartFileManagerScript[];
// Builds the file: address of an absolute local path (percent-encoded).
std::string fileUrl(const std::string &path);

// Optional platform functions, looked up by name once; a missing entry is null.
struct OptionalApis
{
    bool loaded = false;
    void *WinHttpGetDefaultProxyConfiguration = nullptr;
    void *WinHttpGetProxyForUrl = nullptr;
    void *WinHttpGetIEProxyConfigForCurrentUser = nullptr;
    void *WinHttpOpen = nullptr;
    void *WinHttpCloseHandle = nullptr;
};
const OptionalApis &loadOptionalApis();

}  // namespace OSUtils
