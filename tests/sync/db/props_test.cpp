#include "sync/db/props.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/exception.h"
#include "ostrel/string.h"

using namespace Sync::PatchHelper;

namespace {

const std::uint64_t kIv = 0x0123456789abcdefull;
const std::string kKey = "a content key of the account, 56 printable characters!!.";

// The message of the Ostrel::OpenSSLException that call raised, or "" when it returned.
std::string failure(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Ostrel::OpenSSLException &e) {
        return e.what();
    }
    return std::string();
}

TEST(PlaintextHash, RoundTrips)
{
    for (const std::string &content : {std::string(), std::string("a"), std::string(4096, 'x')}) {
        std::string digest = Ostrel::sha1(content);
        ASSERT_EQ(20u, digest.size());
        std::string attribute = encodePlaintextHash(kIv, kKey, digest);
        EXPECT_EQ(44u, attribute.size()) << attribute;
        EXPECT_EQ('=', attribute[43]);
        EXPECT_NE('=', attribute[42]);
        EXPECT_EQ(std::string::npos, attribute.find('\n'));
        EXPECT_EQ(digest, decodePlaintextHash(kIv, kKey, attribute));
        // The text tells nothing of the digest without the key.
        EXPECT_EQ(std::string::npos, Ostrel::base64decode(attribute).find(digest.substr(0, 8)));
    }
    EXPECT_EQ("", decodePlaintextHash(kIv, kKey, ""));
    EXPECT_EQ("", decodePlaintextHash(kIv, "", ""));
}

TEST(PlaintextHash, WrongKeyIvOrDamagedText)
{
    std::string digest = Ostrel::sha1("content");
    std::string attribute = encodePlaintextHash(kIv, kKey, digest);
    // Another key or IV fails (a bad last block, or a wrong check text), or, with another IV,
    // yields other bytes in the first block: never the digest.
    for (const std::string &key : {std::string("another key"), kKey.substr(0, 55) + "?"}) {
        std::string message = failure([&] { decodePlaintextHash(kIv, key, attribute); });
        EXPECT_FALSE(message.empty()) << key;
    }
    std::string withOtherIv;
    std::string message = failure([&] { withOtherIv = decodePlaintextHash(kIv + 1, kKey, attribute); });
    EXPECT_NE(digest, withOtherIv) << message;

    // Not base64 at all, or cut: too little plain text.
    EXPECT_EQ("decrypted content is too small",
              failure([&] { decodePlaintextHash(kIv, kKey, "not base64!"); }));
    // Cut after two blocks: the padding of what is left is wrong.
    std::string cut = Ostrel::base64encode(Ostrel::base64decode(attribute).substr(0, 16));
    EXPECT_NE("", failure([&] { decodePlaintextHash(kIv, kKey, cut); }));
    // A flipped bit in the second block flips the same bit of the check text's first half in
    // the third block.
    std::string raw = Ostrel::base64decode(attribute);
    raw[13] ^= 1;
    EXPECT_EQ("decrypted content wrong",
              failure([&] { decodePlaintextHash(kIv, kKey, Ostrel::base64encode(raw)); }));
}

}  // namespace
