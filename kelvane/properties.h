#pragma once
// Lists of named values as the storage service puts them into header values:
// name=value pairs separated by commas, each name and value a token or a quoted string.
#include <map>
#include <string>

namespace Kelvane {

// The pairs of one header value, quoted strings unquoted; a later pair replaces an earlier one of
// the same name. Parsing stops at the first byte that breaks the form: the pairs completed before
// it are returned and the rest of the text is ignored.
std::map<std::string, std::string> parseProperties(const std::string &text);

}  // namespace Kelvane
