#pragma once
// Functions that a system may lack are reached through one process-wide pointer each, bound on
// first call to the platform's function when it has one, else to a fallback that emulates it or
// fails the way the real function fails. Callers never test for availability.
#include <atomic>
#include <cstdint>

#include "platform/debughelp.h"
#include "platform/fiber.h"
#include "platform/winerror.h"

namespace platform {
struct ADDRINFOW;
struct OVERLAPPED;
struct OVERLAPPED_ENTRY;
}  // namespace platform

namespace Ostrel {

namespace detail {
// The platform's function, or nullptr when the library or the name is missing.
void *lookupFunction(const char16_t *library, const char *name);
}  // namespace detail

template <class Signature>
class DynamicFunction;

template <class R, class... Args>
class DynamicFunction<R(Args...)>
{
public:
    typedef R (*Function)(Args...);

    // Constant-initialised, so an entry works even when called during static initialisation of
    // another file.
    constexpr DynamicFunction(const char16_t *library, const char *name, Function fallback)
        : m_library(library), m_name(name), m_fallback(fallback), m_function(nullptr)
    {}

    R operator()(Args... args)
    {
        Function f = m_function.load(std::memory_order_acquire);
        if (!f)
            f = bind();
        return f(args...);
    }

    // Whether the entry is bound to the fallback (binding it when it is not bound yet).
    bool usesFallback() { return (m_function.load() ? m_function.load() : bind()) == m_fallback; }

    // Test hook: forget the binding, so the next call binds again (and sees hidden exports).
    void reset() { m_function.store(nullptr); }

private:
    // Two threads binding at once store the same value, so no lock is needed.
    Function bind()
    {
        Function f = reinterpret_cast<Function>(detail::lookupFunction(m_library, m_name));
        if (!f)
            f = m_fallback;
        m_function.store(f, std::memory_order_release);
        return f;
    }
    const char16_t *m_library;
    const char *m_name;
    Function m_fallback;
    std::atomic<Function> m_function;
};

// Stack capture and symbol lookup (back traces).
extern DynamicFunction<unsigned short(unsigned long, unsigned long, void **, unsigned long *)>
    pRtlCaptureStackBackTrace;
extern DynamicFunction<platform::BOOL(platform::HANDLE, std::uint64_t, std::uint64_t *,
                                      platform::SYMBOL_INFO *)>
    pSymFromAddr;
extern DynamicFunction<platform::BOOL(platform::HANDLE, std::uint64_t, unsigned long *,
                                      platform::IMAGEHLP_LINE64 *)>
    pSymGetLineFromAddr64;
// Fibers and fiber-local storage.
extern DynamicFunction<void *(std::size_t, std::size_t, platform::DWORD,
                              platform::LPFIBER_START_ROUTINE, void *)>
    pCreateFiberEx;
extern DynamicFunction<platform::BOOL()> pConvertFiberToThread;
extern DynamicFunction<platform::BOOL()> pIsThreadAFiber;
extern DynamicFunction<platform::DWORD(platform::PFLS_CALLBACK_FUNCTION)> pFlsAlloc;
extern DynamicFunction<platform::BOOL(platform::DWORD)> pFlsFree;
extern DynamicFunction<void *(platform::DWORD)> pFlsGetValue;
extern DynamicFunction<platform::BOOL(platform::DWORD, void *)> pFlsSetValue;
// Completion ports: cancelling one operation from any thread, dequeuing several packets at once,
// and skipping the port for calls that complete at once.
extern DynamicFunction<platform::BOOL(platform::HANDLE, platform::OVERLAPPED *)> pCancelIoEx;
extern DynamicFunction<platform::BOOL(platform::HANDLE, platform::OVERLAPPED_ENTRY *,
                                      platform::DWORD, platform::DWORD *, platform::DWORD,
                                      platform::BOOL)>
    pGetQueuedCompletionStatusEx;
extern DynamicFunction<platform::BOOL(platform::HANDLE, std::uint8_t)>
    pSetFileCompletionNotificationModes;
// Kernel status to Windows error code.
extern DynamicFunction<platform::DWORD(long)> pRtlNtStatusToDosError;

// Name resolution with UTF-16 names (platform/winsock.h). The two entries are bound from the same
// library: a list from one must be freed by the other.
extern DynamicFunction<int(const char16_t *, const char16_t *, const platform::ADDRINFOW *,
                           platform::ADDRINFOW **)>
    pGetAddrInfoW;
extern DynamicFunction<void(platform::ADDRINFOW *)> pFreeAddrInfoW;

// Proxy discovery. No platform function exists for these; callers get the failure fallbacks.
typedef void *HINTERNET;
extern DynamicFunction<platform::BOOL(HINTERNET)> pWinHttpCloseHandle;
extern DynamicFunction<platform::BOOL(void *)> pWinHttpGetDefaultProxyConfiguration;
extern DynamicFunction<platform::BOOL(HINTERNET, const char16_t *, void *, void *)>
    pWinHttpGetProxyForUrl;
extern DynamicFunction<HINTERNET(const char16_t *, platform::DWORD, const char16_t *,
                                 const char16_t *, platform::DWORD)>
    pWinHttpOpen;

}  // namespace Ostrel
