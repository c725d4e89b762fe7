// The property-list reader on real upgrade documents and on hostile ones, and the application of
// "configvars" to registered variables.
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "sync/services/plist.h"

namespace {

// Holds either result of the reader, the top-level values or the entries under configvars. Most
// tests wrap a fragment with doc(), run parse() and compare the whole map, so an unexpected extra
// entry fails as surely as a missing one.
typedef std::map<std::string, std::string> Map;

// Registered at namespace scope, before the tests run, so applyConfigVars can find the variable by
// name while the tests read it through this pointer.
Ostrel::ConfigVar<int>::ptr g_intVar =
    Ostrel::Config::lookup("test.plist.interval", 5, "test variable");
Ostrel::ConfigVar<std::string>::ptr g_textVar =
    Ostrel::Config::lookup("test.plist.name", std::string("a"), "test");

// The usual start of a property list, with a DOCTYPE that names an external DTD; the reader has to
// get past it without needing the DTD. Tests of truncated input use it without doc().
const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// The body goes inside the top dict unescaped, so a case can put in broken markup as well as valid
// elements.
std::string doc(const std::string &body)
{
    return std::string(kHeader) + "<plist version=\"1.0\">\n<dict>\n" + body +
           "</dict>\n</plist>\n";
}

// Clears values but adds to vars, and lets the reader's std::invalid_argument through to the
// caller.
void parse(const std::string &xml, Map &values, Map &vars)
{
    Sync::PList::parseXML(xml, values, vars);
}

// The white space between elements, tabs and CRLF included, must not become a value, and &amp;amp;
// in the URL must join its two halves into one string.
TEST(PList, RealUpgradeDocument)
{
    std::string xml = doc(
        "  <key>latestVersion</key>\n  <string>4.2.0.117</string>\n"
        "  <key>requiredVersion</key>\n\t<string>3.9.0.0</string>\r\n"
        "  <key>downloadURL</key>\n  "
        "<string>https://dl.example.test/kivo/setup-4.2.0.117.exe?a=1&amp;b=2</string>\n"
        "  <key>sha1</key>\n  <string>3f786850e387550fdab836ed7e6dc881de23001b</string>\n"
        "  <key>mandatory</key>\n  <false/>\n"
        "  <key>configvars</key>\n  <dict>\n"
        "    <key>zosync.quiescetime</key>\n    <string>10</string>\n"
        "    <key>log.infomask</key>\n    <string>zosync:.*</string>\n"
        "  </dict>\n"
        // A run of white space alone between two references is dropped like any white-space run.
        "  <key>notes</key>\n  <string>Fixes &lt;many&gt; things &quot;quickly&quot; &apos;n&apos; "
        "well</string>\n");
    Map values, vars;
    parse(xml, values, vars);
    // mandatory is missing because a boolean gives no value: its key stays pending until the next
    // key replaces it. configvars is no entry either, since its contents go to vars, and notes
    // shows that values are collected again after that dict ends.
    EXPECT_EQ(values,
              (Map{{"latestVersion", "4.2.0.117"},
                   {"requiredVersion", "3.9.0.0"},
                   {"downloadURL", "https://dl.example.test/kivo/setup-4.2.0.117.exe?a=1&b=2"},
                   {"sha1", "3f786850e387550fdab836ed7e6dc881de23001b"},
                   {"notes", "Fixes <many> things \"quickly\"'n' well"}}));
    EXPECT_EQ(vars, (Map{{"zosync.quiescetime", "10"}, {"log.infomask", "zosync:.*"}}));
}

// Most of the cases turn on the pending key. A key waits for a string with text in it, so blank
// strings and booleans leave it waiting, while an integer uses it up and the string "late" is
// dropped. A nested dict has no level of its own: its entries land beside the outer ones, and
// inside configvars it ends the collecting, so x goes to vars and the later y to values.
TEST(PList, SmallCasesFromTheRules)
{
    struct Case
    {
        const char *name;
        std::string body;
        Map values;
        Map vars;
    } cases[] = {
        {"top and configvars",
         "<key>A</key><string>1</string><key>configvars</key><dict><key>zosync.quiescetime</key>"
         "<string>10</string></dict>",
         {{"A", "1"}},
         {{"zosync.quiescetime", "10"}}},
        {"amp joins words",
         "<key>k</key><string>salt&amp;pepper</string>",
         {{"k", "salt&pepper"}},
         {}},
        {"numeric reference dropped",
         "<key>k</key><string>a&#65;b&#x42;c</string>",
         {{"k", "abc"}},
         {}},
        {"white space only keeps key pending",
         "<key>k</key><string>  \n\t </string><string>v</string>",
         {{"k", "v"}},
         {}},
        {"inner white space kept",
         "<key>k</key><string> two  words </string>",
         {{"k", " two  words "}},
         {}},
        {"integer skipped", "<key>X</key><integer>7</integer><string>late</string>", {}, {}},
        {"real date data skipped",
         "<key>a</key><real>1.5</real><key>b</key><date>2020-01-01T00:00:00Z</date><key>c</"
         "key><data>AAEC</data>",
         {},
         {}},
        {"second string wins",
         "<key>k</key><string>1</string><key>k</key><string>2</string>",
         {{"k", "2"}},
         {}},
        {"boolean leaves key pending", "<key>k</key><true/><string>x</string>", {{"k", "x"}}, {}},
        {"array skipped",
         "<key>list</key><array><string>a</string></array><key>k</key><string>v</string>",
         {{"k", "v"}},
         {}},
        {"nested dict flattens",
         "<key>outer</key><dict><key>in</key><string>1</string></dict><key>after</key><string>2</"
         "string>",
         {{"in", "1"}, {"after", "2"}},
         {}},
        {"nested dict ends configvars",
         "<key>configvars</key><dict><key>x</key><string>1</string><key>sub</key><dict></dict>"
         "<key>y</key><string>2</string></dict>",
         {{"y", "2"}},
         {{"x", "1"}}},
        {"string without key",
         "<string>orphan</string><key>k</key><string>v</string>",
         {{"k", "v"}},
         {}},
        {"cdata-free attributes ignored",
         "<key a=\"1\">k</key><string b='2'>v</string>",
         {{"k", "v"}},
         {}},
    };
    for (const Case &c : cases) {
        // The stale entry appears in no expected map, so each case also proves that parsing starts
        // by clearing values.
        Map values{{"stale", "x"}}, vars;
        parse(doc(c.body), values, vars);
        EXPECT_EQ(values, c.values) << c.name;
        EXPECT_EQ(vars, c.vars) << c.name;
    }
}

TEST(PList, WarningsNameTheKeyAndType)
{
    // The capture has to exist before parse() runs, as the warnings are written during parsing.
    ostreltest::LogCapture log("zosync:util");
    Map values, vars;
    parse(doc("<key>X</key><integer>3</integer><key>L</key><array/><key>D</key><dict></dict>"),
          values, vars);
    // The warning carries both the key and the element name, which is all a reader of the log has
    // to find the ignored setting.
    EXPECT_TRUE(log.contains("Ignoring plist key X because of unsupported type integer"));
    EXPECT_TRUE(log.contains("Nested dict type not supported by plist parser"));
}

// Unlike values, the configvars map is the caller's to fill beforehand: entries from the document
// join those already there.
TEST(PList, ConfigVarsMapIsNotCleared)
{
    Map values, vars{{"kept", "1"}};
    parse(doc("<key>configvars</key><dict><key>new</key><string>2</string></dict>"), values, vars);
    EXPECT_EQ(vars, (Map{{"kept", "1"}, {"new", "2"}}));
}

// Malformed markup must end in one exception with a fixed text, while input that merely stops
// early or pairs its tags wrongly is read as far as it goes.
TEST(PList, HostileDocumentsAreRefusedOrReadSafely)
{
    struct Case
    {
        const char *name;
        std::string xml;
        // True means that parse() must throw; false means that it must return, whatever it has
        // collected.
        bool invalid;
    } cases[] = {
        // The tokenizer does not pair names: the value is simply not taken.
        {"mismatched end tag", doc("<key>k</key><string>v</strin>"), false},
        {"garbage", std::string("\x00\xff\xfe<<<>>>", 9), true},
        {"unquoted attribute", "<plist version=1.0><dict/></plist>", true},
        {"two roots", "<a/><b/>", true},
        {"truncated stays quiet",
         std::string(kHeader) + "<plist><dict><key>k</key><string>v</string><key>x", false},
        {"bare ampersand", doc("<key>k</key><string>a & b</string>"), true},
        {"lt in text", doc("<key>k</key><string>a < b</string>"), true},
    };
    for (const Case &c : cases) {
        Map values, vars;
        if (c.invalid) {
            // Caught by hand because the message is checked along with the type. ADD_FAILURE does
            // not throw, so the remaining cases still run.
            try {
                parse(c.xml, values, vars);
                ADD_FAILURE() << c.name << ": accepted";
            } catch (const std::invalid_argument &e) {
                EXPECT_STREQ(e.what(), "Invalid XML!") << c.name;
            }
        } else {
            EXPECT_NO_THROW(parse(c.xml, values, vars)) << c.name;
        }
    }
    Map values, vars;
    parse(doc("<key>k</key><string>v</strin>"), values, vars);
    EXPECT_TRUE(values.empty());
    // What a truncated document completed stays in the map.
    parse(std::string(kHeader) + "<plist><dict><key>k</key><string>v</string><key>x", values, vars);
    // The pair k and v was complete before the cut; the unfinished key x leaves no trace.
    EXPECT_EQ(values, (Map{{"k", "v"}}));
}

// An unknown reference adds no text, so x and y on either side of it meet as "xy".
TEST(PList, EntityDeclarationsAreNeverExpanded)
{
    // A document that declares its own entities (the exponential-expansion trick) gets nothing
    // from them: only the five predefined references have a text.
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
                      "\"&lol;&lol;&lol;&lol;\">]>\n"
                      "<plist><dict><key>k</key><string>x&lol2;y</string></dict></plist>";
    Map values, vars;
    // Both outcomes pass, the document read without the entity or refused as invalid; any expanded
    // text would fail the comparison.
    try {
        parse(xml, values, vars);
        EXPECT_EQ(values, (Map{{"k", "xy"}}));
    } catch (const std::invalid_argument &) {
        // Refusing the internal subset is as good.
    }
}

// A reader that called itself for every dict could run out of stack at 20000 levels. The key
// placed after the closing tags also checks that the nesting has been counted back to the top
// level.
TEST(PList, DeepNestingAndLargeValues)
{
    std::string deep;
    for (int i = 0; i < 20000; ++i)
        deep += "<dict>";
    for (int i = 0; i < 20000; ++i)
        deep += "</dict>";
    Map values, vars;
    EXPECT_NO_THROW(parse(doc(deep + "<key>k</key><string>v</string>"), values, vars));
    EXPECT_EQ(values["k"], "v");

    // 4 << 20 is 4194304 bytes in a single string. Comparing the sizes keeps a failure message
    // short.
    std::string big(4 << 20, 'x');
    parse(doc("<key>big</key><string>" + big + "</string>"), values, vars);
    EXPECT_EQ(values["big"].size(), big.size());
}

// The function takes one whole reference, from the ampersand to the semicolon. The five predefined
// names give their character; a numeric reference, a name in the wrong case or a missing semicolon
// gives an empty string, which is why such references vanish from parsed text.
TEST(PList, DecodeEntities)
{
    EXPECT_EQ(decodeXMLEntities("&lt;"), "<");
    EXPECT_EQ(decodeXMLEntities("&gt;"), ">");
    EXPECT_EQ(decodeXMLEntities("&amp;"), "&");
    EXPECT_EQ(decodeXMLEntities("&apos;"), "'");
    EXPECT_EQ(decodeXMLEntities("&quot;"), "\"");
    EXPECT_EQ(decodeXMLEntities("&#38;"), "");
    EXPECT_EQ(decodeXMLEntities("&AMP;"), "");
    EXPECT_EQ(decodeXMLEntities("&amp"), "");
}

// Each entry is handled by itself: a name nobody registered or a value that does not convert is
// logged and skipped, and the other entries still take effect.
TEST(PListApply, SetsRegisteredAndSkipsTheRest)
{
    // The overrides fix both variables at known values for this test, because the registered
    // variables are shared by all tests in the program.
    Ostrel::ScopedConfigVarOverride keepInt("test.plist.interval", "5");
    Ostrel::ScopedConfigVarOverride keepName("test.plist.name", "a");
    ostreltest::LogCapture log("zosync:util");
    Sync::PList::applyConfigVars(
        {{"test.plist.interval", "10"}, {"test.plist.name", "b c"}, {"no.such.variable", "1"}});
    EXPECT_EQ(g_intVar->value(), 10);
    EXPECT_EQ(g_textVar->value(), "b c");
    EXPECT_TRUE(log.contains("Ignoring unregistered config varno.such.variable"));
    EXPECT_TRUE(log.contains("Updated config var test.plist.interval new value: 10"));

    // Without the clear, lines from the first call could satisfy the checks on the second.
    log.clear();
    Sync::PList::applyConfigVars({{"test.plist.interval", "ten"}, {"test.plist.name", "d"}});
    // "ten" is no integer, so the variable keeps the 10 from the first call and does not fall back
    // to its default of 5.
    EXPECT_EQ(g_intVar->value(), 10);
    EXPECT_EQ(g_textVar->value(), "d");
    EXPECT_TRUE(log.contains("Failed to set new value on config var test.plist.interval"));
}

// A listener can interfere at two points: beforeChange returns false to stop a change, and
// onValueChange may throw. Neither may reach the caller of applyConfigVars.
TEST(PListApply, VetoedValueAndThrowingListener)
{
    Ostrel::ScopedConfigVarOverride keepInt("test.plist.interval", "5");
    Ostrel::ScopedConfigVarOverride keepName("test.plist.name", "a");
    // Declared after the overrides and so destroyed before them: whatever the overrides do at the
    // end of the test runs with no veto and no throwing listener attached.
    boost::signals2::scoped_connection veto =
        g_intVar->beforeChange.connect([](const int &v) { return v < 100; });
    boost::signals2::scoped_connection thrower = g_textVar->onValueChange.connect(
        [](const std::string &) { throw std::runtime_error("listener broke"); });
    ostreltest::LogCapture log("zosync:util");
    EXPECT_NO_THROW(
        Sync::PList::applyConfigVars({{"test.plist.interval", "500"}, {"test.plist.name", "z"}}));
    // 500 fails the test v < 100, so the old value stays, and the log line is the same as for a
    // value that does not convert.
    EXPECT_EQ(g_intVar->value(), 5);
    EXPECT_TRUE(log.contains("Failed to set new value on config var test.plist.interval"));
    EXPECT_TRUE(log.contains("Unexpected exception applying config vars - "));
}

// The upgrade document comes from the service: it cannot set key material or other settings
// that only this machine may set, and no log line shows a secret it sets.
TEST(PListApply, LocalSettingsAreRefusedAndSecretsNeverLogged)
{
    // The two flags act separately. LOCAL makes applyConfigVars refuse the value, while SECRET
    // just hides it in the log, so token below, which has SECRET alone, can still be set.
    static Ostrel::ConfigVar<std::string>::ptr localKey =
        Ostrel::Config::lookup("test.plist.localkey", std::string("built-in"), "test",
                               Ostrel::ConfigVarBase::SECRET | Ostrel::ConfigVarBase::LOCAL);
    static Ostrel::ConfigVar<std::string>::ptr token = Ostrel::Config::lookup(
        "test.plist.token", std::string("none"), "test", Ostrel::ConfigVarBase::SECRET);
    Ostrel::ScopedConfigVarOverride keepKey("test.plist.localkey", "built-in");
    Ostrel::ScopedConfigVarOverride keepToken("test.plist.token", "none");
    Ostrel::ScopedConfigVarOverride keepName("test.plist.name", "a");
    // Two captures are needed because the refusal is logged under ostrel:config and the updates
    // under zosync:util.
    ostreltest::LogCapture util("zosync:util");
    ostreltest::LogCapture config("ostrel:config");
    Sync::PList::applyConfigVars({{"test.plist.localkey", "forged key"},
                                  {"test.plist.token", "t0ken"},
                                  {"test.plist.name", "b"}});
    EXPECT_EQ(localKey->value(), "built-in");
    EXPECT_EQ(token->value(), "t0ken");
    EXPECT_EQ(g_textVar->value(), "b");
    EXPECT_TRUE(config.contains("refused configuration value test.plist.localkey from the "
                                "upgrade document: only local settings may set it"));
    EXPECT_FALSE(util.contains("Updated config var test.plist.localkey"));
    // The update is still reported for a secret, with a fixed word in place of its value.
    EXPECT_TRUE(util.contains("Updated config var test.plist.token new value: (secret)"));
    EXPECT_TRUE(util.contains("Updated config var test.plist.name new value: b"));
    // Both values are looked for in both logs, the refused one as well, since a refusal message
    // could quote what it turned down.
    for (const char *secret : {"forged key", "t0ken"}) {
        EXPECT_FALSE(util.contains(secret)) << secret;
        EXPECT_FALSE(config.contains(secret)) << secret;
    }
}

}  // namespace
