// The bandwidth limit's scale: positions to rates and back, the bounds, the label.
#include <gtest/gtest.h>

#include "app/core/bandwidth.h"
#include "app/core/resource_library.h"
#include "ostrel/config.h"
#include "ostrel/string.h"

namespace {

// Checks the conversion between slider positions and bandwidth rates in both directions, with the
// usual bounds and with changed ones, and the text shown for a rate. The expected rates follow min
// + (max - min) * p * p / 361, cut to a whole number: position 9 gives 5000 + 4995000 * 81 / 361 =
// 1125761. Position 20 lies off that curve and stands for rate 0. The bounds are process-wide
// settings, so the test that changes them puts them back at its end.
TEST(Bandwidth, PositionsToRates)
{
    struct Case
    {
        int position;
        std::uint32_t rate;
    } cases[] = {{1, 18836}, {9, 1125761}, {10, 1388656}, {19, 5000000}, {20, 0}, {0, 5000}};
    for (const Case &c : cases)
        EXPECT_EQ(c.rate, bandwidthFromSliderPosition(c.position)) << c.position;
}

// A rate between two positions goes to the higher one: 1000000 lies at about 8.48 and gives 9, and
// 5001 already gives 1. Rates outside the bounds are held to 0 and 19.
TEST(Bandwidth, RatesToPositions)
{
    struct Case
    {
        std::uint32_t rate;
        int position;
    } cases[] = {{0, 20},       {18836, 1},   {1000000, 9}, {1125761, 9}, {5000000, 19},
                 {9000000, 19}, {5000, 0},    {1, 0},       {5001, 1},    {4999999, 19}};
    for (const Case &c : cases)
        EXPECT_EQ(c.position, sliderPositionFromBandwidth(c.rate)) << c.rate;
}

// Rates are cut down and positions rounded up, so the two cancel out: 18836.57 becomes 18836,
// which lies just under 1 and comes back as 1.
TEST(Bandwidth, EveryPositionRoundTrips)
{
    for (int p = 1; p <= 20; ++p)
        EXPECT_EQ(p, sliderPositionFromBandwidth(bandwidthFromSliderPosition(p))) << p;
}

TEST(Bandwidth, BoundsAreReadAtEachConversion)
{
    Ostrel::ConfigVarBase::ptr min = Ostrel::Config::lookup("zosync.bandwidthscalemin");
    Ostrel::ConfigVarBase::ptr max = Ostrel::Config::lookup("zosync.bandwidthscalemax");
    ASSERT_TRUE(min && max);
    ASSERT_TRUE(min->fromString("1000"));
    ASSERT_TRUE(max->fromString("362000"));
    EXPECT_NEAR(2000.0, bandwidthFromSliderPosition(1), 1.0);  // 1000 + 361000 / 361
    EXPECT_EQ(362000u, bandwidthFromSliderPosition(19));
    // The position is sqrt(500 / 1000), about 0.71, rounded up.
    EXPECT_EQ(1, sliderPositionFromBandwidth(1500));
    for (int p = 1; p <= 20; ++p)
        EXPECT_EQ(p, sliderPositionFromBandwidth(bandwidthFromSliderPosition(p))) << p;
    // Bounds the wrong way round: one rate, and no division by zero.
    ASSERT_TRUE(min->fromString("5000"));
    ASSERT_TRUE(max->fromString("5000"));
    EXPECT_EQ(5000u, bandwidthFromSliderPosition(7));
    EXPECT_EQ(0, sliderPositionFromBandwidth(5000));
    EXPECT_EQ(19, sliderPositionFromBandwidth(9000));
    EXPECT_EQ(20, sliderPositionFromBandwidth(0));
    ASSERT_TRUE(min->fromString("5000"));
    ASSERT_TRUE(max->fromString("5000000"));
}

// The figure is the rate divided by 1000 without rounding, so 999 shows as 0.
TEST(Bandwidth, RateLabel)
{
    ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_BINARY_DIR "/app/liblangpack.so")));
    struct Case
    {
        std::uint32_t rate;
        const char *text;
    } cases[] = {{0, "Max"},        {18836, "18 Kbps"},    {1000000, "1000 Kbps"},
                 {9000000, "9000 Kbps"}, {5000, "5 Kbps"}, {999, "0 Kbps"},
                 // A stored cap of 20 bits per second is a cap, not "no cap".
                 {20, "0 Kbps"}};
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Ostrel::toUtf8(bandwidthRateText(c.rate))) << c.rate;
    unloadResourceLibrary();
}

}  // namespace
