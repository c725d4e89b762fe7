/*
 * Checks the path helpers on plain strings, from splitting and joining to comparison. relativePath
 * and localPath are inverses: one strips a base folder and the other puts it back, and both reject
 * a base that ends in a slash. Their errors are std::invalid_argument, which thrownText turns into
 * text so that each bad input can be matched to its exact message. Matching works on whole path
 * components, so /srv/Syncfoo does not count as lying under /srv/Sync.
 */
#include "sync/services/pathhelp.h"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace Sync;
using namespace Sync::PathHelp;

namespace {

// Catches only std::invalid_argument; another exception type passes through and fails the test.
// When nothing is thrown, the returned marker matches no expected message, so a missing error
// shows up in the comparison.
std::string thrownText(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(PathHelp, RelativePath)
{
    // The result keeps its leading slash, which is the form localPath demands.
    EXPECT_EQ("/a/b.txt", relativePath("/srv/Sync/a/b.txt", "/srv/Sync"));
    EXPECT_EQ("", relativePath("/srv/Sync", "/srv/Sync"));
    struct
    {
        const char *path, *base, *error;
    } errors[] = {
        {"/srv/Sync/x", "/srv/Sync/", "Invalid base path"},
        {"/srv/Sync/x", "", "Invalid base path"},
        {"/srv/Other/x", "/srv/Sync", "Cannot calculate relative path"},
        {"/srv/sync/x", "/srv/Sync", "Cannot calculate relative path"},
        {"/srv/Syn", "/srv/Sync", "Cannot calculate relative path"},
        {"/srv/Syncfoo/x", "/srv/Sync", "Unexpected relative path"},
    };
    // Two failures are told apart: text that does not begin with the base at all, including a
    // difference in case, and text that does but continues without a slash, as /srv/Syncfoo/x does
    // after /srv/Sync.
    for (const auto &c : errors)
        EXPECT_EQ(c.error, thrownText([&] { relativePath(c.path, c.base); }))
            << c.path << " " << c.base;
}

TEST(PathHelp, LocalPath)
{
    EXPECT_EQ("/srv/Sync/a/b.txt", localPath("/a/b.txt", "/srv/Sync"));
    EXPECT_EQ("/srv/Sync", localPath("", "/srv/Sync"));
    EXPECT_EQ("Invalid relative path", thrownText([] { localPath("a/b.txt", "/srv/Sync"); }));
    EXPECT_EQ("Invalid base path", thrownText([] { localPath("/a", "/srv/Sync/"); }));
    // Round trip.
    EXPECT_EQ("/srv/Sync/x y/z",
              localPath(relativePath("/srv/Sync/x y/z", "/srv/Sync"), "/srv/Sync"));
}

TEST(PathHelp, SeparatorFamily)
{
    EXPECT_EQ("", withTrailingBackslash(""));
    EXPECT_EQ("/x/", withTrailingBackslash("/x"));
    EXPECT_EQ("/x/", withTrailingBackslash("/x/"));
    // Only one slash is taken off, so "/a//" becomes "/a/".
    EXPECT_EQ("/a/", withoutTrailingSlash("/a//"));
    EXPECT_EQ("", withoutTrailingSlash(""));
    EXPECT_EQ("/a", withoutTrailingBackslash("/a/"));
    EXPECT_EQ("/a", parentPathSlash("/a/b"));
    // The parent of a top-level entry is the root itself, so its slash stays. A name without a
    // slash has no parent.
    EXPECT_EQ("/", parentPathSlash("/a"));
    EXPECT_EQ("", parentPathSlash("a"));
    EXPECT_EQ("/", parentPath("/a"));
    EXPECT_EQ("/a", parentPath("/a/b.txt"));
    EXPECT_EQ("b.txt", fileName("/a/b.txt"));
    EXPECT_EQ("", fileName("b.txt"));
    EXPECT_EQ("", fileNameSlash("/a/"));
}

TEST(PathHelp, Join)
{
    // The null pointer ends the argument list, and the cast gives it the same type as the strings
    // before it.
    EXPECT_EQ("/base/a/b", join("/base", "a", "b", (const char *)nullptr));
    EXPECT_EQ("/base/a", join("/base/", "a", (const char *)nullptr));
    EXPECT_EQ("a", join("", "a", (const char *)nullptr));
    EXPECT_EQ("/base", join("/base", (const char *)nullptr));
}

TEST(PathHelp, IsUnderAny)
{
    std::set<std::string> roots{"/srv/Sync"};
    EXPECT_TRUE(isUnderAny("/srv/Sync/a", roots));
    EXPECT_TRUE(isUnderAny("/srv/Sync", roots));
    EXPECT_FALSE(isUnderAny("/srv/Syncfoo", roots));
    EXPECT_FALSE(isUnderAny("/srv", roots));
    EXPECT_FALSE(isUnderAny("", roots));
    // A root must be given without a trailing slash; with one, it does not match even a path
    // directly below it.
    EXPECT_FALSE(isUnderAny("/srv/a", {"/srv/"}));
    EXPECT_TRUE(isUnderAny("/b/c", {"/a", "/b"}));
}

TEST(PathHelp, PathsEqual)
{
    struct
    {
        std::u16string a, b;
        bool equal;
    } cases[] = {
        {u"D:\\a/b", u"D:/a\\b", true}, {u"D:\\a", u"d:\\a", false}, {u"D:\\a", u"D:\\a\\", false},
        {u"a//b", u"a/b", false},       {u"a", u"ab", false},        {u"", u"", true},
        {u".SIG", u".sig", false},      {u".sig", u".sig", true},
    };
    // Slash and backslash count as equal, but case matters and separators are not collapsed, so
    // "a//b" differs from "a/b". Each pair also goes through the call that takes a plain pointer.
    for (const auto &c : cases) {
        EXPECT_EQ(c.equal, pathsEqual(c.a, c.b));
        EXPECT_EQ(c.equal, pathsEqual(c.a, c.b.c_str()));
    }
    // Read to the first NUL, not by the recorded length.
    std::u16string withNul(u"ab\0cd", 5);
    // The string was built with an explicit length of 5, so it really holds the characters after
    // the NUL, and they must not affect the result.
    EXPECT_TRUE(pathsEqual(withNul, u"ab"));
}

}  // namespace
