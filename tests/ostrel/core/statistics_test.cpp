#include "ostrel/statistics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

using namespace Ostrel;

namespace {
std::string text(const Statistic &s)
{
    std::ostringstream os;
    s.write(os);
    return os.str();
}
}  // namespace

TEST(StatisticsTest, InitialValuesAndUpdates)
{
    MinStatistic<unsigned int> min;
    EXPECT_EQ("4294967295", text(min));
    min.update(7);
    min.update(3);
    min.update(5);
    EXPECT_EQ("3", text(min));
    min.reset();
    EXPECT_EQ("4294967295", text(min));

    MaxStatistic<unsigned long long> max;
    EXPECT_EQ("0", text(max));
    max.update(0xfffffffffULL);
    max.update(3);
    EXPECT_EQ("68719476735", text(max));

    AverageStatistic<unsigned int> average;
    EXPECT_EQ("0", text(average));
    average.sample(1);
    average.sample(2);
    EXPECT_EQ("1", text(average));
}

TEST(StatisticsTest, DumpWritesNamesUnitsAndChildren)
{
    AverageMinMaxStatistic<unsigned int> *timing = registerStatistic(
        "test.dump.timing", AverageMinMaxStatistic<unsigned int>("us"), "a timing");
    CountStatistic<unsigned long long> *count =
        registerStatistic("test.dump.count", CountStatistic<unsigned long long>());
    timing->sample(10);
    timing->sample(20);
    count->add(3);
    std::ostringstream os;
    dumpStatistics(os);
    std::string dump = os.str();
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

TEST(StatisticsTest, SecondRegistrationKeepsTheFirst)
{
    CountStatistic<unsigned int> *first =
        registerStatistic("test.twice", CountStatistic<unsigned int>());
    first->add(5);
    CountStatistic<unsigned int> *second =
        registerStatistic("test.twice", CountStatistic<unsigned int>());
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
    EXPECT_EQ(1u, s.count.get());
    {
        ScopedTimeSample sample(s);
    }
    EXPECT_EQ(2u, s.count.get());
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
    EXPECT_EQ(40000u, s.count.get());
    EXPECT_EQ(1u, s.min.get());
    EXPECT_EQ(10003u, s.max.get());
    EXPECT_EQ(4u * 50005000u + 10000u * 6u, s.sum.get());
}
