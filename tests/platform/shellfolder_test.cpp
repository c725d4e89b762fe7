#include "platform/shellfolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

using platform::UserFolder;
using platform::userFolder;

namespace {

// Sets (or, with a null value, removes) an environment variable for the life of the object.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const char *value) : m_name(name)
    {
        if (const char *old = std::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had = false;
};

TEST(UserFolder, VariablesWinWhenAbsoluteElseTheHomeDefaults)
{
    struct
    {
        UserFolder kind;
        const char *variable;
        const char *fallback;
    } kinds[] = {
        {UserFolder::Data, "XDG_DATA_HOME", "/home/t/.local/share"},
        {UserFolder::Config, "XDG_CONFIG_HOME", "/home/t/.config"},
        {UserFolder::Cache, "XDG_CACHE_HOME", "/home/t/.cache"},
        {UserFolder::State, "XDG_STATE_HOME", "/home/t/.local/state"},
    };
    ScopedEnv home("HOME", "/home/t/");
    for (const auto &k : kinds) {
        {
            ScopedEnv v(k.variable, "/x/y//");
            EXPECT_EQ("/x/y", userFolder(k.kind)) << k.variable;
        }
        {
            ScopedEnv v(k.variable, "relative/y");
            EXPECT_EQ(k.fallback, userFolder(k.kind)) << k.variable;
        }
        {
            ScopedEnv v(k.variable, "");
            EXPECT_EQ(k.fallback, userFolder(k.kind)) << k.variable;
        }
        {
            ScopedEnv v(k.variable, nullptr);
            EXPECT_EQ(k.fallback, userFolder(k.kind)) << k.variable;
        }
    }
}

TEST(UserFolder, AccountHomeWhenHomeIsUnset)
{
    struct passwd *pw = ::getpwuid(::geteuid());
    if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/')
        GTEST_SKIP() << "this account has no home folder in the user database";
    std::string accountHome = pw->pw_dir;
    if (accountHome == "/")
        accountHome.clear();
    ScopedEnv home("HOME", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(accountHome + "/.config", userFolder(UserFolder::Config));
    ScopedEnv relativeHome("HOME", "not/absolute");
    EXPECT_EQ(accountHome + "/.config", userFolder(UserFolder::Config));
}

}  // namespace
