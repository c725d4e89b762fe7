// The emblem refresh messages between the client program and the file-manager modules: socket
// names, the message form both ways (and what a module refuses), and the folder a change set too
// large to name item by item folds into.
#include <gtest/gtest.h>

#include "app/core/ipc_emblems.h"

namespace {

using emblems::Change;

// A name needs the prefix, "-emblems-" and then at least one digit with nothing after it.
// "kivosync-emblems-" has no digit, while "12a" and "1.lock" start with digits but go on with
// other characters.
TEST(EmblemMessages, SocketNames)
{
    EXPECT_EQ("kivosync-emblems-4242", emblems::socketName("kivosync", 4242));
    const std::pair<const char *, bool> cases[] = {
        {"kivosync-emblems-4242", true},    {"kivosync-emblems-", false},
        {"kivosync-emblems-12a", false},    {"other-emblems-12", false},
        {"kivosync-emblems-1.lock", false}, {"kivosync-emblems-7", true},
        {"kivosync-kivosync", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.second, emblems::isSocketName("kivosync", c.first)) << c.first;
}

TEST(EmblemMessages, EncodeAndDecode)
{
    const std::vector<Change> changes = {{"/home/a/Sync", true},
                                         {"/home/a/Sync/x y.txt", false},
                                         {"/home/a/Sync/\xc3\xa9t\xc3\xa9", false}};
    const std::string message = emblems::encode(changes);
    static const char expected[] =
        "R/home/a/Sync\0I/home/a/Sync/x y.txt\0I/home/a/Sync/\xc3\xa9t\xc3\xa9\0";
    EXPECT_EQ(std::string(expected, sizeof expected - 1), message);
    std::vector<Change> back;
    ASSERT_TRUE(emblems::decode(message.data(), message.size(), back));
    EXPECT_EQ(changes, back);
    // Too long for one message: nothing.
    EXPECT_EQ("", emblems::encode({{"/" + std::string(emblems::kMaxMessage, 'a'), false}}));
}

// Each case breaks one rule: an unknown letter, no closing zero, a relative path, an empty path, a
// good record followed by a cut-off one, and a record without a letter.
TEST(EmblemMessages, MalformedMessagesAreRefusedWhole)
{
    // The lengths are given because a string built from a bare literal would end at its first zero
    // byte.
    const std::string cases[] = {
        std::string("X/a\0", 4), std::string("I/a", 3),    std::string("Irelative\0", 10),
        std::string("I\0", 2),   std::string("I/a\0R", 5), std::string("\0", 1),
    };
    for (const std::string &m : cases) {
        // The entry already present shows that a refusal adds nothing, not even the good first
        // record of "I/a\0R".
        std::vector<Change> out = {{"/kept", false}};
        EXPECT_FALSE(emblems::decode(m.data(), m.size(), out)) << m;
        EXPECT_EQ(1u, out.size());
    }
    // An empty message is valid and means no changes. The old entry must go, since decode replaces
    // the list instead of appending to it.
    std::vector<Change> none = {{"/kept", false}};
    EXPECT_TRUE(emblems::decode("", 0, none));
    EXPECT_TRUE(none.empty());
}

// Paths are compared by whole components: "/h/Sync" and "/h/Sync2/x" share the text "/h/Sync" but
// fold into "/h". If one path contains the other, or both are equal, the result is that path
// itself and not its parent.
TEST(EmblemMessages, CommonFolder)
{
    const struct
    {
        const char *a, *b, *folder;
    } cases[] = {
        {"/h/Sync/a.txt", "/h/Sync/b.txt", "/h/Sync"},
        {"/h/Sync/ab", "/h/Sync/a", "/h/Sync"},
        {"/h/Sync", "/h/Sync/a/b", "/h/Sync"},
        {"/h/Sync/a/b", "/h/Sync", "/h/Sync"},
        {"/h/Sync", "/h/Sync", "/h/Sync"},
        {"/h/Sync", "/h/Sync2/x", "/h"},
        {"/a", "/b", "/"},
        {"/", "/x", "/"},
        {"/h/S/d/e/f", "/h/S/d/g", "/h/S/d"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.folder, emblems::commonFolder(c.a, c.b)) << c.a << " " << c.b;
}

}  // namespace
