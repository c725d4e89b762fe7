#pragma once
// What the HTTP client tests share: exchanges run on fibers of an I/O manager, connections to a
// loopback port, an nginx started for one test with its own configuration in a temporary folder,
// and the scripted python peers.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/net/net_fiber_util.h"
#include "ostrel/net/net_util.h"
#include "peers/command.h"

namespace httptest {

using nettest::Background;
using nettest::eventually;
using nettest::hex;
using nettest::LogCapture;
using nettest::PeerProcess;
using nettest::runOn;

// A new client connection to 127.0.0.1:port (runs on a fiber of ioManager).
Ostrel::HTTP::ClientConnection::ptr connectTo(Ostrel::IOManager &ioManager, int port,
                                              bool withTimerManager = false);
// A GET (or another method) head for a path, with a Host header.
Ostrel::HTTP::Request head(const std::string &path, const std::string &method = "GET");
// The whole response body as text.
std::string readAll(Ostrel::Stream::ptr stream);
void writeAll(Ostrel::Stream &stream, const std::string &data);

// The scripted HTTP peer (tests/peers/http_script_server.py) with its steps.
std::vector<std::string> scriptedPeer(const std::vector<std::string> &steps);
// Bytes of text as the scripted peer's record prints them.
std::string unhex(const std::string &hexText);

// The least a request broker does, for tests of what sits on top of one: one connection to
// 127.0.0.1:port (a new one once it takes no more requests), the Host header, the body on a fiber
// of its own while the answer is awaited. Records every head it sends.
class DirectBroker : public Ostrel::HTTP::RequestBroker
{
public:
    DirectBroker(Ostrel::IOManager &ioManager, int port) : m_ioManager(ioManager), m_port(port) {}

    Ostrel::HTTP::ClientRequest::ptr request(Ostrel::HTTP::Request &requestHeaders,
                                             bool forceNewConnection = false,
                                             BodyCallback bodyDg = BodyCallback()) override;

    std::vector<Ostrel::HTTP::Request> sent;
    int connections = 0;

private:
    Ostrel::IOManager &m_ioManager;
    int m_port;
    Ostrel::HTTP::ClientConnection::ptr m_connection;
};

// An nginx of our own, one process in the foreground: a prefix in a temporary folder with a
// document root ("www"), an upload location (/upload/, PUT and DELETE) and logs; stopped by the
// destructor. Its access log records the connection serial of every request, so a test can count
// the connections the server accepted.
class Nginx
{
public:
    // extraServerConfig goes inside the server block (location blocks, return lines); files: name
    // -> content under the document root. With certificate and key paths the server speaks TLS.
    explicit Nginx(const std::string &extraServerConfig = std::string(),
                   const std::vector<std::pair<std::string, std::string>> &files = {},
                   const std::string &certificate = std::string(),
                   const std::string &key = std::string());
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    bool ok() const { return m_port != 0; }
    int port() const { return m_port; }
    // "http://127.0.0.1:port" (or another scheme) followed by path.
    std::string url(const std::string &path) const;
    std::string origin(const std::string &scheme = "http") const;
    // A file in the document root.
    void put(const std::string &path, const std::string &content) const;
    std::string docPath(const std::string &path) const;
    std::string errorLog() const;
    // Distinct connections that carried at least one logged request.
    size_t connections() const;
    size_t requests() const;

private:
    std::vector<std::string> accessLines() const;

    kivotest::TempDir m_dir;
    std::unique_ptr<PeerProcess> m_process;
    int m_port;
};

}  // namespace httptest
