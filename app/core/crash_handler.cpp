#include "app/core/crash_handler.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "ostrel/config.h"
#include "ostrel/log.h"

extern char **environ;

namespace OSUtils {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:exceptionhelper");

Ostrel::ConfigVar<unsigned int>::ptr g_dumpType = Ostrel::Config::lookup<unsigned int>(
    "zosync.minidumptype", 0u, "Type of crash dump to write (MINIDUMP_TYPE)");
Ostrel::ConfigVar<unsigned int>::ptr g_restartDelay = Ostrel::Config::lookup<unsigned int>(
    "zosync.restartdelay", 60u,
    "When encountering a crash, only auto-restart after Kivo Sync has been running for this time "
    "long (in second, 60 by default)");

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
const int kMaxFrames = 128;
const size_t kPathRoom = 4096;
const size_t kTextRoom = 1024;

// Everything the handler reads, prepared at installation: the handler allocates nothing.
struct CrashState
{
    char dumpPrefix[kPathRoom];
    char message[kTextRoom];
    char argv0[kPathRoom];
    long utcOffset;
    bool alwaysRestart;
    std::uint64_t startMicros;
    std::uint64_t restartDelayMicros;
    int dumpSignal;  // the signal that asks another thread for its back trace
};
CrashState g_state;
// The first crashing thread's id; 0 while nothing crashed. It keeps it until the process ends.
std::atomic<pid_t> g_owner{0};
// The thread asked for its back trace, the dump's descriptor, and the thread that finished.
std::atomic<pid_t> g_traceTarget{0};
std::atomic<pid_t> g_traceDone{0};
std::atomic<int> g_dumpFd{-1};

std::uint64_t monotonicMicros()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

pid_t threadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void writeAll(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const char *text)
{
    writeAll(fd, text, std::strlen(text));
}

// Decimal text of a number into buffer (at least 24 bytes); returns buffer.
char *decimal(long long value, char *buffer)
{
    char digits[24];
    int n = 0;
    unsigned long long v = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    char *out = buffer;
    if (value < 0)
        *out++ = '-';
    while (n)
        *out++ = digits[--n];
    *out = '\0';
    return buffer;
}

void writeNumber(int fd, long long value)
{
    char buffer[24];
    writeText(fd, decimal(value, buffer));
}

void writeHex(int fd, std::uintptr_t value)
{
    char buffer[2 + 2 * sizeof value + 1];
    int n = 0;
    buffer[n++] = '0';
    buffer[n++] = 'x';
    bool started = false;
    for (int shift = static_cast<int>(sizeof value * 8) - 4; shift >= 0; shift -= 4) {
        unsigned digit = (value >> shift) & 0xf;
        if (digit || started || shift == 0) {
            buffer[n++] = "0123456789abcdef"[digit];
            started = true;
        }
    }
    buffer[n] = '\0';
    writeText(fd, buffer);
}

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

void writeBacktrace(int fd)
{
    void *frames[kMaxFrames];
    int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
}

// Civil date of a day count since 1970-01-01 (Howard Hinnant's algorithm): no library call, so
// that the handler need not take the time-zone lock of localtime.
void civilFromDays(long long days, int &year, int &month, int &day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// "_%Y%m%d_%H%M%S.dmp" of a local time, into out (at least 24 bytes).
void dumpSuffix(long long unixTime, long utcOffset, char *out)
{
    long long local = unixTime + utcOffset;
    long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long long seconds = local - days * 86400;
    int year, month, day;
    civilFromDays(days, year, month, day);
    const int fields[] = {year, month, day, static_cast<int>(seconds / 3600),
                          static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60)};
    const int widths[] = {4, 2, 2, 2, 2, 2};
    char *p = out;
    *p++ = '_';
    for (int i = 0; i < 6; ++i) {
        if (i == 3)
            *p++ = '_';
        int v = fields[i];
        for (int w = widths[i] - 1; w >= 0; --w) {
            p[w] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        p += widths[i];
    }
    std::memcpy(p, ".dmp", 5);
}

// Copies as much of text as fits (a longer path is cut to fit, as the file name buffer is).
void copyCut(char *to, size_t room, const char *text)
{
    size_t n = std::strlen(text);
    if (n >= room)
        n = room - 1;
    std::memcpy(to, text, n);
    to[n] = '\0';
}

void waitForever()
{
    sigset_t none;
    ::sigemptyset(&none);
    for (;;)
        ::sigsuspend(&none);
}

// Another thread's part of the dump: its own back trace, written when the crashing thread asks.
void onTraceRequest(int, siginfo_t *, void *)
{
    const pid_t self = threadId();
    if (g_traceTarget.load() != self)
        return;
    const int fd = g_dumpFd.load();
    if (fd >= 0)
        writeBacktrace(fd);
    g_traceDone.store(self);
    // Suspended for good: the process ends under it.
    waitForever();
}

// Asks each other thread for its back trace in turn, waiting at most a second for each.
void dumpOtherThreads(int fd)
{
    const pid_t self = threadId();
    const pid_t pid = ::getpid();
    int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    char buffer[4096];
    for (;;) {
        long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long offset = 0; offset < got;) {
            struct Entry
            {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const Entry *entry = reinterpret_cast<const Entry *>(buffer + offset);
            offset += entry->reclen;
            long long tid = 0;
            const char *c = entry->name;
            if (*c < '0' || *c > '9')
                continue;
            for (; *c >= '0' && *c <= '9'; ++c)
                tid = tid * 10 + (*c - '0');
            if (tid == self)
                continue;
            writeText(fd, "\nThread ");
            writeNumber(fd, tid);
            writeText(fd, ":\n");
            g_traceTarget.store(static_cast<pid_t>(tid));
            if (::syscall(SYS_tgkill, pid, static_cast<pid_t>(tid), g_state.dumpSignal) != 0) {
                writeText(fd, "(gone)\n");
                continue;
            }
            const std::uint64_t until = monotonicMicros() + 1000000u;
            while (g_traceDone.load() != tid && monotonicMicros() < until) {
                timespec pause = {0, 1000000};
                ::nanosleep(&pause, nullptr);
            }
            if (g_traceDone.load() != tid)
                writeText(fd, "(no answer)\n");
        }
    }
    g_traceTarget.store(0);
    ::close(dir);
}

void restartSelf()
{
    pid_t child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (child == 0) {
        // A new session, so that the new instance does not end with whatever waits on this one.
        ::setsid();
        // The new instance starts with no signal blocked: exec keeps the mask of the thread that
        // crashed, which may block signals (the thread sanitizer's run time blocks them all while
        // a handler runs), and a fault under a blocked signal would end the new instance
        // without its handler, so without a dump.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        char selfRestart[] = "/selfrestart";
        char *argv[] = {g_state.argv0, selfRestart, nullptr};
        ::execve("/proc/self/exe", argv, environ);
        ::_exit(127);
    }
}

void onCrash(int signal, siginfo_t *info, void *)
{
    const pid_t self = threadId();
    if (g_owner.load() == self) {
        // A fault while handling a fault: hand it to the system.
        writeText(2, "Unhandled exception handling an unhandled exception.\r\n"
                     "Waiting to pass exception to operating system.\n");
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    if (debuggerAttached()) {
        // The debugger (or the system) has it: default action, no dump, no restart.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    pid_t none = 0;
    if (!g_owner.compare_exchange_strong(none, self))
        waitForever();  // another thread is handling its own crash; this one waits for the end

    char name[kPathRoom + 32];
    char suffix[32];
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    dumpSuffix(now.tv_sec, g_state.utcOffset, suffix);
    copyCut(name, kPathRoom, g_state.dumpPrefix);
    const size_t used = std::strlen(name);
    copyCut(name + used, sizeof name - used, suffix);
    if (std::strlen(name) >= kPathRoom)
        name[kPathRoom - 1] = '\0';

    bool written = false;
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        writeText(fd, "Crash: ");
        writeText(fd, signalName(signal));
        writeText(fd, " (signal ");
        writeNumber(fd, signal);
        writeText(fd, ") at address ");
        writeHex(fd, reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
        writeText(fd, ", process ");
        writeNumber(fd, ::getpid());
        writeText(fd, "\n\nThread ");
        writeNumber(fd, self);
        writeText(fd, " (crashed):\n");
        writeBacktrace(fd);
        g_dumpFd.store(fd);
        dumpOtherThreads(fd);
        written = ::fsync(fd) == 0 || errno == EINVAL;
        ::close(fd);
    }
    if (written) {
        writeText(2, g_state.message);
        writeText(2, "\n");
    }
    if (g_state.alwaysRestart || monotonicMicros() - g_state.startMicros > g_state.restartDelayMicros)
        restartSelf();
    ::_exit(1);
}

}  // namespace

bool debuggerAttached()
{
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    size_t have = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer + have, sizeof buffer - 1 - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        if (have == sizeof buffer - 1)
            break;
    }
    ::close(fd);
    buffer[have] = '\0';
    const char *line = std::strstr(buffer, "\nTracerPid:");
    if (!line)
        return false;
    for (line += 11; *line == ' ' || *line == '\t'; ++line) {
    }
    return *line >= '1' && *line <= '9';
}

std::string crashDumpName(const std::string &dumpPrefix, long long unixTime, long utcOffset)
{
    char suffix[32];
    dumpSuffix(unixTime, utcOffset, suffix);
    return dumpPrefix + suffix;
}

namespace {

// A thread's alternate signal stack, owned by the thread: when it ends the stack is switched off
// first and only then given back, so no signal can land on freed memory, and nothing is left
// behind by a thread that ends (nor reported as lost by a leak checker at exit).
struct CrashStack
{
    std::unique_ptr<char[]> memory;

    ~CrashStack()
    {
        if (!memory)
            return;
        stack_t off;
        std::memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
};

thread_local CrashStack t_crashStack;

}  // namespace

void installCrashStack()
{
    // Large enough for the handler's buffers and the back trace unwinder.
    const size_t size = 256 * 1024;
    // A second call on the same thread keeps the stack it already has.
    if (!t_crashStack.memory)
        t_crashStack.memory.reset(new char[size]);
    stack_t stack;
    stack.ss_sp = t_crashStack.memory.get();
    stack.ss_size = size;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) {
        OSTREL_LOG_WARNING(g_log) << "No alternate signal stack: " << std::strerror(errno);
    }
}

void installCrashHandler(const std::string &dumpPrefix, const std::string &message,
                         bool alwaysRestart)
{
    copyCut(g_state.dumpPrefix, sizeof g_state.dumpPrefix, dumpPrefix.c_str());
    copyCut(g_state.message, sizeof g_state.message, message.c_str());
    char exe[kPathRoom];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    copyCut(g_state.argv0, sizeof g_state.argv0, exe);
    std::time_t now = std::time(nullptr);
    std::tm local;
    ::localtime_r(&now, &local);
    g_state.utcOffset = local.tm_gmtoff;
    g_state.alwaysRestart = alwaysRestart;
    g_state.startMicros = monotonicMicros();
    g_state.restartDelayMicros = static_cast<std::uint64_t>(g_restartDelay->value()) * 1000000u;
    g_state.dumpSignal = SIGRTMIN + 7;
    // The unwinder loads its library on first use, which allocates: done here, not in the handler.
    void *frames[4];
    ::backtrace(frames, 4);

    installCrashStack();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    ::sigemptyset(&action.sa_mask);
    action.sa_sigaction = &onCrash;
    // NODEFER: a fault inside the handler reaches it again, which then hands it to the system.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
    struct sigaction trace;
    std::memset(&trace, 0, sizeof trace);
    ::sigemptyset(&trace.sa_mask);
    trace.sa_sigaction = &onTraceRequest;
    trace.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigaction(g_state.dumpSignal, &trace, nullptr);
    OSTREL_LOG_VERBOSE(g_log) << "Crash handler installed, dumps to " << dumpPrefix
                              << "_*.dmp, always restart: " << alwaysRestart;
}

}  // namespace OSUtils
