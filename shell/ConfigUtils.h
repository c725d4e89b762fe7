#pragma once
// The extension's settings: its code name (from the library's own file name), the host process
// and its level, and the values it reads from the per-user app key of the client program. The
// client's changes take effect at once: reads open the key afresh, except the two values of every
// badge decision, which are kept only until a change notification of the key says otherwise.
#include <string>

#include "platform/registry.h"

namespace kivoshell {

// Host levels: what the library does in a process, by the process's executable name.
enum HostLevel { HOST_REFUSED = 0, HOST_IDLE = 1, HOST_SETUP = 2, HOST_SHELL = 4 };

// The code name in a library file name: lower-cased, a leading "lib" dropped, cut at the first
// "shell.so" ("libkivosyncshell.so" gives "kivosync"); empty (with a WARN line) when "shell.so"
// does not occur or begins the name.
std::string codeNameOfFile(const std::string &fileName);
// The code name of this library (its own file name).
std::string moduleCodeName();
// The full path of this library.
std::string modulePath();

// The host's executable file name, lower-cased, and its level.
std::string hostExeName();
int hostLevelOf(const std::string &exeName);
int hostLevel();

// The app key HKEY_CURRENT_USER\SOFTWARE\<code name> opened for queries; null when it cannot be.
platform::HKEY openAppKey(const std::string &codeName);
// A string value; the default when missing, empty or unreadable.
std::string queryRegString(platform::HKEY key, const std::u16string &name, const std::string &def);
std::string readAppKeyString(const std::string &codeName, const std::u16string &name);
// A DWORD value; the default when missing or not 4 bytes.
platform::DWORD readAppKeyDword(const std::string &codeName, const std::u16string &name,
                                platform::DWORD def);

// True when the app key opens and ShellStatusBadges is not 0.
bool badgesEnabled(const std::string &codeName);
// The sync folder (Folder) when badges are on and the value fits 260 characters; else empty.
std::string badgeFolder(const std::string &codeName);
// The same folder followed by "/", in UTF-16 (empty when the folder is).
std::u16string badgeFolderPrefix(const std::string &codeName);
// The log level from shell.log (0 when absent) and, when above 0, the log file path:
// $XDG_STATE_HOME (else ~/.local/state) + "/" + code name + "/shell.log".
std::string shellLogSetting(const std::string &codeName, platform::DWORD &level);

// The status pipe's name for a code name, as the client program builds it for ShortAppName.
std::u16string makePipeName(const std::string &codeName);
std::u16string pipeNameForModule();

}  // namespace kivoshell
