// The engine's storage handle against the TLS stand-in: its forwarders reach the container, object
// ids cross it in raw form, and the plaintext-hash attribute is made and read with the personal
// key, the default key or an override.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine_side_util.h"
#include "kelvane/metadata.h"
#include "kelvane/namedobject.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/streams/http.h"
#include "ostrel/string.h"

namespace {

using kivotest::StorageSide;

// The digest is given as raw bytes, not as hexadecimal text, and decoded values are compared with
// it byte for byte.
const std::string kDigest("0123456789abcdefghij");  // 20 bytes, as a SHA-1 is

// The steps share one run because the later ones use what the earlier ones produced: the listed id
// and credential for the read by id, and the ordinal of the first listing for the check after the
// deletion.
TEST(VandrilClientExPeer, ForwardersReachTheContainer)
{
    StorageSide side;
    std::string objectHex = "00112233445566778899aabbccddeeff00112233";
    // The raw string ends in an opening quote and the last literal closes it, so the argument
    // reads , "object_id": "0011...2233". The 40 hexadecimal digits stand for a 20-byte id.
    side.storeFile("/docs/byid.txt", "by id", R"(, "object_id": ")" + objectHex + "\"");
    Sync::VandrilClientEx::ptr client = side.client();
    EXPECT_EQ(client->containerContext(), side.context);
    EXPECT_EQ(client->credentials(), &side.credentialsRecord);

    side.run([&] {
        std::int64_t dirTime = -1;
        client->makeDirectory("/docs", Kelvane::MetadataMap(), &dirTime);
        EXPECT_GT(dirTime, 0);
        client->put("/docs/a.txt", kivotest::memoryOf("hello"), Kelvane::MetadataMap());

        Kelvane::VandrilClient::ListOptions options;
        options.Recurse = true;
        options.IncludeObjectId = true;
        std::set<std::string> names;
        std::string listedId, credential;
        // A start value that fails the check for at least 3, so the test passes only if list
        // writes the ordinal.
        std::int64_t next = -7;
        client->list(options,
                     [&](const Kelvane::NamedObject &object) {
                         names.insert(object.fullpath);
                         // The emptiness check must come before begin() is dereferenced. Of an
                         // object with several versions, just the first in the container's order
                         // is read.
                         if (object.fullpath == "/docs/byid.txt" && !object.versions.empty()) {
                             const Kelvane::ObjectVersion &v = *object.versions.begin();
                             listedId = Sync::objectIdOf(v);
                             auto it = v.metadata.find("kelvane.objectCredential");
                             if (it != v.metadata.end())
                                 credential = it->second;
                         }
                     },
                     &next);
        // A set makes the comparison independent of the order of the listing, but a name reported
        // twice would go unnoticed here.
        EXPECT_EQ(names, (std::set<std::string>{"/docs", "/docs/a.txt", "/docs/byid.txt"}));
        // Three changes were stored: the next ordinal lies beyond them.
        EXPECT_GE(next, 3);
        // A failed ASSERT returns from the lambda only: the reads, totals and deletion below are
        // skipped, while the code after this run still executes.
        ASSERT_EQ(listedId, Ostrel::dataFromHexstring(objectHex));

        // The id goes out as the raw bytes the engine keeps, the service gets hexadecimal.
        boost::shared_ptr<Ostrel::HTTPStream> byId =
            client->objectRequest(listedId, credential, std::string());
        EXPECT_EQ(kivotest::readAll(*byId), "by id");

        boost::shared_ptr<Ostrel::HTTPStream> named = client->openNamedObject("/docs/a.txt");
        EXPECT_EQ(kivotest::readAll(*named), "hello");

        std::vector<std::pair<std::string, std::uint64_t>> totals;
        Kelvane::VandrilClient::AggregateOptions aggregate;
        aggregate.Aggregate = {"TOTAL_FILE_SIZE", "TOTAL_FILE_COUNT"};
        aggregate.Recurse = true;
        client->aggregateQuery(aggregate, [&](const Kelvane::VandrilClient::AggregateResult &r) {
            totals.emplace_back(r.type, r.value);
        });
        // The size 10 is 5 bytes of "by id" plus 5 of "hello", and the count 2 leaves out the
        // directory /docs. Comparing vectors also fixes the order of the results to the order in
        // which the types were asked for.
        EXPECT_EQ(totals, (std::vector<std::pair<std::string, std::uint64_t>>{
                              {"TOTAL_FILE_SIZE", 10}, {"TOTAL_FILE_COUNT", 2}}));

        std::int64_t deleted = -1;
        client->deleteObject("/docs/a.txt", &deleted, false);
        EXPECT_GT(deleted, 0);
        // The callbacks only insert, so without this the name from the first listing would still
        // be in the set and the count below would be 1.
        names.clear();
        options.ExcludeDeletedFiles = true;
        std::int64_t after = -1;
        client->list(options, [&](const Kelvane::NamedObject &o) { names.insert(o.fullpath); },
                     &after);
        EXPECT_EQ(names.count("/docs/a.txt"), 0u);
        // A deletion is a change of its own, so the ordinal moves on although the listing became
        // shorter.
        EXPECT_GT(after, next);
    });
    side.run([&] {
        Ostrel::Buffer buffer;
        // Opening and reading stand in one expression, so the test holds whichever of the two
        // reports the missing object.
        EXPECT_THROW(client->openNamedObject("/docs/missing.txt")->read(buffer, 1),
                     Ostrel::HTTP::InvalidResponseException);
    });
    EXPECT_EQ(side.standIn().refused(), "[]");
}

TEST(VandrilClientExPeer, ContainerMetadataRoundTrip)
{
    StorageSide side;
    side.control("POST", "container", R"({"id": 1, "metadata": {"zosync.hosts": "a, b"}})");
    Sync::VandrilClientEx::ptr client = side.client();
    side.run([&] {
        std::map<std::string, std::string> values = client->getMetadata({"zosync.hosts"});
        // The comma and the space belong to the value: "a, b" has to come back as one string, not
        // as a list.
        EXPECT_EQ(values, (std::map<std::string, std::string>{{"zosync.hosts", "a, b"}}));
        // A key the container does not have is left out of the result instead of appearing with an
        // empty value.
        EXPECT_TRUE(client->getMetadata({"zosync.other"}).empty());
    });
    EXPECT_EQ(side.standIn().refused(), "[]");
}

// Three keys: none (the default key), a personal one and another device's personal one.
struct HashKeys
{
    HashKeys()
    {
        // Both keys have the same length, 56 characters, so a difference between the encoded
        // values comes from the content of the keys.
        personal.encryptionKey = std::string(56, 'p');
        other.encryptionKey = std::string(56, 'o');
    }
    Sync::Credentials none, personal, other;
};

TEST(VandrilClientExPeer, PlaintextHashKeys)
{
    StorageSide side({"zosync:vandril"});
    // The clients are given pointers to these credentials, so the keys are declared first and
    // outlive them.
    HashKeys keys;
    Sync::VandrilClientEx::ptr withDefault = side.client(&keys.none);
    Sync::VandrilClientEx::ptr withPersonal = side.client(&keys.personal);
    Sync::VandrilClientEx::ptr withOther = side.client(&keys.other);

    std::string byDefault = withDefault->encodePlaintextHash("/f", kDigest);
    std::string byPersonal = withPersonal->encodePlaintextHash("/f", kDigest);
    std::string byOther = withOther->encodePlaintextHash("/f", kDigest);
    EXPECT_NE(byDefault, byPersonal);
    EXPECT_NE(byPersonal, byOther);
    // Besides tying the two methods together, this needs the encoding to be repeatable: two
    // separate calls with the same key and digest must give the same text.
    EXPECT_EQ(withPersonal->convertPlaintextHash(Sync::VandrilClientEx::ENCODE, "/f", kDigest,
                                                 false, std::string()),
              byPersonal);

    // Empty in, empty out, in both directions, with no key at all needed.
    EXPECT_EQ(withPersonal->decodePlaintextHash("/f", "", true, ""), "");
    EXPECT_EQ(withPersonal->encodePlaintextHash("/f", ""), "");

    // Each key reads its own.
    EXPECT_EQ(withDefault->decodePlaintextHash("/f", byDefault, true, ""), kDigest);
    EXPECT_EQ(withPersonal->decodePlaintextHash("/f", byPersonal, false, ""), kDigest);
    EXPECT_EQ(side.logText(), "");

    // The texts in the table were encoded for "/f" but are read as "/c". That some rows still
    // decode shows that the path does not take part in the hash; it ends up in the log message.
    // The first two rows differ in the retry flag alone: with it the default key is tried after
    // the personal one, without it the same text fails.
    struct Case
    {
        const char *what;
        Sync::VandrilClientEx *client;
        std::string text;
        bool retry;
        std::string override;
        bool decodes;
        std::string logged;
    } cases[] = {
        {"default-key value, personal key, retry", withPersonal.get(), byDefault, true, "", true,
         "File appears to be encrypted with default encryption, not the current private key /c"},
        {"default-key value, personal key, no retry", withPersonal.get(), byDefault, false, "",
         false,
         "Failed to decode hash, file might not be using kivo default encryption or key was "
         "changed /c"},
        {"another device's value, retry", withPersonal.get(), byOther, true, "", false,
         "File appears to be encrypted with a different key /c"},
        {"personal value, no personal key, retry", withDefault.get(), byPersonal, true, "", false,
         "Failed to decode hash, file might not be using kivo default encryption or key was "
         "changed /c"},
        {"override key instead of the credentials'", withDefault.get(), byOther, false,
         keys.other.encryptionKey, true, ""},
        {"override key wins over the personal key", withPersonal.get(), byOther, false,
         keys.other.encryptionKey, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each row, so that the lines counted below are from this decode alone.
        ostreltest::LogCapture capture("zosync:vandril");
        if (c.decodes) {
            EXPECT_EQ(c.client->decodePlaintextHash("/c", c.text, c.retry, c.override), kDigest);
        } else {
            EXPECT_THROW(c.client->decodePlaintextHash("/c", c.text, c.retry, c.override),
                         Ostrel::OpenSSLException);
        }
        std::vector<std::string> lines = capture.texts();
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // This has to be an ASSERT, as lines[0] would be read out of range if nothing was
            // logged.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.logged);
        }
    }
}

TEST(VandrilClientExPeer, ContainerIdTakesPartInTheHash)
{
    StorageSide side;
    Sync::ContainerContext::ptr second = boost::make_shared<Sync::ContainerContext>("sync", 2);
    Sync::VandrilClientEx::ptr one = side.client();
    Sync::VandrilClientEx::ptr two = side.client(nullptr, second);
    std::string inOne = one->encodePlaintextHash("/f", kDigest);
    std::string inTwo = two->encodePlaintextHash("/f", kDigest);
    EXPECT_NE(inOne, inTwo);
    EXPECT_EQ(two->decodePlaintextHash("/f", inTwo, true, ""), kDigest);
    // Read in the wrong container the value never gives the digest back (the cipher may or may
    // not notice).
    std::string crossed;
    // If the decode throws, crossed stays empty, which differs from the digest too. Both outcomes,
    // an exception and a wrong value, therefore satisfy the check below.
    try {
        crossed = two->decodePlaintextHash("/f", inOne, true, "");
    } catch (const Ostrel::OpenSSLException &) {
    }
    EXPECT_NE(crossed, kDigest);
}

}  // namespace
