// Service addresses: overrides, the built-in sign-in pages, signed addresses from the engine, the
// plan page, the forgotten-password template, the alternate hosts and the start-up defaults.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "app/core/service_access.h"
#include "fake_engine.h"
#include "kelvane/vandrilclient_settings.h"
#include "ostrel/config.h"
#include "sync/services/service_urls.h"
#include "sync/services/varo_facade.h"

namespace {

// The account-service host is registered by the account facade's source, linked in through a
// call of one of its functions.
class AccountHostRegistered : public ::testing::Environment
{
public:
    // Runs before the first test, because Setting throws when a variable is not yet registered.
    void SetUp() override { EXPECT_FALSE(Sync::getVaroUri().toString().empty()); }
};
::testing::Environment *const g_accountHost =
    ::testing::AddGlobalTestEnvironment(new AccountHostRegistered);

using namespace Sync;

// Sets a variable for the test's life.
class Setting
{
public:
    // Variables are shared by the whole process, so the old value is saved here and put back by
    // the destructor. Settings of the same name may nest: they unwind in reverse order, each
    // restoring what it found.
    Setting(const std::string &name, const std::string &value) : m_var(Ostrel::Config::lookup(name))
    {
        // Throwing here also keeps the destructor from running, so it never meets a null m_var.
        if (!m_var)
            throw std::runtime_error("no variable " + name);
        m_old = m_var->toString();
        m_var->fromString(value);
    }
    ~Setting() { m_var->fromString(m_old); }

private:
    Ostrel::ConfigVarBase::ptr m_var;
    std::string m_old;
};

// Gathers every address the callback receives, so a missing or repeated call shows up as a wrong
// count. The callback holds a reference to the local vector, so this relies on getServiceUrl
// calling back before it returns.
std::vector<std::string> collect(int kind, const boost::shared_ptr<ISyncEngine> &engine)
{
    std::vector<std::string> got;
    getServiceUrl(kind, engine, [&got](const std::string &url) { got.push_back(url); });
    return got;
}

TEST(ServiceUrls, SimpleVariables)
{
    Setting a("zosync.url.needaccount", "https://kivo.example/signup");
    Setting b("zosync.url.feedback", "about:blank");
    Setting c("zosync.url.onlinedoc", "https://kivo.example/doc");
    Setting d("zosync.url.learnmore", "");
    EXPECT_EQ("https://kivo.example/signup", getNeedAccountUrl());
    EXPECT_EQ("about:blank", getFeedbackUrl());
    EXPECT_EQ("https://kivo.example/doc", getOnlineDocUrl());
    EXPECT_EQ("", getLearnMoreUrl());
}

TEST(ServiceUrls, ForgotPasswordTemplate)
{
    // The placeholder %1% takes the partner number, at each place it occurs; rootAdmin only
    // decides whether it is filled. With rootAdmin -1 and partner 5 the text ends at "p=", with 7
    // and 5 it ends in "p=5". An unclosed "%1" stays as it is.
    struct Case
    {
        const char *pattern;
        int rootAdmin, partner;
        const char *url;
    } cases[] = {
        {"https://k.example/forgot?p=%1%", -1, 5, "https://k.example/forgot?p="},
        {"https://k.example/forgot?p=%1%", 7, 5, "https://k.example/forgot?p=5"},
        {"https://k.example/%1%/forgot?p=%1%&x", 7, 12, "https://k.example/12/forgot?p=12&x"},
        {"https://k.example/forgot?p=%1", 7, 5, "https://k.example/forgot?p=%1"},
        {"", 7, 5, ""},
    };
    for (const Case &c : cases) {
        Setting s("zosync.url.forgot", c.pattern);
        EXPECT_EQ(c.url, getForgotPasswordUrl(c.rootAdmin, c.partner)) << c.pattern;
    }
}

TEST(ServiceUrls, AlternateHosts)
{
    // The list holds bare host names parted by commas, while the variable tested against it is a
    // full address with scheme and slash.
    Setting hosts("zosync.alternatevarohosts", "varo-beta.example,varo-test.example");
    {
        Setting host("kivo.varohost", "https://varo-beta.example/");
        EXPECT_TRUE(usesAlternateServiceHost());
    }
    {
        Setting host("kivo.varohost", "https://varo.example/");
        EXPECT_FALSE(usesAlternateServiceHost());
    }
}

TEST(ServiceUrls, PageKinds)
{
    Setting signIn("zosync.url.signin", "https://kivo.example/login");
    Setting alt("zosync.url.signinalternate", "https://beta.kivo.example/login");
    Setting hosts("zosync.alternatevarohosts", "varo-beta.example");
    Setting host("kivo.varohost", "https://varo.example/");
    auto engine = boost::make_shared<apptest::FakeEngine>();
    // No override, no engine: the built-in sign-in page.
    EXPECT_EQ(std::vector<std::string>{"https://kivo.example/login"}, collect(1, nullptr));
    // An engine that is not signed in: the same.
    engine->state = Sync::CONNECTING;
    EXPECT_EQ(std::vector<std::string>{"https://kivo.example/login"}, collect(2, engine));
    {
        Setting althost("kivo.varohost", "https://varo-beta.example/");
        // The alternate host alone switches the built-in page; the outer host value is back once
        // this block ends.
        EXPECT_EQ(std::vector<std::string>{"https://beta.kivo.example/login"}, collect(0, nullptr));
    }
    // Signed in: the engine's signed address, asked for the kind.
    for (int state : {Sync::AUTHENTICATED, Sync::INITIAL_SYNC, Sync::RUNNING}) {
        engine->state = state;
        EXPECT_EQ(std::vector<std::string>{engine->loginUrl}, collect(1, engine));
    }
    // Only the three signed-in calls are recorded: the earlier call with kind 2, made while
    // connecting, did not reach the engine.
    EXPECT_EQ((std::vector<int>{1, 1, 1}), engine->loginUrlKinds);
    // An override wins, once, and the engine is not asked.
    Setting account("zosync.url.account", "https://kivo.example/account");
    // The engine is still in the RUNNING state here, so without the override it would have been
    // asked a fourth time.
    EXPECT_EQ(std::vector<std::string>{"https://kivo.example/account"}, collect(0, engine));
    EXPECT_EQ(3u, engine->loginUrlKinds.size());
}

TEST(ServiceUrls, PlanPage)
{
    // An existing dest is replaced in place and the other parameters stay; without one, dest is
    // appended with "&" or, when there is no query yet, with "?".
    EXPECT_EQ("https://a.example/s?dest=/plan&t=1", planPageUrl("https://a.example/s?dest=/account&t=1"));
    EXPECT_EQ("https://a.example/s?t=1&dest=/plan", planPageUrl("https://a.example/s?t=1"));
    EXPECT_EQ("https://a.example/s?dest=/plan", planPageUrl("https://a.example/s"));

    auto engine = boost::make_shared<apptest::FakeEngine>();
    engine->state = Sync::RUNNING;
    std::vector<std::string> got;
    auto cb = [&got](const std::string &url) { got.push_back(url); };
    // An account with a root administrator: the empty text.
    requestAccountUrl(engine, cb);
    engine->noRootAdmin = true;
    requestAccountUrl(engine, cb);
    requestAccountUrl(nullptr, cb);
    // One entry per request, in call order: with a root administrator, without one, and with no
    // engine, which still calls back.
    std::vector<std::string> expected = {"", "https://account.example/signed?dest=/plan&t=1", ""};
    EXPECT_EQ(expected, got);
}

TEST(ServiceUrls, StartupDefaults)
{
    Kelvane::ClientSettings::maxNonResumableSize();  // registered on first use
    Setting mask("log.verbosemask", "");
    // Starts from a value other than the expected 524288, so the check proves that the call wrote
    // it. Both Settings also undo the defaults afterwards, for the tests that follow.
    Setting size("vandrilclient.maxnonresumablesize", "262144");
    setStartupConfigDefaults();
    EXPECT_EQ("zosync:.*", Ostrel::Config::lookup("log.verbosemask")->toString());
    EXPECT_EQ("524288", Ostrel::Config::lookup("vandrilclient.maxnonresumablesize")->toString());
}

}  // namespace
