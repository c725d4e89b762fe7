// The storage client's uploads against the stand-in: patch containers written by the disk writer
// and plain content, whole or through upload URIs, resumed after cuts, with their progress and the
// failures of each step.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>

#include "container_util.h"
#include "kelvane/metadata.h"
#include "kelvane/vandrilclient_settings.h"
#include "ostrel/exception.h"
#include "ostrel/http/client.h"
#include "ostrel/streams/http.h"
#include "ostrel/streams/memory.h"
#include "storage_client_util.h"

using namespace kelvanetest;
using Kelvane::VandrilClient;

namespace {

// Turns two hex digits at a time into one byte, so the 40-digit object id the client reports
// becomes the 20 raw bytes that `putPatchFormat` takes as the previous object. "01fe" gives the
// bytes 0x01 and 0xfe. An empty text gives an empty result, and a pair that does not begin with a
// number makes `std::stoi` throw.
std::string unhexText(const std::string &hex)
{
    std::string out;
    // Writing the bound as `i + 1 < size` keeps an empty text from wrapping below zero and leaves
    // out a last digit that has no partner.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

// Sets the whole-upload limit for one test.
class WholeUploadLimit
{
public:
    // The value in force is read in the initialiser list, before the body overwrites it. The
    // setting is shared by the whole process, so the new limit also holds for clients made while
    // this object lives.
    explicit WholeUploadLimit(std::uint64_t limit)
        : m_saved(Kelvane::ClientSettings::maxNonResumableSize()->value())
    {
        Kelvane::ClientSettings::maxNonResumableSize()->setValue(limit);
    }
    // Restoring in the destructor also covers a test body left early by an exception or a failed
    // ASSERT. Otherwise the small limit would leak into later tests and change which way their
    // uploads go.
    ~WholeUploadLimit() { Kelvane::ClientSettings::maxNonResumableSize()->setValue(m_saved); }

private:
    std::uint64_t m_saved;
};

// A memory stream that claims more bytes than it holds.
class ShortStream : public Ostrel::MemoryStream
{
public:
    // `b` holds the bytes that can really be read, `claimed` is what `size()` reports. Reading is
    // inherited unchanged, so a sender that plans its body by the size runs out of data.
    ShortStream(const Ostrel::Buffer &b, std::int64_t claimed) : MemoryStream(b), m_claimed(claimed)
    {}
    std::int64_t size() override { return m_claimed; }

private:
    std::int64_t m_claimed;
};

// What an upload hands back through its output pointers. The defaults stay in place when the
// client writes nothing, so a test can tell an answer from silence.
struct Outcome
{
    // -1 is no id the service gives: tests compare against it, or against 0, to see that a version
    // id arrived.
    std::int64_t versionId = -1;
    std::string objectId;
};

class Uploads : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(fx.standIn.refused(), "[]"); }

    // Makes a new stream over `disk` for each call, so one container text can be uploaded
    // repeatedly. It asks for both ids every time, which means an answer lacking them ends in an
    // exception here. `finalSize` is the size of the content once unpacked, not of the container.
    // Exceptions of the client pass through to the test.
    Outcome putContainer(VandrilClient &client, const std::string &name, const std::string &disk,
                         std::uint64_t finalSize, bool baseline,
                         const Kelvane::MetadataMap &meta = Kelvane::MetadataMap(),
                         const std::string &previous = std::string(),
                         const Ostrel::URI &resume = Ostrel::URI(),
                         VandrilClient::ProgressNotify *progress = nullptr)
    {
        Outcome o;
        client.putPatchFormat(name, streamOf(disk), finalSize, baseline, meta, previous, resume,
                              &o.versionId, &o.objectId, progress);
        return o;
    }

    // A container upload whose PUT the stand-in cuts after `after` bytes, with no retries: it
    // fails and leaves its upload URI, which is returned (undefined when none was left).
    Ostrel::URI cutUpload(const std::string &name, const std::string &disk,
                          std::uint64_t finalSize, std::uint64_t after)
    {
        // Lives outside the client so that the upload URI reported during the failed call can
        // still be read once the client is gone.
        ProgressLog cut;
        fx.run([&] {
            VandrilClient::ptr client = fx.newClient();
            // The fault has to be set before the upload starts. It matches PUTs under /uploads/,
            // so the earlier request that obtains the upload URI goes through and there is a URI
            // to return.
            fx.standIn.fault(R"({"kind": "drop", "after": )" + std::to_string(after) +
                             R"(, "match": "/uploads/", "method": "PUT"})");
            EXPECT_ANY_THROW(putContainer(*client, name, disk, finalSize, true,
                                          Kelvane::MetadataMap(), std::string(), Ostrel::URI(),
                                          &cut));
        });
        return cut.lastUri;
    }

    // The SHA-1 of the current stored body of an object.
    std::string storedSha1(const std::string &name)
    {
        // The description can mention the hash more than once, and the last mention is taken. With
        // no stored body the result is empty, so a comparison with a real hash fails instead of
        // the lookup throwing.
        std::string d = fx.describe(name);
        size_t last = d.rfind("\"stored_sha1\"");
        return last == std::string::npos ? std::string() : jsonValue(d, "stored_sha1", last);
    }

    ClientFixture fx;
};

TEST_F(Uploads, SmallBaselineGoesInOnePut)
{
    std::string content = randomBytes(100000, 10);
    std::string disk = baselineContainer(content);
    ProgressLog progress;
    // One value is text and the other an integer, to cover both kinds in X-Meta. The header
    // expected below has `patchcount` first although it is given second here.
    Kelvane::MetadataMap meta{{"plaintexthash", "abc"}, {"patchcount", std::uint64_t(0)}};
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        Outcome o = putContainer(*client, "dir/small", disk, content.size(), true, meta,
                                 std::string(), Ostrel::URI(), &progress);
        EXPECT_GT(o.versionId, 0);
        // An object id is 20 bytes written as 40 hex digits.
        EXPECT_EQ(o.objectId.size(), 40u);
    });
    EXPECT_EQ(storedSha1("dir/small"), sha1Hex(disk));
    // The whole list is compared, so the order counts as much as the presence of each call. There
    // is no "setResumeUri" between "begin" and "start 0", because a whole upload has no upload URI
    // to save.
    EXPECT_EQ(progress.calls,
              (std::vector<std::string>{"begin " + std::to_string(disk.size()), "start 0",
                                        "finished", "responseReceived 201"}));
    EXPECT_EQ(progress.sent, disk.size());
    std::string requests = fx.takeRequests();
    EXPECT_EQ(countOf(requests, "\"method\": \"PUT\""), 1u) << requests;
    // The slash in the object name has to arrive as %2F, or the name would be split into two path
    // segments.
    EXPECT_NE(requests.find("\"target\": \"/namedObjects/1/dir%2Fsmall?type=baseline\""),
              std::string::npos);
    EXPECT_NE(requests.find("[\"X-Final-File-Size\", \"100000\"]"), std::string::npos);
    EXPECT_NE(requests.find("[\"X-Meta\", \"patchcount=0, plaintexthash=abc\"]"), std::string::npos)
        << requests;
    // The metadata holds no `filehash`, so the client has no id to announce, and the 40 digits
    // checked above come from the answer.
    EXPECT_EQ(requests.find("X-Objectid"), std::string::npos);
}

// A patch names the version it patches and never the content hash; a baseline with the hash
// sends it as the object id, and never in the metadata.
TEST_F(Uploads, PatchNamesItsPreviousObjectAndBaselineItsHash)
{
    std::string first = randomBytes(50000, 11);
    std::string second = first + randomBytes(2000, 12);
    // Nineteen bytes of 01 and a last byte fe. The high last byte matters: as a signed char it is
    // -2, and formatting it without a cast to unsigned would print fffffffe instead of fe.
    std::string hash(20, '\x01');
    hash[19] = '\xfe';
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        Outcome base = putContainer(*client, "p", baselineContainer(first), first.size(), true,
                                    Kelvane::MetadataMap{{"filehash", hash}});
        EXPECT_EQ(base.objectId, "01010101010101010101010101010101010101fe");
        std::string patch = patchContainer(first, second);
        // The second content is the first with 2000 bytes appended. A patch far below the 50000
        // shared bytes shows that they are not carried again.
        EXPECT_LT(patch.size(), 10000u);
        // The same `filehash` is passed on purpose with the patch, to see that it is dropped
        // there. The id of the baseline goes in as 20 raw bytes and must come out as the 40 hex
        // digits of X-Previous-Objectid.
        Outcome next =
            putContainer(*client, "p", patch, second.size(), false,
                         Kelvane::MetadataMap{{"filehash", hash}}, unhexText(base.objectId));
        EXPECT_GT(next.versionId, base.versionId);
        Ostrel::HTTPStream::ptr back = client->openNamedObject("p", next.versionId);
        // The object comes back in its disk form, so it is turned into the wire form first and
        // then applied to the first content. Equality with `second` proves the stored patch is
        // usable, not merely accepted.
        EXPECT_EQ(rebaseInMemory(diskToWire(readAll(*back)), &first), second);
    });
    std::string requests = fx.takeRequests();
    EXPECT_NE(requests.find("?type=patch"), std::string::npos);
    // The count runs over both uploads, so one hit means that the baseline sent the id and the
    // patch did not.
    EXPECT_EQ(countOf(requests, "[\"X-Objectid\", \"01010101010101010101010101010101010101fe\"]"),
              1u)
        << requests;
    EXPECT_NE(
        requests.find("[\"X-Previous-Objectid\", \"01010101010101010101010101010101010101fe\"]"),
        std::string::npos);
    EXPECT_EQ(requests.find("filehash"), std::string::npos);

    // A hash shorter than a whole content hash names no object: the upload goes without one.
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        // Nineteen bytes, one short of the 20 that make a whole hash.
        putContainer(*client, "short-hash", baselineContainer(first), first.size(), true,
                     Kelvane::MetadataMap{{"filehash", std::string(19, '\x07')}});
    });
    requests = fx.takeRequests();
    EXPECT_EQ(requests.find("X-Objectid"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("filehash"), std::string::npos);
}

// The limit of a whole upload is inclusive: a container of exactly that size goes in one PUT, one
// byte more through an upload URI.
TEST_F(Uploads, WholeUploadLimitIsInclusive)
{
    std::string content = randomBytes(30000, 13);
    std::string disk = baselineContainer(content);
    // The container stays the same and the limit moves: first equal to its size, then one below
    // it, which makes the container one byte too large. The casts give both list elements the same
    // type, which the braced list needs.
    for (std::uint64_t limit : {(std::uint64_t)disk.size(), (std::uint64_t)disk.size() - 1}) {
        // Scoped to one pass of the loop, so the saved limit is back before the next pass reads
        // and replaces it.
        WholeUploadLimit set(limit);
        fx.run([&] {
            VandrilClient::ptr client = fx.newClient();
            putContainer(*client, "edge", disk, content.size(), true);
        });
        // Taking the requests also empties the record. The second pass therefore counts its own
        // requests, and a count of 0 is not spoilt by those of the first.
        std::string requests = fx.takeRequests();
        bool whole = limit == disk.size();
        // The two counts exclude each other: the type query appears on the whole PUT, while the
        // other way shows one request to an upload URI and no such query.
        EXPECT_EQ(countOf(requests, "?type=baseline"), whole ? 1u : 0u) << requests;
        EXPECT_EQ(countOf(requests, "\"target\": \"/uploads/"), whole ? 0u : 1u) << requests;
        EXPECT_EQ(storedSha1("edge"), sha1Hex(disk));
    }
}

// With the limit left at its usual value a container of this size goes through an upload URI: one
// request obtains the URI, a second carries the body.
TEST_F(Uploads, ResumableBaselineReportsProgressAndUploadUri)
{
    std::string content = randomBytes(1000000, 14);
    std::string disk = baselineContainer(content);
    ProgressLog progress;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        Outcome o = putContainer(*client, "big", disk, content.size(), true, Kelvane::MetadataMap(),
                                 std::string(), Ostrel::URI(), &progress);
        EXPECT_EQ(o.objectId.size(), 40u);
    });
    EXPECT_EQ(storedSha1("big"), sha1Hex(disk));
    // "setResumeUri" comes before "start 0", so the caller can save the URI before the first byte
    // is sent and still has it if the body is cut.
    EXPECT_EQ(progress.calls,
              (std::vector<std::string>{"begin " + std::to_string(disk.size()), "setResumeUri",
                                        "start 0", "finished", "responseReceived 201"}));
    EXPECT_EQ(progress.sent, disk.size());
    // At least one report for each full 64 KiB: a container of 1000100 bytes would need 15 or
    // more.
    EXPECT_GE(progress.reports, disk.size() / 65536);
    EXPECT_EQ(progress.lastUri.path.toString().compare(0, 9, "/uploads/"), 0);
    std::string requests = fx.takeRequests();
    EXPECT_NE(requests.find("[\"X-Eventual-Content-Encoding\", \"x-pallox\"]"), std::string::npos);
    EXPECT_NE(requests.find("[\"X-Eventual-Content-Length\", \"" + std::to_string(disk.size())),
              std::string::npos)
        << requests;
    // A body that starts at 0 carries no range; the header belongs to continued uploads.
    EXPECT_EQ(requests.find("Content-Range"), std::string::npos);
}

// Both uploads carry the same content hash but go to different names. The second is settled by the
// answer to its first request, so no body follows.
TEST_F(Uploads, ContentTheServiceHoldsIsNotSentAgain)
{
    std::string content = randomBytes(600000, 15);
    std::string disk = baselineContainer(content);
    Kelvane::MetadataMap meta{{"filehash", std::string(20, '\x42')}};
    ProgressLog progress;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        Outcome first = putContainer(*client, "one", disk, content.size(), true, meta);
        // Discards the requests of the first upload, so that the count at the end covers the
        // second alone.
        fx.takeRequests();
        Outcome second = putContainer(*client, "two", disk, content.size(), true, meta,
                                      std::string(), Ostrel::URI(), &progress);
        EXPECT_EQ(second.objectId, first.objectId);
        EXPECT_NE(second.versionId, -1);
    });
    // "responseReceived 201" stands before "start 0" here, the reverse of an upload with a body,
    // because the answer comes at the request for an upload URI. "finished" still follows, so a
    // progress display reaches its end.
    EXPECT_EQ(progress.calls,
              (std::vector<std::string>{"begin " + std::to_string(disk.size()),
                                        "responseReceived 201", "start 0", "finished"}));
    std::string requests = fx.takeRequests();
    EXPECT_EQ(countOf(requests, "\"method\""), 1u) << requests;
}

// An upload cut off with no retries leaves its URI; a later call continues from what the service
// holds: one HEAD, then the rest with a Content-Range.
TEST_F(Uploads, SavedUploadUriContinuesWhereTheServiceStopped)
{
    std::string content = randomBytes(800000, 16);
    std::string disk = baselineContainer(content);
    const Ostrel::URI saved = cutUpload("resumed", disk, content.size(), 300000);
    ASSERT_TRUE(saved.isDefined());
    std::string uploads = fx.standIn.control("GET", "uploads").second;
    std::string held = jsonValue(uploads, "held");
    ASSERT_FALSE(held.empty()) << uploads;
    std::uint64_t offset = std::stoull(held);
    EXPECT_GT(offset, 0u);
    EXPECT_LE(offset, 300000u);
    // Clears the requests of the cut upload, which would otherwise add a second PUT to the counts
    // below.
    fx.takeRequests();

    ProgressLog resumed;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        putContainer(*client, "resumed", disk, content.size(), true, Kelvane::MetadataMap(),
                     std::string(), saved, &resumed);
    });
    EXPECT_EQ(storedSha1("resumed"), sha1Hex(disk));
    // The call after "begin" is already "start": the URI came from the caller, so it is not
    // reported again.
    EXPECT_EQ(resumed.calls[1], "start " + held);
    // The progress counts what this call sends, not what earlier calls delivered.
    EXPECT_EQ(resumed.sent, disk.size() - offset);
    std::string requests = fx.takeRequests();
    EXPECT_EQ(countOf(requests, "\"method\": \"HEAD\""), 1u);
    EXPECT_EQ(countOf(requests, "\"method\": \"PUT\""), 1u) << requests;
    // The end of the range is the index of the last byte, hence the minus one. With 300000 bytes
    // held of an 800500-byte container it reads "bytes 300000-800499/800500", and the
    // Content-Length is 500500.
    EXPECT_NE(requests.find("[\"Content-Range\", \"bytes " + held + "-" +
                            std::to_string(disk.size() - 1) + "/" + std::to_string(disk.size()) +
                            "\"]"),
              std::string::npos)
        << requests;
    EXPECT_NE(
        requests.find("[\"Content-Length\", \"" + std::to_string(disk.size() - offset) + "\"]"),
        std::string::npos);
}

TEST_F(Uploads, UnknownSavedUploadUriStartsANewUpload)
{
    std::string content = randomBytes(400000, 17);
    std::string disk = baselineContainer(content);
    ProgressLog progress;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        putContainer(*client, "fresh", disk, content.size(), true, Kelvane::MetadataMap(),
                     std::string(), Ostrel::URI(fx.standIn.uri() + "/uploads/0123456789abcdef"),
                     &progress);
    });
    EXPECT_EQ(storedSha1("fresh"), sha1Hex(disk));
    std::string requests = fx.takeRequests();
    EXPECT_EQ(countOf(requests, "\"method\": \"HEAD\""), 1u);
    EXPECT_EQ(countOf(requests, "[\"X-Eventual-Content-Encoding\""), 1u);
    EXPECT_EQ(requests.find("Content-Range"), std::string::npos) << requests;
}

// An upload URI holding as much as the local content or more cannot be continued with any range of
// it: the upload starts over at a new upload URI instead of failing.
TEST_F(Uploads, UploadUriHoldingMoreThanTheContentStartsOver)
{
    // The abandoned upload has to be larger than the new container: cut after 1500000 bytes, it
    // should hold more than the roughly 500000 the second one has.
    std::string other = baselineContainer(randomBytes(2000000, 18));
    std::string content = randomBytes(500000, 19);
    std::string disk = baselineContainer(content);
    const Ostrel::URI saved = cutUpload("grown", other, 2000000, 1500000);
    ASSERT_TRUE(saved.isDefined());
    std::string held = jsonValue(fx.standIn.control("GET", "uploads").second, "held");
    ASSERT_FALSE(held.empty());
    ASSERT_GE(std::stoull(held), disk.size());
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        std::uint64_t point = ~0ull;
        Ostrel::URI uri = saved;
        // The largest 64-bit value means that there is no point to resume from. Zero could not
        // serve as the mark, being a valid offset.
        point = client->findBaselineResumePoint(uri, disk.size());
        EXPECT_EQ(point, ~0ull);
        putContainer(*client, "grown", disk, content.size(), true, Kelvane::MetadataMap(),
                     std::string(), saved);
    });
    // The abandoned upload had the same object name, so a match with `disk` also shows that none
    // of its bytes ended up in the object.
    EXPECT_EQ(storedSha1("grown"), sha1Hex(disk));
}

// 503 from the upload URI with a delay callback that agrees: the exchange is aborted, the counter
// grows, and the next attempt asks the same upload URI how much it holds.
TEST_F(Uploads, ServiceTroubleOnTheUploadIsRetriedAtTheSameUri)
{
    std::string disk = baselineContainer(randomBytes(700000, 20));
    Retries retries;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient(retries.callback());
        fx.standIn.fault(
            R"({"kind": "status", "status": 503, "match": "/uploads/", "method": "PUT"})");
        putContainer(*client, "busy", disk, 700000, true);
        // The count is back at zero after a success, so an earlier failure does not use up the
        // allowance of a later upload by the same client.
        EXPECT_EQ(client->retryCount(), 0u);
    });
    EXPECT_EQ(retries.asked->load(), 1u);
    // Retries are numbered from 1: the callback hears 1 before the first repetition.
    EXPECT_EQ(retries.lastNumber->load(), 1u);
    EXPECT_EQ(storedSha1("busy"), sha1Hex(disk));
    std::string requests = fx.takeRequests();
    // The order is read from positions in the text. The second PUT is searched one character past
    // the first, so the first is not found again. If the HEAD were missing its position would be
    // `npos`, and nothing can be greater than that, so the check would fail.
    size_t put1 = requests.find("\"method\": \"PUT\", \"target\": \"/uploads/");
    size_t head = requests.find("\"method\": \"HEAD\", \"target\": \"/uploads/");
    size_t put2 = requests.find("\"method\": \"PUT\", \"target\": \"/uploads/", put1 + 1);
    EXPECT_TRUE(put1 < head && head < put2) << requests;
    EXPECT_EQ(countOf(requests, "[\"X-Eventual-Content-Encoding\""), 1u);
}

// Each failure of an upload's steps, with the answer the caller gets and whether the upload rules
// ask for a retry.
TEST_F(Uploads, FailureRows)
{
    // The sizes pick the way: the small container goes in one PUT, the large one needs an upload
    // URI. Rows with faults on /uploads/ therefore use the large one.
    std::string small = baselineContainer(randomBytes(1000, 21));
    std::string large = baselineContainer(randomBytes(400000, 22));
    struct Case
    {
        const char *what;
        const char *fault;
        const std::string *disk;
        bool withDelay;
        int status;  // of the InvalidResponseException; 0: another failure
        size_t asked;  // questions to the delay callback
    } cases[] = {
        {"whole upload answered 500 is not retried here",
         R"({"kind": "status", "status": 500, "match": "/namedObjects/", "method": "PUT"})", &small,
         true, 500, 0},
        {"whole upload refused", R"({"kind": "status", "status": 403, "method": "PUT"})", &small,
         true, 403, 0},
        {"upload-URI request answered 503 without delay callback",
         R"({"kind": "status", "status": 503, "match": "/namedObjects/", "method": "PUT"})", &large,
         false, 503, 0},
        {"upload answered 500 without delay callback",
         R"({"kind": "status", "status": 500, "match": "/uploads/", "method": "PUT"})", &large,
         false, 500, 0},
        {"upload answered 409 is not retried",
         R"({"kind": "status", "status": 409, "match": "/uploads/", "method": "PUT", "count": 5})",
         &large, true, 409, 0},
        {"upload answered 503 more often than the delay callback allows",
         R"({"kind": "status", "status": 503, "match": "/uploads/", "method": "PUT", "count": 50})",
         &large, true, 503, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fault with a count can outlast its row. The 409 row sets five and uses one, because
        // that answer is not retried; the rest would hit the next row.
        fx.standIn.control("DELETE", "fault");
        fx.standIn.fault(c.fault);
        // The callback agrees three times and refuses the fourth question, which is why the last
        // row expects 4.
        Retries retries(3);
        fx.run([&] {
            // A default-constructed callback is an empty one: the client has nobody to ask, so the
            // first failure is final.
            VandrilClient::ptr client =
                fx.newClient(c.withDelay ? retries.callback() : VandrilClient::DelayCallback());
            try {
                putContainer(*client, "fails", *c.disk, 1000, true);
                // Without this line an upload that wrongly succeeds would skip the catch block,
                // and the row would pass unnoticed.
                ADD_FAILURE() << "the upload succeeded";
            } catch (const Ostrel::HTTP::InvalidResponseException &e) {
                EXPECT_EQ(e.message(), "Unable to PUT file");
                // The exception keeps the request, so the caller can still read the status behind
                // a message that is the same for all rows.
                EXPECT_EQ(e.request()->response().status.status, c.status);
            }
        });
        EXPECT_EQ(retries.asked->load(), c.asked);
    }
    // The last row uses four of its fifty faults, so the remainder is removed here.
    fx.standIn.control("DELETE", "fault");
}

// Answers that lack the ids the caller asked for are failures, whether the content went whole or
// the service took it at the upload-URI request.
TEST_F(Uploads, AnswersWithoutIds)
{
    std::string small = baselineContainer(randomBytes(1000, 31));
    std::string large = baselineContainer(randomBytes(400000, 32));
    // One client makes all three uploads, so a failure must leave it able to start the next.
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        // The small container meets the bare 201 as the answer to its whole PUT, the large one at
        // the request for an upload URI. Both have to end with the same message.
        for (const std::string *disk : {&small, &large}) {
            fx.standIn.fault(
                R"({"kind": "status", "status": 201, "match": "/namedObjects/", "method": "PUT"})");
            try {
                putContainer(*client, "ids", *disk, 1000, true);
                ADD_FAILURE() << "an answer without ids was taken";
            } catch (const Ostrel::HTTP::InvalidResponseException &e) {
                EXPECT_EQ(e.message(), "Missing X-Versionid header");
            }
        }
        // Without outputs asked for, a bare 200 is the end of an upload.
        fx.standIn.fault(R"({"kind": "status", "status": 200, "method": "PUT"})");
        client->putPatchFormat("ids", streamOf(small), 1000, true, Kelvane::MetadataMap(),
                               std::string(), Ostrel::URI(), nullptr, nullptr, nullptr);
    });
}

// An upload URI that the service forgot (404 to the upload, or 500 to the resume check) leads to
// a new upload URI and the whole body from 0.
TEST_F(Uploads, ForgottenUploadUriStartsOver)
{
    std::string disk = baselineContainer(randomBytes(600000, 33));
    ProgressLog progress;
    Retries retries;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient(retries.callback());
        fx.standIn.fault(
            R"({"kind": "status", "status": 404, "match": "/uploads/", "method": "PUT"})");
        putContainer(*client, "forgot", disk, 600000, true, Kelvane::MetadataMap(), std::string(),
                     Ostrel::URI(), &progress);
    });
    EXPECT_EQ(storedSha1("forgot"), sha1Hex(disk));
    // The callback would have agreed but is not asked: starting over at a new URI does not count
    // as a retry.
    EXPECT_EQ(retries.asked->load(), 0u);
    EXPECT_EQ(countOf(fx.takeRequests(), "[\"X-Eventual-Content-Encoding\""), 2u);
    // The second report replaces the first, so `lastUri` ends at the upload that is alive and not
    // at the forgotten one.
    EXPECT_EQ(std::count(progress.calls.begin(), progress.calls.end(), "setResumeUri"), 2);

    ProgressLog cut;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        fx.standIn.fault(
            R"({"kind": "drop", "after": 100000, "match": "/uploads/", "method": "PUT"})");
        EXPECT_ANY_THROW(putContainer(*client, "forgot", disk, 600000, true, Kelvane::MetadataMap(),
                                      std::string(), Ostrel::URI(), &cut));
        fx.standIn.fault(R"({"kind": "status", "status": 500, "method": "HEAD"})");
        putContainer(*client, "forgot", disk, 600000, true, Kelvane::MetadataMap(), std::string(),
                     cut.lastUri);
    });
    std::string requests = fx.takeRequests();
    // One request belongs to the upload that was cut, the other to the one that replaced it after
    // the HEAD was answered 500.
    EXPECT_EQ(countOf(requests, "[\"X-Eventual-Content-Encoding\""), 2u) << requests;
    EXPECT_EQ(requests.find("Content-Range"), std::string::npos);
}

// A host that cannot be reached is the retry broker's business; the upload rules do not repeat
// a failure to connect on their own.
TEST_F(Uploads, UnreachableServiceIsNotRetriedByTheUploadRules)
{
    // A bound socket that does not listen: connects to its port are refused while it lives.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the structure leaves the port at 0, which makes `bind` choose a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // `bind` does not write the chosen port back, so it is read from the socket. `length` goes in
    // as the size of the buffer and comes out as the size used.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length), 0);
    int deadPort = ntohs(a.sin_port);
    // Two agreements and then a refusal, so three questions in total. Had the upload rules
    // repeated the failure as well, the count would be higher.
    Retries retries(2);
    std::string disk = baselineContainer(randomBytes(400000, 34));
    fx.run([&] {
        VandrilClient::ptr client =
            fx.newClient(retries.callback(), "http://127.0.0.1:" + std::to_string(deadPort));
        // The failure to connect reaches the caller as a socket exception. The socket is closed
        // after this, as closing it earlier would let another process take the port.
        EXPECT_THROW(putContainer(*client, "nowhere", disk, 400000, true), Ostrel::SocketException);
    });
    ::close(fd);
    EXPECT_EQ(retries.asked->load(), 3u) << "two retries of the retry broker and its last question";
}

// A HEAD on the upload URI that answers neither 200, 404 nor 500 ends the upload, unless it is 503
// and the delay callback agrees.
TEST_F(Uploads, ResumeCheckFailures)
{
    std::string content = randomBytes(500000, 23);
    std::string disk = baselineContainer(content);
    // One saved URI serves both halves. The first attempt ends at its HEAD and sends no body, so
    // the second still finds the upload to continue.
    const Ostrel::URI saved = cutUpload("head", disk, content.size(), 100000);
    ASSERT_TRUE(saved.isDefined());
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        fx.standIn.fault(R"({"kind": "status", "status": 403, "method": "HEAD"})");
        try {
            putContainer(*client, "head", disk, content.size(), true, Kelvane::MetadataMap(),
                         std::string(), saved);
            ADD_FAILURE() << "a refused resume check went on";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.message(), "Unable to resume transfer");
        }
    });
    Retries retries;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient(retries.callback());
        // The fault is spent on the first HEAD, and after the callback agrees the check is
        // repeated and the upload goes on.
        fx.standIn.fault(R"({"kind": "status", "status": 503, "method": "HEAD"})");
        putContainer(*client, "head", disk, content.size(), true, Kelvane::MetadataMap(),
                     std::string(), saved);
    });
    EXPECT_GE(retries.asked->load(), 1u);
    EXPECT_EQ(storedSha1("head"), sha1Hex(disk));
}

// The local content is at fault here, not the service, so repeating the request could not help.
TEST_F(Uploads, StreamEndingEarlyFailsTheBody)
{
    std::string disk = baselineContainer(randomBytes(5000, 24));
    ProgressLog progress;
    Retries retries;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient(retries.callback());
        Ostrel::Buffer b;
        b.appendBytes(disk);
        // The stream promises 100 bytes more than the buffer holds, so it ends while the client
        // still has body left to send.
        Ostrel::Stream::ptr lying(new ShortStream(b, (std::int64_t)disk.size() + 100));
        std::int64_t version;
        std::string id;
        EXPECT_THROW(client->putPatchFormat("short", lying, 5000, true, Kelvane::MetadataMap(),
                                            std::string(), Ostrel::URI(), &version, &id, &progress),
                     Ostrel::UnexpectedEofException);
    });
    // The body began before the shortage showed, and the progress object has to learn of it: the
    // last call is "failed", not "finished".
    EXPECT_EQ(progress.calls.back(), "failed");
    // The callback would agree, so zero questions means that this failure is not put to it.
    EXPECT_EQ(retries.asked->load(), 0u);
}

TEST_F(Uploads, ProgressObjectCanEndTheUpload)
{
    // Overrides one callback and inherits the others. The exception leaves from the first progress
    // report, in the middle of the body.
    struct Cancelling : ProgressLog
    {
        void sendProgress(std::uint64_t) override
        {
            OSTREL_THROW_EXCEPTION(VandrilClient::ProgressNotifyException());
        }
    } progress;
    Retries retries;
    std::string disk = baselineContainer(randomBytes(600000, 25));
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient(retries.callback());
        // The exception has to reach the caller with its own type, so that a cancelled upload can
        // be told from a failed one.
        EXPECT_THROW(putContainer(*client, "cancelled", disk, 600000, true, Kelvane::MetadataMap(),
                                  std::string(), Ostrel::URI(), &progress),
                     VandrilClient::ProgressNotifyException);
    });
    EXPECT_EQ(retries.asked->load(), 0u);
    // The body was left unfinished, so the description of the name holds no stored hash.
    EXPECT_EQ(fx.describe("cancelled").find("stored_sha1"), std::string::npos);
}

// Plain content follows the same rule of size as containers: 1000 bytes go whole, a million bytes
// through an upload URI.
TEST_F(Uploads, PlainContentWholeAndResumable)
{
    std::string small = randomBytes(1000, 26);
    std::string log = randomBytes(1000000, 27);
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        client->put("small.log", streamOf(small), Kelvane::MetadataMap(), std::string(),
                    Ostrel::URI(), std::string());
        client->put("client.log", streamOf(log), Kelvane::MetadataMap(), std::string(),
                    Ostrel::URI(), std::string());
        Ostrel::HTTPStream::ptr back = client->openNamedObject("client.log");
        EXPECT_EQ(sha1Hex(readAll(*back)), sha1Hex(log));
        // An ASSERT, since the next line indexes the list. Inside the lambda it leaves just the
        // lambda, and the checks after `fx.run` still happen.
        ASSERT_EQ(back->response().entity.contentEncoding.size(), 1u);
        EXPECT_EQ(back->response().entity.contentEncoding[0], "x-ciphertext");
    });
    EXPECT_EQ(storedSha1("small.log"), sha1Hex(small));
    std::string requests = fx.takeRequests();
    // The upload-URI request: the eventual length and coding, no coding of its own, no body.
    size_t ask = requests.find("[\"X-Eventual-Content-Encoding\", \"x-ciphertext\"]");
    ASSERT_NE(ask, std::string::npos) << requests;
    // Cuts one request out of the record: back from the matched header to the opening of its
    // entry, forward to the brackets that close its header list. The checks that a header is
    // absent would otherwise also see the other requests.
    size_t start = requests.rfind("{\"method\"", ask), end = requests.find("]]}", ask);
    std::string head = requests.substr(start, end - start);
    EXPECT_NE(head.find("[\"X-Eventual-Content-Length\", \"1000000\"]"), std::string::npos);
    EXPECT_NE(head.find("[\"Content-Length\", \"0\"]"), std::string::npos) << head;
    // The pattern includes the bracket and quote in front of the name, so
    // "X-Eventual-Content-Encoding" does not match it.
    EXPECT_EQ(head.find("[\"Content-Encoding\""), std::string::npos) << head;
    // The last argument of `put` was empty, and then no legacy header is sent.
    EXPECT_EQ(head.find("Legacy"), std::string::npos);
}

// A plain upload whose saved upload URI is gone asks for a new one at the object itself.
TEST_F(Uploads, PlainUploadWithLostUploadUriStartsOver)
{
    std::string log = randomBytes(700000, 28);
    // Created before the upload so that its lines are captured.
    AllLogs logs;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        client->put("client.log", streamOf(log), Kelvane::MetadataMap(), std::string(),
                    Ostrel::URI(fx.standIn.uri() + "/uploads/feedfacefeedface"), "legacy text");
    });
    EXPECT_EQ(storedSha1("client.log"), sha1Hex(log));
    std::string requests = fx.takeRequests();
    // The request carries a mere flag; the text itself is looked for in the log below.
    EXPECT_NE(requests.find("[\"X-Vandril-Legacy-Patch-Headers\", \"true\"]"), std::string::npos);
    bool legacyLogged = false, resumeLogged = false;
    for (const std::string &line : logs.lines()) {
        legacyLogged |= line == "kelvane:vandrilclient:legacypatchheaders: legacy text";
        // The number is 2^64 - 1, the same mark for "no resume point" that
        // `findBaselineResumePoint` returns for containers.
        resumeLogged |= line.find("Found resume point: 18446744073709551615") != std::string::npos;
    }
    EXPECT_TRUE(legacyLogged);
    EXPECT_TRUE(resumeLogged);
}

// Two of the three PUTs are cut after 1000000 bytes of their own body, so at most 2000000 of the
// 3000000 bytes are held before the last one, and there is something left to send.
TEST_F(Uploads, PlainUploadCutIsResumedWithRetries)
{
    std::string log = randomBytes(3000000, 29);
    Retries retries;
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient(retries.callback());
        fx.standIn.fault(
            R"({"kind": "drop", "after": 1000000, "match": "/uploads/", "method": "PUT", "count": 2})");
        client->put("client.log", streamOf(log), Kelvane::MetadataMap(), std::string(),
                    Ostrel::URI(), std::string());
    });
    EXPECT_EQ(retries.asked->load(), 2u);
    EXPECT_EQ(storedSha1("client.log"), sha1Hex(log));
    std::string requests = fx.takeRequests();
    EXPECT_EQ(countOf(requests, "\"method\": \"HEAD\""), 2u);
    // Three PUTs but two ranges, because the first body starts at 0.
    EXPECT_EQ(countOf(requests, "[\"Content-Range\", \"bytes "), 2u) << requests;
}

// A 64 MiB container cut by the service at random points of its body, resumed each time from
// what the service holds, ends as a byte-identical object.
TEST_F(Uploads, LargeUploadCutAtRandomOffsetsIsResumed)
{
    std::string content = randomBytes(64u << 20, 30);
    std::string disk = baselineContainer(content);
    // A fixed seed repeats the same cuts with the same standard library, so a failure can be
    // reproduced.
    std::mt19937 random(20261214);
    // Four cuts of at most 12 MiB make 48 MiB, less than the 64 MiB of content. Each of the first
    // four bodies is therefore long enough to reach its cut; larger offsets could leave a fault
    // unused and break the counts below.
    std::uniform_int_distribution<std::uint64_t> offsets(1, 12u << 20);
    std::vector<std::uint64_t> cuts;
    for (int i = 0; i < 4; ++i) {
        cuts.push_back(offsets(random));
        // The four faults are set up front and used one per PUT in this order, so `cuts[i - 1]`
        // belongs to the body before `starts[i]`.
        fx.standIn.fault(R"({"kind": "drop", "match": "/uploads/", "method": "PUT", "after": )" +
                         std::to_string(cuts.back()) + "}");
    }
    ProgressLog progress;
    // Ten agreements leave room above the four needed, so the expected count reflects the cuts and
    // not the limit.
    Retries retries(10);
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient(retries.callback());
        putContainer(*client, "large", disk, content.size(), true, Kelvane::MetadataMap(),
                     std::string(), Ostrel::URI(), &progress);
    });
    EXPECT_EQ(retries.asked->load(), 4u);
    EXPECT_EQ(storedSha1("large"), sha1Hex(disk));
    std::vector<std::string> starts;
    for (const std::string &call : progress.calls)
        if (call.compare(0, 6, "start ") == 0)
            starts.push_back(call);
    // The first body and one more after each of the four cuts. An ASSERT, because the loop below
    // pairs the entries with `cuts`.
    ASSERT_EQ(starts.size(), 5u);
    std::uint64_t previous = 0;
    for (size_t i = 1; i < starts.size(); ++i) {
        std::uint64_t at = std::stoull(starts[i].substr(6));
        EXPECT_GT(at, previous) << "every resumed body starts after the last one";
        // The service cannot have gained more from a body than was let through before its cut.
        EXPECT_LE(at - previous, cuts[i - 1]);
        previous = at;
    }
    // One request for an upload URI in the whole run: the resumed bodies all went to the same
    // upload.
    EXPECT_EQ(countOf(fx.takeRequests(), "[\"X-Eventual-Content-Encoding\""), 1u);
    fx.run([&] {
        VandrilClient::ptr client = fx.newClient();
        // This call's result goes straight into `rebaseInMemory`, without the `diskToWire` step
        // that the result of `openNamedObject` needs. A baseline builds on no earlier content,
        // hence the null.
        Ostrel::HTTPStream::ptr back = client->openNamedObjectPatch("large");
        EXPECT_EQ(sha1Hex(rebaseInMemory(readAll(*back), nullptr)), sha1Hex(content));
    });
}

}  // namespace
