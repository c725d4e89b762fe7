#include "app/core/bandwidth.h"

#include <cmath>

#include "app/core/resource_library.h"
#include "ostrel/config.h"

namespace {

Ostrel::ConfigVar<unsigned int>::ptr g_scaleMin = Ostrel::Config::lookup<unsigned int>(
    "zosync.bandwidthscalemin", 5000u, "Min throttled bandwidth setting in bits per second");
Ostrel::ConfigVar<unsigned int>::ptr g_scaleMax = Ostrel::Config::lookup<unsigned int>(
    "zosync.bandwidthscalemax", 5000000u, "Max throttled bandwidth setting in bits per second");

}  // namespace

std::uint32_t bandwidthFromSliderPosition(int position)
{
    if (position == kBandwidthNoCapPosition)
        return 0;
    std::uint32_t min = g_scaleMin->value(), max = g_scaleMax->value();
    // A scale whose bounds are the wrong way round (or equal) has one rate: the minimum.
    if (max <= min)
        return min;
    double x = position / 19.0;
    double rate = min + double(std::uint32_t(max - min)) * x * x;
    return (std::uint32_t)rate;
}

int sliderPositionFromBandwidth(std::uint32_t rate)
{
    if (rate == 0)
        return kBandwidthNoCapPosition;
    std::uint32_t min = g_scaleMin->value(), max = g_scaleMax->value();
    if (max <= min)
        return rate <= min ? 0 : 19;
    std::uint32_t clamped = rate < min ? min : rate > max ? max : rate;
    double f = std::sqrt(double(clamped - min) / double(max - min));
    // A rate made from a position lands a rounding error above it when the scale divides
    // evenly: such an error must not move the slider one position up.
    return (int)std::ceil(f * 19.0 - 1e-9);
}

std::u16string bandwidthRateText(std::uint32_t rate)
{
    if (rate == 0)
        return loadResourceString(156);
    return resourceInsert(rate / 1000) + u" " + loadResourceString(155);
}
