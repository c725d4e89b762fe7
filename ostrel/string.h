#pragma once
// Text helpers used by every layer: base64 and hexadecimal, MD5 and SHA-1 digests, splitting and
// replacing, and strict conversion between UTF-8 (all text inside the program) and UTF-16 (the
// boundary to the platform layer's wide-character calls). Wide strings are std::u16string because
// wchar_t holds 32 bits on Linux.
#include <cstddef>
#include <string>
#include <vector>

namespace Ostrel {

std::string base64encode(const void *data, size_t length);
std::string base64encode(const std::string &data);
// Strict: any character outside the standard alphabet, missing or misplaced padding gives "".
std::string base64decode(const std::string &text);

std::string md5(const void *data, size_t length);
std::string md5(const std::string &data);
std::string md5Hex(const std::string &data);
std::string sha1(const void *data, size_t length);
std::string sha1(const std::string &data);
std::string sha1Hex(const std::string &data);

// The value of one hexadecimal digit (either case); -1 for any other character.
int hexDigitValue(char c);
std::string hexstringFromData(const void *data, size_t length);
std::string hexstringFromData(const std::string &data);
// Throw std::invalid_argument "length" for an odd length and "hexstring" for a non-hex digit.
// The buffer form writes each byte as soon as its pair is decoded.
void dataFromHexstring(const char *hexstring, size_t length, void *buffer);
std::string dataFromHexstring(const char *hexstring, size_t length);
std::string dataFromHexstring(const std::string &hexstring);

void replace(std::string &text, char find, char replaceWith);
// Text inserted by a replacement is never searched again. An empty search string leaves the text
// unchanged.
void replaceAll(std::string &text, const std::string &find, const std::string &replaceWith);

// max limits the number of pieces (the last one keeps the rest of the text); 0, 1 and ~0 mean no
// limit. Empty text gives an empty vector.
std::vector<std::string> split(const std::string &text, char delimiter, size_t max = ~(size_t)0);
std::vector<std::string> split(const std::string &text, const char *delimiters,
                               size_t max = ~(size_t)0);

// Strict conversions: unpaired surrogates and malformed, overlong, truncated or out-of-range UTF-8
// raise Ostrel::InvalidUnicodeException (error 1113). A length of ~0 means zero-terminated.
std::string toUtf8(const char16_t *text, size_t length = ~(size_t)0);
std::string toUtf8(const std::u16string &text);
std::u16string toUtf16(const char *text, size_t length = ~(size_t)0);
std::u16string toUtf16(const std::string &text);

// Encoders for one code point (no range or surrogate checks), used by the JSON parser for \u escapes.
std::string appendUtf8CodePoint(unsigned int codePoint);
std::string appendUtf8(unsigned short codeUnit);
std::string appendUtf8SurrogatePair(unsigned short high, unsigned short low);

}  // namespace Ostrel
