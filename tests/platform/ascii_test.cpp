// The case-blind comparison used for package, scheme and realm names: only ASCII letters fold,
// lengths must match, and bytes outside A-Z (UTF-8 included) compare as they are.
#include <gtest/gtest.h>

#include <string>

#include "platform/ascii.h"

namespace {

TEST(AsciiTest, EqualsNoCase)
{
    struct Case
    {
        std::string a;
        const char *b;
        bool equal;
    } cases[] = {
        {"Negotiate", "Negotiate", true},
        {"NEGOTIATE", "negotiate", true},
        {"ntlm", "NTLM", true},
        {"", "", true},
        {"NTLM", "NTLMv2", false},
        {"NTLMv2", "NTLM", false},
        {"", "Basic", false},
        {"Basic", "Basid", false},
        // '@' and '[' sit just beside 'A' and 'Z' and must not fold into '`' or '{'.
        {"@[", "`{", false},
        // Only ASCII folds: a capital A with grave accent stays distinct from its small form.
        {"\xc3\x80", "\xc3\xa0", false},
        {"\xc3\x80", "\xc3\x80", true},
        // A NUL inside the string is a byte like any other; b ends at its own NUL.
        {std::string("ab\0c", 4), "ab", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.equal, platform::equalsNoCase(c.a, c.b))
            << '"' << c.a << "\" vs \"" << c.b << '"';
}

}  // namespace
