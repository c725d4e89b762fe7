#pragma once
// The process-wide table of stock fonts: one face at a handful of fixed pixel heights, shared by
// every window of the client so that no window makes fonts of its own.
#include <wx/font.h>

// Fills the table; a second call leaves the fonts that are already there untouched.
void initStockFonts();

// A shared copy of slot 0..8 (slot 8 is an empty font); any other index gives the system's
// default GUI font.
wxFont getStockFont(int index);
