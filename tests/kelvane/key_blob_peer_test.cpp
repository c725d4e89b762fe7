// Key blobs wrapped by the openssl command line (Blowfish-CBC from its legacy provider) are
// unwrapped by the configured wrapping keys, tried in order.
#include <gtest/gtest.h>

#include "kelvane/key_manager.h"
#include "ostrel/config.h"
#include "ostrel/string.h"
#include "peers/command.h"

using namespace Kelvane;

namespace {

// iv + SHA-1(plain) + Blowfish-CBC(plain) under the first 16 bytes of the given setting's key.
std::string wrapWithOpenssl(const std::string &plain, const std::string &setting,
                            const std::string &ivHex)
{
    std::string keyHex = Ostrel::Config::lookup(setting)->toString().substr(0, 32);
    auto r = kivotest::runCommand("openssl enc -bf-cbc -provider legacy -provider default -K " +
                                      keyHex + " -iv " + ivHex,
                                  plain);
    EXPECT_EQ(0, r.status);
    return Ostrel::dataFromHexstring(ivHex) + Ostrel::sha1(plain) + r.out;
}

}  // namespace

TEST(KeyBlobPeer, UnwrapsWithEachWrappingKey)
{
    if (!kivotest::haveProgram("openssl"))
        GTEST_SKIP() << "openssl command line missing";
    std::string plain = Ostrel::sha1("personal") + std::string(36, 'p');  // 56 bytes
    for (int i : {0, 4, 9}) {
        std::string blob = wrapWithOpenssl(plain, "keymanager.wrappingkey" + std::to_string(i),
                                           "0102030405060708");
        KeyBlob decoded(blob.data(), blob.size());
        ASSERT_TRUE(decoded.valid()) << i;
        EXPECT_EQ(plain, decoded.plaintext());
        EXPECT_EQ(56u, decoded.size());
        EXPECT_EQ(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), decoded.iv());

        // A valid blob as a key text gives its plaintext, then that plaintext's digest form.
        KeyManager::KeyCandidates list = KeyManager::userKeysFromText(blob);
        ASSERT_EQ(2u, list.size());
        EXPECT_EQ(plain, list.front().key);
        EXPECT_EQ(KeyManager::digestUserKey(plain), list.back().key);
    }
    // Exactly 44 bytes: a nine-byte key gives two Blowfish blocks of ciphertext; a four-byte key
    // (one block, 36 bytes in all) is too short to be a blob.
    std::string shortBlob =
        wrapWithOpenssl("ninebytes", "keymanager.wrappingkey1", "a0a1a2a3a4a5a6a7");
    ASSERT_EQ(44u, shortBlob.size());
    KeyBlob decoded(shortBlob.data(), shortBlob.size());
    EXPECT_TRUE(decoded.valid());
    EXPECT_EQ("ninebytes", decoded.plaintext());
    std::string tooShort = wrapWithOpenssl("tiny", "keymanager.wrappingkey1", "a0a1a2a3a4a5a6a7");
    EXPECT_EQ(36u, tooShort.size());
    EXPECT_FALSE(KeyBlob(tooShort.data(), tooShort.size()).valid());

    // A damaged digest matches no wrapping key.
    std::string damaged = wrapWithOpenssl(plain, "keymanager.wrappingkey0", "0102030405060708");
    damaged[10] ^= 1;
    EXPECT_FALSE(KeyBlob(damaged.data(), damaged.size()).valid());
}

TEST(KeyBlobPeer, WrappingKeysComeFromTheirSettings)
{
    if (!kivotest::haveProgram("openssl"))
        GTEST_SKIP() << "openssl command line missing";
    std::string plain(56, 'q');
    std::string blob = wrapWithOpenssl(plain, "keymanager.wrappingkey2", "1112131415161718");
    Ostrel::ScopedConfigVarOverride other("keymanager.wrappingkey2", std::string(112, 'a'));
    EXPECT_FALSE(KeyBlob(blob.data(), blob.size()).valid());
}
