#pragma once
// UTF-16 and UTF-8 for the platform layer's own use. Conversions are strict: an unpaired
// surrogate, bytes that are not UTF-8 (overlong, truncated, a surrogate, beyond U+10FFFF) make
// them fail; nothing is replaced.
#include <cstddef>
#include <string>

namespace platform {

// UTF-16 to UTF-8 and back. False on invalid text; out is then unspecified.
bool utf16ToUtf8(const char16_t *in, std::size_t length, std::string &out);
bool utf8ToUtf16(const char *in, std::size_t length, std::u16string &out);

namespace unicode {

inline bool isHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
inline bool isLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}
// The code point of a surrogate pair.
inline char32_t fromSurrogates(char16_t high, char16_t low)
{
    return 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
}

void appendUtf8(std::string &out, char32_t cp);
void appendUtf16(std::u16string &out, char32_t cp);
// Decodes the sequence at in[i] (i < length) and moves i past it; false when it is malformed.
bool nextUtf8(const char *in, std::size_t length, std::size_t &i, char32_t &cp);

}  // namespace unicode
}  // namespace platform
