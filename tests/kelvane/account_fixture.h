#pragma once
// The account-service tests' fixture: the stand-in (tests/standin/) with its account part on a
// TLS listener whose certificate comes from the test authority, a broker chain that trusts that
// authority only, and test bodies run on fibers of an I/O manager. Every test ends by checking
// that the stand-in refused nothing the client sent, unless it says it expects refusals.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/exception/diagnostic_information.hpp>
#include <gtest/gtest.h>

#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/json.h"
#include "ostrel/streams/tls_peers.h"
#include "ostrel/uri.h"
#include "peers/fiber_run.h"
#include "peers/standin.h"
#include "peers/tls_standin_fixture.h"
#include "secret_log_util.h"

namespace kivotest {

class AccountServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_certs.ok);
        m_standIn = startTlsStandIn(m_certs);
        m_ctx = clientContext(m_certs.pem("ca"));
        // Two I/O threads, so that the calls meet the hand-over between threads they meet in the
        // product.
        m_io.reset(new Ostrel::IOManager(2, false, true));
        broker = makeBroker(~0ull);
        base = Ostrel::URI(m_standIn->uri(true));
    }

    void TearDown() override
    {
        broker.reset();
        if (m_io)
            m_io->stop();
        if (m_standIn && !expectRefusals) {
            EXPECT_EQ(m_standIn->refused(), "[]");
        }
    }

    // A chain to the stand-in; readTimeout in microseconds (all ones: none).
    Ostrel::HTTP::RequestBroker::ptr makeBroker(unsigned long long readTimeout)
    {
        Ostrel::HTTP::RequestBrokerOptions options;
        options.ioManager = m_io.get();
        options.timerManager = m_io.get();
        options.tlsContext = m_ctx.get();
        options.readTimeout = readTimeout;
        return Ostrel::HTTP::createRequestBroker(options).first;
    }

    // Runs f on a fiber of the I/O manager and waits for it (at most 60 s); what it raised is
    // raised here.
    void run(std::function<void()> f)
    {
        ASSERT_TRUE(kivotest::runOnFiber(*m_io, f, 60000)) << "test body did not end within 60 s";
    }

    // A control call of the account part; fails the test unless it answers 200. Returns the body.
    std::string control(const std::string &method, const std::string &name,
                        const std::string &json = std::string())
    {
        std::pair<int, std::string> r = m_standIn->control(method, "account/" + name, json);
        EXPECT_EQ(r.first, 200) << method << " " << name << ": " << r.second;
        return r.second;
    }
    // A canned answer for the next request(s) of path (after the request passed the checks).
    void cannedAnswer(const std::string &path, int status, const std::string &body,
                      const std::string &headersJson = "{}", int count = 1)
    {
        control("POST", "answer",
                "{\"path\": " + Ostrel::JSON::quote(path) +
                    ", \"status\": " + std::to_string(status) +
                    ", \"body\": " + Ostrel::JSON::quote(body) + ", \"headers\": " + headersJson +
                    ", \"count\": " + std::to_string(count) + "}");
    }
    // The request target (path and query) of the last protocol request the stand-in received.
    std::string lastTarget() { return lastRequest("target"); }
    // The value of one header of the last request ("" when it had none).
    std::string lastHeader(const std::string &name)
    {
        Ostrel::JSON::Value list = requests();
        const auto &array = boost::get<Ostrel::JSON::Array>(list);
        if (array.empty())
            return std::string();
        const auto &headers = boost::get<Ostrel::JSON::Array>(array.back()["headers"]);
        for (const auto &h : headers) {
            const auto &pair = boost::get<Ostrel::JSON::Array>(h);
            if (pair.size() == 2 && boost::get<std::string>(pair[0]) == name)
                return boost::get<std::string>(pair[1]);
        }
        return std::string();
    }
    std::string lastRequest(const std::string &field)
    {
        Ostrel::JSON::Value list = requests();
        const auto &array = boost::get<Ostrel::JSON::Array>(list);
        if (array.empty())
            return std::string();
        return boost::get<std::string>(array.back()[field]);
    }
    Ostrel::JSON::Value requests()
    {
        Ostrel::JSON::Value v;
        Ostrel::JSON::Parser parser(v);
        parser.parse(m_standIn->control("GET", "requests").second);
        return v;
    }
    // A fault of the storage part's fault list, narrowed to one path.
    void fault(const std::string &json) { m_standIn->fault(json); }
    StandIn &standIn() { return *m_standIn; }

    Ostrel::HTTP::RequestBroker::ptr broker;
    Ostrel::URI base;
    bool expectRefusals = false;

private:
    TestCertificates m_certs;
    std::unique_ptr<StandIn> m_standIn;
    boost::shared_ptr<SSL_CTX> m_ctx;
    std::unique_ptr<Ostrel::IOManager> m_io;
};

}  // namespace kivotest
