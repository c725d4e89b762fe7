// Deletion, directories and the resume points of upload URIs against the stand-in, and the
// secrets of a client's requests kept out of every log line.
#include <gtest/gtest.h>

#include <string>

#include "container_util.h"
#include "kelvane/metadata.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/streams/http.h"
#include "storage_client_util.h"

using namespace kelvanetest;
using Kelvane::VandrilClient;

namespace {

class Deletion : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(fx.standIn.refused(), "[]"); }

    void storeObject(const std::string &name, size_t size = 100)
    {
        fx.standIn.control("POST", "object",
                           R"({"container": 1, "path": ")" + name + R"(", "size": )" +
                               std::to_string(size) + "}");
    }
    bool deleted(const std::string &name)
    {
        return jsonValue(fx.describe(name), "deleted") == "true";
    }

    // Expects call to raise InvalidResponseException with the message and status.
    static void expectInvalid(std::function<void()> call, const std::string &message, int status)
    {
        try {
            call();
            ADD_FAILURE() << "no failure; expected " << message;
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.message(), message);
            EXPECT_EQ(e.request()->response().status.status, status);
        }
    }

    ClientFixture fx;
};

TEST_F(Deletion, FilesAndDirectories)
{
    storeObject("gone.txt");
    storeObject("dir/inner.txt");
    std::int64_t deletedVersion = -1;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        std::int64_t version = -1;
        client->_delete("gone.txt", &version);
        EXPECT_GT(version, 0);
        deletedVersion = version;

        Kelvane::MetadataMap meta{{"mtime", std::uint64_t(1700000000)}};
        std::int64_t dirVersion = -1;
        client->makeDir("dir", Kelvane::MetadataMap(), &dirVersion);
        EXPECT_GT(dirVersion, 0);
        client->makeDir("other dir", meta);
        client->_delete("dir", nullptr, true, &meta);
    });
    // A version id is the version's storage time: the deletion's id names the deletion.
    const std::string gone = fx.describe("gone.txt");
    EXPECT_NE(gone.find("\"stime\": " + std::to_string(deletedVersion) + ","), std::string::npos)
        << gone;
    EXPECT_TRUE(deleted("gone.txt"));
    EXPECT_TRUE(deleted("dir"));
    EXPECT_TRUE(deleted("dir/inner.txt")) << "deleting a directory deletes what is below it";
    EXPECT_EQ(jsonValue(fx.describe("other dir"), "directory"), "true");

    std::string requests = fx.takeRequests();
    // Host carries the stand-in's port, which is no scheme's default.
    const std::string host = "\"127.0.0.1:" + std::to_string(fx.standIn.port()) + "\"";
    EXPECT_NE(requests.find(R"({"method": "DELETE", "target": "/namedObjects/1/gone.txt", )"
                            R"("listener": "main", "scheme": "http", "headers": [["Host", )" +
                            host + R"(], ["Content-Length", "0"]]})"),
              std::string::npos)
        << requests;
    EXPECT_NE(requests.find(R"("target": "/namedObjects/1/dir?type=directory", "listener": )"
                            R"("main", "scheme": "http", "headers": [["Host", )" +
                            host + R"(], )"
                            R"(["Content-Length", "0"], ["X-Meta", ""]])"),
              std::string::npos)
        << requests;
    EXPECT_NE(requests.find(R"("target": "/namedObjects/1/other%20dir?type=directory")"),
              std::string::npos);
    EXPECT_NE(
        requests.find(R"({"method": "DELETE", "target": "/namedObjects/1/dir?type=directory")"),
        std::string::npos);
    EXPECT_EQ(countOf(requests, R"(["X-Meta", "mtime=1700000000"])"), 2u);
}

TEST_F(Deletion, FailureRows)
{
    storeObject("file");
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        std::int64_t version = 0;
        expectInvalid([&] { client->_delete("absent"); }, "Unable to delete file", 404);
        expectInvalid([&] { client->_delete("file", nullptr, true); }, "Unable to delete file",
                      409);
        expectInvalid([&] { client->makeDir("file", Kelvane::MetadataMap()); },
                      "Failed to create directory", 409);

        // Only 200 is success; an answer without the version asked for is a failure too.
        fx.standIn.fault(R"({"kind": "status", "status": 201, "method": "PUT"})");
        expectInvalid([&] { client->makeDir("new", Kelvane::MetadataMap()); },
                      "Failed to create directory", 201);
        fx.standIn.fault(R"({"kind": "status", "status": 200, "method": "PUT"})");
        expectInvalid([&] { client->makeDir("new", Kelvane::MetadataMap(), &version); },
                      "Missing X-Versionid header", 200);
        fx.standIn.fault(R"({"kind": "status", "status": 200, "method": "DELETE"})");
        expectInvalid([&] { client->_delete("file", &version); }, "Missing X-Versionid header",
                      200);
        // Without a version asked for, a bare 200 is enough.
        fx.standIn.fault(R"({"kind": "status", "status": 200, "method": "DELETE"})");
        client->_delete("file");
        fx.standIn.fault(
            R"({"kind": "status", "status": 503, "method": "DELETE", "error_code": "1234"})");
        try {
            client->_delete("file");
            ADD_FAILURE() << "a 503 was taken for a deletion";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.request()->response().entity.extension.at("X-Extended-Error-Code"), "1234");
        }
    });
    EXPECT_FALSE(deleted("file"));
}

// A transport failure of a deletion is repeated by the client's retry broker.
TEST_F(Deletion, CutDeletionIsRepeatedByTheRetryBroker)
{
    storeObject("retried");
    Retries retries;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient(retries.callback());
        fx.standIn.fault(R"({"kind": "drop", "method": "DELETE"})");
        client->_delete("retried");
        EXPECT_EQ(client->retryCount(), 0u);
    });
    EXPECT_EQ(retries.asked->load(), 1u);
    EXPECT_TRUE(deleted("retried"));
}

class ResumePoints : public Deletion
{
protected:
    // An upload URI that holds part of a cut upload; held receives the bytes it holds.
    Ostrel::URI cutUpload(std::uint64_t &held)
    {
        std::string disk = baselineContainer(randomBytes(1000000, 40));
        ProgressLog progress;
        fx.run([&] {
            VandrilClient::ptr client = fx.newClient();
            fx.standIn.fault(
                R"({"kind": "drop", "after": 250000, "match": "/uploads/", "method": "PUT"})");
            std::int64_t version;
            std::string id;
            EXPECT_ANY_THROW(client->putPatchFormat("cut", streamOf(disk), 1000000, true,
                                                    Kelvane::MetadataMap(), std::string(),
                                                    Ostrel::URI(), &version, &id, &progress));
        });
        held = std::stoull(jsonValue(fx.standIn.control("GET", "uploads").second, "held"));
        fx.takeRequests();
        return progress.lastUri;
    }
};

TEST_F(ResumePoints, StatusOfUploadUris)
{
    std::uint64_t held = 0;
    Ostrel::URI uri = cutUpload(held);
    ASSERT_GT(held, 0u);
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        Ostrel::URI copy = uri;
        EXPECT_EQ(client->status(copy), held);
        EXPECT_EQ(copy, uri);
        Ostrel::URI unknown(fx.standIn.uri() + "/uploads/00000000000000000000");
        EXPECT_EQ(client->status(unknown), ~0ull);
        fx.standIn.fault(R"({"kind": "status", "status": 500, "method": "HEAD"})");
        EXPECT_EQ(client->status(copy), ~0ull);
        fx.standIn.fault(R"({"kind": "status", "status": 503, "method": "HEAD"})");
        expectInvalid([&] { client->status(copy); }, "Unable to resume transfer", 503);
    });
    std::string requests = fx.takeRequests();
    EXPECT_EQ(countOf(requests, "\"method\": \"HEAD\""), 4u) << requests;
    EXPECT_EQ(countOf(requests, "\"headers\": [[\"Host\", \"127.0.0.1:" +
                                    std::to_string(fx.standIn.port()) + "\"]]}"),
              4u)
        << requests;
}

// A permanent move followed during the check is kept in the caller's upload URI.
TEST_F(ResumePoints, StatusFollowsAMovedHost)
{
    std::uint64_t held = 0;
    Ostrel::URI uri = cutUpload(held);
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        fx.standIn.fault(R"({"kind": "move", "method": "HEAD", "to": "alt"})");
        EXPECT_EQ(client->status(uri), held);
        EXPECT_EQ(uri.authority.port, fx.standIn.altPort());
        EXPECT_EQ(uri.path.toString().compare(0, 9, "/uploads/"), 0);
    });
}

TEST_F(ResumePoints, ResumePointAgainstTheLocalSize)
{
    std::uint64_t held = 0;
    Ostrel::URI uri = cutUpload(held);
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        EXPECT_EQ(client->findBaselineResumePoint(uri, held + 1), held);
        // Holding the whole local content or more: no range of it continues the upload, so it
        // starts over.
        EXPECT_EQ(client->findBaselineResumePoint(uri, held), ~0ull);
        EXPECT_EQ(client->findBaselineResumePoint(uri, held - 1), ~0ull);
        Ostrel::URI unknown(fx.standIn.uri() + "/uploads/00000000000000000000");
        EXPECT_EQ(client->findBaselineResumePoint(unknown, 10), ~0ull);
    });
}

// What the engine's chain adds to every request: a bearer token and, for the account service,
// the key header. Neither may reach a log line, whatever the client does and however it fails.
class AddSecrets : public Ostrel::HTTP::RequestBrokerFilter
{
public:
    AddSecrets(Ostrel::HTTP::RequestBroker::ptr parent, bool withKey)
        : RequestBrokerFilter(parent), m_withKey(withKey)
    {}
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request(Ostrel::HTTP::Request &head, bool force,
                                                           BodyCallback body) override
    {
        head.request.authorization.scheme = "Bearer";
        head.request.authorization.base64 = "c2VjcmV0LWJlYXJlci10b2tlbg";
        if (m_withKey)
            head.entity.extension["X-Encryption-Key"] = "c2VjcmV0LWVuY3J5cHRpb24ta2V5";
        return parent()->request(head, force, body);
    }

private:
    bool m_withKey;
};

bool anyLineHolds(const AllLogs &logs, const std::string &secret)
{
    for (const std::string &line : logs.lines())
        if (line.find(secret) != std::string::npos) {
            ADD_FAILURE() << "logged: " << line;
            return true;
        }
    return false;
}

TEST_F(Deletion, SecretsNeverReachALogLine)
{
    AllLogs logs;
    std::string content = randomBytes(400000, 41);
    std::string disk = baselineContainer(content);
    Retries retries(3);
    fx.run([&] {
        VandrilClient::ptr client(
            new VandrilClient(Ostrel::HTTP::RequestBroker::ptr(new AddSecrets(fx.chain, false)),
                              Ostrel::URI(fx.standIn.uri()), 1, retries.callback()));
        fx.standIn.fault(
            R"({"kind": "drop", "after": 100000, "match": "/uploads/", "method": "PUT"})");
        fx.standIn.fault(
            R"({"kind": "status", "status": 503, "match": "/uploads/", "method": "PUT"})");
        std::int64_t version;
        std::string id;
        client->putPatchFormat("secret", streamOf(disk), content.size(), true,
                               Kelvane::MetadataMap(), std::string(), Ostrel::URI(), &version, &id,
                               nullptr);
        std::string credential = jsonValue(fx.describe("secret"), "credential");
        ASSERT_FALSE(credential.empty());
        EXPECT_EQ(readAll(*client->openObject(id, credential, "x-pallox")).empty(), false);
        EXPECT_ANY_THROW(readAll(*client->openObject(id, "wrong-credential-text", "")));
        EXPECT_ANY_THROW(client->_delete("absent"));
        client->_delete("secret");
    });
    EXPECT_EQ(fx.standIn.refused(), "[]");

    // The key header is no header of the storage service: the stand-in refuses the request, and
    // the failure is logged without the key.
    fx.run([&] {
        VandrilClient::ptr client(
            new VandrilClient(Ostrel::HTTP::RequestBroker::ptr(new AddSecrets(fx.chain, true)),
                              Ostrel::URI(fx.standIn.uri()), 1));
        EXPECT_ANY_THROW(client->makeDir("keyed", Kelvane::MetadataMap()));
    });
    std::string refused = fx.standIn.refused();
    EXPECT_EQ(countOf(refused, "\"reason\""), 1u) << refused;
    EXPECT_NE(refused.find("header X-Encryption-Key is not part of this request"),
              std::string::npos)
        << refused;
    fx.standIn.clearRefused();

    EXPECT_GE(retries.asked->load(), 2u);
    size_t hidden = 0;
    for (const std::string &line : logs.lines())
        hidden += line.find("<hidden>") != std::string::npos;
    EXPECT_GT(hidden, 5u) << "the request heads with their secrets are logged, hidden";
    EXPECT_FALSE(anyLineHolds(logs, "c2VjcmV0LWJlYXJlci10b2tlbg"));
    EXPECT_FALSE(anyLineHolds(logs, "c2VjcmV0LWVuY3J5cHRpb24ta2V5"));
    EXPECT_FALSE(anyLineHolds(logs, "wrong-credential-text"));
}

}  // namespace
