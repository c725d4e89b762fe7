/*
 * Runs AES and Blowfish data through cipher streams in memory and checks the bytes, lengths and
 * errors that come out. Two helpers carry the round trips: one pushes data through a write-side
 * stream into a sink, the other pulls it from a source through a read-side stream, and the output
 * of one is often the input of the other. A write-side stream finishes its last block at close,
 * while a read-side one finishes when its source ends. Tests about closing, destruction and
 * reading past the end build the stream by hand, so that they can look at it or its sink between
 * steps.
 */
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "ostrel/exception.h"
#include "ostrel/streams/codec_streams.h"
#include "ostrel/streams/crypto.h"

using namespace Ostrel;
using kivotest::SinkStream;
using kivotest::SourceStream;

namespace {

// 32 bytes is the key length of AES-256; the AES-128 tests build their own 16-byte key.
const std::string kKey32(32, 'k');
const std::string kIv16 = "0123456789abcdef";

// Writes data through a write-side cipher stream in uneven pieces and closes it.
std::string writeThrough(const EVP_CIPHER *cipher, const std::string &key, const std::string &iv,
                         CryptoStream::Operation op, const std::string &data,
                         size_t maxPiece = 1000)
{
    auto sink = boost::make_shared<SinkStream>(77);
    CryptoStream stream(sink, cipher, key, iv, CryptoStream::WRITE, op);
    kivotest::writeAll(stream, data, maxPiece);
    // Without this the padded last block would be missing from the sink. Errors found only at the
    // end of the data, such as bad padding, are also thrown from here.
    stream.close(Stream::BOTH);
    return sink->data;
}

// The two sizes work on opposite sides of the stream: maxPiece goes to the source below it, and
// chunk to the reader above it.
std::string readThrough(const EVP_CIPHER *cipher, const std::string &key, const std::string &iv,
                        CryptoStream::Operation op, const std::string &data, size_t maxPiece = 333,
                        size_t chunk = 1000)
{
    auto source = boost::make_shared<SourceStream>(data, maxPiece);
    CryptoStream stream(source, cipher, key, iv, CryptoStream::READ, op);
    return kivotest::readAll(stream, chunk);
}

}  // namespace

// No direction or operation is passed, so both come from what the parent can do: a writable sink
// gives an encrypter, a readable source a decrypter.
TEST(CodecCrypto, InfersDirectionAndOperationFromTheParent)
{
    CryptoStream writer(boost::make_shared<SinkStream>(), EVP_aes_256_cbc(), kKey32, kIv16);
    EXPECT_EQ(writer.direction(), CryptoStream::WRITE);
    EXPECT_EQ(writer.operation(), CryptoStream::ENCRYPT);
    EXPECT_TRUE(writer.canWrite());
    EXPECT_FALSE(writer.canRead());
    CryptoStream reader(boost::make_shared<SourceStream>(""), EVP_aes_256_cbc(), kKey32, kIv16);
    EXPECT_EQ(reader.direction(), CryptoStream::READ);
    EXPECT_EQ(reader.operation(), CryptoStream::DECRYPT);
    EXPECT_TRUE(reader.canRead());
    EXPECT_FALSE(reader.canWrite());
    EXPECT_FALSE(reader.canSeek());
    EXPECT_FALSE(reader.canFind());
}

TEST(CodecCrypto, EveryDirectionAndOperationAgree)
{
    // Empty, less than a block, exactly one block, and a long input that does not end on a block
    // boundary.
    const std::string inputs[] = {std::string(), "x", std::string(16, 'b'),
                                  kivotest::randomData(100003, 1)};
    for (const std::string &plain : inputs) {
        std::string byWrite =
            writeThrough(EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::ENCRYPT, plain);
        std::string byRead =
            readThrough(EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::ENCRYPT, plain);
        // Key and IV are fixed, so the ciphertext is determined by the input and both directions
        // must give identical bytes.
        EXPECT_EQ(byWrite, byRead) << plain.size();
        // Padding adds 1 to 16 bytes: 0 and 1 both give 16, 16 gives 32, and 100003 gives 6251
        // blocks, or 100016 bytes.
        EXPECT_EQ(byWrite.size(), (plain.size() / 16 + 1) * 16);
        EXPECT_EQ(readThrough(EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::DECRYPT, byWrite),
                  plain);
        EXPECT_EQ(writeThrough(EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::DECRYPT, byRead),
                  plain);
    }
}

TEST(CodecCrypto, EmptyInputGivesOnePaddingBlockAfterTheRandomIv)
{
    std::string fixed =
        writeThrough(EVP_aes_128_cbc(), std::string(16, 'k'), kIv16, CryptoStream::ENCRYPT, "");
    EXPECT_EQ(fixed.size(), 16u);
    std::string random = writeThrough(EVP_aes_128_cbc(), std::string(16, 'k'),
                                      CryptoStream::RANDOM_IV, CryptoStream::ENCRYPT, "");
    // 16 bytes of IV, then one block that is nothing but padding.
    EXPECT_EQ(random.size(), 32u);
    // the IV in front is what the ciphertext was made with
    EXPECT_EQ(readThrough(EVP_aes_128_cbc(), std::string(16, 'k'), random.substr(0, 16),
                          CryptoStream::DECRYPT, random.substr(16)),
              "");
}

TEST(CodecCrypto, RandomIvAheadOnReadAndTakenFromTheFrontOnWrite)
{
    std::string plain = kivotest::sampleData(50000);
    std::string sealed = readThrough(EVP_aes_256_cbc(), kKey32, CryptoStream::RANDOM_IV,
                                     CryptoStream::ENCRYPT, plain, 100, 777);
    std::string again = readThrough(EVP_aes_256_cbc(), kKey32, CryptoStream::RANDOM_IV,
                                    CryptoStream::ENCRYPT, plain);
    EXPECT_NE(sealed.substr(0, 16), again.substr(0, 16));  // a fresh IV each time
    // The IV is sent in addition to the padded text: 50000 bytes fill 3125 blocks, one more holds
    // the padding, and the IV brings the total to 50032.
    EXPECT_EQ(sealed.size(), 16 + (plain.size() / 16 + 1) * 16);
    // the IV split over writes of 1, 3, 5... bytes still comes together
    for (size_t piece : {1, 3, 5, 15, 16, 17, 1000}) {
        // Limits of 15, 16 and 17 lie around the IV length. A 17-byte write can complete the IV
        // and also bring the first ciphertext byte, which must go to the cipher and not be
        // dropped.
        EXPECT_EQ(writeThrough(EVP_aes_256_cbc(), kKey32, CryptoStream::RANDOM_IV,
                               CryptoStream::DECRYPT, sealed, piece),
                  plain)
            << piece;
    }
    // The source limit and the read size are both smaller than the IV and a block, so the stream
    // has to gather input over several parent reads and hand out a deciphered block a little at a
    // time.
    EXPECT_EQ(readThrough(EVP_aes_256_cbc(), kKey32, CryptoStream::RANDOM_IV, CryptoStream::DECRYPT,
                          sealed, 5, 3),
              plain);
}

TEST(CodecCrypto, AnEqualEmptyStringIsNotTheRandomIvRequest)
{
    std::string empty;
    auto sink = boost::make_shared<SinkStream>();
    // ECB uses no IV, so an empty one has the right length and the constructor must accept it.
    CryptoStream stream(sink, EVP_aes_128_ecb(), std::string(16, 'k'), empty, CryptoStream::WRITE,
                        CryptoStream::ENCRYPT);
    stream.close(Stream::BOTH);
    EXPECT_EQ(sink->data.size(), 16u);  // no IV in front
}

TEST(CodecCrypto, MissingIvOnTheReadSide)
{
    // Each length is short of the 16 bytes needed. Zero is included because an empty source must
    // raise too, not pass for an empty message.
    for (size_t n : {0, 1, 15}) {
        try {
            readThrough(EVP_aes_256_cbc(), kKey32, CryptoStream::RANDOM_IV, CryptoStream::DECRYPT,
                        std::string(n, 'i'));
            ADD_FAILURE() << n << " bytes accepted as an IV";
        } catch (const OpenSSLException &e) {
            // EXPECT_THROW would check only the type, so the exception is caught by hand to
            // compare its text.
            EXPECT_STREQ(e.what(), "missing iv");
        }
    }
}

TEST(CodecCrypto, ClosingAWriteSideDecrypterWithPartOfItsIvRaises)
{
    for (size_t n : {0, 1, 15}) {
        auto sink = boost::make_shared<SinkStream>();
        CryptoStream stream(sink, EVP_aes_256_cbc(), kKey32, CryptoStream::RANDOM_IV,
                            CryptoStream::WRITE, CryptoStream::DECRYPT);
        std::string partial(n, 'i');
        if (n) {
            // Bytes of an unfinished IV count as accepted, though they are held back and nothing
            // reaches the sink.
            EXPECT_EQ(stream.write(partial.data(), n), n);
        }
        try {
            stream.close(Stream::BOTH);
            ADD_FAILURE() << "close with " << n << " IV bytes reported success";
        } catch (const OpenSSLException &e) {
            EXPECT_STREQ(e.what(), "missing iv");
        }
        EXPECT_TRUE(sink->data.empty()) << "IV bytes leaked to the parent";
        // The exception must not keep the close from reaching the parent, and the parent must get
        // it just once.
        EXPECT_EQ(sink->closes.size(), 1u);  // the parent is still closed
    }
}

TEST(CodecCrypto, WrongIvLengthRaisesAtConstruction)
{
    try {
        // Dropping one character leaves 15 bytes where AES-CBC needs 16. The check belongs to the
        // constructor, before data can flow.
        CryptoStream stream(boost::make_shared<SinkStream>(), EVP_aes_256_cbc(), kKey32,
                            kIv16.substr(1));
        ADD_FAILURE() << "short IV accepted";
    } catch (const OpenSSLException &e) {
        EXPECT_STREQ(e.what(), "incorrect iv length");
    }
}

TEST(CodecCrypto, WrongKeyLengthRaisesAtConstruction)
{
    EXPECT_THROW(CryptoStream(boost::make_shared<SinkStream>(), EVP_aes_256_cbc(), "short", kIv16),
                 OpenSSLException);
}

TEST(CodecCrypto, BadCiphertextRaisesAtTheEnd)
{
    std::string sealed = writeThrough(EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::ENCRYPT,
                                      kivotest::sampleData(1000));
    // One byte less leaves a partial last block, which cannot be deciphered: 1008 bytes of
    // ciphertext become 1007, or 62 blocks and 15 bytes.
    std::string truncated = sealed.substr(0, sealed.size() - 1);
    EXPECT_THROW(readThrough(EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::DECRYPT, truncated),
                 OpenSSLException);
    EXPECT_THROW(writeThrough(EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::DECRYPT, truncated),
                 OpenSSLException);
    // under the wrong key the last block's padding does not check out (fixed data: deterministic)
    std::string wrongKey(32, 'w');
    EXPECT_THROW(readThrough(EVP_aes_256_cbc(), wrongKey, kIv16, CryptoStream::DECRYPT, sealed),
                 OpenSSLException);
}

TEST(CodecCrypto, WriteSideDestroyedWithoutCloseLeavesTheFinalBlockUnwritten)
{
    auto sink = boost::make_shared<SinkStream>();
    {
        CryptoStream stream(sink, EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::WRITE,
                            CryptoStream::ENCRYPT);
        // 19 bytes make one full block, which goes out at once, and three bytes that wait in the
        // cipher for more data or a close.
        stream.write("0123456789abcdefXYZ", 19);
    }
    // The destructor does not finish the cipher, so a caller who skips close loses the end of the
    // data.
    EXPECT_EQ(sink->data.size(), 16u);
}

TEST(CodecCrypto, CloseReadOnAWriteSideStreamWritesNothing)
{
    auto sink = boost::make_shared<SinkStream>();
    CryptoStream stream(sink, EVP_aes_256_cbc(), kKey32, CryptoStream::RANDOM_IV,
                        CryptoStream::WRITE, CryptoStream::ENCRYPT);
    stream.write("abc", 3);
    // Taken after the write, so the test does not depend on whether the IV has already been sent
    // by then.
    size_t before = sink->data.size();
    // Closing the read half must not finish the cipher, as the caller may still have data to
    // write.
    stream.close(Stream::READ);
    EXPECT_EQ(sink->data.size(), before);
    stream.close(Stream::WRITE);
    EXPECT_EQ(sink->data.size(), 32u);  // IV and one block
    stream.close(Stream::BOTH);
    // The final block goes out once: a repeated close adds no second padding block.
    EXPECT_EQ(sink->data.size(), 32u);
    // The parent is told of each of the three closes, including those that write nothing.
    EXPECT_EQ(sink->closes.size(), 3u);
}

TEST(CodecCrypto, UnsentRandomIvLeavesAtClose)
{
    auto sink = boost::make_shared<SinkStream>();
    CryptoStream stream(sink, EVP_aes_256_cbc(), kKey32, CryptoStream::RANDOM_IV,
                        CryptoStream::WRITE, CryptoStream::ENCRYPT);
    // Construction alone sends nothing. The IV waits for the first write or, as here with no data
    // at all, for close.
    EXPECT_TRUE(sink->data.empty());
    stream.close(Stream::BOTH);
    EXPECT_EQ(sink->data.size(), 32u);
}

TEST(CodecCrypto, ReadAfterTheEndReturnsZero)
{
    std::string sealed =
        writeThrough(EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::ENCRYPT, "hello");
    auto source = boost::make_shared<SourceStream>(sealed);
    CryptoStream stream(source, EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::READ,
                        CryptoStream::DECRYPT);
    EXPECT_EQ(kivotest::readAll(stream), "hello");
    Buffer buffer;
    // The cipher was finished when the end was first reached, so a further read must report the
    // end again and not finish it a second time.
    EXPECT_EQ(stream.read(buffer, 10), 0u);
}

// OpenSSL 3 keeps Blowfish in its legacy provider, apart from the default one. The test loads no
// provider itself.
TEST(CodecCrypto, BlowfishThroughTheLegacyProvider)
{
    std::string key = "sixteen byte key";
    std::string iv = "8 bytes!";
    std::string plain = kivotest::sampleData(10000);
    std::string sealed = writeThrough(EVP_bf_cbc(), key, iv, CryptoStream::ENCRYPT, plain);
    // Blowfish blocks are 8 bytes, so 10000 bytes grow to 10008.
    EXPECT_EQ(sealed.size(), (plain.size() / 8 + 1) * 8);
    EXPECT_EQ(readThrough(EVP_bf_cbc(), key, iv, CryptoStream::DECRYPT, sealed), plain);
}

TEST(CodecCrypto, AFailedCallLeavesNoErrorQueued)
{
    // A fiber may next run on another thread, or another fiber on this one: no error may stay
    // behind in the thread's queue.
    std::string sealed =
        writeThrough(EVP_aes_256_cbc(), kKey32, kIv16, CryptoStream::ENCRYPT, "text");
    EXPECT_THROW(
        readThrough(EVP_aes_256_cbc(), std::string(32, 'w'), kIv16, CryptoStream::DECRYPT, sealed),
        OpenSSLException);
    // ERR_peek_error leaves the queue as it is. Checking after each failure tells an error left by
    // deciphering from one left by the constructor.
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_THROW(CryptoStream(boost::make_shared<SinkStream>(), EVP_aes_256_cbc(), "short", kIv16),
                 OpenSSLException);
    EXPECT_EQ(ERR_peek_error(), 0u);
}
