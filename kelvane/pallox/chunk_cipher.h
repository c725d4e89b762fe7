#pragma once
// Page cipher streams of chunk payloads. The stream reads its parent and yields the parent's bytes
// enciphered (or deciphered) in 4096-byte pages, each page on its own, with PKCS#7 padding at the
// end; so a page stream can seek to any page and knows the plaintext size from the last page.
// Large reads spread their pages over the threads of the current scheduler.
#include <cstdint>

#include <openssl/aes.h>
#include <openssl/blowfish.h>

#include "ostrel/buffer.h"
#include "ostrel/streams/filter.h"

namespace Kelvane {

class CryptoStream : public Ostrel::MutatingFilterStream
{
public:
    typedef boost::shared_ptr<CryptoStream> ptr;

    static constexpr std::uint64_t PAGE_SIZE = 4096;

    CryptoStream(bool encrypt, Ostrel::Stream::ptr parent, std::uint64_t blockSize);

    bool canSeek() override;
    bool canTell() override { return canSeek(); }
    bool hasSize() override;
    bool canWrite() override { return false; }

    using Ostrel::MutatingFilterStream::read;
    size_t read(Ostrel::Buffer &out, size_t n) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override;
    std::int64_t size() override;

    // Encrypting: the padding was added. Deciphering: valid padding was found and removed.
    bool finished() const { return m_finished; }

    // Enciphers or deciphers length bytes (whole blocks) starting at page pageIndex.
    virtual void cipher(bool encrypt, const void *in, void *out, std::uint64_t length,
                        std::uint64_t pageIndex) = 0;
    // Removes PKCS#7 padding; its length, or 0 (nothing removed) when it is not valid.
    virtual std::uint64_t unpad(Ostrel::Buffer &buffer);
    virtual void pad(Ostrel::Buffer &buffer);

private:
    // Reads the parent until the input holds `target` bytes; false when the parent ended first.
    bool fill(size_t target);
    size_t deliver(Ostrel::Buffer &out, size_t n);
    void process(size_t length);

    bool m_encrypt;
    Ostrel::Buffer m_input;
    Ostrel::Buffer m_output;
    std::uint64_t m_pageIndex;
    std::uint64_t m_position;
    std::int64_t m_size;
    bool m_finished;
    std::uint64_t m_blockSize;
    std::uint64_t m_pageSize;
    std::uint64_t m_parallelism;
};

// AES-CBC restarted on every page with the IV (8 zero bytes, page number big-endian).
class AESStream : public CryptoStream
{
public:
    // key: an encryption schedule when encrypting, a decryption schedule otherwise.
    AESStream(const AES_KEY &key, bool encrypt, Ostrel::Stream::ptr parent);
    ~AESStream() override;
    void cipher(bool encrypt, const void *in, void *out, std::uint64_t length,
                std::uint64_t pageIndex) override;

private:
    AES_KEY m_key;
};

// Blowfish-ECB.
class BlowfishStream : public CryptoStream
{
public:
    BlowfishStream(const BF_KEY &key, bool encrypt, Ostrel::Stream::ptr parent);
    ~BlowfishStream() override;
    void cipher(bool encrypt, const void *in, void *out, std::uint64_t length,
                std::uint64_t pageIndex) override;

private:
    BF_KEY m_key;
};

}  // namespace Kelvane
