// The console window's line handling without a window: the line entered at the end of the text,
// the window's own words, the prompt, the last command, and the engine asked at every line.
#include <gtest/gtest.h>

#include "commands/console_lines.h"
#include "sync/core/isync_engine.h"

using SyncCommands::ConsoleLines;

namespace {

// Ends with the prompt, so text that a case adds to it stands where a user would type.
const std::string kBanner = ConsoleLines::banner("Kivo");
const char kUnknown[] = "Unknown command (type help for list of available commands)\n>";
// The words that the window answers itself, which help lists after the framework's commands. The
// block ends with an empty line and a new prompt.
const char kUiBlock[] = "\nUI Commands\n-----------\nclear           - erase the console contents\n"
                        "exit            - close the console window\n\n>";

// One state of the control's text and the result wanted for it. An empty startsWith or endsWith
// matches any reply, so the NOTHING and CLOSE cases check the action alone.
struct LineCase
{
    const char *name;
    std::string text;  // the whole control text after the change
    ConsoleLines::Action action;
    const char *startsWith;
    const char *endsWith;
};

// Lets gtest print a failing case by its name; without it the parameter would be printed as raw
// bytes.
std::ostream &operator<<(std::ostream &os, const LineCase &c) { return os << c.name; }

class ConsoleLineCases : public ::testing::TestWithParam<LineCase>
{};

TEST_P(ConsoleLineCases, Result)
{
    int asked = 0;
    ConsoleLines lines([&] {
        ++asked;
        return Sync::ISyncEngine::ptr();
    });
    ConsoleLines::Result r = lines.onTextChanged(GetParam().text);
    EXPECT_EQ(GetParam().action, r.action);
    // Taking the first characters of a shorter reply just gives a mismatch, but the end needs the
    // size check first: the unsigned subtraction would wrap and substr would throw.
    const std::string start = GetParam().startsWith, end = GetParam().endsWith;
    EXPECT_EQ(start, r.text.substr(0, start.size())) << r.text;
    ASSERT_GE(r.text.size(), end.size());
    EXPECT_EQ(end, r.text.substr(r.text.size() - end.size())) << r.text;
    // Some lines are answered without an engine and others need one, but a single line may not ask
    // twice.
    EXPECT_LE(asked, 1);
}

// The window's own words must match exactly: " exit" goes on to the framework and is unknown,
// while " help " still works. In LaterLine only the text after the last prompt is run, so the
// earlier "state" and its answer are not run again.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleLineCases,
    ::testing::Values(
        LineCase{"NoEnterYet", kBanner + "help", ConsoleLines::NOTHING, "", ""},
        LineCase{"TooShort", ">\n", ConsoleLines::NOTHING, "", ""},
        LineCase{"EmptyPrompt", kBanner + "\n", ConsoleLines::APPEND, ">", ">"},
        LineCase{"Help", kBanner + "help\n", ConsoleLines::APPEND, "Supported Commands\n",
                 kUiBlock},
        LineCase{"HelpAfterBlank", kBanner + " help \n", ConsoleLines::APPEND,
                 "Supported Commands\n", kUiBlock},
        LineCase{"HelpOfOneCommand", kBanner + "help state\n", ConsoleLines::APPEND,
                 "state  Display information", "\n\n>"},
        LineCase{"Exit", kBanner + "exit\n", ConsoleLines::CLOSE, "", ""},
        LineCase{"Clear", kBanner + "clear\n", ConsoleLines::REPLACE, ">", ">"},
        LineCase{"BlankBeforeExit", kBanner + " exit\n", ConsoleLines::APPEND, kUnknown, kUnknown},
        LineCase{"BlankBeforeClear", kBanner + " clear\n", ConsoleLines::APPEND, kUnknown,
                 kUnknown},
        LineCase{"TwoPrompts", kBanner + ">exit\n", ConsoleLines::APPEND, kUnknown, kUnknown},
        LineCase{"Unknown", kBanner + "nosuch --x\n", ConsoleLines::APPEND, kUnknown, kUnknown},
        LineCase{"Separators", kBanner + " \t \n", ConsoleLines::APPEND, kUnknown, kUnknown},
        LineCase{"NoEngine", kBanner + "quota\n", ConsoleLines::APPEND,
                 "quota unavailable (Command is not available because the engine is not "
                 "running)\n\n>",
                 "\n\n>"},
        LineCase{"LaterLine", kBanner + "state\nUNINITIALIZED\n>state --appstate\n",
                 ConsoleLines::APPEND, "UNINITIALIZED\n>", "UNINITIALIZED\n>"},
        LineCase{"NoEarlierLineFeed", "state --appstate\n", ConsoleLines::APPEND,
                 "UNINITIALIZED\n>", "\n>"}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST(ConsoleLines, BannerAndPrompt)
{
    EXPECT_EQ("Kivo Console.  Type help for list of available commands\n>", kBanner);
}

TEST(ConsoleLines, LastCommandIsTheLatestNonEmptyLine)
{
    ConsoleLines lines([] { return Sync::ISyncEngine::ptr(); });
    lines.onTextChanged(kBanner + "state --appstate\n");
    EXPECT_EQ("state --appstate", ConsoleLines::lastCommand());
    // Enter at an empty prompt must not wipe the command to be recalled, while "clear", a word of
    // the window itself, does replace it.
    lines.onTextChanged(kBanner + "\n");
    EXPECT_EQ("state --appstate", ConsoleLines::lastCommand());
    lines.onTextChanged(kBanner + "clear\n");
    EXPECT_EQ("clear", ConsoleLines::lastCommand());
    // It is the process's, not the window's: a new window recalls it.
    ConsoleLines other([] { return Sync::ISyncEngine::ptr(); });
    EXPECT_EQ("clear", other.lastCommand());
}

TEST(ConsoleLines, EngineIsTakenWhenTheLineIsEntered)
{
    int asked = 0;
    ConsoleLines lines([&] {
        ++asked;
        return Sync::ISyncEngine::ptr();
    });
    lines.onTextChanged(kBanner + "\n");
    lines.onTextChanged(kBanner + "clear\n");
    // An empty line and "clear" are answered by the window, so neither of them asks for an engine.
    EXPECT_EQ(0, asked);
    lines.onTextChanged(kBanner + "state\n");
    lines.onTextChanged(kBanner + "state\n");
    // The same line twice asks twice: the engine is not kept between lines, so one that was
    // started or replaced while the window is open is picked up.
    EXPECT_EQ(2, asked);
}

}  // namespace
