/*
 * Runs TLS over a parent stream by pumping ciphertext between it and OpenSSL's memory BIOs.
 * Incoming bytes go from the parent through m_readBuffer and the read BIO to SSL_read; outgoing
 * ones go from SSL_write through the write BIO and m_writeBuffer to the parent. The handshake,
 * data and shutdown calls run through sslCall, and connect, read and close repeat theirs after
 * wantRead has fed the BIO. The mutex guards the SSL object and its BIOs and is released before
 * the parent is called, so a waiting reader does not hold up a writer. Connect first, then verify
 * the peer, then exchange data.
 */
#include "ostrel/streams/ssl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

#include <boost/exception/errinfo_api_function.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "platform/winerror.h"

namespace Ostrel {

static Logger::ptr g_log = Log::lookup("ostrel:streams:ssl");

namespace {

[[noreturn]] void throwOpenSSL(const std::string &text, const char *api)
{
    OSTREL_THROW_EXCEPTION(boost::enable_error_info(OpenSSLException(text))
                           << boost::errinfo_api_function(api));
}

// The code travels with the exception as errinfo_verifyresult, so a catcher can tell the failures
// apart without parsing the text.
[[noreturn]] void throwVerification(const std::string &text, long code)
{
    OSTREL_THROW_EXCEPTION(boost::enable_error_info(CertificateVerificationException(text))
                           << errinfo_verifyresult(code));
}

// Upper bound of one parent read; a shorter read is fed to OpenSSL as it comes.
const size_t kParentReadSize = 32768;

}  // namespace

SSLStream::SSLStream(Stream::ptr parent, bool client, bool own, SSL_CTX *ctx)
    : MutatingFilterStream(parent, own), m_readBio(nullptr), m_writeBio(nullptr)
{
    initializeOpenSSL();
    // Drops what earlier work left in this thread's queue, so that the error texts below belong to
    // the calls made here. m_ssl is still null at this point and is logged as such.
    clearSSLError();
    if (ctx) {
        // The empty deleter lets both cases share one pointer type: the caller's reference is not
        // released here, while a context made below is freed with the stream.
        m_context.reset(ctx, [](SSL_CTX *) {});
    } else {
        SSL_CTX *made = SSL_CTX_new(TLS_client_method());
        if (!made)
            throwOpenSSL(openSSLErrorText(), "SSL_CTX_new");
        m_context.reset(made, SSL_CTX_free);
        // Trust what the system trusts, so that verifyPeerCertificate has something to check against.
        SSL_CTX_set_default_verify_paths(made);
        ERR_clear_error();  // a missing system store shows up as a failed verification instead
    }
    SSL *ssl = SSL_new(m_context.get());
    if (!ssl)
        throwOpenSSL(openSSLErrorText(), "SSL_new");
    m_ssl.reset(ssl, SSL_free);
    // Nothing older than TLS 1.2, whoever made the context.
    SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
    if (client)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
    m_readBio = BIO_new(BIO_s_mem());
    m_writeBio = BIO_new(BIO_s_mem());
    if (!m_readBio || !m_writeBio) {
        // The text is taken before the cleanup calls, while the queue still describes the failed
        // BIO_new. Neither BIO belongs to the SSL object yet, so whichever was made is freed by
        // hand.
        std::string text = openSSLErrorText();
        if (m_readBio)
            BIO_free(m_readBio);
        if (m_writeBio)
            BIO_free(m_writeBio);
        throwOpenSSL(text, "BIO_new");
    }
    // While the parent has data to come, an empty read BIO means "retry"; see wantRead.
    BIO_set_mem_eof_return(m_readBio, -1);
    // Hands both BIOs over to the SSL object, and SSL_free releases them. From here on m_readBio
    // and m_writeBio are borrowed pointers, valid as long as m_ssl is, and must not be freed
    // separately.
    SSL_set_bio(ssl, m_readBio, m_writeBio);
}

SSLStream::~SSLStream() {}

// Empties the calling thread's error queue and logs what it finds. SSL_get_error looks at that
// queue, so an entry left by unrelated work would make a later call on this connection look like a
// protocol failure.
void SSLStream::clearSSLError()
{
    while (unsigned long code = ERR_get_error()) {
        std::string text;
        int reason = ERR_GET_REASON(code);
        if (reason == ERR_GET_REASON(ERR_R_MALLOC_FAILURE)) {
            text = "bad alloc";
        } else if (reason == ERR_GET_REASON(ERR_R_PASSED_NULL_PARAMETER)) {
            text = "invalid argument";
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof(buffer));
            text = buffer;
        }
        OSTREL_LOG_ERROR(g_log) << this << " ssl: " << m_ssl.get() << " ignoring error: " << code
                                << " error msg: " << text;
    }
    ERR_clear_error();
}

// Makes one OpenSSL call and collects its result, error code and error text under a single lock,
// because SSL_get_error depends on the connection's state and this thread's queue just after the
// call. The mutex is not recursive: f must not call anything that locks it, such as flush or
// wantRead. A result above 0 leaves error at 0.
template <class F>
SSLStream::CallResult SSLStream::sslCall(F f)
{
    CallResult r;
    bool badAlloc = false;
    std::string nullParameter;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        clearSSLError();
        r.result = f();
        if (r.result <= 0) {
            r.error = SSL_get_error(m_ssl.get(), r.result);
            unsigned long first = ERR_peek_error();
            if (first && ERR_GET_LIB(first) == ERR_LIB_SSL &&
                ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                // The parent ended without a close notification. Treated as the end of the data, as a
                // socket read of 0 would be; the callers decide whether that is an error.
                r.unexpectedEof = true;
                // For example, an SSL_ERROR_SSL with this reason leaves here as result 0,
                // SSL_ERROR_SYSCALL and no text. That triple is what read and close test for, and
                // what raise turns into UnexpectedEofException.
                r.error = SSL_ERROR_SYSCALL;
                r.result = 0;
            } else if (first && (r.error == SSL_ERROR_SSL || r.error == SSL_ERROR_SYSCALL)) {
                int reason = ERR_GET_REASON(first);
                if (reason == ERR_GET_REASON(ERR_R_MALLOC_FAILURE)) {
                    badAlloc = true;
                } else if (reason == ERR_GET_REASON(ERR_R_PASSED_NULL_PARAMETER)) {
                    char buffer[256];
                    ERR_error_string_n(first, buffer, sizeof(buffer));
                    nullParameter = buffer;
                }
                r.errorText = openSSLErrorText();
            }
        }
        // Nothing stays in this thread's error queue: the fiber may next run on another thread.
        ERR_clear_error();
    }
    // These two failures become standard exceptions and never reach the caller as a CallResult.
    // They are thrown here, after the block above has released the mutex and emptied the queue.
    if (badAlloc)
        throw std::bad_alloc();
    if (!nullParameter.empty())
        OSTREL_THROW_EXCEPTION(std::invalid_argument(nullParameter));
    return r;
}

void SSLStream::logCall(const char *name, const CallResult &r, size_t length, bool withLength,
                        bool failed)
{
    // Written only when the level is on: this runs on every round of a read.
#define KIVO_SSL_CALL_LINE                                                                         \
    this << " " << name << "(" << m_ssl.get() << (withLength ? ", " : "")                          \
         << (withLength ? std::to_string(length) : std::string()) << "): " << r.result << " ("     \
         << r.error << (r.errorText.empty() ? "" : ", ") << r.errorText << ")"
    // SSL_ERROR_SYSCALL without a text often just means that the peer's data ended, so it stays at
    // debug level unless the caller passes failed, as write does.
    if (failed || r.error == SSL_ERROR_SSL ||
        (r.error == SSL_ERROR_SYSCALL && !r.errorText.empty())) {
        OSTREL_LOG_ERROR(g_log) << KIVO_SSL_CALL_LINE;
    } else {
        OSTREL_LOG_DEBUG(g_log) << KIVO_SSL_CALL_LINE;
    }
#undef KIVO_SSL_CALL_LINE
}

// Picks the exception by what is known, in this order: an OpenSSL text, then a result of 0 as an
// unexpected end, then the thread's last error. It does not return, so the switch cases that end
// in it need no break.
void SSLStream::raise(const char *api, const CallResult &r)
{
    if (!r.errorText.empty())
        throwOpenSSL(r.errorText, api);
    if (r.result == 0)
        OSTREL_THROW_EXCEPTION(UnexpectedEofException());
    OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API(api);
}

// Gives the read BIO more ciphertext, waiting for the parent only when m_readBuffer holds nothing.
// That buffer is used outside the mutex, so calls that can get here (connect, read, close) must
// not overlap each other.
void SSLStream::wantRead()
{
    if (m_readBuffer.readableSize() == 0) {
        OSTREL_LOG_TRACE(g_log) << this << " parent()->read(" << kParentReadSize << ")";
        size_t n = parent()->read(m_readBuffer, kParentReadSize);
        OSTREL_LOG_TRACE(g_log) << this << " parent()->read(" << kParentReadSize << "): " << n;
        if (n == 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_parentEnded = true;
            // From now on an empty read BIO means the end of the data instead of "retry". Without
            // this switch the next OpenSSL call would ask for more again, and the caller's loop
            // would keep reading a parent that has ended.
            BIO_set_mem_eof_return(m_readBio, 0);
            return;
        }
    }
    iovec view = m_readBuffer.readView(~(size_t)0, false);
    int written;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        written = BIO_write(m_readBio, view.iov_base,
                            static_cast<int>(std::min<size_t>(view.iov_len, INT_MAX)));
        ERR_clear_error();
    }
    // What the BIO did not take stays in the buffer and is fed by the next call before the parent
    // is read again. If the view covers 3000 of 5000 bytes, 2000 are left for the next round.
    if (written > 0)
        m_readBuffer.consumeFront(static_cast<size_t>(written));
    OSTREL_LOG_DEBUG(g_log) << this << " wantRead(): " << written;
}

// Works in two stages: it moves the ciphertext from the write BIO to m_writeBuffer under the
// mutex, then writes that buffer to the parent with the mutex released. If the parent throws, the
// bytes it has not taken remain in m_writeBuffer and go out ahead of newer ones at the next flush,
// which keeps the TLS records in order.
void SSLStream::flush(bool flushParent)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (size_t pending = BIO_ctrl_pending(m_writeBio)) {
            // BIO_read takes an int, so a larger backlog is moved in several rounds.
            size_t piece = std::min<size_t>(pending, INT_MAX);
            iovec space = m_writeBuffer.writeView(piece, true);
            int n = BIO_read(m_writeBio, space.iov_base, static_cast<int>(piece));
            if (n <= 0)
                break;
            m_writeBuffer.commitWritten(static_cast<size_t>(n));
        }
        ERR_clear_error();
    }
    if (m_writeBuffer.readableSize() == 0)
        return;
    // The parent may take only a part: with 10000 bytes waiting and 4000 written, the next round
    // offers the remaining 6000.
    while (m_writeBuffer.readableSize()) {
        size_t count = m_writeBuffer.readableSize();
        OSTREL_LOG_TRACE(g_log) << this << " parent()->write(" << count << ")";
        size_t written = parent()->write(m_writeBuffer, count);
        OSTREL_LOG_TRACE(g_log) << this << " parent()->write(" << count << "): " << written;
        m_writeBuffer.consumeFront(written);
    }
    if (flushParent)
        parent()->flush(true);
}

// Repeats the handshake call until it completes. Each time OpenSSL runs out of input, the bytes it
// has produced are sent and the peer's next ones are fetched.
void SSLStream::connect()
{
    while (true) {
        CallResult r = sslCall([this] { return SSL_do_handshake(m_ssl.get()); });
        logCall("SSL_connect", r, 0, false);
        if (r.result > 0) {
            // The last handshake message may still sit in the write BIO; the peer cannot finish
            // its side without it.
            flush(false);
            return;
        }
        switch (r.error) {
        case SSL_ERROR_NONE:
            flush(false);
            return;
        case SSL_ERROR_ZERO_RETURN:
            return;
        case SSL_ERROR_WANT_READ:
            flush(true);  // the peer must see our handshake bytes before we wait for its answer
            wantRead();
            break;
        case SSL_ERROR_SSL:
        case SSL_ERROR_SYSCALL:
            // Let the peer have our alert, if OpenSSL made one; the failure is what we report.
            try {
                flush(true);
            } catch (...) {
            }
            // A peer that hung up during the handshake has result 0 and no text, and so ends in
            // UnexpectedEofException.
            raise("SSL_connect", r);
        default:
            throwOpenSSL("SSL_connect generated error " + std::to_string(r.error), "SSL_connect");
        }
    }
}

// Returns as soon as SSL_read yields any plaintext, which can be less than asked for. Data that
// OpenSSL already holds is returned without touching the parent. This method does not flush, so a
// request written earlier must be flushed before waiting here for its answer.
size_t SSLStream::read(void *buffer, size_t length)
{
    // The cap keeps the value within an int; a longer request simply gets a short read.
    int asked = static_cast<int>(std::min<size_t>(length, 268435455));
    while (true) {
        CallResult r = sslCall([&] { return SSL_read(m_ssl.get(), buffer, asked); });
        if (r.result > 0)
            return static_cast<size_t>(r.result);
        logCall("SSL_read", r, asked, true);
        switch (r.error) {
        case SSL_ERROR_WANT_READ:
            wantRead();
            break;
        case SSL_ERROR_ZERO_RETURN:
            // The peer sent its close notification, so the data is complete.
            return 0;
        case SSL_ERROR_SSL:
            raise("SSL_read", r);
        case SSL_ERROR_SYSCALL:
            if (!r.errorText.empty())
                raise("SSL_read", r);
            OSTREL_LOG_WARNING(g_log) << this << " SSL_read(" << m_ssl.get() << ", " << asked
                                      << "): " << r.result << " (" << r.error << ")";
            // The data ended without that notification. The caller gets 0 as for an ordinary end,
            // and only endedWithoutCloseNotify tells the two apart.
            if (r.result == 0) {
                m_endedWithoutCloseNotify = true;
                return 0;
            }
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("SSL_read");
        default:
            throwOpenSSL("SSL_read generated error " + std::to_string(r.error), "SSL_read");
        }
    }
}

size_t SSLStream::write(const void *buffer, size_t length)
{
    // Sends the ciphertext of the previous write first, so that it does not pile up in the write
    // BIO over many writes.
    flush(false);
    if (length == 0)
        return 0;
    int asked = static_cast<int>(std::min<size_t>(length, INT_MAX));
    CallResult r = sslCall([&] { return SSL_write(m_ssl.get(), buffer, asked); });
    // The count is of plaintext taken. Its ciphertext is still in the write BIO and reaches the
    // parent with the next write or flush, so the last write before waiting for an answer needs a
    // flush.
    if (r.result > 0)
        return static_cast<size_t>(r.result);
    const bool failed = r.error == SSL_ERROR_SSL || r.error == SSL_ERROR_SYSCALL;
    logCall("SSL_write", r, asked, true, failed);
    switch (r.error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
        // A write that took nothing must not return 0: the caller would retry it for ever.
        OSTREL_THROW_EXCEPTION(UnexpectedEofException());
    // Can happen when the handshake is not finished: SSL_write then tries to run it and needs the
    // peer's bytes, which this method does not fetch. Call connect first.
    case SSL_ERROR_WANT_READ:
        throwOpenSSL("SSL_write generated SSL_ERROR_WANT_READ", "SSL_write");
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
        if (r.errorText.empty() && r.result != 0) {
            // OpenSSL makes no system call over memory BIOs, so the thread's last error says
            // nothing here. It refuses, without a reason, every write after another call on the
            // connection failed, in practice the reader seeing the peer's close first. The write
            // then fails as that close does, so that callers take it for the connection's end.
            bool ended;
            {
                // The reading side sets this flag in wantRead under the same mutex.
                std::unique_lock<std::mutex> lock(m_mutex);
                ended = m_parentEnded;
            }
            if (ended)
                OSTREL_THROW_EXCEPTION(UnexpectedEofException());
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(platform::WSAECONNRESET, "SSL_write");
        }
        raise("SSL_write", r);
    default:
        throwOpenSSL("SSL_write generated error " + std::to_string(r.error), "SSL_write");
    }
}

size_t SSLStream::write(const Buffer &buffer, size_t length)
{
    // The null pointer is not dereferenced: for length 0 the other overload only flushes and
    // returns.
    if (length == 0)
        return write(static_cast<const void *>(nullptr), 0);
    // Only one view is written, so the count can be below length. The buffer is const: removing
    // the written bytes is left to the caller.
    iovec view = buffer.readView(length, true);
    return write(view.iov_base, view.iov_len);
}

// The type is ignored, because a TLS stream cannot be half closed here. Our notification is sent
// first, then the peer's is awaited, and only then is an owned parent closed.
void SSLStream::close(CloseType type)
{
    // Our close notification, once.
    int state = sslCall([this] { return SSL_get_shutdown(m_ssl.get()); }).result;
    // Only the result is used. A state of 0 also passes through the failure branch of sslCall, but
    // the error code it stores there means nothing for this call.
    if (!(state & SSL_SENT_SHUTDOWN)) {
        CallResult r = sslCall([this] { return SSL_shutdown(m_ssl.get()); });
        if (r.result > 0) {
            flush(false);
        } else {
            logCall("SSL_shutdown", r, 0, false);
            switch (r.error) {
            case SSL_ERROR_NONE:
            case SSL_ERROR_ZERO_RETURN:
                flush(false);
                break;
            case SSL_ERROR_SYSCALL:
                // The usual outcome of a first SSL_shutdown: it returns 0 because our notification
                // is written but the peer's has not come, and SSL_get_error reports that as
                // SSL_ERROR_SYSCALL with an empty queue. It is a success, and the notification
                // still has to be flushed.
                if (r.errorText.empty() && r.result == 0) {
                    flush(false);
                    break;
                }
                raise("SSL_shutdown", r);
            default:
                raise("SSL_shutdown", r);
            }
        }
    }
    // The peer's close notification, unless it came already or the parent has ended.
    for (;;) {
        state = sslCall([this] { return SSL_get_shutdown(m_ssl.get()); }).result;
        if (state & SSL_RECEIVED_SHUTDOWN)
            break;
        CallResult r = sslCall([this] { return SSL_shutdown(m_ssl.get()); });
        logCall("SSL_shutdown", r, 0, false);
        if (r.result > 0 || r.error == SSL_ERROR_NONE || r.error == SSL_ERROR_ZERO_RETURN)
            break;
        if (r.error == SSL_ERROR_WANT_READ) {
            // The peer may answer only after it has seen our notification, so that must leave
            // every buffer before we wait.
            flush(true);
            wantRead();
            continue;
        }
        if (r.error == SSL_ERROR_SYSCALL && r.errorText.empty()) {
            OSTREL_LOG_WARNING(g_log) << this << " SSL_shutdown(" << m_ssl.get()
                                      << "): " << r.result << " (" << r.error << ")";
            // The parent ended before the peer's notification came. Nothing more can arrive, so
            // this counts as closed.
            if (r.result == 0)
                break;
        }
        raise("SSL_shutdown", r);
    }
    if (ownsParent())
        parent()->close(BOTH);
}

// Call it after connect. With a context made by this class the handshake does not stop at a bad
// chain, since OpenSSL's client default is SSL_VERIFY_NONE; the result is only recorded, and this
// check acts on it.
void SSLStream::verifyPeerCertificate()
{
    long result;
    bool presented;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        result = SSL_get_verify_result(m_ssl.get());
        // The get0 form takes no reference, which is enough for a comparison with null.
        presented = SSL_get0_peer_certificate(m_ssl.get()) != nullptr;
    }
    if (result == X509_V_OK) {
        OSTREL_LOG_DEBUG(g_log) << this << " SSL_get_verify_result(" << m_ssl.get()
                                << "): " << result;
    } else {
        OSTREL_LOG_WARNING(g_log) << this << " SSL_get_verify_result(" << m_ssl.get()
                                  << "): " << result;
        throwVerification(X509_verify_cert_error_string(result), result);
    }
    // A connection without a certificate verifies "OK" in OpenSSL: nothing was checked.
    if (!presented)
        throwVerification("No Certificate Presented", X509_V_ERR_APPLICATION_VERIFICATION);
}

void SSLStream::verifyPeerCertificate(const std::string &host)
{
    if (host.empty())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The get1 form takes a reference, which the unique_ptr gives back on each path out, the
    // throwing ones included.
    std::unique_ptr<X509, void (*)(X509 *)> cert(SSL_get1_peer_certificate(m_ssl.get()), X509_free);
    if (!cert)
        throwVerification("No Certificate Presented", X509_V_ERR_APPLICATION_VERIFICATION);

    // An address literal (IPv6 possibly in brackets) is checked against the IP addresses only.
    std::string literal = host;
    // "[::1]" becomes "::1", the form inet_pton accepts; "[]" is too short and stays as it is.
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    unsigned char address[16];
    bool isAddress = inet_pton(AF_INET, literal.c_str(), address) == 1 ||
                     inet_pton(AF_INET6, literal.c_str(), address) == 1;
    int match = isAddress ? X509_check_ip_asc(cert.get(), literal.c_str(), 0)
                          : X509_check_host(cert.get(), host.data(), host.size(),
                                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    ERR_clear_error();
    // Compared with 1 because both checks return negative values for errors, which a plain truth
    // test would take for a match.
    if (match == 1)
        return;

    // The host has already failed to match. The rest only chooses the message, and every path
    // throws.
    X509_NAME *subject = X509_get_subject_name(cert.get());
    if (!subject)
        throwVerification("No Subject Name", X509_V_ERR_APPLICATION_VERIFICATION);
    if (X509_NAME_get_index_by_NID(subject, NID_commonName, -1) < 0) {
        bool hasDnsName = false;
        if (auto *names = static_cast<GENERAL_NAMES *>(
                X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr))) {
            for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i)
                if (sk_GENERAL_NAME_value(names, i)->type == GEN_DNS)
                    hasDnsName = true;
            GENERAL_NAMES_free(names);
        }
        // With neither a common name nor a DNS name there was nothing to compare a host name with.
        // A certificate that has either gets the message below.
        if (!hasDnsName)
            throwVerification("No Common Name", X509_V_ERR_APPLICATION_VERIFICATION);
    }
    throwVerification("No Matching Common Name", X509_V_ERR_APPLICATION_VERIFICATION);
}

void SSLStream::serverNameIndication(const std::string &host)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Emptied first, so that the check after the call sees only errors of this call.
    ERR_clear_error();
    long r = SSL_set_tlsext_host_name(m_ssl.get(), host.c_str());
    if (r == 0 && hasOpenSSLError()) {
        std::string text = openSSLErrorText();
        OSTREL_LOG_ERROR(g_log) << this << " SSL_set_tlsext_host_name(" << m_ssl.get() << ", "
                                << host << "): " << text;
        throwOpenSSL(text, "SSL_set_tlsext_host_name");
    }
    ERR_clear_error();
}

void settleTrustStore(SSL_CTX *ctx)
{
    X509_STORE *store = ctx ? SSL_CTX_get_cert_store(ctx) : nullptr;
    if (!store)
        return;
    // Nothing else uses the context yet: its objects are read without the store's lock.
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // The store can hold revocation lists as well, for which this returns null. The purpose -1
        // asks for no particular use: the call then only fills the certificate's cached extension
        // data.
        if (X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            X509_check_purpose(cert, -1, 0);
    }
    // A certificate with a malformed extension is refused by the verification that meets it.
    ERR_clear_error();
}

}  // namespace Ostrel
