/*
 * Converts strings between raw bytes, base64, hexadecimal, UTF-8 and UTF-16, and also computes
 * digests, splits and replaces. Most std::string overloads only pass pointer and size to the form
 * that does the work, so embedded zero bytes count as data. The digests are raw bytes, which the
 * Hex variants pass through hexstringFromData, and both split functions share splitWith. Failures
 * are reported in different ways: base64decode returns an empty string, while the hexadecimal and
 * Unicode conversions throw. The functions keep no state between calls.
 */
#include "ostrel/string.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include <openssl/evp.h>

#include "ostrel/exception.h"
#include "platform/unicode.h"
#include "platform/winerror.h"

namespace Ostrel {

namespace {

// Indexed by a 6-bit value. base64Value is the inverse and has to agree with this order: 'A' is 0,
// 'a' is 26, '0' is 52 and '/' is 63.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for characters outside the alphabet, -2 for the pad character.
int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return -2;
    return -1;
}

// Returns the raw digest, 16 bytes for MD5 and 20 for SHA-1. It may contain zero bytes, so the
// string is built with an explicit length.
std::string digest(const EVP_MD *md, const void *data, size_t length)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (!EVP_Digest(data, length, out, &outLength, md, nullptr))
        throw std::bad_alloc();  // only fails when the digest context cannot be allocated
    return std::string(reinterpret_cast<const char *>(out), outLength);
}

}  // namespace

// Packs three bytes into 24 bits and writes them as four 6-bit indexes, highest first. "Man" is
// 0x4D616E, which gives 19, 22, 5, 46 and so "TWFu".
std::string base64encode(const void *data, size_t length)
{
    const unsigned char *in = static_cast<const unsigned char *>(data);
    std::string result;
    result.reserve(length * 4 / 3 + 2);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned long word = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        result += kBase64Alphabet[(word >> 18) & 0x3F];
        result += kBase64Alphabet[(word >> 12) & 0x3F];
        result += kBase64Alphabet[(word >> 6) & 0x3F];
        result += kBase64Alphabet[word & 0x3F];
    }
    size_t rest = length - i;
    // One or two bytes are left over. Missing low bits are zero and '=' fills the group up to four
    // characters: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (rest) {
        unsigned long word = in[i] << 16;
        if (rest == 2)
            word |= in[i + 1] << 8;
        result += kBase64Alphabet[(word >> 18) & 0x3F];
        result += kBase64Alphabet[(word >> 12) & 0x3F];
        result += rest == 2 ? kBase64Alphabet[(word >> 6) & 0x3F] : '=';
        result += '=';
    }
    return result;
}

std::string base64encode(const std::string &data)
{
    return base64encode(data.data(), data.size());
}

// Works on groups of four characters and gives up at the first bad one, discarding what was
// decoded. Line breaks and spaces count as bad characters. Since empty input also gives an empty
// string, the result alone does not tell the two cases apart.
std::string base64decode(const std::string &text)
{
    std::string result;
    // An upper bound, three bytes for every four characters. Padding makes the real length
    // smaller, so the string is cut to the bytes written at the end.
    result.resize(text.size() * 3 / 4);
    size_t written = 0;
    const size_t length = text.size();
    for (size_t pos = 0; pos < length; pos += 4) {
        if (length - pos < 4)
            return std::string();
        int values[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            int v = base64Value(static_cast<unsigned char>(text[pos + k]));
            if (v == -1)
                return std::string();
            if (v == -2) {
                ++pads;
                // A pad contributes zero bits; the count decides below how many bytes of the group
                // are real.
                v = 0;
            } else if (pads) {
                return std::string();  // data after padding in the same group
            }
            values[k] = v;
        }
        // One character carries only 6 bits, too few for a byte, so "A===" is refused.
        if (pads > 2)
            return std::string();
        // Padding may end only the last group; this refuses two padded texts joined together.
        if (pads && pos + 4 != length)
            return std::string();
        // For "TQ==" the values 19, 16, 0, 0 give 0x4D0000. With two pads only the top byte, 'M',
        // is written.
        unsigned long word = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        result[written++] = static_cast<char>((word >> 16) & 0xFF);
        if (pads < 2)
            result[written++] = static_cast<char>((word >> 8) & 0xFF);
        if (pads == 0)
            result[written++] = static_cast<char>(word & 0xFF);
    }
    result.resize(written);
    return result;
}

std::string md5(const void *data, size_t length)
{
    return digest(EVP_md5(), data, length);
}
std::string md5(const std::string &data)
{
    return md5(data.data(), data.size());
}
std::string md5Hex(const std::string &data)
{
    return hexstringFromData(md5(data));
}
std::string sha1(const void *data, size_t length)
{
    return digest(EVP_sha1(), data, length);
}
std::string sha1(const std::string &data)
{
    return sha1(data.data(), data.size());
}
std::string sha1Hex(const std::string &data)
{
    return hexstringFromData(sha1(data));
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Writes the high half of each byte first, in lowercase: 0xAF becomes "af". The bytes are read as
// unsigned, since a negative char would give a negative index.
std::string hexstringFromData(const void *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *in = static_cast<const unsigned char *>(data);
    std::string result;
    result.resize(length * 2);
    for (size_t i = 0; i < length; ++i) {
        result[2 * i] = digits[in[i] >> 4];
        result[2 * i + 1] = digits[in[i] & 0x0F];
    }
    return result;
}

std::string hexstringFromData(const std::string &data)
{
    return hexstringFromData(data.data(), data.size());
}

// The buffer must have room for length / 2 bytes. If a later pair is invalid, the bytes decoded
// before it remain in the buffer.
void dataFromHexstring(const char *hexstring, size_t length, void *buffer)
{
    if (length % 2)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("length"));
    unsigned char *out = static_cast<unsigned char *>(buffer);
    for (size_t i = 0; i < length; i += 2) {
        int high = hexDigitValue(hexstring[i]);
        int low = hexDigitValue(hexstring[i + 1]);
        // Tested before combining, because -1 would otherwise be merged into the byte. "4f" gives
        // 4 << 4 | 15, which is 0x4F.
        if (high < 0 || low < 0)
            OSTREL_THROW_EXCEPTION(std::invalid_argument("hexstring"));
        out[i / 2] = static_cast<unsigned char>((high << 4) | low);
    }
}

std::string dataFromHexstring(const char *hexstring, size_t length)
{
    // Checked here as well, so that an odd length fails before anything is allocated.
    if (length % 2)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("length"));
    std::string result;
    result.resize(length / 2);
    if (length)
        dataFromHexstring(hexstring, length, &result[0]);
    return result;
}

std::string dataFromHexstring(const std::string &hexstring)
{
    return dataFromHexstring(hexstring.data(), hexstring.size());
}

void replace(std::string &text, char find, char replaceWith)
{
    for (char &c : text)
        if (c == find)
            c = replaceWith;
}

// Builds the result in a separate string: replacing "X" by "YX" in "aXbX" gives "aYXbYX". The text
// is not changed before the final swap, so the arguments may even refer to the text itself.
void replaceAll(std::string &text, const std::string &find, const std::string &replaceWith)
{
    if (find.empty())
        return;
    // Searching resumes after each hit in the original text, which is the same as resuming after
    // the inserted replacement in the rebuilt text, without rebuilding it at every hit.
    std::string::size_type from = 0, pos = text.find(find);
    // Without a hit the text is left alone and nothing is copied.
    if (pos == std::string::npos)
        return;
    std::string result;
    while (pos != std::string::npos) {
        result.append(text, from, pos - from);
        result += replaceWith;
        from = pos + find.size();
        pos = text.find(find, from);
    }
    // The rest behind the last hit, possibly empty.
    result.append(text, from, std::string::npos);
    text.swap(result);
}

namespace {

// findFrom takes a start position and returns the next delimiter's position or npos. Each
// delimiter ends a piece, so empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," gives
// "a" and "".
template <class Finder>
std::vector<std::string> splitWith(const std::string &text, size_t max, Finder findFrom)
{
    std::vector<std::string> result;
    if (text.empty())
        return result;
    // 0 and 1 impose no limit, like ~0.
    size_t allowance = (max == 0 || max == 1) ? ~(size_t)0 : max;
    std::string::size_type start = 0;
    while (true) {
        // Only one piece may still be added, so it takes the rest with its delimiters. With max 2,
        // "a,b,c" gives "a" and "b,c".
        if (allowance == 1) {
            result.push_back(text.substr(start));
            break;
        }
        std::string::size_type hit = findFrom(start);
        if (hit == std::string::npos) {
            result.push_back(text.substr(start));
            break;
        }
        result.push_back(text.substr(start, hit - start));
        // Skips exactly one character, so findFrom must match single characters. After a trailing
        // delimiter, start equals the text's length, for which substr returns an empty string.
        start = hit + 1;
        if (allowance != ~(size_t)0)
            --allowance;
    }
    return result;
}

}  // namespace

std::vector<std::string> split(const std::string &text, char delimiter, size_t max)
{
    return splitWith(text, max,
                     [&](std::string::size_type from) { return text.find(delimiter, from); });
}

std::vector<std::string> split(const std::string &text, const char *delimiters, size_t max)
{
    const size_t count = std::strlen(delimiters);
    return splitWith(text, max, [&](std::string::size_type from) -> std::string::size_type {
        // An empty set matches nothing, so the whole text comes back as one piece.
        if (!count)
            return std::string::npos;
        // find_first_of with an explicit count, so that the set never matches its terminator
        return text.find_first_of(delimiters, from, count);
    });
}

namespace {

// The name passed in is only a label for the exception; the conversion itself has already failed.
[[noreturn]] void invalidUnicode(const char *api)
{
    OSTREL_THROW_EXCEPTION_FROM_ERROR_API(platform::ERROR_NO_UNICODE_TRANSLATION, api);
}

}  // namespace

// The platform function reports malformed input by returning false, which becomes an exception
// here, so no partial result reaches the caller.
std::string toUtf8(const char16_t *text, size_t length)
{
    if (length == ~(size_t)0)
        length = std::char_traits<char16_t>::length(text);
    std::string result;
    if (!platform::utf16ToUtf8(text, length, result))
        invalidUnicode("WideCharToMultiByte");
    return result;
}

std::string toUtf8(const std::u16string &text)
{
    return toUtf8(text.data(), text.size());
}

std::u16string toUtf16(const char *text, size_t length)
{
    if (length == ~(size_t)0)
        length = std::strlen(text);
    std::u16string result;
    if (!platform::utf8ToUtf16(text, length, result))
        invalidUnicode("MultiByteToWideChar");
    return result;
}

std::u16string toUtf16(const std::string &text)
{
    return toUtf16(text.data(), text.size());
}

std::string appendUtf8CodePoint(unsigned int codePoint)
{
    std::string result;
    platform::unicode::appendUtf8(result, codePoint);
    return result;
}

std::string appendUtf8(unsigned short codeUnit)
{
    return appendUtf8CodePoint(codeUnit);
}

// Each half supplies 10 bits, the high one on top, counted from 0x10000. D83D and DE00 give
// 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
std::string appendUtf8SurrogatePair(unsigned short high, unsigned short low)
{
    unsigned int cp = 0x10000 + ((((unsigned int)high - 0xD800) & 0x3FF) << 10) +
                      (((unsigned int)low - 0xDC00) & 0x3FF);
    return appendUtf8CodePoint(cp);
}

}  // namespace Ostrel
