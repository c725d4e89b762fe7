#pragma once
// The bandwidth limit's scale: 20 slider positions on a quadratic scale between
// "zosync.bandwidthscalemin" and "zosync.bandwidthscalemax" bits per second; position 20 and
// rate 0 mean no cap.
#include <cstdint>
#include <string>

constexpr int kBandwidthNoCapPosition = 20;

// Position 20: 0; otherwise min + (max - min) * (position / 19)^2, truncated.
std::uint32_t bandwidthFromSliderPosition(int position);
// Rate 0: 20; otherwise ceil(19 * sqrt((clamp(rate) - min) / (max - min))): a rate at or below
// the minimum gives 0, above the maximum 19.
int sliderPositionFromBandwidth(std::uint32_t rate);
// The rate label: 156 "Max" for no cap, else rate / 1000 and 155 "Kbps" ("18 Kbps").
std::u16string bandwidthRateText(std::uint32_t rate);
