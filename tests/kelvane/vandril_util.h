#pragma once
// What the storage client's tests share: a fiber to run client calls on, a client over a real
// broker chain, the stand-in's record of requests, and a scripted HTTP peer for answers the
// stand-in never gives.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/vandrilclient.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "peers/line_peer.h"
#include "peers/shell.h"
#include "peers/standin.h"

namespace vandriltest {

// Runs f on a fiber of the I/O manager and waits (bounded); rethrows what f threw. False when f did
// not end in time.
bool runOn(Ostrel::IOManager &ioManager, std::function<void()> f, int timeoutMs = 60000);

using kivotest::shellQuote;
// A loopback port on which nothing listens (free a moment ago).
int deadPort();
// The text as a JSON string literal.
std::string json(const std::string &text);

// One request as the stand-in recorded it.
struct Seen
{
    std::string method, target, listener, scheme;
    std::vector<std::pair<std::string, std::string>> headers;
    // The value of a header (any case), or "<none>".
    std::string header(const std::string &name) const;
};
// Every protocol request the stand-in received so far, and clears the record.
std::vector<Seen> takeRequests(const kivotest::StandIn &standIn);

// A broker chain and a storage client over it. The chain follows no redirects itself.
class ClientSetup
{
public:
    explicit ClientSetup(bool verifyPeer = true);
    ~ClientSetup();

    Kelvane::VandrilClient::ptr client(const std::string &serviceUri, std::uint64_t container = 1,
                                       Kelvane::VandrilClient::DelayCallback delay = {},
                                       Kelvane::VandrilClient::ResetCallback reset = {});
    bool run(std::function<void()> f, int timeoutMs = 60000)
    {
        return runOn(ioManager, f, timeoutMs);
    }

    Ostrel::IOManager ioManager;
    Ostrel::HTTP::RequestBroker::ptr broker;
    Ostrel::HTTP::ConnectionCache::ptr cache;
};

// tests/peers/http_script_server.py with its steps, on a free port.
class ScriptPeer
{
public:
    explicit ScriptPeer(const std::vector<std::string> &steps);
    int port() const { return m_port; }
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // The bytes it recorded, once it has ended (bounded wait).
    std::string received();

private:
    std::unique_ptr<kivotest::LinePeer> m_peer;
    int m_port = 0;
};

// A delay callback that records the retry numbers it is asked about and agrees up to max of them.
struct DelayRecorder
{
    explicit DelayRecorder(size_t max = 5) : max(max), asked(new std::vector<size_t>) {}
    bool operator()(size_t n) const
    {
        asked->push_back(n);
        return asked->size() <= max;
    }
    size_t max;
    std::shared_ptr<std::vector<size_t>> asked;
};

}  // namespace vandriltest
