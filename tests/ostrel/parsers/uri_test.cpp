/*
 * Tests URI parsing, printing, comparison, reference resolution, escaping and query strings. A
 * text is split into components with a flag for each optional one, so "h" and "h:" stay distinct,
 * and toString rebuilds text from those fields. Path segments and authority parts are held
 * unescaped, while the query is held as written; many cases therefore print a URI and read it
 * back. Failures are recognised by the text of std::invalid_argument, which names the kind of
 * input that was refused.
 */
#include "ostrel/uri.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

using Ostrel::URI;

namespace {

// Builds an expected segment list. A leading empty segment stands for the leading slash and a
// trailing one for a final slash: "/a/" is "", "a", "".
std::vector<std::string> segs(std::initializer_list<const char *> list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

// Returns the exception text, so one comparison checks both the refusal and its message. Another
// exception type is not caught and fails the test.
std::string invalidText(const std::string &text)
{
    try {
        URI uri(text);
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "accepted";
}

}  // namespace

TEST(URITest, ParsesAllComponentsAndPrintsBack)
{
    URI uri("http://host:8080/a/b%20c?x=1&y=2#frag");
    EXPECT_TRUE(uri.schemeDefined);
    EXPECT_EQ("http", uri.scheme);
    EXPECT_TRUE(uri.authority.hostDefined);
    EXPECT_EQ("host", uri.authority.host);
    EXPECT_TRUE(uri.authority.portDefined);
    EXPECT_EQ(8080, uri.authority.port);
    EXPECT_FALSE(uri.authority.userinfoDefined);
    // The path is split and unescaped, so %20 is a space here and is escaped again when printed.
    EXPECT_EQ(segs({"", "a", "b c"}), uri.path.segments);
    EXPECT_TRUE(uri.queryDefined);
    EXPECT_EQ("x=1&y=2", uri.query);
    EXPECT_TRUE(uri.fragmentDefined);
    EXPECT_EQ("frag", uri.fragment);
    EXPECT_EQ("http://host:8080/a/b%20c?x=1&y=2#frag", uri.toString());
    std::ostringstream os;
    os << uri;
    EXPECT_EQ(uri.toString(), os.str());
}

// Every comparison of schemes agrees once each parsed scheme has one spelling; the rest of the
// URI keeps its case.
TEST(URITest, SchemeIsReadInLowerCase)
{
    struct Case
    {
        const char *text, *scheme, *printed;
    } cases[] = {
        {"HTTPS://Host:8443/X", "https", "https://Host:8443/X"},
        {"hTtP://h/", "http", "http://h/"},
        {"Svn+SSH://h", "svn+ssh", "svn+ssh://h"},
        {"MAILTO:A@B", "mailto", "mailto:A@B"},
    };
    for (const Case &c : cases) {
        URI uri(c.text);
        EXPECT_EQ(c.scheme, uri.scheme) << c.text;
        EXPECT_EQ(c.printed, uri.toString()) << c.text;
    }
    URI base("https://h/a/b");
    // A reference with its own scheme replaces the whole base, and its scheme has already been
    // lowered by parsing.
    EXPECT_EQ("https://other:1/x",
              URI::resolveReference(base, URI("HTTPS://other:1/x")).toString());
    EXPECT_TRUE(URI("HTTP://h/") == URI("http://h/"));
}

TEST(URITest, UserinfoKeepsItsColon)
{
    URI uri("ftp://user:pa%3Ass@h:21/");
    EXPECT_TRUE(uri.authority.userinfoDefined);
    EXPECT_EQ("user:pa:ss", uri.authority.userinfo);
    EXPECT_EQ("h", uri.authority.host);
    EXPECT_EQ(21, uri.authority.port);
    // The escaped colon was decoded to a plain one, which userinfo may hold, so it prints
    // unescaped: this text does not come back byte for byte.
    EXPECT_EQ("ftp://user:pa:ss@h:21/", uri.toString());

    // Text that looks like host:port until the "@" is userinfo, even with a large number in it.
    URI tricky("http://a:99999@b/");
    EXPECT_EQ("a:99999", tricky.authority.userinfo);
    EXPECT_EQ("b", tricky.authority.host);
    // 99999 is above the largest port, 65535, but it must not be judged as a port, and the port
    // fields must keep their unset values.
    EXPECT_FALSE(tricky.authority.portDefined);
    EXPECT_EQ(-1, tricky.authority.port);
}

TEST(URITest, ComponentTable)
{
    struct Case
    {
        const char *text;
        // These flags tell an absent component from an empty one. "//" has a host that is defined
        // but empty, and "?" has a defined, empty query.
        bool scheme, host, port, query, fragment;
        const char *hostText;
        int portValue;
        // An empty path has no segments, while "/" has two empty ones. In "./a:b" the dot segment
        // keeps the colon from ending a scheme.
        std::vector<std::string> segments;
        const char *printed;
    } cases[] = {
        {"", false, false, false, false, false, "", -1, {}, ""},
        {"http://h", true, true, false, false, false, "h", -1, {}, "http://h"},
        {"http://h/", true, true, false, false, false, "h", -1, segs({"", ""}), "http://h/"},
        {"http://h:/", true, true, true, false, false, "h", -1, segs({"", ""}), "http://h:/"},
        {"http://h:0/", true, true, true, false, false, "h", 0, segs({"", ""}), "http://h:/"},
        {"http://h:065535", true, true, true, false, false, "h", 65535, {}, "http://h:65535"},
        {"//", false, true, false, false, false, "", -1, {}, "//"},
        {"//@", false, true, false, false, false, "", -1, {}, "//@"},
        {"file:///c:/x", true, true, false, false, false, "", -1, segs({"", "c:", "x"}),
         "file:///c:/x"},
        {"a:b", true, false, false, false, false, "", -1, segs({"b"}), "a:b"},
        {"./a:b", false, false, false, false, false, "", -1, segs({".", "a:b"}), "./a:b"},
        {"/", false, false, false, false, false, "", -1, segs({"", ""}), "/"},
        {"/a//b/", false, false, false, false, false, "", -1, segs({"", "a", "", "b", ""}),
         "/a//b/"},
        {"a/b", false, false, false, false, false, "", -1, segs({"a", "b"}), "a/b"},
        {"?", false, false, false, true, false, "", -1, {}, "?"},
        {"#", false, false, false, false, true, "", -1, {}, "#"},
        {"?a#b?c/d", false, false, false, true, true, "", -1, {}, "?a#b?c/d"},
        {"mailto:x@y.z", true, false, false, false, false, "", -1, segs({"x@y.z"}), "mailto:x@y.z"},
        {"http://[::1]:80/", true, true, true, false, false, "[::1]", 80, segs({"", ""}),
         "http://[::1]:80/"},
        {"http://1.2.3.4/", true, true, false, false, false, "1.2.3.4", -1, segs({"", ""}),
         "http://1.2.3.4/"},
        {"http://1.2.3.256/", true, true, false, false, false, "1.2.3.256", -1, segs({"", ""}),
         "http://1.2.3.256/"},
        {"http://h%41st/", true, true, false, false, false, "hAst", -1, segs({"", ""}),
         "http://hAst/"},
        {"s:/a?b", true, false, false, true, false, "", -1, segs({"", "a"}), "s:/a?b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        URI uri(c.text);
        EXPECT_EQ(c.scheme, uri.schemeDefined);
        EXPECT_EQ(c.host, uri.authority.hostDefined);
        EXPECT_EQ(c.port, uri.authority.portDefined);
        EXPECT_EQ(c.query, uri.queryDefined);
        EXPECT_EQ(c.fragment, uri.fragmentDefined);
        EXPECT_EQ(c.hostText, uri.authority.host);
        EXPECT_EQ(c.portValue, uri.authority.port);
        EXPECT_EQ(c.segments, uri.path.segments);
        EXPECT_EQ(c.printed, uri.toString());
        // Only the empty text gives an undefined URI; a lone "?" or "#" is enough to define one.
        EXPECT_EQ(std::string(c.text) != "", uri.isDefined());
    }
}

TEST(URITest, HostLiterals)
{
    // The brackets stay part of the host. "::" may stand for a single group, as in
    // "[1:2:3:4:5:6:7::]", and an IPv4 tail takes the place of the last two groups.
    const char *good[] = {"[::1]",
                          "[1:2:3:4:5:6:7:8]",
                          "[::ffff:1.2.3.4]",
                          "[1::]",
                          "[v1.x]",
                          "[::]",
                          "[1:2:3:4:5:6:1.2.3.4]",
                          "[a::b:c]",
                          "[1:2:3:4:5:6:7::]",
                          "[vF.a:b]"};
    for (const char *host : good) {
        SCOPED_TRACE(host);
        URI uri(std::string("http://") + host + "/");
        EXPECT_EQ(host, uri.authority.host);
        EXPECT_EQ(std::string("http://") + host + "/", uri.toString());
    }
    // Among these are nine groups, a group of five digits, an octet of 256, a second "::", a
    // capital V, a version with nothing after its dot and unbalanced brackets.
    const char *bad[] = {"[1:2:3:4:5:6:7:8:9]", "[::256.1.1.1]", "[V1.x]", "[]",   "[1:::2]",
                         "[12345::]",           "[v1.]",         "[::1",   "::1]", "[1::2::3]"};
    for (const char *host : bad)
        EXPECT_EQ("uri", invalidText(std::string("http://") + host + "/")) << host;
}

TEST(URITest, RejectsBadText)
{
    // Covers cut or non-hex escapes, bytes that must be escaped, a second "#", and colons where no
    // scheme or port can be read. 99999999999 does not fit in 32 bits, so the port check has to
    // hold against overflow as well as against 65536.
    const char *bad[] = {"http://h/%4",
                         "http://h:a",
                         "http://h/a b",
                         "a=#\"",
                         "http://h/\\",
                         "http://h/a\x80",
                         "http://h/^",
                         "http://h/{}",
                         "http://h/|",
                         "http://h/<",
                         "http://h/`",
                         "http://h/%zz",
                         "1a:b",
                         "a b",
                         "http://h#a#b",
                         "http://h:65536/",
                         "http://h:99999999999/",
                         "http://h:1:2/",
                         "http://[::1]x/",
                         "http://h]/",
                         ":a"};
    for (const char *text : bad)
        EXPECT_EQ("uri", invalidText(text)) << text;
    // The largest port is the accepted side of the boundary that 65536 crosses.
    EXPECT_EQ("accepted", invalidText("http://h:65535/"));
}

// Assignment parses straight into the existing object, unlike the constructor, whose failure
// leaves no object to look at.
TEST(URITest, FailedAssignmentRaisesAndLeavesPartialRecord)
{
    URI uri;
    EXPECT_THROW(uri = "http://h:a", std::invalid_argument);
    // The scheme was set before the bad byte; callers discard such a record.
    EXPECT_EQ("http", uri.scheme);
}

TEST(URITest, AuthorityAssignment)
{
    // An authority can be parsed without a URI around it; its errors then say "authority" rather
    // than "uri".
    URI::Authority a;
    a = "u:p@host:81";
    EXPECT_EQ("u:p", a.userinfo);
    EXPECT_EQ("host", a.host);
    EXPECT_EQ(81, a.port);
    EXPECT_TRUE(a.userinfoDefined && a.hostDefined && a.portDefined);
    EXPECT_EQ("u:p@host:81", a.toString());

    // Members absent from the text keep their values (callers reset first).
    a = "h";
    EXPECT_EQ("u:p", a.userinfo);
    EXPECT_EQ("h", a.host);

    URI::Authority b;
    b = "[::1]:8080";
    EXPECT_EQ("[::1]", b.host);
    EXPECT_EQ(8080, b.port);

    // The whole text must be an authority, so the slash in "h/x" is an error here though it would
    // start a path in a URI.
    const char *bad[] = {"h:a", "h/x", "h:70000", "[::1", "a b"};
    for (const char *text : bad) {
        URI::Authority c;
        try {
            c = text;
            ADD_FAILURE() << text << " accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ("authority", e.what()) << text;
        }
    }
}

TEST(URITest, PathAssignment)
{
    URI::Path path;
    path = "/a:b/c%2Fd/";
    // Splitting comes before unescaping: %2F becomes a slash inside one segment and does not
    // separate two.
    EXPECT_EQ(segs({"", "a:b", "c/d", ""}), path.segments);
    path = "x";
    EXPECT_EQ(segs({"x"}), path.segments);
    path = "";
    // Empty text gives no segments at all, not a single empty one.
    EXPECT_TRUE(path.segments.empty());
    path = "a/b";
    try {
        path = "a/%zz";
        ADD_FAILURE() << "bad escape accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ("path", e.what());
    }
    // A failed assignment keeps the old segments.
    EXPECT_EQ(segs({"a", "b"}), path.segments);
    // A question mark would start a query in a URI; a path on its own has nowhere to put it.
    EXPECT_THROW(path = "a?b", std::invalid_argument);
}

// A single empty segment still counts as empty and not absolute. It takes a second segment, as in
// "/", to make the path absolute.
TEST(URITest, PathPredicates)
{
    URI::Path p;
    EXPECT_TRUE(p.isEmpty());
    EXPECT_FALSE(p.isAbsolute());
    p.segments = segs({""});
    EXPECT_TRUE(p.isEmpty());
    EXPECT_FALSE(p.isAbsolute());
    p.segments = segs({"", ""});
    EXPECT_FALSE(p.isEmpty());
    EXPECT_TRUE(p.isAbsolute());
    p.segments = segs({"a"});
    EXPECT_FALSE(p.isEmpty());
    EXPECT_FALSE(p.isAbsolute());
}

TEST(URITest, PathAppend)
{
    URI withHost("http://h");
    // The URI has a host, so the first append also supplies the leading empty segment, giving
    // "/a". The slash in "b/c" belongs to one segment and is printed as %2F.
    withHost.path.append("a");
    withHost.path.append("b/c");
    EXPECT_EQ("http://h/a/b%2Fc", withHost.toString());

    URI relative;
    relative.path.append("a:b");
    // Without a scheme or host the path stays relative, and a plain "a:b" would read back as
    // scheme "a" with path "b".
    EXPECT_EQ("a%3Ab", relative.toString());
    // Read back, the escaped colon is data, not a scheme separator.
    URI back(relative.toString());
    EXPECT_FALSE(back.schemeDefined);
    EXPECT_EQ(segs({"a:b"}), back.path.segments);

    // The empty last segment that stands for the final slash is replaced, so no double slash
    // appears.
    URI trailing("a/");
    trailing.path.append("b");
    EXPECT_EQ(segs({"a", "b"}), trailing.path.segments);
    URI root("/");
    root.path.append("b");
    EXPECT_EQ(segs({"", "b"}), root.path.segments);
    URI lone;
    // A lone empty segment marks the root, not a final slash, so it is kept and the new segment
    // follows it.
    lone.path.segments = segs({""});
    lone.path.append("b");
    EXPECT_EQ(segs({"", "b"}), lone.path.segments);
}

TEST(URITest, PrintsPathStartingWithTwoSlashesBehindEmptyAuthority)
{
    URI uri;
    uri.scheme = "s";
    uri.schemeDefined = true;
    uri.path.segments = segs({"", "", "x"});
    // Printed directly after "s:", the path "//x" would read back as host "x". An empty authority
    // goes in front, which gives four slashes.
    EXPECT_EQ("s:////x", uri.toString());
    URI back(uri.toString());
    EXPECT_EQ(uri.path.segments, back.path.segments);
    // The segments survive the trip, but the URI read back has a defined, empty host that the
    // first one lacked.
    EXPECT_TRUE(back.authority.hostDefined);
    EXPECT_EQ("", back.authority.host);
}

// After either kind of copy, append must supply the leading slash that a URI with a host needs,
// and must leave the source unchanged.
TEST(URITest, CopyKeepsPathBoundToItsOwner)
{
    URI a("http://h");
    URI b(a);
    b.path.append("x");
    EXPECT_EQ("http://h/x", b.toString());
    EXPECT_EQ("http://h", a.toString());
    URI c;
    c = a;
    c.path.append("y");
    EXPECT_EQ("http://h/y", c.toString());
}

TEST(URITest, RemoveDotSegments)
{
    struct Case
    {
        // A dot segment at the end leaves an empty one for the final slash: "/a/b/.." becomes
        // "/a/". A ".." with nothing left to remove is dropped, so a, .., .., b becomes just b,
        // and an absolute path never climbs above its root.
        std::vector<std::string> in, out;
    } cases[] = {
        {segs({"", "a", "b", "..", "c"}), segs({"", "a", "c"})},
        {segs({"", "a", "b", ".."}), segs({"", "a", ""})},
        {segs({"a", "..", "..", "b"}), segs({"b"})},
        {segs({"..", "a"}), segs({"a"})},
        {segs({"", "..", "a"}), segs({"", "a"})},
        {segs({"", ".."}), segs({""})},
        {segs({"", "a", "."}), segs({"", "a", ""})},
        {segs({".", "a"}), segs({"a"})},
        {segs({"", "a", ".", "b"}), segs({"", "a", "b"})},
        {segs({"", "a", "b", "c", "..", "..", "d"}), segs({"", "a", "d"})},
    };
    for (const Case &c : cases) {
        URI::Path p;
        p.segments = c.in;
        p.removeDotSegments();
        EXPECT_EQ(c.out, p.segments);
    }
}

// Every example of RFC 3986 section 5.4, normal and abnormal.
TEST(URITest, ResolvesEveryRfc3986Example)
{
    // Merging drops the last base segment, "d;p", and then removes dots: "../g" gives /b/c/../g
    // and so /b/g.
    const URI base("http://a/b/c/d;p?q");
    // Pairs of reference and expected target. "?y" keeps the base path, while "#s" and the empty
    // reference keep the base query too. Dots in a query or fragment are left alone, and "http:g"
    // stays as it is although its scheme matches the base.
    const char *cases[][2] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // abnormal examples
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        URI target = URI::resolveReference(base, URI(c[0]));
        EXPECT_EQ(c[1], target.toString());
        // Equal text is not enough: the resolved components must also match those of the expected
        // text when parsed.
        EXPECT_EQ(0, target.compare(URI(c[1])));
    }
}

TEST(URITest, ResolvingAgainstHostWithoutPathStartsAtRoot)
{
    // The base has no segment to drop, so the slash between host and "g" has to be added. A
    // query-only reference, as in the next case, adds none.
    EXPECT_EQ("http://a/g", URI::resolveReference(URI("http://a"), URI("g")).toString());
    EXPECT_EQ("http://a?x%20y", URI::resolveReference(URI("http://a"), URI("?x%20y")).toString());
    // A reference with its own authority ignores the base path, but its own dot segments are still
    // removed.
    EXPECT_EQ("http://b/c", URI::resolveReference(URI("http://a/x"), URI("//b/./c")).toString());
}

TEST(URITest, Comparison)
{
    EXPECT_EQ(0, URI("http://h/a?q#f").compare(URI("http://h/a?q#f")));
    EXPECT_TRUE(URI("http://h/a") == URI("http://h/a"));
    EXPECT_TRUE(URI("http://h/a") == URI("HTTP://h/a")) << "schemes are read in one case";
    // Only the scheme is read without regard to case; hosts that differ in case are different
    // here.
    EXPECT_TRUE(URI("http://H/a") != URI("http://h/a"));
    // Undefined orders first.
    EXPECT_LT(URI("/a").compare(URI("http:/a")), 0);
    EXPECT_LT(URI("http://h/a").compare(URI("http://h:1/a")), 0);
    EXPECT_LT(URI("http://h:1/").compare(URI("http://h:2/")), 0);
    // A query that is defined but empty orders after no query and before "a".
    EXPECT_LT(URI("http://h/a").compare(URI("http://h/a?")), 0);
    EXPECT_LT(URI("http://h/a?").compare(URI("http://h/a?a")), 0);
    EXPECT_LT(URI("http://h/a").compare(URI("http://h/a#")), 0);
    // A path that is a prefix of another orders before it.
    EXPECT_LT(URI("http://h/a").compare(URI("http://h/a/b")), 0);
    EXPECT_LT(URI("http://h/a").compare(URI("http://h/b")), 0);
    EXPECT_GT(URI("http://u@h/").compare(URI("http://h/")), 0);
    EXPECT_GT(URI("http://v@h/").compare(URI("http://u@h/")), 0);
    EXPECT_GT(URI("http://b/").compare(URI("http://a/")), 0);
    // Query compares raw: %41 and A are different texts.
    EXPECT_NE(0, URI("?%41").compare(URI("?A")));
}

TEST(URITest, EscapeAndUnescape)
{
    // With the last argument true, a space becomes "+", so a real plus has to be written as %2B.
    EXPECT_EQ("a+b%2Bc", Ostrel::escape("a b+c", URI::queryStringChars, true));
    EXPECT_EQ("a%20b", Ostrel::escapeComponent("a b"));
    EXPECT_EQ("%2F", Ostrel::escapeComponent("/"));
    EXPECT_EQ("%C3%A9", Ostrel::escapeComponent("\xC3\xA9"));
    // The string is built with a count, because a null byte in a plain literal would end it early.
    EXPECT_EQ("%00", Ostrel::escapeComponent(std::string(1, '\0')));
    // The flag turns a raw "+" into a space, but the escaped %2b remains a plus. Hex digits are
    // read in either case.
    EXPECT_EQ("a b+c", Ostrel::unescape("a+b%2bc", true));
    EXPECT_EQ("a+b+c", Ostrel::unescape("a+b%2bc", false));
    EXPECT_EQ(std::string("\0\xff", 2), Ostrel::unescapeComponent("%00%FF"));
    const char *bad[] = {"%4", "%zz", "%", "a%g0", "%0g"};
    for (const char *text : bad) {
        try {
            Ostrel::unescape(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ("str", e.what());
        }
    }
}

TEST(URITest, EscapeSetsLeaveTheirOwnCharacters)
{
    struct Case
    {
        // The set under test, whose members escape must leave as they are.
        const std::string &set;
        const char *kept;
        // Characters outside the set. The query string set leaves out "&", ";", "=" and "+"
        // because they have a meaning between and within entries.
        const char *escaped;
    } cases[] = {
        {URI::unreservedChars, "aZ09-._~", "!$&'()*+,;=:@/?[] "},
        {URI::schemeChars, "aZ09+-.", "_~:"},
        {URI::userinfoChars, "aZ09-._~!$&'()*+,;=:", "@/?[]#"},
        {URI::hostChars, "aZ09-._~!$&'()*+,;=:[]", "@/?#"},
        {URI::pathSegmentChars, "aZ09-._~!$&'()*+,;=:@", "/?#[]"},
        {URI::pathSegmentNoColonChars, "aZ09-._~!$&'()*+,;=@", ":/?#"},
        {URI::queryFragmentChars, "aZ09-._~!$&'()*+,;=:@/?", "#[] "},
        {URI::queryStringChars, "aZ09-._~!$'()*,:@/?", "&+;=#"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.kept, Ostrel::escape(c.kept, c.set));
        // Each character is escaped alone, so one that slipped through cannot hide behind its
        // neighbours.
        for (const char *e = c.escaped; *e; ++e)
            EXPECT_EQ('%', Ostrel::escape(std::string(1, *e), c.set)[0]) << *e;
    }
}

TEST(URITest, SegmentWithSlashPrintsEscaped)
{
    URI uri("http://h");
    uri.path.append("a/b");
    EXPECT_EQ("http://h/a%2Fb", uri.toString());
    URI back(uri.toString());
    // Comparing segments shows that "a/b" came back as one segment, where the printed text alone
    // would not show the split.
    EXPECT_EQ(uri.path.segments, back.path.segments);
}

TEST(URITest, SetQuery)
{
    URI uri("http://h/");
    uri.setQuery(std::string("a b&c=d#"));
    // "&" and "=" are kept so that the entries stay readable as entries; "#" must be escaped,
    // since it would begin the fragment.
    EXPECT_EQ("a%20b&c=d%23", uri.query);
    EXPECT_TRUE(uri.queryDefined);
    EXPECT_EQ("a b&c=d#", uri.unescapedQuery());
    URI::QueryString qs;
    qs.insert(std::make_pair("k", "v w"));
    uri.setQuery(qs);
    // Given entries rather than text, a space is written as "+" instead of %20.
    EXPECT_EQ("http://h/?k=v+w", uri.toString());
}

TEST(QueryStringTest, ParsesEntries)
{
    URI::QueryString qs("a=1&b=2;a=3");
    std::vector<std::pair<std::string, std::string>> entries(qs.begin(), qs.end());
    // Entries are ordered by name, and equal names keep the order of the text. Both "&" and ";"
    // separate on input, but only "&" is printed.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "1"}, {"a", "3"}, {"b", "2"}};
    EXPECT_EQ(expected, entries);
    EXPECT_EQ("a=1&a=3&b=2", qs.toString());
    EXPECT_EQ("1", qs["a"]);
    // The lookup above kept the first "a" and removed the others, which is why the full list is
    // checked before it.
    EXPECT_EQ(1u, qs.count("a"));
    // Looking up a missing name inserts it with an empty value, as the next count shows.
    EXPECT_EQ("", qs["new"]);
    EXPECT_EQ(1u, qs.count("new"));
}

// Empty pieces between separators give no entry, and neither does a bare "=", but "=1" gives an
// empty name with a value. Only the first "=" divides, so "a=b=c" has the value "b=c".
TEST(QueryStringTest, EntryTable)
{
    struct Case
    {
        const char *text;
        std::vector<std::pair<std::string, std::string>> entries;
    } cases[] = {
        {"", {}},
        {"&&", {}},
        {";", {}},
        {"=", {}},
        {"=1", {{"", "1"}}},
        {"a", {{"a", ""}}},
        {"a=", {{"a", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a+b=c%2Bd", {{"a b", "c+d"}}},
        {"x=/?:@!$'()*,", {{"x", "/?:@!$'()*,"}}},
        {"b&a", {{"a", ""}, {"b", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        URI::QueryString qs(c.text);
        std::vector<std::pair<std::string, std::string>> entries(qs.begin(), qs.end());
        EXPECT_EQ(c.entries, entries);
    }
}

TEST(QueryStringTest, RejectsBadText)
{
    // Brackets, quotes, spaces, "#" and bytes past ASCII must arrive escaped, and an escape needs
    // two hex digits.
    const char *bad[] = {"a=#", "a b", "%4", "a=%zz", "a[b]", "\"", "a=\x80"};
    for (const char *text : bad) {
        try {
            URI::QueryString qs(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ("Invalid QueryString", e.what()) << text;
        }
    }
    // Assignment clears what was there first.
    URI::QueryString qs("x=1");
    qs = "y=2";
    EXPECT_EQ(0u, qs.count("x"));
}

TEST(QueryStringTest, RoundTripsAwkwardNamesAndValues)
{
    URI::QueryString qs;
    // These hold the separators, the plus and percent signs and non-ASCII bytes, each of which
    // would change the parse if printed raw: "a&b" must become "a%26b".
    const char *texts[] = {"a&b", "c=d", "e+f", "g;h", "sp ace", "%", "\xC3\xA9", "#", ""};
    for (const char *name : texts)
        for (const char *value : texts)
            if (*name)
                qs.insert(std::make_pair(std::string(name), std::string(value)));
    URI::QueryString back(qs.toString());
    // Empty names are left out above because an entry with both parts empty is lost on reading.
    // The 8 names with 9 values each make 72 entries, and values under one name must also return
    // in order.
    EXPECT_EQ(qs, back);
}
