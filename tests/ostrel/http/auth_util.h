#pragma once
// Peers of the authentication tests, each started for one test on a free 127.0.0.1 port with its
// own configuration in a temporary folder and stopped by its destructor: the python server that
// asks for every scheme, Apache httpd with mod_auth_digest, nginx with auth_basic and squid with
// basic_ncsa_auth and digest_file_auth. Also a log capture over every logger of the HTTP client.
#include <memory>
#include <string>
#include <vector>

#include "ostrel/http/broker.h"
#include "ostrel/log_capture_util.h"
#include "peers/command.h"

namespace Ostrel {
class IOManager;
}
namespace nettest {
class PeerProcess;
}

namespace authtest {

// The innermost broker for these tests: keeps one connection per broker and reuses it while it
// takes requests (connection-bound handshakes such as NTLM need that), sends the head in origin
// form, or in absolute form to a plain HTTP proxy, and a CONNECT in authority form (the target
// is the second path segment of the request URI, as the proxy tunnel writes it).
class TestBaseBroker : public Ostrel::HTTP::RequestBroker
{
public:
    // proxyPort 0: straight to the URI's host and port on 127.0.0.1.
    TestBaseBroker(Ostrel::IOManager &ioManager, int proxyPort = 0);
    boost::shared_ptr<Ostrel::HTTP::ClientRequest>
    request(Ostrel::HTTP::Request &requestHeaders, bool forceNewConnection = false,
            BodyCallback bodyDg = BodyCallback()) override;
    // Connections opened so far, and the heads sent (as the exchange's own copies saw them).
    int connections() const { return m_connections; }
    const std::vector<Ostrel::HTTP::Request> &sent() const { return m_sent; }

private:
    Ostrel::IOManager &m_ioManager;
    int m_proxyPort;
    boost::shared_ptr<Ostrel::HTTP::ClientConnection> m_connection;
    int m_connections = 0;
    std::vector<Ostrel::HTTP::Request> m_sent;
};

// tests/peers/auth_server.py; every request it saw is a JSON line in its log.
class AuthServer
{
public:
    AuthServer();
    ~AuthServer();
    bool ok() const { return m_port != 0; }
    int port() const { return m_port; }
    std::string url(const std::string &pathAndQuery) const;
    // The JSON lines of the requests so far.
    std::vector<std::string> requests() const;

private:
    kivotest::TempDir m_dir;
    std::unique_ptr<nettest::PeerProcess> m_process;
    int m_port = 0;
};

// Apache httpd (one process, -X) with Digest (MD5) on /private/ for one user, realm "apache-digest".
class ApacheDigest
{
public:
    ApacheDigest(const std::string &user, const std::string &password);
    ~ApacheDigest();
    bool ok() const { return m_port != 0; }
    std::string url(const std::string &path) const;
    std::string accessLog() const;
    std::string error() const;

private:
    kivotest::TempDir m_dir;
    std::unique_ptr<nettest::PeerProcess> m_process;
    int m_port = 0;
};

// Squid as an authenticating forward proxy ("basic" with basic_ncsa_auth, or "digest" with
// digest_file_auth), allowing CONNECT to any port.
class AuthSquid
{
public:
    AuthSquid(const std::string &scheme, const std::string &user, const std::string &password);
    ~AuthSquid();
    bool ok() const { return m_port != 0; }
    int port() const { return m_port; }
    std::string accessLog() const;
    std::string error() const;

private:
    kivotest::TempDir m_dir;
    std::string m_serviceName;
    std::unique_ptr<nettest::PeerProcess> m_process;
    int m_port = 0;
};

// The loggers an authenticated exchange writes to, all at TRACE for the capture's life.
class HttpLogCapture
{
public:
    HttpLogCapture();
    std::string all() const;
    // Fails the test for every secret found in any captured line.
    void expectNone(const std::vector<std::string> &secrets) const;

private:
    std::vector<std::unique_ptr<ostreltest::LogCapture>> m_captures;
};

// An htpasswd line made with "openssl passwd -apr1".
std::string htpasswdLine(const std::string &user, const std::string &password);

}  // namespace authtest
