/*
 * Checks the figures that statistics keep, the text they produce and the registry that stores them
 * by name. Samples go into single figures or into a combined average, minimum, maximum, count and
 * sum, and the tests compare either the raw value or the dump with its type names, units and child
 * lines. The registry is shared by the whole process, so tests that register use names of their
 * own and search the full dump for their lines. Timed samples and concurrent updates come last.
 */
#include "ostrel/statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

using namespace Ostrel;

namespace {
// Gives the bare value: write() adds neither units nor a type name, and an empty figure shows its
// initial value instead of "none".
std::string text(const Statistic &s)
{
    std::ostringstream os;
    s.write(os);
    return os.str();
}

// Gives one statistic as the registry's dump shows it, without a registered name in front: type,
// value with units, then the indented children.
std::string dumped(const Statistic &s)
{
    std::ostringstream os;
    dumpStatistic(os, s, 0);
    return os.str();
}
}  // namespace

TEST(StatisticsTest, InitialValuesAndUpdates)
{
    MinStatistic<unsigned int> min;
    // An empty minimum starts at the largest 32-bit value, 2^32 - 1, so that any first sample
    // replaces it.
    EXPECT_EQ("4294967295", text(min));
    min.update(7);
    min.update(3);
    min.update(5);
    EXPECT_EQ("3", text(min));
    min.reset();
    EXPECT_EQ("4294967295", text(min));

    MaxStatistic<unsigned long long> max;
    EXPECT_EQ("0", text(max));
    // This value needs 36 bits, so the expected text also shows that the wide type is not cut to
    // 32.
    max.update(0xfffffffffULL);
    max.update(3);
    EXPECT_EQ("68719476735", text(max));

    AverageStatistic<unsigned int> average;
    EXPECT_EQ("0", text(average));
    average.sample(1);
    average.sample(2);
    // The division is on integers: (1 + 2) / 2 gives 1. With no samples the average above reads 0
    // and does not divide by zero.
    EXPECT_EQ("1", text(average));
}

TEST(StatisticsTest, DumpWritesNamesUnitsAndChildren)
{
    AverageMinMaxStatistic<unsigned int> *timing = registerStatistic(
        "test.dump.timing", AverageMinMaxStatistic<unsigned int>("us"), "a timing");
    CountStatistic<unsigned long long> *count =
        registerStatistic("test.dump.count", CountStatistic<unsigned long long>());
    // The samples 10 and 20 give the sum 30 and count 2, hence the average 15 in the parent line.
    timing->sample(10);
    timing->sample(20);
    count->add(3);
    std::ostringstream os;
    dumpStatistics(os);
    std::string dump = os.str();
    // Registered without a description or units, so the name is followed directly by the colon and
    // the value by the line end.
    EXPECT_NE(std::string::npos,
              dump.find("test.dump.count: Ostrel::CountStatistic<unsigned long long>: 3\n"))
        << dump;
    EXPECT_NE(
        std::string::npos,
        dump.find(
            "test.dump.timing (a timing): Ostrel::AverageMinMaxStatistic<unsigned int>: 15 us\n"
            "    Ostrel::MinStatistic<unsigned int>: 10 us\n"
            "    Ostrel::MaxStatistic<unsigned int>: 20 us\n"
            "    Ostrel::CountStatistic<unsigned int>: 2\n"
            "    Ostrel::SumStatistic<unsigned int>: 30 us\n"))
        << dump;
    // Names come in ascending order.
    EXPECT_LT(dump.find("test.dump.count"), dump.find("test.dump.timing"));
}

// A minimum, a maximum or an average of no samples is no figure: it reads "none" (without units)
// rather than the initial value (all bits set for a minimum), while a count or sum of nothing is
// 0; one sample, even of 0, is a figure.
TEST(StatisticsTest, EmptyFiguresReadAsNone)
{
    // The empty case must stay first, because the reset check in the loop uses its lines as the
    // expected result for every case. In the last case 20 + 10 + 33 = 63, and 63 / 3 = 21.
    const struct
    {
        const char *name;
        std::vector<unsigned int> samples;
        const char *lines;
    } cases[] = {
        {"empty",
         {},
         "Ostrel::AverageMinMaxStatistic<unsigned int>: none\n"
         "    Ostrel::MinStatistic<unsigned int>: none\n"
         "    Ostrel::MaxStatistic<unsigned int>: none\n"
         "    Ostrel::CountStatistic<unsigned int>: 0\n"
         "    Ostrel::SumStatistic<unsigned int>: 0 us\n"},
        {"one sample",
         {7},
         "Ostrel::AverageMinMaxStatistic<unsigned int>: 7 us\n"
         "    Ostrel::MinStatistic<unsigned int>: 7 us\n"
         "    Ostrel::MaxStatistic<unsigned int>: 7 us\n"
         "    Ostrel::CountStatistic<unsigned int>: 1\n"
         "    Ostrel::SumStatistic<unsigned int>: 7 us\n"},
        {"one sample of 0",
         {0},
         "Ostrel::AverageMinMaxStatistic<unsigned int>: 0 us\n"
         "    Ostrel::MinStatistic<unsigned int>: 0 us\n"
         "    Ostrel::MaxStatistic<unsigned int>: 0 us\n"
         "    Ostrel::CountStatistic<unsigned int>: 1\n"
         "    Ostrel::SumStatistic<unsigned int>: 0 us\n"},
        {"several",
         {20, 10, 33},
         "Ostrel::AverageMinMaxStatistic<unsigned int>: 21 us\n"
         "    Ostrel::MinStatistic<unsigned int>: 10 us\n"
         "    Ostrel::MaxStatistic<unsigned int>: 33 us\n"
         "    Ostrel::CountStatistic<unsigned int>: 3\n"
         "    Ostrel::SumStatistic<unsigned int>: 63 us\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AverageMinMaxStatistic<unsigned int> timing("us");
        for (unsigned int v : c.samples)
            timing.sample(v);
        EXPECT_EQ(c.lines, dumped(timing));
        // Copied into the registry as registration copies, and emptied again by a reset.
        EXPECT_EQ(c.lines, dumped(AverageMinMaxStatistic<unsigned int>(timing)));
        timing.reset();
        EXPECT_EQ(std::string(cases[0].lines), dumped(timing));
    }

    // The wide kind, whose empty minimum read 18446744073709551615; and the figures alone.
    AverageMinMaxStatistic<std::uint64_t> wide("us");
    const std::string wideEmpty = dumped(wide);
    EXPECT_EQ(std::string::npos, wideEmpty.find("18446744073709551615")) << wideEmpty;
    // The pattern goes past the line end to the next line's indent, so units after "none" would
    // make it fail.
    EXPECT_NE(std::string::npos, wideEmpty.find("Statistic<unsigned long>: none\n    ")) << wideEmpty;
    // One below the largest 64-bit value: a real sample right next to the initial minimum must
    // still be shown as a figure.
    wide.sample(18446744073709551614ull);
    EXPECT_NE(std::string::npos, dumped(wide).find("MinStatistic<unsigned long>: "
                                                   "18446744073709551614 us\n"));

    // The figures alone: none until their first sample (a maximum's first may be 0), a figure
    // in a copy as in the original, and none again after a reset.
    MinStatistic<unsigned int> min("us");
    MaxStatistic<unsigned int> max("us");
    AverageStatistic<unsigned int> average("bytes");
    // The table reaches the three objects by reference, so they must outlive it. Sampling and
    // copying are stored as functions because the figures use different calls, update() or
    // sample(), and a copy needs the concrete type.
    const struct
    {
        const char *name;
        Statistic &statistic;
        std::function<void()> sample;
        std::function<std::string()> copyDumped;
        const char *empty;
        const char *sampled;
    } alone[] = {
        {"minimum", min, [&] { min.update(4); },
         [&] { return dumped(MinStatistic<unsigned int>(min)); },
         "Ostrel::MinStatistic<unsigned int>: none\n", "Ostrel::MinStatistic<unsigned int>: 4 us\n"},
        {"maximum", max, [&] { max.update(0); },
         [&] { return dumped(MaxStatistic<unsigned int>(max)); },
         "Ostrel::MaxStatistic<unsigned int>: none\n", "Ostrel::MaxStatistic<unsigned int>: 0 us\n"},
        {"average", average, [&] { average.sample(4); },
         [&] { return dumped(AverageStatistic<unsigned int>(average)); },
         "Ostrel::AverageStatistic<unsigned int>: none\n"
         "    Ostrel::CountStatistic<unsigned int>: 0\n"
         "    Ostrel::SumStatistic<unsigned int>: 0 bytes\n",
         "Ostrel::AverageStatistic<unsigned int>: 4 bytes\n"
         "    Ostrel::CountStatistic<unsigned int>: 1\n"
         "    Ostrel::SumStatistic<unsigned int>: 4 bytes\n"},
    };
    for (const auto &a : alone) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.empty, dumped(a.statistic));
        a.sample();
        EXPECT_EQ(a.sampled, dumped(a.statistic));
        // Taken after sampling and before the reset, so the copy starts from a figure that holds a
        // value.
        EXPECT_EQ(a.sampled, a.copyDumped());
        a.statistic.reset();
        EXPECT_EQ(a.empty, dumped(a.statistic));
    }
    // The value written stays the raw one.
    EXPECT_EQ("4294967295", text(MinStatistic<unsigned int>()));

    // The registry's line of a statistic nothing sampled yet.
    registerStatistic("test.empty.timing", AverageMinMaxStatistic<unsigned int>("us"));
    std::ostringstream all;
    dumpStatistics(all);
    EXPECT_NE(std::string::npos,
              all.str().find("test.empty.timing: Ostrel::AverageMinMaxStatistic<unsigned int>: "
                             "none\n    Ostrel::MinStatistic<unsigned int>: none\n"))
        << all.str();
}

TEST(StatisticsTest, SecondRegistrationKeepsTheFirst)
{
    // The returned pointer leads to the registry's own object, so what is added through it appears
    // in later dumps.
    CountStatistic<unsigned int> *first =
        registerStatistic("test.twice", CountStatistic<unsigned int>());
    first->add(5);
    CountStatistic<unsigned int> *second =
        registerStatistic("test.twice", CountStatistic<unsigned int>());
    // The second call returns the stored object and drops its own fresh counter; the total below
    // is therefore 5 + 1 = 6 through either pointer.
    EXPECT_EQ(first, second);
    // The first registrant's pointer is still alive and still the one the dump shows.
    first->add(1);
    EXPECT_EQ(6u, second->get());
}

TEST(StatisticsTest, RegistrationCopiesTheInitialValue)
{
    MaxStatistic<unsigned int> initial;
    initial.update(42);
    MaxStatistic<unsigned int> *stored = registerStatistic("test.copied", initial);
    // The registry holds a copy, so the local object may go out of scope while the stored one
    // keeps its 42.
    EXPECT_NE(&initial, stored);
    EXPECT_EQ(42u, stored->get());
}

TEST(StatisticsTest, ScopedTimeSampleRecordsOnce)
{
    AverageMinMaxStatistic<unsigned int> s("us");
    {
        ScopedTimeSample sample(s);
        sample.finish();
        sample.finish();
    }
    // Two finish() calls and the destructor together make one sample, not three.
    EXPECT_EQ(1u, s.count.get());
    {
        ScopedTimeSample sample(s);
    }
    // Without a finish() call the destructor records the sample, which brings the count from 1 to
    // 2.
    EXPECT_EQ(2u, s.count.get());
    // Elapsed times vary from run to run, so only their order can be checked.
    EXPECT_LE(s.min.get(), s.max.get());
}

TEST(StatisticsTest, ConcurrentUpdatesAreNotLost)
{
    AverageMinMaxStatistic<unsigned int> s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s, t] {
            for (unsigned int i = 1; i <= 10000; ++i)
                s.sample(i + t);
        });
    for (auto &t : threads)
        t.join();
    // The joins above come first, so all 4 * 10000 samples are in before any figure is read.
    EXPECT_EQ(40000u, s.count.get());
    // The smallest sample is i = 1 in thread 0; the largest is 10000 + 3 in thread 3.
    EXPECT_EQ(1u, s.min.get());
    EXPECT_EQ(10003u, s.max.get());
    // Each thread adds 1 + ... + 10000 = 50005000, plus its own number 10000 times, and 0 + 1 + 2
    // + 3 = 6. The total, 200080000, fits in 32 bits, so a lost update could not be confused with
    // a wrapped sum.
    EXPECT_EQ(4u * 50005000u + 10000u * 6u, s.sum.get());
}
