#pragma once
// The services' extended error codes (header "X-Extended-Error-Code") and the engine's backup
// result codes: one built-in table of names and English messages, read-only after start-up.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>

namespace Sync {

// code -> (message, name). Filled by a static initialiser; lookups never insert.
typedef std::map<std::int32_t, std::pair<std::string, std::string>> ServerErrorTable;
const ServerErrorTable &serverErrorTable();

// "invalid" for a code the table does not hold.
std::string serverErrorMessage(int code);
std::string serverErrorName(int code);

// name:code - message, then the support page of that name; returns os.
std::ostream &writeServerErrorHelp(int code, std::ostream &os);

}  // namespace Sync
