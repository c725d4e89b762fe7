/*
 * Defines the interface identifiers, compares GUIDs and turns them to and from braced text.
 * CLSIDFromString checks length and punctuation first, then has readHex take each field from its
 * fixed offset; guidText prints the same layout, so its output can be read back.
 */
#include "shell/com.h"

#include <cstdio>
#include <cstring>

namespace kivoshell {

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IShellIconOverlayIdentifier = {
    0x0C6C4200, 0xC589, 0x11D0, {0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1}};

bool operator==(const GUID &a, const GUID &b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

namespace {

int hexDigit(WCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[at]; false when one is not a hex digit.
bool readHex(LPCWSTR text, size_t at, int digits, std::uint32_t &value)
{
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int d = hexDigit(text[at + i]);
        if (d < 0)
            return false;
        // Earlier digits move up four bits: "1aF" gives 0x1, 0x1A, then 0x1AF. Eight digits fill
        // the 32 bits exactly.
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

}  // namespace

HRESULT CLSIDFromString(LPCWSTR text, CLSID *out)
{
    if (!text || !out)
        return E_INVALIDARG;
    size_t length = 0;
    // Counting stops at 40, enough to tell that a longer text does not have the 38 characters
    // required.
    while (text[length] && length < 40)
        ++length;
    // {8-4-4-4-12}
    if (length != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' ||
        text[14] != u'-' || text[19] != u'-' || text[24] != u'-')
        return E_INVALIDARG;
    // Filled aside, as a bad digit may turn up as late as the last pair.
    CLSID g;
    std::uint32_t v;
    if (!readHex(text, 1, 8, v))
        return E_INVALIDARG;
    g.Data1 = v;
    if (!readHex(text, 10, 4, v))
        return E_INVALIDARG;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!readHex(text, 15, 4, v))
        return E_INVALIDARG;
    g.Data3 = static_cast<std::uint16_t>(v);
    // Where each pair of digits starts: two pairs before the hyphen at 24, six after it.
    const size_t bytes[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, bytes[i], 2, v))
            return E_INVALIDARG;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    *out = g;
    return S_OK;
}

std::string guidText(const GUID &g)
{
    // Room for the 38 characters and the terminating zero.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buffer;
}

}  // namespace kivoshell
