#pragma once
// The client's code runs work on the engine's and the application's schedulers through the
// framework's helper.
#include "ostrel/run_on.h"

using Ostrel::runOnScheduler;
