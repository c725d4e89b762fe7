/*
 * Turns Windows error codes into typed exceptions, and captures, merges, trims and prints the
 * stack traces they carry. A failed call enters through throwFromErrorApi, which lets
 * throwNativeException choose the class and then adds the trace, API name and source location to
 * the exception on its way out. When an exception crosses to another stack, trimBacktrace cuts the
 * frames it shares with the current one and rethrowException appends those of the new place.
 * Printing goes through one symbol engine, shared by the process and guarded by a single mutex.
 */
#include "ostrel/exception.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

#include "ostrel/assert.h"
#include "ostrel/dynamiclibrary.h"
#include "platform/debughelp.h"

namespace Ostrel {

namespace {

const int kMaxFrames = 61;

// Pairs SymCleanup with a successful SymInitialize. When initialisation fails, available stays
// false and traces are printed as bare addresses.
struct SymbolEngine
{
    SymbolEngine()
        : available(platform::SymInitialize(platform::GetCurrentProcess(), nullptr, 1) != 0)
    {}
    ~SymbolEngine()
    {
        if (available)
            platform::SymCleanup(platform::GetCurrentProcess());
    }
    bool available;
};

// A function-local static is built on first use, so a trace formatted during another file's static
// initialisation still finds the engine ready.
SymbolEngine &symbolEngine()
{
    static SymbolEngine engine;
    return engine;
}
// Set up before main, as the rest of static initialisation may already raise.
const bool g_symbolEngineReady = symbolEngine().available;

// Serialises symbol lookups, as the DbgHelp functions are not thread-safe. The mutex is never
// deleted, so it remains usable while other statics are being destroyed.
std::mutex &symbolMutex()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

// enable_current_exception lets boost::current_exception clone the object with its exact type and
// attached data, which carrying it to another fiber or thread relies on.
template <class E>
[[noreturn]] void throwMapped(platform::DWORD code)
{
    throw boost::enable_current_exception(E()) << errinfo_lasterror(code);
}

}  // namespace

// A code without a known message is written as the number alone.
std::ostream &operator<<(std::ostream &os, error_t error)
{
    if (error.code == 0)
        return os << "0, \"The operation completed successfully.\"";
    os << error.code;
    if (const char *message = platform::errorMessage(error.code))
        os << ", \"" << message << "\"";
    return os;
}

// Some conditions have both a system and a socket code, such as 1225 and 10061, and both give the
// same class. The cases need no break because throwMapped does not return.
void throwSocketException(platform::DWORD code)
{
    switch (code) {
    case 64:
    case 10052:
        throwMapped<NetworkResetException>(code);
    case 1225:
    case 10061:
        throwMapped<ConnectionRefusedException>(code);
    case 1227:
    case 10013:
    case 10048:
        throwMapped<AddressInUseException>(code);
    case 1231:
    case 10051:
        throwMapped<NetworkUnreachableException>(code);
    case 1232:
    case 10065:
        throwMapped<HostUnreachableException>(code);
    case 1236:
    case 10053:
        throwMapped<ConnectionAbortedException>(code);
    case 10047:
        throwMapped<OperationNotSupportedException>(code);
    case 10050:
        throwMapped<NetworkDownException>(code);
    case 10054:
        throwMapped<ConnectionResetException>(code);
    case 10060:
        throwMapped<TimedOutException>(code);
    case 10064:
        throwMapped<HostDownException>(code);
    default:
        return;
    }
}

// Tries its own table, then the network one, then the general class. Code 10054 leaves this switch
// by default and becomes ConnectionResetException in throwSocketException; 87 is in neither table
// and ends as NativeException.
void throwNativeException(platform::DWORD code)
{
    switch (code) {
    case 2:
        throwMapped<FileNotFoundException>(code);
    case 5:
        throwMapped<AccessDeniedException>(code);
    case 6:
    case 10038:
        throwMapped<BadHandleException>(code);
    case 32:
    case 33:
        throwMapped<SharingViolation>(code);
    // This class derives from StreamException and not from NativeException, so a handler for
    // NativeException does not catch it.
    case 109:
        throwMapped<UnexpectedEofException>(code);
    case 112:
        throwMapped<OutOfDiskSpaceException>(code);
    case 995:
        throwMapped<OperationAbortedException>(code);
    case 1113:
        throwMapped<InvalidUnicodeException>(code);
    case 1921:
        throwMapped<UnresolvablePathException>(code);
    case 10058:
        throwMapped<BrokenPipeException>(code);
    default:
        break;
    }
    throwSocketException(code);
    throwMapped<NativeException>(code);
}

__attribute__((noinline)) std::vector<void *> captureBacktrace(int skip)
{
    std::vector<void *> frames(64, nullptr);
    if (skip < 0)
        skip = 0;
    // Beyond this limit kMaxFrames - skip would be negative and turn into a huge unsigned count.
    if (skip > kMaxFrames) {
        frames.clear();
        return frames;
    }
    // The extra 1 drops this function's own frame, which noinline guarantees is there. Skipped and
    // returned frames share the limit: a skip of 10 leaves room for 51.
    unsigned short n = pRtlCaptureStackBackTrace(static_cast<unsigned long>(skip) + 1,
                                                 static_cast<unsigned long>(kMaxFrames - skip),
                                                 frames.data(), nullptr);
    frames.resize(n);
    return frames;
}

std::string formatBacktrace(const std::vector<void *> &backtrace)
{
    std::ostringstream os;
    std::lock_guard<std::mutex> lock(symbolMutex());
    bool symbols = symbolEngine().available;
    const unsigned long kMaxName = 2000;
    // One buffer serves every frame, with room for the name behind the fixed structure.
    std::vector<char> storage(sizeof(platform::SYMBOL_INFO) + kMaxName);
    for (size_t i = 0; i < backtrace.size(); ++i) {
        if (i)
            os << '\n';
        char address[32];
        std::snprintf(
            address, sizeof(address), "%016llX",
            static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(backtrace[i])));
        os << address;
        if (!symbols)
            continue;
        std::uint64_t pc = reinterpret_cast<std::uintptr_t>(backtrace[i]);
        auto *symbol = reinterpret_cast<platform::SYMBOL_INFO *>(storage.data());
        symbol->SizeOfStruct = sizeof(platform::SYMBOL_INFO);
        symbol->MaxNameLen = kMaxName;
        std::uint64_t displacement = 0;
        // The two lookups are independent, so a frame may show a function without a source line.
        // With both, it reads like 0000000000401136: main+22: main.cpp(10)+4.
        if (pSymFromAddr(platform::GetCurrentProcess(), pc, &displacement, symbol))
            os << ": " << symbol->Name << "+" << displacement;
        platform::IMAGEHLP_LINE64 line = {};
        line.SizeOfStruct = sizeof(line);
        unsigned long lineDisplacement = 0;
        if (pSymGetLineFromAddr64(platform::GetCurrentProcess(), pc, &lineDisplacement, &line))
            os << ": " << line.FileName << "(" << line.LineNumber << ")+" << lineDisplacement;
    }
    return os.str();
}

std::string to_string(const errinfo_backtrace &backtrace)
{
    return formatBacktrace(backtrace.value());
}

// Exceptions not derived from boost::exception pass through without a trace being added.
__attribute__((noinline)) void rethrowException(const boost::exception_ptr &ex)
{
    std::vector<void *> here = captureBacktrace(1);
    try {
        boost::rethrow_exception(ex);
    } catch (boost::exception &e) {
        const std::vector<void *> *old = boost::get_error_info<errinfo_backtrace>(e);
        std::vector<void *> combined;
        if (old)
            combined = *old;
        // Attaching an errinfo_backtrace replaces the stored one, so old and new frames are joined
        // first, the original failure leading.
        combined.insert(combined.end(), here.begin(), here.end());
        e << errinfo_backtrace(combined);
        throw;
    }
}

__attribute__((noinline)) void trimBacktrace(boost::exception &ex)
{
    const std::vector<void *> *existing = boost::get_error_info<errinfo_backtrace>(ex);
    if (!existing || existing->empty())
        return;
    std::vector<void *> frames = *existing;
    std::vector<void *> current = captureBacktrace(0);
    size_t n = frames.size(), m = current.size();
    size_t k = 0;
    // Compares from the outermost frame inwards. For frames A B C D and a current stack X C D, D
    // and C match, k is 2, and 4 - 2 + 1 = 3 frames remain: A B C. The innermost frame is never
    // compared.
    for (size_t i = 1; i < n && i < m; ++i) {
        if (frames[n - i] != current[m - i])
            break;
        ++k;
    }
    // With nothing shared the frames cannot be told apart from start-up frames: keep them all
    // rather than lose where the failure came from.
    if (k == 0)
        return;
    frames.resize(n - k + 1);
    ex << errinfo_backtrace(frames);
}

namespace detail {

// throwNativeException throws for every code, so the handler always runs; the bare throw then
// keeps the class it chose.
__attribute__((noinline)) void throwFromErrorApi(platform::DWORD code, const char *api,
                                                 const char *function, const char *file, int line)
{
    try {
        throwNativeException(code);
    } catch (boost::exception &e) {
        e << errinfo_backtrace(captureBacktrace(1)) << boost::errinfo_api_function(api)
          << boost::throw_function(function) << boost::throw_file(file) << boost::throw_line(line);
        throw;
    }
}

// The expression is printed before the trace is built, so it is out even if symbol lookup fails.
// The flush comes before abort, which need not flush streams.
void assertionFailed(const char *expression, const char *file, int line, const char *function)
{
    std::fprintf(stderr, "Assertion failed: %s at %s:%d in %s\n", expression, file, line, function);
    std::fprintf(stderr, "%s\n", formatBacktrace(captureBacktrace(0)).c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

}  // namespace Ostrel
