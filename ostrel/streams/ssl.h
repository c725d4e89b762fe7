#pragma once
// A TLS client connection over any parent stream. OpenSSL never touches the network: it works on
// two memory BIOs, and the stream moves the ciphertext between them and its parent with ordinary
// stream calls, so a blocking read or write suspends only the calling fiber.
#include <atomic>
#include <mutex>
#include <string>

#include <boost/exception/error_info.hpp>
#include <boost/shared_ptr.hpp>
#include <openssl/ssl.h>

#include "ostrel/buffer.h"
#include "ostrel/streams/filter.h"
#include "ostrel/streams/openssl.h"

namespace Ostrel {

// The X.509 verification result that a CertificateVerificationException stands for.
typedef boost::error_info<struct tag_verifyresult, long> errinfo_verifyresult;

class SSLStream : public MutatingFilterStream
{
public:
    typedef boost::shared_ptr<SSLStream> ptr;

    // ctx may be null: the stream then makes its own client context (system trust store, TLS 1.2 at
    // least). A caller's context is never freed by the stream.
    SSLStream(Stream::ptr parent, bool client = true, bool own = true, SSL_CTX *ctx = nullptr);
    ~SSLStream() override;

    bool canHalfClose() override { return false; }

    void close(CloseType type = BOTH) override;
    using MutatingFilterStream::read;
    size_t read(void *buffer, size_t length) override;
    using MutatingFilterStream::write;
    size_t write(const void *buffer, size_t length) override;
    size_t write(const Buffer &buffer, size_t length) override;
    void flush(bool flushParent = true) override;

    // Runs the handshake to completion.
    void connect();
    // Sets the server name for the coming handshake.
    void serverNameIndication(const std::string &host);
    // Requires that OpenSSL's verification of the peer's chain succeeded.
    void verifyPeerCertificate();
    // Requires that the peer's certificate names the host: DNS names with the usual wildcard rules
    // (a "*" only as the whole left-most label, never alone), the common name only when the
    // certificate has no DNS name, and IP literals against IP addresses. An empty host skips it.
    void verifyPeerCertificate(const std::string &host);
    // True once a read met the end of the peer's data without TLS's close notification: what came
    // before may have been cut short. A reader whose data ends with the connection (an HTTP body
    // without length) must treat that end as a truncation.
    bool endedWithoutCloseNotify() const { return m_endedWithoutCloseNotify.load(); }

private:
    struct CallResult
    {
        int result = 0;
        int error = 0;  // SSL_get_error of a result of 0 or below
        std::string errorText;  // the drained queue for errors 1 and 5
        bool unexpectedEof = false;  // the peer's end came without a close notification
    };
    template <class F>
    CallResult sslCall(F f);
    void clearSSLError();
    void wantRead();
    void logCall(const char *name, const CallResult &r, size_t length, bool withLength,
                 bool failed = false);
    [[noreturn]] void raise(const char *api, const CallResult &r);

    std::mutex m_mutex;
    boost::shared_ptr<SSL_CTX> m_context;
    boost::shared_ptr<SSL> m_ssl;
    Buffer m_readBuffer;
    Buffer m_writeBuffer;
    BIO *m_readBio;
    BIO *m_writeBio;
    bool m_parentEnded = false;  // the parent's read returned its end of stream
    std::atomic<bool> m_endedWithoutCloseNotify{false};
};

// Readies a client context that connections are to share. OpenSSL fills a trusted certificate's
// cached extension data (key identifiers, purposes) in the first verification that uses it,
// writing under that certificate's lock while other handshakes may already read the data without
// it. Filling the cache of every certificate in the context's store here, before the context is
// handed to any connection, leaves the handshakes nothing to write. Call it once the trust store
// is loaded.
void settleTrustStore(SSL_CTX *ctx);

}  // namespace Ostrel
