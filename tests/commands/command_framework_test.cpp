// The command framework: word wrap, the two line splitters, the clash rule of registration, the
// help listing by mode and width, dispatch with its error reports, and the log line of a run with
// secrets masked.
#include <boost/make_shared.hpp>
#include <boost/token_functions.hpp>
#include <gtest/gtest.h>

#include "commands/command_server.h"
#include "commands_util.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log_capture_util.h"

namespace po = boost::program_options;
using commandstest::runLine;
using commandstest::runWords;

namespace {

// Cuts at each line feed and drops the feed itself. Blank lines inside the text stay as empty
// entries, while a final feed adds none: "a\n\nb\n" gives "a", "" and "b". Empty text gives an
// empty vector, so callers that index the result check its size first.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (std::string::size_type nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

// A command whose execute does what the test asks of it.
class ProbeCommand : public CommandBase
{
public:
    enum Behaviour { PRINT, RUNTIME_ERROR, FRAMEWORK_ERROR, ESCAPE_ERROR };
    ProbeCommand(int category, const std::string &name, Behaviour behaviour = PRINT,
                 const std::string &description = "Probe command.")
        : CommandBase(category, name, description, ""), m_behaviour(behaviour)
    {}
    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        // The option takes an int and has no default. Naming it without a value makes parsing
        // fail, which the MissingValue case uses to show that execute was not reached.
        o.add_options()("method", po::value<int>(), "How to behave.");
        return o;
    }
    void execute(const po::variables_map &, CommandContext &, std::ostream &os) const override
    {
        switch (m_behaviour) {
        case PRINT:
            os << name() << " ran" << std::endl;
            return;
        case RUNTIME_ERROR:
            throw std::runtime_error("boom");
        case FRAMEWORK_ERROR:
            OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
        case ESCAPE_ERROR:
            // This type derives from std::runtime_error, so a dispatcher has to catch it before
            // the plain runtime_error; otherwise test.escape would be reported as "unavailable"
            // like test.runtime.
            throw boost::escaped_list_error("unknown escape sequence");
        }
    }

private:
    Behaviour m_behaviour;
};

// Registered once for the whole program: the registry is the process's.
struct Probes
{
    Probes()
    {
        CommandFramework &f = CommandFramework::instance();
        f.registerCommand(boost::make_shared<ProbeCommand>(CommandBase::TEST, "test.runtime",
                                                           ProbeCommand::RUNTIME_ERROR));
        f.registerCommand(boost::make_shared<ProbeCommand>(CommandBase::TEST, "test.framework",
                                                           ProbeCommand::FRAMEWORK_ERROR));
        f.registerCommand(boost::make_shared<ProbeCommand>(CommandBase::TEST, "test.escape",
                                                           ProbeCommand::ESCAPE_ERROR));
        f.registerCommand(
            boost::make_shared<ProbeCommand>(CommandBase::BACKUP_ONLY, "test.backuponly"));
        f.registerCommand(
            boost::make_shared<ProbeCommand>(CommandBase::SYNC_ONLY, "test.synconly"));
    }
};
// A namespace-scope object, so its constructor runs before main starts the tests. A single test
// can therefore be run by itself and still find the probes in the registry.
const Probes g_probes;

Ostrel::ConfigVar<std::string>::ptr g_secret = Ostrel::Config::lookup<std::string>(
    "test.console.secret", "initial-secret", "A secret of the console's tests",
    Ostrel::ConfigVarBase::SECRET);

// --- wrapText ---------------------------------------------------------------------------------

struct WrapCase
{
    const char *text;
    std::uint64_t width;
    std::vector<std::string> expected;
};

class WrapText : public ::testing::TestWithParam<WrapCase>
{};

TEST_P(WrapText, Lines) { EXPECT_EQ(GetParam().expected, wrapText(GetParam().text, GetParam().width)); }

// The width counts characters and is inclusive: "exactly ten" has 11, so it fits in 11 and breaks
// in 10. In "ab abcdefghijklmnopqrst" the 20-letter word does not fill up the line of "ab" but
// starts its own, and its cut at 10 leaves no empty line behind. In "aaaa bbbb  cccc" the empty
// word adds one blank to the nine characters before it, which makes exactly 10 and leaves a
// trailing blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapText,
    ::testing::Values(
        WrapCase{"", 10, {}},
        WrapCase{"one", 10, {"one"}},
        WrapCase{"one two three", 10, {"one two", "three"}},
        WrapCase{"exactly ten", 11, {"exactly ten"}},
        WrapCase{"exactly ten", 10, {"exactly", "ten"}},
        // A word longer than the width is cut; the rest starts the next line.
        WrapCase{"abcdefghijklmnopqrstuvwxy zz", 10, {"abcdefghij", "klmnopqrst", "uvwxy zz"}},
        WrapCase{"ab abcdefghijklmnopqrst", 10, {"ab", "abcdefghij", "klmnopqrst"}},
        // Two blanks make an empty word, which takes part like any other.
        WrapCase{"a  b", 10, {"a  b"}},
        WrapCase{"aaaa bbbb  cccc", 10, {"aaaa bbbb ", "cccc"}}));

// A blank goes between words and nothing is quoted or trimmed, so the word " c" brings its own
// blank and yields two. Splitting the joined text again need not give back the same words.
TEST(JoinCommandLine, SingleBlanksNoTrailing)
{
    EXPECT_EQ("", joinCommandLine({}));
    EXPECT_EQ("a", joinCommandLine({"a"}));
    EXPECT_EQ("a b  c", joinCommandLine({"a", "b", " c"}));
}

// --- The two splitters --------------------------------------------------------------------------

struct SplitCase
{
    const char *line;
    std::vector<std::string> words;
};

class ConsoleSplit : public ::testing::TestWithParam<SplitCase>
{};

TEST_P(ConsoleSplit, Words) { EXPECT_EQ(GetParam().words, splitConsoleLine(GetParam().line)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleSplit,
    ::testing::Values(SplitCase{"", {}}, SplitCase{" \t ", {}}, SplitCase{"a b", {"a", "b"}},
                      SplitCase{"  a\t\tb  ", {"a", "b"}},
                      SplitCase{"info 'my file.txt'", {"info", "my file.txt"}},
                      // Double quotes and backslashes are ordinary characters here.
                      SplitCase{"info \"x y\"", {"info", "\"x", "y\""}},
                      SplitCase{"info C:\\dir\\n.txt", {"info", "C:\\dir\\n.txt"}},
                      // An unclosed quote runs to the end of the line.
                      SplitCase{"a 'b c", {"a", "b c"}}));

class ServerSplit : public ::testing::TestWithParam<SplitCase>
{};

// Plain lines go through the same parseRequest as JSON ones. They leave uid and cwd empty, whereas
// a JSON request that names no uid gets "0".
TEST_P(ServerSplit, Words)
{
    CommandServer::Request request;
    CommandServer::parseRequest(GetParam().line, request);
    EXPECT_EQ(GetParam().words, request.words);
    EXPECT_EQ("", request.uid);
    EXPECT_EQ("", request.cwd);
}

// Both kinds of quotes group words, and a backslash takes a blank, a backslash, a quote or an n
// after it: the four characters a\nb become a, a line feed and b. The tab and blank in the last
// case make one gap, not an empty word.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSplit,
    ::testing::Values(SplitCase{"a b", {"a", "b"}}, SplitCase{"a \"b c\"", {"a", "b c"}},
                      SplitCase{"a 'b c'", {"a", "b c"}}, SplitCase{"a\\ b", {"a b"}},
                      SplitCase{"a\\\\b", {"a\\b"}}, SplitCase{"a\\nb", {"a\nb"}},
                      SplitCase{"a\\\"b", {"a\"b"}}, SplitCase{"a\\'b", {"a'b"}},
                      SplitCase{"x\t y", {"x", "y"}}));

// The three lines hold \d, a backslash with nothing after it, and \q. The parser lets the
// exception out to the caller, unlike JSON errors, which it logs and turns into a request without
// words. The name ServerSplit can be used again with TEST because the parameterized suite is
// registered as Cases/ServerSplit.
TEST(ServerSplit, BadEscapesRaise)
{
    for (const char *line : {"info C:\\dir", "a\\", "a\\qb"}) {
        CommandServer::Request request;
        EXPECT_THROW(CommandServer::parseRequest(line, request), boost::escaped_list_error)
            << line;
    }
}

struct JsonCase
{
    const char *line;
    std::vector<std::string> words;
    const char *cwd, *uid, *width, *height;
    bool warns;
};

class JsonRequest : public ::testing::TestWithParam<JsonCase>
{};

TEST_P(JsonRequest, Fields)
{
    ostreltest::LogCapture log("zosync:cmdsvr");
    const JsonCase &c = GetParam();
    CommandServer::Request request;
    CommandServer::parseRequest(c.line, request);
    EXPECT_EQ(c.words, request.words);
    EXPECT_EQ(c.cwd, request.cwd);
    EXPECT_EQ(c.uid, request.uid);
    EXPECT_EQ(c.width, request.consoleWidth);
    EXPECT_EQ(c.height, request.consoleHeight);
    EXPECT_EQ(c.warns ? 1u : 0u, log.count("Failed to parse incoming command"));
}

// An empty cmd array is a valid request with no words, while an object without cmd is an error.
// The uid shows how far reading got: "{}" parses as JSON and receives the default "0" before the
// failure, but text that is not complete JSON leaves it empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRequest,
    ::testing::Values(
        JsonCase{R"({"cmd": ["pwd"], "uid": "5"})", {"pwd"}, "", "5", "", "", false},
        JsonCase{R"({"cwd": "/home/u", "cmd": ["help"], "console_width": 120,
                   "console_height": "40"})",
                 {"help"}, "/home/u", "0", "120", "40", false},
        // Objects and arrays among the words give empty words.
        JsonCase{R"({"cmd": ["a", {"x": 1}, [2], "b"]})", {"a", "", "", "b"}, "", "0", "", "",
                 false},
        JsonCase{R"({"cmd": []})", {}, "", "0", "", "", false},
        JsonCase{"", {}, "", "", "", "", true},
        JsonCase{"{}", {}, "", "0", "", "", true},
        JsonCase{"{\"cmd\": [\"help\"", {}, "", "", "", "", true},
        // Fields read before the error keep their values.
        JsonCase{R"({"cwd": "/x", "uid": "3"})", {}, "/x", "3", "", "", true}));

// The text opens 100000 arrays. A parser that called itself for each level could run out of stack
// and end the process, so the expected result is an ordinary logged failure with no words.
TEST(JsonRequest, DeepNestingIsRefusedNotRecursed)
{
    ostreltest::LogCapture log("zosync:cmdsvr");
    CommandServer::Request request;
    CommandServer::parseRequest("{\"cmd\": " + std::string(100000, '[') + "]}", request);
    EXPECT_TRUE(request.words.empty());
    EXPECT_EQ(1u, log.count("Failed to parse incoming command"));
    // Within the limit the same shape still parses.
    CommandServer::parseRequest(R"({"cmd": ["a", [[["b"]]]]})", request);
    EXPECT_EQ((std::vector<std::string>{"a", ""}), request.words);
}

// --- Registration -------------------------------------------------------------------------------

struct ClashCase
{
    int registered, incoming;
    bool replaced;
};

class ClashRule : public ::testing::TestWithParam<ClashCase>
{};

TEST_P(ClashRule, ModeSpecificSupersedesGeneral)
{
    // The registry belongs to the process and keeps what earlier cases registered, so each case
    // needs a name of its own: test.clash1, test.clash2 and so on. They stay registered afterwards
    // and appear in help --all.
    static int serial = 0;
    const std::string name = "test.clash" + std::to_string(++serial);
    CommandBase::ptr first =
        boost::make_shared<ProbeCommand>(GetParam().registered, name);
    CommandBase::ptr second =
        boost::make_shared<ProbeCommand>(GetParam().incoming, name);
    CommandFramework::instance().registerCommand(first);
    CommandFramework::instance().registerCommand(second);
    // Compares pointers, not contents: both probes have the same name and description, so identity
    // tells which one stayed.
    EXPECT_EQ(GetParam().replaced ? second : first, CommandFramework::instance().find(name));
}

// The incoming command wins where 8 or 16 meets a registered 1 or 4. In the other pairs, the equal
// one included, the first command stays, so a repeated registration does not overwrite.
INSTANTIATE_TEST_SUITE_P(Cases, ClashRule,
                         ::testing::Values(ClashCase{4, 16, true}, ClashCase{4, 8, true},
                                           ClashCase{1, 16, true}, ClashCase{16, 4, false},
                                           ClashCase{4, 4, false}, ClashCase{16, 8, false},
                                           ClashCase{2, 1, false}));

// --- Help ---------------------------------------------------------------------------------------

struct HelpCase
{
    bool syncMode;
    std::uint64_t width;
    std::uint64_t laidOut;  // the width every listing line is padded to
};

class HelpLayout : public ::testing::TestWithParam<HelpCase>
{};

TEST_P(HelpLayout, ListingByModeAndWidth)
{
    Ostrel::ScopedConfigVarOverride mode("zosync.syncmode", GetParam().syncMode ? "1" : "0");
    commandstest::Run r = runWords({"help"}, nullptr, GetParam().width);
    ASSERT_TRUE(r.ran);
    std::vector<std::string> l = lines(r.out);
    // An ASSERT, because the heading lines are indexed right below; more than three lines also
    // means that something is listed.
    ASSERT_GT(l.size(), 3u);
    EXPECT_EQ("Supported Commands", l[0]);
    EXPECT_EQ("Type help <commandname> to learn more about each command", l[1]);
    EXPECT_EQ("---------------", l[2]);
    for (size_t i = 3; i < l.size(); ++i)
        EXPECT_EQ(GetParam().laidOut, l[i].size()) << "line " << i << ": " << l[i];
    // The mode picks the listed commands; test and advanced ones are never in the plain listing.
    EXPECT_NE(std::string::npos, r.out.find("\nstate "));
    // The line feed in front ties the name to the start of a line and the blank after it ends the
    // name, so a mention inside a description does not count.
    EXPECT_EQ(GetParam().syncMode, r.out.find("\ntest.synconly ") != std::string::npos);
    EXPECT_EQ(!GetParam().syncMode, r.out.find("\ntest.backuponly ") != std::string::npos);
    EXPECT_EQ(std::string::npos, r.out.find("\nsetvar "));
    EXPECT_EQ(std::string::npos, r.out.find("\ntest.set_quota "));
}

// In sync mode the layout stays at 80 whatever is asked for. Outside it 0 falls back to 80, and
// 120 and 200 are used as given.
INSTANTIATE_TEST_SUITE_P(Cases, HelpLayout,
                         ::testing::Values(HelpCase{true, 0, 80}, HelpCase{true, 120, 80},
                                           HelpCase{true, 200, 80}, HelpCase{false, 0, 80},
                                           HelpCase{false, 120, 120},
                                           HelpCase{false, 200, 200}));

TEST(Help, AllListsEveryCommandInNameOrder)
{
    commandstest::Run r = runWords({"help", "--all"});
    std::vector<std::string> names;
    for (const std::string &l : lines(r.out)) {
        // Picks out the lines that begin an entry. Continuation lines start with a blank, and the
        // headings have no two blanks in a row, which the padding after a name supplies. The cut
        // at the first blank then leaves the bare name.
        if (!l.empty() && l[0] != ' ' && l.find("  ") != std::string::npos)
            names.push_back(l.substr(0, l.find(' ')));
    }
    std::vector<std::string> registered;
    // The expected names come from the registry itself, not a fixed list, because other tests may
    // have added theirs. Comparing the vectors checks the set and the order at once.
    for (const auto &c : CommandFramework::instance().commands())
        registered.push_back(c.first);
    EXPECT_EQ(registered, names);
    // The comparison above would also hold if a command were absent from both sides, so the ones
    // that must exist are looked up by name.
    for (const char *n : {"vars", "setvar", "clientinfo", "configstore", "blacklist", "state",
                          "stop", "start", "upgradecheck", "test.set_quota", "quota"})
        EXPECT_TRUE(CommandFramework::instance().find(n)) << n;
}

TEST(Help, NarrowWidthListsWithStars)
{
    Ostrel::ScopedConfigVarOverride mode("zosync.syncmode", "0");
    commandstest::Run r = runWords({"help"}, nullptr, 20);
    std::vector<std::string> l = lines(r.out);
    ASSERT_GT(l.size(), 3u);
    // At 20 columns the padded layout gives way to one starred line per command. The line is not
    // cut to the width: the quota entry below is longer than 20 characters.
    for (size_t i = 3; i < l.size(); ++i)
        EXPECT_EQ("* ", l[i].substr(0, 2)) << l[i];
    EXPECT_NE(std::string::npos, r.out.find("* quota           Display storage space usage"));
}

TEST(Help, OneCommandWithItsOptions)
{
    commandstest::Run r = runWords({"help", "quota"});
    std::vector<std::string> l = lines(r.out);
    ASSERT_GT(l.size(), 3u);
    // The name, two blanks and the summary padded to the width less the name and three.
    EXPECT_EQ(79u, l[0].size());
    // The whole line is 5 for the name, 2 blanks and a summary field of 80 - 5 - 3 = 72, which
    // makes 79; the first 64 of them are compared here.
    EXPECT_EQ("quota  Display storage space usage information for your account.", l[0].substr(0, 64));
    EXPECT_EQ("", l[1]);
    EXPECT_NE(std::string::npos, r.out.find("--used-percent"));
    EXPECT_NE(std::string::npos, r.out.find("--available"));
    // Summary = description + details, wrapped.
    r = runWords({"help", "state"});
    EXPECT_NE(std::string::npos, r.out.find("If no option is specified, --summary is used."));
    EXPECT_NE(std::string::npos, r.out.find("Advanced options"));
}

TEST(Help, DumpMarksEachBlock)
{
    Ostrel::ScopedConfigVarOverride mode("zosync.syncmode", "1");
    commandstest::Run dump = runWords({"help", "--dump"});
    EXPECT_NE(std::string::npos, dump.out.find("* quota  "));
    EXPECT_NE(std::string::npos, dump.out.find("* test.synconly  "));
    EXPECT_EQ(std::string::npos, dump.out.find("* setvar  "));
    // The mode is still sync here, so finding the backup-only probe shows that --dumpall
    // disregards the mode as well as the advanced mark.
    commandstest::Run all = runWords({"help", "--dumpall"});
    EXPECT_NE(std::string::npos, all.out.find("* setvar  "));
    EXPECT_NE(std::string::npos, all.out.find("* test.backuponly  "));
}

// --- Dispatch -----------------------------------------------------------------------------------

struct DispatchCase
{
    const char *name;
    std::vector<std::string> words;
    // Tells whether a command was found and handled, not whether it succeeded: help on an unknown
    // topic, parse errors and exceptions from execute all count as run.
    bool ran;
    const char *startsWith;  // the output begins so
    const char *lacks;       // and never holds this
};

// GoogleTest finds this overload when it prints a parameter and shows the case's name instead of a
// dump of the struct's bytes.
std::ostream &operator<<(std::ostream &os, const DispatchCase &c) { return os << c.name; }

class Dispatch : public ::testing::TestWithParam<DispatchCase>
{};

TEST_P(Dispatch, Output)
{
    const DispatchCase &c = GetParam();
    commandstest::Run r = runWords(c.words);
    EXPECT_EQ(c.ran, r.ran);
    // Compares just the first characters, as many as the expectation has. An empty expectation
    // therefore matches every output, and those cases test r.ran alone.
    EXPECT_EQ(c.startsWith, r.out.substr(0, std::string(c.startsWith).size())) << r.out;
    // An empty text is found in every string at position 0, so it has to skip the check rather
    // than be searched for.
    if (*c.lacks) {
        EXPECT_EQ(std::string::npos, r.out.find(c.lacks)) << r.out;
    }
}

// The texts that must be absent prove where dispatch stopped. For quota --help it is
// "unavailable": help is answered before the engine is looked for. For test.runtime --method the
// same word would mean that execute had thrown, and for setvar a b c "changed" would mean that a
// value was set in spite of the surplus word. --verb is completed to the one option it begins,
// --verbose.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    ::testing::Values(
        DispatchCase{"Empty", {}, false, "", ""},
        DispatchCase{"Unknown", {"nosuch"}, false, "", ""},
        DispatchCase{"CaseSensitive", {"VARS"}, false, "", ""},
        DispatchCase{"Help", {"help"}, true, "Supported Commands\n", ""},
        DispatchCase{"HelpTwoWordsListsAll", {"help", "quota", "state"}, true,
                     "Supported Commands\n", ""},
        DispatchCase{"HelpUnknownTopic", {"help", "nosuch"}, true, "Unknown command\n", ""},
        DispatchCase{"HelpOfOne", {"help", "vars"}, true, "vars  List the Kivo", ""},
        DispatchCase{"DashDashHelpDoesNotRun", {"vars", "x", "--help"}, true,
                     "vars  List the Kivo", "Listing of all"},
        DispatchCase{"HelpWithoutEngine", {"quota", "--help"}, true, "quota  Display",
                     "unavailable"},
        DispatchCase{"NoEngine", {"quota"}, true,
                     "quota unavailable (Command is not available because the engine is not "
                     "running)\n",
                     ""},
        DispatchCase{"MissingRequired", {"setvar"}, true,
                     "the option '--key' is required but missing\n  --key arg", ""},
        DispatchCase{"UnknownOption", {"vars", "--nosuch"}, true,
                     "unrecognised option '--nosuch'\n", "Listing of all"},
        DispatchCase{"MissingValue", {"test.runtime", "--method"}, true,
                     "the required argument for option '--method' is missing\n  --method arg",
                     "unavailable"},
        DispatchCase{"TooManyPositionals", {"setvar", "a", "b", "c"}, true,
                     "too many positional options have been specified on the command line\n",
                     "changed"},
        DispatchCase{"RuntimeError", {"test.runtime"}, true, "test.runtime unavailable (boom)\n",
                     ""},
        DispatchCase{"FrameworkError", {"test.framework"}, true,
                     "Failed to parse or execute the command\n", ""},
        DispatchCase{"EscapeError", {"test.escape"}, true,
                     "Failed to parse the command\nMake sure that special characters like '\\' "
                     "are correctly escaped\n",
                     ""},
        // Unambiguous abbreviations of long options are taken.
        DispatchCase{"Abbreviation", {"vars", "--verb", "zosync.syncmode"}, true,
                     "Listing of all Config Variables\n\n with names containing "
                     "\"zosync.syncmode\"\nzosync.syncmode: \n\tType: class "
                     "Ostrel::ConfigVar<bool>\n",
                     ""}),
    [](const ::testing::TestParamInfo<DispatchCase> &info) { return std::string(info.param.name); });

TEST(Dispatch, FrameworkErrorIsLogged)
{
    ostreltest::LogCapture log("zosync:commands");
    runWords({"test.framework"});
    EXPECT_EQ(1u, log.count("Exception parsing and executing command"));
    EXPECT_EQ(1u, log.texts(Ostrel::ERROR).size());
}

TEST(Dispatch, ConsoleLineOfSeparatorsRunsNothing)
{
    EXPECT_FALSE(runLine("").ran);
    EXPECT_FALSE(runLine(" \t  ").ran);
    commandstest::Run r = runLine("vars 'zosync.syncmode'");
    EXPECT_TRUE(r.ran);
    EXPECT_NE(std::string::npos, r.out.find("zosync.syncmode : "));
}

TEST(Dispatch, ExecutingLineShowsTheCommandLine)
{
    ostreltest::LogCapture log("zosync:commands");
    runWords({"vars", "zosync.syncmode"});
    EXPECT_EQ(1u, log.count("Executing : vars zosync.syncmode"));
    EXPECT_EQ(Ostrel::VERBOSE, log.matching("Executing : ")[0].level);
}

TEST(Dispatch, SecretsNeverReachLogOrOutput)
{
    ostreltest::LogCapture log("zosync:commands");
    // The variable lives as long as the process, so its value is saved here and put back at the
    // end for other tests.
    const std::string before = g_secret->value();
    commandstest::Run set = runWords({"setvar", "test.console.secret", "hunter2-value"});
    EXPECT_EQ("test.console.secret changed from (secret) to (secret)\n", set.out);
    EXPECT_EQ("hunter2-value", g_secret->value());
    commandstest::Run byOption =
        runWords({"setvar", "--key=test.console.secret", "--value=other-value"});
    EXPECT_EQ("other-value", g_secret->value());
    commandstest::Run listing = runWords({"vars", "test.console", "--verbose"});
    EXPECT_NE(std::string::npos, listing.out.find("\tValue: (secret)\n"));
    // The list holds the captured log and the outputs of all three runs. Searching for "hunter2",
    // a part of the first value, also catches a value that was cut short.
    for (const std::string &text : {log.all(), set.out, byOption.out, listing.out}) {
        EXPECT_EQ(std::string::npos, text.find("hunter2")) << text;
        EXPECT_EQ(std::string::npos, text.find("other-value")) << text;
    }
    // Two entries, because the positional form and the --key and --value form are logged as the
    // same line, with the value replaced by its mask.
    EXPECT_EQ(2u, log.count("Executing : setvar test.console.secret (secret)"));
    g_secret->setValue(before);
}

}  // namespace
