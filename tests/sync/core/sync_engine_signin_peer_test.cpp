// The engine's sign-in against the stand-in over TLS: the sign-in through a company's sign-on
// service (success and each way it fails), the choice among several partners of one account, a
// service whose certificate is not trusted, and the retry predicate in each state of the engine.
#include "sync/core/sync_engine_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/json.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/tls_peers.h"
#include "peers/fiber_run.h"
#include "peers/free_port.h"
#include "sync/core/engine_fixture.h"
#include "sync/core/remote_fixture.h"
#include "sync/db/snapshot.h"
#include "sync/services/network_auth.h"
#include "sync/services/notifications.h"
#include "sync/services/sso_side_util.h"

namespace {

using enginetest::kClientSecret;
using enginetest::kPassword;
using enginetest::Recorder;

// These values are distinctive so that expectNoSecretLogged can search the log for them literally.
// A short or common text here could match unrelated log lines.
const char kSsoToken[] = "sso-tok-8c1d-very-private";
const char kSsoTokenSecret[] = "sso-tsec-42ab-private";
const char kCode[] = "c0de-engine-browser-9f";

// Added to APP_STATE when a test asks the recorder for a sequence. An error of one of these types
// then appears among the states, and an exact comparison of the sequence fails on it.
const std::uint32_t kErrors = Sync::Notification::ACCOUNT_ERROR_PERM |
                              Sync::Notification::NETWORK_ERROR_TRANS |
                              Sync::Notification::UNEXPECTED_ERROR | Sync::Notification::CANCEL |
                              Sync::Notification::SERVER_ERROR_PERM;

// Counts occurrences that do not overlap, as the search goes on after the end of each match: "aa"
// is found once in "aaa". The needle must not be empty, because the position would then stand
// still and the loop would not end.
int countOf(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (std::string::size_type at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// --- the sign-in through the sign-on service ---------------------------------------------------

class FederatedSignIn : public enginetest::EngineTest
{
protected:
    // Registers the client id and secret the engine will present, then points the engine's sign-on
    // host at the side's own service. FailuresEndTheStart repeats both steps after each reset, so
    // a change here belongs there too.
    FederatedSignIn()
    {
        side.control("POST", "sso/client",
                     std::string(R"({"id": ")") + Sync::AuthClient::clientId() +
                         R"(", "secret": ")" + kClientSecret + "\"}");
        side.setting("kivo.authhost", side.ssoUri());
    }

    void partner(const std::string &subdomain, const std::string &configJson)
    {
        kivotest::ssoPartner(side, subdomain, configJson);
    }
    // The code is the same kCode for each subdomain, so one constant is enough for the search of
    // the log at the end of a test. The token JSON is what trading that code brings.
    void browserCode(const std::string &subdomain, const std::string &tokenJson)
    {
        kivotest::ssoBrowserCode(side, subdomain, kCode, tokenJson);
    }
    static std::string tokenJson(bool withUser, long long userId)
    {
        std::string t = std::string(R"({"access_token": ")") + kSsoToken +
                        R"(", "token_secret": ")" + kSsoTokenSecret + R"(", "token_type": "bearer")";
        if (withUser)
            t += R"(, "username": "ada@example.com")";
        if (userId)
            t += R"(, "user_id": )" + std::to_string(userId);
        return t + "}";
    }

    // A sync-mode engine of the subdomain whose browser step is browser (the real sign-in page
    // when none is given).
    void makeFederatedEngine(const std::string &subdomain,
                             std::function<std::string(const std::string &)> browser = nullptr)
    {
        // The engine is only built and wired here. The caller starts it with authenticate, which
        // lets a test pick a forced or an unforced sign-in.
        engine = Sync::createSyncEngine(true);
        engine->setClientInfo("zosync_linux_client", "Kivo Sync", "kivosync", "1.2.3.4", "", "eu",
                              "de");
        engine->setSubdomain(subdomain, "");
        // The path is the same for each engine made within one test, so a second engine starts
        // from what the first one left. It also means the first must be stopped and destroyed
        // before the next one is made.
        engine->setSnapshotPath((dir / "state.dat").string());
        // An empty function, which is also what a nullptr in a case table becomes, selects the
        // page of the side's service. The replacement must happen before the callback below copies
        // browser.
        if (!browser)
            browser = [this](const std::string &address) {
                std::pair<int, std::string> page;
                // The engine's fiber waits for the browser, as it waits for the user's.
                EXPECT_TRUE(kivotest::runOnFiber(
                    side.ioManager(), [&] { page = kivotest::openSignInPage(side, address); },
                    30000));
                // The sign-in page has to end in a redirect. The second half of the pair is handed
                // back to the engine as what the browser brought.
                EXPECT_EQ(page.first, 302) << address;
                return page.second;
            };
        // Wraps whichever browser was chosen, so the uses are counted for the real page and for a
        // case's own function alike. The count goes up before the browser runs and so includes one
        // that throws.
        engine->setWebAuthCallback([this, browser](const std::string &address) {
            {
                // The inner block releases the lock before the browser is called. That call may
                // take long or throw, and the other callbacks and the test body need the same
                // mutex.
                std::lock_guard<std::mutex> lock(tokenMutex);
                ++browserUses;
            }
            return browser(address);
        });
        engine->setAuthResultCallback([this](const std::string &sub, const std::string &type,
                                             const std::string &user, const Sync::TokenPair &t) {
            std::lock_guard<std::mutex> lock(tokenMutex);
            authResults.push_back(sub + "|" + type + "|" + user + "|" + t.key + "|" + t.secret);
        });
        // Kept apart from authResults because the federated test checks that this callback stays
        // silent while the other one fires once.
        engine->setTokenUpdateCallback([this](const Sync::TokenPair &token) {
            std::lock_guard<std::mutex> lock(tokenMutex);
            tokens.push_back(token.key);
        });
    }

    int grantUses() { return kivotest::ssoGrantUses(side); }

    // Reads the log once, at the moment of the call, so it belongs at the end of a test, after the
    // engines have done their work. The failing secret is named in the message.
    void expectNoSecretLogged()
    {
        const std::string log = side.logText();
        for (const char *secret : {kSsoToken, kSsoTokenSecret, kCode, kClientSecret})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
    }

    // Written by the engine's callbacks and read by the test body, so both sides take tokenMutex.
    // Neither member is cleared when another engine is made: the totals run over the whole test,
    // which the second sign-in below relies on.
    int browserUses = 0;
    std::vector<std::string> authResults;
};

// A forced sign-in of a company account: the browser step, the token traded at the sign-on
// service, the client told, the credentials filled; the account is then reached with them.
TEST_F(FederatedSignIn, SignsInThroughTheBrowserAndReachesAuthenticated)
{
    account(true);
    partner("acme", R"({"type": "ldap", "channel": ["desktop", "web"]})");
    browserCode("acme", tokenJson(true, 77));
    Recorder recorder;
    makeFederatedEngine("acme");
    engine->authenticate(true);
    // The assertion stops the test when the state is not reached, because the credentials and
    // counts read below have their meaning only after the sign-in is complete.
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
        << side.logText();
    // The exact list proves more than success: state 1 (connecting) is followed directly by state
    // 2 (authenticated), with no repeated state and none of the error types in between.
    EXPECT_EQ(recorder.sequence(Sync::Notification::APP_STATE | kErrors),
              (std::vector<std::string>{"APP_STATE:1", "APP_STATE:2"}));
    {
        std::lock_guard<std::mutex> lock(tokenMutex);
        EXPECT_EQ(browserUses, 1);
        // One entry only, so the client is told once per sign-in, and it gets the user name from
        // the token answer.
        EXPECT_EQ(authResults, (std::vector<std::string>{std::string("acme|ldap|ada@example.com|") +
                                                         kSsoToken + "|" + kSsoTokenSecret}));
        EXPECT_TRUE(tokens.empty()) << "the password sign-in's callback is not the federated one's";
    }
    const Sync::Credentials &credentials = syncEngine().credentials();
    EXPECT_EQ(credentials.authType, "ldap");
    EXPECT_EQ(credentials.tokenKey, kSsoToken);
    EXPECT_EQ(credentials.tokenSecret, kSsoTokenSecret);
    EXPECT_EQ(credentials.userName, "ada@example.com");
    EXPECT_EQ(credentials.userId, 77);
    // The code was traded exactly once. The same number is checked again after the second engine
    // to show that it made no trade of its own.
    EXPECT_EQ(grantUses(), 1);
    // No password sign-in at the account service.
    Ostrel::JSON::Value issued = side.controlJson("GET", "account/issued");
    EXPECT_TRUE(boost::get<Ostrel::JSON::Array>(issued["tokens"]).empty());
    // A federated sign-in goes through no choice of partner, and the snapshot's partner stays at
    // -1.
    EXPECT_EQ(syncEngine().snapshot()->getPartner(), -1);
    // The first engine has to be gone before the second is made, as both use the same state.dat.
    engine->stop();
    engine.reset();

    // Only a subdomain and no forced sign-in: the engine proceeds on what it has, without asking
    // the sign-on service again.
    Recorder second;
    // This engine gets the working browser page as well, so an unwanted browser step would succeed
    // quietly. Only the unchanged counts below would give it away.
    makeFederatedEngine("acme");
    engine->authenticate(false);
    ASSERT_TRUE(second.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
        << side.logText();
    EXPECT_EQ(grantUses(), 1);
    {
        std::lock_guard<std::mutex> lock(tokenMutex);
        EXPECT_EQ(browserUses, 1);
        EXPECT_EQ(authResults.size(), 1u);
    }
    EXPECT_EQ("[]", side.standIn().refused());
    expectNoSecretLogged();
}

// Each way the federated sign-in fails ends the start: APP_STATE 1, the error, APP_STATE 0, and
// the engine UNINITIALIZED.
TEST_F(FederatedSignIn, FailuresEndTheStart)
{
    account(true);
    // A port with no listener makes the connection be refused at once, which gives the case a
    // definite exception name to find in the log.
    const std::string closedPort =
        "https://127.0.0.1:" + std::to_string(kivotest::freeLoopbackPort());
    // One row for each way to fail. The table relies on two details: "nobody" is a subdomain no
    // row registers, so the service itself refuses it, and "noweb" is a partner whose channel list
    // lacks "web", which fails before a browser is needed.
    struct Case
    {
        const char *what;
        const char *subdomain;
        // Runs after the working set-up of the loop, so a row states only what it breaks. A row
        // with an empty function fails through its subdomain or its browser instead.
        std::function<void()> arrange;
        // A nullptr takes the real sign-in page. The other two outcomes differ for the engine: an
        // empty string is an account error, while an aborted operation is reported as CANCEL.
        std::function<std::string(const std::string &)> browser;
        const char *error;         // the error notification: type:code:message, or its start
        bool errorIsPrefix;
        // The text may come from the engine's log category or from the one for authentication.
        // Both are captured, and a match in either is enough.
        const char *logged;        // a line the failure logs
        // Only the last row uses a grant: its code is accepted and the answer then lacks a token.
        // The other rows fail before the trade, so they expect 0.
        int grantsUsed;            // grants exchanged at the sign-on service
    } cases[] = {
        {"unknown subdomain: the service's error answer", "nobody", [] {}, nullptr,
         "ACCOUNT_ERROR_PERM:0:invalid_request", true, "Auth server exception: invalid_request", 0},
        {"set-up call answered 503", "acme",
         [this] {
             // Replaces the answer to the set-up call. The reset at the top of the next round
             // comes before the next row's set-up, so each row starts from the working service.
             side.control("POST", "sso/reply",
                          R"({"call": "config", "status": 503, "body": "down for a while", )"
                          R"("content_type": "text/plain"})");
         },
         nullptr, "NETWORK_ERROR_TRANS:0:Error 503", true, "get auth type and token", 0},
        {"nothing listens at the sign-on address", "acme",
         [this, closedPort] { side.setting("kivo.authhost", closedPort); }, nullptr,
         "NETWORK_ERROR_TRANS:0", false,
         "Failed to connect to Auth server. Error: boost::exception_detail::clone_impl<Ostrel::"
         "ConnectionRefusedException>", 0},
        {"no browser channel", "noweb",
         [this] { partner("noweb", R"({"type": "ldap", "channel": ["desktop"]})"); }, nullptr,
         "ACCOUNT_ERROR_PERM:0:fedid_not_enabled", false, "Authentication type for subdomain noweb",
         0},
        {"the browser brings no code", "acme", [] {},
         [](const std::string &) { return std::string(); }, "ACCOUNT_ERROR_PERM:0:web_auth_failure",
         false, "Unable to start engine because of auth server error.", 0},
        {"the user closed the browser", "acme", [] {},
         [](const std::string &) -> std::string { throw Ostrel::OperationAbortedException(); },
         "CANCEL:0:fedid_auth_cancel", false, "Unable to start engine because of auth server error.",
         0},
        {"the token answer has no token", "acme",
         [this] { browserCode("acme", R"({"token_type": "bearer"})"); }, nullptr,
         "UNEXPECTED_ERROR:0:No token returned", false,
         "getFedIdAccessToken return nothing for subdomain: acme", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: reset first, then the client, the host, the partner and the code, and
        // the row's own change last. The host must be set again as well, because one row points it
        // at the closed port.
        side.control("POST", "sso/reset");
        side.control("POST", "sso/client",
                     std::string(R"({"id": ")") + Sync::AuthClient::clientId() +
                         R"(", "secret": ")" + kClientSecret + "\"}");
        side.setting("kivo.authhost", side.ssoUri());
        partner("acme", R"({"type": "ldap", "channel": ["web"]})");
        browserCode("acme", tokenJson(true, 5));
        c.arrange();
        // Both captures are created before the engine is started, so that they hold the lines of
        // the whole start.
        ostreltest::LogCapture capture("zosync:engine");
        ostreltest::LogCapture auth("zosync:auth");
        Recorder recorder;
        makeFederatedEngine(c.subdomain, c.browser);
        engine->authenticate(true);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::UNINITIALIZED))
            << side.logText();
        std::vector<std::string> seen = recorder.sequence(Sync::Notification::APP_STATE | kErrors);
        // The size is asserted, not just expected, because the three elements are indexed below.
        ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
        EXPECT_EQ(seen[0], "APP_STATE:1");
        // Compares just the length of the expected text, so a longer message passes:
        // "NETWORK_ERROR_TRANS:0:Error 503" may be followed by further detail. The rows without
        // the flag must match in full.
        if (c.errorIsPrefix) {
            EXPECT_EQ(seen[1].compare(0, std::strlen(c.error), c.error), 0) << seen[1];
        } else {
            EXPECT_EQ(seen[1], c.error);
        }
        EXPECT_EQ(seen[2], "APP_STATE:0");
        // The service's error answer is the message, word for word as the warning gives it.
        const std::string answerPrefix = "ACCOUNT_ERROR_PERM:0:invalid_request";
        // Applies to the unknown subdomain only. Cutting off the 21 characters of
        // "ACCOUNT_ERROR_PERM:0:" leaves the service's message, which must follow the warning's
        // own words in the log.
        if (seen[1].compare(0, answerPrefix.size(), answerPrefix) == 0) {
            EXPECT_TRUE(capture.contains("Auth server exception: " +
                                         seen[1].substr(std::strlen("ACCOUNT_ERROR_PERM:0:"))))
                << capture.all();
        }
        EXPECT_EQ(engine->getState(), Sync::UNINITIALIZED);
        // This general line is expected for each row, in addition to the row's own line checked
        // next.
        EXPECT_TRUE(capture.contains("Unable to start engine because of auth server error."))
            << capture.all();
        EXPECT_TRUE(capture.contains(c.logged) || auth.contains(c.logged))
            << capture.all() << auth.all();
        EXPECT_EQ(grantUses(), c.grantsUsed);
        // Holds for the last row too, where the trade took place: a failed sign-in leaves no token
        // key behind.
        EXPECT_TRUE(syncEngine().credentials().tokenKey.empty());
        engine->stop();
        // The failed start has already announced state 0. The count is taken after stop to show
        // that stopping such an engine does not announce it a second time.
        EXPECT_EQ(recorder.count(Sync::Notification::APP_STATE, Sync::UNINITIALIZED), 1);
        engine.reset();
    }
    EXPECT_EQ("[]", side.standIn().refused());
    expectNoSecretLogged();
}

// --- the choice among partners ------------------------------------------------------------------

using PartnerChoice = enginetest::EngineTest;

// The account answers with its partners: the engine picks one (the lowest id, or the one named
// by kivo.partner, the later of two named alike), says so in one warning, asks again with that
// partner and keeps it in the snapshot.
TEST_F(PartnerChoice, ChoosesAsksAgainAndRecords)
{
    // The ids are out of order on purpose. The expected choice, 12, stands second in the answer,
    // so an engine that took the first entry as received would fail.
    const std::string three =
        R"([{"partner_id": 40, "partner_name": "pn40", "name": "Work"},)"
        R"({"partner_id": 12, "partner_name": "pn12", "name": "Home"},)"
        R"({"partner_id": 31, "partner_name": "pn31", "name": "Other"}])";
    // Tells two rules apart. Among the two partners named "Home" the later is meant by id, 31
    // after 12, although 31 is received first. The third has "Home" as its partner_name only, so
    // matching on that field would wrongly give 40.
    const std::string alike =
        R"([{"partner_id": 31, "partner_name": "second", "name": "Home"},)"
        R"({"partner_id": 12, "partner_name": "first", "name": "Home"},)"
        R"({"partner_id": 40, "partner_name": "Home", "name": "Work"}])";
    struct Case
    {
        const char *what;
        std::string partners;
        const char *preferred;
        // Passed with the account information. In the last row it is "31" while kivo.partner names
        // "Work", which is id 40: the expected 31 shows that the client's own partner outranks the
        // setting.
        const char *stored;  // the client's partner text
        int chosen;
        // Given in ascending id order, which is the order of the warning and not that of the
        // service's answer. An empty list also means that the engine asks for authorization only
        // once.
        std::vector<std::string> listed;  // the warning's partner lines; empty: no warning
    } cases[] = {
        {"none preferred: the first (lowest id)", three, "", "", 12,
         {"Partner: \"Home\" id=12", "Partner: \"Other\" id=31", "Partner: \"Work\" id=40"}},
        {"the preferred one", three, "Other", "", 31,
         {"Partner: \"Home\" id=12", "Partner: \"Other\" id=31", "Partner: \"Work\" id=40"}},
        {"a preferred name nobody has: the first", three, "Nobody", "", 12,
         {"Partner: \"Home\" id=12", "Partner: \"Other\" id=31", "Partner: \"Work\" id=40"}},
        {"two named alike: the later", alike, "Home", "", 31,
         {"Partner: \"Home\" id=12", "Partner: \"Home\" id=31", "Partner: \"Work\" id=40"}},
        {"the client's own partner is taken without a choice", three, "Work", "31", 31, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The engine records its choice in this file, so a file left by the preceding row could
        // decide the partner here. Removing a file that does not exist is no error, which covers
        // the first round.
        boost::filesystem::remove(dir / "state.dat");
        side.control("POST", "account/user",
                     std::string(R"({"user": "Ada@Example.com", "password": ")") + kPassword +
                         R"(", "partners": )" + c.partners + "}");
        // Set in each round, even to an empty text, so that the preference of the preceding row
        // does not carry over.
        side.setting("kivo.partner", c.preferred);
        account(true);
        // Cleared after the set-up and before the engine exists, so the authorization requests
        // counted below are this engine's alone.
        side.control("DELETE", "requests");
        ostreltest::LogCapture capture("zosync:engine");
        Recorder recorder;
        makeEngine(true);
        // The token pair is empty, so the engine has to sign in with the password and meets the
        // list of partners. The address is given in mixed case, while the warning is expected to
        // show it in lower case.
        engine->setAccountInfo("Ada@Example.com", kPassword, Sync::TokenPair(), c.stored);
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
            << side.logText();

        EXPECT_EQ(syncEngine().snapshot()->getPartner(), c.chosen);
        EXPECT_EQ(engine->getPartner(), c.chosen);
        // The token was issued for the chosen partner.
        Ostrel::JSON::Value issued = side.controlJson("GET", "account/issued");
        Ostrel::JSON::Array &grants = boost::get<Ostrel::JSON::Array>(issued["grants"]);
        ASSERT_FALSE(grants.empty());
        // The last grant is the one that counts, as the token comes from the final request. The id
        // is text in this JSON, hence the conversion of the expected number.
        EXPECT_EQ(boost::get<std::string>(grants.back()["partner_id"]), std::to_string(c.chosen));

        std::vector<std::string> warnings;
        // Other warnings may be logged during a start, so only the lines about partners are kept.
        // The number of those that remain is part of the check.
        for (const std::string &line : capture.texts(Ostrel::WARN))
            if (line.find("partners found") != std::string::npos)
                warnings.push_back(line);
        const std::string requests = side.control("GET", "requests");
        if (c.listed.empty()) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(countOf(requests, "/login/oauth/authorize?"), 1);
        } else {
            std::string chosenName;
            // Takes the name from the listed line with the chosen id. The text before the name,
            // Partner: and a quote, is 10 characters long, so in the line for id 12 the name
            // starts at 10, the closing quote is at 14, and the 4 characters between are Home.
            for (const std::string &line : c.listed)
                if (line.find(" id=" + std::to_string(c.chosen)) != std::string::npos)
                    chosenName = line.substr(10, line.find('"', 10) - 10);
            // The count is fixed at 3 because each row that expects a warning has three partners.
            // A row with another number needs this text changed.
            std::string expected =
                "3 partners found for the same account ada@example.com\n"
                "Vessa will try " + chosenName + "\n"
                "To choose a different account set config var \"kivo.partner\" with the partner "
                "name for the desired partner, \n"
                "or make sure a different password is used for each account.\n";
            for (const std::string &line : c.listed)
                expected += line + "\n";
            ASSERT_EQ(warnings.size(), 1u) << capture.all();
            // The whole text is compared, so the wording, the order of the partners and the line
            // ends are all fixed by this test.
            EXPECT_EQ(warnings[0], expected);
            // Asked twice: first without a partner, then with the chosen one.
            EXPECT_EQ(countOf(requests, "/login/oauth/authorize?"), 2);
            EXPECT_NE(requests.find("partner_id=" + std::to_string(c.chosen)), std::string::npos);
        }
        // The engine must be gone before the next round removes its snapshot file.
        engine->stop();
        engine.reset();
    }
    EXPECT_EQ("[]", side.standIn().refused());
}

// --- a certificate the client does not trust ----------------------------------------------------

class UntrustedService : public FederatedSignIn
{
};

// Whatever step meets the untrusted certificate first (the account service with a stored token,
// the password sign-in, the sign-on service), the start ends with the secure-connection error.
TEST_F(UntrustedService, EndsTheStartWithTheSecureConnectionError)
{
    kivotest::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok);
    account(true);
    partner("acme", R"({"type": "ldap", "channel": ["web"]})");
    browserCode("acme", tokenJson(true, 5));
    // Each way makes a different service the first to be reached over TLS. The password way uses
    // the account as makeEngine sets it up, and the stored-token way replaces that with a token to
    // try first.
    enum Way { STORED_TOKEN, PASSWORD, FEDERATED };
    for (Way way : {STORED_TOKEN, PASSWORD, FEDERATED}) {
        SCOPED_TRACE(way == STORED_TOKEN ? "stored token" : way == PASSWORD ? "password" : "sso");
        // Another authority than the one that signed the stand-in's certificate.
        side.setting("ssl.extracafile", certificates.pem("otherca"));
        side.control("DELETE", "requests");
        ostreltest::LogCapture capture("zosync:engine");
        Recorder recorder;
        if (way == FEDERATED) {
            makeFederatedEngine("acme");
        } else {
            makeEngine(true);
            if (way == STORED_TOKEN)
                engine->setAccountInfo("Ada@Example.com", kPassword,
                                       Sync::TokenPair{"stored-token-1", ""}, "");
        }
        // Only the federated way is forced. As the first federated test shows, an unforced start
        // with just a subdomain would not ask the sign-on service at all.
        engine->authenticate(way == FEDERATED);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::UNINITIALIZED))
            << side.logText();
        EXPECT_EQ(recorder.sequence(Sync::Notification::APP_STATE | kErrors),
                  (std::vector<std::string>{"APP_STATE:1",
                                            "SERVER_ERROR_PERM:0:Failed to create a secure connection",
                                            "APP_STATE:0"}));
        EXPECT_EQ(engine->getState(), Sync::UNINITIALIZED);
        std::vector<std::string> errors = capture.texts(Ostrel::ERROR);
        bool found = false;
        // The reason for the rejected certificate stands between these two fixed parts and is left
        // open. The line must be longer than both together, which demands that some reason is
        // given and keeps the start of the tail comparison from going below zero.
        const std::string head = "SSL CertificateVerificationException error - ";
        const std::string tail = " - If using a test network verify your SSL config var settings";
        for (const std::string &line : errors)
            found = found || (line.compare(0, head.size(), head) == 0 && line.size() > head.size() + tail.size() &&
                              line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
        EXPECT_TRUE(found) << capture.all();
        // Nothing reached a service: the handshake failed before any request.
        EXPECT_EQ(side.control("GET", "requests"), "[]");
        engine->stop();
        EXPECT_EQ(recorder.count(Sync::Notification::APP_STATE, Sync::UNINITIALIZED), 1);
        engine.reset();
    }
}

// --- the retry predicate ------------------------------------------------------------------------

using RetryPredicate = enginetest::EngineTest;

std::string dropMachineInfo(int count)
{
    return R"({"kind": "drop", "match": "/client/machine_get_info", "count": )" +
           std::to_string(count) + "}";
}

// While connecting, a failing request is retried for as long as it fails (here 14 times, more
// than the limit of a running engine), and the engine says it is offline until it got through.
TEST_F(RetryPredicate, ConnectingRetriesWithoutLimitAndGoesOffline)
{
    account(true);
    side.control("DELETE", "requests");
    // Set before the engine starts, so that the very first request of this kind is already
    // dropped.
    side.standIn().fault(dropMachineInfo(14));
    Recorder recorder;
    makeEngine(true);
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
        << side.logText();
    side.standIn().control("DELETE", "fault");
    // 14 dropped requests and the one that got through make 15. Dropped requests are on the list
    // too, which is what makes the retries countable.
    EXPECT_EQ(countOf(side.control("GET", "requests"), "/client/machine_get_info?"), 15);
    // Offline is announced once and not for each of the 14 failures, and online comes before the
    // authenticated state.
    EXPECT_EQ(recorder.sequence(Sync::Notification::APP_STATE | Sync::Notification::NETWORK_CONNECTION),
              (std::vector<std::string>{"APP_STATE:1", "NETWORK_CONNECTION:0",
                                        "NETWORK_CONNECTION:1", "APP_STATE:2"}));
    EXPECT_TRUE(engine->isOnline());
}

// Once authenticated the limit holds: the first try and zosync.maxretries retries (10 by
// default), then the failure is the caller's; the engine stays online and AUTHENTICATED.
TEST_F(RetryPredicate, AuthenticatedStopsAfterTheLimit)
{
    account(true);
    Recorder recorder;
    makeEngine(true);
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
        << side.logText();
    // The first round below depends on the default of 10 without setting it, so the test stops
    // here if the setting has another value.
    ASSERT_EQ(Ostrel::Config::lookup("zosync.maxretries")->toString(), "10");
    boost::shared_ptr<Ostrel::IOManager> io = syncEngine().getIOManager();
    // The default has to come first, since the setting is changed for the second round and not put
    // back within the loop.
    for (int limit : {10, 3}) {
        SCOPED_TRACE(limit);
        if (limit != 10)
            side.setting("zosync.maxretries", std::to_string(limit));
        side.control("DELETE", "requests");
        // 100 is well above the 11 requests of the larger limit, so it is the limit that ends the
        // retries and not the end of the fault.
        side.standIn().fault(dropMachineInfo(100));
        ostreltest::LogCapture capture("zosync:engine");
        // Runs on the engine's own IO manager. That the call finishes in the time allowed shows
        // that the retries come to an end.
        ASSERT_TRUE(kivotest::runOnFiber(*io, [&] { syncEngine().refreshQuota(); }, 60000));
        side.standIn().control("DELETE", "fault");
        // The first try comes on top of the retries: 11 requests for a limit of 10, and 4 for a
        // limit of 3.
        EXPECT_EQ(countOf(side.control("GET", "requests"), "/client/machine_get_info?"), limit + 1);
        EXPECT_TRUE(capture.contains("Unable to refresh the account information")) << capture.all();
        EXPECT_EQ(engine->getState(), Sync::AUTHENTICATED);
        EXPECT_TRUE(engine->isOnline());
        EXPECT_EQ(recorder.count(Sync::Notification::NETWORK_CONNECTION, 0), 0);
        Sync::SyncEngineImpl &impl = Sync::impl(syncEngine());
        // Checks the edge directly: the limit itself still allows a retry, and one more does not.
        EXPECT_TRUE(impl.shouldRetryRequest(limit));
        EXPECT_FALSE(impl.shouldRetryRequest(limit + 1));
    }
    // Paused or stopped: no retry at all.
    engine->goIdle(false);
    // 1 is within either limit used above, so the refusal comes from the engine's state and not
    // from the count.
    EXPECT_FALSE(Sync::impl(syncEngine()).shouldRetryRequest(1));
    engine->stop();
    EXPECT_FALSE(Sync::impl(syncEngine()).shouldRetryRequest(1));
}

// A forced sign-in is not retried: its failure is the user's to see at once.
TEST_F(RetryPredicate, ForcedSignInIsNotRetried)
{
    account(true);
    side.control("DELETE", "requests");
    // Five drops leave room for retries to show up. If the engine tried again, the count below
    // would be more than 1.
    side.standIn().fault(R"({"kind": "drop", "match": "/login/oauth/authorize", "count": 5})");
    Recorder recorder;
    makeEngine(true);
    engine->authenticate(true);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::UNINITIALIZED))
        << side.logText();
    side.standIn().control("DELETE", "fault");
    EXPECT_EQ(countOf(side.control("GET", "requests"), "/login/oauth/authorize?"), 1);
    std::vector<std::string> seen = recorder.sequence(Sync::Notification::APP_STATE | kErrors);
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    // 20 is the length of "NETWORK_ERROR_TRANS:" with its colon. The code and the message after it
    // are left open.
    EXPECT_EQ(seen[1].compare(0, 20, "NETWORK_ERROR_TRANS:"), 0) << seen[1];
    EXPECT_EQ(recorder.count(Sync::Notification::NETWORK_CONNECTION, 0), 0);
}

// A pause or a stop while connecting ends the endless retries: the engine takes the state it was
// switched to, and the authentication fiber announces nothing further.
TEST_F(RetryPredicate, SwitchWhileRetryingEndsTheBootstrap)
{
    for (bool pause : {true, false}) {
        SCOPED_TRACE(pause ? "pause" : "stop");
        account(true);
        side.control("DELETE", "requests");
        // So many drops that the fault cannot run out first: the engine is still retrying when it
        // is switched.
        side.standIn().fault(dropMachineInfo(100000));
        ostreltest::LogCapture capture("zosync:engine");
        Recorder recorder;
        makeEngine(true);
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::NETWORK_CONNECTION, 0)) << side.logText();
        EXPECT_FALSE(engine->isOnline());
        // More than 12 requests is past the 11 that a running engine makes with the default limit
        // of 10, so the switch below interrupts retries that have no limit.
        ASSERT_TRUE(remotetest::eventually([&] {
            return countOf(side.control("GET", "requests"), "/client/machine_get_info?") > 12;
        }));
        EXPECT_EQ(engine->getState(), Sync::CONNECTING);
        if (pause)
            engine->goIdle(false);
        else
            engine->stop();
        // Removed only after the switch. Earlier, a retry could get through and the engine could
        // authenticate before it was paused or stopped.
        side.standIn().control("DELETE", "fault");
        // Read without waiting, so goIdle and stop must both have the new state in place when they
        // return.
        EXPECT_EQ(engine->getState(), pause ? Sync::IDLE : Sync::UNINITIALIZED);
        // The switched state follows the connecting one directly. An error or a further state from
        // the interrupted sign-in would make the list longer.
        EXPECT_EQ(recorder.sequence(Sync::Notification::APP_STATE | kErrors),
                  (std::vector<std::string>{"APP_STATE:1", pause ? "APP_STATE:5" : "APP_STATE:0"}));
        EXPECT_TRUE(capture.contains("Startup cancelled during initial bootstrap")) << capture.all();
        // Needed for the paused engine. In the other round it is a second stop, which the engine
        // has to accept.
        engine->stop();
        engine.reset();
    }
}

}  // namespace
