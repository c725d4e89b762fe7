#pragma once
// An address as a log line may show it: user information and signed query values hidden.
#include <string>

namespace Sync {

// "<unparsable address>" for text that is no address.
std::string addressForLog(const std::string &address);

}  // namespace Sync
