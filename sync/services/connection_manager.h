#pragma once
// The one source of request brokers for the engine's server traffic (and the console tools'): the
// user agent, the I/O manager, the TLS trust set-up, the socket time-outs, the proxy policy and
// the retry back-off with its cancellable wait. Every broker it builds is registered on its close
// signal, so that closeConnections aborts every open connection and cuts every back-off wait short.
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <openssl/ssl.h>

#include "ostrel/http/broker.h"
#include "ostrel/http/http.h"

namespace Ostrel {
class IOManager;
}

namespace Sync {

class ConnectionManager : public boost::enable_shared_from_this<ConnectionManager>
{
public:
    typedef boost::shared_ptr<ConnectionManager> ptr;
    // The owner's word on whether retry number n (from 1) may happen at all.
    typedef boost::function<bool(unsigned long long)> RetryPredicate;
    // Waits as the back-off wants before retry number n and says whether to retry.
    typedef boost::function<bool(unsigned long long)> RetryDelayFunction;
    typedef std::vector<boost::shared_ptr<Ostrel::HTTP::ConnectionCache>> CacheVector;
    typedef boost::function<Ostrel::HTTP::RequestBroker::ptr(Ostrel::HTTP::RequestBrokerOptions &,
                                                             CacheVector *)>
        BrokerFactory;

    // Builds the TLS context; throws Ostrel::OpenSSLException when it cannot (with the failing
    // OpenSSL function as boost::errinfo_api_function).
    ConnectionManager(const std::string &clientName, const std::string &clientVersion,
                      boost::shared_ptr<Ostrel::IOManager> ioManager,
                      RetryPredicate retryPredicate = RetryPredicate());
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager &) = delete;
    ConnectionManager &operator=(const ConnectionManager &) = delete;

    // Fresh options from the current settings (time-outs, verification, TLS context, user agent,
    // back-off).
    Ostrel::HTTP::RequestBrokerOptions requestBrokerOptions();
    // A function bound to delayedRetry of this manager (it answers false once the manager is gone
    // when the manager is held by a shared pointer).
    RetryDelayFunction retryDelayFunction();
    // The outermost broker of a new chain with the proxy policy wired into options; the chain's
    // connection cache and then the proxy broker's are appended to caches when it is given.
    Ostrel::HTTP::RequestBroker::ptr
    createRequestBroker(Ostrel::HTTP::RequestBrokerOptions &options, CacheVector *caches = nullptr);
    // A factory that replaces the whole default construction (nothing is then registered).
    void setBrokerFactory(BrokerFactory factory);
    boost::shared_ptr<Ostrel::IOManager> ioManager() const { return m_ioManager; }
    // Aborts every connection of every registered broker and ends every back-off wait; brokers
    // built afterwards work and register afresh.
    void closeConnections();
    // The back-off: false at once when the predicate is empty or refuses n; otherwise waits the
    // delay of retry n (cut short by closeConnections) and returns true.
    bool delayedRetry(unsigned long long n);
    // The delay before retry n, in microseconds, from the current settings.
    static unsigned long long retryDelay(unsigned long long n);
    // The context the options carry; null when neither certificate source is on.
    SSL_CTX *sslContext() const { return m_sslContext.get(); }

    void initSSLCertificates();

private:
    Ostrel::HTTP::ProductAndCommentList m_userAgent;
    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    RetryPredicate m_retryPredicate;
    boost::shared_ptr<SSL_CTX> m_sslContext;
    boost::signals2::signal<void()> m_closeSignal;
    BrokerFactory m_brokerFactory;
};

}  // namespace Sync
