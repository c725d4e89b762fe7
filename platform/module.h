#pragma once
// Run-time lookup of platform functions by library and name, in place of loading system
// libraries. The platform layer's functions are listed in one export table (exports.cpp); a test
// can hide an entry so that callers fall back as they would on a system that lacks it.
#include "platform/winerror.h"

namespace platform {

struct Library;
typedef Library *HMODULE;

// The library whose name matches (case-insensitively, with or without ".dll"), or nullptr with
// last error ERROR_MOD_NOT_FOUND (126). Never needs freeing.
HMODULE LoadLibraryW(const char16_t *name);
// The function exported under that exact name, or nullptr with last error ERROR_PROC_NOT_FOUND (127).
void *GetProcAddress(HMODULE library, const char *name);

// Test hook: hide or show one export; a hidden export is reported as missing.
void setExportHidden(const char *library, const char *name, bool hidden);
// The number of GetProcAddress calls so far, so tests can see that a bound entry is not looked up again.
unsigned long procLookups();

}  // namespace platform
