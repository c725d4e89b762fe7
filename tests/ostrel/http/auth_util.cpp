#include "auth_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http_util.h"
#include "ostrel/http/client.h"
#include "ostrel/net/net_util.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "peers/squid_service.h"

namespace authtest {

using namespace Ostrel;
using namespace Ostrel::HTTP;

TestBaseBroker::TestBaseBroker(IOManager &ioManager, int proxyPort)
    : m_ioManager(ioManager), m_proxyPort(proxyPort)
{}

ClientRequest::ptr TestBaseBroker::request(Request &requestHeaders, bool forceNewConnection,
                                           BodyCallback bodyDg)
{
    const URI callerUri = requestHeaders.requestLine.uri;
    const bool connect = requestHeaders.requestLine.method == CONNECT;
    if (!connect)
        requestHeaders.request.host = callerUri.authority.host;
    int port = m_proxyPort ? m_proxyPort : callerUri.authority.port;
    if (!m_connection || forceNewConnection || !m_connection->newRequestsAllowed()) {
        m_connection = httptest::connectTo(m_ioManager, port, true);
        ++m_connections;
    }
    if (connect) {
        URI target;
        target.authority =
            callerUri.path.segments.size() > 1 ? callerUri.path.segments[1] : std::string();
        requestHeaders.requestLine.uri = target;
    } else if (!m_proxyPort) {
        requestHeaders.requestLine.uri.scheme.clear();
        requestHeaders.requestLine.uri.schemeDefined = false;
        requestHeaders.requestLine.uri.authority.reset();
    }
    ClientRequest::ptr request;
    try {
        request = m_connection->request(requestHeaders);
        requestHeaders.requestLine.uri = callerUri;
        if (bodyDg)
            bodyDg(request);
        else
            request->doRequest();
        m_sent.push_back(request->request());
        request->ensureResponse();
    } catch (...) {
        requestHeaders.requestLine.uri = callerUri;
        throw;
    }
    return request;
}

AuthServer::AuthServer()
{
    if (m_dir.path().empty())
        return;
    m_process.reset(new nettest::PeerProcess(
        nettest::python("auth_server.py", {"--log", m_dir.file("requests.log")})));
    m_port = m_process->port();
}

AuthServer::~AuthServer() {}

std::string AuthServer::url(const std::string &pathAndQuery) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + pathAndQuery;
}

std::vector<std::string> AuthServer::requests() const
{
    std::vector<std::string> lines;
    std::string all = kivotest::readFile(m_dir.file("requests.log"));
    size_t start = 0;
    while (start < all.size()) {
        size_t nl = all.find('\n', start);
        if (nl == std::string::npos)
            nl = all.size();
        if (nl > start)
            lines.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

ApacheDigest::ApacheDigest(const std::string &user, const std::string &password)
{
    const std::string modules = "/usr/lib/apache2/modules/";
    if (m_dir.path().empty() || ::access("/usr/sbin/apache2", X_OK) != 0 ||
        ::access((modules + "mod_auth_digest.so").c_str(), R_OK) != 0)
        return;
    const std::string d = m_dir.path();
    ::chmod(d.c_str(), 0755);
    ::mkdir(m_dir.file("www").c_str(), 0755);
    ::mkdir(m_dir.file("www/private").c_str(), 0755);
    kivotest::writeFile(m_dir.file("www/private/index.html"), "digest ok\n");
    const std::string realm = "apache-digest";
    kivotest::writeFile(m_dir.file("digest.users"),
                        user + ":" + realm + ":" +
                            Ostrel::md5Hex(user + ":" + realm + ":" + password) + "\n");
    for (int attempt = 0; attempt < 3 && m_port == 0; ++attempt) {
        int port = nettest::freePort(AF_INET);
        std::string conf =
            "ServerRoot " + d +
            "\n"
            "ServerName 127.0.0.1\n"
            "Listen 127.0.0.1:" +
            std::to_string(port) +
            "\n"
            "PidFile " +
            d +
            "/httpd.pid\n"
            "DefaultRuntimeDir " +
            d +
            "\n"
            "Mutex file:" +
            d +
            " default\n"
            "ErrorLog " +
            d +
            "/error.log\n"
            "LogLevel info\n"
            "LoadModule mpm_event_module " +
            modules +
            "mod_mpm_event.so\n"
            "LoadModule authn_core_module " +
            modules +
            "mod_authn_core.so\n"
            "LoadModule authn_file_module " +
            modules +
            "mod_authn_file.so\n"
            "LoadModule authz_core_module " +
            modules +
            "mod_authz_core.so\n"
            "LoadModule authz_user_module " +
            modules +
            "mod_authz_user.so\n"
            "LoadModule auth_digest_module " +
            modules + "mod_auth_digest.so\n" +
            // Apache will not serve as root: its worker drops to the web server's user.
            (::geteuid() == 0 ? "User www-data\nGroup www-data\n" : "") +
            "LogFormat \"%r %>s\" short\n"
            "CustomLog " +
            d +
            "/access.log short\n"
            "DocumentRoot " +
            d +
            "/www\n"
            "<Directory " +
            d +
            "/www>\n  Require all granted\n</Directory>\n"
            "<Location /private/>\n"
            "  AuthType Digest\n"
            "  AuthName \"" +
            realm +
            "\"\n"
            "  AuthDigestProvider file\n"
            "  AuthUserFile " +
            d +
            "/digest.users\n"
            "  Require valid-user\n"
            "</Location>\n";
        kivotest::writeFile(m_dir.file("httpd.conf"), conf);
        m_process.reset(
            new nettest::PeerProcess({"/usr/sbin/apache2", "-X", "-f", m_dir.file("httpd.conf")}));
        if (nettest::waitForListener("127.0.0.1", port, 10000))
            m_port = port;
        else
            m_process.reset();
    }
}

ApacheDigest::~ApacheDigest() {}

std::string ApacheDigest::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string ApacheDigest::accessLog() const
{
    return kivotest::readFile(m_dir.file("access.log"));
}
std::string ApacheDigest::error() const
{
    return kivotest::readFile(m_dir.file("error.log"));
}

AuthSquid::AuthSquid(const std::string &scheme, const std::string &user,
                     const std::string &password)
{
    if (m_dir.path().empty() || ::access("/usr/sbin/squid", X_OK) != 0)
        return;
    const std::string d = m_dir.path();
    // Squid drops to its own user; that user must reach the folder and write its logs.
    ::chmod(d.c_str(), 0777);
    std::string auth;
    if (scheme == "basic") {
        kivotest::writeFile(m_dir.file("passwd"), htpasswdLine(user, password) + "\n");
        auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
               "/passwd\n"
               "auth_param basic realm kivo-proxy\n";
    } else {
        kivotest::writeFile(m_dir.file("passwd"), user + ":" + password + "\n");
        auth = "auth_param digest program /usr/lib/squid/digest_file_auth " + d +
               "/passwd\n"
               "auth_param digest realm kivo-proxy\n";
    }
    ::chmod(m_dir.file("passwd").c_str(), 0644);
    for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
        int port = nettest::freePort(AF_INET);
        std::string conf = "http_port 127.0.0.1:" + std::to_string(port) +
                           "\n"
                           "pid_filename " +
                           d +
                           "/squid.pid\n"
                           "cache_log " +
                           d +
                           "/cache.log\n"
                           "access_log stdio:" +
                           d +
                           "/access.log\n"
                           "cache deny all\n"
                           "cache_mem 8 MB\n"
                           "coredump_dir " +
                           d +
                           "\n"
                           "icp_port 0\nhtcp_port 0\n"
                           "pinger_enable off\n"
                           "shutdown_lifetime 0 seconds\n"
                           "logfile_rotate 0\n" +
                           auth +
                           "acl authed proxy_auth REQUIRED\n"
                           "http_access allow authed\n"
                           "http_access deny all\n";
        kivotest::writeFile(m_dir.file("squid.conf"), conf);
        m_serviceName = nettest::uniqueSquidServiceName();
        m_process.reset(new nettest::PeerProcess(
            {"/usr/sbin/squid", "-N", "-n", m_serviceName, "-f", m_dir.file("squid.conf")}));
        if (nettest::waitForListener("127.0.0.1", port, 20000)) {
            m_port = port;
        } else {
            m_process.reset();
            nettest::removeSquidSegments(m_serviceName);
        }
    }
}

AuthSquid::~AuthSquid()
{
    m_process.reset();
    if (!m_serviceName.empty())
        nettest::removeSquidSegments(m_serviceName);
}

std::string AuthSquid::accessLog() const
{
    return kivotest::readFile(m_dir.file("access.log"));
}
std::string AuthSquid::error() const
{
    return kivotest::readFile(m_dir.file("cache.log"));
}

HttpLogCapture::HttpLogCapture()
{
    for (const char *name :
         {"ostrel:http:client", "ostrel:http:chunked", "ostrel:http:connectioncache",
          "ostrel:http:proxy", "ostrel:http:negotiate", "ostrel:http", "ostrel"})
        m_captures.emplace_back(new ostreltest::LogCapture(name, Ostrel::TRACE));
}

std::string HttpLogCapture::all() const
{
    std::string text;
    for (const auto &c : m_captures)
        text += c->all();
    return text;
}

void HttpLogCapture::expectNone(const std::vector<std::string> &secrets) const
{
    const std::string text = all();
    // The scan means something only when the exchanges were logged.
    EXPECT_NE(std::string::npos, text.find(" HTTP/1.1")) << "nothing was logged";
    for (const std::string &secret : secrets) {
        if (secret.empty())
            continue;
        EXPECT_EQ(std::string::npos, text.find(secret)) << "the log holds \"" << secret << "\"";
    }
}

std::string htpasswdLine(const std::string &user, const std::string &password)
{
    kivotest::CommandResult r =
        kivotest::runCommand("openssl passwd -apr1 -stdin", password + "\n", 30);
    std::string hash = r.out;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    return user + ":" + hash;
}

}  // namespace authtest
