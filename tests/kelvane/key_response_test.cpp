// The flat text maps of the key service's answers and of restore packages: each member's first
// printed word, the decoded "auth" address, and the refusal of what is no complete JSON object.
#include <gtest/gtest.h>

#include <string>

#include "kelvane/JSONHelper.h"
#include "kelvane/key_manager.h"
#include "ostrel/string.h"

using namespace Kelvane;
using Kelvane::KeyManager::TextMap;

namespace {

// Values are cut at the first white space of their printed form, so an array or object leaves just
// its opening bracket, even when empty. Null members and the member with the empty name are left
// out. Escapes stay as printed: the quoted word keeps its backslashes.
TEST(KeyResponse, MembersBecomeTheirFirstWord)
{
    TextMap m = KeyManager::parseJSONData(
        R"({"rid": 42, "name": "two words", "flag": true, "off": false, "none": null,
            "list": [], "full": [1, 2], "object": {"a": 1}, "": "empty key", "real": 2.5,
            "negative": -7, "quoted": "\"inner\"", "plain": "x"})");
    EXPECT_EQ((TextMap{{"rid", "42"},
                       {"name", "two"},
                       {"flag", "true"},
                       {"off", "false"},
                       {"list", "["},
                       {"full", "["},
                       {"object", "{"},
                       {"real", "2.5"},
                       {"negative", "-7"},
                       {"quoted", "\\\"inner\\\""},
                       {"plain", "x"}}),
              m);
}

TEST(KeyResponse, AuthAddressIsDecodedAcrossEscapedLineBreaks)
{
    std::string address = "https://keys.example.test/auth?rid=42&ticket=abcdef0123456789";
    std::string encoded = Ostrel::base64encode(address);
    // The breaks are the two characters backslash and n in the JSON text, as a raw line feed is
    // not allowed inside a JSON string.
    std::string broken =
        encoded.substr(0, 20) + "\\n" + encoded.substr(20, 20) + "\\n" + encoded.substr(40);
    TextMap m = KeyManager::parseKeyResponse(R"({"rid": 42, "auth": ")" + broken + R"("})");
    EXPECT_EQ("42", m["rid"]);
    EXPECT_EQ(address, m["auth"]);

    // An address that is only line breaks, or that isn't base64, becomes an empty text and no
    // exception. A missing member is not added, so callers can tell the two apart by count.
    EXPECT_EQ("", KeyManager::parseKeyResponse(R"({"auth": "\n\n"})").at("auth"));
    EXPECT_EQ("", KeyManager::parseKeyResponse(R"({"auth": "not base64!"})").at("auth"));
    EXPECT_EQ(0u, KeyManager::parseKeyResponse(R"({"rid": 1})").count("auth"));
}

TEST(KeyResponse, WhatIsNoCompleteObjectIsRefused)
{
    // Both readers refuse broken text with the same exception. Text that is complete JSON but no
    // object, as in the second loop, gets a different one.
    for (const char *text : {"", "   ", "{", R"({"rid": 42, "auth": "abc)", "nonsense", "{]"}) {
        EXPECT_THROW(KeyManager::parseJSONData(text), JSONParseException) << text;
        EXPECT_THROW(KeyManager::parseKeyResponse(text), JSONParseException) << text;
    }
    for (const char *text : {"[1, 2]", "42", R"("text")", "null"})
        EXPECT_THROW(KeyManager::parseJSONData(text), InvalidJsonException) << text;
}

}  // namespace
