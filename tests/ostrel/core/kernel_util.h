#pragma once
// Helpers shared by the tests of fibers, schedulers and timers.
#include <string>

// The count and the value of a registered statistic, read through its dump text.
unsigned int statisticsCount(const std::string &name);
unsigned long long statisticsValue(const std::string &name);
