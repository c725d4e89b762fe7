// The program's command line: which switches take a value, letter case, secrets read from standard
// input and wiped from the argument list, and the browser sign-in code.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/main/ZoSyncApp.h"

namespace {

// An argument vector whose strings the parser may overwrite, as the process's own are.
class Args
{
public:
    Args(std::initializer_list<const char *> words) : Args(std::vector<const char *>(words)) {}
    explicit Args(const std::vector<const char *> &words)
    {
        for (const char *w : words)
            m_store.emplace_back(w, w + std::strlen(w) + 1);
        for (auto &s : m_store)
            m_argv.push_back(s.data());
        m_argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_argv.size()) - 1; }
    char **argv() { return m_argv.data(); }
    std::string at(int i) const { return m_store[i].data(); }
    // The bytes of argument i, its full original length.
    std::string raw(int i) const { return std::string(m_store[i].begin(), m_store[i].end() - 1); }

private:
    std::vector<std::vector<char>> m_store;
    std::vector<char *> m_argv;
};

// A FILE over the given text, for the "-" values.
std::FILE *input(const std::string &text)
{
    std::FILE *f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

TEST(CommandLine, OnlyTheProgramPathStoresNothing)
{
    Args a{"kivosync"};
    CommandLine c = parseCommandLine(a.argc(), a.argv(), true, nullptr);
    EXPECT_FALSE(c.hasAccountData());
    EXPECT_TRUE(c.userName.empty());
    EXPECT_FALSE(c.selfRestart);
}

TEST(CommandLine, ValueSwitchesInAnyLetterCase)
{
    Args a{"kivosync", "/USERNAME", "ann@example.com", "/Folder", "/home/ann/Kivo",
           "/customKeyFile", "/tmp/k.key", "/unknown", "/SelfRestart"};
    CommandLine c = parseCommandLine(a.argc(), a.argv(), true, nullptr);
    EXPECT_EQ("ann@example.com", c.userName);
    EXPECT_EQ("/home/ann/Kivo", c.folder);
    EXPECT_EQ("/tmp/k.key", c.customKeyFile);
    EXPECT_TRUE(c.selfRestart);
    EXPECT_TRUE(c.hasAccountData());
    EXPECT_FALSE(c.secretOnCommandLine);
    // Values that are not secrets stay visible.
    EXPECT_EQ("ann@example.com", a.at(2));
}

TEST(CommandLine, AValueSwitchLastHasNoValueAndIsIgnored)
{
    Args a{"kivosync", "/password"};
    CommandLine c = parseCommandLine(a.argc(), a.argv(), true, nullptr);
    EXPECT_TRUE(c.password.empty());
    EXPECT_FALSE(c.hasAccountData());
}

TEST(CommandLine, ALaterValueReplacesAnEarlierOne)
{
    Args a{"kivosync", "/username", "first", "/username", "second"};
    EXPECT_EQ("second", parseCommandLine(a.argc(), a.argv(), false, nullptr).userName);
}

TEST(CommandLine, SecretsOnTheCommandLineAreWipedOnceRead)
{
    Args a{"kivosync", "/password", "hunter2", "/customkeytext", "my key words"};
    CommandLine c = parseCommandLine(a.argc(), a.argv(), true, nullptr);
    EXPECT_EQ("hunter2", c.password);
    EXPECT_EQ("my key words", c.customKeyText);
    EXPECT_TRUE(c.secretOnCommandLine);
    EXPECT_EQ(std::string(7, '\0'), a.raw(2));
    EXPECT_EQ(std::string(12, '\0'), a.raw(4));
    EXPECT_EQ("/password", a.at(1));
}

TEST(CommandLine, ADashReadsTheSecretsFromStandardInputInOrder)
{
    std::FILE *in = input("pass word\r\nkey text\n");
    Args a{"kivosync", "/customkeytext", "-", "/password", "-", "/username", "-"};
    CommandLine c = parseCommandLine(a.argc(), a.argv(), true, in);
    std::fclose(in);
    EXPECT_EQ("pass word", c.customKeyText);
    EXPECT_EQ("key text", c.password);
    // Only secrets come from the input; a user name of "-" is taken as it is.
    EXPECT_EQ("-", c.userName);
    EXPECT_FALSE(c.secretOnCommandLine);
}

TEST(CommandLine, ADashAtTheEndOfInputIsAnEmptySecret)
{
    std::FILE *in = input("");
    Args a{"kivosync", "/password", "-"};
    CommandLine c = parseCommandLine(a.argc(), a.argv(), true, in);
    std::fclose(in);
    EXPECT_TRUE(c.password.empty());
}

TEST(CommandLine, WebAuthCodeAndItsText)
{
    Args a{"kivosync", "/webauthcode", "kivosync:?code=abc&state=9"};
    CommandLine c = parseCommandLine(a.argc(), a.argv(), true, nullptr);
    EXPECT_EQ("kivosync:?code=abc&state=9", c.webAuthCode);
    EXPECT_TRUE(c.userName.empty() && c.password.empty() && c.folder.empty());

    struct Case
    {
        const char *argument, *code;
    };
    for (const Case &k : {Case{"kivosync:?code=abc&state=9", "abc&state=9"},
                          Case{"x?code=1&code=2", "1&code=2"}, Case{"kivosync:?state=9", ""},
                          Case{"code=", ""}}) {
        EXPECT_EQ(k.code, webAuthCodeOf(k.argument)) << k.argument;
    }
}

// The desktop starts the program on the sign-in return address itself: a bare "kivosync:"
// argument is the web-authentication text, a switch's value never is.
TEST(CommandLine, TheReturnAddressAloneIsTheWebAuthText)
{
    struct Case
    {
        std::vector<const char *> args;
        const char *text;
    };
    for (const Case &k :
         {Case{{"kivosync", "kivosync://?code=abc&state=9"}, "kivosync://?code=abc&state=9"},
          Case{{"kivosync", "KIVOSYNC:?code=1"}, "KIVOSYNC:?code=1"},
          Case{{"kivosync", "/folder", "kivosync:x"}, ""},
          Case{{"kivosync", "kivosyncx:?code=1"}, ""},
          Case{{"kivosync", "https://example/?code=1"}, ""}}) {
        Args a(k.args);
        CommandLine c = parseCommandLine(a.argc(), a.argv(), true, nullptr);
        EXPECT_EQ(k.text, c.webAuthCode) << k.args.back();
    }
}

}  // namespace
