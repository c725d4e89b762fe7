#pragma once
// ASCII-only text helpers for protocol names (package names, authentication schemes, realms) that
// compare without regard to case; no locale is consulted, bytes outside A-Z compare as they are.
#include <string>

namespace platform {

// Whether a equals the NUL-terminated b, ignoring the case of ASCII letters.
bool equalsNoCase(const std::string &a, const char *b);

}  // namespace platform
