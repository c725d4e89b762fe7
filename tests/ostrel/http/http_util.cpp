// The network test folder's peer-process and fiber helpers are compiled into this folder's
// programs too, so both folders run peers the same way.
#include "ostrel/net/net_fiber_util.cpp"
#include "ostrel/net/net_util.cpp"

#include "http_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "ostrel/buffer.h"
#include "ostrel/fiber.h"
#include "ostrel/future.h"
#include "ostrel/scheduler.h"
#include "ostrel/socket.h"
#include "ostrel/streams/socket.h"

namespace httptest {

Ostrel::HTTP::ClientConnection::ptr connectTo(Ostrel::IOManager &ioManager, int port,
                                              bool withTimerManager)
{
    Ostrel::Address::ptr target = nettest::loopback(AF_INET, port);
    Ostrel::Socket::ptr s = target->createSocket(ioManager);
    s->connect(*target);
    Ostrel::Stream::ptr stream(new Ostrel::SocketStream(s));
    return Ostrel::HTTP::ClientConnection::ptr(
        new Ostrel::HTTP::ClientConnection(stream, withTimerManager ? &ioManager : nullptr));
}

Ostrel::HTTP::Request head(const std::string &path, const std::string &method)
{
    Ostrel::HTTP::Request request;
    request.requestLine.method = method;
    request.requestLine.uri = path;
    request.request.host = "127.0.0.1";
    return request;
}

std::string readAll(Ostrel::Stream::ptr stream)
{
    std::string result;
    Ostrel::Buffer buffer;
    while (true) {
        buffer.clear();
        size_t n = stream->read(buffer, 65536);
        if (n == 0)
            break;
        result += buffer.asString();
    }
    return result;
}

void writeAll(Ostrel::Stream &stream, const std::string &data)
{
    size_t done = 0;
    while (done < data.size())
        done += stream.write(data.data() + done, data.size() - done);
}

std::vector<std::string> scriptedPeer(const std::vector<std::string> &steps)
{
    return nettest::python("http_script_server.py", steps);
}

std::string unhex(const std::string &hexText)
{
    std::string result;
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
        result += (char)std::stoi(hexText.substr(i, 2), nullptr, 16);
    return result;
}

Ostrel::HTTP::ClientRequest::ptr DirectBroker::request(Ostrel::HTTP::Request &requestHeaders,
                                                       bool forceNewConnection, BodyCallback bodyDg)
{
    using namespace Ostrel;
    using namespace Ostrel::HTTP;
    if (!m_connection || forceNewConnection || !m_connection->newRequestsAllowed()) {
        m_connection = connectTo(m_ioManager, m_port);
        ++connections;
    }
    requestHeaders.request.host = "127.0.0.1";
    sent.push_back(requestHeaders);
    ClientRequest::ptr request = m_connection->request(requestHeaders);
    if (!bodyDg) {
        request->doRequest();
        request->ensureResponse();
        return request;
    }
    Future<Void> done;
    boost::exception_ptr bodyError;
    Scheduler::current()->schedule(boost::function<void()>([&] {
        try {
            bodyDg(request);
        } catch (...) {
            bodyError = captureCurrentException();
            request->cancel();
        }
        done.signal();
    }));
    try {
        request->ensureResponse();
    } catch (...) {
        done.wait();
        if (bodyError)
            rethrowException(bodyError);
        throw;
    }
    done.wait();
    if (bodyError && request->requestState() != ClientRequest::ERROR)
        rethrowException(bodyError);
    return request;
}

Nginx::Nginx(const std::string &extraServerConfig,
             const std::vector<std::pair<std::string, std::string>> &files,
             const std::string &certificate, const std::string &key)
    : m_port(0)
{
    if (m_dir.path().empty() || !kivotest::haveProgram("nginx"))
        return;
    ::mkdir(m_dir.file("www").c_str(), 0755);
    ::mkdir(m_dir.file("www/upload").c_str(), 0777);
    ::mkdir(m_dir.file("tmp").c_str(), 0777);
    for (const auto &f : files)
        kivotest::writeFile(docPath("/" + f.first), f.second);
    // A port asked of the kernel a moment ago can be taken by someone else before nginx binds it:
    // a few attempts with fresh ports.
    for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
        int port = nettest::freePort(AF_INET);
        const std::string d = m_dir.path();
        std::ostringstream conf;
        // One process, no workers: nothing runs as another user, and stopping it stops all.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "error_log " << d << "/error.log info;\npid " << d << "/nginx.pid;\n"
             << "events { worker_connections 1024; }\nhttp {\n"
             << "  log_format serials '$connection $request_uri $status';\n"
             << "  access_log " << d << "/access.log serials;\n"
             << "  client_body_temp_path " << d << "/tmp/body;\n"
             << "  proxy_temp_path " << d << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << d << "/tmp/scgi;\n"
             << "  types { application/x-ns-proxy-autoconfig pac dat; text/plain txt; }\n"
             << "  default_type application/octet-stream;\n"
             << "  keepalive_requests 100000;\n  keepalive_timeout 60s;\n"
             << "  server {\n    listen 127.0.0.1:" << port << (certificate.empty() ? "" : " ssl")
             << ";\n    root " << d << "/www;\n";
        if (!certificate.empty())
            conf << "    ssl_certificate " << certificate << ";\n    ssl_certificate_key " << key
                 << ";\n";
        conf << "    location /upload/ { dav_methods PUT DELETE; create_full_put_path on; "
                "client_max_body_size 0; }\n"
             << extraServerConfig << "\n  }\n}\n";
        kivotest::writeFile(m_dir.file("nginx.conf"), conf.str());
        m_process.reset(new PeerProcess(
            {"nginx", "-p", d, "-e", d + "/error.log", "-c", m_dir.file("nginx.conf")}));
        if (nettest::waitForListener("127.0.0.1", port, 10000))
            m_port = port;
        else
            m_process.reset();
    }
}

Nginx::~Nginx()
{
    m_process.reset();
}

std::string Nginx::url(const std::string &path) const
{
    return origin() + path;
}

std::string Nginx::origin(const std::string &scheme) const
{
    return scheme + "://127.0.0.1:" + std::to_string(m_port);
}

std::string Nginx::docPath(const std::string &path) const
{
    return m_dir.file("www" + path);
}

void Nginx::put(const std::string &path, const std::string &content) const
{
    // A new file under the name, as a server sees a new version: an answer in progress keeps
    // the old one.
    kivotest::writeFile(docPath(path) + ".new", content);
    ::rename((docPath(path) + ".new").c_str(), docPath(path).c_str());
}

std::string Nginx::errorLog() const
{
    return kivotest::readFile(m_dir.file("error.log"));
}

std::vector<std::string> Nginx::accessLines() const
{
    std::vector<std::string> lines;
    std::istringstream in(kivotest::readFile(m_dir.file("access.log")));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

size_t Nginx::connections() const
{
    std::set<std::string> serials;
    for (const std::string &line : accessLines())
        serials.insert(line.substr(0, line.find(' ')));
    return serials.size();
}

size_t Nginx::requests() const
{
    return accessLines().size();
}

}  // namespace httptest
