/*
 * Runs the SQLite wrapper against real database files: binding and stepping, error texts,
 * savepoints, the undo generation, closing, and the log of slow statements. The fixture's tests
 * share one open connection with an empty table t; they prepare statements on it and check some
 * results with the sqlite3 program, which as a separate process sees committed rows only. After
 * each of them the connection is closed and the file must pass an integrity check. The last three
 * tests work without the fixture, on connections of their own, and so skip that check.
 */
#include "sync/db/sqlitexx.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "sync/db_util.h"

using namespace sqlitexx;

namespace {

class SqlitexxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = dir / "test.db";
        conn.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        conn.exec("CREATE TABLE t (a INTEGER, b TEXT, c BLOB)");
    }
    // Runs after the test body, when its local statements are gone. The connection closes first,
    // so that no lock or open transaction of it meets the CLI, which prints a single "ok" line for
    // a sound file.
    void TearDown() override
    {
        conn.close();
        EXPECT_EQ("ok\n", synctest::integrityCheck(path));
    }
    int count()
    {
        // An aggregate without GROUP BY yields one row even for an empty table, so the step
        // succeeds there too and the count is 0.
        statement s = conn.prepare("SELECT COUNT(*) FROM t");
        EXPECT_TRUE(s.step());
        return s.getInt(0);
    }

    // Declared before conn and so destroyed after it: the folder has to outlive the connection to
    // the file in it.
    synctest::TempDir dir;
    std::string path;
    db conn;
};

TEST_F(SqlitexxTest, BindsEveryTypeAndReadsItBack)
{
    statement insert = conn.prepare("INSERT INTO t (a, b, c) VALUES (?, ?, ?)");
    // The explicit length keeps the leading zero byte; made from the bare literal, the string
    // would be empty.
    std::string blob("\0\x01\xff'x", 5);
    insert.bind((std::int64_t)1 << 40).bind("it's").bindBlob(blob);
    EXPECT_FALSE(insert.step());
    // Reuse takes both calls. SQLite refuses binds to a statement that has run and was not reset,
    // and without clearBindings the next bind would go to position 4 of 3.
    insert.reset();
    insert.clearBindings();
    insert.bind(7).bindNull().bindNull();
    EXPECT_FALSE(insert.step());

    statement select = conn.prepare("SELECT a, b, c FROM t ORDER BY a DESC");
    ASSERT_TRUE(select.step());
    EXPECT_EQ((std::int64_t)1 << 40, select.getInt64(0));
    EXPECT_EQ("it's", select.getString(1));
    EXPECT_EQ(blob, select.getBlob(2));
    // Ordered by a descending, the second row is (7, NULL, NULL). Reading its nulls raises instead
    // of giving an empty text that could pass for a stored one.
    ASSERT_TRUE(select.step());
    EXPECT_EQ(7, select.getInt(0));
    EXPECT_TRUE(select.isNull(1));
    EXPECT_THROW(select.getString(1), data_error);
    EXPECT_THROW(select.getBlob(2), data_error);
    EXPECT_FALSE(select.step());
    // Done until reset: no further call reaches SQLite.
    EXPECT_FALSE(select.step());
    select.reset();
    EXPECT_TRUE(select.step());
}

TEST_F(SqlitexxTest, DataErrorHasItsFixedTextAndIsNoGeneralError)
{
    conn.exec("INSERT INTO t VALUES (NULL, NULL, NULL)");
    statement s = conn.prepare("SELECT a FROM t");
    ASSERT_TRUE(s.step());
    // The general_error handler stands first on purpose: if data_error derived from it, that
    // handler would take the exception and fail the test.
    try {
        s.getInt64(0);
        FAIL();
    } catch (const general_error &) {
        FAIL() << "data_error must not be a general_error";
    } catch (const data_error &e) {
        EXPECT_STREQ("Column is null!", e.what());
    }
}

TEST_F(SqlitexxTest, BindErrorTextNamesCodeMessageSqlAndPosition)
{
    statement s = conn.prepare("INSERT INTO t (a, b) VALUES (?, ?)");
    s.bind(1).bind("x");
    try {
        s.bind("third");
        FAIL();
    } catch (const sqlite_error &e) {
        EXPECT_EQ(SQLITE_RANGE, e.code());
        EXPECT_EQ(
            std::string("Unable to bind string value -- rc(25) -- column index out of range -- "
                        "INSERT INTO t (a, b) VALUES (?, ?) -- Position: 3"),
            e.what());
    }
}

// SQLite keeps bound values over a reset, and the wrapper keeps its next position along with them;
// clearBindings sends the position back to 1. The first row can only become (1, second) if both
// survive the reset.
TEST_F(SqlitexxTest, BindPositionsContinueAfterResetAndRestartAfterClear)
{
    statement s = conn.prepare("INSERT INTO t (a, b) VALUES (?, ?)");
    s.bind(1);
    s.reset();
    s.bind("second");  // position 2: a keeps 1
    EXPECT_FALSE(s.step());
    s.reset();
    s.clearBindings();
    s.bind(5).bind("five");
    EXPECT_FALSE(s.step());
    std::vector<std::vector<std::string>> rows;
    conn.exec("SELECT a, b FROM t ORDER BY a", rows);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ((std::vector<std::string>{"1", "second"}), rows[0]);
    EXPECT_EQ((std::vector<std::string>{"5", "five"}), rows[1]);
}

TEST_F(SqlitexxTest, ExecErrorsPutMessageBeforeCodeAndSqlLast)
{
    try {
        conn.exec("SELEKT 1");
        FAIL();
    } catch (const sqlite_error &e) {
        // Here SQLite's message precedes the code, while a bind error has the code first, so the
        // two texts cannot be taken apart in the same way.
        EXPECT_EQ(
            std::string(
                "Failure executing SQL -- near \"SELEKT\": syntax error -- rc(1) -- SELEKT 1"),
            e.what());
    }
    // The connection stays usable.
    conn.exec("INSERT INTO t (a) VALUES (1)");
    EXPECT_EQ(1, count());
}

TEST_F(SqlitexxTest, ExecRowTableEntersNullAsEmptyText)
{
    conn.exec("INSERT INTO t VALUES (NULL, 'b', NULL)");
    std::vector<std::vector<std::string>> rows;
    conn.exec("SELECT a, b FROM t", rows);
    ASSERT_EQ(1u, rows.size());
    // The row table holds strings only, so NULL and an empty text look alike in it. Where the
    // difference matters, step a statement and ask isNull.
    EXPECT_EQ((std::vector<std::string>{"", "b"}), rows[0]);
}

TEST_F(SqlitexxTest, FailedStepRaisesAndLeavesStatementResettable)
{
    conn.exec("CREATE UNIQUE INDEX ta ON t (a)");
    statement s = conn.prepare("INSERT INTO t (a) VALUES (?)");
    s.bind(1);
    EXPECT_FALSE(s.step());
    // The bound 1 survives this reset, so the next step inserts the same value again and breaks
    // the unique index.
    s.reset();
    EXPECT_THROW(s.step(), sqlite_error);
    EXPECT_THROW(s.reset(), sqlite_error);  // reset reports the failed step's code
    // The reset did its work although it raised: SQLite hands back the earlier error but readies
    // the statement, so binding can go on without another reset.
    s.clearBindings();
    s.bind(2);
    EXPECT_FALSE(s.step());
    EXPECT_EQ(2, count());
}

TEST_F(SqlitexxTest, DuplicatesAreRefusedQuietlyAndOtherFailuresRaise)
{
    // NOT NULL on n gives a second kind of constraint to break. AUTOINCREMENT records the highest
    // id in sqlite_sequence, where an id spent on a refused row would show.
    conn.exec("CREATE TABLE u (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT, n INTEGER NOT NULL)");
    conn.exec("CREATE UNIQUE INDEX uk ON u (k)");
    statement s = conn.prepare("INSERT INTO u (k, n) VALUES (?, ?)");
    conn.beginSavepoint();
    s.bind("a").bind(1);
    EXPECT_TRUE(s.runUnlessDuplicate());
    s.reset();
    s.clearBindings();
    s.bind("a").bind(2);
    EXPECT_FALSE(s.runUnlessDuplicate());
    // Ready again without a reset; the transaction and its earlier work go on.
    s.clearBindings();
    s.bind("b").bind(3);
    EXPECT_TRUE(s.runUnlessDuplicate());
    EXPECT_EQ(1, conn.depth());
    // Another constraint raises as a step does.
    s.reset();
    s.clearBindings();
    s.bind("c").bindNull();
    EXPECT_THROW(s.runUnlessDuplicate(), sqlite_error);
    EXPECT_THROW(s.reset(), sqlite_error);  // the reset repeats the failed step's code
    // SQLite reports a trigger's RAISE(ABORT) as a constraint failure too, so the primary result
    // code alone cannot tell it from a duplicate.
    conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON u WHEN NEW.k = 'x' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    statement t = conn.prepare("INSERT INTO u (k, n) VALUES ('x', 1)");
    EXPECT_THROW(t.runUnlessDuplicate(), sqlite_error);
    EXPECT_THROW(t.reset(), sqlite_error);
    conn.releaseSavepoint();
    EXPECT_EQ("1|a|1\n2|b|3\n", synctest::sqliteCli(path, "SELECT id, k, n FROM u ORDER BY id;"));
    // The refused duplicate used up no id.
    EXPECT_EQ("2\n",
              synctest::sqliteCli(path, "SELECT seq FROM sqlite_sequence WHERE name = 'u';"));
}

TEST_F(SqlitexxTest, UncopiedBindsAndRebindingFromTheStart)
{
    statement s = conn.prepare("INSERT INTO t (a, b, c) VALUES (?, ?, ?)");
    for (int i = 0; i < 3; ++i) {
        // Both buffers live to the end of the loop body, past the step that reads them. An
        // uncopied bind requires that, since SQLite holds only a pointer to the bytes.
        std::string text = "text" + std::to_string(i);
        std::string bytes = std::string(1, '\0') + "b" + std::to_string(i);
        s.reset();
        // Goes back to position 1 without clearBindings; the three binds below then replace all
        // values of the previous turn.
        s.bindFromStart();
        s.bind(i).bindUncopied(text).bindBlobUncopied(bytes);
        EXPECT_FALSE(s.step());
        s.reset();
    }
    // One parameter too many after starting over is refused at its position.
    s.bindFromStart();
    s.bind(9).bind(9).bind(9);
    try {
        s.bind(9);
        FAIL() << "a fourth parameter was bound";
    } catch (const sqlite_error &e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Position: 4")) << e.what();
    }
    // For i = 0 the blob is a zero byte, "b" and "0", in hex 006230, and the query appends 00. The
    // 9s bound last were never stepped, so they add no row.
    EXPECT_EQ("0|text0|00623000\n1|text1|00623100\n2|text2|00623200\n",
              synctest::sqliteCli(path, "SELECT a, b, hex(c) || '00' FROM t ORDER BY a;"));
}

// The number is only compared for equal or different, never for how far it moved. Each part reads
// it afresh, because the part before has changed it.
TEST_F(SqlitexxTest, UndoGenerationMovesOnRollbacksAndFailuresOnly)
{
    std::uint64_t g = conn.undoGeneration();
    conn.beginSavepoint();
    conn.exec("INSERT INTO t (a) VALUES (1)");
    statement s = conn.prepare("INSERT INTO t (a) VALUES (?)");
    s.bind(2);
    EXPECT_FALSE(s.step());
    conn.beginSavepoint();
    conn.releaseSavepoint();
    EXPECT_EQ(g, conn.undoGeneration());
    conn.rollbackSavepoint();
    EXPECT_NE(g, conn.undoGeneration());

    g = conn.undoGeneration();
    // This fails while being compiled, before any row is touched, and still moves the number.
    EXPECT_THROW(conn.exec("INSERT INTO missing VALUES (1)"), sqlite_error);
    EXPECT_NE(g, conn.undoGeneration());

    g = conn.undoGeneration();
    // The rollback above emptied t again, so the index can be built and 5 is its first value.
    conn.exec("CREATE UNIQUE INDEX ta ON t (a)");
    conn.exec("INSERT INTO t (a) VALUES (5)");
    statement dup = conn.prepare("INSERT INTO t (a) VALUES (5)");
    EXPECT_EQ(g, conn.undoGeneration());
    EXPECT_THROW(dup.step(), sqlite_error);
    EXPECT_NE(g, conn.undoGeneration());

    g = conn.undoGeneration();
    EXPECT_THROW(conn.releaseSavepoint(), sqlite_error);
    EXPECT_NE(g, conn.undoGeneration());
}

TEST_F(SqlitexxTest, TableExistsBindsTheName)
{
    EXPECT_TRUE(conn.tableExists("t"));
    EXPECT_FALSE(conn.tableExists("u"));
    // Pasted between quotes into the SQL, this name would make the condition true for every row.
    // Bound as a parameter, it is just a name that no table has.
    EXPECT_FALSE(conn.tableExists("t' or '1'='1"));
}

TEST_F(SqlitexxTest, NestedSavepointsRollBackInnerAndCommitOuter)
{
    conn.beginSavepoint();
    conn.exec("INSERT INTO t (a) VALUES (1)");
    conn.beginSavepoint();
    EXPECT_EQ(2, conn.depth());
    conn.exec("INSERT INTO t (a) VALUES (2)");
    // Undoes the 2 and also leaves the inner level. SQLite's ROLLBACK TO alone would keep that
    // savepoint on its stack.
    conn.rollbackSavepoint();
    EXPECT_EQ(1, conn.depth());
    conn.releaseSavepoint();
    EXPECT_EQ(0, conn.depth());
    EXPECT_EQ(1, count());
    // Visible to another connection: committed.
    EXPECT_EQ("1\n", synctest::sqliteCli(path, "SELECT a FROM t;\n"));
}

// No savepoint is open, so both calls fail. Had depth been lowered all the same, it would be -1
// and no longer agree with SQLite's own stack.
TEST_F(SqlitexxTest, FailedSavepointCallLeavesDepthUnchanged)
{
    EXPECT_THROW(conn.releaseSavepoint(), sqlite_error);
    EXPECT_EQ(0, conn.depth());
    EXPECT_THROW(conn.rollbackSavepoint(), sqlite_error);
    EXPECT_EQ(0, conn.depth());
}

TEST_F(SqlitexxTest, CloseFinalizesLiveStatementsAndTheyDieQuietly)
{
    statement s = conn.prepare("SELECT a FROM t");
    statement copy = s;
    // Closes the connection under two live statement objects. They are destroyed only at the end
    // of the test, when conn is open again, and must not disturb it.
    conn.close();
    EXPECT_FALSE(conn.isOpen());
    EXPECT_EQ("", conn.path());
    // A statement of a closed connection refuses instead of touching a finalized handle.
    EXPECT_THROW(copy.step(), general_error);
    conn.open(path, SQLITE_OPEN_READWRITE);
    EXPECT_EQ(0, count());
}

TEST_F(SqlitexxTest, PrepareOnClosedConnection)
{
    db fresh;
    try {
        fresh.prepare("SELECT 1");
        FAIL();
    } catch (const general_error &e) {
        EXPECT_EQ(std::string("no statement manager?!? -- rc(0)"), e.what());
    }
    statement bad;
    EXPECT_THROW(conn.prepare("SELEKT"), sqlite_error);
}

TEST(Sqlitexx, OpenFailureCarriesMessageAndCode)
{
    db conn;
    try {
        // SQLITE_OPEN_CREATE makes a missing file but not a missing folder, hence SQLITE_CANTOPEN,
        // which is 14.
        conn.open("/nonexistent-dir/x/y.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        FAIL();
    } catch (const sqlite_error &e) {
        EXPECT_EQ(SQLITE_CANTOPEN, e.code());
        EXPECT_EQ(std::string("Unable to open database! -- unable to open database file -- rc(14)"),
                  e.what());
    }
    EXPECT_FALSE(conn.isOpen());
}

TEST(Sqlitexx, EscapeDoublesQuotesAndLikeEscapeMatchesOnlyItself)
{
    EXPECT_EQ("it''s", escape("it's"));
    EXPECT_EQ("''''", escape("''"));
    synctest::TempDir dir;
    db conn;
    conn.open(dir / "l.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    conn.exec("CREATE TABLE p (path TEXT)");
    statement ins = conn.prepare("INSERT INTO p VALUES (?)");
    // "axbyz/x" would fit a_b%/% if _ and % still worked as wildcards; the last two rows hold the
    // escape character itself.
    for (const char *p : {"a_b%/x", "axbyz/x", "a_b%\\/x", "a\\_b%/y"}) {
        ins.reset();
        ins.clearBindings();
        ins.bind(p);
        ins.step();
    }
    statement like = conn.prepare("SELECT path FROM p WHERE path LIKE ? ESCAPE '\\' ORDER BY path");
    struct Case
    {
        std::string prefix;
        std::vector<std::string> expected;
    } cases[] = {
        {"a_b%", {"a_b%/x"}}, {"a_b%\\", {"a_b%\\/x"}}, {"a\\_b%", {"a\\_b%/y"}}, {"a", {}}};
    for (const Case &c : cases) {
        like.reset();
        like.clearBindings();
        // Only the prefix is escaped, so the added % remains a wildcard. The "/" before it limits
        // the match to what lies below that folder, which is why "a" finds nothing.
        like.bind(escapeLike(c.prefix) + "/%");
        std::vector<std::string> found;
        while (like.step())
            found.push_back(like.getString(0));
        EXPECT_EQ(c.expected, found) << c.prefix;
    }
}

TEST(Sqlitexx, SlowStatementsGoToTheLongLogOnlyAboveTheLimit)
{
    synctest::TempDir dir;
    db conn;
    conn.open(dir / "s.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    Ostrel::ConfigVar<unsigned long long>::ptr limit =
        boost::dynamic_pointer_cast<Ostrel::ConfigVar<unsigned long long>>(
            Ostrel::Config::lookup("sqlitexx.longquerytime"));
    ASSERT_TRUE(limit);
    EXPECT_EQ(10000000ull, limit->value());
    // The sum yields one row, so a single step does the whole recursion and takes a measurable
    // time.
    const std::string slow = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE "
                             "x < 300000) SELECT SUM(x) FROM c";
    {
        ostreltest::LogCapture capture("sqlitexx:long", Ostrel::DEBUG);
        statement s = conn.prepare(slow);
        EXPECT_TRUE(s.step());
        EXPECT_TRUE(capture.texts().empty());
    }
    limit->setValue(0);
    {
        ostreltest::LogCapture capture("sqlitexx:long", Ostrel::DEBUG);
        statement s = conn.prepare(slow);
        EXPECT_TRUE(s.step());
        std::vector<std::string> lines = capture.texts();
        // Restored before the assertions: a failing ASSERT leaves the test at once, and the limit
        // of 0 would stay for later tests in this process.
        limit->setValue(10000000ull);
        ASSERT_FALSE(lines.empty());
        // 100 is SQLITE_ROW, the result of the step.
        EXPECT_NE(std::string::npos, lines.back().find(" step " + slow + ": 100 ("));
        EXPECT_NE(std::string::npos, lines.back().find(" us)"));
    }
}

}  // namespace
