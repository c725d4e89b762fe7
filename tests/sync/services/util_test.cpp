#include "sync/services/util.h"

#include <gtest/gtest.h>

#include "ostrel/exception.h"

namespace {

const std::string kKey = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST";  // 56 bytes
const std::string kIv = "12345678";
const std::string kCheck = "CHECK-8B";

TEST(DataEncryption, RoundTripOfAnyBytes)
{
    for (const std::string &value : {std::string(), std::string("x"), std::string("\0\0\xff", 3),
                                     std::string(1000, 'q'), std::string("secret value")}) {
        std::string enciphered = Sync::encrypt(value, kIv, kKey, kCheck);
        EXPECT_EQ(0u, enciphered.size() % 8);
        EXPECT_EQ(value, Sync::decrypt(enciphered, kIv, kKey, kCheck));
    }
}

TEST(DataEncryption, LengthIsValuePlusCheckPaddedToTheNextBlock)
{
    struct
    {
        size_t value, enciphered;
    } cases[] = {{0, 16}, {3, 16}, {5, 16}, {7, 16}, {8, 24}, {16, 32}};
    for (const auto &c : cases)
        EXPECT_EQ(c.enciphered, Sync::encrypt(std::string(c.value, 'v'), kIv, kKey, kCheck).size())
            << c.value;
}

TEST(DataEncryption, EmptyInputDecryptsToEmpty)
{
    EXPECT_EQ("", Sync::decrypt("", kIv, kKey, kCheck));
}

TEST(DataEncryption, WrongKeyCheckOrLengthThrows)
{
    std::string enciphered = Sync::encrypt("password", kIv, kKey, kCheck);
    EXPECT_THROW(Sync::decrypt(enciphered, kIv, "another key of some length", kCheck),
                 Ostrel::OpenSSLException);
    try {
        Sync::decrypt(enciphered, kIv, kKey, "OTHER-8B");
        FAIL();
    } catch (const Ostrel::OpenSSLException &e) {
        EXPECT_STREQ("decrypted content wrong", e.what());
    }
    EXPECT_THROW(Sync::decrypt(enciphered.substr(0, 5), kIv, kKey, kCheck),
                 Ostrel::OpenSSLException);
    // A different IV damages the first block only, which holds the value: caught by the check
    // when the value is short enough to leave the check in later blocks.
    std::string longer = Sync::encrypt(std::string(16, 'a'), kIv, kKey, kCheck);
    EXPECT_NE(std::string(16, 'a'), Sync::decrypt(longer, "87654321", kKey, kCheck));
}

}  // namespace
