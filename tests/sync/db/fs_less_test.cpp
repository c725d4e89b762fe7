// The path order of the engine's maps and sets: letter case folded first, the exact bytes deciding
// between paths that differ only in case.
#include "sync/db/fs_less.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The order as first defined: the lowered copies compared, then the paths themselves.
bool referenceLess(const std::string &a, const std::string &b)
{
    const std::string la = Sync::lowerPath(a), lb = Sync::lowerPath(b);
    if (la != lb)
        return la < lb;
    return a < b;
}

TEST(FsLess, OrdersEveryPairAsTheLoweredCopiesDo)
{
    const std::vector<std::string> paths = {
        "",          "/",           "/a",        "/A",         "/a/b",     "/A/b",
        "/a/B",      "/ab",         "/aB",       "/a_",        "/a[",      "/a~",
        "/Z",        "/z",          "/zz",       "/a b",       "/a\x7f",   "/Straße",
        "/STRASSE",  "/strasse",    "/ÄRGER",    "/ärger",     "/Ärger",   "/a/ä",
        "/a/Ä",      "/caf\xc3\xa9", "/CAF\xc3\x89", "/\xf0\x9f\x98\x80", "/a/\xf0\x9f\x98\x80/B",
        "/a/\x01",   "/A/\x01",
        // A long shared beginning, the case differing before, at or after the first other byte.
        "/srv/Sync/up/u10", "/srv/sync/up/u1", "/srv/Sync/up/U1", "/srv/Sync/up/u1",
        "/srv/Sync/up/u1/", "/srv/Sync/UP/u2", "/srv/Sync/up/u2", "/srv/Sync/up/u2\xc3\xa9",
    };
    const Sync::fs_less less;
    for (const std::string &a : paths)
        for (const std::string &b : paths)
            EXPECT_EQ(referenceLess(a, b), less(a, b)) << "'" << a << "' < '" << b << "'";
}

TEST(FsLess, CaseFoldedFirstExactBytesBreakTies)
{
    const Sync::fs_less less;
    EXPECT_TRUE(less("/a", "/B"));
    EXPECT_FALSE(less("/B", "/a"));
    EXPECT_TRUE(less("/A", "/a"));  // equal folded: 'A' (0x41) before 'a'
    EXPECT_FALSE(less("/a", "/A"));
    EXPECT_FALSE(less("/a", "/a"));
    EXPECT_TRUE(less("/a", "/a/b"));  // a prefix first
    EXPECT_TRUE(less("/A/b", "/a/B") != less("/a/B", "/A/b"));
}

}  // namespace
