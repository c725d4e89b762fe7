// Chunk payloads against the openssl command line on the same key and IV: AES pages are
// AES-256-CBC restarted per page with the page number as IV, Blowfish is ECB, and the random-IV
// type is CBC with its IV ahead of the ciphertext.
#include <gtest/gtest.h>

#include "container_util.h"
#include "kelvane/key_manager.h"
#include "ostrel/string.h"
#include "peers/command.h"

using namespace kelvanetest;

namespace {

std::string payload(const std::string &plain, pallox::EncryptionType e, const std::string &key)
{
    Ostrel::Buffer b;
    b.appendBytes(plain);
    Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
    Kelvane::Pallox::encryptChunk(b, e, key, out);
    return contents(out);
}

std::string openssl(const std::string &args, const std::string &input)
{
    auto r = kivotest::runCommand("openssl enc " + args, input);
    EXPECT_EQ(0, r.status) << args;
    return r.out;
}

// IV of a page: eight zero bytes, then the page number big-endian.
std::string pageIv(unsigned index)
{
    std::string iv(16, '\0');
    iv[15] = static_cast<char>(index);
    return Ostrel::hexstringFromData(iv);
}

}  // namespace

class ChunkCipherOpenssl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!kivotest::haveProgram("openssl"))
            GTEST_SKIP() << "openssl command line missing";
    }
};

TEST_F(ChunkCipherOpenssl, AesPagesAreCbcPerPage)
{
    std::string key = randomBytes(32, 1), keyHex = Ostrel::hexstringFromData(key);
    std::string plain = randomBytes(5000, 2);
    std::string ours = payload(plain, pallox::ENCRYPT_AES_KELVANE, key);
    ASSERT_EQ(5008u, ours.size());
    std::string page0 =
        openssl("-aes-256-cbc -nopad -K " + keyHex + " -iv " + pageIv(0), plain.substr(0, 4096));
    std::string page1 =
        openssl("-aes-256-cbc -K " + keyHex + " -iv " + pageIv(1), plain.substr(4096));
    EXPECT_EQ(page0 + page1, ours);
    // An empty chunk: one block of padding under page 0's IV; 4096 bytes: the padding is page 1.
    EXPECT_EQ(openssl("-aes-256-cbc -K " + keyHex + " -iv " + pageIv(0), ""),
              payload("", pallox::ENCRYPT_AES_KELVANE, key));
    std::string page = plain.substr(0, 4096);
    EXPECT_EQ(openssl("-aes-256-cbc -nopad -K " + keyHex + " -iv " + pageIv(0), page) +
                  openssl("-aes-256-cbc -K " + keyHex + " -iv " + pageIv(1), ""),
              payload(page, pallox::ENCRYPT_AES_KELVANE, key));
}

TEST_F(ChunkCipherOpenssl, BlowfishIsEcb)
{
    // The command line keys Blowfish with 16 bytes; a 16-byte user key is used whole.
    std::string key = randomBytes(16, 3);
    std::string plain = randomBytes(9000, 4);
    std::string ours = payload(plain, pallox::ENCRYPT_BLOWFISH_KELVANE, key);
    EXPECT_EQ(
        openssl("-bf-ecb -provider legacy -provider default -K " + Ostrel::hexstringFromData(key),
                plain),
        ours);
}

TEST_F(ChunkCipherOpenssl, RandomIvPayloadDecipheredByOpenssl)
{
    std::string key = randomBytes(32, 5);
    std::string plain = randomBytes(7000, 6);
    std::string ours = payload(plain, pallox::ENCRYPT_AES_RIV, key);
    ASSERT_EQ(16u + 7008u, ours.size());
    EXPECT_EQ(plain, openssl("-d -aes-256-cbc -K " + Ostrel::hexstringFromData(key) + " -iv " +
                                 Ostrel::hexstringFromData(ours.substr(0, 16)),
                             ours.substr(16)));
    // Two payloads of the same bytes differ: each draws its own IV.
    EXPECT_NE(ours, payload(plain, pallox::ENCRYPT_AES_RIV, key));
}
