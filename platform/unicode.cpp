/*
 * Converts strictly between UTF-16 and UTF-8, one code point at a time. Each direction decodes a
 * code point from the input, then hands it to the append function of the other encoding. All
 * validation sits on the decoding side; the append functions encode whatever they get, so a caller
 * must pass a code point that is no surrogate and at most 0x10FFFF. The first malformed sequence
 * ends a conversion, leaving the text converted so far in the output.
 */
#include "platform/unicode.h"

namespace platform {
namespace unicode {

void appendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendUtf16(std::u16string &out, char32_t cp)
{
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        // The 20 bits left are split in halves: 0x1F600 becomes 0xF600, giving 0xD83D and 0xDE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// Moves i only on success; cp may already be overwritten when this returns false.
bool nextUtf8(const char *in, std::size_t length, std::size_t &i, char32_t &cp)
{
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t extra;
    // Smallest value that needs this sequence length; C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t min;
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    } else if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        extra = 1;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        extra = 2;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        extra = 3;
        min = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
        return false;
    }
    // i + extra is the index of the last byte, so it must be below length before the loop reads
    // it.
    if (i + extra >= length)
        return false;
    for (std::size_t k = 1; k <= extra; ++k) {
        unsigned char cc = static_cast<unsigned char>(in[i + k]);
        if ((cc & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond the last plane are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    i += extra + 1;
    return true;
}

}  // namespace unicode

bool utf16ToUtf8(const char16_t *in, std::size_t length, std::string &out)
{
    // Cleared before in is read, so in must not point into out.
    out.clear();
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        char16_t c = in[i];
        if (unicode::isHighSurrogate(c)) {
            if (i + 1 >= length || !unicode::isLowSurrogate(in[i + 1]))
                return false;
            unicode::appendUtf8(out, unicode::fromSurrogates(c, in[i + 1]));
            // Skips the low surrogate; the loop's own increment passes the high one.
            ++i;
        } else if (unicode::isLowSurrogate(c)) {
            return false;
        } else {
            unicode::appendUtf8(out, c);
        }
    }
    return true;
}

bool utf8ToUtf16(const char *in, std::size_t length, std::u16string &out)
{
    out.clear();
    // Enough for any input: one to three bytes give one unit, four bytes give two.
    out.reserve(length);
    for (std::size_t i = 0; i < length;) {
        char32_t cp;
        if (!unicode::nextUtf8(in, length, i, cp))
            return false;
        unicode::appendUtf16(out, cp);
    }
    return true;
}

}  // namespace platform
