// Machine information and encryption calls of the account-service client against the stand-in
// over TLS: what goes on the wire, how the text answer is read, and every way an answer fails.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "kelvane/varo.h"
#include "ostrel/http/client.h"
#include "ostrel/string.h"

namespace {

using namespace Kelvane;
using kivotest::AccountServiceTest;

// Registers a machine with known figures, then asks for it through get(). Tests that need another
// answer either register m-1 again or replace the reply with cannedAnswer before calling.
class MachineInfoTest : public AccountServiceTest
{
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        // Sets the values which the first test reads back: quota 1000000, 4096 bytes used,
        // encryption on and a forty-digit key hash.
        control("POST", "machine",
                R"({"machineid": "m-1", "quota": 1000000, "used": 4096, "encryption": 1,
                    "key_hash": "0123456789abcdef0123456789abcdef01234567"})");
    }

    // The defaults leave region, country and key hash empty, which keeps them out of the query.
    // The sid and mac are hashed here by the caller; the call sends them on as given.
    VARO::MachineInfo get(const std::string &alias = "host", const std::string &region = "",
                          const std::string &country = "", const std::string &keyHash = "")
    {
        // A fresh record for each call. If the call throws, what it had filled in is lost with it,
        // so tests that look at a partly filled record call machineGetInfo themselves.
        VARO::MachineInfo info;
        run([&] {
            VARO::machineGetInfo(broker, base, "m-1", alias, Ostrel::sha1Hex("S-1-5-21"),
                                 Ostrel::sha1Hex("00:11:22:33:44:55"), region, country, keyHash,
                                 info);
        });
        return info;
    }
};

TEST_F(MachineInfoTest, ReadsQuotaSpaceEncryptionAndKeyHash)
{
    VARO::MachineInfo info = get();
    EXPECT_EQ(info.quota, 1000000u);
    EXPECT_EQ(info.userSpaceUsed, 4096u);
    EXPECT_EQ(info.encryption, 1);
    EXPECT_EQ(info.encryptionKeyHash, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(lastTarget(),
              "/client/machine_get_info?alias=host&mac=" + Ostrel::sha1Hex("00:11:22:33:44:55") +
                  "&machineid=m-1&sid=" + Ostrel::sha1Hex("S-1-5-21"));
    EXPECT_EQ(lastHeader("X-Multi-DC"), "1");
}

TEST_F(MachineInfoTest, OptionalParametersAndBareKeys)
{
    // These are the raw digest bytes, not hex. The call turns them into hex for key_hash, so
    // passing hex text here would encode it twice.
    const std::string keyHash = Ostrel::sha1("the user's key");
    get("", "eu-west", "DE", keyHash);
    // An empty alias is still sent, as a bare key, whereas an empty region or country is left out
    // altogether.
    EXPECT_EQ(lastTarget(), "/client/machine_get_info?alias&country=DE&key_hash=" +
                                Ostrel::hexstringFromData(keyHash) +
                                "&mac=" + Ostrel::sha1Hex("00:11:22:33:44:55") +
                                "&machineid=m-1&region=eu-west&sid=" + Ostrel::sha1Hex("S-1-5-21"));
}

TEST_F(MachineInfoTest, PolicyNotSetWithoutKeyHash)
{
    control("POST", "machine", R"({"machineid": "m-1", "encryption": "NOT SET", "key_hash": ""})");
    VARO::MachineInfo info = get();
    EXPECT_EQ(info.encryption, VARO::ENCRYPTION_NOT_SET);
    // "NOT SET" is kept apart from both 0 and 1, so callers must not treat encryption as a plain
    // yes or no.
    EXPECT_EQ(info.encryption, 0x40000000);
    EXPECT_EQ(info.encryptionKeyHash, "");
}

TEST_F(MachineInfoTest, TextAnswersThatAreUsed)
{
    // Lines may end in CRLF or LF, and empty or unknown lines are skipped. When a key occurs twice
    // the later line wins: "NOT SET" followed by 0 gives 0.
    struct Case
    {
        const char *body;
        // An empty quota is accepted as 0. "-1" wraps to the 64-bit maximum, and a number too long
        // is clamped to the same value. Used space is read more loosely than quota: "12abc" gives
        // 12.
        unsigned long long quota, used;
        int encryption;
        // A line is split at its first colon, so the value "a:b:c" is kept whole. A null pointer
        // here marks the row that must be refused.
        const char *keyHash;
    } cases[] = {
        {"quota:1000\r\nencryption:NOT SET\r\n", 1000, 0, 0x40000000, ""},
        {"quota:\r\nencryption:0\r\n", 0, 0, 0, ""},
        {"\r\n\r\nquota:7\n\nencryption:1", 7, 0, 1, ""},
        {"quota:7\r\nuser_spaceused:12abc\r\nencryption:0", 7, 12, 0, ""},
        {"quota:7\nencryption:1\nencryption_key_hash:a:b:c\nother:1\nno colon", 7, 0, 1, "a:b:c"},
        {"quota:7\nencryption:NOT SET\nencryption:0", 7, 0, 0, ""},
        {"quota: \t12\r\nencryption:0", 12, 0, 0, ""},
        {"quota:-1\nencryption:0", 18446744073709551615ull, 0, 0, ""},
        {"quota:99999999999999999999999\nencryption:0", 18446744073709551615ull, 0, 0, ""},
        // four bytes or fewer are never an error text; "erro" is then an unknown line
        {"erro", 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        cannedAnswer("/client/machine_get_info", 200, c.body);
        // Such a row expects the exception and has no fields to compare.
        if (!c.keyHash) {
            EXPECT_THROW(get(), Ostrel::HTTP::InvalidResponseException) << c.body;
            continue;
        }
        VARO::MachineInfo info = get();
        EXPECT_EQ(info.quota, c.quota) << c.body;
        EXPECT_EQ(info.userSpaceUsed, c.used) << c.body;
        EXPECT_EQ(info.encryption, c.encryption) << c.body;
        EXPECT_EQ(info.encryptionKeyHash, c.keyHash) << c.body;
    }
}

TEST_F(MachineInfoTest, TextAnswersThatFail)
{
    struct Case
    {
        // A quota must be a number up to the end of its line, so the trailing blank of "12 " and
        // the "e3" of "1e3" are refused. Keys match by exact case, and " 1" with its blank is no
        // encryption value.
        const char *body;
        // Quota is judged before encryption, so an empty answer reports the quota. An unknown
        // encryption value cancels an earlier good one: 1 followed by 2 ends as missing.
        const char *message;
    } cases[] = {
        {"quota:12 \r\nencryption:0", "Invalid quota: 12 "},
        {"quota:1e3\r\nencryption:0", "Invalid quota: 1e3"},
        {"quota:5\nencryption:1\nencryption:2", "Missing encryption"},
        {"quota:5\nencryption: 1", "Missing encryption"},
        {"Quota:5\nencryption:1", "Missing quota"},
        {"", "Missing quota"},
        {"encryption:1", "Missing quota"},
        {"quota:5", "Missing encryption"},
    };
    for (const Case &c : cases) {
        cannedAnswer("/client/machine_get_info", 200, c.body);
        try {
            get();
            ADD_FAILURE() << c.body << ": no exception";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.message(), c.message) << c.body;
            ASSERT_TRUE(e.request());
            // The exchange itself succeeded. Status 200 with a message therefore means unusable
            // content, while a bad status comes with an empty message.
            EXPECT_EQ(e.request()->response().status.status, 200);
        }
    }
}

TEST_F(MachineInfoTest, FieldsReadBeforeAFailureStaySet)
{
    // The bad quota stands last, so the two lines before it have already been stored when the call
    // fails.
    cannedAnswer("/client/machine_get_info", 200, "user_spaceused:77\nencryption:1\nquota:x");
    VARO::MachineInfo info;
    info.quota = 5;
    EXPECT_THROW(
        run([&] { VARO::machineGetInfo(broker, base, "m-1", "a", "", "", "", "", "", info); }),
        Ostrel::HTTP::InvalidResponseException);
    EXPECT_EQ(info.userSpaceUsed, 77u);
    EXPECT_EQ(info.encryption, 1);
    EXPECT_EQ(info.quota, 0u);  // reset at the start of the call
}

TEST_F(MachineInfoTest, OnlyTheFirst1024BytesAreRead)
{
    // The answer's later lines are never seen; a line cut by the limit is used as cut.
    std::string head = "quota:5\r\nencryption:1\r\n";
    // The head takes 23 bytes and the filler 976, with 972 letters, which makes 999. That leaves
    // 25 bytes under the limit: the 20 of "encryption_key_hash:" and five of the value.
    std::string filler = "x:" + std::string(1024 - head.size() - 4 - 25, 'y') + "\r\n";
    std::string body = head + filler + "encryption_key_hash:abcdefghij" + "\r\nencryption:0\r\n";
    ASSERT_GT(body.size(), 1024u);
    cannedAnswer("/client/machine_get_info", 200, body);
    VARO::MachineInfo info = get();
    // The closing encryption:0 lies past the limit; were it read, it would win as the later line
    // and give 0.
    EXPECT_EQ(info.encryption, 1);
    EXPECT_EQ(info.encryptionKeyHash, "abcde");
}

TEST_F(MachineInfoTest, ErrorTextsOfTheService)
{
    cannedAnswer("/client/machine_get_info", 200, "ERROR: machine is blocked");
    try {
        get();
        ADD_FAILURE() << "no exception";
    } catch (const VARO::VAROException &e) {
        EXPECT_EQ(std::string(e.what()), "ERROR: machine is blocked");
    }
    // an error text of 5000 bytes is judged on, and carries, its first 1024 bytes
    cannedAnswer("/client/machine_get_info", 200, "error" + std::string(4995, '!'));
    try {
        get();
        ADD_FAILURE() << "no exception";
    } catch (const VARO::VAROException &e) {
        // Five bytes of "error" and 1019 marks make up the 1024 bytes that are kept.
        EXPECT_EQ(e.message(), "error" + std::string(1019, '!'));
    }
    // the stand-in's own answer for a machine it does not know
    control("POST", "machine", R"({"machineid": "other"})");
    EXPECT_THROW(run([&] {
                     VARO::MachineInfo info;
                     VARO::machineGetInfo(broker, base, "unknown", "a", "", "", "", "", "", info);
                 }),
                 VARO::VAROException);
}

TEST_F(MachineInfoTest, HttpErrorsAndTimeOuts)
{
    // The body would be a good answer, so the exception shows that the status is judged before the
    // text. A 302 is reported like any other bad status.
    for (int status : {500, 503, 404, 302}) {
        cannedAnswer("/client/machine_get_info", status, "quota:5\nencryption:1");
        try {
            get();
            ADD_FAILURE() << status << ": no exception";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.message(), "") << status;
            ASSERT_TRUE(e.request());
            EXPECT_EQ(e.request()->response().status.status, status);
        }
    }
    fault(R"({"kind": "status", "status": 503, "error_code": "1234",
              "match": "/client/machine_get_info"})");
    try {
        get();
        ADD_FAILURE() << "no exception";
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        // Extra response headers stay reachable through the request held by the exception, so the
        // caller can read the service's own error code.
        EXPECT_EQ(e.request()->response().entity.extension["X-Extended-Error-Code"], "1234");
    }
    // A service that does not answer in time: the chain's time-out passes through unchanged.
    Ostrel::HTTP::RequestBroker::ptr impatient = makeBroker(300000);
    fault(R"({"kind": "slow", "delay": 3, "match": "/client/machine_get_info"})");
    // Called directly because get() uses the fixture's broker, which does not have the short time
    // limit.
    EXPECT_THROW(run([&] {
                     VARO::MachineInfo info;
                     VARO::machineGetInfo(impatient, base, "m-1", "a", "", "", "", "", "", info);
                 }),
                 Ostrel::TimedOutException);
    // A connection cut before any answer
    fault(R"({"kind": "drop", "match": "/client/machine_get_info"})");
    EXPECT_THROW(get(), Ostrel::Exception);
    // and the next call works again
    EXPECT_EQ(get().quota, 1000000u);
}

// Starts from a machine registered without any encryption settings, so that what machine() shows
// afterwards comes from the call under test.
class EncryptionTest : public AccountServiceTest
{
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        control("POST", "machine", R"({"machineid": "m-2"})");
    }
    // Returns the test service's record as JSON text. The tests search it for fragments, so the
    // blank after each colon is part of what they match.
    std::string machine() { return control("GET", "machine?machineid=m-2"); }
};

TEST_F(EncryptionTest, DefaultKeyGoesWithoutHashOrKey)
{
    run([&] { VARO::setEncryption(broker, base, "m-2", VARO::DEFAULT, "", ""); });
    // With the default kind neither key_hash nor the key header is sent; lastHeader gives an empty
    // text for the missing header.
    EXPECT_EQ(lastTarget(), "/client/machine_set_encryption?encryption=default&machineid=m-2");
    EXPECT_EQ(lastHeader("X-Encryption-Key"), "");
    EXPECT_NE(machine().find("\"kind\": \"default\""), std::string::npos) << machine();
}

TEST_F(EncryptionTest, PersonalKeyWithHashAndKeyHeader)
{
    const std::string hash = Ostrel::sha1("personal key text");
    // A hash without the key is enough for a personal kind: the hash goes into the query in hex
    // and no key header is sent.
    run([&] { VARO::setEncryption(broker, base, "m-2", VARO::AES, "", hash); });
    EXPECT_EQ(lastTarget(), "/client/machine_set_encryption?encryption=aes&key_hash=" +
                                Ostrel::hexstringFromData(hash) + "&machineid=m-2");
    EXPECT_EQ(lastHeader("X-Encryption-Key"), "");
    EXPECT_NE(machine().find("\"encryption\": 1"), std::string::npos);

    // The key ends in two unprintable bytes, which could not stand in a header as they are; hence
    // the base64 form compared below.
    const std::string key = kivotest::secret("blowfish-key-bytes-\x01\x02");
    kivotest::secret(Ostrel::base64encode(key));
    // The key itself travels in the header, while the query names just the kind and the hash.
    run([&] { VARO::setEncryption(broker, base, "m-2", VARO::BLOWFISH, key, hash); });
    EXPECT_EQ(lastHeader("X-Encryption-Key"), Ostrel::base64encode(key));
    EXPECT_NE(machine().find("\"kind\": \"blowfish\""), std::string::npos);
}

TEST_F(EncryptionTest, PersonalKindWithoutKeyHashIsRefusedBeforeSending)
{
    // The number of requests seen so far. Comparing it again at the end proves that the refused
    // calls never reached the network.
    size_t before = boost::get<Ostrel::JSON::Array>(requests()).size();
    for (VARO::EncryptionType type : {VARO::AES, VARO::BLOWFISH}) {
        try {
            run([&] { VARO::setEncryption(broker, base, "m-2", type, "", ""); });
            ADD_FAILURE() << type << ": no exception";
        } catch (const std::invalid_argument &e) {
            // The text is the name of the offending argument and not a sentence.
            EXPECT_EQ(std::string(e.what()), "keyHash");
        }
    }
    EXPECT_THROW(run([&] {
                     // A kind outside the accepted ones is refused even though a hash is given, so
                     // a cast integer cannot reach the wire.
                     VARO::setEncryption(broker, base, "m-2", static_cast<VARO::EncryptionType>(2),
                                         "", "x");
                 }),
                 std::invalid_argument);
    EXPECT_EQ(boost::get<Ostrel::JSON::Array>(requests()).size(), before);
    // No default setting was recorded either: a refused call does not fall back to the default
    // key.
    EXPECT_EQ(machine().find("\"kind\": \"default\""), std::string::npos);
}

TEST_F(EncryptionTest, ServiceErrorsAndStatuses)
{
    run([&] {
        // The expectation sits inside the lambda, so the exception is caught there and does not
        // have to pass out through run.
        EXPECT_THROW(VARO::setEncryption(broker, base, "unknown", VARO::DEFAULT, "", ""),
                     VARO::VAROException);
    });
    // A successful reply needs no particular wording; it just must not begin with the error word.
    cannedAnswer("/client/machine_set_encryption", 200, "anything but an error");
    run([&] { VARO::setEncryption(broker, base, "m-2", VARO::DEFAULT, "", ""); });
    // The body alone would raise a VAROException. The status is looked at first, so the caller
    // gets InvalidResponseException with the 403.
    cannedAnswer("/client/machine_set_encryption", 403, "error: no");
    run([&] {
        try {
            VARO::setEncryption(broker, base, "m-2", VARO::DEFAULT, "", "");
            ADD_FAILURE() << "no exception";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.request()->response().status.status, 403);
        }
    });
}

}  // namespace
