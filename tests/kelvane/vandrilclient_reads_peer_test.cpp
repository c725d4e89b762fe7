// The storage client's object reads against the stand-in: by path (current and given versions),
// in patch form, by object id with its credential, and the failures the streams raise.
#include <gtest/gtest.h>

#include <string>

#include "container_util.h"
#include "kelvane/metadata.h"
#include "ostrel/exception.h"
#include "ostrel/http/client.h"
#include "ostrel/streams/http.h"
#include "storage_client_util.h"

using namespace kelvanetest;

namespace {

// Exercises object downloads end to end: each test uploads or names an object, opens a stream
// through a client, reads it, then inspects the bytes, the response headers and the request log.
// Opening a stream sends nothing, so errors and response data appear only once reading has begun.
// Reads come in two forms, the stored container and the x-pallox wire container, and the helpers
// convert between them for comparison. The log accumulates until it is taken, so tests that check
// for absent text or exact counts drain it after their uploads.
const char kName[] = "a/b d.txt";

class ObjectReads : public ::testing::Test
{
protected:
    // Runs after each test, so a request the service put on its refused list fails even a test
    // whose own checks passed. The deliberate 403 in ByIdWithItsCredential must not land on that
    // list.
    void TearDown() override { EXPECT_EQ(fx.standIn.refused(), "[]"); }

    // Uploads content as a baseline container under name; returns the version id.
    std::int64_t store(const std::string &name, const std::string &content)
    {
        // The upload fills this through a pointer; if it never does, callers get -1.
        std::int64_t version = -1;
        std::string objectId;
        fx.run([&] {
            Kelvane::VandrilClient::ptr client = fx.newClient();
            std::string disk = baselineContainer(content);
            // The stream carries the container, but the size passed is that of the plain content.
            client->putPatchFormat(name, streamOf(disk), content.size(), true,
                                   Kelvane::MetadataMap(), std::string(), Ostrel::URI(), &version,
                                   &objectId, nullptr);
        });
        return version;
    }

    ClientFixture fx;
};

TEST_F(ObjectReads, ByPathSendsTheEscapedNameAndReadsTheStoredBytes)
{
    std::string content = randomBytes(300000, 1);
    std::string disk = baselineContainer(content);
    store(kName, content);
    // Drops the upload's requests, so the negative searches below see only the read.
    fx.takeRequests();
    fx.run([&] {
        Kelvane::VandrilClient::ptr client = fx.newClient();
        Ostrel::HTTPStream::ptr stream = client->openNamedObject(kName);
        // Without the patch form the body is the container as stored, not the plain content it
        // holds.
        EXPECT_EQ(readAll(*stream), disk);
        EXPECT_TRUE(stream->response().entity.contentEncoding.empty());
        EXPECT_EQ(stream->response().entity.extension.at("X-Objectid").size(), 40u);
    });
    std::string requests = fx.takeRequests();
    // The slash becomes %2F and the space %20, which keeps the whole name in one path segment.
    EXPECT_NE(requests.find("\"target\": \"/namedObjects/1/a%2Fb%20d.txt\""), std::string::npos)
        << requests;
    // With no version given the parameter is left out altogether rather than sent empty.
    EXPECT_EQ(requests.find("versionId"), std::string::npos);
    EXPECT_EQ(requests.find("Accept-Encoding"), std::string::npos) << requests;
}

TEST_F(ObjectReads, GivenVersionAndPatchForm)
{
    // Different seeds and lengths keep the two versions from being mistaken for each other.
    std::string first = randomBytes(5000, 2), second = randomBytes(7000, 3);
    std::int64_t v1 = store("doc", first);
    std::int64_t v2 = store("doc", second);
    // With equal ids the checks by version below would prove nothing, so the test stops here.
    ASSERT_NE(v1, v2);
    fx.takeRequests();
    fx.run([&] {
        Kelvane::VandrilClient::ptr client = fx.newClient();
        // The patch form of an older version is the wire container that rebuilds it.
        Ostrel::HTTPStream::ptr patch = client->openNamedObjectPatch("doc", v1);
        std::string wire = readAll(*patch);
        ASSERT_EQ(patch->response().entity.contentEncoding.size(), 1u);
        EXPECT_EQ(patch->response().entity.contentEncoding[0], "x-pallox");
        // A null base is enough because the container is a baseline and rebuilds the content by
        // itself.
        EXPECT_EQ(rebaseInMemory(wire, nullptr), first);
        EXPECT_EQ(wire, diskToWire(baselineContainer(first)));

        // Leaving out the version selects the newest upload, hence the second content.
        Ostrel::HTTPStream::ptr current = client->openNamedObjectPatch("doc");
        EXPECT_EQ(rebaseInMemory(readAll(*current), nullptr), second);

        Ostrel::HTTPStream::ptr plain = client->openNamedObject("doc", v1);
        EXPECT_EQ(readAll(*plain), baselineContainer(first));
    });
    std::string requests = fx.takeRequests();
    EXPECT_NE(requests.find("/namedObjects/1/doc?versionId=" + std::to_string(v1)),
              std::string::npos)
        << requests;
    // Three streams were read, but only the two patch reads ask for the encoding; the plain one
    // must not add a third match.
    EXPECT_EQ(countOf(requests, "[\"Accept-Encoding\", \"x-pallox\"]"), 2u) << requests;
}

TEST_F(ObjectReads, ByIdWithItsCredential)
{
    std::string content = randomBytes(40000, 4);
    store("by-id", content);
    std::string described = fx.describe("by-id");
    std::string objectId = jsonValue(described, "object_id");
    std::string credential = jsonValue(described, "credential");
    // An empty id would turn the reads below into requests for a different path.
    ASSERT_FALSE(objectId.empty()) << described;
    fx.run([&] {
        Kelvane::VandrilClient::ptr client = fx.newClient();
        // The last argument picks the form: "x-pallox" yields the wire container, an empty string
        // the container as stored.
        Ostrel::HTTPStream::ptr stream = client->openObject(objectId, credential, "x-pallox");
        EXPECT_EQ(rebaseInMemory(readAll(*stream), nullptr), content);
        EXPECT_EQ(stream->response().entity.extension.at("X-Objectid"), objectId);

        Ostrel::HTTPStream::ptr asStored = client->openObject(objectId, credential, "");
        EXPECT_EQ(readAll(*asStored), baselineContainer(content));

        // A wrong (here: empty) credential is sent as it is and refused by the service.
        Ostrel::HTTPStream::ptr denied = client->openObject(objectId, "", "");
        // Only the read sits in the try block, because opening has not contacted the service yet.
        try {
            readAll(*denied);
            ADD_FAILURE() << "a read with a wrong credential succeeded";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.request()->response().status.status, 403);
        }
    });
    std::string requests = fx.takeRequests();
    EXPECT_NE(requests.find("\"target\": \"/objects/1/" + objectId + "\""), std::string::npos);
    // The header has to be present with an empty value; dropping it would be a different request.
    EXPECT_NE(requests.find("[\"X-Vandril-Object-Credential\", \"\"]"), std::string::npos)
        << requests;
}

TEST_F(ObjectReads, NothingIsSentBeforeTheFirstRead)
{
    store("lazy", "content");
    fx.takeRequests();
    fx.run([&] {
        // The three streams are opened and destroyed unread. Version 3 and id "00" need not exist,
        // since nobody asks the service for them.
        Kelvane::VandrilClient::ptr client = fx.newClient();
        Ostrel::HTTPStream::ptr a = client->openNamedObject("lazy");
        Ostrel::HTTPStream::ptr b = client->openNamedObjectPatch("lazy", 3);
        Ostrel::HTTPStream::ptr c = client->openObject("00", "cred", "x-pallox");
    });
    EXPECT_EQ(fx.takeRequests(), "[]");
}

TEST_F(ObjectReads, MissingObjectIsAnError)
{
    fx.run([&] {
        Kelvane::VandrilClient::ptr client = fx.newClient();
        Ostrel::HTTPStream::ptr stream = client->openNamedObject("absent");
        try {
            readAll(*stream);
            ADD_FAILURE() << "a missing object was read";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.request()->response().status.status, 404);
        }
    });
}

// A body the service cuts off is never taken for the whole object: without retries the read
// fails; with them it continues where it broke off and yields the stored bytes.
TEST_F(ObjectReads, CutDownloadIsAnErrorOrResumed)
{
    // The content must be longer than both cut points below, or the faults would not interrupt the
    // body.
    std::string content = randomBytes(2000000, 5);
    std::string disk = baselineContainer(content);
    store("cut", content);
    fx.run([&] {
        Kelvane::VandrilClient::ptr client = fx.newClient();
        fx.standIn.fault(
            R"({"kind": "drop", "side": "response", "after": 700000, "match": "/namedObjects/1/cut"})");
        Ostrel::HTTPStream::ptr stream = client->openNamedObject("cut");
        std::string got;
        bool failed = false;
        // Catches the library's base exception, so the test does not depend on which error a cut
        // raises.
        try {
            got = readAll(*stream);
        } catch (const Ostrel::Exception &) {
            failed = true;
        }
        EXPECT_TRUE(failed) << "a cut body ended as an object of " << got.size() << " bytes";

        Retries retries;
        Kelvane::VandrilClient::ptr retrying = fx.newClient(retries.callback());
        // Two cuts of about 900000 bytes each leave roughly 200000 of the 2000000 for the third
        // response, which completes the object.
        fx.standIn.fault(
            R"({"kind": "drop", "side": "response", "after": 900000, "match": "/namedObjects/1/cut", "count": 2})");
        Ostrel::HTTPStream::ptr resumed = retrying->openNamedObject("cut");
        // Comparing digests keeps a mismatch from printing megabytes of binary data.
        EXPECT_EQ(sha1Hex(readAll(*resumed)), sha1Hex(disk));
        EXPECT_GE(retries.asked->load(), 2u);
        EXPECT_EQ(retrying->retryCount(), 0u) << "a successful read starts the back-off again";
    });
}

// Reads continue one back-off sequence with the client's other requests: the stream counts its
// retries in the client's counter, and a read that gains bytes starts the sequence again.
TEST_F(ObjectReads, BodyRetriesUseTheClientsCounter)
{
    std::string content = randomBytes(1500000, 6);
    store("shared", content);
    fx.run([&] {
        // The callback is built before the client exists, so it reaches the client through this
        // pointer, which must be set before the first read.
        Kelvane::VandrilClient *raw = nullptr;
        std::vector<std::pair<size_t, unsigned long long>> seen;
        Kelvane::VandrilClient::ptr client = fx.newClient([&](size_t number) {
            seen.push_back(std::make_pair(number, raw->retryCount()));
            // Allows ten retries and then refuses, so a read that makes no progress ends instead
            // of looping.
            return seen.size() <= 10;
        });
        raw = client.get();
        // Cuts near 400000, 800000 and 1200000 bytes leave about 300000 for the fourth response.
        fx.standIn.fault(
            R"({"kind": "drop", "side": "response", "after": 400000, "match": "/namedObjects/1/shared", "count": 3})");
        Ostrel::HTTPStream::ptr stream = client->openNamedObject("shared");
        EXPECT_EQ(readAll(*stream).size(), baselineContainer(content).size());
        ASSERT_EQ(seen.size(), 3u);
        for (const auto &asked : seen) {
            // Without the restart after progress the numbers would run 1, 2, 3.
            EXPECT_EQ(asked.first, 1u) << "bytes were gained before each cut";
            EXPECT_EQ(asked.second, asked.first) << "the client's counter is the stream's";
        }
        EXPECT_EQ(client->retryCount(), 0u);
    });
}

}  // namespace
