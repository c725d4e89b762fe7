// The server configuration call: its request, the record read from the answer's headers, the
// body handed back as a stream, and its failures; the header reader on its own.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "kelvane/varo.h"
#include "ostrel/http/client.h"
#include "ostrel/string.h"

namespace {

using namespace Kelvane;
using kivotest::AccountServiceTest;

// Passed as the platform map of the getConfig calls in ConfigTest. Its entries are merged with the
// call's own parameters, so in the expected targets arch comes first and platform follows
// machineid.
const std::map<std::string, std::string> kPlatform{{"platform", "linux"}, {"arch", "x86_64"}};

// Keeps one record across the calls of a test, so that a test can tell a record that was rewritten
// from one that was left alone. The answer is prepared first through control or cannedAnswer, then
// call() sends the request, and the request helpers of the base class show what arrived.
class ConfigTest : public AccountServiceTest
{
protected:
    // A marker value: a successful call must replace it, and a failed call must leave it in place.
    ConfigTest() { details.site = "left over"; }

    // wantBody chooses between GET with a stream and HEAD without one. An empty user or version
    // drops that parameter from the query instead of sending it empty.
    Ostrel::Stream::ptr call(bool wantBody, const std::string &user = "",
                             const std::string &version = "1.2.3")
    {
        // Declared outside the lambda so that the stream outlives the run in which the request is
        // made.
        Ostrel::Stream::ptr body;
        run([&] {
            body = VARO::getConfig(broker, base, user, "m-1", "kivo", "eu", "DE", version,
                                   kPlatform, wantBody, details);
        });
        return body;
    }

    VARO::ConfigDetails details;
};

// Each value differs from what the record holds when the header is absent, so a field that is not
// read shows up. The branding flag needs the non-empty Win-URL beside it. In this raw string \n is
// a JSON escape, which reaches the client as a real line break.
const char kAllHeaders[] = R"({"headers": {
    "Root-Admin-ID": "42", "Site": "dc-2", "X-Data-Redirect2": "https://store.example.test",
    "Update-URL": "https://u/1", "Update-Hash": "h1", "Update-Command": "c1",
    "Update-Manual-Version": "9.9", "Update-Manual-URL": "https://u/2",
    "Update-Manual-Hash": "h2", "Update-Manual-Command": "c2", "X-Seed-Statuses": "s",
    "Params-Checksum": "p", "X-Websharing-URL": "https://w", "X-Rebase-Files-Patched-Before":
    "2026-01-01", "X-ExternalID-Partner": "ep", "X-ExternalID-User-Group": "eg",
    "X-ExternalID-User": "eu", "X-ExternalID-Machine": "em", "Latest-Client-Version": "3.4",
    "X-MachineID": "123456789012", "Update-Required": "1", "X-Reseller-Branding": "1",
    "X-Ingredient-Required": "1", "X-Reseller-Branding-Win-URL": "https://brand",
    "X-Reseller-Branding-Modified-Time": "t", "X-Data-Retention": "90",
    "X-Connections-Per-Host": "4", "X-Data-Seed": "1", "VARO-Response": "OK"},
  "body": "zosync.quiescetime=3000\nkivo.param=1\n"})";

TEST_F(ConfigTest, GetFillsEveryFieldAndHandsBackTheBody)
{
    control("POST", "config", kAllHeaders);
    Ostrel::Stream::ptr body = call(true);
    ASSERT_TRUE(body);
    std::string text;
    // The body is read in a second run, after getConfig has returned, so the stream must stay
    // usable beyond the call. A read of 0 bytes marks the end.
    run([&] {
        char buf[256];
        size_t n;
        while ((n = body->read(buf, sizeof buf)) > 0)
            text.append(buf, n);
    });
    EXPECT_EQ(text, "zosync.quiescetime=3000\nkivo.param=1\n");
    EXPECT_EQ(lastRequest("method"), "GET");
    // The empty user leaves no trace in the query, while the version goes out as ver. Parameters
    // are in key order, not in the order of the arguments.
    EXPECT_EQ(lastTarget(), "/client/get_config?arch=x86_64&codename=kivo&country=DE&machineid=m-1"
                            "&platform=linux&region=eu&ver=1.2.3");
    EXPECT_EQ(lastHeader("X-Multi-DC"), "1");

    const VARO::ConfigDetails &d = details;
    EXPECT_EQ(d.rootAdminId, 42);
    EXPECT_EQ(d.site, "dc-2");
    EXPECT_EQ(d.dataRedirect, "https://store.example.test");
    EXPECT_EQ(d.updateUrl, "https://u/1");
    EXPECT_EQ(d.updateHash, "h1");
    EXPECT_EQ(d.updateCommand, "c1");
    EXPECT_EQ(d.updateManualVersion, "9.9");
    EXPECT_EQ(d.updateManualUrl, "https://u/2");
    EXPECT_EQ(d.updateManualHash, "h2");
    EXPECT_EQ(d.updateManualCommand, "c2");
    EXPECT_EQ(d.seedStatuses, "s");
    EXPECT_EQ(d.paramsChecksum, "p");
    EXPECT_EQ(d.websharingUrl, "https://w");
    EXPECT_EQ(d.rebaseFilesPatchedBefore, "2026-01-01");
    EXPECT_EQ(d.externalIdPartner, "ep");
    EXPECT_EQ(d.externalIdUserGroup, "eg");
    EXPECT_EQ(d.externalIdUser, "eu");
    EXPECT_EQ(d.externalIdMachine, "em");
    EXPECT_EQ(d.latestClientVersion, "3.4");
    // This value does not fit in 32 bits, so a narrower conversion would clamp it and fail here.
    EXPECT_EQ(d.machineId, 123456789012LL);
    EXPECT_TRUE(d.updateRequired);
    EXPECT_TRUE(d.resellerBranding);
    EXPECT_TRUE(d.ingredientRequired);
    EXPECT_EQ(d.resellerBrandingWinUrl, "https://brand");
    EXPECT_EQ(d.resellerBrandingModifiedTime, "t");
    EXPECT_EQ(d.dataRetention, 90);
    EXPECT_EQ(d.connectionsPerHost, 4);
    EXPECT_TRUE(d.dataSeed);
}

TEST_F(ConfigTest, HeadGivesNoStreamButTheRecord)
{
    control("POST", "config", R"({"headers": {"X-MachineID": "77", "Site": "x"}, "body": "b"})");
    // A null stream is the normal result of a HEAD call, not a sign of failure; the record is
    // filled all the same.
    EXPECT_FALSE(call(false, "someone@example.test", ""));
    EXPECT_EQ(lastRequest("method"), "HEAD");
    // The user is sent as the hex SHA-1 of the address, not as plain text, and the empty version
    // leaves out ver.
    EXPECT_EQ(lastTarget(), "/client/get_config?arch=x86_64&codename=kivo&country=DE&machineid=m-1"
                            "&platform=linux&region=eu&user=" +
                                Ostrel::sha1Hex("someone@example.test"));
    EXPECT_EQ(details.machineId, 77);
    EXPECT_EQ(details.site, "x");
    // Neither header was sent: a missing retention reads as 30 and a missing admin id as -1.
    EXPECT_EQ(details.dataRetention, 30);
    EXPECT_EQ(details.rootAdminId, -1);
}

TEST_F(ConfigTest, ServiceErrorInHeaderLeavesTheRecord)
{
    // The answer carries a new Site next to the error text. The error has to be noticed before any
    // field is written, or "y" would end up in the record.
    control("POST", "config",
            R"({"headers": {"VARO-Response": "error: machine removed", "Site": "y"}})");
    try {
        call(false);
        ADD_FAILURE() << "no exception";
    } catch (const VARO::VAROException &e) {
        EXPECT_EQ(std::string(e.what()), "error: machine removed");
    }
    // Still the constructor's marker, so a caller can go on using its earlier record after a
    // service error.
    EXPECT_EQ(details.site, "left over");
}

TEST_F(ConfigTest, HttpErrorsAndTimeOut)
{
    control("POST", "config", R"({"headers": {"Site": "z"}})");
    // 304 counts as a failure like the others: a call returns normally only if the status is
    // accepted first.
    for (int status : {500, 401, 304}) {
        // The Site value "z" would reach the record if the headers were read before the status was
        // judged.
        cannedAnswer("/client/get_config", status, "", R"({"Site": "z"})");
        try {
            // The 304 case is asked for with HEAD, the other two with GET, so both kinds of
            // request are covered.
            call(status != 304);
            ADD_FAILURE() << status << ": no exception";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            // The exception has no text of its own for a bad status; the caller learns the status
            // from the request it carries.
            EXPECT_EQ(e.message(), "");
            EXPECT_EQ(e.request()->response().status.status, status);
        }
        EXPECT_EQ(details.site, "left over");
    }
    // The delay of the slow answer must be longer than this broker's limit, otherwise the call
    // would succeed and the test would fail.
    Ostrel::HTTP::RequestBroker::ptr impatient = makeBroker(300000);
    fault(R"({"kind": "slow", "delay": 3, "match": "/client/get_config"})");
    EXPECT_THROW(run([&] {
                     VARO::getConfig(impatient, base, "", "m-1", "kivo", "", "", "", kPlatform,
                                     false, details);
                 }),
                 Ostrel::TimedOutException);
}

// The header reader on its own: every rule of the table.
TEST(ConfigHeaders, Rules)
{
    // One row gives the headers and the values expected from them. The empty row shows the
    // defaults: both flags false, machine id -1, retention 30, admin id -1 and connections 0.
    struct Case
    {
        // Names are looked up without regard to case: "update-required" sets the flag just as
        // "Update-Required" does.
        Ostrel::HTTP::StringMap headers;
        // A flag is true for exactly "1"; "true" and "1 " with a trailing blank both give false.
        // Branding also needs a non-empty Win-URL, so "1" with an empty URL stays false.
        bool updateRequired, resellerBranding;
        // Numbers are read as a decimal prefix: " 12abc" gives 12, and a value of twenty nines is
        // clamped to the 64-bit maximum.
        std::int64_t machineId;
        // The default 30 stands for a missing header, not for an unreadable one: "x" has no digits
        // and gives 0. For connections, 99999999999 is clamped to the 32-bit maximum.
        std::int32_t dataRetention, rootAdminId, connections;
    } cases[] = {
        {{}, false, false, -1, 30, -1, 0},
        {{{"update-required", "1"}}, true, false, -1, 30, -1, 0},
        {{{"Update-Required", "true"}}, false, false, -1, 30, -1, 0},
        {{{"Update-Required", "1 "}}, false, false, -1, 30, -1, 0},
        {{{"X-Reseller-Branding", "1"}, {"X-Reseller-Branding-Win-URL", ""}},
         false,
         false,
         -1,
         30,
         -1,
         0},
        {{{"X-Reseller-Branding", "1"}, {"X-Reseller-Branding-Win-URL", "https://b"}},
         false,
         true,
         -1,
         30,
         -1,
         0},
        {{{"X-MachineID", " 12abc"}, {"X-Data-Retention", "x"}, {"Root-Admin-ID", "-3"}},
         false,
         false,
         12,
         0,
         -3,
         0},
        {{{"X-MachineID", "99999999999999999999"}, {"X-Connections-Per-Host", "99999999999"}},
         false,
         false,
         std::numeric_limits<std::int64_t>::max(),
         30,
         -1,
         std::numeric_limits<std::int32_t>::max()},
        {{{"VARO-Response", "OK"}, {"Site", "s"}}, false, false, -1, 30, -1, 0},
        {{{"VARO-Response", "err"}}, false, false, -1, 30, -1, 0},
    };
    for (const Case &c : cases) {
        VARO::ConfigDetails d;
        // Old values are planted first. In the empty row the id 5 must turn back into -1 and the
        // flag into false, which fails if absent headers are skipped.
        d.site = "stale";
        d.machineId = 5;
        d.updateRequired = true;
        VARO::ParseConfigHeader(c.headers, d);
        EXPECT_EQ(d.updateRequired, c.updateRequired);
        EXPECT_EQ(d.resellerBranding, c.resellerBranding);
        EXPECT_EQ(d.machineId, c.machineId);
        EXPECT_EQ(d.dataRetention, c.dataRetention);
        EXPECT_EQ(d.rootAdminId, c.rootAdminId);
        EXPECT_EQ(d.connectionsPerHost, c.connections);
        // every field is rewritten: nothing of an earlier answer stays
        EXPECT_EQ(d.site, c.headers.count("Site") ? c.headers.at("Site") : "");
    }
    VARO::ConfigDetails d;
    d.site = "kept";
    // Both the header name and the error word match in any case. The record stays whole because
    // the check comes before the first assignment.
    EXPECT_THROW(VARO::ParseConfigHeader({{"varo-response", "ERROR"}, {"Site", "new"}}, d),
                 VARO::VAROException);
    EXPECT_EQ(d.site, "kept");
}

}  // namespace
