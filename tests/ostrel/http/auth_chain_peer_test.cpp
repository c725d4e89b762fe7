// The authentication broker in the whole chain the factory builds (user agent, retry, redirect,
// authentication, base broker, connection cache): credentials reach the origin that asked and no
// other one after a redirect, and NTLM's handshake keeps to one cached connection.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth_util.h"
#include "http_util.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/broker_auth.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "peers/gss_lsan.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

class AuthChainTest : public ::testing::Test
{
protected:
    AuthChainTest() : m_ioManager(2, false, true) {}
    ~AuthChainTest() override { m_ioManager.stop(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_origin.ok() && m_other.ok()) << "auth_server.py did not start";
    }
    void TearDown() override
    {
        // Cached connections keep reads pending; the I/O manager stops only once they are gone.
        if (m_cache)
            httptest::runOn(m_ioManager, [&] { m_cache->abortConnections(); });
        m_cache.reset();
    }

    RequestBroker::ptr chain(const std::string &scheme, const std::string &user,
                             const std::string &password)
    {
        RequestBrokerOptions options;
        options.ioManager = &m_ioManager;
        options.serverCredentials = [this, scheme, user,
                                     password](const URI &uri, ClientRequest::ptr, std::string &s,
                                               std::string &realm, std::string &u, std::string &p,
                                               size_t attempts) {
            m_asked.push_back(uri.toString() + " " + std::to_string(attempts));
            if (attempts != 1)
                return false;
            s = scheme;
            realm.clear();
            u = user;
            p = password;
            return true;
        };
        std::pair<RequestBroker::ptr, ConnectionCache::ptr> made = createRequestBroker(options);
        m_cache = made.second;
        return made.first;
    }

    void fetch(RequestBroker::ptr broker, const std::string &url, int &status, std::string &body)
    {
        Request head;
        head.requestLine.uri = url;
        ASSERT_TRUE(httptest::runOn(m_ioManager, [&] {
            ClientRequest::ptr r = broker->request(head);
            status = r->response().status.status;
            body = r->hasResponseBody() ? httptest::readAll(r->responseStream()) : std::string();
        }));
    }

    IOManager m_ioManager;
    authtest::HttpLogCapture m_log;
    authtest::AuthServer m_origin, m_other;
    ConnectionCache::ptr m_cache;
    std::vector<std::string> m_asked;
};

TEST_F(AuthChainTest, CredentialsStayWithTheOriginThatAsked)
{
    RequestBroker::ptr broker = chain("Basic", "carol", "carol-pw-3");
    const std::string target = m_other.url("/open");
    int status = 0;
    std::string body;
    fetch(broker, m_origin.url("/basic/carol?to=" + escapeComponent(target)), status, body);
    EXPECT_EQ(200, status);
    EXPECT_EQ("open", body);
    // The origin saw the credentials on its second request; the redirect's target never did.
    std::vector<std::string> origin = m_origin.requests();
    ASSERT_EQ(2u, origin.size());
    EXPECT_NE(std::string::npos, origin[1].find("\"authorization\": \"Basic ")) << origin[1];
    std::vector<std::string> other = m_other.requests();
    ASSERT_EQ(1u, other.size());
    EXPECT_NE(std::string::npos, other[0].find("\"authorization\": null")) << other[0];
    // The callback was asked about the new origin before its first sending, and declined.
    ASSERT_EQ(3u, m_asked.size());
    EXPECT_EQ(URI(target).toString() + " 0", m_asked[2]);
    m_log.expectNone({"carol-pw-3", base64encode("carol:carol-pw-3")});
}

TEST_F(AuthChainTest, NtlmOverTheConnectionCache)
{
    kivotest::TempDir dir;
    kivotest::writeFile(dir.file("ntlm.users"), "KIVO:bob:bob-pw-2\n");
    ::setenv("NTLM_USER_FILE", dir.file("ntlm.users").c_str(), 1);
    // The server reads the user file when it accepts, so a server started now.
    authtest::AuthServer server;
    ASSERT_TRUE(server.ok());
    RequestBroker::ptr broker = chain("NTLM", "KIVO\\bob", "bob-pw-2");
    int status = 0;
    std::string body;
    fetch(broker, server.url("/ntlm"), status, body);
    EXPECT_EQ(200, status);
    EXPECT_EQ("ok KIVO\\bob", body);
    std::vector<std::string> seen = server.requests();
    ASSERT_EQ(3u, seen.size());
    // The three legs of the handshake on one connection.
    EXPECT_NE(std::string::npos, seen[2].find("\"connection\": 1")) << seen[2];
    m_log.expectNone({"bob-pw-2", "TlRMTVNTUA"});
    ::unsetenv("NTLM_USER_FILE");
}

}  // namespace
