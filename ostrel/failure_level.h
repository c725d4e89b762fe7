#pragma once
// The level at which a failed system call's line is logged.
#include <cstdint>

#include "ostrel/log.h"

namespace Ostrel {

// For a call that failed with the (Windows) error code: a cancel the program asked for (995: a
// pause, a shutdown, a request given up) and the other end of a pipe closing (109: the end of the
// conversation) end the call as the program meant it to, VERBOSE; any other failure, ERROR.
LogLevel failureLevel(std::uint32_t error);

}  // namespace Ostrel
