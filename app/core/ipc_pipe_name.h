#pragma once
// The name of the per-user pipe between the client program and the overlay extension. Both sides
// build it the same way, so this file is compiled into the extension too and uses nothing but the
// C library and the platform layer's text conversion.
#include <string>

// "\\.\pipe\" + name, then "-" + the user's login name, then "-" + $USERDOMAIN when that is set,
// all lower-cased (ASCII letters only, as the two sides must agree whatever their locale). A part
// that cannot be found (no passwd entry for the user, no domain) is left out with its "-".
std::u16string makeIpcPipeName(const std::u16string &name);
