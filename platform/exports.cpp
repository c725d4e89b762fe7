#include "platform/exports.h"

#include "platform/debughelp.h"
#include "platform/fiber.h"
#include "platform/iocp.h"
#include "platform/winhttp.h"
#include "platform/winsock.h"

namespace platform {

#define PLATFORM_EXPORT(library, function)                                                         \
    {                                                                                              \
        library, #function, reinterpret_cast<void *>(&function)                                    \
    }

namespace {
// Functions a Windows system may lack and that the framework therefore binds at run time. Entries
// not listed here are missing on this platform, and callers get the documented fallback.
const Export kExports[] = {
    PLATFORM_EXPORT("kernel32.dll", RtlCaptureStackBackTrace),
    // Fibers; fiber-local storage is deliberately absent, so the framework keeps its own.
    PLATFORM_EXPORT("kernel32.dll", CreateFiberEx),
    PLATFORM_EXPORT("kernel32.dll", ConvertFiberToThread),
    PLATFORM_EXPORT("kernel32.dll", IsThreadAFiber),
    PLATFORM_EXPORT("ntdll.dll", RtlNtStatusToDosError),
    // Completion ports.
    PLATFORM_EXPORT("kernel32.dll", CancelIoEx),
    PLATFORM_EXPORT("kernel32.dll", GetQueuedCompletionStatusEx),
    PLATFORM_EXPORT("kernel32.dll", SetFileCompletionNotificationModes),
    PLATFORM_EXPORT("dbghelp.dll", SymFromAddr),
    PLATFORM_EXPORT("dbghelp.dll", SymGetLineFromAddr64),
    PLATFORM_EXPORT("ws2_32.dll", GetAddrInfoW),
    PLATFORM_EXPORT("ws2_32.dll", FreeAddrInfoW),
    // Proxy configuration and discovery.
    PLATFORM_EXPORT("winhttp.dll", WinHttpOpen),
    PLATFORM_EXPORT("winhttp.dll", WinHttpCloseHandle),
    PLATFORM_EXPORT("winhttp.dll", WinHttpGetDefaultProxyConfiguration),
    PLATFORM_EXPORT("winhttp.dll", WinHttpGetProxyForUrl),
    {nullptr, nullptr, nullptr},
};
}  // namespace

const Export *exportTable()
{
    return kExports;
}

}  // namespace platform
