// Restore list, restore progress and outcome, and transfer reports against the stand-in over TLS.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "kelvane/JSONHelper.h"
#include "kelvane/varo.h"
#include "ostrel/http/client.h"

namespace {

using namespace Kelvane;
using kivotest::AccountServiceTest;

// Restores are added to the test service with addRestore, then read or changed through the client.
// Each list call returns a new set, so nothing carries over between calls on the client side.
class RestoreTest : public AccountServiceTest
{
protected:
    // The fields are pasted in as JSON text without escaping, so the caller must pass a complete
    // object. The status decides which list the restore appears in.
    void addRestore(const std::string &fields, const std::string &status = "ready")
    {
        control("POST", "restore", "{\"status\": \"" + status + "\", \"fields\": " + fields + "}");
    }
    // The set is ordered and made unique by restore id, which the tests rely on when they take its
    // first and last element.
    std::set<VARO::RestoreDefinition> list(const std::string &status = "ready")
    {
        std::set<VARO::RestoreDefinition> result;
        run([&] { result = VARO::getRestoreList(broker, base, status); });
        return result;
    }
    // Keeps the order of the set, so comparing the vectors checks the order as well as the
    // content.
    std::vector<std::int64_t> ids(const std::set<VARO::RestoreDefinition> &restores)
    {
        std::vector<std::int64_t> result;
        for (const auto &r : restores)
            result.push_back(r.restoreId);
        return result;
    }
};

TEST_F(RestoreTest, ListInIdOrderWithNullableTexts)
{
    // Added in the order 30, 10, 20, with 20 under another status; the ready list must come back
    // as 10, 30.
    addRestore(R"({"restore_id": 30, "machine_id": 9, "machine_alias": "laptop",
                   "machine_hash": "mh30", "restore_name": "thirty",
                   "restore_creation_time": "2026-12-01 10:00:00",
                   "restore_json_definition": "{\"type\": \"Folder\"}"})");
    addRestore(R"({"restore_id": 10, "machine_id": 9, "machine_alias": "laptop",
                   "machine_hash": null, "restore_name": null,
                   "restore_creation_time": "t10", "restore_json_definition": "[]"})");
    addRestore(R"({"restore_id": 20, "machine_id": 8, "machine_alias": "desk",
                   "restore_creation_time": "t20", "restore_json_definition": "{}"})",
               "done");
    std::set<VARO::RestoreDefinition> ready = list();
    EXPECT_EQ(lastTarget(), "/client/load_restores?restore_manager_status=ready");
    EXPECT_EQ(ids(ready), (std::vector<std::int64_t>{10, 30}));
    const VARO::RestoreDefinition &first = *ready.begin();
    EXPECT_EQ(first.machineId, 9);
    EXPECT_EQ(first.machineAlias, "laptop");
    // The null hash and the null name of restore 10 both become empty texts and do not raise an
    // error.
    EXPECT_EQ(first.machineHash, "");
    EXPECT_EQ(first.restoreName, "");
    EXPECT_EQ(first.restoreCreationTime, "t10");
    // The definition is handed over as the text it arrived as. It is not parsed here, so "[]"
    // passes although the other restore holds an object.
    EXPECT_EQ(first.restoreJsonDefinition, "[]");
    const VARO::RestoreDefinition &last = *ready.rbegin();
    EXPECT_EQ(last.restoreName, "thirty");
    EXPECT_EQ(last.machineHash, "mh30");
    EXPECT_EQ(last.restoreJsonDefinition, "{\"type\": \"Folder\"}");
    EXPECT_EQ(ids(list("done")), (std::vector<std::int64_t>{20}));
    // A status that matches nothing gives an empty set, not an exception.
    EXPECT_TRUE(list("nothing-here").empty());
}

TEST_F(RestoreTest, WholeBodyOfAListLargerThanTheReplyText)
{
    // 307200 letters, far more than a short text reply, so a list read with a small fixed limit
    // would be cut. The letter needs no JSON escape, so it can be pasted in directly.
    std::string big(300 * 1024, 'd');
    addRestore(R"({"restore_id": 1, "machine_id": 2, "machine_alias": "a",
                   "restore_creation_time": "t", "restore_json_definition": ")" +
               big + "\"}");
    addRestore(R"({"restore_id": 2, "machine_id": 2, "machine_alias": "a",
                   "restore_creation_time": "t", "restore_json_definition": "small"})");
    std::set<VARO::RestoreDefinition> ready = list();
    ASSERT_EQ(ids(ready), (std::vector<std::int64_t>{1, 2}));
    // The full comparison matters because a JSON text cut short is accepted by the parser: a
    // truncated body could otherwise pass as a shorter list.
    EXPECT_EQ(ready.begin()->restoreJsonDefinition, big);
    // the connection is reused for the next call: the whole answer was consumed
    EXPECT_EQ(ids(list()), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(RestoreTest, ListAnswers)
{
    // Each row expects either a list of ids or an error text. A missing restore_id reads as -1,
    // but a null one is a wrong type, as are "1" and 1.0. An empty body parses to null and so
    // fails as "not a JSON array", not as a parse error.
    struct Case
    {
        const char *body;
        // Ids are expected in ascending order, with a negative one first. The repeated id 5 counts
        // once.
        std::vector<std::int64_t> ids;
        const char *error;  // InvalidJsonException text; "parse" for JSONParseException
    } cases[] = {
        {"[]", {}, nullptr},
        {R"([{"restore_id": 5, "machine_alias": "first"}, {"restore_id": 5, "machine_alias":
             "second"}, {"restore_id": -2}])",
         {-2, 5},
         nullptr},
        {R"([{"machine_alias": "no id"}])", {-1}, nullptr},
        {R"({"restore_id": 1})", {}, "restore list is not a JSON array"},
        {R"([1])", {}, "element of the restore list is not a JSON object"},
        {R"([{"restore_id": "1"}])", {}, "wrong type of 'restore_id' in JSON message"},
        {R"([{"restore_id": 1.0}])", {}, "wrong type of 'restore_id' in JSON message"},
        {R"([{"restore_id": null}])", {}, "wrong type of 'restore_id' in JSON message"},
        {R"([{"restore_id": 1, "machine_alias": null}])",
         {},
         "wrong type of 'machine_alias' in JSON message"},
        {R"([{"restore_id": 1, "machine_id": true}])",
         {},
         "wrong type of 'machine_id' in JSON message"},
        {R"([{"restore_id": 1, "restore_json_definition": {"type": "Folder"}}])",
         {},
         "wrong type of 'restore_json_definition' in JSON message"},
        {R"([{"restore_id": 1, "restore_creation_time": 1700000000}])",
         {},
         "wrong type of 'restore_creation_time' in JSON message"},
        {"<html>maintenance</html>", {}, "parse"},
        {"[{\"restore_id\": 1},, ]", {}, "parse"},
        {"", {}, "restore list is not a JSON array"},
    };
    for (const Case &c : cases) {
        cannedAnswer("/client/load_restores", 200, c.body);
        try {
            std::set<VARO::RestoreDefinition> r = list();
            // Reached when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, nullptr) << c.body;
            EXPECT_EQ(ids(r), c.ids) << c.body;
            // The row with the repeated id is the one with two ids. Its last element must be the
            // entry that came first in the answer: a later duplicate does not replace it.
            if (c.ids.size() == 2) {
                EXPECT_EQ(r.rbegin()->machineAlias, "first");
            }
        } catch (const InvalidJsonException &e) {
            // The placeholder text makes a row that expected success fail with a readable
            // difference and keeps a null pointer out of the comparison.
            EXPECT_STREQ(e.what(), c.error ? c.error : "(none)") << c.body;
        } catch (const JSONParseException &) {
            EXPECT_STREQ("parse", c.error ? c.error : "(none)") << c.body;
        }
    }
    // The error word is tested before the text is parsed; otherwise this reply would raise a parse
    // exception.
    cannedAnswer("/client/load_restores", 200, "Error: restores unavailable");
    EXPECT_THROW(list(), VARO::VAROException);
    // The body is a valid empty list, so a missing status check would look like "no restores".
    cannedAnswer("/client/load_restores", 500, "[]");
    EXPECT_THROW(list(), Ostrel::HTTP::InvalidResponseException);
    Ostrel::HTTP::RequestBroker::ptr impatient = makeBroker(300000);
    fault(R"({"kind": "slow", "delay": 3, "match": "/client/load_restores"})");
    EXPECT_THROW(run([&] { VARO::getRestoreList(impatient, base, "ready"); }),
                 Ostrel::TimedOutException);
}

TEST_F(RestoreTest, CountsAndStatus)
{
    addRestore(R"({"restore_id": 44, "machine_id": 1, "machine_alias": "a"})");
    // The arguments are the requested count, then the completed count. The query shows them the
    // other way round because it is sorted by key. The negative count is passed on without a range
    // check.
    run([&] { VARO::updateRestoreCounts(broker, base, 44, 1200, -3); });
    EXPECT_EQ(lastTarget(), "/client/update_restore_file_counts?files_completed_count=-3"
                            "&files_requested_count=1200&restore_id=44");
    std::string state = control("GET", "restore?restore_id=44");
    EXPECT_NE(state.find("\"requested\": 1200"), std::string::npos) << state;
    EXPECT_NE(state.find("\"completed\": -3"), std::string::npos) << state;

    // The id is a text here but a number in updateRestoreCounts. The status is free text whose
    // blank is sent as + and arrives as a blank again.
    run([&] { VARO::updateRestoreStatus(broker, base, "44", "downloading now"); });
    EXPECT_EQ(lastTarget(),
              "/client/update_restore_status?restore_id=44&restore_manager_status=downloading+now");
    EXPECT_NE(control("GET", "restore?restore_id=44").find("\"status\": \"downloading now\""),
              std::string::npos);
    // No restore 45 exists, so the service's error text comes back as a VAROException and is not
    // ignored.
    EXPECT_THROW(run([&] { VARO::updateRestoreStatus(broker, base, "45", "done"); }),
                 VARO::VAROException);
    cannedAnswer("/client/update_restore_status", 404, "");
    EXPECT_THROW(run([&] { VARO::updateRestoreStatus(broker, base, "44", "done"); }),
                 Ostrel::HTTP::InvalidResponseException);
}

TEST_F(RestoreTest, CountReplies)
{
    // This call is stricter than the plain error test. A reply passes if it begins with "ok" in
    // any case, or if it is as short as "abcd" or empty. A longer text such as "Unknown restore"
    // fails even without the error word.
    struct Case
    {
        const char *body;
        // The reply is turned to lower case before it is put into the exception: "ERROR: No"
        // arrives as "error: no". The leading blank of " OK ok" stays, and it is what makes that
        // reply fail.
        const char *error;  // the VAROException text, or null
    } cases[] = {
        {"OK", nullptr},
        {"ok\r\n", nullptr},
        {"Ok", nullptr},
        {"oK, counted", nullptr},
        {"abcd", nullptr},
        {"", nullptr},
        {"Unknown restore", "unknown restore"},
        {"ERROR: No", "error: no"},
        {"o k fine", "o k fine"},
        {" OK ok", " ok ok"},
    };
    addRestore(R"({"restore_id": 7})");
    for (const Case &c : cases) {
        cannedAnswer("/client/update_restore_file_counts", 200, c.body);
        try {
            run([&] { VARO::updateRestoreCounts(broker, base, 7, 1, 1); });
            // A row with an expected text must not get this far without an exception.
            EXPECT_EQ(c.error, nullptr) << c.body;
        } catch (const VARO::VAROException &e) {
            EXPECT_STREQ(e.what(), c.error ? c.error : "(none)") << c.body;
        }
    }
    // the stand-in's own answer for a restore it does not know
    try {
        run([&] { VARO::updateRestoreCounts(broker, base, 8, 1, 1); });
        ADD_FAILURE() << "no exception";
    } catch (const VARO::VAROException &e) {
        EXPECT_STREQ(e.what(), "unknown restore");
    }
}

TEST_F(RestoreTest, TransferReports)
{
    control("POST", "machine", R"({"machineid": "hash-1"})");
    // Platform and statistics are separate arguments but end up in one query, mixed by key with
    // codename, machineid and ver.
    std::map<std::string, std::string> platform{
        {"platform", "linux"}, {"arch", "x86_64"}, {"osver", "6.1"}};
    // "Files_Down" tests the order that ignores case, falling between empty_stat and machineid,
    // and "empty_stat" must be sent as a bare key and not be dropped.
    std::map<std::string, std::string> stats{
        {"bytes_up", "123"}, {"Files_Down", "4"}, {"empty_stat", ""}, {"zzz", "last"}};
    run([&] { VARO::logTransfers(broker, base, "hash-1", "kivo", "2.0", platform, stats); });
    EXPECT_EQ(lastTarget(), "/client/log_transfer?arch=x86_64&bytes_up=123&codename=kivo"
                            "&empty_stat&Files_Down=4&machineid=hash-1&osver=6.1&platform=linux"
                            "&ver=2.0&zzz=last");
    // An empty version and empty maps add nothing, so just the codename and the machine id remain.
    run([&] { VARO::logTransfers(broker, base, "hash-1", "kivo", "", {}, {}); });
    EXPECT_EQ(lastTarget(), "/client/log_transfer?codename=kivo&machineid=hash-1");
    // The statistic without a value also arrives in the service's stored report.
    EXPECT_NE(control("GET", "reports").find("\"empty_stat\""), std::string::npos);

    // The service does not know this machine, and its error text is raised, so a rejected report
    // is not lost in silence.
    EXPECT_THROW(run([&] { VARO::logTransfers(broker, base, "nobody", "kivo", "", {}, {}); }),
                 VARO::VAROException);
    fault(R"({"kind": "status", "status": 503, "match": "/client/log_transfer"})");
    EXPECT_THROW(run([&] { VARO::logTransfers(broker, base, "hash-1", "kivo", "", {}, {}); }),
                 Ostrel::HTTP::InvalidResponseException);
}

}  // namespace
