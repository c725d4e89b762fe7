#pragma once
// Outside proxies for the broker tests (their nginx is httptest::Nginx), each with its own
// configuration in a temporary folder and a free loopback port, stopped when the fixture goes (also
// when the test fails).
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/net/net_util.h"
#include "peers/command.h"
#include "peers/squid_service.h"

namespace brokertest {

// tinyproxy in the foreground on 127.0.0.1: a forward proxy that also opens CONNECT tunnels (to
// the listed ports only, when any are listed).
class Tinyproxy
{
public:
    explicit Tinyproxy(const std::vector<int> &connectPorts = {})
    {
        for (int attempt = 0; attempt < 3 && !m_process; ++attempt) {
            m_port = nettest::freePort();
            std::ostringstream conf;
            conf << "Port " << m_port
                 << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 600\nAllow 127.0.0.1\n"
                 << "LogLevel Info\nPidFile \"" << m_dir.file("tinyproxy.pid") << "\"\n";
            for (int p : connectPorts)
                conf << "ConnectPort " << p << "\n";
            kivotest::writeFile(m_dir.file("tinyproxy.conf"), conf.str());
            m_process.reset(
                new nettest::PeerProcess({"tinyproxy", "-d", "-c", m_dir.file("tinyproxy.conf")}));
            if (!nettest::waitForListener("127.0.0.1", m_port, 10000))
                m_process.reset();
        }
    }
    bool ok() const { return m_process != nullptr; }
    int port() const { return m_port; }
    void stop() { m_process.reset(); }

private:
    kivotest::TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<nettest::PeerProcess> m_process;
};

// squid in the foreground on 127.0.0.1, without a cache: forward proxy and CONNECT tunnels for
// loopback clients. Its workers run as an unprivileged user, so its folder is open to all.
class Squid
{
public:
    Squid()
    {
        ::chmod(m_dir.path().c_str(), 0777);
        for (int attempt = 0; attempt < 3 && !m_process; ++attempt) {
            m_port = nettest::freePort();
            std::ostringstream conf;
            conf << "http_port 127.0.0.1:" << m_port << "\nacl localnet src 127.0.0.1/32\n"
                 << "http_access allow localnet\nhttp_access deny all\ncache deny all\ncache_mem 8 "
                    "MB\n"
                 << "coredump_dir " << m_dir.path() << "\npid_filename " << m_dir.file("squid.pid")
                 << "\n"
                 << "access_log stdio:" << m_dir.file("access.log") << "\ncache_log "
                 << m_dir.file("cache.log")
                 << "\ncache_store_log none\nlogfile_rotate 0\nshutdown_lifetime 1 seconds\n"
                 << "pinger_enable off\n";
            kivotest::writeFile(m_dir.file("squid.conf"), conf.str());
            m_serviceName = nettest::uniqueSquidServiceName();
            m_process.reset(new nettest::PeerProcess(
                {"squid", "-N", "-n", m_serviceName, "-f", m_dir.file("squid.conf")}));
            if (!nettest::waitForListener("127.0.0.1", m_port, 20000)) {
                m_process.reset();
                nettest::removeSquidSegments(m_serviceName);
            }
        }
    }
    ~Squid()
    {
        m_process.reset();
        if (!m_serviceName.empty())
            nettest::removeSquidSegments(m_serviceName);
    }
    bool ok() const { return m_process != nullptr; }
    int port() const { return m_port; }
    std::string log() const { return kivotest::readFile(m_dir.file("cache.log")); }

private:
    kivotest::TempDir m_dir;
    std::string m_serviceName;
    int m_port = 0;
    std::unique_ptr<nettest::PeerProcess> m_process;
};

// microsocks, a SOCKS 5 proxy, on 127.0.0.1.
class Microsocks
{
public:
    Microsocks()
    {
        for (int attempt = 0; attempt < 3 && !m_process; ++attempt) {
            m_port = nettest::freePort();
            m_process.reset(new nettest::PeerProcess(
                {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(m_port)}));
            if (!nettest::waitForListener("127.0.0.1", m_port, 10000))
                m_process.reset();
        }
    }
    bool ok() const { return m_process != nullptr; }
    int port() const { return m_port; }

private:
    int m_port = 0;
    std::unique_ptr<nettest::PeerProcess> m_process;
};

}  // namespace brokertest
