// Blobs opened by an independent AES-256-GCM implementation (python3-cryptography): the
// documented layout is the real one.
#include "platform/dataprotection.h"
#include "platform_test_util.h"

#include <gtest/gtest.h>

using namespace platform;

// The C++ side seals and the Python side opens, so a mistake made alike in protectData and
// unprotectData can't hide here as it could in a round trip.
TEST(DataProtectionPeerTest, APythonPeerWithTheKeyReadsTheFormat)
{
    kivotest::IsolatedStore store;
    auto probe = kivotest::runProcess({kivotest::python(), "-c", "import cryptography"}, 30000);
    // GTEST_SKIP returns from the test, so a machine without the module never reaches the real
    // check.
    if (!probe.exited || probe.status != 0)
        GTEST_SKIP() << "python3-cryptography is not installed";
    std::string blob;
    // This must come before the script runs: the key file that the script opens is made by the
    // first protection.
    ASSERT_TRUE(protectData("hello from C++", blob));
    std::string hex;
    // The blob travels as hex because a program argument ends at its first zero byte. The unsigned
    // type keeps both indexes within 0 to 15; a negative char would index before the table.
    for (unsigned char c : blob) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    // The 14-byte text makes a blob of 46 bytes: magic 0-3, nonce 4-15, then 14 bytes of
    // ciphertext and the 16-byte tag, which decrypt takes together. A wrong tag raises an
    // exception, so the exit status is not 0.
    const char *script = "import sys\n"
                         "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                         "key = open(sys.argv[1], 'rb').read()\n"
                         "blob = bytes.fromhex(sys.argv[2])\n"
                         "assert blob[:4] == b'KVP1'\n"
                         "print(AESGCM(key).decrypt(blob[4:16], blob[16:], b'KVP1').decode())\n";
    auto r =
        kivotest::runProcess({kivotest::python(), "-c", script, protectionKeyPath(), hex}, 30000);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("hello from C++\n", r.output);
}

TEST(DataProtectionPeerTest, BlobsMadeByAPythonPeerWithTheKeyUnprotectHere)
{
    kivotest::IsolatedStore store;
    auto probe = kivotest::runProcess({kivotest::python(), "-c", "import cryptography"}, 30000);
    if (!probe.exited || probe.status != 0)
        GTEST_SKIP() << "python3-cryptography is not installed";
    std::string blob, plain;
    ASSERT_TRUE(protectData("", blob));  // makes the key
    const char *script = "import os, sys\n"
                         "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                         "key = open(sys.argv[1], 'rb').read()\n"
                         "nonce = os.urandom(12)\n"
                         "sys.stdout.write((b'KVP1' + nonce + AESGCM(key).encrypt(nonce, "
                         "sys.argv[2].encode(), b'KVP1')).hex())\n";
    auto r = kivotest::runProcess(
        {kivotest::python(), "-c", script, protectionKeyPath(), "from python"}, 30000);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(0, r.status);
    std::string bytes;
    // Each pair of digits is one byte: "from python" has 11 bytes, so 43 bytes arrive as 86
    // digits.
    for (size_t i = 0; i + 1 < r.output.size(); i += 2)
        bytes += static_cast<char>(std::stoi(r.output.substr(i, 2), nullptr, 16));
    ASSERT_TRUE(unprotectData(bytes, plain)) << GetLastError();
    EXPECT_EQ("from python", plain);
    // Without the magic in the authenticated data, the tag does not match.
    const char *noAad =
        "import os, sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "key = open(sys.argv[1], 'rb').read()\n"
        "nonce = os.urandom(12)\n"
        "sys.stdout.write((b'KVP1' + nonce + AESGCM(key).encrypt(nonce, b'x', None)).hex())\n";
    r = kivotest::runProcess({kivotest::python(), "-c", noAad, protectionKeyPath()}, 30000);
    ASSERT_EQ(0, r.status);
    bytes.clear();
    for (size_t i = 0; i + 1 < r.output.size(); i += 2)
        bytes += static_cast<char>(std::stoi(r.output.substr(i, 2), nullptr, 16));
    // Key, magic and length (33 bytes) are all valid here, so only the missing authenticated data
    // can cause the refusal.
    EXPECT_FALSE(unprotectData(bytes, plain));
}
