#pragma once
// The core tests name the shared log capture without its namespace.
#include "ostrel/log_capture_util.h"

using ostreltest::LogCapture;
