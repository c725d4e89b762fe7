#pragma once
// What the tests of the service calls share: the stand-in with TLS listeners whose certificate
// comes from the test authority, an I/O manager whose fibers run the calls, a request-broker chain
// that trusts that authority alone, and captures of the loggers the calls and the HTTP client
// write to, for checks that no secret reaches a line.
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
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/tls_peers.h"
#include "peers/fiber_run.h"
#include "peers/standin.h"

namespace kelvanetest {

class ServiceFixture
{
public:
    // Extra loggers to capture besides the HTTP client's.
    explicit ServiceFixture(const std::vector<std::string> &loggers = {}) : m_io(2, false, true)
    {
        if (!m_certificates.ok)
            throw std::runtime_error("no test certificates (openssl missing?)");
        kivotest::StandIn::Options options;
        options.cert = m_certificates.pem("localhost");
        options.key = m_certificates.key("localhost");
        m_standIn.reset(new kivotest::StandIn(options));
        m_tls = kivotest::clientContext(m_certificates.pem("ca"));
        Ostrel::HTTP::RequestBrokerOptions brokerOptions;
        brokerOptions.ioManager = &m_io;
        brokerOptions.tlsContext = m_tls.get();
        // As in the engine's chains: an exchange that fails on a reused connection (the one
        // before it left its answer unread) is tried again, a few times at most.
        brokerOptions.retryDelay = [](unsigned long long retry) { return retry <= 3; };
        auto chain = Ostrel::HTTP::createRequestBroker(brokerOptions);
        broker = chain.first;
        m_cache = chain.second;
        std::vector<std::string> names = loggers;
        names.push_back("ostrel:http:client");
        for (const std::string &name : names)
            m_captures.emplace_back(new ostreltest::LogCapture(name));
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

    ServiceFixture(const ServiceFixture &) = delete;
    ServiceFixture &operator=(const ServiceFixture &) = delete;

    kivotest::StandIn &standIn() { return *m_standIn; }
    Ostrel::IOManager &ioManager() { return m_io; }

    // Runs f on a fiber of the I/O manager and waits for it (at most timeoutMs); what f throws is
    // thrown here.
    void run(std::function<void()> f, int timeoutMs = 60000)
    {
        if (!kivotest::runOnFiber(m_io, f, timeoutMs))
            throw std::runtime_error("the call did not end in time");
    }

    // The port of a listener of the stand-in by its name in the port record ("sso_https", ...).
    int port(const std::string &name)
    {
        std::string ports = m_standIn->control("GET", "ports").second;
        std::string key = "\"" + name + "\": ";
        std::string::size_type at = ports.find(key);
        return at == std::string::npos ? 0 : std::atoi(ports.c_str() + at + key.size());
    }
    // Base URI of the sign-on listeners.
    std::string ssoUri(bool tls = true)
    {
        return std::string(tls ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(port(tls ? "sso_https" : "sso_http"));
    }

    // A control call that must succeed.
    void control(const std::string &method, const std::string &name, const std::string &json)
    {
        std::pair<int, std::string> answer = m_standIn->control(method, name, json);
        if (answer.first != 200)
            throw std::runtime_error("control " + name + ": " + std::to_string(answer.first) + " " +
                                     answer.second);
    }

    // Everything the captured loggers wrote, one line each.
    std::string logText() const
    {
        std::string all;
        for (const auto &capture : m_captures)
            all += capture->all();
        return all;
    }

    boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker;

private:
    kivotest::TestCertificates m_certificates;
    std::unique_ptr<kivotest::StandIn> m_standIn;
    boost::shared_ptr<SSL_CTX> m_tls;
    Ostrel::IOManager m_io;
    boost::shared_ptr<Ostrel::HTTP::ConnectionCache> m_cache;
    std::vector<std::unique_ptr<ostreltest::LogCapture>> m_captures;
};

}  // namespace kelvanetest
