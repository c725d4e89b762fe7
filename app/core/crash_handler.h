#pragma once
// Crash handling of the client program: on SEGV, BUS, ILL, FPE or ABRT the first crashing thread
// writes a text dump (a back trace of itself and of every other thread of the process) into the
// data directory, tells the user on standard error, starts the program again with /selfrestart
// unless the crash loop rule forbids it, and ends the process with status 1. Nothing happens
// while a debugger is attached: the signal takes its default course.
//
// The handler runs on an alternate stack (so that a stack overflow of the installing thread is
// caught too) and calls only async-signal-safe functions: everything it needs (file name prefix,
// local time offset, message, program name) is prepared at installation.
#include <string>

namespace OSUtils {

// dumpPrefix: data directory + short application name; the dump file is dumpPrefix +
// "_%Y%m%d_%H%M%S.dmp" in local time. message: shown (on standard error) after a dump was
// written. alwaysRestart: false for a process that is itself a self-restart, which then restarts
// only after it ran longer than zosync.restartdelay seconds.
void installCrashHandler(const std::string &dumpPrefix, const std::string &message,
                         bool alwaysRestart);

// Gives the calling thread an alternate signal stack of its own (a thread created later needs
// one to survive its own stack overflow); installCrashHandler does it for its caller.
void installCrashStack();

// The dump file name for a time (seconds since 1970) and a local time offset (seconds east of UTC).
std::string crashDumpName(const std::string &dumpPrefix, long long unixTime, long utcOffset);

// Whether a debugger traces this process (TracerPid in /proc/self/status). Async-signal-safe.
bool debuggerAttached();

}  // namespace OSUtils
