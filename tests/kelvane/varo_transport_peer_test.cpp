// Every account-service call through the same transport failures: an unexpected status, a service
// that does not answer in time, and a connection cut before the answer. Each call passes the
// chain's exception through unchanged and works again on the next attempt.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "kelvane/JSONHelper.h"
#include "kelvane/varo.h"
#include "ostrel/http/client.h"
#include "ostrel/string.h"

namespace {

using namespace Kelvane;
using kivotest::AccountServiceTest;

// One account-service call in a form the test can repeat. The path selects the requests a fault
// applies to and labels the failures; the broker is a parameter so that the same call can run with
// the normal or the short time limit.
struct Call
{
    const char *path;
    std::function<void(Ostrel::HTTP::RequestBroker::ptr, const Ostrel::URI &)> run;
};

// Prepares one machine, client, user and restore, so that every call in calls() succeeds when no
// fault is set. The ids there ("m-9", "bbc_uodjj", 3) have to match the ones registered in
// SetUp().
class TransportTest : public AccountServiceTest
{
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        password = kivotest::secret("transport-password-1");
        kivotest::secret(Ostrel::base64encode("carol@example.test:" + password));
        // Client id and secret are repeated as literals here, in the registration below and in the
        // token call; the three have to change together.
        kivotest::secret(Ostrel::base64encode("bbc_uodjj:transport-secret-2"));
        control("POST", "machine", R"({"machineid": "m-9", "quota": 5, "encryption": 0})");
        control("POST", "client", R"({"client_id": "bbc_uodjj",
                                      "client_secret": "transport-secret-2"})");
        control("POST", "user",
                R"({"user": "carol@example.test", "password": ")" + password + "\"}");
        control("POST", "restore", R"({"fields": {"restore_id": 3}})");
    }

    // A fresh code for the token call (its own exchange, on the main chain).
    std::string freshCode()
    {
        std::string code;
        std::set<VARO::PartnerDefinition> partners;
        try {
            run([&] {
                VARO::getAuthorizationCode(broker, base, "carol@example.test", password,
                                           "bbc_uodjj", "", partners, code);
            });
        } catch (const std::exception &e) {
            // A fatal assertion cannot be used in a function that returns a value, so the failure
            // is recorded and the empty string lets the test go on.
            ADD_FAILURE() << "no code: " << boost::diagnostic_information(e);
            return std::string();
        }
        return kivotest::secret(code);
    }

    // Builds the table of calls with valid arguments. A new call to the service needs its own row
    // to be covered by the transport test.
    std::vector<Call> calls()
    {
        // The password does not change during the test, so a copy goes into the lambda.
        std::string pw = password;
        return {
            {"/client/machine_get_info",
             [](Ostrel::HTTP::RequestBroker::ptr b, const Ostrel::URI &u) {
                 VARO::MachineInfo info;
                 VARO::machineGetInfo(b, u, "m-9", "a", "", "", "", "", "", info);
             }},
            {"/client/machine_set_encryption",
             [](Ostrel::HTTP::RequestBroker::ptr b, const Ostrel::URI &u) {
                 VARO::setEncryption(b, u, "m-9", VARO::DEFAULT, "", "");
             }},
            {"/client/get_config",
             [](Ostrel::HTTP::RequestBroker::ptr b, const Ostrel::URI &u) {
                 VARO::ConfigDetails d;
                 VARO::getConfig(b, u, "", "m-9", "kivo", "", "", "",
                                 {{"arch", "x"}, {"platform", "p"}}, false, d);
             }},
            {"/client/get_login_href",
             [](Ostrel::HTTP::RequestBroker::ptr b, const Ostrel::URI &u) {
                 VARO::requestLoginToken(b, u, "kivo", "");
             }},
            {"/login/oauth/authorize",
             [pw](Ostrel::HTTP::RequestBroker::ptr b, const Ostrel::URI &u) {
                 std::string code;
                 std::set<VARO::PartnerDefinition> partners;
                 // carol has no partners, so the empty partner id leads straight to a code.
                 VARO::getAuthorizationCode(b, u, "carol@example.test", pw, "bbc_uodjj", "",
                                            partners, code);
                 kivotest::secret(code);
             }},
            {"/login/oauth/access_token",
             [this](Ostrel::HTTP::RequestBroker::ptr b, const Ostrel::URI &u) {
                 // Captures this and not a copy of the code: m_code is replaced before each
                 // attempt, and the value must be read when the call runs.
                 kivotest::secret(
                     VARO::getAccessToken(b, u, "bbc_uodjj", "transport-secret-2", m_code));
             }},
            {"/client/log_transfer",
             [](Ostrel::HTTP::RequestBroker::ptr b, const Ostrel::URI &u) {
                 VARO::logTransfers(b, u, "m-9", "kivo", "", {}, {{"bytes", "1"}});
             }},
            {"/client/update_restore_file_counts",
             [](Ostrel::HTTP::RequestBroker::ptr b, const Ostrel::URI &u) {
                 VARO::updateRestoreCounts(b, u, 3, 1, 0);
             }},
            {"/client/update_restore_status",
             [](Ostrel::HTTP::RequestBroker::ptr b, const Ostrel::URI &u) {
                 VARO::updateRestoreStatus(b, u, "3", "ready");
             }},
            {"/client/load_restores",
             [](Ostrel::HTTP::RequestBroker::ptr b, const Ostrel::URI &u) {
                 VARO::getRestoreList(b, u, "ready");
             }},
        };
    }

    std::string password;
    // The code for the next token exchange, renewed before each attempt because a code can be
    // exchanged only once.
    std::string m_code;
};

TEST_F(TransportTest, StatusTimeOutAndCutConnectionForEveryCall)
{
    Ostrel::HTTP::RequestBroker::ptr impatient = makeBroker(300000);
    for (const Call &call : calls()) {
        SCOPED_TRACE(call.path);
        // Completes the JSON object that the fault texts leave open, for example {"kind":
        // "status", "status": 503, "match": "/client/get_config"}.
        const std::string match = std::string(", \"match\": \"") + call.path + "\"}";
        // Has to come before fault(): freshCode() itself requests /login/oauth/authorize, and in
        // that call's row it would run into the fault meant for the call under test.
        m_code = freshCode();
        fault(R"({"kind": "status", "status": 503)" + match);
        try {
            run([&] { call.run(broker, base); });
            ADD_FAILURE() << "no exception";
        } catch (const JSONParseException &) {
            // the token call reads its answer as JSON before it looks at the status
            EXPECT_STREQ(call.path, "/login/oauth/access_token");
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            // The empty message shows that the call added no text of its own to the exception.
            EXPECT_EQ(e.message(), "");
            EXPECT_EQ(e.request()->response().status.status, 503);
        } catch (const std::exception &e) {
            ADD_FAILURE() << boost::diagnostic_information(e);
        }

        m_code = freshCode();
        // The delay has to outlast the time limit of the impatient broker, which is used for this
        // step alone.
        fault(R"({"kind": "slow", "delay": 2)" + match);
        EXPECT_THROW(run([&] { call.run(impatient, base); }), Ostrel::TimedOutException);

        m_code = freshCode();
        // The answer is cut, not the request, so the service may already have acted and used up
        // the code. Only the base class is expected, as the exact type is left open.
        fault(R"({"kind": "drop", "side": "response")" + match);
        EXPECT_THROW(run([&] { call.run(broker, base); }), Ostrel::Exception);

        // and the call works again
        m_code = freshCode();
        // Nothing resets the faults, so this also relies on each of them being spent by the
        // request it hit.
        EXPECT_NO_THROW(run([&] { call.run(broker, base); }));
    }
}

}  // namespace
