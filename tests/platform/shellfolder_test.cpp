/*
 * Checks how userFolder picks the folder for a kind: an absolute value of the kind's XDG variable
 * wins, otherwise a default below HOME, otherwise the same default below the account's home from
 * the user database. The tests set or unset the variables through ScopedEnv objects before asking
 * for the path.
 */
#include "platform/shellfolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "peers/scoped_env.h"

using platform::UserFolder;
using platform::userFolder;

namespace {

using kivotest::ScopedEnv;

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
    // The trailing slash must not show in the fallbacks: "/home/t/" still gives "/home/t/.config".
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
    // A home of "/" becomes an empty prefix, so the expected path is "/.config" and not
    // "//.config".
    if (accountHome == "/")
        accountHome.clear();
    ScopedEnv home("HOME", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(accountHome + "/.config", userFolder(UserFolder::Config));
    // A relative HOME counts like an unset one.
    ScopedEnv relativeHome("HOME", "not/absolute");
    EXPECT_EQ(accountHome + "/.config", userFolder(UserFolder::Config));
}

}  // namespace
