// The status pipe's request validation and replies, the text of logged requests, and the pipe and
// single-instance names.
#include "app/core/ipc_request.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include "app/core/ipc_pipe_name.h"
#include "app/core/single_instance.h"
#include "ostrel/log_capture_util.h"
#include "peers/scoped_env.h"

namespace {

// Appends the closing zero as a counted byte of the string, as a request carries it: "F\/ab?"
// becomes seven bytes.
std::string msg(const std::string &text)
{
    return text + std::string(1, '\0');
}

// Looks up the effective user in the password database; an account with no entry gives an empty
// name.
std::string userName()
{
    passwd *p = ::getpwuid(::geteuid());
    return p ? p->pw_name : "";
}

// Changes A to Z only, so the result does not depend on the locale and bytes of multi-byte
// characters stay as they are.
std::string lowerAscii(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string narrow(const std::u16string &s)
{
    return std::string(s.begin(), s.end());  // the tests' names are ASCII
}

// An engine stand-in that answers from a table and records what it was asked.
struct Table
{
    std::map<std::string, int> status;
    std::vector<std::pair<std::string, bool>> asked;
    // The returned function keeps a pointer to this table, so the table must outlive it and stay
    // where it is.
    ItemStatusSource source()
    {
        return [this](const std::string &path, bool directory, int &out) {
            // Recorded before the lookup, so a path missing from status still shows up in asked
            // although the call then throws.
            asked.emplace_back(path, directory);
            auto it = status.find(path);
            if (it == status.end())
                throw std::runtime_error("unknown path");
            out = it->second;
            return true;
        };
    }
};

TEST(IpcRequest, MalformedRequestsAreRefusedWithTheirReason)
{
    struct Case
    {
        std::string request;
        std::string warning;  // empty: accepted
    } cases[] = {
        {"", "Ignoring Empty request"},
        {msg("F\\/a"), "Truncated request: "},                     // 6 bytes
        {msg("F\\/ab?"), ""},                                       // 7 bytes: the shortest
        {"F\\/abc?x", "Request not null terminated: "},
        {msg("D\\/abc!"), "Truncated or invalid request: "},
        {msg("d\\/abc?"), "Unsupported request: "},
        {msg("X\\/abc?"), "Unsupported request: "},
        {msg("F\\/a") + std::string(1, '\0') + "b?" + std::string(1, '\0'),
         "Request path holds a zero byte: "},
        {msg("F\\abc/def?"), "Request path not absolute: "},
        {msg("F\\../etc/x?"), "Request path not absolute: "},
        {msg("F\\/" + std::string(kIpcRequestLimit, 'a') + "?"), "Request too long: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(ipcRequestLogText(c.request));
        // A fresh capture and table for each case, so the single warning and the empty asked list
        // below belong to this request alone.
        ostreltest::LogCapture log("zosync:main");
        Table table;
        // The accepted request must be cut down to exactly this path, without the kind, the
        // backslash or the question mark; for another path the source would throw.
        table.status["/ab"] = Sync::ITEM_UP_TO_DATE;
        const char reply = processIpcRequest(c.request, table.source());
        if (c.warning.empty()) {
            EXPECT_EQ('Y', reply);
            EXPECT_TRUE(log.texts(Ostrel::WARN).empty());
        } else {
            EXPECT_EQ('X', reply);
            EXPECT_TRUE(table.asked.empty());  // never reaches the engine
            std::vector<std::string> warnings = log.texts(Ostrel::WARN);
            ASSERT_EQ(1u, warnings.size());
            // Position 0 means the warning starts with the reason; what follows it is not
            // compared.
            EXPECT_EQ(0u, warnings[0].find(c.warning)) << warnings[0];
        }
    }
}

// No status and not tracked share the reply U. The values 7 and -1 get X, the same letter a
// refused request gets, so a client cannot tell the two apart by the reply.
TEST(IpcRequest, StatusesMapToReplies)
{
    Table table;
    const std::pair<int, char> map[] = {{Sync::ITEM_NO_STATUS, 'U'},   {Sync::ITEM_UP_TO_DATE, 'Y'},
                                        {Sync::ITEM_PENDING, 'P'},     {Sync::ITEM_BLACKLISTED, 'I'},
                                        {Sync::ITEM_NOT_TRACKED, 'U'}, {7, 'X'},
                                        {-1, 'X'}};
    for (const auto &m : map) {
        table.status["/home/u/Sync/f"] = m.first;
        EXPECT_EQ(m.second, processIpcRequest(msg("F\\/home/u/Sync/f?"), table.source()))
            << m.first;
    }
    // The path goes on unchanged, with the kind as the directory flag.
    table.status["/home/u/Sync/Dir Ä"] = Sync::ITEM_PENDING;
    // D sets the directory flag that F leaves false, and the space and the non-ASCII letter reach
    // the source unescaped.
    EXPECT_EQ('P', processIpcRequest(msg("D\\/home/u/Sync/Dir Ä?"), table.source()));
    EXPECT_EQ(std::make_pair(std::string("/home/u/Sync/Dir Ä"), true), table.asked.back());
    table.asked.clear();
    // An empty source answers U instead of being called, and so does an engine source whose getter
    // returns null, as asserted next. A valid request thus gets "unknown" while there is no
    // engine.
    EXPECT_EQ('U', processIpcRequest(msg("F\\/home/u/Sync/f?"), ItemStatusSource()));
    EXPECT_EQ('U', processIpcRequest(msg("F\\/home/u/Sync/f?"),
                                     engineStatusSource([] { return Sync::ISyncEngine::ptr(); })));
}

// The backslash is escaped too, so a literal one in a request cannot be mistaken for the start of
// an escape. Control characters and bytes above ASCII become \x with two lower-case digits, one
// byte at a time.
TEST(IpcRequest, LoggedTextIsCappedAndEscaped)
{
    EXPECT_EQ("F\\x5c/a b?\\x00", ipcRequestLogText(msg("F\\/a b?")));
    EXPECT_EQ("\\x0a\\x1b[31m\\xc3\\xa4", ipcRequestLogText("\n\x1b[31m\xc3\xa4"));
    const std::string longText(5000, 'z');
    const std::string logged = ipcRequestLogText(longText);
    EXPECT_EQ(std::string(200, 'z') + "... (5000 bytes)", logged);
    // A refused long request logs its capped form only.
    ostreltest::LogCapture log("zosync:main");
    // This request has no closing zero byte, so it would be refused whatever the length limit, and
    // the empty source is not needed.
    processIpcRequest("F\\/" + longText + "?", ItemStatusSource());
    ASSERT_EQ(1u, log.texts(Ostrel::WARN).size());
    // The capped text is a little over 200 characters, so 300 leaves room for the reason in front
    // but not for the whole request.
    EXPECT_LT(log.texts(Ostrel::WARN)[0].size(), 300u);
}

TEST(IpcPipeName, UserAndDomainLowerCased)
{
    const std::string user = lowerAscii(userName());
    // With an empty user name the expected names below would prove nothing, so the test stops
    // here.
    ASSERT_FALSE(user.empty());
    {
        kivotest::ScopedEnv domain("USERDOMAIN", "CORP");
        EXPECT_EQ("\\\\.\\pipe\\kivosync-" + user + "-corp", narrow(makeIpcPipeName(u"Kivosync")));
    }
    {
        kivotest::ScopedEnv domain("USERDOMAIN", nullptr);
        // Without a domain the name ends after the user, with no trailing hyphen.
        EXPECT_EQ("\\\\.\\pipe\\kivosync-" + user, narrow(makeIpcPipeName(u"KivoSync")));
    }
    {
        // A part that does not fit its 64-character buffer is left out.
        kivotest::ScopedEnv domain("USERDOMAIN", std::string(64, 'D'));
        // 64 letters leave no room for a terminating zero, so the domain goes as a whole, together
        // with its hyphen, and is not cut to 63.
        EXPECT_EQ("\\\\.\\pipe\\kivosync-" + user, narrow(makeIpcPipeName(u"kivosync")));
    }
}

// Unlike the pipe name, the user and domain keep their case here, so the expectation uses
// userName() directly and "Corp" stays capitalised.
TEST(SingleInstanceName, OnlyTheApplicationNameIsLowerCased)
{
    kivotest::ScopedEnv domain("USERDOMAIN", "Corp");
    EXPECT_EQ("kivo sync-AA5B54C0-14E9-4D8E-99B6-1B6C52EA4D56-" + userName() + "-Corp",
              narrow(makeSingleInstanceEventName(u"Kivo Sync")));
    // Overrides the variable set above within the same scope; locals are destroyed in reverse
    // order, so this one is undone first.
    kivotest::ScopedEnv noDomain("USERDOMAIN", nullptr);
    EXPECT_EQ("kivo sync-AA5B54C0-14E9-4D8E-99B6-1B6C52EA4D56-" + userName(),
              narrow(makeSingleInstanceEventName(u"KIVO SYNC")));
}

}  // namespace
