#pragma once
// What the account-side engine tests share: the stand-in with TLS listeners (certificate from the
// test authority), broker chains that trust that authority alone, handed out the way the engine's
// connection manager hands them out, fibers of an I/O manager to run the calls, and captures of
// the loggers for checks that no secret reaches a line.
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ostrel/config.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/json.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/tls_peers.h"
#include "peers/fiber_run.h"
#include "peers/standin.h"
#include "sync/services/broker_source.h"
#include "sync/services/connection_manager.h"

namespace kivotest {

class AccountSide
{
public:
    explicit AccountSide(const std::vector<std::string> &loggers = {}) : m_io(2, false, true)
    {
        if (!m_certificates.ok)
            throw std::runtime_error("no test certificates (openssl missing?)");
        StandIn::Options options;
        options.cert = m_certificates.pem("localhost");
        options.key = m_certificates.key("localhost");
        m_standIn.reset(new StandIn(options));
        m_tls = clientContext(m_certificates.pem("ca"));
        for (const std::string &name : loggers)
            m_captures.emplace_back(new ostreltest::LogCapture(name));
    }

    ~AccountSide()
    {
        try {
            run([this] { Sync::abortConnections(m_caches); });
        } catch (...) {
        }
        m_io.stop();
        for (const auto &setting : m_savedSettings)
            Ostrel::Config::lookup(setting.first)->fromString(setting.second);
    }

    AccountSide(const AccountSide &) = delete;
    AccountSide &operator=(const AccountSide &) = delete;

    // Chains as the connection manager makes them: TLS trusting the test authority, a retry on a
    // reused connection that failed.
    Sync::BrokerSource brokerSource(bool followRedirects = true)
    {
        return [this, followRedirects] {
            Ostrel::HTTP::RequestBrokerOptions o;
            o.ioManager = &m_io;
            o.timerManager = &m_io;
            o.tlsContext = m_tls.get();
            o.followRedirects = followRedirects;
            o.retryDelay = &AccountSide::retryThreeTimes;
            auto made = Ostrel::HTTP::createRequestBroker(o);
            m_caches.push_back(made.second);
            ++chainsMade;
            Sync::BrokerChain chain;
            chain.broker = made.first;
            chain.caches.push_back(made.second);
            return chain;
        };
    }

    static bool retryThreeTimes(unsigned long long retry) { return retry <= 3; }

    // The engine's connection manager over this fixture's I/O manager, trusting the test
    // authority through the extra-authorities setting and going direct (no proxy discovery).
    Sync::ConnectionManager::ptr connectionManager()
    {
        setting("ssl.extracafile", m_certificates.pem("ca"));
        setting("zosync.proxy.type", "0");
        boost::shared_ptr<Ostrel::IOManager> io(&m_io, [](Ostrel::IOManager *) {});
        return boost::make_shared<Sync::ConnectionManager>("kivotest", "1.0", io,
                                                           &AccountSide::retryThreeTimes);
    }

    void run(std::function<void()> f, int timeoutMs = 60000)
    {
        if (!runOnFiber(m_io, f, timeoutMs))
            throw std::runtime_error("the call did not end in time");
    }

    int port(const std::string &name)
    {
        std::string ports = m_standIn->control("GET", "ports").second;
        std::string key = "\"" + name + "\": ";
        std::string::size_type at = ports.find(key);
        return at == std::string::npos ? 0 : std::atoi(ports.c_str() + at + key.size());
    }
    std::string ssoUri(bool tls = true)
    {
        return std::string(tls ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(port(tls ? "sso_https" : "sso_http"));
    }
    std::string accountUri() { return m_standIn->uri(true); }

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
    Ostrel::JSON::Value controlJson(const std::string &method, const std::string &name)
    {
        Ostrel::JSON::Value v;
        Ostrel::JSON::Parser parser(v);
        parser.parse(control(method, name));
        return v;
    }

    // Sets a registered setting for the fixture's life.
    void setting(const std::string &name, const std::string &value)
    {
        Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(name);
        if (!var)
            throw std::runtime_error("no setting " + name);
        m_savedSettings.emplace_back(name, var->toString());
        if (!var->fromString(value))
            throw std::runtime_error("setting " + name + " refused " + value);
    }

    std::string logText() const
    {
        std::string all;
        for (const auto &capture : m_captures)
            all += capture->all();
        return all;
    }

    StandIn &standIn() { return *m_standIn; }
    Ostrel::IOManager &ioManager() { return m_io; }
    int chainsMade = 0;

private:
    TestCertificates m_certificates;
    std::unique_ptr<StandIn> m_standIn;
    boost::shared_ptr<SSL_CTX> m_tls;
    Ostrel::IOManager m_io;
    std::vector<Ostrel::HTTP::ConnectionCache::ptr> m_caches;
    std::vector<std::unique_ptr<ostreltest::LogCapture>> m_captures;
    std::vector<std::pair<std::string, std::string>> m_savedSettings;
};

}  // namespace kivotest
