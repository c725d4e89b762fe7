#pragma once
// Configuration values from the registry: the loader for an open key, used by
// Config::loadFromRegistry and by the watch of a key.
#include "ostrel/config.h"
#include "platform/registry.h"

namespace Ostrel {

// Applies the values of an open key (opened with KEY_QUERY_VALUE) to the registered variables
// of the same exact names: REG_SZ and REG_EXPAND_SZ as text (not expanded, without a final zero
// character), REG_DWORD (4 bytes) as an unsigned and REG_QWORD (8 bytes) as a signed number;
// other types, names no variable has and texts a variable refuses are skipped. A value whose
// application raises is logged and skipped; the others are still applied. A failure to read
// the key itself raises the native exception of the failing call.
void loadFromRegistry(platform::HKEY key);

}  // namespace Ostrel
