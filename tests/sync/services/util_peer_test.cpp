// The enciphered form against the openssl CLI's Blowfish-CBC with the same key and IV.
#include "sync/services/util.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ostrel/string.h"
#include "sync/db_util.h"

namespace {

// The openssl CLI's Blowfish-CBC of plain, through files of this test's own.
std::string opensslEncrypt(const std::string &plain, const std::string &key, const std::string &iv)
{
    synctest::TempDir dir;
    std::ofstream(dir / "plain", std::ios::binary) << plain;
    std::string command = "openssl enc -bf-cbc -provider legacy -provider default -K " +
                          Ostrel::hexstringFromData(key) + " -iv " + Ostrel::hexstringFromData(iv) +
                          " -in " + (dir / "plain") + " -out " + (dir / "cipher");
    if (std::system(command.c_str()) != 0)
        return std::string();
    std::ifstream in(dir / "cipher", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(DataEncryptionPeer, SameBytesAsTheOpensslCli)
{
    // openssl enc takes a 16-byte Blowfish key, so the key here has that length.
    const std::string key = "0123456789abcdef", iv = "87654321", check = "CHK";
    for (const std::string &value : {std::string(), std::string("a"), std::string("twelve bytes"),
                                     std::string("\x00\x01\x02", 3)}) {
        std::string expected = opensslEncrypt(value + check, key, iv);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(Ostrel::hexstringFromData(expected),
                  Ostrel::hexstringFromData(Sync::encrypt(value, iv, key, check)));
    }
}

}  // namespace
