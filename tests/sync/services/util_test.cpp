/*
 * Tests Sync::encrypt and Sync::decrypt, which encipher a value with a check text appended, using
 * Blowfish in CBC mode, and verify and remove that text on the way back. Round trips, output
 * lengths and bad input are tested with shared constants. A second implementation, built on a new
 * cipher stream for each call, supplies the expected bytes where calls follow one another with
 * changing keys or run on several threads, since a cipher kept between calls could carry over
 * state there.
 */
#include "sync/services/util.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ostrel/exception.h"
#include "ostrel/string.h"
#include "ostrel/streams/crypto.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/openssl.h"
#include "ostrel/streams/transfer.h"

namespace {

// The longest key Blowfish takes.
const std::string kKey = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST";  // 56 bytes
const std::string kIv = "12345678";
// Exactly one cipher block long, which the lengths and block positions worked out in the tests
// below depend on.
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
        // Padding adds 1 to 8 bytes, so a total that already fills its blocks gains a whole one: 7
        // + 8 = 15 becomes 16, but 8 + 8 = 16 becomes 24.
        size_t value, enciphered;
    } cases[] = {{0, 16}, {3, 16}, {5, 16}, {7, 16}, {8, 24}, {16, 32}};
    for (const auto &c : cases)
        EXPECT_EQ(c.enciphered, Sync::encrypt(std::string(c.value, 'v'), kIv, kKey, kCheck).size())
            << c.value;
}

TEST(DataEncryption, EmptyInputDecryptsToEmpty)
{
    // Encrypting an empty value gives 16 bytes, so empty input is never the result of encrypt. It
    // is passed through as empty without the check.
    EXPECT_EQ("", Sync::decrypt("", kIv, kKey, kCheck));
}

TEST(DataEncryption, WrongKeyCheckOrLengthThrows)
{
    std::string enciphered = Sync::encrypt("password", kIv, kKey, kCheck);
    EXPECT_THROW(Sync::decrypt(enciphered, kIv, "another key of some length", kCheck),
                 Ostrel::OpenSSLException);
    // The key is right here, so deciphering works and only the comparison of the check text fails;
    // the message tells this apart from an OpenSSL failure.
    try {
        Sync::decrypt(enciphered, kIv, kKey, "OTHER-8B");
        FAIL();
    } catch (const Ostrel::OpenSSLException &e) {
        EXPECT_STREQ("decrypted content wrong", e.what());
    }
    // Five bytes are not a whole block.
    EXPECT_THROW(Sync::decrypt(enciphered.substr(0, 5), kIv, kKey, kCheck),
                 Ostrel::OpenSSLException);
    // A different IV damages the first block only, which holds the value: caught by the check
    // when the value is short enough to leave the check in later blocks.
    std::string longer = Sync::encrypt(std::string(16, 'a'), kIv, kKey, kCheck);
    // The value fills the first two blocks and the check text lies in the third. The IV affects
    // only the first block, so the check still matches and decrypt returns a wrong value without
    // throwing.
    EXPECT_NE(std::string(16, 'a'), Sync::decrypt(longer, "87654321", kKey, kCheck));
}

// Blowfish-CBC of input through a cipher stream set up afresh for this one call.
std::string freshCipher(const std::string &input, const std::string &iv, const std::string &key,
                        bool encrypt)
{
    Ostrel::initializeOpenSSL();
    Ostrel::Buffer in;
    in.appendBytes(input);
    Ostrel::Stream::ptr source(new Ostrel::MemoryStream(in));
    Ostrel::MemoryStream::ptr sink(new Ostrel::MemoryStream());
    Ostrel::CryptoStream::ptr cipher(new Ostrel::CryptoStream(
        sink, EVP_bf_cbc(), key, iv, Ostrel::CryptoStream::WRITE,
        encrypt ? Ostrel::CryptoStream::ENCRYPT : Ostrel::CryptoStream::DECRYPT));
    Ostrel::transferStream(source, *cipher);
    // Closing writes out the last block, so the sink must not be read before this.
    cipher->close();
    return sink->buffer().asString();
}

// The key set up once is kept per thread: calls alternating keys, IVs and directions, and calls
// after a failed one, give what a cipher set up for each call alone gives.
TEST(DataEncryption, RepeatedCallsGiveWhatAFreshCipherGives)
{
    // Keys of 56, 16, 32 and 4 bytes, so that a kept cipher also has to cope with a change of key
    // length.
    const std::string keys[] = {kKey, "0123456789abcdef", std::string(32, 'k'), "four"};
    const std::string ivs[] = {kIv, "87654321", std::string(8, '\0')};
    const std::string values[] = {std::string(20, '\x5a'), "v", std::string(33, 'w')};
    // Later rounds come back to each key after the others have been used.
    for (int round = 0; round < 3; ++round) {
        for (const std::string &key : keys) {
            for (const std::string &iv : ivs) {
                for (const std::string &value : values) {
                    SCOPED_TRACE(key + " " + Ostrel::hexstringFromData(iv) + " " + value);
                    std::string enciphered = Sync::encrypt(value, iv, key, kCheck);
                    ASSERT_EQ(freshCipher(value + kCheck, iv, key, true), enciphered);
                    EXPECT_EQ(value, Sync::decrypt(enciphered, iv, key, kCheck));
                    // A failure leaves nothing behind for the next call.
                    EXPECT_THROW(Sync::decrypt(enciphered.substr(0, enciphered.size() - 3), iv,
                                               key, kCheck),
                                 Ostrel::OpenSSLException);
                    EXPECT_EQ(value, Sync::decrypt(enciphered, iv, key, kCheck));
                    // The plain cipher knows nothing of the check text, so it is still at the end.
                    EXPECT_EQ(freshCipher(enciphered, iv, key, false), value + kCheck);
                }
            }
        }
    }
}

TEST(DataEncryption, IvOfAnotherLengthIsRefusedInBothDirections)
{
    std::string enciphered = Sync::encrypt("value", kIv, kKey, kCheck);
    // One byte under and one byte over the block size of 8.
    for (const std::string &iv : {std::string("1234567"), std::string("123456789")}) {
        EXPECT_THROW(Sync::encrypt("value", iv, kKey, kCheck), Ostrel::OpenSSLException) << iv;
        EXPECT_THROW(Sync::decrypt(enciphered, iv, kKey, kCheck), Ostrel::OpenSSLException) << iv;
    }
    EXPECT_EQ("value", Sync::decrypt(enciphered, kIv, kKey, kCheck));
}

// Threads with keys of their own, at once: each thread's calls see only its own key.
TEST(DataEncryption, ThreadsWithTheirOwnKeysAtOnce)
{
    const int kThreads = 4, kRounds = 300;
    // One slot per thread, sized before the threads start, so they write to separate elements
    // without a lock.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while threads are running.
        threads.emplace_back([t, &wrong] {
            const std::string key = "thread key number " + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                const std::string value = "value " + std::to_string(i);
                std::string enciphered = Sync::encrypt(value, kIv, key, kCheck);
                if (Sync::decrypt(enciphered, kIv, key, kCheck) != value ||
                    enciphered != freshCipher(value + kCheck, kIv, key, true))
                    ++wrong[t];
            }
        });
    }
    // The counts may be read only after all the threads have been joined.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(std::vector<int>(kThreads, 0), wrong);
}

}  // namespace
