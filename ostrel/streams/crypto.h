#pragma once
// A filter stream that enciphers or deciphers everything passing through it in one direction of
// its parent with an OpenSSL EVP cipher. It can also send a random IV ahead of the ciphertext, or
// take the IV from the front of the ciphertext.
#include <string>

#include <openssl/evp.h>

#include "ostrel/buffer.h"
#include "ostrel/streams/filter.h"

namespace Ostrel {

class CryptoStream : public MutatingFilterStream
{
public:
    typedef boost::shared_ptr<CryptoStream> ptr;

    enum Direction { INFER = 0, READ = 1, WRITE = 2 };
    enum Operation { INFER_OPERATION = 0, DECRYPT = 1, ENCRYPT = 2 };

    // Passing this very object (not an equal string) as the IV asks for a random IV sent ahead of
    // the ciphertext when encrypting, or taken from its first bytes when decrypting.
    static const std::string RANDOM_IV;

    // key's length sets the cipher's key length; iv is empty (none set), of the cipher's IV length,
    // or RANDOM_IV.
    CryptoStream(Stream::ptr parent, const EVP_CIPHER *cipher, const std::string &key,
                 const std::string &iv = std::string(), Direction direction = INFER,
                 Operation operation = INFER_OPERATION, bool own = true);
    ~CryptoStream() override;

    bool canRead() override { return m_direction == READ; }
    bool canWrite() override { return m_direction == WRITE; }

    void close(Stream::CloseType type = Stream::BOTH) override;
    using MutatingFilterStream::read;
    size_t read(Buffer &out, size_t length) override;
    using MutatingFilterStream::write;
    size_t write(const Buffer &in, size_t length) override;

    Direction direction() const { return m_direction; }
    Operation operation() const { return m_operation; }

private:
    // Runs bytes skip..length of the first length bytes of in through the cipher into out.
    size_t cipher(const Buffer &in, Buffer &out, size_t length, size_t skip);
    // The last block: padded when encrypting, padding checked and removed when decrypting.
    size_t final(Buffer &out);
    void init_iv();
    void drain(Buffer &buffer);

    std::string m_iv;
    Direction m_direction;
    Operation m_operation;
    Buffer m_outBuffer;
    Buffer m_workBuffer;
    EVP_CIPHER_CTX *m_ctx;
    int m_blockSize;
    size_t m_ivLength;
    bool m_finished;
    size_t m_ivPending;
};

}  // namespace Ostrel
