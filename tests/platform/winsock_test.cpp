/*
 * Checks name lookup through GetAddrInfoW and the conversions between UTF-16 and UTF-8. All
 * lookups but one go through a helper that copies the result nodes into a vector and keeps the
 * list's head. The copies still point into that list, so a test must finish with them before it
 * passes the head to FreeAddrInfoW. Failures are expected as Windows codes, both returned and left
 * as the last error.
 */
#include "platform/winsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include <string>
#include <vector>

using namespace platform;

namespace {

// A name with an empty label is refused by the resolver itself, so no query leaves the machine.
const char16_t kMissingHost[] = u"no-such-host..invalid";

// Has no destructor: the test that receives it frees the list.
struct Resolved
{
    int rc;
    std::vector<ADDRINFOW> entries;  // copies of the nodes (pointers valid until free)
    ADDRINFOW *list;
};

Resolved resolve(const char16_t *node, const char16_t *service, const ADDRINFOW *hints)
{
    Resolved r;
    // A marker that is not null, so the failure tests can tell that the call itself wrote null to
    // the result.
    r.list = reinterpret_cast<ADDRINFOW *>(1);
    r.rc = GetAddrInfoW(node, service, hints, &r.list);
    // The list is followed only after success, because on failure the pointer might still be the
    // marker.
    for (ADDRINFOW *e = r.list; e && r.rc == 0; e = e->ai_next)
        r.entries.push_back(*e);
    return r;
}

ADDRINFOW streamHints()
{
    ADDRINFOW h = {};
    h.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps the resolver from repeating an address per type, which is
    // why the numeric tests can expect exactly one entry.
    h.ai_socktype = SOCK_STREAM;
    return h;
}

TEST(WinsockAddrInfoTest, NumericIPv4WithPort)
{
    ADDRINFOW hints = streamHints();
    Resolved r = resolve(u"127.0.0.1", u"8080", &hints);
    ASSERT_EQ(0, r.rc);
    ASSERT_EQ(1u, r.entries.size());
    const ADDRINFOW &e = r.entries[0];
    EXPECT_EQ(AF_INET, e.ai_family);
    EXPECT_EQ(SOCK_STREAM, e.ai_socktype);
    ASSERT_EQ(sizeof(sockaddr_in), e.ai_addrlen);
    const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(e.ai_addr);
    EXPECT_EQ(AF_INET, sin->sin_family);
    // The port is stored in network order: 8080 is 0x1F90, kept as the bytes 1F 90.
    EXPECT_EQ(htons(8080), sin->sin_port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), sin->sin_addr.s_addr);
    // No canonical name was asked for in the hints, so none may be given.
    EXPECT_EQ(nullptr, e.ai_canonname);
    EXPECT_EQ(0u, GetLastError());
    FreeAddrInfoW(r.list);
}

TEST(WinsockAddrInfoTest, NumericIPv6WithServiceName)
{
    ADDRINFOW hints = streamHints();
    Resolved r = resolve(u"::1", u"http", &hints);
    ASSERT_EQ(0, r.rc);
    ASSERT_EQ(1u, r.entries.size());
    // The size is required to match before the address is read as an IPv6 structure.
    ASSERT_EQ(sizeof(sockaddr_in6), r.entries[0].ai_addrlen);
    const sockaddr_in6 *sin6 = reinterpret_cast<const sockaddr_in6 *>(r.entries[0].ai_addr);
    EXPECT_EQ(AF_INET6, sin6->sin6_family);
    EXPECT_EQ(htons(80), sin6->sin6_port);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr));
    FreeAddrInfoW(r.list);
}

TEST(WinsockAddrInfoTest, NoHintsGivesEverySocketTypeInResolverOrder)
{
    Resolved r = resolve(u"127.0.0.1", nullptr, nullptr);
    ASSERT_EQ(0, r.rc);
    // The resolver lists one entry per socket type; the copies keep its order and fields.
    ASSERT_GE(r.entries.size(), 2u);
    addrinfo *native = nullptr;
    ASSERT_EQ(0, getaddrinfo("127.0.0.1", nullptr, nullptr, &native));
    size_t i = 0;
    for (addrinfo *a = native; a; a = a->ai_next, ++i) {
        // Stops before indexing past the copies if the native list is longer. The check after the
        // loop catches the opposite case.
        ASSERT_LT(i, r.entries.size());
        EXPECT_EQ(a->ai_socktype, r.entries[i].ai_socktype);
        EXPECT_EQ(a->ai_protocol, r.entries[i].ai_protocol);
        EXPECT_EQ(0, memcmp(a->ai_addr, r.entries[i].ai_addr, a->ai_addrlen));
    }
    EXPECT_EQ(i, r.entries.size());
    freeaddrinfo(native);
    FreeAddrInfoW(r.list);
}

TEST(WinsockAddrInfoTest, CanonicalNameComesBackAsUtf16)
{
    ADDRINFOW hints = streamHints();
    hints.ai_flags = AI_CANONNAME;
    Resolved r = resolve(u"localhost", nullptr, &hints);
    ASSERT_EQ(0, r.rc);
    ASSERT_FALSE(r.entries.empty());
    // Must be fatal, as building a string from a null pointer below would be undefined.
    ASSERT_NE(nullptr, r.entries[0].ai_canonname);
    EXPECT_EQ(std::u16string(u"localhost"), std::u16string(r.entries[0].ai_canonname));
    FreeAddrInfoW(r.list);
}

TEST(WinsockAddrInfoTest, FailuresGiveWindowsCodesAndNoList)
{
    ADDRINFOW hints = streamHints();
    ADDRINFOW badFamily = streamHints();
    badFamily.ai_family = 12345;
    // 0xD800 opens a surrogate pair, but a plain letter follows, so the text has no UTF-8 form. It
    // serves as node in one row and as service in another.
    const char16_t loneSurrogate[] = {u'a', 0xD800, u'b', 0};
    struct Case
    {
        const char *what;
        const char16_t *node;
        const char16_t *service;
        const ADDRINFOW *hints;
        int code;
    } cases[] = {
        {"missing host", kMissingHost, nullptr, &hints, 11001},
        {"unknown service", u"127.0.0.1", u"no-such-service-name", &hints, 10109},
        {"unsupported family", u"127.0.0.1", nullptr, &badFamily, 10047},
        {"node not UTF-16", loneSurrogate, nullptr, &hints, 11003},
        {"service not UTF-16", u"127.0.0.1", loneSurrogate, &hints, 11003},
    };
    for (const Case &c : cases) {
        // Cleared for each row, so a code left by the row before cannot pass for this one. The
        // last two rows expect the same 11003.
        SetLastError(0);
        Resolved r = resolve(c.node, c.service, c.hints);
        EXPECT_EQ(c.code, r.rc) << c.what;
        EXPECT_EQ(nullptr, r.list) << c.what;
        EXPECT_EQ(static_cast<DWORD>(c.code), GetLastError()) << c.what;
        FreeAddrInfoW(r.list);  // a null list is accepted
    }
    // With nowhere to store a list the call must return an error, and there is nothing to free.
    EXPECT_EQ(87, GetAddrInfoW(u"127.0.0.1", nullptr, &hints, nullptr));
}

TEST(WinsockUtfTest, RoundTrips)
{
    const std::u16string cases[] = {
        u"",
        u"plain",
        u"caf\u00e9",
        u"\u20ac100",
        u"\U0001F600 grin",
        u"\u65e5\u672c",
        std::u16string(1, u'\0') + u"x",
    };
    // Lengths are passed explicitly, which lets the last case, starting with a zero unit, survive
    // instead of ending at once.
    for (const std::u16string &s : cases) {
        std::string utf8;
        ASSERT_TRUE(utf16ToUtf8(s.data(), s.size(), utf8));
        std::u16string back;
        ASSERT_TRUE(utf8ToUtf16(utf8.data(), utf8.size(), back));
        EXPECT_EQ(s, back);
    }
    std::string utf8;
    // Three units make two characters, as the second is a surrogate pair. U+00E9 becomes C3 A9 and
    // U+1F600 becomes F0 9F 98 80, six bytes in all.
    ASSERT_TRUE(utf16ToUtf8(u"\u00e9\U0001F600", 3, utf8));
    EXPECT_EQ("\xc3\xa9\xf0\x9f\x98\x80", utf8);
}

TEST(WinsockUtfTest, RefusesMalformedInput)
{
    // These arrays have no terminator, so each call gives the length 2.
    const char16_t lowFirst[] = {0xDC00, u'a'};
    const char16_t highAlone[] = {u'a', 0xD83D};
    const char16_t highThenText[] = {0xD83D, u'a'};
    std::string out;
    EXPECT_FALSE(utf16ToUtf8(lowFirst, 2, out));
    EXPECT_FALSE(utf16ToUtf8(highAlone, 2, out));
    EXPECT_FALSE(utf16ToUtf8(highThenText, 2, out));

    // Both C0 AF and E0 80 AF would decode to 2F, a slash that has a one-byte form. ED A0 80 would
    // give U+D800 and F4 90 80 80 would give U+110000. The last entry ends inside a three-byte
    // sequence after valid text.
    const std::string bad[] = {
        "\x80",
        "\xc3",
        "\xc0\xaf" /* overlong */,
        "\xe0\x80\xaf",
        "\xed\xa0\x80" /* surrogate */,
        "\xf4\x90\x80\x80" /* beyond U+10FFFF */,
        "\xff",
        "a\xe2\x82",
    };
    for (const std::string &s : bad) {
        std::u16string u;
        EXPECT_FALSE(utf8ToUtf16(s.data(), s.size(), u)) << testing::PrintToString(s);
    }
}

}  // namespace
