/*
 * Checks how error codes turn into exception classes and what the thrown objects carry: the code,
 * the API name, the throw location and the back trace. The mapping is driven by a table, while the
 * trace tests throw through small functions that are kept out of line and then look for their
 * names and lines in the formatted text. The throwing chain stores its line numbers in globals
 * just before each step, so those can be read only after it has run. Later tests follow a trace
 * through rethrowing, trimming, and formatting with the symbol lookups hidden.
 */
#include "ostrel/exception.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <type_traits>
#include <typeinfo>

#include "ostrel/dynamiclibrary.h"
#include "platform/module.h"

using namespace Ostrel;

namespace {

// Asks whether the object's dynamic type is E or derives from it, so one caught reference can be
// tested against several classes. The cast works on a pointer and gives null, not an exception,
// when the relation is absent.
template <class E>
bool is(const Exception &e)
{
    // Every Exception is an E when E is Exception itself or one of its bases.
    if constexpr (std::is_base_of<E, Exception>::value)
        return true;
    else
        return dynamic_cast<const E *>(&e) != nullptr;
}

// A NativeException and none of the mapped classes under it.
bool plainNative(const Exception &e)
{
    // Classes derived from a listed one are excluded along with it. A new class placed directly
    // under NativeException has to be added to this list, or a code mapped to it would still count
    // as plain.
    return is<NativeException>(e) && !is<SocketException>(e) && !is<FileNotFoundException>(e) &&
           !is<AccessDeniedException>(e) && !is<BadHandleException>(e) &&
           !is<SharingViolation>(e) && !is<OutOfDiskSpaceException>(e) &&
           !is<OperationAbortedException>(e) && !is<InvalidUnicodeException>(e) &&
           !is<UnresolvablePathException>(e) && !is<BrokenPipeException>(e) &&
           !is<OperationNotSupportedException>(e);
}

// One row of the mapping table. The three flags are compared for equality, so a false flag demands
// that the base class is absent. The predicate rests on is(), which also accepts classes derived
// from the one it names.
struct MappingCase
{
    platform::DWORD code;
    std::function<bool(const Exception &)> mostDerived;
    bool native;
    bool socket;
    bool stream;
};

}  // namespace

TEST(ExceptionTest, CodesMapToTheirClasses)
{
    // Several conditions have both a general Win32 code and a Winsock code, and both must give one
    // class: 1225 and 10061 are each a refused connection. Code 109 is the one row outside
    // NativeException, being a stream exception. Codes 0, 10049 and 10055 have no class of their
    // own, yet they still throw.
    const MappingCase cases[] = {
        {0, plainNative, true, false, false},
        {2, is<FileNotFoundException>, true, false, false},
        {5, is<AccessDeniedException>, true, false, false},
        {6, is<BadHandleException>, true, false, false},
        {10038, is<BadHandleException>, true, false, false},
        {32, is<SharingViolation>, true, false, false},
        {33, is<SharingViolation>, true, false, false},
        {109, is<UnexpectedEofException>, false, false, true},
        {112, is<OutOfDiskSpaceException>, true, false, false},
        {995, is<OperationAbortedException>, true, false, false},
        {1113, is<InvalidUnicodeException>, true, false, false},
        {1921, is<UnresolvablePathException>, true, false, false},
        {10058, is<BrokenPipeException>, true, false, false},
        {64, is<NetworkResetException>, true, true, false},
        {10052, is<NetworkResetException>, true, true, false},
        {1225, is<ConnectionRefusedException>, true, true, false},
        {10061, is<ConnectionRefusedException>, true, true, false},
        {1227, is<AddressInUseException>, true, true, false},
        {10013, is<AddressInUseException>, true, true, false},
        {10048, is<AddressInUseException>, true, true, false},
        {1231, is<NetworkUnreachableException>, true, true, false},
        {10051, is<NetworkUnreachableException>, true, true, false},
        {1232, is<HostUnreachableException>, true, true, false},
        {10065, is<HostUnreachableException>, true, true, false},
        {1236, is<ConnectionAbortedException>, true, true, false},
        {10053, is<ConnectionAbortedException>, true, true, false},
        {10047, is<OperationNotSupportedException>, true, false, false},
        {10050, is<NetworkDownException>, true, true, false},
        {10054, is<ConnectionResetException>, true, true, false},
        {10060, is<TimedOutException>, true, true, false},
        {10064, is<HostDownException>, true, true, false},
        {10049, plainNative, true, false, false},
        {10055, plainNative, true, false, false},
    };
    for (const MappingCase &c : cases) {
        // Adds the code to failure messages, as the rows share the same assertions.
        SCOPED_TRACE(c.code);
        try {
            throwNativeException(c.code);
            // Reached only if the call returned. This records a failure without leaving the test,
            // so the remaining rows still run.
            ADD_FAILURE() << "did not throw";
        } catch (const Exception &e) {
            EXPECT_TRUE(c.mostDerived(e)) << typeid(e).name();
            EXPECT_EQ(c.native, is<NativeException>(e));
            EXPECT_EQ(c.socket, is<SocketException>(e));
            EXPECT_EQ(c.stream, is<StreamException>(e));
            // The code must be attached whatever the class, so also for 109, which is no
            // NativeException.
            const platform::DWORD *code = boost::get_error_info<errinfo_lasterror>(e);
            ASSERT_NE(nullptr, code);
            EXPECT_EQ(c.code, *code);
        }
    }
}

TEST(ExceptionTest, NetworkHalfReturnsForOtherCodes)
{
    // Codes outside the socket mapping make the function return, so a caller must be ready to go
    // on after it: 2 is a file error and 0 is success.
    EXPECT_NO_THROW(throwSocketException(2));
    EXPECT_NO_THROW(throwSocketException(0));
    EXPECT_THROW(throwSocketException(10054), ConnectionResetException);
}

TEST(ExceptionTest, AbortedCoroutineIsAnAbortedOperation)
{
    // A handler for OperationAbortedException therefore also catches an aborted coroutine; code
    // that must tell them apart has to catch the derived class first.
    EXPECT_THROW(OSTREL_THROW_EXCEPTION(CoroutineAbortedException()), OperationAbortedException);
}

TEST(ExceptionTest, ErrorCodesPrintWithTheirMessages)
{
    // A code with a known message prints as the number, a comma and the quoted text. No message is
    // found for 123456, so the number stands alone.
    struct Case
    {
        platform::DWORD code;
        const char *text;
    } cases[] = {
        {0, "0, \"The operation completed successfully.\""},
        {2, "2, \"The system cannot find the file specified.\""},
        {10061,
         "10061, \"No connection could be made because the target machine actively refused it.\""},
        {123456, "123456"},
    };
    for (const Case &c : cases) {
        std::ostringstream os;
        os << Ostrel::error_t(c.code);
        EXPECT_EQ(c.text, os.str());
    }
}

// Functions that must appear by name in back traces need external linkage.
__attribute__((noinline)) void failingApiCall()
{
    // The code is passed in, so the result does not depend on the thread's last error.
    OSTREL_THROW_EXCEPTION_FROM_ERROR_API(10054, "WSARecv");
}

TEST(ExceptionTest, NativeRaiseCarriesCodeApiLocationAndBacktrace)
{
    try {
        failingApiCall();
        FAIL();
    } catch (const ConnectionResetException &e) {
        EXPECT_TRUE(is<SocketException>(e));
        EXPECT_TRUE(is<NativeException>(e));
        EXPECT_TRUE(is<Exception>(e));
        // get_error_info returns null for an item that was not attached, so each pointer is
        // asserted before it is dereferenced.
        ASSERT_NE(nullptr, boost::get_error_info<errinfo_lasterror>(e));
        EXPECT_EQ(10054u, *boost::get_error_info<errinfo_lasterror>(e));
        ASSERT_NE(nullptr, boost::get_error_info<boost::errinfo_api_function>(e));
        EXPECT_STREQ("WSARecv", *boost::get_error_info<boost::errinfo_api_function>(e));
        ASSERT_NE(nullptr, boost::get_error_info<boost::throw_file>(e));
        // Searched rather than compared, because the file string may include a directory and the
        // function string a full signature.
        EXPECT_NE(
            std::string::npos,
            std::string(*boost::get_error_info<boost::throw_file>(e)).find("exception_test.cpp"));
        ASSERT_NE(nullptr, boost::get_error_info<boost::throw_function>(e));
        EXPECT_NE(
            std::string::npos,
            std::string(*boost::get_error_info<boost::throw_function>(e)).find("failingApiCall"));
        ASSERT_NE(nullptr, boost::get_error_info<errinfo_backtrace>(e));
        std::string trace = formatBacktrace(*boost::get_error_info<errinfo_backtrace>(e));
        // The innermost frame is the raise site, not the framework's own raising helpers.
        EXPECT_EQ(0u, trace.find_first_of("0123456789ABCDEF"));
        // Only the text before the first newline is searched, so finding the name in an outer
        // frame would not count.
        EXPECT_NE(std::string::npos, trace.substr(0, trace.find('\n')).find("failingApiCall"))
            << trace;
        std::string diagnostic = boost::diagnostic_information(e);
        EXPECT_NE(std::string::npos, diagnostic.find("failingApiCall")) << diagnostic;
    }
}

TEST(ExceptionTest, RefusedLoopbackConnectMapsToConnectionRefused)
{
    // A port nobody listens on and nobody else can take: ours, bound but not listening, for as
    // long as the connect runs (a port closed again could be taken by a test running alongside).
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    // The port stays zero, which asks the system to choose a free one; getsockname then writes the
    // chosen port back into addr for the connect.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, ::getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len));

    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    int rc = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    // Saved at once, because the close calls may change errno.
    int err = errno;
    ::close(s);
    ::close(probe);
    ASSERT_EQ(-1, rc);
    ASSERT_EQ(ECONNREFUSED, err);
    EXPECT_THROW(OSTREL_THROW_EXCEPTION_FROM_ERROR_API(platform::errnoToWin(err), "connect"),
                 ConnectionRefusedException);
}

// Takes the capture out of recurse(), which returns nothing.
std::vector<void *> g_deep;
// The lines the back trace must name for each of the three frames, taken where they stand so
// that no layout of the code can move them.
int g_levelThreeThrow, g_levelTwoCall, g_levelOneCall;
__attribute__((noinline)) void levelThree()
{
    // Stored before the throw, as nothing after it runs. The + 1 holds only while the throw stays
    // on the very next line.
    g_levelThreeThrow = __LINE__ + 1;
    OSTREL_THROW_EXCEPTION(BufferOverflowException());
}
__attribute__((noinline)) void levelTwo()
{
    // The same rule applies to this call: it must directly follow the line that records its
    // number.
    g_levelTwoCall = __LINE__ + 1;
    levelThree();
    // Leaves something to do after the call, so the compiler cannot make it a tail call and drop
    // this function's frame from the trace.
    asm volatile("");
}
__attribute__((noinline)) void levelOne()
{
    g_levelOneCall = __LINE__ + 1;
    levelTwo();
    asm volatile("");
}
// Captures from the bottom of n + 1 nested frames. With n = 100 that makes 101 frames of its own,
// well past the limit of 61 that the test expects.
__attribute__((noinline)) void recurse(int n, int skip)
{
    if (n > 0)
        recurse(n - 1, skip);
    else
        g_deep = captureBacktrace(skip);
    // Keeps the recursive call from becoming a jump, which would collapse the nested frames into
    // one.
    asm volatile("");
}
// Takes both captures from the same frame, so the traces share their callers and differ in what
// skipping removes. The first element of all is an address inside this function, which other tests
// use as a known frame.
__attribute__((noinline)) void captureTwice(std::vector<void *> &all, std::vector<void *> &skipped)
{
    all = captureBacktrace(0);
    skipped = captureBacktrace(1);
    asm volatile("");
}

TEST(ExceptionTest, BacktraceNamesEveryFunctionOfTheThrow)
{
    try {
        levelOne();
        FAIL();
    } catch (const BufferOverflowException &e) {
        const std::vector<void *> *frames = boost::get_error_info<errinfo_backtrace>(e);
        ASSERT_NE(nullptr, frames);
        ASSERT_GE(frames->size(), 3u);
        std::string trace = formatBacktrace(*frames);
        // Each find gives the first place the name occurs, and the trace lists inner frames first,
        // so a smaller offset means nearer to the throw.
        size_t three = trace.find("levelThree");
        size_t two = trace.find("levelTwo");
        size_t one = trace.find("levelOne");
        ASSERT_NE(std::string::npos, three) << trace;
        ASSERT_NE(std::string::npos, two) << trace;
        ASSERT_NE(std::string::npos, one) << trace;
        EXPECT_LT(three, two);
        EXPECT_LT(two, one);
        // One line per frame, no newline after the last.
        EXPECT_EQ(frames->size() - 1,
                  static_cast<size_t>(std::count(trace.begin(), trace.end(), '\n')));
        EXPECT_NE('\n', trace.back());
    }
}

// With debug information each frame also names its source file and line: the line of the throw,
// then the line of each call on the way out.
TEST(ExceptionTest, BacktraceNamesTheFileAndLineOfEveryFrame)
{
    // Declared outside the try block, because the exception and the frames attached to it may be
    // gone once the handler ends.
    std::string trace;
    try {
        levelOne();
        FAIL();
    } catch (const BufferOverflowException &e) {
        const std::vector<void *> *frames = boost::get_error_info<errinfo_backtrace>(e);
        ASSERT_NE(nullptr, frames);
        trace = formatBacktrace(*frames);
    }
    // Filled only after levelOne() has run, since the three line numbers are stored on the way to
    // the throw.
    struct Frame
    {
        const char *function;
        int line;
    } frames[] = {
        {"levelThree", g_levelThreeThrow},
        {"levelTwo", g_levelTwoCall},
        {"levelOne", g_levelOneCall},
    };
    std::istringstream lines(trace);
    std::string line;
    size_t found = 0;
    // Walks the trace and the table together. Lines of other functions are passed over, but the
    // three expected frames have to appear in table order.
    while (std::getline(lines, line) && found < 3) {
        const Frame &f = frames[found];
        // The pattern is, for example, ": levelThree()+". The leading ": " keeps the name from
        // matching the end of a longer symbol.
        if (line.find(std::string(": ") + f.function + "()+") == std::string::npos)
            continue;
        // address ": " symbol "+" offset ": " file "(" line ")+" offset
        std::string where = "exception_test.cpp(" + std::to_string(f.line) + ")+";
        // An outer frame holds a return address, which lies after the call instruction, yet the
        // line reported has to be that of the call itself.
        EXPECT_NE(std::string::npos, line.find(where)) << f.function << " in\n" << trace;
        ++found;
    }
    // Without this, a trace containing none of the names would pass, as the loop would check
    // nothing.
    EXPECT_EQ(3u, found) << trace;
}

TEST(ExceptionTest, CaptureIsBoundedAt61Frames)
{
    recurse(100, 0);
    EXPECT_EQ(61u, g_deep.size());
    // Skipped frames count towards the limit: 61 - 5 leaves 56, although the stack is deep enough
    // to supply more.
    recurse(100, 5);
    EXPECT_EQ(56u, g_deep.size());
    std::vector<void *> all, skipped;
    captureTwice(all, skipped);
    // Skipping one frame drops exactly the innermost one (the capturing function's own frame).
    ASSERT_EQ(all.size() - 1, skipped.size());
    // Relies on the size check before it, because std::equal reads as many elements of all, from
    // the second on, as skipped holds.
    EXPECT_TRUE(std::equal(skipped.begin(), skipped.end(), all.begin() + 1));
    EXPECT_NE(std::string::npos, formatBacktrace({all[0]}).find("captureTwice"));
}

// Hands the exception to firstRethrower(), which takes no argument, and keeps it alive after the
// handler that caught it has ended.
boost::exception_ptr g_stored;
__attribute__((noinline)) void firstRethrower()
{
    rethrowException(g_stored);
}
__attribute__((noinline)) void secondRethrower(const boost::exception_ptr &p)
{
    rethrowException(p);
}

TEST(ExceptionTest, RethrowAppendsTheRethrowersStacks)
{
    std::vector<void *> original;
    try {
        levelOne();
    } catch (...) {
        g_stored = boost::current_exception();
        // The cast yields a pointer, and [0] dereferences it. The frames are copied so that they
        // can be compared after later rethrows.
        original = *boost::get_error_info<errinfo_backtrace>(
            boost::current_exception_cast<boost::exception>()[0]);
    }
    ASSERT_FALSE(original.empty());
    boost::exception_ptr once;
    std::vector<void *> afterFirst;
    try {
        firstRethrower();
    } catch (const BufferOverflowException &e) {
        afterFirst = *boost::get_error_info<errinfo_backtrace>(e);
        once = boost::current_exception();
    }
    // Strictly longer is asserted first: it keeps the prefix comparison inside afterFirst and
    // leaves at least one appended frame to format.
    ASSERT_GT(afterFirst.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), afterFirst.begin()));
    EXPECT_NE(
        std::string::npos,
        formatBacktrace(std::vector<void *>(afterFirst.begin() + original.size(), afterFirst.end()))
            .find("firstRethrower"));
    try {
        // Starts from the exception caught after the first rethrow, so its trace already holds two
        // stacks and this one becomes the third.
        secondRethrower(once);
    } catch (const BufferOverflowException &e) {
        std::vector<void *> afterSecond = *boost::get_error_info<errinfo_backtrace>(e);
        ASSERT_GT(afterSecond.size(), afterFirst.size());
        EXPECT_TRUE(std::equal(afterFirst.begin(), afterFirst.end(), afterSecond.begin()));
        EXPECT_NE(std::string::npos,
                  formatBacktrace(std::vector<void *>(afterSecond.begin() + afterFirst.size(),
                                                      afterSecond.end()))
                      .find("secondRethrower"));
    }
}

// Trims from a function below the test body. The stack at the throw and the stack at the trim then
// agree only from the test body's caller outwards.
__attribute__((noinline)) void trimHere(BufferOverflowException &e)
{
    trimBacktrace(e);
    asm volatile("");
}

TEST(ExceptionTest, TrimKeepsInnerFramesAndOneSharedFrame)
{
    try {
        levelOne();
    } catch (BufferOverflowException &e) {
        // A copy is needed, because trimming changes the trace attached to e.
        std::vector<void *> before = *boost::get_error_info<errinfo_backtrace>(e);
        trimHere(e);
        std::vector<void *> after = *boost::get_error_info<errinfo_backtrace>(e);
        ASSERT_LT(after.size(), before.size());
        // levelThree, levelTwo, levelOne, the test body (whose return address differs between the
        // throw and the trim) and the first frame the two stacks share.
        EXPECT_EQ(5u, after.size()) << formatBacktrace(after);
        // Frames are cut from the outer end only, so what remains is a prefix of the earlier
        // trace.
        EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));
        std::string trace = formatBacktrace(after);
        EXPECT_NE(std::string::npos, trace.find("levelOne"));
    }
}

TEST(ExceptionTest, TrimLeavesAnEmptyOrForeignTraceAlone)
{
    BufferOverflowException e;
    trimBacktrace(e);
    // Trimming must not attach a trace where there was none.
    EXPECT_EQ(nullptr, boost::get_error_info<errinfo_backtrace>(e));
    // Neither address belongs to the current stack, so no shared frame can be found and nothing
    // may be cut.
    std::vector<void *> foreign = {reinterpret_cast<void *>(0x10), reinterpret_cast<void *>(0x20)};
    e << errinfo_backtrace(foreign);
    trimBacktrace(e);
    EXPECT_EQ(foreign, *boost::get_error_info<errinfo_backtrace>(e));
}

TEST(ExceptionTest, MissingStackCaptureGivesAnEmptyTrace)
{
    platform::setExportHidden("kernel32.dll", "RtlCaptureStackBackTrace", true);
    pRtlCaptureStackBackTrace.reset();
    std::vector<void *> frames = captureBacktrace();
    // Read before the export is shown again, since the calls that restore it could change the last
    // error.
    platform::DWORD error = platform::GetLastError();
    platform::setExportHidden("kernel32.dll", "RtlCaptureStackBackTrace", false);
    pRtlCaptureStackBackTrace.reset();
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, error);
    // A non-empty capture shows that the entry has bound to the real function again.
    EXPECT_FALSE(captureBacktrace().empty());
}

TEST(ExceptionTest, MissingSymbolsGiveAddressOnlyLines)
{
    // Each lookup the symbol library lacks drops its part of the line, and only that.
    struct Case
    {
        // The hide flags are the input of a row, and the shown flags are the parts expected in the
        // formatted line.
        bool hideSymbol, hideLine;
        bool symbolShown, lineShown;
    } cases[] = {
        {true, true, false, false},
        {true, false, false, true},
        {false, true, true, false},
        {false, false, true, true},
    };
    // A return address inside captureTwice.
    std::vector<void *> all, skipped;
    captureTwice(all, skipped);
    ASSERT_FALSE(all.empty());
    std::vector<void *> frames = {all[0]};
    char address[32];
    // Builds the expected address text: sixteen upper-case digits with leading zeros, so 0x1000
    // would give 0000000000001000.
    std::snprintf(address, sizeof(address), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[0])));
    for (const Case &c : cases) {
        // Both exports are set and both entries reset for each row, so no row works with a binding
        // left by the one before.
        platform::setExportHidden("dbghelp.dll", "SymFromAddr", c.hideSymbol);
        platform::setExportHidden("dbghelp.dll", "SymGetLineFromAddr64", c.hideLine);
        pSymFromAddr.reset();
        pSymGetLineFromAddr64.reset();
        std::string trace = formatBacktrace(frames);
        platform::setExportHidden("dbghelp.dll", "SymFromAddr", false);
        platform::setExportHidden("dbghelp.dll", "SymGetLineFromAddr64", false);
        pSymFromAddr.reset();
        pSymGetLineFromAddr64.reset();
        EXPECT_EQ(0u, trace.find(address)) << trace;
        EXPECT_EQ(c.symbolShown, trace.find(": captureTwice(") != std::string::npos) << trace;
        EXPECT_EQ(c.lineShown, trace.find("exception_test.cpp(") != std::string::npos) << trace;
        if (!c.symbolShown && !c.lineShown) {
            // With both lookups gone the address is the entire text, with no separator or newline
            // after it.
            EXPECT_EQ(address, trace);
        }
    }
}
