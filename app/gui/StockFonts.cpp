/*
 * Builds eight fonts of one face on the first initStockFonts call and serves them by index. Until
 * that call has run, getStockFont returns fonts that are not IsOk, even for valid indexes.
 */
#include "app/gui/StockFonts.h"

#include <wx/settings.h>

namespace {

constexpr int kSlots = 9;

wxFont &slot(int index)
{
    static wxFont fonts[kSlots];
    return fonts[index];
}

wxFont makeFont(int pixelHeight, wxFontWeight weight)
{
    // A width of 0 leaves the character width to the toolkit; only the pixel height is fixed.
    wxFont font(wxSize(0, pixelHeight), wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, weight, false,
                "Segoe UI", wxFONTENCODING_DEFAULT);
    return font;
}

}  // namespace

void initStockFonts()
{
    // Slot 0 is filled first and stands for the whole table.
    if (slot(0).IsOk())
        return;
    struct Entry
    {
        int height;
        wxFontWeight weight;
    };
    static const Entry table[] = {
        {12, wxFONTWEIGHT_NORMAL}, {12, wxFONTWEIGHT_BOLD}, {11, wxFONTWEIGHT_NORMAL},
        {11, wxFONTWEIGHT_BOLD},   {9, wxFONTWEIGHT_NORMAL}, {27, wxFONTWEIGHT_NORMAL},
        {13, wxFONTWEIGHT_BOLD},   {15, wxFONTWEIGHT_NORMAL},
    };
    for (int i = 0; i < 8; ++i)
        slot(i) = makeFont(table[i].height, table[i].weight);
    // Slot 8 stays an empty font on purpose: windows that ask for it get the toolkit's default.
}

wxFont getStockFont(int index)
{
    if (index < 0 || index >= kSlots)
        return wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    return slot(index);
}
