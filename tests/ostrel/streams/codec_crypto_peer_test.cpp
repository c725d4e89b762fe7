// Cipher streams against openssl enc: AES-256-CBC and Blowfish-CBC (legacy provider), in both
// directions, with the IV ahead of the ciphertext and split across writes.
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ostrel/exception.h"
#include "ostrel/streams/codec_streams.h"
#include "ostrel/streams/crypto.h"
#include "ostrel/string.h"

using namespace Ostrel;
using kivotest::SinkStream;
using kivotest::SourceStream;

namespace {

// The options and the cipher function must name the same algorithm, since the two sides of a
// comparison each use one of them. Key and IV are raw bytes, turned into hex for the command line.
struct Suite
{
    const char *name;
    const EVP_CIPHER *(*cipher)();
    const char *encArgs;  // openssl enc cipher and provider options
    std::string key, iv;
};

std::vector<Suite> suites()
{
    // Key and IV have the exact lengths the ciphers take: 32 and 16 bytes for AES-256, 16 and 8
    // for Blowfish. openssl enc pads a short hex value with zeros, so a short key here could give
    // the two sides different keys.
    return {
        {"aes-256-cbc", EVP_aes_256_cbc, "-aes-256-cbc", std::string(32, '\x11'),
         "fedcba9876543210"},
        {"bf-cbc", EVP_bf_cbc, "-bf-cbc -provider legacy -provider default", "a sixteen b key!",
         "iv8bytes"},
    };
}

// A failed run is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The caller still gets the output and goes on to compare it.
std::string openssl(const Suite &s, bool decrypt, const std::string &iv, const std::string &input)
{
    auto r = kivotest::runCommand(std::string("openssl enc ") + (decrypt ? "-d " : "") + s.encArgs +
                                      " -K " + hexstringFromData(s.key) + " -iv " +
                                      hexstringFromData(iv),
                                  input);
    EXPECT_EQ(r.status, 0) << s.name;
    return r.out;
}

std::string writeThrough(const Suite &s, const std::string &iv, CryptoStream::Operation op,
                         const std::string &data, size_t maxPiece)
{
    auto sink = boost::make_shared<SinkStream>(1000);
    CryptoStream stream(sink, s.cipher(), s.key, iv, CryptoStream::WRITE, op);
    kivotest::writeAll(stream, data, maxPiece);
    // The final block is written at close, and a decrypter checks its padding there, so the sink's
    // data is complete only after this call.
    stream.close(Stream::BOTH);
    return sink->data;
}

std::string readThrough(const Suite &s, const std::string &iv, CryptoStream::Operation op,
                        const std::string &data)
{
    auto source = boost::make_shared<SourceStream>(data, 4000);
    CryptoStream stream(source, s.cipher(), s.key, iv, CryptoStream::READ, op);
    return kivotest::readAll(stream, 3000);
}

// Lengths around the 8-byte and 16-byte blocks. An exact multiple gains a whole block of padding:
// 16 bytes become 32 under AES and 24 under Blowfish, and empty input becomes one block.
const size_t kSizes[] = {0, 1, 7, 8, 15, 16, 17, 100000};

}  // namespace

TEST(CodecCryptoPeer, OurCiphertextEqualsOpensslEnc)
{
    for (const Suite &s : suites()) {
        for (size_t n : kSizes) {
            std::string plain = kivotest::randomData(n, static_cast<unsigned>(n) + 70);
            std::string theirs = openssl(s, false, s.iv, plain);
            EXPECT_TRUE(writeThrough(s, s.iv, CryptoStream::ENCRYPT, plain, 333) == theirs)
                << s.name << " " << n;
            EXPECT_TRUE(readThrough(s, s.iv, CryptoStream::ENCRYPT, plain) == theirs)
                << s.name << " " << n;
        }
    }
}

TEST(CodecCryptoPeer, WeDecryptOpensslEncOutputWithItsIvSplitAcrossWrites)
{
    for (const Suite &s : suites()) {
        for (size_t n : kSizes) {
            std::string plain = kivotest::sampleData(n + 1, static_cast<unsigned>(n) + 71);
            std::string theirs = openssl(s, false, s.iv, plain);
            EXPECT_TRUE(readThrough(s, s.iv, CryptoStream::DECRYPT, theirs) == plain)
                << s.name << " " << n;
            // the IV in front, arriving a few bytes per write
            for (size_t piece : {1, 3, 7}) {
                // With at most 7 bytes in a write, even the 8-byte Blowfish IV spans two or more,
                // and one write may hold both the end of the IV and the first ciphertext.
                EXPECT_TRUE(writeThrough(s, CryptoStream::RANDOM_IV, CryptoStream::DECRYPT,
                                         s.iv + theirs, piece) == plain)
                    << s.name << " " << n << " piece " << piece;
            }
            EXPECT_TRUE(readThrough(s, CryptoStream::RANDOM_IV, CryptoStream::DECRYPT,
                                    s.iv + theirs) == plain);
        }
    }
}

TEST(CodecCryptoPeer, OpensslDecryptsOurRandomIvOutput)
{
    for (const Suite &s : suites()) {
        size_t ivLength = s.iv.size();
        for (size_t n : kSizes) {
            std::string plain = kivotest::randomData(n, static_cast<unsigned>(n) + 72);
            std::string byRead =
                readThrough(s, CryptoStream::RANDOM_IV, CryptoStream::ENCRYPT, plain);
            // substr throws std::out_of_range when it starts past the end, so output shorter than
            // an IV has to stop the test here.
            ASSERT_GE(byRead.size(), ivLength);
            EXPECT_TRUE(openssl(s, true, byRead.substr(0, ivLength), byRead.substr(ivLength)) ==
                        plain)
                << s.name << " " << n;
            std::string byWrite =
                writeThrough(s, CryptoStream::RANDOM_IV, CryptoStream::ENCRYPT, plain, 100);
            ASSERT_GE(byWrite.size(), ivLength);
            EXPECT_TRUE(openssl(s, true, byWrite.substr(0, ivLength), byWrite.substr(ivLength)) ==
                        plain)
                << s.name << " " << n;
        }
    }
}

TEST(CodecCryptoPeer, CorruptedPaddingFromOpensslRaises)
{
    Suite s = suites()[0];
    // These 36 bytes pad to 48, so the last block holds 4 bytes of text and 12 of padding. Key, IV
    // and text are fixed, which makes the damaged block decipher the same way on each run.
    std::string theirs = openssl(s, false, s.iv, "some plaintext that spans two blocks");
    theirs[theirs.size() - 1] ^= 0x5A;  // the last block deciphers to garbage padding
    EXPECT_THROW(readThrough(s, s.iv, CryptoStream::DECRYPT, theirs), OpenSSLException);
    EXPECT_THROW(writeThrough(s, s.iv, CryptoStream::DECRYPT, theirs, 5), OpenSSLException);
    // Run directly, since openssl() would report the nonzero status wanted here as a failure.
    EXPECT_NE(kivotest::runCommand("openssl enc -d -aes-256-cbc -K " + hexstringFromData(s.key) +
                                       " -iv " + hexstringFromData(s.iv),
                                   theirs)
                  .status,
              0);
}
