// Page cipher streams: padding, page IVs, sizes, seeks and batches spread over threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "container_util.h"
#include "kelvane/pallox/chunk_cipher.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/workerpool.h"

using namespace kelvanetest;
using Kelvane::AESStream;
using Kelvane::BlowfishStream;
using Kelvane::CryptoStream;

namespace {

// Enciphers and deciphers bytes held in memory with the two page cipher streams and compares
// sizes, content and the finished() verdict. cipherOver() builds a stream of either kind over a
// memory parent and readAll() drains it, so most tests chain the two: encipher, read, decipher
// what was read. The 32 bytes of this key are what the 256-bit AES key setup reads.
const std::string KEY(32, '\x5A');

enum Kind { AES, BLOWFISH };

// AES needs a separate key schedule for each direction, while Blowfish uses one for both. The AES
// branch reads 32 bytes whatever key.size() says, so a shorter key must not be passed with that
// kind.
CryptoStream::ptr cipherOver(Kind kind, bool encrypt, const std::string &bytes,
                             const std::string &key = KEY)
{
    Ostrel::Stream::ptr parent = memoryOf(bytes);
    if (kind == AES) {
        AES_KEY k;
        if (encrypt)
            AES_set_encrypt_key(reinterpret_cast<const unsigned char *>(key.data()), 256, &k);
        else
            AES_set_decrypt_key(reinterpret_cast<const unsigned char *>(key.data()), 256, &k);
        return CryptoStream::ptr(new AESStream(k, encrypt, parent));
    }
    BF_KEY k;
    BF_set_key(&k, (int)key.size(), reinterpret_cast<const unsigned char *>(key.data()));
    return CryptoStream::ptr(new BlowfishStream(k, encrypt, parent));
}

// Reads from the stream's current position and does not rewind, which the seek test relies on.
std::string readAll(const Ostrel::Stream::ptr &s)
{
    Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
    Ostrel::transferStream(s, *out);
    return contents(out);
}

}  // namespace

TEST(ChunkCipher, PaddedLengths)
{
    // Padding is added even when the input ends on a block boundary. 5000 bytes are 312.5 AES
    // blocks and round up to 313 * 16 = 5008, but exactly 625 Blowfish blocks, so a whole extra
    // block makes 5008 there too.
    struct Case
    {
        Kind kind;
        size_t in, out;
    } cases[] = {{AES, 0, 16},           {BLOWFISH, 0, 8},  {AES, 4096, 4112}, {AES, 5000, 5008},
                 {BLOWFISH, 5000, 5008}, {AES, 4095, 4096}, {BLOWFISH, 7, 8}};
    for (const Case &c : cases) {
        std::string plain = randomBytes(c.in, (unsigned)c.in);
        CryptoStream::ptr enc = cipherOver(c.kind, true, plain);
        EXPECT_EQ((std::int64_t)c.out, enc->size()) << c.kind << " " << c.in;
        std::string cipher = readAll(enc);
        EXPECT_EQ(c.out, cipher.size()) << c.kind << " " << c.in;
        EXPECT_TRUE(enc->finished());
        CryptoStream::ptr dec = cipherOver(c.kind, false, cipher);
        // Asked before the first read. The ciphertext length alone does not settle it: 5008 bytes
        // of AES output can hold 4992 to 5007 bytes of plaintext.
        EXPECT_EQ((std::int64_t)c.in, dec->size()) << c.kind << " " << c.in;
        EXPECT_EQ(plain, readAll(dec));
        EXPECT_TRUE(dec->finished());
    }
}

TEST(ChunkCipher, PagesHaveTheirOwnIv)
{
    std::string page = randomBytes(4096, 1);
    std::string aes = readAll(cipherOver(AES, true, page + page));
    // AES chains from an IV made of the page number, so equal pages differ; Blowfish is ECB
    // without an IV, so they come out equal.
    EXPECT_NE(aes.substr(0, 4096), aes.substr(4096, 4096));
    std::string bf = readAll(cipherOver(BLOWFISH, true, page + page));
    EXPECT_EQ(bf.substr(0, 4096), bf.substr(4096, 4096));
}

TEST(ChunkCipher, WrongKeyLeavesPaddingAndUnfinished)
{
    std::string plain = randomBytes(5000, 2);
    std::string cipher = readAll(cipherOver(AES, true, plain));
    CryptoStream::ptr dec = cipherOver(AES, false, cipher, std::string(32, 'W'));
    std::string out = readAll(dec);
    // Invalid padding is neither stripped nor thrown: all 5008 bytes come out, and finished() is
    // what tells the caller that the key was wrong.
    EXPECT_EQ(5008u, out.size());
    EXPECT_FALSE(dec->finished());
}

TEST(ChunkCipher, TrailingPartialBlockIsIgnored)
{
    std::string plain = randomBytes(100, 3);
    std::string cipher = readAll(cipherOver(BLOWFISH, true, plain));
    // 100 bytes are enciphered to 104, and the three added ones make no full 8-byte block, so the
    // padding must be looked for in front of them.
    CryptoStream::ptr dec = cipherOver(BLOWFISH, false, cipher + "abc");
    EXPECT_EQ(100, dec->size());
    std::string out = readAll(dec);
    EXPECT_EQ(plain, out);
    EXPECT_TRUE(dec->finished());
    EXPECT_EQ(0, cipherOver(AES, false, "")->size());
    EXPECT_EQ("", readAll(cipherOver(AES, false, "")));
}

TEST(ChunkCipher, SeeksToAnyByte)
{
    std::string plain = randomBytes(20000, 4);
    for (Kind kind : {AES, BLOWFISH}) {
        std::string cipher = readAll(cipherOver(kind, true, plain));
        CryptoStream::ptr dec = cipherOver(kind, false, cipher);
        // Byte 5000 lies 904 bytes into the second page, in the middle of an AES block, so both
        // the page and the block must be entered part way.
        EXPECT_EQ(5000, dec->seek(5000));
        EXPECT_EQ(plain.substr(5000), readAll(dec));
        EXPECT_EQ(100, dec->seek(100));
        EXPECT_EQ(plain.substr(100), readAll(dec));
        // END counts from the 20000 plaintext bytes, not from the padded ciphertext length.
        EXPECT_EQ(19990, dec->seek(-10, Ostrel::Stream::END));
        EXPECT_EQ(plain.substr(19990), readAll(dec));
        // The encrypting side too: ciphertext from any position.
        CryptoStream::ptr enc = cipherOver(kind, true, plain);
        EXPECT_EQ(8200, enc->seek(8200));
        EXPECT_EQ(cipher.substr(8200), readAll(enc));
    }
}

TEST(ChunkCipher, BatchesOverFourThreadsMatchOneThread)
{
    std::string plain = randomBytes(1 << 20, 5);
    std::string single = readAll(cipherOver(AES, true, plain));
    Ostrel::WorkerPool pool(4, false);
    std::promise<std::pair<std::string, std::string>> done;
    pool.schedule([&] {
        std::string cipher = readAll(cipherOver(AES, true, plain));
        std::string back = readAll(cipherOver(AES, false, cipher));
        done.set_value(std::make_pair(cipher, back));
    });
    auto f = done.get_future();
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(120)));
    auto result = f.get();
    EXPECT_EQ(single, result.first);
    EXPECT_EQ(plain, result.second);
}
