// The browser sign-in's code between two processes: a sign-in waits in this process while the
// program `kivosync` is started as the browser starts it (`/webauthcode <address>` or the bare
// `kivosync:` address), stores the code and ends. The code wakes the wait, is gone from the store
// once read, is taken only while a sign-in waits and only up to its length bound, and never
// reaches a log line.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app_test_util.h"
#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/core/webauth.h"
#include "program_util.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

class WebSignIn : public ::testing::Test
{
protected:
    void SetUp() override
    {
        OSUtils::setCodeName(u"kivosync");
        previousTimeout = WebAuth::Waiter::setTimeout(std::chrono::milliseconds(60000));
    }
    void TearDown() override
    {
        WebAuth::Waiter::abort();
        if (waiter.joinable())
            waiter.join();
        WebAuth::Waiter::setTimeout(previousTimeout);
    }

    // The sign-in's wait on a thread of its own, as on the engine's sign-in fiber.
    void startWait(bool browserOpens = true)
    {
        waiter = std::thread([this, browserOpens] {
            result = WebAuth::Waiter::wait(
                "https://sso.example/acme/authorize?state=s1",
                [this, browserOpens](const std::string &address) {
                    opened = address;
                    return browserOpens;
                },
                [this](bool w) { waiting = w; });
            endedAt = Clock::now();
            ended = true;
        });
    }
    bool waitFor(const std::atomic<bool> &flag, int ms = 10000)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!flag && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return flag;
    }
    // Runs the program with these arguments in this process's environment (the same settings
    // store and protection key); its exit status and what it wrote.
    int runProgram(const std::vector<std::string> &args, std::string *output = nullptr)
    {
        std::vector<std::string> argv{KIVOSYNC_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            env.push_back(*e);
        const std::string out = store.base() + "/program.out";
        ::unlink(out.c_str());
        kivotest::Program program(argv, env, std::string(), out);
        const int status = program.wait(30000);
        if (output) {
            std::ifstream in(out);
            std::stringstream text;
            text << in.rdbuf();
            *output = text.str();
        }
        return status;
    }
    // What the store holds of the sign-in.
    std::u16string storedCode()
    {
        Preferences key;
        key.open(Preferences::webAuthKeyPath(), true);
        return key.getProtectedString(u"WebAuthCode");
    }
    bool storeHas(const char16_t *name)
    {
        Preferences key;
        key.open(Preferences::webAuthKeyPath(), true);
        return platform::RegQueryValueExW(key.handle(), name, nullptr, nullptr, nullptr, nullptr) ==
               0;
    }

    apptest::IsolatedStore store;
    std::chrono::milliseconds previousTimeout{0};
    std::thread waiter;
    std::atomic<bool> waiting{false}, ended{false};
    std::string result = "unset";
    std::string opened;
    Clock::time_point endedAt;
};

// Both ways the browser hands the address over wake the waiting sign-in with what followed
// "code=", and the code is gone from the store once read.
TEST_F(WebSignIn, ASecondStartWakesTheWaitingSignIn)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string code;
    };
    for (const Case &c :
         {Case{{"/webauthcode", "kivosync://?code=c0de-Secret-1&state=s1"},
               "c0de-Secret-1&state=s1"},
          Case{{"KivoSync:?code=c0de-Secret-2&state=s1"}, "c0de-Secret-2&state=s1"}}) {
        SCOPED_TRACE(c.args.back());
        apptest::LogRecorder log("zosync", Ostrel::TRACE);
        ended = false;
        result = "unset";
        startWait();
        ASSERT_TRUE(waitFor(waiting));
        EXPECT_EQ(opened, "https://sso.example/acme/authorize?state=s1");
        std::string output;
        EXPECT_EQ(runProgram(c.args, &output), 0) << output;
        ASSERT_TRUE(waitFor(ended));
        waiter.join();
        EXPECT_EQ(result, c.code);
        EXPECT_FALSE(waiting);
        EXPECT_FALSE(storeHas(u"WebAuthCode"));
        EXPECT_FALSE(storeHas(u"WebAuthWaiting"));
        EXPECT_EQ(log.count(Ostrel::INFO, "Received authorization code from web authentication"),
                  1);
        EXPECT_FALSE(log.contains("c0de-Secret"));
    }
}

// A code stored while the wait looks for one (right as it starts) is received, never taken for
// an empty code: the look and the clean-up after it are not one step in the store.
TEST_F(WebSignIn, ACodeStoredAsTheWaitStartsIsReceived)
{
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        waiting = false;
        ended = false;
        result = "unset";
        startWait();
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!waiting && Clock::now() < until)
            std::this_thread::yield();
        ASSERT_TRUE(waiting);
        const std::string code = "c0de-" + std::to_string(round);
        ASSERT_EQ(WebAuth::storeCode("kivosync://?code=" + code, stderr),
                  WebAuth::StoreResult::Stored);
        ASSERT_TRUE(waitFor(ended));
        waiter.join();
        ASSERT_EQ(result, code);
        ASSERT_FALSE(storeHas(u"WebAuthCode"));
    }
}

TEST_F(WebSignIn, AbortEndsTheWaitAtOnceWithNoCode)
{
    startWait();
    ASSERT_TRUE(waitFor(waiting));
    const auto abortedAt = Clock::now();
    WebAuth::Waiter::abort();
    ASSERT_TRUE(waitFor(ended, 3000));
    waiter.join();
    EXPECT_EQ(result, "");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - abortedAt).count(),
              2000);
    // An abort with nothing waiting changes nothing for the next sign-in.
    WebAuth::Waiter::abort();
    ended = false;
    startWait();
    ASSERT_TRUE(waitFor(waiting));
    EXPECT_EQ(runProgram({"/webauthcode", "kivosync:?code=next&state=s1"}), 0);
    ASSERT_TRUE(waitFor(ended));
    waiter.join();
    EXPECT_EQ(result, "next&state=s1");
}

TEST_F(WebSignIn, NobodyCompletesTheSignInInTime)
{
    WebAuth::Waiter::setTimeout(std::chrono::milliseconds(400));
    const auto started = Clock::now();
    startWait();
    ASSERT_TRUE(waitFor(ended, 10000));
    waiter.join();
    EXPECT_EQ(result, "");
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - started).count(),
              400);
}

TEST_F(WebSignIn, ABrowserThatCannotOpenEndsTheSignInWithoutWaiting)
{
    startWait(false);
    ASSERT_TRUE(waitFor(ended, 3000));
    waiter.join();
    EXPECT_EQ(result, "");
    EXPECT_FALSE(storeHas(u"WebAuthWaiting"));
}

// A code that comes while no sign-in waits (none ever did, or the one that did is gone) is
// dropped with a line that does not hold it, and nothing is stored.
TEST_F(WebSignIn, ACodeNobodyWaitsForIsDropped)
{
    std::string output;
    EXPECT_EQ(runProgram({"/webauthcode", "kivosync:?code=stray-Secret&state=x"}, &output), 1);
    EXPECT_NE(output.find("No sign-in is waiting for a code; the code was dropped."),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("stray-Secret"), std::string::npos);
    EXPECT_FALSE(storeHas(u"WebAuthCode"));

    // The mark of a sign-in whose process is gone.
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    {
        Preferences key;
        ASSERT_TRUE(key.open(Preferences::webAuthKeyPath(), true));
        key.setDword(u"WebAuthWaiting", static_cast<Preferences::DWORD>(gone));
    }
    EXPECT_EQ(runProgram({"kivosync:?code=stray-Secret&state=x"}, &output), 1);
    EXPECT_FALSE(storeHas(u"WebAuthCode"));
}

// The code is bounded: one byte over is refused and the sign-in goes on waiting; the bound itself
// is taken.
TEST_F(WebSignIn, AnOverLongCodeIsRefused)
{
    startWait();
    ASSERT_TRUE(waitFor(waiting));
    std::string output;
    const std::string tooLong(WebAuth::kMaxCodeBytes + 1, 'x');
    EXPECT_EQ(runProgram({"/webauthcode", "kivosync:?code=" + tooLong}, &output), 1);
    EXPECT_NE(output.find("A sign-in code of 4097 bytes was refused (at most 4096)."),
              std::string::npos)
        << output;
    // Nothing was stored, so nothing could wake the sign-in.
    EXPECT_FALSE(storeHas(u"WebAuthCode"));
    EXPECT_FALSE(ended);

    const std::string longest(WebAuth::kMaxCodeBytes, 'y');
    EXPECT_EQ(runProgram({"/webauthcode", "kivosync:?code=" + longest}), 0);
    ASSERT_TRUE(waitFor(ended));
    waiter.join();
    EXPECT_EQ(result, longest);
}

// A value written straight into the store past the bound (not by the program) is refused by the
// waiting side too, and removed.
TEST_F(WebSignIn, TheWaitingSideRefusesAnOverLongStoredCode)
{
    apptest::LogRecorder log("zosync", Ostrel::TRACE);
    startWait();
    ASSERT_TRUE(waitFor(waiting));
    {
        Preferences key;
        ASSERT_TRUE(key.open(Preferences::webAuthKeyPath(), true));
        key.setProtectedString(u"WebAuthCode", std::u16string(WebAuth::kMaxCodeBytes + 10, u'z'));
    }
    // The refusal is logged after the value went from the store.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && !log.count(Ostrel::WARN, "Refused a sign-in code of 4106 bytes");
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return log.count(Ostrel::WARN, "Refused a sign-in code of 4106 bytes") == 1;
    }());
    EXPECT_FALSE(storeHas(u"WebAuthCode"));
    EXPECT_FALSE(ended);
    WebAuth::Waiter::abort();
    ASSERT_TRUE(waitFor(ended));
    waiter.join();
    EXPECT_EQ(result, "");
}

}  // namespace
