#pragma once
// The framework's exception family. Information about a failure never lives in what(): it travels
// as boost error information (throw location, back trace, Windows error code, failing API).
#include <stdexcept>
#include <string>
#include <vector>

// Only the parts of boost.exception the framework uses: all.hpp also brings boost.tuple and the
// unused errinfo types into every file of the build.
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception_ptr.hpp>

#include "platform/winerror.h"

namespace Ostrel {

struct tag_backtrace;
struct tag_lasterror;
typedef boost::error_info<tag_backtrace, std::vector<void *>> errinfo_backtrace;
typedef boost::error_info<tag_lasterror, platform::DWORD> errinfo_lasterror;

struct Exception : virtual boost::exception, virtual std::exception
{};

struct NativeException : virtual Exception
{};
struct OperationAbortedException : virtual NativeException
{};
struct CoroutineAbortedException : virtual OperationAbortedException
{};
struct BrokenPipeException : virtual NativeException
{};
struct OutOfDiskSpaceException : virtual NativeException
{};
struct SharingViolation : virtual NativeException
{};
struct AccessDeniedException : virtual NativeException
{};
struct InvalidUnicodeException : virtual NativeException
{};
struct OperationNotSupportedException : virtual NativeException
{};
struct BadHandleException : virtual NativeException
{};
struct FileNotFoundException : virtual NativeException
{};
struct UnresolvablePathException : virtual NativeException
{};

struct SocketException : virtual NativeException
{};
struct TimedOutException : virtual SocketException
{};
struct AddressInUseException : virtual SocketException
{};
struct ConnectionAbortedException : virtual SocketException
{};
struct ConnectionResetException : virtual SocketException
{};
struct ConnectionRefusedException : virtual SocketException
{};
struct HostDownException : virtual SocketException
{};
struct HostUnreachableException : virtual SocketException
{};
struct NetworkDownException : virtual SocketException
{};
struct NetworkResetException : virtual SocketException
{};
struct NetworkUnreachableException : virtual SocketException
{};
struct NameLookupException : virtual SocketException
{};
struct TemporaryNameServerFailureException : virtual NameLookupException
{};
struct PermanentNameServerFailureException : virtual NameLookupException
{};
struct NoNameServerDataException : virtual NameLookupException
{};
struct HostNotFoundException : virtual NameLookupException
{};

struct StreamException : virtual Exception
{};
struct UnexpectedEofException : virtual StreamException
{};
struct BufferOverflowException : virtual StreamException
{};
struct WriteBeyondEofException : virtual StreamException
{};

struct ZlibException : virtual Exception
{};
struct NeedPresetDictionaryException : virtual ZlibException
{};
struct CorruptedZlibStreamException : ZlibException
{};

struct LZMAException : virtual Exception
{};
struct UnknownLZMAFormatException : LZMAException
{};
struct CorruptedLZMAStreamException : LZMAException
{};

struct EntityChangedException : virtual Exception
{};

namespace SOCKS {
struct Exception : virtual Ostrel::Exception
{};
struct ProtocolViolationException : virtual Exception
{};
struct NoAcceptableAuthenticationMethodException : virtual Exception
{};
// Holds the reply byte the tunnel rejected.
struct InvalidResponseException : virtual Exception
{
    InvalidResponseException(unsigned char status = 0) : status(status) {}
    unsigned char status;
};
}  // namespace SOCKS

class URI;

namespace HTTP {
struct Exception : virtual Ostrel::Exception
{};
struct BadFieldValueException : virtual Exception
{};
struct InvalidMessageHeaderException : virtual Exception, virtual StreamException
{};
struct BadMessageHeaderException : virtual Exception, StreamException
{};
struct IncompleteMessageHeaderException : virtual Exception, virtual StreamException
{};
struct InvalidTransferEncodingException : virtual InvalidMessageHeaderException
{};
struct InvalidChunkException : virtual StreamException
{};
// InvalidResponseException and CircularRedirectException carry members (the message and failed
// request, the URI the redirects stopped at); they are defined with the HTTP client.
struct PriorRequestFailedException : virtual Exception
{};
struct ConnectionVoluntarilyClosedException : virtual PriorRequestFailedException
{};
struct PriorConnectionFailedException : virtual Exception
{};
namespace DigestAuth {
struct InvalidParamsException : virtual InvalidMessageHeaderException
{};
// Each carries the challenge's text it refused, which is also its what() text.
struct InvalidQopException : virtual InvalidParamsException
{
    explicit InvalidQopException(const std::string &qop = std::string()) : qop(qop) {}
    const char *what() const noexcept override { return qop.c_str(); }
    std::string qop;
};
struct InvalidAlgorithmException : virtual InvalidParamsException
{
    explicit InvalidAlgorithmException(const std::string &algorithm = std::string())
        : algorithm(algorithm)
    {}
    const char *what() const noexcept override { return algorithm.c_str(); }
    std::string algorithm;
};
}  // namespace DigestAuth
}  // namespace HTTP

struct MissingMultipartBoundaryException : virtual HTTP::Exception, virtual StreamException
{};
struct InvalidMultipartBoundaryException : virtual HTTP::Exception
{};

// Outside the family: their message is the runtime_error text.
struct OpenSSLException : std::runtime_error
{
    explicit OpenSSLException(const std::string &message) : std::runtime_error(message) {}
};
struct CertificateVerificationException : OpenSSLException
{
    explicit CertificateVerificationException(const std::string &message)
        : OpenSSLException(message)
    {}
};

// A Windows error code that writes itself as the number and its message.
struct error_t
{
    error_t(platform::DWORD code = 0) : code(code) {}
    operator platform::DWORD() const { return code; }
    platform::DWORD code;
};
std::ostream &operator<<(std::ostream &os, error_t error);

// Throws the class the mapping table gives for the code, with errinfo_lasterror set.
[[noreturn]] void throwNativeException(platform::DWORD code);
// The network half of the mapping: throws for network codes, returns for every other code.
void throwSocketException(platform::DWORD code);

// Return addresses of the caller's stack, innermost first, at most 61.
std::vector<void *> captureBacktrace(int skip = 0);
std::string formatBacktrace(const std::vector<void *> &backtrace);
// Rethrows and appends the rethrowing place's stack to the stored back trace.
[[noreturn]] void rethrowException(const boost::exception_ptr &ex);
// Cuts the frames the exception shares with the current stack, keeping one shared frame.
void trimBacktrace(boost::exception &ex);

std::string to_string(const errinfo_backtrace &backtrace);

namespace detail {
// Adds location and back trace to an exception about to leave a raise site.
template <class E>
[[noreturn]] __attribute__((noinline)) void throwWithLocation(const E &e, const char *function,
                                                              const char *file, int line)
{
    throw boost::enable_current_exception(boost::enable_error_info(e))
        << boost::throw_function(function) << boost::throw_file(file) << boost::throw_line(line)
        << errinfo_backtrace(captureBacktrace(1));
}
[[noreturn]] void throwFromErrorApi(platform::DWORD code, const char *api, const char *function,
                                    const char *file, int line);
// The source file name as given to the compiler, relative to the source tree.
constexpr const char *sourceName(const char *path)
{
    const char *name = path;
    for (const char *p = path; *p; ++p) {
        if (p[0] == '/' && p[1] == 'o' && p[2] == 's' && p[3] == 't' && p[4] == 'r' &&
            p[5] == 'e' && p[6] == 'l' && p[7] == '/')
            name = p + 8;
    }
    return name;
}
}  // namespace detail

}  // namespace Ostrel

#define OSTREL_THROW_EXCEPTION(x)                                                                  \
    ::Ostrel::detail::throwWithLocation((x), BOOST_CURRENT_FUNCTION,                               \
                                        ::Ostrel::detail::sourceName(__FILE__), __LINE__)

#define OSTREL_THROW_EXCEPTION_FROM_ERROR_API(code, api)                                           \
    ::Ostrel::detail::throwFromErrorApi((code), (api), BOOST_CURRENT_FUNCTION,                     \
                                        ::Ostrel::detail::sourceName(__FILE__), __LINE__)

#define OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API(api)                                            \
    OSTREL_THROW_EXCEPTION_FROM_ERROR_API(::platform::GetLastError(), (api))
