/*
 * Tests the rules that exclude files by regular expression, some tried on the last name of a path
 * and others on the whole path. A pattern has to fit its text in full, and letter case does not
 * count. The tests fill a BlackList through loadRules, which combines defaults, the user folders
 * of the environment, configured patterns and folders passed by the caller; then they query
 * isBlacklisted or compare the texts of describe and the log. The fixture sets the environment
 * first, because the folder rules are made from it when loadRules runs.
 */
#include "sync/local/blacklist.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "peers/scoped_env.h"
#include "sync/db_util.h"
#include "sync/services/fs_utils.h"

using namespace Sync;

namespace {

using kivotest::ScopedEnv;

// A home folder of its own with the four user folders, a sync folder and files in all of them;
// the folder names hold characters that mean something in a pattern.
class BlackListTest : public ::testing::Test
{
protected:
    BlackListTest()
        : home(dir / "ho.me+(1)"), sync(home + "/Sync"), env{{"HOME", home},
                                                             {"XDG_DATA_HOME", home + "/data"},
                                                             {"XDG_CONFIG_HOME", home + "/conf"},
                                                             {"XDG_CACHE_HOME", home + "/cache"},
                                                             {"XDG_STATE_HOME", home + "/st[a]te"}}
    {
        for (const char *d : {"/Sync/Docs", "/data/kivosync", "/conf/app", "/cache", "/st[a]te",
                              "/confOld", "/dataX", "/state"})
            mkdir_p(home + d);
    }

    std::string file(const std::string &path)
    {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the check.
        std::ofstream(path) << "x";
        EXPECT_TRUE(exists(path)) << path;
        return path;
    }

    synctest::TempDir dir;
    // Declaration order counts, not the order of the constructor's list: home is built from dir,
    // and sync and env from home. Being last, env is also destroyed first.
    std::string home, sync;
    ScopedEnv env[5];
};

TEST_F(BlackListTest, DefaultRulesOnRealPaths)
{
    BlackList list;
    list.loadRules(true);
    struct
    {
        std::string path;
        bool excluded;
    } cases[] = {
        {sync + "/Docs/THUMBS.DB", true},
        {sync + "/Docs/Thumbs.db", true},
        {sync + "/Docs/Thumbs.db.bak", false},
        {sync + "/Desktop.ini", true},
        {sync + "/report.tmp", true},
        {sync + "/REPORT.TMP", true},
        {sync + "/~$report.docx", true},
        {sync + "/tmp", false},
        {sync + "/clip.thm", true},
        {sync + "/.notes.txt.swp", true},
        {sync + "/notes.swp", false},
        {sync + "/.~lock.report.odt#", true},
        {sync + "/.~lock.report.odt", false},
        {sync + "/.accountinfo.ini", true},
        {sync + "/accountinfo.ini", false},
        {sync + "/Docs/a.txt", false},
        {home + "/data", true},
        {home + "/data/kivosync/state.dat", true},
        {home + "/conf", true},
        {home + "/conf/app/settings", true},
        {home + "/cache/x", true},
        {home + "/st[a]te/log", true},
        // Folders whose names only begin with a user folder's name, and text that the
        // folder names would match were they patterns.
        {home + "/confOld/a", false},
        {home + "/dataX/a", false},
        {home + "/state/log", false},
        {dir / "hoXme+(1)/conf/a", false},
        {dir / "ho.mee(1)/conf/a", false},
    };
    // Only paths below home are created on disk. The entries for the data and conf folders name
    // existing folders: the write opens nothing there, yet the exists check holds. The two paths
    // beside home are never created, so they are judged by their text.
    for (const auto &c : cases) {
        if (c.path.compare(0, home.size(), home) == 0)
            file(c.path);
        EXPECT_EQ(c.excluded, list.isBlacklisted(c.path)) << c.path;
    }
    // Name rules look at the last name only: no "/", no name.
    EXPECT_FALSE(list.isBlacklisted("Thumbs.db"));
    EXPECT_FALSE(list.isBlacklisted(sync + "/Thumbs.db/"));
}

TEST_F(BlackListTest, DescribeAndLogLines)
{
    BlackList list;
    list.loadRules(true);
    std::string text = list.describe();
    std::string pathRule = "NameOnly =  no | rule = ";
    ASSERT_EQ(0u, text.find(pathRule)) << text;
    // Each rule takes one line, with the path rule first. All alternatives of a kind are joined by
    // "|" into one expression, so what follows the first line break is the whole name rule.
    std::string::size_type secondLine = text.find('\n') + 1;
    EXPECT_EQ("NameOnly = yes | rule = \\.accountinfo\\.ini|Thumbs\\.db|desktop\\.ini|\\.~lock\\..*"
              "\\..*#|\\..*\\.swp|~\\$.*|.*\\.tmp|.*\\.thm\n",
              text.substr(secondLine));
    // The user folders, in their order, each literally with what lies below.
    std::string rule = text.substr(pathRule.size(), secondLine - 1 - pathRule.size());
    // The ending (/.*)? covers the folder itself and all below it. After "conf" only a "/" or the
    // end of the path may follow, which keeps confOld out.
    EXPECT_NE(std::string::npos, rule.find("/ho\\.me\\+\\(1\\)/conf(/.*)?|")) << rule;
    EXPECT_NE(std::string::npos, rule.find("/data(/.*)?|")) << rule;
    EXPECT_NE(std::string::npos, rule.find("/st\\[a\\]te(/.*)?")) << rule;
    EXPECT_LT(rule.find("/data("), rule.find("/conf("));
    EXPECT_LT(rule.find("/conf("), rule.find("/cache("));
    EXPECT_LT(rule.find("/cache("), rule.find("/st\\[a\\]te("));

    // Capturing starts after loadRules, so only the lookups are recorded. A path that fits no rule
    // logs nothing at this level: three lookups leave two lines.
    ostreltest::LogCapture log("zosync:blacklist");
    EXPECT_TRUE(list.isBlacklisted(sync + "/a.tmp"));
    EXPECT_TRUE(list.isBlacklisted(home + "/conf/x"));
    EXPECT_FALSE(list.isBlacklisted(sync + "/a.txt"));
    ASSERT_EQ(2u, log.texts(Ostrel::DEBUG).size());
    EXPECT_EQ("Blacklist match \\.accountinfo\\.ini|Thumbs\\.db|desktop\\.ini|\\.~lock\\..*\\..*#|"
              "\\..*\\.swp|~\\$.*|.*\\.tmp|.*\\.thm - " + sync + "/a.tmp",
              log.texts(Ostrel::DEBUG)[0]);
    EXPECT_EQ("Blacklist fullpath match " + rule + " - " + home + "/conf/x",
              log.texts(Ostrel::DEBUG)[1]);
}

TEST_F(BlackListTest, OwnFoldersElsewhereAreExcluded)
{
    std::string db = dir / "db", logs = dir / "logs", downloads = dir / "dl";
    for (const std::string &d : {db, logs, downloads})
        mkdir_p(d);
    BlackList list;
    // One folder is passed with a trailing slash and two without. Either form has to cover the
    // folder's contents without reaching a neighbour such as dbx.
    list.loadRules(true, {db + "/", logs, downloads});
    EXPECT_TRUE(list.isBlacklisted(file(db + "/state.dat")));
    EXPECT_TRUE(list.isBlacklisted(logs));
    EXPECT_TRUE(list.isBlacklisted(file(downloads + "/download123")));
    EXPECT_FALSE(list.isBlacklisted(dir / "dbx"));
    // The same file name is allowed here: state.dat was excluded above for its place, not its
    // name.
    EXPECT_FALSE(list.isBlacklisted(file(sync + "/state.dat")));
}

TEST_F(BlackListTest, ConfiguredRules)
{
    struct
    {
        bool withDefaults;
        // names is tried on the last name and paths on the whole path. So "build" fits /x/Build
        // but not /x/build2, and /srv/skip(/.*)? fits /srv/skip/a but neither /srv/skipped nor a
        // bare "skip".
        std::string replace, names, paths;
        std::string path;
        bool excluded;
    } cases[] = {
        // Replacing: only the account file in sync mode, nothing in backup mode.
        {true, "1", "", "", "/x/.accountinfo.ini", true},
        {true, "1", "", "", "/x/Thumbs.db", false},
        {true, "1", "", "", "HOME/conf/a", false},
        {false, "1", "", "", "/x/.accountinfo.ini", false},
        {false, "0", "", "", "/x/Thumbs.db", false},
        {false, "0", "", "", "HOME/conf/a", false},
        // Additions, in name and path form.
        {true, "0", "build|.*\\.o", "", "/x/Build", true},
        {true, "0", "build|.*\\.o", "", "/x/a.O", true},
        {true, "0", "build|.*\\.o", "", "/x/build2", false},
        {true, "0", "build|.*\\.o", "", "/x/Thumbs.db", true},
        {false, "0", "", "/srv/skip(/.*)?", "/srv/skip/a", true},
        {false, "0", "", "/srv/skip(/.*)?", "/srv/skipped", false},
        {false, "0", "", "/srv/skip(/.*)?", "skip", false},
        {true, "1", "a.*", "/srv/.*", "/srv/b", true},
        {true, "1", "a.*", "/srv/.*", "/x/abc", true},
        {true, "1", "a.*", "/srv/.*", "/x/b", false},
    };
    for (const auto &c : cases) {
        // The overrides have to be in place before loadRules takes them in. They end with each
        // turn of the loop, so no case sees the values of the one before.
        Ostrel::ScopedConfigVarOverride replace("zosync.replaceblacklist", c.replace);
        Ostrel::ScopedConfigVarOverride names("zosync.blacklist", c.names);
        Ostrel::ScopedConfigVarOverride paths("zosync.pathblacklist", c.paths);
        BlackList list;
        list.loadRules(c.withDefaults);
        std::string path = c.path.compare(0, 4, "HOME") == 0 ? home + c.path.substr(4) : c.path;
        EXPECT_EQ(c.excluded, list.isBlacklisted(path))
            << path << " defaults " << c.withDefaults << " replace " << c.replace << "\n"
            << list.describe();
    }
}

TEST_F(BlackListTest, BadPatternsCostOnlyTheirOwnRule)
{
    // Neither pattern compiles: the first opens a group that is never closed, and the second has a
    // range running backwards.
    Ostrel::ScopedConfigVarOverride names("zosync.blacklist", "(");
    Ostrel::ScopedConfigVarOverride paths("zosync.pathblacklist", "[z-a]");
    ostreltest::LogCapture log("zosync:blacklist");
    BlackList list;
    list.loadRules(true);
    EXPECT_TRUE(list.isBlacklisted(sync + "/Thumbs.db"));
    EXPECT_TRUE(list.isBlacklisted(home + "/conf/x"));
    EXPECT_FALSE(list.isBlacklisted(sync + "/("));
    std::string d = list.describe();
    // The two lines are the default path rule and the default name rule; the bad patterns added
    // none.
    EXPECT_EQ(2, std::count(d.begin(), d.end(), '\n')) << d;
    std::vector<std::string> errors = log.texts(Ostrel::ERROR);
    // Each bad pattern gives two errors, first the pattern with its cause, then the setting it
    // came from. Names are handled before paths.
    ASSERT_EQ(4u, errors.size()) << log.all();
    EXPECT_EQ(0u, errors[0].find("Invalid regex ( - ")) << errors[0];
    EXPECT_EQ(0u, errors[1].find("Failed to apply blacklist override, possibly a syntax error - "))
        << errors[1];
    EXPECT_EQ(0u, errors[2].find("Invalid regex [z-a] - ")) << errors[2];
    EXPECT_EQ(0u,
              errors[3].find("Failed to apply path blacklist override, possibly a syntax error - "))
        << errors[3];

    BlackList direct;
    // Called directly, addRule passes the regex error on to its caller, whereas loadRules above
    // turned it into log lines. The failed rule is not kept, so describe stays empty.
    EXPECT_THROW(direct.addRule("a)", true), boost::regex_error);
    EXPECT_EQ("", direct.describe());
    // With false the rule is tried on the whole path, so the leading "/" alone is enough to make
    // "/abc" fail.
    direct.addRule("ABC", false);
    EXPECT_TRUE(direct.isBlacklisted("abc"));
    EXPECT_FALSE(direct.isBlacklisted("/abc"));
    EXPECT_EQ("NameOnly =  no | rule = ABC\n", direct.describe());
}

TEST_F(BlackListTest, LoadingAgainReplacesTheRules)
{
    BlackList list;
    list.addRule("keep.*", true);
    // Loading discards rules added by hand as well. Without the defaults and with nothing
    // configured, no rule remains.
    list.loadRules(false);
    EXPECT_EQ("", list.describe());
    EXPECT_FALSE(list.isBlacklisted("/x/keepme"));
    list.loadRules(true);
    // A second load replaces the first, leaving two lines rather than four.
    list.loadRules(true);
    std::string d = list.describe();
    EXPECT_EQ(2, std::count(d.begin(), d.end(), '\n')) << d;
}

}  // namespace
