#include "vandril_util.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <strings.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/variant/get.hpp>

#include "ostrel/json.h"
#include "peers/fiber_run.h"
#include "peers/free_port.h"

namespace vandriltest {

namespace {

std::string hexToBytes(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

bool runOn(Ostrel::IOManager &ioManager, std::function<void()> f, int timeoutMs)
{
    return kivotest::runOnFiber(ioManager, f, timeoutMs);
}

int deadPort()
{
    // Nothing listens on a port that was just free.
    return kivotest::freeLoopbackPort();
}

std::string json(const std::string &text)
{
    return Ostrel::JSON::quote(text);
}

std::string Seen::header(const std::string &name) const
{
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return "<none>";
}

std::vector<Seen> takeRequests(const kivotest::StandIn &standIn)
{
    std::string text = standIn.control("DELETE", "requests").second;
    Ostrel::JSON::Value root;
    Ostrel::JSON::Parser parser(root);
    parser.parse(text);
    if (parser.error())
        throw std::runtime_error("stand-in: no JSON record: " + text);
    std::vector<Seen> result;
    for (const Ostrel::JSON::Value &entry : boost::get<Ostrel::JSON::Array>(root)) {
        Seen seen;
        seen.method = boost::get<std::string>(entry["method"]);
        seen.target = boost::get<std::string>(entry["target"]);
        seen.listener = boost::get<std::string>(entry["listener"]);
        seen.scheme = boost::get<std::string>(entry["scheme"]);
        for (const Ostrel::JSON::Value &h : boost::get<Ostrel::JSON::Array>(entry["headers"])) {
            const Ostrel::JSON::Array &pair = boost::get<Ostrel::JSON::Array>(h);
            seen.headers.emplace_back(boost::get<std::string>(pair.at(0)),
                                      boost::get<std::string>(pair.at(1)));
        }
        result.push_back(seen);
    }
    return result;
}

ClientSetup::ClientSetup(bool verifyPeer) : ioManager(2, false, true)
{
    Ostrel::HTTP::RequestBrokerOptions options;
    options.ioManager = &ioManager;
    options.timerManager = &ioManager;
    options.followRedirects = false;
    options.verifyPeer = verifyPeer;
    options.verifyHost = verifyPeer;
    options.readTimeout = 60000000;
    auto chain = Ostrel::HTTP::createRequestBroker(options);
    broker = chain.first;
    cache = chain.second;
}

ClientSetup::~ClientSetup()
{
    // The cache's lock is a fiber lock: a connection's idle callback may hold it right now.
    if (cache)
        runOn(ioManager, [this] { cache->abortConnections(); }, 30000);
    broker.reset();
    cache.reset();
    ioManager.stop();
}

Kelvane::VandrilClient::ptr ClientSetup::client(const std::string &serviceUri,
                                                std::uint64_t container,
                                                Kelvane::VandrilClient::DelayCallback delay,
                                                Kelvane::VandrilClient::ResetCallback reset)
{
    return Kelvane::VandrilClient::ptr(
        new Kelvane::VandrilClient(broker, Ostrel::URI(serviceUri), container, delay, reset));
}

ScriptPeer::ScriptPeer(const std::vector<std::string> &steps)
{
    std::string command =
        "exec " + kivotest::python3() + " " +
        shellQuote(std::string(KIVO_SOURCE_DIR) + "/tests/peers/http_script_server.py");
    for (const std::string &step : steps)
        command += " " + shellQuote(step);
    m_peer.reset(new kivotest::LinePeer(command));
    std::string line = m_peer->readLine();
    if (line.compare(0, 5, "PORT ") != 0)
        throw std::runtime_error("scripted peer did not start: " + line);
    m_port = std::stoi(line.substr(5));
}

std::string ScriptPeer::received()
{
    for (int i = 0; i < 50; ++i) {
        std::string line = m_peer->readLine();
        if (line.compare(0, 9, "RECEIVED ") == 0)
            return hexToBytes(line.substr(9));
        if (line.empty())
            break;
    }
    return std::string();
}

}  // namespace vandriltest
