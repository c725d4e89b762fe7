// The enciphered form against the openssl CLI's Blowfish-CBC with the same key and IV.
#include "sync/util.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "ostrel/string.h"

namespace {

std::string opensslEncrypt(const std::string &plainHex, const std::string &keyHex, const std::string &ivHex)
{
    std::string command = "printf '%s' " + plainHex + " | xxd -r -p | openssl enc -bf-cbc -provider legacy "
                          "-provider default -K " + keyHex + " -iv " + ivHex + " | xxd -p | tr -d '\\n'";
    FILE *pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    if (pipe)
        ::pclose(pipe);
    return out;
}

TEST(DataEncryptionPeer, SameBytesAsTheOpensslCli)
{
    // openssl enc takes a 16-byte Blowfish key, so the key here has that length.
    const std::string key = "0123456789abcdef", iv = "87654321", check = "CHK";
    for (const std::string &value : {std::string(), std::string("a"), std::string("twelve bytes"),
                                     std::string("\x00\x01\x02", 3)}) {
        std::string expected = opensslEncrypt(Ostrel::hexstringFromData(value + check),
                                              Ostrel::hexstringFromData(key), Ostrel::hexstringFromData(iv));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected, Ostrel::hexstringFromData(Sync::encrypt(value, iv, key, check)));
    }
}

}  // namespace
