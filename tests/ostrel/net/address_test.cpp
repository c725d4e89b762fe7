/*
 * Tests socket addresses from raw bytes to name lookup: creation, printing, ports, prefix
 * arithmetic, splitting of "host:service" text, and resolving with its errors. Small helpers build
 * addresses from literals with the C library's parser and print them back, so most expectations
 * are plain strings. The lookup tests share one table, which is run first against the platform's
 * resolver and then against an emulation of it. That switch changes resolver pointers shared by
 * the whole process, so native results must be collected before it is made, and it is undone when
 * its guard object dies.
 */
#include "ostrel/address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>

#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/get_error_info.hpp>

#include "net_util.h"
#include "ostrel/dynamiclibrary.h"
#include "ostrel/exception.h"
#include "platform/module.h"
#include "platform/winsock.h"

using namespace Ostrel;

namespace {

// A name with an empty label is refused by the resolver itself, so no query leaves the machine.
const char kMissingHost[] = "no-such-host..invalid";

// The bare form is chosen by a flag stored in the stream itself, and it drops the port and the
// IPv6 brackets: "[::1]:80" becomes "::1". The stream is local, so the flag cannot affect a later
// call.
std::string text(const Address &a, bool bareForm = false)
{
    std::ostringstream os;
    if (bareForm)
        os.iword(addressPrintFlag()) = 1;
    os << a;
    return os.str();
}

// Takes the port in host order. A malformed literal is recorded as a failure but does not stop the
// helper, which then returns whatever address the zeroed structure gives. The result is null if
// create() chose a class that is not an IPAddress.
IPAddress::ptr v4(const char *dotted, uint16_t port = 0)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    EXPECT_EQ(1, inet_pton(AF_INET, dotted, &sin.sin_addr)) << dotted;
    sin.sin_port = htons(port);
    return boost::dynamic_pointer_cast<IPAddress>(
        Address::create(reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
}

IPAddress::ptr v6(const char *literal, uint16_t port = 0)
{
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    EXPECT_EQ(1, inet_pton(AF_INET6, literal, &sin6.sin6_addr)) << literal;
    sin6.sin6_port = htons(port);
    return boost::dynamic_pointer_cast<IPAddress>(
        Address::create(reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6)));
}

// Returns the raw address in network order, 4 or 16 bytes, without port or scope. Two addresses
// that differ just in those therefore compare equal.
std::string bytesOf(const IPAddress::ptr &a)
{
    if (a->family() == AF_INET) {
        const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(a->sockAddr());
        return std::string(reinterpret_cast<const char *>(&sin->sin_addr), 4);
    }
    const sockaddr_in6 *sin6 = reinterpret_cast<const sockaddr_in6 *>(a->sockAddr());
    return std::string(reinterpret_cast<const char *>(sin6->sin6_addr.s6_addr), 16);
}

TEST(AddressTest, CreateChoosesTheClassByFamily)
{
    IPAddress::ptr a4 = v4("192.168.1.20", 443);
    ASSERT_TRUE(a4);
    EXPECT_TRUE(boost::dynamic_pointer_cast<IPv4Address>(a4));
    EXPECT_EQ(AF_INET, a4->family());
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6, the lengths that socket calls
    // expect.
    EXPECT_EQ(16, a4->sockAddrLength());

    IPAddress::ptr a6 = v6("fe80::1", 80);
    ASSERT_TRUE(a6);
    EXPECT_TRUE(boost::dynamic_pointer_cast<IPv6Address>(a6));
    EXPECT_EQ(AF_INET6, a6->family());
    EXPECT_EQ(28, a6->sockAddrLength());

    // A family without a class of its own is still accepted. It keeps its number and the generic
    // 16-byte size, but it must not pass as an IPAddress, whose port and prefix methods would make
    // no sense for it.
    sockaddr sa = {};
    sa.sa_family = 17;
    Address::ptr other = Address::create(&sa, sizeof(sa));
    EXPECT_TRUE(boost::dynamic_pointer_cast<UnknownAddress>(other));
    EXPECT_FALSE(boost::dynamic_pointer_cast<IPAddress>(other));
    EXPECT_EQ(17, other->family());
    EXPECT_EQ(16, other->sockAddrLength());
}

TEST(AddressTest, CreateCopiesOnlyTheGivenBytes)
{
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(1234);
    sin6.sin6_scope_id = 7;
    // A short length leaves the rest of the new structure as a fresh address has it.
    Address::ptr a = Address::create(reinterpret_cast<sockaddr *>(&sin6), 4);
    // Four bytes cover the two-byte family and the two-byte port, so port 1234 arrives. The scope
    // id lies further on and stays 0 although the source holds 7.
    const sockaddr_in6 *stored = reinterpret_cast<const sockaddr_in6 *>(a->sockAddr());
    EXPECT_EQ(htons(1234), stored->sin6_port);
    EXPECT_EQ(0u, stored->sin6_scope_id);
}

TEST(AddressTest, CreateRefusesLengthsThatDoNotFit)
{
    // A sockaddr_un is much larger than the 16 bytes an address of unknown family holds, so
    // copying it whole would run past the storage.
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    EXPECT_THROW(Address::create(reinterpret_cast<sockaddr *>(&sun), sizeof(sun)),
                 std::invalid_argument);
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    // The limits are tested one byte beyond the structure: 29 against 28 here, and 17 against 16
    // below.
    EXPECT_THROW(Address::create(reinterpret_cast<sockaddr *>(&sin6), 29), std::invalid_argument);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    EXPECT_THROW(Address::create(reinterpret_cast<sockaddr *>(&sin), 17), std::invalid_argument);
    // One byte is too short to hold even the family that decides the class. A length of -1 must be
    // caught before it is used as an unsigned size, where it would become huge.
    EXPECT_THROW(Address::create(reinterpret_cast<sockaddr *>(&sin), 1), std::invalid_argument);
    EXPECT_THROW(Address::create(reinterpret_cast<sockaddr *>(&sin), -1), std::invalid_argument);
    EXPECT_THROW(Address::create(nullptr, 16), std::invalid_argument);
}

TEST(AddressTest, NewAddressesAreZero)
{
    IPv4Address a4;
    EXPECT_EQ("0.0.0.0:0", text(a4));
    EXPECT_EQ(0, a4.port());
    IPv6Address a6;
    EXPECT_EQ("[::]:0", text(a6));
    EXPECT_EQ(0, a6.port());
    UnknownAddress u(AF_UNIX);
    EXPECT_EQ(AF_UNIX, u.family());
}

TEST(AddressTest, PrintsIPv4)
{
    EXPECT_EQ("10.0.0.1:8080", text(*v4("10.0.0.1", 8080)));
    EXPECT_EQ("192.168.1.20:443", text(*v4("192.168.1.20", 443)));
    EXPECT_EQ("255.255.255.255:65535", text(*v4("255.255.255.255", 65535)));
    EXPECT_EQ("10.0.0.1", text(*v4("10.0.0.1", 8080), true));
}

// The first run of zero groups is shortened, even if it is a single group or a longer run follows:
// 1:0:2:0:0:0:3:0 prints as 1::2:0:0:0:3:0. Later zeros are written out, because "::" may appear
// just once in an address.
TEST(AddressTest, PrintsIPv6CompressingTheFirstZeroRun)
{
    struct Case
    {
        const char *literal;
        uint16_t port;
        const char *expected;
    } cases[] = {
        {"::", 0, "[::]:0"},
        {"::1", 80, "[::1]:80"},
        {"fe80::1:2", 443, "[fe80::1:2]:443"},
        {"1:0:2:3:4:5:6:7", 80, "[1::2:3:4:5:6:7]:80"},
        {"1:0:2:0:0:0:3:0", 80, "[1::2:0:0:0:3:0]:80"},
        {"1:0:0:2:0:0:0:0", 80, "[1::2:0:0:0:0]:80"},
        {"1:2::", 80, "[1:2::]:80"},
        {"1:2:3:4:5:6:7:0", 1, "[1:2:3:4:5:6:7::]:1"},
        {"0:0:0:0:0:0:0:5", 2, "[::5]:2"},
        {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", 65535,
         "[abcd:ef01:2345:6789:abcd:ef01:2345:6789]:65535"},
        {"::ffff:10.0.0.1", 8, "[::ffff:a00:1]:8"},
    };
    // The IPv4-mapped entry is expected in plain hex groups: 10.0 gives 0a00, printed "a00", and
    // 0.1 gives "1".
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, text(*v6(c.literal, c.port))) << c.literal;
    EXPECT_EQ("::1", text(*v6("::1", 80), true));
    EXPECT_EQ("1::2:0:0:0:0", text(*v6("1:0:0:2::", 80), true));
}

TEST(AddressTest, PrintLeavesTheStreamsNumberBaseAlone)
{
    std::ostringstream os;
    // The groups are written in hex but the port in decimal. If the hex setting stayed on, the
    // port would print as "a" and the 255 after it as "ff".
    os << *v6("::ff", 10) << ' ' << 255;
    EXPECT_EQ("[::ff]:10 255", os.str());
}

TEST(AddressTest, PrintedIPv6ParsesBackToTheSameAddress)
{
    // Differential check against the C library's parser on addresses with many zero groups.
    std::mt19937 rng(12345);
    // The generator has a fixed seed, so a failing address comes up again on the next run.
    for (int round = 0; round < 2000; ++round) {
        sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        for (int g = 0; g < 8; ++g) {
            // About two groups in three start as zero, which gives many zero runs of different
            // length and place. One in five is then replaced by a value below 16, to exercise
            // groups with leading zeros.
            uint16_t value = (rng() % 3 == 0) ? static_cast<uint16_t>(rng()) : 0;
            if (rng() % 5 == 0)
                value = static_cast<uint16_t>(rng() % 16);
            // Each group is stored high byte first, as in the network form: 0x1234 becomes 0x12,
            // 0x34.
            sin6.sin6_addr.s6_addr[2 * g] = value >> 8;
            sin6.sin6_addr.s6_addr[2 * g + 1] = value & 0xFF;
        }
        Address::ptr a = Address::create(reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6));
        // The bare form is needed because inet_pton accepts neither brackets nor a port.
        std::string printed = text(*a, true);
        in6_addr parsed;
        ASSERT_EQ(1, inet_pton(AF_INET6, printed.c_str(), &parsed)) << printed;
        ASSERT_EQ(0, memcmp(&parsed, &sin6.sin6_addr, 16)) << printed;
    }
}

TEST(AddressTest, PrintsUnknownFamilies)
{
    sockaddr sa = {};
    sa.sa_family = 17;
    EXPECT_EQ("(Unknown addr 17)", text(*Address::create(&sa, sizeof(sa))));
    EXPECT_EQ("(Unknown addr 1)", text(UnknownAddress(AF_UNIX)));
}

TEST(AddressTest, PortIsStoredInNetworkOrder)
{
    IPAddress::ptr addresses[] = {v4("10.0.0.1"), v6("::1")};
    for (const IPAddress::ptr &a : addresses) {
        a->setPort(8080);
        EXPECT_EQ(8080, a->port());
        // The port field sits at the same place in both structures.
        const unsigned char *field = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in *>(a->sockAddr())->sin_port);
        // 8080 is 0x1F90, so the high byte 0x1F must come first in memory on any host. A getter
        // and setter that both forgot the conversion would agree with each other, but not with
        // these bytes.
        EXPECT_EQ(0x1F, field[0]);
        EXPECT_EQ(0x90, field[1]);
    }
}

// A prefix length and the broadcast, network and mask addresses it gives.
struct PrefixCase
{
    // Broadcast sets the bits after the prefix, network clears them, and the mask has just the
    // prefix bits set. The IPv4 table gives printed text with ports; the IPv6 table gives bare
    // literals that are compared as bytes.
    unsigned prefix;
    const char *broadcast;
    const char *network;
    const char *mask;
};

TEST(AddressTest, IPv4PrefixArithmetic)
{
    IPAddress::ptr a = v4("192.168.1.20", 80);
    // For prefix 30 the last byte 20 is 00010100, and its low two bits give 23 when set and 20
    // when cleared. Prefixes 0 and 32 are the edge cases, since shifting a 32-bit value by 32 is
    // undefined in C++. The mask has port 0 while the other two keep port 80.
    const PrefixCase cases[] = {
        {24, "192.168.1.255:80", "192.168.1.0:80", "255.255.255.0:0"},
        {32, "192.168.1.20:80", "192.168.1.20:80", "255.255.255.255:0"},
        {16, "192.168.255.255:80", "192.168.0.0:80", "255.255.0.0:0"},
        {1, "255.255.255.255:80", "128.0.0.0:80", "128.0.0.0:0"},
        {30, "192.168.1.23:80", "192.168.1.20:80", "255.255.255.252:0"},
        {0, "255.255.255.255:80", "0.0.0.0:80", "0.0.0.0:0"},
    };
    for (const PrefixCase &c : cases) {
        EXPECT_EQ(c.broadcast, text(*a->broadcastAddress(c.prefix))) << c.prefix;
        EXPECT_EQ(c.network, text(*a->networkAddress(c.prefix))) << c.prefix;
        EXPECT_EQ(c.mask, text(*a->subnetMask(c.prefix))) << c.prefix;
        EXPECT_TRUE(boost::dynamic_pointer_cast<IPv4Address>(a->subnetMask(c.prefix)));
    }
    EXPECT_EQ("192.168.1.20:80", text(*a)) << "the source must not change";
    EXPECT_THROW(a->subnetMask(33), std::invalid_argument);
    EXPECT_THROW(a->broadcastAddress(33), std::invalid_argument);
    EXPECT_THROW(a->networkAddress(40), std::invalid_argument);
}

TEST(AddressTest, IPv6PrefixArithmetic)
{
    IPAddress::ptr a = v6("2001:db8:1234:5678:9abc:def0:1234:5678", 443);
    // The scope is given a value other than zero so that a result which failed to copy it can be
    // told from one that did.
    reinterpret_cast<sockaddr_in6 *>(a->sockAddr())->sin6_scope_id = 3;
    // Prefixes 4, 60 and 127 end inside a byte. For 60 the byte 0x78 keeps its high four bits,
    // giving 0x7f for broadcast and 0x70 for network; the bytes after it become ff or 00 as a
    // whole.
    const PrefixCase cases[] = {
        {64, "2001:db8:1234:5678:ffff:ffff:ffff:ffff",
         "2001:db8:1234:5678::", "ffff:ffff:ffff:ffff::"},
        {0, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::", "::"},
        {4, "2fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2000::", "f000::"},
        {60, "2001:db8:1234:567f:ffff:ffff:ffff:ffff",
         "2001:db8:1234:5670::", "ffff:ffff:ffff:fff0::"},
        {127, "2001:db8:1234:5678:9abc:def0:1234:5679", "2001:db8:1234:5678:9abc:def0:1234:5678",
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {128, "2001:db8:1234:5678:9abc:def0:1234:5678", "2001:db8:1234:5678:9abc:def0:1234:5678",
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const PrefixCase &c : cases) {
        // The comparison uses bytes because v6() builds the expected address with port 0 and no
        // scope, while these results carry both. Port and scope are checked separately below.
        EXPECT_EQ(bytesOf(v6(c.broadcast)), bytesOf(a->broadcastAddress(c.prefix))) << c.prefix;
        EXPECT_EQ(bytesOf(v6(c.network)), bytesOf(a->networkAddress(c.prefix))) << c.prefix;
        EXPECT_EQ(bytesOf(v6(c.mask)), bytesOf(a->subnetMask(c.prefix))) << c.prefix;
        // Broadcast and network copy port and scope; the mask is a fresh address.
        EXPECT_EQ(443, a->broadcastAddress(c.prefix)->port());
        EXPECT_EQ(443, a->networkAddress(c.prefix)->port());
        EXPECT_EQ(3u,
                  reinterpret_cast<const sockaddr_in6 *>(a->networkAddress(c.prefix)->sockAddr())
                      ->sin6_scope_id);
        EXPECT_EQ(0, a->subnetMask(c.prefix)->port());
    }
    EXPECT_EQ("[2001:db8:1234:5678:9abc:def0:1234:5678]:443", text(*a))
        << "the source must not change";
    EXPECT_THROW(a->subnetMask(129), std::invalid_argument);
}

// In brackets the node ends at "]", and what follows counts as a service if it starts with ":", so
// the "x" in "[fe80::1]x" is dropped. Without brackets a single colon splits the text, while
// several colons mean an IPv6 literal that is taken whole. Empty or unclosed brackets stay part of
// the node.
TEST(AddressTest, SplitsLookupText)
{
    struct Case
    {
        const char *text;
        const char *node;
        // Tells "host:" from "host": both have an empty service, but the first one did contain the
        // separator.
        bool hasService;
        // "socks" in any mix of case is replaced by 1080. The whole word must match, so "socks5"
        // passes through unchanged, as does "http", which is left to the resolver.
        const char *service;
    } cases[] = {
        {"[::1]:443", "::1", true, "443"},
        {"[::1]", "::1", false, ""},
        {"::1", "::1", false, ""},
        {"fe80::1", "fe80::1", false, ""},
        {"[fe80::1]x", "fe80::1", false, ""},
        {"somehost:socks", "somehost", true, "1080"},
        {"somehost:SOCKS", "somehost", true, "1080"},
        {"somehost:SoCkS", "somehost", true, "1080"},
        {"somehost:socks5", "somehost", true, "socks5"},
        {"host:http", "host", true, "http"},
        {"host:", "host", true, ""},
        {"host", "host", false, ""},
        {"127.0.0.1:8080", "127.0.0.1", true, "8080"},
        {"[]:80", "[]", true, "80"},
        {"[::1", "[::1", false, ""},
        {"", "", false, ""},
        {"[::1]:socks", "::1", true, "1080"},
    };
    for (const Case &c : cases) {
        detail::LookupText t = detail::splitLookupText(c.text);
        EXPECT_EQ(c.node, t.node) << c.text;
        EXPECT_EQ(c.hasService, t.hasService) << c.text;
        EXPECT_EQ(c.service, t.service) << c.text;
    }
}

// Keeps order and duplicates, so comparing two of these lists also compares the order of the
// results.
std::vector<std::string> printAll(const std::vector<Address::ptr> &addresses)
{
    std::vector<std::string> result;
    for (const Address::ptr &a : addresses)
        result.push_back(text(*a));
    return result;
}

struct LookupCase
{
    const char *text;
    int type;
    // Just the first result is compared, because a lookup with type 0 can list the same address
    // once for each socket type.
    const char *expectedFirst;
};

const LookupCase kLookups[] = {
    {"127.0.0.1:8080", SOCK_STREAM, "127.0.0.1:8080"},
    {"[::1]:443", SOCK_STREAM, "[::1]:443"},
    {"[::1]", SOCK_STREAM, "[::1]:0"},
    {"::1", SOCK_STREAM, "[::1]:0"},
    {"localhost:SOCKS", SOCK_STREAM, "127.0.0.1:1080"},
    {"localhost:socks", 0, "127.0.0.1:1080"},
    {"localhost:http", SOCK_STREAM, "127.0.0.1:80"},
    {"localhost:", SOCK_STREAM, "127.0.0.1:0"},
    {"localhost", SOCK_STREAM, "127.0.0.1:0"},
};

void checkLookups()
{
    for (const LookupCase &c : kLookups) {
        std::vector<Address::ptr> result = Address::lookup(c.text, c.type);
        // Guards result[0]. A failed ASSERT leaves this function but not the test that called it,
        // so the caller goes on.
        ASSERT_FALSE(result.empty()) << c.text;
        EXPECT_EQ(c.expectedFirst, text(*result[0])) << c.text;
    }
}

TEST(AddressLookupTest, ResolvesTextForms)
{
    checkLookups();
}

TEST(AddressLookupTest, KeepsTheResolverOrderAndTypeHint)
{
    std::vector<Address::ptr> any = Address::lookup("127.0.0.1:7", 0);
    std::vector<Address::ptr> stream = Address::lookup("127.0.0.1:7", SOCK_STREAM);
    // Without a type hint the resolver lists the address once per socket type.
    EXPECT_GT(any.size(), stream.size());
    EXPECT_EQ(1u, stream.size());

    // Zeroed hints ask for any family and any socket type, which matches a lookup with type 0. The
    // native list therefore serves as the expected order.
    addrinfo hints = {};
    addrinfo *native = nullptr;
    ASSERT_EQ(0, getaddrinfo("localhost", "80", &hints, &native));
    std::vector<std::string> expected;
    for (addrinfo *ai = native; ai; ai = ai->ai_next)
        expected.push_back(text(*Address::create(ai->ai_addr, static_cast<int>(ai->ai_addrlen))));
    // The list can be freed here because every entry has already been turned into text.
    freeaddrinfo(native);
    EXPECT_EQ(expected, printAll(Address::lookup("localhost:80", 0)));
}

TEST(AddressLookupTest, MissingHostRaisesHostNotFoundAndLogs)
{
    nettest::LogCapture log("ostrel:socket");
    try {
        Address::lookup(std::string(kMissingHost) + ":80", SOCK_STREAM);
        FAIL() << "no exception";
    } catch (const HostNotFoundException &e) {
        // The exception carries the Winsock number, not the C library's own getaddrinfo code, so
        // callers can test one set of numbers.
        const platform::DWORD *code = boost::get_error_info<errinfo_lasterror>(e);
        ASSERT_TRUE(code);
        EXPECT_EQ(11001u, *code);
        const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_TRUE(api);
        EXPECT_STREQ("getaddrinfo", *api);
        EXPECT_TRUE(boost::get_error_info<errinfo_backtrace>(e));
    }
    auto lines = log.matching("getaddrinfo(");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ERROR, lines[0].level);
    // The log line shows the text as the caller passed it, with the port still attached, followed
    // by the family, the type and the code.
    EXPECT_EQ(std::string("getaddrinfo(") + kMissingHost + ":80, AF_UNSPEC, SOCK_STREAM): (11001)",
              lines[0].text);

    // matching() looks at everything captured so far, so the earlier line must go before the next
    // count of one.
    log.clear();
    EXPECT_THROW(Address::lookup(kMissingHost, SOCK_DGRAM), HostNotFoundException);
    EXPECT_EQ(1u, log.matching(", AF_UNSPEC, SOCK_DGRAM): (11001)").size());
    log.clear();
    // A socket type that the log has no name for is printed as its number.
    EXPECT_THROW(Address::lookup(kMissingHost, 5), HostNotFoundException);
    EXPECT_EQ(1u, log.matching(", AF_UNSPEC, 5): (11001)").size());
}

TEST(AddressLookupTest, UnknownServiceRaisesPlainNameLookupException)
{
    try {
        Address::lookup("localhost:no-such-service-name", SOCK_STREAM);
        FAIL() << "no exception";
    } catch (const HostNotFoundException &) {
        FAIL() << "too specific";
    } catch (const NameLookupException &e) {
        ASSERT_TRUE(boost::get_error_info<errinfo_lasterror>(e));
        EXPECT_EQ(10109u, *boost::get_error_info<errinfo_lasterror>(e));
    }
}

TEST(AddressLookupTest, TextThatIsNotUtf8IsRefusedBeforeResolving)
{
    nettest::LogCapture log("ostrel:socket");
    try {
        // The byte 0xFF cannot occur in UTF-8, so the conversion to UTF-16 fails. The empty log
        // checked below shows that the failure is not reported as one of getaddrinfo.
        Address::lookup("bad\xffname:80", 0);
        FAIL() << "no exception";
    } catch (const InvalidUnicodeException &e) {
        ASSERT_TRUE(boost::get_error_info<errinfo_lasterror>(e));
        EXPECT_EQ(1113u, *boost::get_error_info<errinfo_lasterror>(e));
    }
    EXPECT_TRUE(log.matching("getaddrinfo(").empty());
}

template <class E>
void expectGaiClass(int code)
{
    // Leaving through the first handler is the success path. A wrong class, or no exception at
    // all, falls through to the failure at the end. Subclasses of E are accepted too, so a check
    // for the plain base class needs the separate test of 10109 further down.
    try {
        throwGaiException(code);
    } catch (const E &e) {
        const platform::DWORD *stored = boost::get_error_info<errinfo_lasterror>(e);
        ASSERT_TRUE(stored) << code;
        EXPECT_EQ(static_cast<platform::DWORD>(code), *stored);
        const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_TRUE(api) << code;
        EXPECT_STREQ("getaddrinfo", *api);
        return;
    } catch (...) {
    }
    ADD_FAILURE() << "code " << code << " raised the wrong class";
}

TEST(AddressLookupTest, ResolverCodesMapToExceptionClasses)
{
    expectGaiClass<TemporaryNameServerFailureException>(11002);
    expectGaiClass<PermanentNameServerFailureException>(11003);
    expectGaiClass<NoNameServerDataException>(11004);
    expectGaiClass<HostNotFoundException>(11001);
    expectGaiClass<OperationNotSupportedException>(10047);
    expectGaiClass<NameLookupException>(10109);
    expectGaiClass<NameLookupException>(8);
    // The plain class only: none of the specific subclasses.
    try {
        // The subclasses are listed before their base, so the empty last handler is reached just
        // when the exception is none of them.
        throwGaiException(10109);
    } catch (const TemporaryNameServerFailureException &) {
        ADD_FAILURE();
    } catch (const PermanentNameServerFailureException &) {
        ADD_FAILURE();
    } catch (const NoNameServerDataException &) {
        ADD_FAILURE();
    } catch (const HostNotFoundException &) {
        ADD_FAILURE();
    } catch (const NameLookupException &) {
    }
    // Name lookup failures are socket failures.
    EXPECT_THROW(throwGaiException(11001), SocketException);
}

// Hides the platform's UTF-16 resolver so that lookups go through the emulation.
class ForcedResolverFallback
{
public:
    ForcedResolverFallback() { set(true); }
    ~ForcedResolverFallback() { set(false); }

private:
    // Hiding the exports is not enough, because a pointer that is already bound would go on
    // calling the platform. The resets make the next use bind again. Both functions switch
    // together, so that a list is released by the same implementation that allocated it.
    static void set(bool hidden)
    {
        platform::setExportHidden("ws2_32.dll", "GetAddrInfoW", hidden);
        platform::setExportHidden("ws2_32.dll", "FreeAddrInfoW", hidden);
        pGetAddrInfoW.reset();
        pFreeAddrInfoW.reset();
    }
};

TEST(AddressLookupFallbackTest, PlatformResolverIsUsedWhenPresent)
{
    // Drops any binding made by an earlier test, so that the checks report a fresh search for the
    // exports.
    pGetAddrInfoW.reset();
    pFreeAddrInfoW.reset();
    EXPECT_FALSE(pGetAddrInfoW.usesFallback());
    EXPECT_FALSE(pFreeAddrInfoW.usesFallback());
}

TEST(AddressLookupFallbackTest, EmulationGivesTheSameResults)
{
    // The native results must be taken before the guard below is created, since from then on each
    // lookup goes through the emulation.
    std::vector<std::vector<std::string>> native;
    for (const LookupCase &c : kLookups)
        native.push_back(printAll(Address::lookup(c.text, c.type)));
    ForcedResolverFallback forced;
    ASSERT_TRUE(pGetAddrInfoW.usesFallback());
    ASSERT_TRUE(pFreeAddrInfoW.usesFallback());
    // Bound once: later calls go straight to the emulation without looking the name up again.
    // (One failure first, so that what raising binds for itself is bound already.)
    EXPECT_THROW(Address::lookup(kMissingHost, 0), HostNotFoundException);
    // Read after the warm-up failure, so that first-time bindings are not counted. The comparison
    // at the end then proves that neither the lookups nor the two kinds of failure searched for an
    // export again.
    const unsigned long lookups = platform::procLookups();
    for (size_t i = 0; i < sizeof(kLookups) / sizeof(kLookups[0]); ++i)
        EXPECT_EQ(native[i], printAll(Address::lookup(kLookups[i].text, kLookups[i].type)))
            << kLookups[i].text;
    checkLookups();
    EXPECT_THROW(Address::lookup(kMissingHost, 0), HostNotFoundException);
    EXPECT_THROW(Address::lookup("localhost:no-such-service-name", 0), NameLookupException);
    EXPECT_EQ(lookups, platform::procLookups());
}

TEST(AddressLookupFallbackTest, EmulationChecksItsArguments)
{
    ForcedResolverFallback forced;
    platform::ADDRINFOW hints = {};
    sockaddr_in sin = {};
    hints.ai_addr = reinterpret_cast<sockaddr *>(&sin);
    // Used as a marker and never dereferenced: a result that still equals it was not written by
    // the call.
    platform::ADDRINFOW *untouched = reinterpret_cast<platform::ADDRINFOW *>(&sin);
    platform::ADDRINFOW *result = untouched;
    // The hints may not set ai_addr, ai_addrlen, ai_canonname or ai_next. They are zeroed between
    // the calls so that each refusal comes from one field alone.
    EXPECT_EQ(87, pGetAddrInfoW(u"127.0.0.1", nullptr, &hints, &result));
    EXPECT_EQ(untouched, result);
    hints = {};
    hints.ai_addrlen = 16;
    EXPECT_EQ(87, pGetAddrInfoW(u"127.0.0.1", nullptr, &hints, &result));
    hints = {};
    hints.ai_canonname = const_cast<char16_t *>(u"x");
    EXPECT_EQ(87, pGetAddrInfoW(u"127.0.0.1", nullptr, &hints, &result));
    hints = {};
    hints.ai_next = &hints;
    EXPECT_EQ(87, pGetAddrInfoW(u"127.0.0.1", nullptr, &hints, &result));
    EXPECT_EQ(untouched, result);
    EXPECT_EQ(87, pGetAddrInfoW(u"127.0.0.1", nullptr, nullptr, nullptr));

    hints = {};
    EXPECT_EQ(11001, pGetAddrInfoW(u"no-such-host..invalid", nullptr, &hints, &result));
    // A failed lookup with valid arguments sets the result to null, unlike a refused argument,
    // which leaves it as it was.
    EXPECT_EQ(nullptr, result);
    // 0xD800 is half of a surrogate pair and has no UTF-8 form, so the name cannot be converted
    // for the C library's resolver.
    const char16_t loneSurrogate[] = {0xD800, 0};
    // The previous call set the result to null, so the marker is put back; otherwise the null
    // check below would prove nothing.
    result = untouched;
    EXPECT_EQ(11003, pGetAddrInfoW(loneSurrogate, nullptr, &hints, &result));
    EXPECT_EQ(nullptr, result);
}

TEST(AddressLookupFallbackTest, EmulationCopiesCanonicalNamesAndChainsInOrder)
{
    ForcedResolverFallback forced;
    platform::ADDRINFOW hints = {};
    // Without this flag a resolver does not fill in ai_canonname, and the copy of the name could
    // not be checked.
    hints.ai_flags = AI_CANONNAME;
    platform::ADDRINFOW *result = nullptr;
    ASSERT_EQ(0, pGetAddrInfoW(u"localhost", u"80", &hints, &result));
    ASSERT_NE(nullptr, result);
    ASSERT_NE(nullptr, result->ai_canonname);
    EXPECT_EQ(std::u16string(u"localhost"), std::u16string(result->ai_canonname));
    int count = 0;
    for (platform::ADDRINFOW *e = result; e; e = e->ai_next) {
        ASSERT_NE(nullptr, e->ai_addr);
        // Reading the port through sockaddr_in also works for IPv6 entries, because both
        // structures keep it at the same offset.
        EXPECT_EQ(htons(80), reinterpret_cast<sockaddr_in *>(e->ai_addr)->sin_port);
        // The limit ends the loop if the chain were ever linked back to itself.
        ASSERT_LT(++count, 100);
    }
    EXPECT_GE(count, 1);
    // The list is released while the guard is still alive, so the emulation frees what it
    // allocated. The second call checks that a null list is accepted.
    pFreeAddrInfoW(result);
    pFreeAddrInfoW(nullptr);
}

}  // namespace
