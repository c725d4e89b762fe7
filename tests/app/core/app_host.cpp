// A small program for the tests of single-instance control and crash handling, which need
// processes of their own.
//
//   kivo_app_host instance <name> [switch...]
//       takes the single instance of that name: prints "RUNNING", then "ACTIVATED <switches>"
//       for each later start that hands over, until its standard input ends; when another
//       instance runs it hands its switches over, prints "HANDED OVER" and ends with status 3.
//   kivo_app_host crash <kind>        (settings from the environment, below)
//       installs the crash handler and crashes: segv, bus, ill, fpe, abrt, or thread (a SEGV on
//       a second thread while the first waits).
//   kivo_app_host /selfrestart        (as the crash handler restarts it)
//       appends "restarted <pid>" to $KIVO_CRASH_MARKER; crashes again the same way while the
//       marker holds fewer than $KIVO_CRASH_LIMIT lines (default 1), else ends with status 0.
//
// Environment: KIVO_CRASH_PREFIX (the dump prefix), KIVO_CRASH_MARKER, KIVO_CRASH_KIND,
// KIVO_CRASH_LIMIT, and the configuration variables (ZOSYNC_RESTARTDELAY, say).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/crash_handler.h"
#include "app/core/single_instance.h"
#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"

// Not static: the dump names these functions (the program exports its symbols).
void kivoCrashNow(const std::string &kind);

volatile int g_zero = 0;
volatile int g_one = 1;
volatile int *g_null = nullptr;

// The faults are left unchecked in undefined-behaviour-checking builds: the checker would end the
// program with a report of its own, and the signal under test would never reach the handler.
__attribute__((noinline, no_sanitize("null"))) void kivoStoreThroughNull(int value)
{
    *g_null = value;
}

__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) int kivoDivideByZero()
{
    return g_one / g_zero;  // both unknown: a real division
}

__attribute__((noinline)) void kivoCrashNow(const std::string &kind)
{
    if (kind == "segv") {
        kivoStoreThroughNull(1);
    } else if (kind == "bus") {
        char path[] = "/tmp/kivo-crash-bus-XXXXXX";
        int fd = ::mkstemp(path);
        ::unlink(path);
        volatile char *page =
            static_cast<volatile char *>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        std::printf("%d\n", page[0]);  // past the end of the (empty) file
    } else if (kind == "ill") {
        __builtin_trap();
    } else if (kind == "fpe") {
        std::printf("%d\n", kivoDivideByZero());
    } else if (kind == "abrt") {
        std::abort();
    } else if (kind == "thread") {
        std::thread t([] { kivoStoreThroughNull(2); });
        t.join();
    }
    std::fprintf(stderr, "kivo_app_host: no crash for %s\n", kind.c_str());
    std::exit(4);
}

namespace {

std::string env(const char *name, const char *def = "")
{
    const char *v = std::getenv(name);
    return v ? v : def;
}

int markerLines()
{
    std::ifstream in(env("KIVO_CRASH_MARKER"));
    int n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

int crash(bool selfRestart)
{
    Ostrel::Config::loadFromEnvironment();
    if (selfRestart) {
        {
            std::ofstream out(env("KIVO_CRASH_MARKER"), std::ios::app);
            out << "restarted " << ::getpid() << "\n";
        }
        if (markerLines() >= std::atoi(env("KIVO_CRASH_LIMIT", "1").c_str()))
            return 0;
    }
    OSUtils::installCrashHandler(env("KIVO_CRASH_PREFIX"), "Kivo Sync needs to restart.",
                                 !selfRestart);
    kivoCrashNow(env("KIVO_CRASH_KIND"));
    return 4;
}

int instance(const std::string &name, const std::vector<std::string> &switches)
{
    std::u16string wide(name.begin(), name.end());
    SingleInstance::ptr held = acquireSingleInstance(wide, false, switches);
    if (!held) {
        std::cout << "HANDED OVER" << std::endl;
        return 3;
    }
    boost::shared_ptr<Ostrel::IOManager> io(new Ostrel::IOManager(1, false));
    held->waitForActivation(io, [](const std::vector<std::string> &got) {
        std::string line = "ACTIVATED";
        for (const std::string &s : got)
            line += " " + s;
        std::cout << line << std::endl;
    });
    std::cout << "RUNNING" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    held->release();
    io->stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "/selfrestart")
        return crash(true);
    if (args.size() == 2 && args[0] == "crash") {
        ::setenv("KIVO_CRASH_KIND", args[1].c_str(), 1);
        return crash(false);
    }
    if (args.size() >= 2 && args[0] == "instance")
        return instance(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    std::fprintf(stderr, "usage: kivo_app_host instance <name> [switch...] | crash <kind>\n");
    return 2;
}
