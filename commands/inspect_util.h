#pragma once
// Small helpers of the inspection commands (info, clientcheck, scan): a look at a local path that
// never opens anything but a regular file, and the tab-separated rows they print.
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/program_options/positional_options.hpp>

namespace Kelvane {
struct NamedObject;
struct ObjectVersion;
}  // namespace Kelvane

namespace SyncCommands {

// The one bare word of a command, taken as its "path" option.
boost::program_options::positional_options_description pathPositional();

// A version's metadata value, empty when absent.
std::string metadataValue(const Kelvane::ObjectVersion &version, const std::string &key);
// The newest version (latest storage time), or null when the listing gave none.
const Kelvane::ObjectVersion *newestVersion(const Kelvane::NamedObject &object);
// Whether the listing gave the stored size of every live version (a service may leave it out);
// without it nothing can be said of what the object takes on the service.
bool storedSizesListed(const Kelvane::NamedObject &object);

// What a local path is, from its status (symbolic links followed, as an open would).
enum LocalKind { LOCAL_MISSING, LOCAL_REGULAR, LOCAL_DIRECTORY, LOCAL_SPECIAL };
LocalKind localKind(const std::string &path);
// "FIFO", "socket", "character device", "block device" or "special file".
std::string specialKindName(const std::string &path);
// Opens a regular file for reading and closes it again: false when it cannot be read. Never opens
// anything else (a FIFO would block the console until a writer came).
bool canReadRegularFile(const std::string &path);

// Every cell followed by a tab, but a cell that is exactly a tab or a line break is written
// alone; then a line break.
void printRow(std::ostream &os, const std::vector<std::string> &cells);
// Every cell padded with blanks to its width (never cut), then a tab unless the cell is a lone
// tab or line break; then a line break.
void printTableRow(std::ostream &os, const std::vector<std::string> &cells,
                   const std::vector<int> &widths);

}  // namespace SyncCommands
