#pragma once
// The resource library's texts, pictures and names in the toolkit's types, for the windows.
#include <initializer_list>
#include <string>

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/string.h>

wxString uiText(unsigned id);
// The text with %1, %2, ... filled in.
wxString uiFormat(unsigned id, std::initializer_list<wxString> inserts);
wxBitmap uiBitmap(unsigned id);
wxIcon uiIcon(unsigned id);
wxString uiAppName();
wxString uiCompanyName();

// The resource library's and the registry store's UTF-16 texts and the toolkit's strings.
std::u16string toU16(const wxString &text);
wxString fromU16(const std::u16string &text);
