#pragma once
// The support bundle: one ZIP file for support staff with the client's logs and crash dumps and a
// snapshot of the machine's network and system state (addresses, routes, system release, kernel).
// The extended bundle adds copies of the engine's snapshot and metrics databases and the user's
// recent journal. The file is written with mode 0600. It never holds config.dat, the
// data-protection key, passwords, tokens or signed addresses: only *.log and *.dmp files are taken
// from the folders, and the snapshot copy has its resume addresses and key fingerprints blanked.
// Outside programs run from a fixed argument vector (never a shell) and are cut at a time-out.
// Works without a display; the menu command's questions go through SupportBundle::Ui. Logs to
// "zosync:main".
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace SupportBundle {

// What goes into a bundle and where it is taken from; empty folders mean the defaults.
struct Options
{
    bool extended = false;
    // The folder the bundle file is written to.
    std::string destinationFolder;
    // The engine's data folder (state.dat, metrics.dat, crash dumps); default
    // OSUtils::getDataDirectory().
    std::string dataFolder;
    // The folder of the log files; default defaultLogFolder().
    std::string logFolder;
    // The bundle's name starts with this; default OSUtils::getShortAppName().
    std::string shortAppName;
    // The time in the bundle's name and its entries; 0: now.
    std::time_t time = 0;
    // Each outside command is cut (and its entry left out) after this long.
    int commandTimeoutMs = 30000;
    // Output of one command beyond this is cut off (the entry keeps what came before).
    std::size_t maxCommandOutput = 8u << 20;
    // The system release file copied as "os-release.txt".
    std::string osReleasePath = "/etc/os-release";
};

// One bundle as written.
struct Result
{
    bool written = false;
    std::string path;                  // the bundle file (UTF-8)
    std::vector<std::string> entries;  // entry names, in the order written
    std::string error;                 // why nothing was written
};

// $XDG_STATE_HOME (else ~/.local/state) + "/" + short application name + "/": where the client
// and the overlay extension write their logs.
std::string defaultLogFolder();

// The bundle file's name: short application name, "_", the local time as "%Y%m%d_%H%M%S", ".zip".
std::string bundleFileName(const std::string &shortAppName, std::time_t time);

// Builds the bundle in options.destinationFolder. Entries in this order: state.dat and
// metrics.dat (extended), every *.log file of the log folder and then of the data folder when
// that is another folder, every *.dmp file of the data folder, ipaddr.txt ("ip -brief addr"),
// iproute.txt ("ip route"), os-release.txt, uname.txt ("uname -a"), and journal.txt (extended:
// "journalctl --user", the last 5000 lines of the last 7 days). A file that cannot be read and a
// command that fails, prints nothing or runs past its time-out leave their entry out. The file is
// written under a temporary name and renamed into place when complete, so a failure leaves none.
Result build(const Options &options);

// Runs argv (argv[0] looked up in PATH, no shell) with no input, collecting its standard output
// lines into output, for at most timeoutMs; output beyond maxOutput bytes is dropped. Exit code
// not 0, a signal or the time-out: one ERROR line "Error performing command "<command>" Error: "
// with the code (-1 for a time-out or signal) and the standard-error lines; false. Otherwise
// VERBOSE "Performed cmd: "<command>" - Lines stdout: n stderr: m"; true.
bool runCommandCapture(const std::vector<std::string> &argv, std::vector<std::string> &output,
                       int timeoutMs, std::size_t maxOutput = 8u << 20);

// What the menu command needs of the user interface. Each member may be empty: no folder chooser
// means nothing is written.
struct Ui
{
    // Asks for the folder the bundle goes to (prompt text, start folder); empty: cancelled.
    std::function<std::string(const std::u16string &prompt, const std::string &start)>
        chooseFolder;
    // Tells the user that the bundle was written and what it holds.
    std::function<void(const std::u16string &text)> tell;
    // Shows the new file in its folder; empty: OSUtils::showFileInFolder.
    std::function<bool(const std::string &path)> showInFolder;
};

// The text the user is told after a bundle was written: what it holds and what it never holds.
std::u16string describeBundle(const Result &result);

// The desktop folder the chooser starts in: XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs,
// else ~/Desktop; empty when that folder does not exist.
std::string desktopFolder();

}  // namespace SupportBundle

// The tray menu's "Collect log files..." (extended when the Ctrl key was held): asks for a folder
// (starting at the desktop folder), builds the bundle there, tells the user what it holds and shows
// it in the file manager. Cancelling the chooser writes nothing; a failure is logged at ERROR as
// "Unexpected exception collecting logs " and the reason. Runs on the calling (GUI) thread.
void collectLogFiles(bool extended, const SupportBundle::Ui &ui);
