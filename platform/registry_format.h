#pragma once
// Text helpers of the key store (the ".values" file and folder names), kept apart from the file
// system code so that they can be tested on their own.
#include "platform/winerror.h"

#include <string>
#include <vector>

namespace platform {
namespace regformat {

struct Value
{
    std::u16string name;
    DWORD type;
    std::string data;  // the bytes exactly as stored
};

// UTF-16 -> UTF-8; false for an unpaired surrogate.
bool utf16ToUtf8(const std::u16string &in, std::string &out);
// UTF-8 -> UTF-16; false for a malformed sequence.
bool utf8ToUtf16(const std::string &in, std::u16string &out);

// Case folding used for key and value names: ASCII and Latin-1 letters, as the names the
// program uses need; other characters compare exactly.
char16_t foldChar(char16_t c);
bool namesEqual(const std::u16string &a, const std::u16string &b);
// Orders names without regard to case (ties broken by the exact text).
bool nameLess(const std::u16string &a, const std::u16string &b);

// A key name <-> its folder name (see registry.h). encodeKeyName fails (false) for an empty
// name or one holding a zero character or an unpaired surrogate.
bool encodeKeyName(const std::u16string &name, std::string &folder);
// False for a folder that cannot be a key (a leading ".", not UTF-8).
bool decodeKeyName(const std::string &folder, std::u16string &name);

// JSON string literal of UTF-16 text (with its quotes).
std::string quote(const std::u16string &text);

// The text of a ".values" file.
std::string serialize(const std::vector<Value> &values);
// Parses a ".values" file; false when it breaks the format (error says where and why).
bool parse(const std::string &text, std::vector<Value> &values, std::string *error = nullptr);

// Index of the value of that name (without regard to case), or -1.
int findValue(const std::vector<Value> &values, const std::u16string &name);

}  // namespace regformat
}  // namespace platform
