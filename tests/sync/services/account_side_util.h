#pragma once
// What the account-side engine tests share: the TLS stand-in ground (peers/tls_standin_fixture.h)
// with broker chains that trust the test authority alone, handed out the way the engine's
// connection manager hands them out, and settings set for the fixture's life.
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ostrel/config.h"
#include "ostrel/http/broker.h"
#include "ostrel/json.h"
#include "peers/tls_standin_fixture.h"
#include "sync/services/broker_source.h"
#include "sync/services/connection_manager.h"

namespace kivotest {

class AccountSide : public TlsStandInFixture
{
public:
    explicit AccountSide(const std::vector<std::string> &loggers = {}) : TlsStandInFixture(loggers)
    {
    }

    ~AccountSide()
    {
        try {
            run([this] { Sync::abortConnections(m_caches); });
        } catch (...) {
        }
        m_io.stop();
        // Latest first: a setting set twice gets back the value it had before the first time.
        for (auto it = m_savedSettings.rbegin(); it != m_savedSettings.rend(); ++it)
            Ostrel::Config::lookup(it->first)->fromString(it->second);
    }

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

    std::string accountUri() { return m_standIn->uri(true); }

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

    int chainsMade = 0;

private:
    std::vector<Ostrel::HTTP::ConnectionCache::ptr> m_caches;
    std::vector<std::pair<std::string, std::string>> m_savedSettings;
};

}  // namespace kivotest
