#include "sync/services/connection_manager.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/info.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/fiber.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/ssl.h"
#include "platform/tls.h"
#include "sync/services/proxy_settings.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:connectionmgr");

Ostrel::ConfigVar<unsigned long long>::ptr g_retryDelay =
    Ostrel::Config::lookup<unsigned long long>("zosync.retrydelay", 500000ull,
                                               "Delay before the initial retry, in microseconds");
Ostrel::ConfigVar<unsigned long long>::ptr g_maxRetryDelay =
    Ostrel::Config::lookup<unsigned long long>("zosync.maxretrydelay", 120000000ull,
                                               "Maximum interval between retry attempts");
Ostrel::ConfigVar<float>::ptr g_retryMultiplier = Ostrel::Config::lookup<float>(
    "zosync.retrymultiplier", 2.0f, "Retry delay is multiplied by this amount after each retry");
Ostrel::ConfigVar<unsigned long long>::ptr g_socketTimeout =
    Ostrel::Config::lookup<unsigned long long>("zosync.sockettimeout", 300000000ull,
                                               "Socket timeout, in microseconds");
Ostrel::ConfigVar<bool>::ptr g_verifyHostname = Ostrel::Config::lookup<bool>(
    "ssl.verifyhostname", true, "Verify that the hostname is listed on the server certificate");
Ostrel::ConfigVar<bool>::ptr g_verifyPeer = Ostrel::Config::lookup<bool>(
    "ssl.verifypeercertificate", true, "Verify if the server certificate is valid and trusted");
Ostrel::ConfigVar<bool>::ptr g_loadKivoCerts = Ostrel::Config::lookup<bool>(
    "ssl.loadkivocerts", true, "Use certificates that are included in the client");
Ostrel::ConfigVar<bool>::ptr g_loadLocalCerts = Ostrel::Config::lookup<bool>(
    "ssl.loadlocalcerts", true, "Use certificates trusted by local machine");
// The service deployment's own authorities (its storage host's certificate, its own and its
// corporate group's authorities) are not compiled in: they come from this file, loaded with the
// client's own certificates.
Ostrel::ConfigVar<std::string>::ptr g_extraCaFile = Ostrel::Config::lookup<std::string>(
    "ssl.extracafile", std::string(),
    "PEM file of further trusted certificates (the deployment's own authorities), used with the "
    "certificates included in the client");

// DigiCert High Assurance EV Root CA (self-signed root; valid until 2031-11-10).
static const char kDigiCertHighAssuranceEVRootCA[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDxTCCAq2gAwIBAgIQAqxcJmoLQJuPC3nyrkYldzANBgkqhkiG9w0BAQUFADBs\n"
    "MQswCQYDVQQGEwJVUzEVMBMGA1UEChMMRGlnaUNlcnQgSW5jMRkwFwYDVQQLExB3\n"
    "d3cuZGlnaWNlcnQuY29tMSswKQYDVQQDEyJEaWdpQ2VydCBIaWdoIEFzc3VyYW5j\n"
    "ZSBFViBSb290IENBMB4XDTA2MTExMDAwMDAwMFoXDTMxMTExMDAwMDAwMFowbDEL\n"
    "MAkGA1UEBhMCVVMxFTATBgNVBAoTDERpZ2lDZXJ0IEluYzEZMBcGA1UECxMQd3d3\n"
    "LmRpZ2ljZXJ0LmNvbTErMCkGA1UEAxMiRGlnaUNlcnQgSGlnaCBBc3N1cmFuY2Ug\n"
    "RVYgUm9vdCBDQTCCASIwDQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEBAMbM5XPm\n"
    "+9S75S0tMqbf5YE/yc0lSbZxKsPVlDRnogocsF9ppkCxxLeyj9CYpKlBWTrT3JTW\n"
    "PNt0OKRKzE0lgvdKpVMSOO7zSW1xkX5jtqumX8OkhPhPYlG++MXs2ziS4wblCJEM\n"
    "xChBVfvLWokVfnHoNb9Ncgk9vjo4UFt3MRuNs8ckRZqnrG0AFFoEt7oT61EKmEFB\n"
    "Ik5lYYeBQVCmeVyJ3hlKV9Uu5l0cUyx+mM0aBhakaHPQNAQTXKFx01p8VdteZOE3\n"
    "hzBWBOURtCmAEvF5OYiiAhF8J2a3iLd48soKqDirCmTCv2ZdlYTBoSUeh10aUAsg\n"
    "EsxBu24LUTi4S8sCAwEAAaNjMGEwDgYDVR0PAQH/BAQDAgGGMA8GA1UdEwEB/wQF\n"
    "MAMBAf8wHQYDVR0OBBYEFLE+w2kD+L9HAdSYJhoIAu9jZCvDMB8GA1UdIwQYMBaA\n"
    "FLE+w2kD+L9HAdSYJhoIAu9jZCvDMA0GCSqGSIb3DQEBBQUAA4IBAQAcGgaX3Nec\n"
    "nzyIZgYIVyHbIUf4KmeqvxgydkAQV8GK83rZEWWONfqe/EW1ntlMMUu4kehDLI6z\n"
    "eM7b41N5cdblIZQB2lWHmiRk9opmzN6cN82oNLFpmyPInngiK3BD41VHMWEZ71jF\n"
    "hS9OMPagMRYjyOfiZRYzy78aG6A9+MpeizGLYAiJLQwGXFK3xPkKmNEVX58Svnw2\n"
    "Yzi9RKR/5CYrCsSXaQ3pjOLAEFe4yHYSkVXySGnYvCoCWw9E1CAx2/S6cCZdkGCe\n"
    "vEsXCS+0yx5DaMkHJ8HSXPfqIbloEpw8nL+e/IBcm2PN7EeqJSdnoDfzAIJ9VNep\n"
    "+OkuE6N36B9K\n"
    "-----END CERTIFICATE-----\n";

// The client's own certificates, in the order they are added. The other public roots the client
// once carried (ValiCert Class 3, Entrust.net Secure Server, RSA Secure Server, Equifax Secure and
// DigiCert High Assurance CA-3) have all expired, so they could verify no server any more and are
// not carried.
const char *const kBuiltInCertificates[] = {
    kDigiCertHighAssuranceEVRootCA,
};

[[noreturn]] void throwOpenSSL(const char *api)
{
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    if (text.empty())
        text = std::string(api) + " failed";
    OSTREL_THROW_EXCEPTION(boost::enable_error_info(Ostrel::OpenSSLException(text))
                           << boost::errinfo_api_function(api));
}

// Waits on a thread that runs no scheduler: the same delay and the same cut short by the close
// signal, with the thread blocked instead of a fiber.
struct ThreadWait
{
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    void wake()
    {
        std::lock_guard<std::mutex> lock(mutex);
        woken = true;
        cv.notify_all();
    }
};

}  // namespace

ConnectionManager::ConnectionManager(const std::string &clientName,
                                     const std::string &clientVersion,
                                     boost::shared_ptr<Ostrel::IOManager> ioManager,
                                     RetryPredicate retryPredicate)
    : m_ioManager(ioManager), m_retryPredicate(retryPredicate)
{
    m_userAgent.push_back(Ostrel::HTTP::Product(clientName, clientVersion));
    // OpenSSL 3 serialises itself: no locking or thread-identity callbacks are installed.
    initSSLCertificates();
}

ConnectionManager::~ConnectionManager() {}

Ostrel::HTTP::RequestBrokerOptions ConnectionManager::requestBrokerOptions()
{
    Ostrel::HTTP::RequestBrokerOptions options;
    options.ioManager = m_ioManager.get();
    options.userAgent = m_userAgent;
    options.retryDelay = retryDelayFunction();
    unsigned long long timeout = g_socketTimeout->value();
    options.connectTimeout = timeout;
    options.tlsHandshakeReadTimeout = timeout;
    options.tlsHandshakeWriteTimeout = timeout;
    options.readTimeout = timeout;
    options.writeTimeout = timeout;
    options.verifyPeer = g_verifyPeer->value();
    options.verifyHost = g_verifyHostname->value();
    if (m_sslContext)
        options.tlsContext = m_sslContext.get();
    return options;
}

ConnectionManager::RetryDelayFunction ConnectionManager::retryDelayFunction()
{
    boost::weak_ptr<ConnectionManager> weak = weak_from_this();
    if (weak.expired()) {
        // Not held by a shared pointer: the owner keeps it alive for as long as it hands out this
        // function.
        ConnectionManager *self = this;
        return [self](unsigned long long n) { return self->delayedRetry(n); };
    }
    return [weak](unsigned long long n) {
        ConnectionManager::ptr self = weak.lock();
        return self ? self->delayedRetry(n) : false;
    };
}

void ConnectionManager::setBrokerFactory(BrokerFactory factory)
{
    m_brokerFactory = factory;
}

Ostrel::HTTP::RequestBroker::ptr
ConnectionManager::createRequestBroker(Ostrel::HTTP::RequestBrokerOptions &options,
                                       CacheVector *caches)
{
    if (m_brokerFactory)
        return m_brokerFactory(options, caches);
    Ostrel::HTTP::ConnectionCache::ptr proxyCache =
        applyProxySettings(requestBrokerOptions(), options);
    std::pair<Ostrel::HTTP::RequestBroker::ptr, Ostrel::HTTP::ConnectionCache::ptr> chain =
        Ostrel::HTTP::createRequestBroker(options);
    if (caches) {
        caches->push_back(chain.second);
        caches->push_back(proxyCache);
    }
    boost::weak_ptr<Ostrel::HTTP::ConnectionCache> weakCache = chain.second;
    boost::weak_ptr<Ostrel::HTTP::ConnectionCache> weakProxyCache = proxyCache;
    m_closeSignal.connect([weakCache, weakProxyCache]() {
        for (const boost::weak_ptr<Ostrel::HTTP::ConnectionCache> &weak :
             {weakCache, weakProxyCache})
            if (Ostrel::HTTP::ConnectionCache::ptr cache = weak.lock())
                cache->abortConnections();
    });
    return chain.first;
}

void ConnectionManager::closeConnections()
{
    m_closeSignal();
    m_closeSignal.disconnect_all_slots();
}

unsigned long long ConnectionManager::retryDelay(unsigned long long n)
{
    const unsigned long long maximum = g_maxRetryDelay->value();
    float factor = std::pow(g_retryMultiplier->value(), static_cast<float>(n == 0 ? 0 : n - 1));
    float d = factor * static_cast<float>(g_retryDelay->value());
    // Beyond what the integer holds (or not a number): the maximum.
    if (!(d >= 0.0f) || d >= 18446744073709551615.0f)
        return maximum;
    unsigned long long delay = static_cast<unsigned long long>(d);
    if (delay == 0 || delay > maximum)
        return maximum;
    return delay;
}

bool ConnectionManager::delayedRetry(unsigned long long n)
{
    if (!m_retryPredicate || !m_retryPredicate(n))
        return false;
    const unsigned long long delay = retryDelay(n);
    // In both forms the close slot is connected before the wait is announced: a close from
    // another thread that comes after the announcement, however soon, cuts the wait short.
    Ostrel::Scheduler *scheduler = Ostrel::Scheduler::current();
    if (!scheduler) {
        std::shared_ptr<ThreadWait> wait(new ThreadWait);
        boost::signals2::connection slot = m_closeSignal.connect([wait]() {
            OSTREL_LOG_TRACE(g_log) << "Cancelling delayed connection retry";
            wait->wake();
        });
        OSTREL_LOG_VERBOSE(g_log) << "Sleeping " << delay << " us before next connection attempt";
        {
            std::unique_lock<std::mutex> lock(wait->mutex);
            wait->cv.wait_for(lock, std::chrono::microseconds(delay), [&] { return wait->woken; });
        }
        slot.disconnect();
        return true;
    }

    Ostrel::Fiber::ptr fiber = Ostrel::Fiber::current();
    const platform::DWORD thread = platform::GetCurrentThreadId();
    Ostrel::Timer::ptr timer = m_ioManager->registerTimer(
        delay, [scheduler, fiber, thread]() { scheduler->schedule(fiber, thread); });
    // Whoever wins the cancel schedules the fiber: the timer when it fires first, this slot only
    // when its cancel took the timer away.
    boost::signals2::connection slot = m_closeSignal.connect([timer, scheduler, fiber, thread]() {
        OSTREL_LOG_TRACE(g_log) << "Cancelling delayed connection retry";
        if (timer->cancel())
            scheduler->schedule(fiber, thread);
    });
    OSTREL_LOG_VERBOSE(g_log) << "Sleeping " << delay << " us before next connection attempt";
    fiber.reset();
    Ostrel::Scheduler::yieldTo();
    slot.disconnect();
    return true;
}

void ConnectionManager::initSSLCertificates()
{
    const bool builtIn = g_loadKivoCerts->value();
    const bool local = g_loadLocalCerts->value();
    if (!builtIn && !local)
        return;
    boost::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context)
        throwOpenSSL("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    X509_STORE *store = SSL_CTX_get_cert_store(context.get());
    if (!store)
        throwOpenSSL("SSL_CTX_get_cert_store");

    if (builtIn) {
        for (const char *pem : kBuiltInCertificates) {
            std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(pem, -1), BIO_free);
            if (!bio)
                throwOpenSSL("BIO_new_mem_buf");
            std::unique_ptr<X509, void (*)(X509 *)> cert(
                PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char *>("")), X509_free);
            if (!cert)
                throwOpenSSL("PEM_read_bio_X509");
            if (X509_STORE_add_cert(store, cert.get()) != 1)
                throwOpenSSL("X509_STORE_add_cert");
        }
        const std::string extra = g_extraCaFile->value();
        if (!extra.empty()) {
            // Every certificate of the file is trusted; a file that cannot be read, or holds none,
            // stops the manager, since the deployment's own servers could then not be reached.
            ERR_clear_error();
            if (X509_STORE_load_file(store, extra.c_str()) != 1)
                throwOpenSSL("X509_STORE_load_file");
        }
    }
    if (local) {
        // The machine's trust store, where OpenSSL's build looks for it (the system bundle and
        // hashed folder, or SSL_CERT_FILE / SSL_CERT_DIR). Authorities and intermediates are
        // one store here.
        ERR_clear_error();
        if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
            OSTREL_LOG_WARNING(g_log) << "Failed to load machine's root certificates";
            ERR_clear_error();
        }
    }
    // Shared by every connection from here on: nothing of it is left to be written lazily.
    Ostrel::settleTrustStore(context.get());
    m_sslContext = context;
}

}  // namespace Sync
