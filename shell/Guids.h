#pragma once
// The class identifiers of the three overlay handlers.
#include <string>

#include "shell/com.h"

namespace kivoshell {

enum BadgeType { BADGE_UP_TO_DATE = 0, BADGE_PENDING = 1, BADGE_NOT_UPLOADED = 2 };

// The identifiers this library is built with. Nothing registers classes on Linux, so these serve
// while the app key names none of its own (overlay.uptodate, overlay.pendingchanges,
// overlay.notuploaded).
extern const CLSID kBuiltInOverlayClsids[3];

// "{" in front when the text holds no "{", "}" at the end when it holds no "}".
std::string braceGuidText(const std::string &text);

// Reads the three identifiers of the app key into out (in badge type order). True when all three
// converted; conversions before a failure keep their values. When the key names none of the three,
// the built-in identifiers are taken.
bool loadOverlayGuids(const std::string &codeName, CLSID out[3]);

}  // namespace kivoshell
