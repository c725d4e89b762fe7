/*
 * Checks the rules that configuration variables follow whatever their source: which names may be
 * registered, which text is accepted, when handlers run, and how values behave under overrides and
 * threads. Text passes through a strict conversion and then takes the same path as setValue:
 * compare with the old value, ask the validators, store, signal. Variables stay registered for the
 * life of the process, so the tests use names of their own and avoid meeting each other's state.
 */
#include "ostrel/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace Ostrel;

TEST(ConfigTest, NamesFollowThePattern)
{
    const char *valid[] = {"a1.b2.c3", "x", "log.file", "zosync.quiescetime", "a.1"};
    for (const char *name : valid) {
        EXPECT_TRUE(Config::isValidName(name)) << name;
    }
    // These cover upper case, underscores, hyphens, a leading digit, and empty parts at the start,
    // in the middle and at the end.
    const char *invalid[] = {"Log.file", "log_file", "log..file", ".log",    "log.",
                             "",         "1a",       "log-file",  "log.File"};
    for (const char *name : invalid) {
        EXPECT_FALSE(Config::isValidName(name)) << name;
        // The form of lookup that registers must refuse such a name by throwing, with the name
        // itself as the message and a backtrace attached.
        try {
            Config::lookup<int>(name, 0, "bad");
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(name, e.what());
            EXPECT_NE(nullptr, boost::get_error_info<errinfo_backtrace>(e));
        }
        // The form that only searches does not throw for a malformed name; it finds nothing and
        // returns null. The empty name is left out of this check.
        if (*name) {
            EXPECT_FALSE(Config::lookup(name));
        }
    }
}

TEST(ConfigTest, RegisteredVariablesAreFoundByName)
{
    ConfigVar<int>::ptr var = Config::lookup<int>("test.lookup.found", 3, "found");
    EXPECT_EQ(var, Config::lookup("test.lookup.found"));
    EXPECT_FALSE(Config::lookup("test.lookup.never"));
    // A second registration of a taken name is not registered; the first stays.
    ConfigVar<int>::ptr again = Config::lookup<int>("test.lookup.found", 9, "again");
    // The caller still gets a variable of its own, but one that a search by name does not reach.
    // The registered one keeps its value 3.
    EXPECT_NE(var, again);
    EXPECT_EQ(var, Config::lookup("test.lookup.found"));
    EXPECT_EQ("3", Config::lookup("test.lookup.found")->toString());
}

TEST(ConfigTest, TextConversionIsStrict)
{
    // "after" is the value as text once the attempt is over. The rows depend on their order: a
    // refused text must leave behind what the last accepted row set.
    struct Case
    {
        const char *text;
        bool accepted;
        const char *after;
    };
    ConfigVar<bool>::ptr b = Config::lookup<bool>("test.strict.bool", false, "");
    const Case boolCases[] = {{"1", true, "1"},   {"0", true, "0"},   {"true", false, "0"},
                              {" 1", false, "0"}, {"2", false, "0"},  {"1 ", false, "0"},
                              {"", false, "0"},   {"yes", false, "0"}};
    for (const Case &c : boolCases) {
        EXPECT_EQ(c.accepted, b->fromString(c.text)) << c.text;
        EXPECT_EQ(c.after, b->toString()) << c.text;
    }

    ConfigVar<unsigned long long>::ptr u =
        Config::lookup<unsigned long long>("test.strict.u64", 1, "");
    // 18446744073709551616 is 2^64, one more than fits, and must be refused rather than wrapped to
    // 0. "-1" must likewise not turn into the largest value, which the last row sets properly.
    const Case u64Cases[] = {{"65536", true, "65536"},
                             {"64k", false, "65536"},
                             {"0x10000", false, "65536"},
                             {"65536 ", false, "65536"},
                             {"-1", false, "65536"},
                             {"18446744073709551616", false, "65536"},
                             {"18446744073709551615", true, "18446744073709551615"}};
    for (const Case &c : u64Cases) {
        EXPECT_EQ(c.accepted, u->fromString(c.text)) << c.text;
        EXPECT_EQ(c.after, u->toString()) << c.text;
    }

    ConfigVar<int>::ptr i = Config::lookup<int>("test.strict.int", 0, "");
    EXPECT_TRUE(i->fromString("-42"));
    EXPECT_EQ(-42, i->value());
    // One more than the largest 32-bit int, so it is refused and -42 stays.
    EXPECT_FALSE(i->fromString("2147483648"));
    EXPECT_FALSE(i->fromString("1.5"));
    EXPECT_EQ(-42, i->value());

    ConfigVar<float>::ptr f = Config::lookup<float>("test.strict.float", 0.0f, "");
    EXPECT_TRUE(f->fromString("0.1"));
    // Nine significant digits are enough to tell any two floats apart, so the text reads back as
    // the same number. 0.1 has no exact binary form, hence the 1 at the end.
    EXPECT_EQ("0.100000001", f->toString());
    EXPECT_FALSE(f->fromString("0.1s"));

    ConfigVar<std::string>::ptr s = Config::lookup<std::string>("test.strict.string", "x", "");
    // Strings take text as it is: empty is a value, and surrounding blanks are not trimmed.
    EXPECT_TRUE(s->fromString(""));
    EXPECT_EQ("", s->value());
    EXPECT_TRUE(s->fromString(" spaced value "));
    EXPECT_EQ(" spaced value ", s->toString());
}

TEST(ConfigTest, ValidatorsAndChangeSignals)
{
    ConfigVar<int>::ptr var = Config::lookup<int>("test.signals.var", 1, "");
    std::vector<std::string> calls;
    // Validators run in the order they were connected, and the first refusal ends the round. For
    // 13 the second one is therefore not called, and no change handler runs.
    var->beforeChange.connect([&](const int &v) {
        calls.push_back("veto1:" + std::to_string(v));
        return v != 13;
    });
    var->beforeChange.connect([&](const int &v) {
        calls.push_back("veto2:" + std::to_string(v));
        return true;
    });
    var->onValueChange.connect([&](const int &v) {
        // Records the argument beside the variable's current value; "typed:7/7" shows that the new
        // value is already stored when handlers run.
        calls.push_back("typed:" + std::to_string(v) + "/" + std::to_string(var->value()));
    });
    var->onChange.connect([&] { calls.push_back("untyped"); });

    // Setting the value it already has counts as success, which is why true here does not mean
    // that anything changed.
    EXPECT_TRUE(var->setValue(1));
    EXPECT_TRUE(calls.empty());  // same value: no signal at all

    EXPECT_FALSE(var->setValue(13));
    EXPECT_EQ(1, var->value());
    EXPECT_EQ(std::vector<std::string>{"veto1:13"}, calls);

    calls.clear();
    EXPECT_TRUE(var->fromString("7"));
    EXPECT_EQ((std::vector<std::string>{"veto1:7", "veto2:7", "typed:7/7", "untyped"}), calls);

    calls.clear();
    // The text fails in the conversion, before the validators are asked. The next line converts
    // well but equals the current 7, so it sends no signal either.
    EXPECT_FALSE(var->fromString("seven"));
    EXPECT_TRUE(var->fromString("7"));
    EXPECT_TRUE(calls.empty());
}

TEST(ConfigTest, NaNAlwaysCountsAsAChange)
{
    ConfigVar<float>::ptr var = Config::lookup<float>("test.nan", 0.0f, "");
    int changes = 0;
    var->onChange.connect([&] { ++changes; });
    // NaN compares unequal even to itself, so the test for "same value" never holds and the second
    // call signals again.
    EXPECT_TRUE(var->setValue(std::nanf("")));
    EXPECT_TRUE(var->setValue(std::nanf("")));
    EXPECT_EQ(2, changes);
}

TEST(ConfigTest, VisitGoesInByteOrder)
{
    Config::lookup<bool>("test.visit.debug", false, "");
    Config::lookup<std::string>("test.visit.debugmask", "", "");
    Config::lookup<std::string>("test.visit.errormask", "", "");
    std::vector<std::string> seen;
    Config::visit([&](ConfigVarBase::ptr var) {
        // The visit also reaches variables registered elsewhere in the program, so only names with
        // this prefix are kept; 11 is the length of "test.visit.".
        if (var->name().compare(0, 11, "test.visit.") == 0)
            seen.push_back(var->name());
    });
    // A name sorts before a longer one that begins with it, so "debug" precedes "debugmask".
    EXPECT_EQ((std::vector<std::string>{"test.visit.debug", "test.visit.debugmask",
                                        "test.visit.errormask"}),
              seen);
}

TEST(ConfigTest, ScopedOverrideRestoresEvenOnException)
{
    ConfigVar<unsigned int>::ptr var = Config::lookup<unsigned int>("test.override", 5, "");
    {
        ScopedConfigVarOverride o("test.override", "9");
        EXPECT_EQ(9u, var->value());
    }
    EXPECT_EQ(5u, var->value());
    try {
        ScopedConfigVarOverride o("test.override", "11");
        EXPECT_EQ(11u, var->value());
        throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(5u, var->value());
    {
        // An override that cannot be applied restores nothing, so a later change survives it.
        ScopedConfigVarOverride o("test.override", "not a number");
        var->setValue(6);
    }
    EXPECT_EQ(6u, var->value());
}

TEST(ConfigTest, StringsNeverTearUnderConcurrentWrites)
{
    // The two values differ in both length and letter, so a mixture of old and new shows up as a
    // wrong size or a foreign letter.
    ConfigVar<std::string>::ptr var =
        Config::lookup<std::string>("test.tearing", std::string(1000, 'a'), "");
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, reads{0};
    std::thread writer([&] {
        // On a loaded machine the reader may not have run yet: the writes must overlap its reads.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (reads == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // Even rounds write 1000 times "a" and odd ones 3000 times "b", so from the second round
        // on each write is a real change.
        for (int i = 0; i < 20000; ++i)
            var->setValue(std::string(i % 2 ? 3000 : 1000, i % 2 ? 'b' : 'a'));
        stop = true;
    });
    std::thread reader([&] {
        // Testing the flag at the end guarantees at least one read, even if the writer has already
        // finished.
        do {
            std::string v = var->value();
            ++reads;
            bool whole = (v.size() == 1000 && v.find_first_not_of('a') == std::string::npos) ||
                         (v.size() == 3000 && v.find_first_not_of('b') == std::string::npos);
            if (!whole)
                ++torn;
        } while (!stop);
    });
    writer.join();
    reader.join();
    // Both threads have been joined, so the counters are final. The check on reads guards against
    // passing without having looked at a value.
    EXPECT_EQ(0, torn.load());
    EXPECT_GT(reads.load(), 0);
}
