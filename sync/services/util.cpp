#include "sync/services/util.h"

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/streams/crypto.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/openssl.h"
#include "ostrel/streams/transfer.h"

namespace Sync {

std::string encrypt(const std::string &value, const std::string &iv, const std::string &key,
                    const std::string &check)
{
    Ostrel::initializeOpenSSL();
    Ostrel::Buffer plain;
    plain.appendBytes(value);
    plain.appendBytes(check);
    Ostrel::Stream::ptr source(new Ostrel::MemoryStream(plain));
    Ostrel::MemoryStream::ptr sink(new Ostrel::MemoryStream());
    Ostrel::CryptoStream::ptr cipher(new Ostrel::CryptoStream(
        sink, EVP_bf_cbc(), key, iv, Ostrel::CryptoStream::WRITE, Ostrel::CryptoStream::ENCRYPT));
    Ostrel::transferStream(source, *cipher);
    cipher->close();
    return sink->buffer().asString();
}

std::string decrypt(const std::string &enciphered, const std::string &iv, const std::string &key,
                    const std::string &check)
{
    if (enciphered.empty())
        return std::string();
    Ostrel::initializeOpenSSL();
    Ostrel::Buffer input;
    input.appendBytes(enciphered);
    Ostrel::Stream::ptr source(new Ostrel::MemoryStream(input));
    Ostrel::CryptoStream::ptr cipher(new Ostrel::CryptoStream(
        source, EVP_bf_cbc(), key, iv, Ostrel::CryptoStream::READ, Ostrel::CryptoStream::DECRYPT));
    Ostrel::MemoryStream sink;
    Ostrel::transferStream(cipher, sink);
    std::string plain = sink.buffer().asString();
    if (plain.size() < check.size() ||
        plain.compare(plain.size() - check.size(), check.size(), check) != 0)
        OSTREL_THROW_EXCEPTION(Ostrel::OpenSSLException("decrypted content wrong"));
    return plain.substr(0, plain.size() - check.size());
}

}  // namespace Sync
