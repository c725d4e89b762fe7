#pragma once
// What the tests of the service calls share: the TLS stand-in ground (peers/tls_standin_fixture.h)
// with a request-broker chain that trusts the test authority alone, and a capture of the HTTP
// client's logger besides those the calls write to.
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/http/broker.h"
#include "peers/tls_standin_fixture.h"

namespace kelvanetest {

class ServiceFixture : public kivotest::TlsStandInFixture
{
public:
    // Extra loggers to capture besides the HTTP client's.
    explicit ServiceFixture(const std::vector<std::string> &loggers = {})
        : kivotest::TlsStandInFixture(withClientLogger(loggers))
    {
        Ostrel::HTTP::RequestBrokerOptions brokerOptions;
        brokerOptions.ioManager = &m_io;
        brokerOptions.tlsContext = m_tls.get();
        // As in the engine's chains: an exchange that fails on a reused connection (the one
        // before it left its answer unread) is tried again, a few times at most.
        brokerOptions.retryDelay = [](unsigned long long retry) { return retry <= 3; };
        auto chain = Ostrel::HTTP::createRequestBroker(brokerOptions);
        broker = chain.first;
        m_cache = chain.second;
    }

    ~ServiceFixture()
    {
        try {
            run([this] {
                if (m_cache)
                    m_cache->abortConnections();
            });
        } catch (...) {
        }
        broker.reset();
        m_cache.reset();
        m_io.stop();
    }

    boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker;

private:
    static std::vector<std::string> withClientLogger(std::vector<std::string> loggers)
    {
        loggers.push_back("ostrel:http:client");
        return loggers;
    }

    boost::shared_ptr<Ostrel::HTTP::ConnectionCache> m_cache;
};

}  // namespace kelvanetest
