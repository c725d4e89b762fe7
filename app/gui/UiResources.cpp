/*
 * Converts between UTF-16 and the toolkit's strings by way of UTF-8, and passes resource texts and
 * names through those conversions, so that window code deals in toolkit types alone.
 */
#include "app/gui/UiResources.h"

#include <vector>

#include "app/core/os_utils.h"
#include "app/core/resource_library.h"
#include "app/gui/ResourceImages.h"
#include "platform/unicode.h"

wxString fromU16(const std::u16string &text)
{
    std::string utf8;
    platform::utf16ToUtf8(text.data(), text.size(), utf8);
    return wxString::FromUTF8(utf8.data(), utf8.size());
}

std::u16string toU16(const wxString &text)
{
    // The buffer is kept in a local because the conversion reads through its pointer.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    std::u16string out;
    platform::utf8ToUtf16(utf8.data(), utf8.length(), out);
    return out;
}

wxString uiText(unsigned id)
{
    // A null lookup becomes an empty string, so callers test for empty, not null.
    const char16_t *text = loadResourceString(id);
    return text ? fromU16(text) : wxString();
}

wxString uiFormat(unsigned id, std::initializer_list<wxString> inserts)
{
    std::vector<std::u16string> values;
    for (const wxString &insert : inserts)
        values.push_back(toU16(insert));
    return fromU16(formatResourceStringList(id, values));
}

wxBitmap uiBitmap(unsigned id)
{
    return loadResourceBitmap(id);
}

wxIcon uiIcon(unsigned id)
{
    return loadResourceIcon(id);
}

wxString uiAppName()
{
    return fromU16(OSUtils::getAppName());
}

wxString uiCompanyName()
{
    return fromU16(OSUtils::getCompanyName());
}
