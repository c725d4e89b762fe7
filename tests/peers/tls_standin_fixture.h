#pragma once
// The common ground of tests that talk to the stand-in over TLS: a stand-in whose TLS listeners
// carry a certificate from the test authority, a client context that trusts that authority
// alone, an I/O manager whose fibers run the calls, and captures of the loggers for checks that
// no secret reaches a line.
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/tls_peers.h"
#include "peers/fiber_run.h"
#include "peers/standin.h"

namespace kivotest {

// A stand-in whose TLS listeners carry the "localhost" certificate of the set.
inline std::unique_ptr<StandIn> startTlsStandIn(const TestCertificates &certificates)
{
    if (!certificates.ok)
        throw std::runtime_error("no test certificates (openssl missing?)");
    StandIn::Options options;
    options.cert = certificates.pem("localhost");
    options.key = certificates.key("localhost");
    return std::unique_ptr<StandIn>(new StandIn(options));
}

class TlsStandInFixture
{
public:
    // Captures the loggers named, in that order.
    explicit TlsStandInFixture(const std::vector<std::string> &loggers = {})
        : m_standIn(startTlsStandIn(m_certificates)), m_io(2, false, true)
    {
        m_tls = clientContext(m_certificates.pem("ca"));
        for (const std::string &name : loggers)
            m_captures.emplace_back(new ostreltest::LogCapture(name));
    }

    TlsStandInFixture(const TlsStandInFixture &) = delete;
    TlsStandInFixture &operator=(const TlsStandInFixture &) = delete;

    StandIn &standIn() { return *m_standIn; }
    Ostrel::IOManager &ioManager() { return m_io; }

    // Runs f on a fiber of the I/O manager and waits for it (at most timeoutMs); what f throws is
    // thrown here.
    void run(std::function<void()> f, int timeoutMs = 60000)
    {
        if (!runOnFiber(m_io, f, timeoutMs))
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

    // A control call that must succeed; its answer.
    std::string control(const std::string &method, const std::string &name,
                        const std::string &json = std::string())
    {
        std::pair<int, std::string> answer = m_standIn->control(method, name, json);
        if (answer.first != 200)
            throw std::runtime_error("control " + name + ": " + std::to_string(answer.first) + " " +
                                     answer.second);
        return answer.second;
    }

    // Everything the captured loggers wrote, one line each.
    std::string logText() const
    {
        std::string all;
        for (const auto &capture : m_captures)
            all += capture->all();
        return all;
    }

protected:
    // The I/O manager stops when the derived fixture is done with it (its chains aborted).
    ~TlsStandInFixture() = default;

    TestCertificates m_certificates;
    std::unique_ptr<StandIn> m_standIn;
    boost::shared_ptr<SSL_CTX> m_tls;
    Ostrel::IOManager m_io;
    std::vector<std::unique_ptr<ostreltest::LogCapture>> m_captures;
};

}  // namespace kivotest
