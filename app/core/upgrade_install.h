#pragma once
// Installing a client upgrade the engine downloaded: the package's digest checked once more right
// before the hand-over, whether this user can install software, and the system's installer started
// on the package through an argument vector (never a shell). Nothing the service sent besides the
// package and its digest reaches the installer.
#include <functional>
#include <string>
#include <vector>

namespace UpgradeInstall {

// True when path is a regular file of this user (not a link) whose MD5 digest, in lower-case
// hexadecimal, is expectedMD5 (compared without regard to case). Any failure is false, logged.
bool packageMatchesDigest(const std::string &path, const std::string &expectedMD5);

// Whether this user can install a system package: root, or a member of the "sudo" group (the
// administrators the system's authorisation service asks for a package installation) with
// pkexec at hand. Tests put their own answer in place (empty: the real check again).
bool canInstall();
void setInstallPermission(std::function<bool()> check);

// The installer command the package path is appended to: by default
// {"pkexec", "apt-get", "install", "-y"}. Returns the previous one; an empty one puts the default
// back.
std::vector<std::string> setInstallerCommand(std::vector<std::string> command);
// The whole argument vector for a package (an absolute path).
std::vector<std::string> installerArguments(const std::string &packagePath);

// Starts argv as a child process (no shell) and calls onExit with its exit status (0 success,
// 128 + signal when killed) on a thread of its own once it ends. False when it could not start;
// onExit is then never called. Tests put their own runner in place (empty: the real one again).
typedef std::function<void(int status)> ExitHandler;
typedef std::function<bool(const std::vector<std::string> &argv, ExitHandler onExit)> Runner;
bool runInstaller(const std::vector<std::string> &argv, ExitHandler onExit);
Runner setRunner(Runner runner);

}  // namespace UpgradeInstall
