/*
 * Turns the values of a registry key into line-based text and back, and key names into folder
 * names and back. serialize writes a header and one line per value, choosing quoted text or a
 * decimal number when that form gives back the same bytes, and hex otherwise. parse splits the
 * text into lines, runs a Parser over each, passes type and number words to parseType and
 * parseNumber, and gives up at the first error. Names keep their exact text, while foldChar makes
 * comparisons ignore case. Nothing is kept between calls, so each writer and its reader have to
 * change together.
 */
#include "platform/registry_format.h"

#include "platform/registry.h"
#include "platform/unicode.h"

#include <cstdio>
#include <cstring>

namespace platform {
namespace regformat {

using unicode::appendUtf16;
using unicode::appendUtf8;
using unicode::isHighSurrogate;
using unicode::isLowSurrogate;

namespace {

const char kHex[] = "0123456789abcdef";

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

struct TypeName
{
    DWORD type;
    const char *name;
};
// A type listed here is written by name and any other as a decimal number, so type 100 travels as
// the word 100. parseType reads both forms. Dropping a name would make parse reject text already
// written with it.
const TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},         {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},           {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

// A REG_SZ-style payload that the string form can hold: even length, one zero character at the
// end and none before it.
bool isPlainText(const std::string &data, std::u16string &text)
{
    if (data.size() < 2 || data.size() % 2 != 0)
        return false;
    size_t n = data.size() / 2;
    text.clear();
    for (size_t i = 0; i < n; ++i) {
        char16_t c = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                           (static_cast<unsigned char>(data[2 * i + 1]) << 8));
        // Bytes 41 00 00 00 give the text A: the zero unit sits at i = 1, which is n - 1. With 41
        // 00 00 00 00 00 the zero comes too early, and serialize falls back to hex, because
        // textData would put back one terminator and lose the other.
        if (c == 0)
            return i == n - 1;
        text += c;
    }
    return false;
}

// Inverse of isPlainText. The terminator is added even to empty text, which becomes two zero bytes
// and not empty data.
std::string textData(const std::u16string &text)
{
    std::string data;
    data.reserve(text.size() * 2 + 2);
    for (char16_t c : text) {
        data += static_cast<char>(c & 0xFF);
        data += static_cast<char>(c >> 8);
    }
    data.append(2, '\0');
    return data;
}

// A cursor over one line. It keeps a reference, so the line has to outlive it. A failed read can
// leave the position in the middle of a token.
class Parser
{
public:
    explicit Parser(const std::string &line) : s_(line) {}

    void skipBlanks()
    {
        // Carriage return counts as a blank because parse splits at the line feed alone; without
        // it, lines ending in CR LF would fail.
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r'))
            ++i_;
    }
    bool atEnd()
    {
        skipBlanks();
        return i_ >= s_.size();
    }
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

    // Reads a quoted literal and leaves the cursor just after the closing quote. Blanks in front
    // are not skipped here, so the caller has to do that first.
    bool string(std::u16string &out, std::string &why)
    {
        out.clear();
        if (peek() != '"') {
            why = "expected '\"'";
            return false;
        }
        ++i_;
        while (true) {
            if (i_ >= s_.size()) {
                why = "unterminated string";
                return false;
            }
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) {
                why = "control character in string";
                return false;
            }
            if (c != '\\') {
                char32_t cp;
                // Testing single bytes for the quote and backslash before decoding is sound, since
                // bytes of a multi-byte UTF-8 sequence are 0x80 or above. The loop depends on
                // nextUtf8 to move i_ forward.
                if (!unicode::nextUtf8(s_.data(), s_.size(), i_, cp)) {
                    why = "malformed UTF-8";
                    return false;
                }
                appendUtf16(out, cp);
                continue;
            }
            if (++i_ >= s_.size()) {
                why = "unterminated escape";
                return false;
            }
            char e = s_[i_++];
            switch (e) {
            case '"':
                out += u'"';
                break;
            case '\\':
                out += u'\\';
                break;
            case '/':
                out += u'/';
                break;
            case 'b':
                out += u'\b';
                break;
            case 'f':
                out += u'\f';
                break;
            case 'n':
                out += u'\n';
                break;
            case 'r':
                out += u'\r';
                break;
            case 't':
                out += u'\t';
                break;
            case 'u': {
                if (i_ + 4 > s_.size()) {
                    why = "short \\u escape";
                    return false;
                }
                unsigned v = 0;
                for (int k = 0; k < 4; ++k) {
                    int d = hexDigit(s_[i_ + k]);
                    if (d < 0) {
                        why = "bad \\u escape";
                        return false;
                    }
                    v = v * 16 + d;
                }
                i_ += 4;
                out += static_cast<char16_t>(v);
                break;
            }
            default:
                why = "unknown escape";
                return false;
            }
        }
    }

    // Only a blank ends a word, so a quote directly after the type becomes part of it and the type
    // is refused.
    bool word(std::string &out)
    {
        out.clear();
        while (i_ < s_.size() && s_[i_] != ' ' && s_[i_] != '\t' && s_[i_] != '\r')
            out += s_[i_++];
        return !out.empty();
    }

private:
    const std::string &s_;
    size_t i_ = 0;
};

bool parseType(const std::string &word, DWORD &type)
{
    for (const TypeName &t : kTypeNames)
        if (word == t.name) {
            type = t.type;
            return true;
        }
    // The largest DWORD, 4294967295, has ten digits. This limit keeps v far from overflow, and the
    // range check after the loop refuses ten-digit numbers that are too big, such as 4294967296.
    if (word.empty() || word.size() > 10)
        return false;
    unsigned long long v = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > 0xFFFFFFFFull)
        return false;
    type = static_cast<DWORD>(v);
    return true;
}

bool parseNumber(const std::string &word, DWORD type, std::string &data)
{
    bool neg = false;
    size_t i = 0;
    // A minus sign is accepted for REG_QWORD alone; for REG_DWORD it fails the digit test.
    // serialize writes numbers unsigned, so it never produces one.
    if (type == REG_QWORD && !word.empty() && word[0] == '-') {
        neg = true;
        i = 1;
    }
    if (i >= word.size() || word.size() - i > 20)
        return false;
    unsigned long long v = 0;
    for (; i < word.size(); ++i) {
        char c = word[i];
        if (c < '0' || c > '9')
            return false;
        unsigned d = c - '0';
        // Checks before multiplying, so v cannot wrap. With v = 1844674407370955161 the digit 5
        // passes and gives the largest 64-bit number, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (v > (~0ull - d) / 10)
            return false;
        v = v * 10 + d;
    }
    int bytes = type == REG_DWORD ? 4 : 8;
    if (neg) {
        // The lowest signed 64-bit number has the magnitude 2^63, hence this limit. Negation is
        // two's complement: -1 has v = 1, and ~1 + 1 is 0xFFFFFFFFFFFFFFFF, stored as eight FF
        // bytes.
        if (v > 0x8000000000000000ull)
            return false;
        v = ~v + 1;
    }
    if (bytes == 4 && v > 0xFFFFFFFFull)
        return false;
    data.clear();
    // Low byte first whatever the host's byte order, as serialize expects: REG_DWORD 258 becomes
    // 02 01 00 00.
    for (int k = 0; k < bytes; ++k)
        data += static_cast<char>((v >> (8 * k)) & 0xFF);
    return true;
}

}  // namespace

bool utf16ToUtf8(const std::u16string &in, std::string &out)
{
    return platform::utf16ToUtf8(in.data(), in.size(), out);
}

bool utf8ToUtf16(const std::string &in, std::u16string &out)
{
    return platform::utf8ToUtf16(in.data(), in.size(), out);
}

char16_t foldChar(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return c - 32;
    // Folds towards upper case, 0xE0 to 0xFE onto 0xC0 to 0xDE. 0xF7 is the division sign, and
    // without the exception it would equal the multiplication sign 0xD7. 0xFF stays as it is
    // because its capital lies outside Latin-1.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return c - 32;
    return c;
}

bool namesEqual(const std::u16string &a, const std::u16string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldChar(a[i]) != foldChar(b[i]))
            return false;
    return true;
}

bool nameLess(const std::u16string &a, const std::u16string &b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Comparing folded units places letters by their capitals, so "ab" sorts before "a_" (0x42
        // against 0x5F).
        char16_t x = foldChar(a[i]), y = foldChar(b[i]);
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    // Reached when namesEqual would be true. Comparing the exact text still gives such names a
    // fixed order, "AB" before "ab", so neither is less only when they are identical.
    return a < b;
}

bool encodeKeyName(const std::u16string &name, std::string &folder)
{
    if (name.empty() || name.find(u'\0') != std::u16string::npos)
        return false;
    std::string utf8;
    if (!utf16ToUtf8(name, utf8))
        return false;
    folder.clear();
    for (size_t i = 0; i < utf8.size(); ++i) {
        char c = utf8[i];
        // The percent sign is escaped so that decodeKeyName cannot take a literal one for an
        // escape. A slash would split the path, and a leading dot marks a folder that is not a
        // key. Thus ".a/b" becomes "%2Ea%2Fb", while the dot in "a.b" stays.
        if (c == '%')
            folder += "%25";
        else if (c == '/')
            folder += "%2F";
        else if (c == '.' && i == 0)
            folder += "%2E";
        else
            folder += c;
    }
    return true;
}

bool decodeKeyName(const std::string &folder, std::u16string &name)
{
    if (folder.empty() || folder[0] == '.')
        return false;
    std::string utf8;
    for (size_t i = 0; i < folder.size(); ++i) {
        // A percent sign without two hex digits after it is kept literally. Any valid escape is
        // decoded, so "%41" and "A" give the same name, though encodeKeyName produces only the
        // second.
        if (folder[i] == '%' && i + 2 < folder.size()) {
            int h = hexDigit(folder[i + 1]), l = hexDigit(folder[i + 2]);
            if (h >= 0 && l >= 0) {
                utf8 += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        utf8 += folder[i];
    }
    // An escape such as %00 can bring in a zero character, which encodeKeyName refuses, so it is
    // refused here too.
    if (utf8.find('\0') != std::string::npos)
        return false;
    return utf8ToUtf16(utf8, name) && !name.empty();
}

std::string quote(const std::u16string &text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == u'"') {
            out += "\\\"";
        } else if (c == u'\\') {
            out += "\\\\";
        } else if (c == u'\n') {
            out += "\\n";
        } else if (c == u'\r') {
            out += "\\r";
        } else if (c == u'\t') {
            out += "\\t";
        } else if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            // A proper pair becomes one UTF-8 character, and the extra increment skips its low
            // half. Unpaired halves go to the next branch and are escaped, as UTF-8 cannot hold
            // them.
            appendUtf8(out, unicode::fromSurrogates(c, text[i + 1]));
            ++i;
        } else if (c < 0x20 || c == 0x7F || isHighSurrogate(c) || isLowSurrogate(c)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            appendUtf8(out, c);
        }
    }
    out += '"';
    return out;
}

std::string serialize(const std::vector<Value> &values)
{
    std::string out = "KIVOREG 1\n";
    for (const Value &v : values) {
        out += quote(v.name);
        out += ' ';
        bool named = false;
        for (const TypeName &t : kTypeNames)
            if (t.type == v.type) {
                out += t.name;
                named = true;
                break;
            }
        if (!named)
            out += std::to_string(v.type);
        out += ' ';
        std::u16string text;
        // The type alone does not decide the form. A REG_SZ without its terminator or a REG_DWORD
        // of three bytes goes to hex, so odd data also comes back byte for byte.
        if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && isPlainText(v.data, text)) {
            out += quote(text);
        } else if ((v.type == REG_DWORD && v.data.size() == 4) ||
                   (v.type == REG_QWORD && v.data.size() == 8)) {
            unsigned long long n = 0;
            for (size_t k = 0; k < v.data.size(); ++k)
                n |= static_cast<unsigned long long>(static_cast<unsigned char>(v.data[k]))
                     << (8 * k);
            out += std::to_string(n);
        } else {
            // Empty data is written as the bare prefix, which parse reads back as zero bytes.
            out += "hex:";
            for (unsigned char b : v.data) {
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
        }
        out += '\n';
    }
    return out;
}

// On failure values is empty, never partly filled, and error, if given, holds the line number and
// reason. Empty text succeeds with no values.
bool parse(const std::string &text, std::vector<Value> &values, std::string *error)
{
    values.clear();
    size_t pos = 0;
    int lineNo = 0;
    bool sawContent = false;
    auto fail = [&](const std::string &why) {
        if (error)
            *error = "line " + std::to_string(lineNo) + ": " + why;
        values.clear();
        return false;
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        Parser p(line);
        if (p.atEnd() || p.peek() == '#')
            continue;
        // The header is optional and recognised only on the first line that is neither blank nor a
        // comment. It cannot clash with a value line, which has to start with a quote.
        if (!sawContent && p.peek() == 'K') {
            std::string magic, version;
            p.word(magic);
            p.skipBlanks();
            p.word(version);
            if (magic != "KIVOREG" || !p.atEnd())
                return fail("bad header");
            if (version != "1")
                return fail("unsupported format version " + version);
            sawContent = true;
            continue;
        }
        sawContent = true;
        Value v;
        std::string why, word;
        if (!p.string(v.name, why))
            return fail("name: " + why);
        p.skipBlanks();
        if (!p.word(word) || !parseType(word, v.type))
            return fail("bad type");
        p.skipBlanks();
        // Quoted data is accepted for any type, not just the string types, and is stored as UTF-16
        // with a terminator. Likewise the hex form below works for any type.
        if (p.peek() == '"') {
            std::u16string data;
            if (!p.string(data, why))
                return fail("data: " + why);
            v.data = textData(data);
        } else {
            if (!p.word(word))
                return fail("missing data");
            if (word.compare(0, 4, "hex:") == 0) {
                if ((word.size() - 4) % 2 != 0)
                    return fail("odd number of hex digits");
                for (size_t k = 4; k < word.size(); k += 2) {
                    int h = hexDigit(word[k]), l = hexDigit(word[k + 1]);
                    if (h < 0 || l < 0)
                        return fail("bad hex digit");
                    v.data += static_cast<char>(h * 16 + l);
                }
            } else if (v.type == REG_DWORD || v.type == REG_QWORD) {
                if (!parseNumber(word, v.type, v.data))
                    return fail("bad number");
            } else {
                return fail("bad data");
            }
        }
        if (!p.atEnd())
            return fail("text after the data");
        // Names differing only in case count as duplicates, so "Path" and "PATH" in one text are
        // an error. Each new value is compared with all earlier ones.
        if (findValue(values, v.name) >= 0)
            return fail("value named twice");
        values.push_back(std::move(v));
    }
    return true;
}

int findValue(const std::vector<Value> &values, const std::u16string &name)
{
    for (size_t i = 0; i < values.size(); ++i)
        if (namesEqual(values[i].name, name))
            return static_cast<int>(i);
    return -1;
}

}  // namespace regformat
}  // namespace platform
