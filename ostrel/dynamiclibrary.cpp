/*
 * Defines callable objects for system functions that a given Windows installation may lack. Each
 * names its library and export and supplies a fallback with the same signature. Most fallbacks
 * report failure in the function's own manner, with ERROR_CALL_NOT_IMPLEMENTED as the last error,
 * so callers handle absence like any other failed call. Fiber creation, the fiber test and the
 * batched dequeue do the work through older calls instead, with the limits noted at each.
 */
#include "ostrel/dynamiclibrary.h"

#include "platform/iocp.h"
#include "platform/module.h"

namespace Ostrel {

namespace {
// Records the error and returns the failure value the caller picked, since that value differs by
// function: 0, a null pointer or FLS_OUT_OF_INDEXES. Callers spell out R because a bare nullptr
// would deduce std::nullptr_t rather than the pointer type needed.
template <class R>
R notImplemented(R result)
{
    platform::SetLastError(platform::ERROR_CALL_NOT_IMPLEMENTED);
    return result;
}
}  // namespace

namespace detail {
// Loads the library and finds the export by name. A missing library and a missing export both give
// null. The module is deliberately left loaded: freeing it could unmap the code that the returned
// address points to.
void *lookupFunction(const char16_t *library, const char *name)
{
    platform::HMODULE module = platform::LoadLibraryW(library);
    if (!module)
        return nullptr;
    return platform::GetProcAddress(module, name);
}
}  // namespace detail

DynamicFunction<unsigned short(unsigned long, unsigned long, void **, unsigned long *)>
    pRtlCaptureStackBackTrace(u"kernel32.dll", "RtlCaptureStackBackTrace",
                              [](unsigned long, unsigned long, void **, unsigned long *) {
                                  // The result counts captured frames, so 0 reads as an empty
                                  // trace and the frame array is not written.
                                  return notImplemented<unsigned short>(0);
                              });

DynamicFunction<platform::BOOL(platform::HANDLE, std::uint64_t, std::uint64_t *,
                               platform::SYMBOL_INFO *)>
    pSymFromAddr(u"dbghelp.dll", "SymFromAddr",
                 [](platform::HANDLE, std::uint64_t, std::uint64_t *, platform::SYMBOL_INFO *) {
                     // Neither the displacement nor the symbol record is filled; callers must test
                     // the result before reading them.
                     return notImplemented<platform::BOOL>(0);
                 });

DynamicFunction<platform::BOOL(platform::HANDLE, std::uint64_t, unsigned long *,
                               platform::IMAGEHLP_LINE64 *)>
    pSymGetLineFromAddr64(u"dbghelp.dll", "SymGetLineFromAddr64",
                          [](platform::HANDLE, std::uint64_t, unsigned long *,
                             platform::IMAGEHLP_LINE64 *) {
                              return notImplemented<platform::BOOL>(0);
                          });

// Without CreateFiberEx the stack is sized by the commit size alone; the reservation is dropped.
DynamicFunction<void *(std::size_t, std::size_t, platform::DWORD, platform::LPFIBER_START_ROUTINE,
                       void *)>
    pCreateFiberEx(u"kernel32.dll", "CreateFiberEx",
                   [](std::size_t commitSize, std::size_t, platform::DWORD,
                      platform::LPFIBER_START_ROUTINE start, void *parameter) {
                       // The flags are dropped along with the reservation, so a request to switch
                       // floating-point state has no effect here. With a commit of 4096 and a
                       // reservation of 1 MiB, only the 4096 is passed on.
                       return platform::CreateFiber(commitSize, start, parameter);
                   });

// On failure the thread stays a fiber, so a caller must not assume that the conversion took place.
DynamicFunction<platform::BOOL()>
    pConvertFiberToThread(u"kernel32.dll", "ConvertFiberToThread",
                          []() { return notImplemented<platform::BOOL>(0); });

// The thread is a fiber when it has a current fiber.
DynamicFunction<platform::BOOL()> pIsThreadAFiber(u"kernel32.dll", "IsThreadAFiber",
                                                  []() -> platform::BOOL {
                                                      return platform::GetCurrentFiber() != nullptr;
                                                  });

DynamicFunction<platform::DWORD(platform::PFLS_CALLBACK_FUNCTION)>
    pFlsAlloc(u"kernel32.dll", "FlsAlloc", [](platform::PFLS_CALLBACK_FUNCTION) {
        // 0 can be a valid index, so failure needs this special value; callers must compare with
        // it and not with 0.
        return notImplemented<platform::DWORD>(platform::FLS_OUT_OF_INDEXES);
    });

DynamicFunction<platform::BOOL(platform::DWORD)>
    pFlsFree(u"kernel32.dll", "FlsFree",
             [](platform::DWORD) { return notImplemented<platform::BOOL>(0); });

DynamicFunction<void *(platform::DWORD)> pFlsGetValue(u"kernel32.dll", "FlsGetValue",
                                                      [](platform::DWORD) {
                                                          // Null is also what a slot that was never set
                                                          // returns. The last error is what tells the two
                                                          // apart.
                                                          return notImplemented<void *>(nullptr);
                                                      });

// Nothing is stored on failure, so ownership of the passed pointer stays with the caller.
DynamicFunction<platform::BOOL(platform::DWORD, void *)>
    pFlsSetValue(u"kernel32.dll", "FlsSetValue",
                 [](platform::DWORD, void *) { return notImplemented<platform::BOOL>(0); });

// Nothing is cancelled: the operation runs on, and its OVERLAPPED and buffers must stay alive
// until it completes.
DynamicFunction<platform::BOOL(platform::HANDLE, platform::OVERLAPPED *)>
    pCancelIoEx(u"kernel32.dll", "CancelIoEx", [](platform::HANDLE, platform::OVERLAPPED *) {
        return notImplemented<platform::BOOL>(0);
    });

// One packet per call through the single-packet dequeue. A failed operation whose packet was
// dequeued still counts as one removed entry with a TRUE result; its status stays in its
// OVERLAPPED, as with the real call.
DynamicFunction<platform::BOOL(platform::HANDLE, platform::OVERLAPPED_ENTRY *, platform::DWORD,
                               platform::DWORD *, platform::DWORD, platform::BOOL)>
    pGetQueuedCompletionStatusEx(u"kernel32.dll", "GetQueuedCompletionStatusEx",
                                 [](platform::HANDLE port, platform::OVERLAPPED_ENTRY *entries,
                                    platform::DWORD count, platform::DWORD *numRemoved,
                                    platform::DWORD milliseconds,
                                    platform::BOOL alertable) -> platform::BOOL {
                                     // Cleared before the checks, so that a caller who reads the
                                     // count after a failure finds no entries.
                                     if (numRemoved)
                                         *numRemoved = 0;
                                     // The single-packet call has no alertable wait, so such a
                                     // request is refused instead of quietly waiting without
                                     // alerts. The other tests guard the writes to entries[0] and
                                     // the count.
                                     if (alertable || count == 0 || !numRemoved || !entries) {
                                         platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
                                         return 0;
                                     }
                                     // Only the first entry is filled, however large count is:
                                     // with room for 64 and 3 packets queued, three calls are
                                     // needed to drain them.
                                     platform::BOOL result = platform::GetQueuedCompletionStatus(
                                         port, &entries[0].dwNumberOfBytesTransferred,
                                         &entries[0].lpCompletionKey, &entries[0].lpOverlapped,
                                         milliseconds);
                                     // FALSE with a null OVERLAPPED means no packet was taken, for
                                     // example after a timeout. The last error stays as the
                                     // dequeue left it, so the caller can still recognise
                                     // WAIT_TIMEOUT.
                                     if (!result && !entries[0].lpOverlapped)
                                         return 0;
                                     *numRemoved = 1;
                                     return 1;
                                 });

// After a failure the handle keeps its default mode, in which an operation that succeeds at once
// still queues a packet. Code that relies on skipping that packet must check this result first.
DynamicFunction<platform::BOOL(platform::HANDLE, std::uint8_t)> pSetFileCompletionNotificationModes(
    u"kernel32.dll", "SetFileCompletionNotificationModes",
    [](platform::HANDLE, std::uint8_t) { return notImplemented<platform::BOOL>(0); });

DynamicFunction<platform::DWORD(long)>
    pRtlNtStatusToDosError(u"ntdll.dll", "RtlNtStatusToDosError", [](long) -> platform::DWORD {
        // This function returns the translated code itself and has no separate failure flag, so
        // the error goes out as the result, whatever status was passed in, and the last error is
        // left alone.
        return platform::ERROR_CALL_NOT_IMPLEMENTED;
    });

DynamicFunction<platform::BOOL(HINTERNET)>
    pWinHttpCloseHandle(u"winhttp.dll", "WinHttpCloseHandle",
                        [](HINTERNET) { return notImplemented<platform::BOOL>(0); });

// The structure is not written on failure, so a caller must not read or free the strings it would
// have held.
DynamicFunction<platform::BOOL(void *)>
    pWinHttpGetDefaultProxyConfiguration(u"winhttp.dll", "WinHttpGetDefaultProxyConfiguration",
                                         [](void *) { return notImplemented<platform::BOOL>(0); });

DynamicFunction<platform::BOOL(HINTERNET, const char16_t *, void *, void *)> pWinHttpGetProxyForUrl(
    u"winhttp.dll", "WinHttpGetProxyForUrl",
    [](HINTERNET, const char16_t *, void *, void *) { return notImplemented<platform::BOOL>(0); });

// Null is the failure value of WinHttpOpen: without a session there is nothing to pass to the
// proxy query or to close.
DynamicFunction<HINTERNET(const char16_t *, platform::DWORD, const char16_t *, const char16_t *,
                          platform::DWORD)>
    pWinHttpOpen(u"winhttp.dll", "WinHttpOpen",
                 [](const char16_t *, platform::DWORD, const char16_t *, const char16_t *,
                    platform::DWORD) { return notImplemented<HINTERNET>(nullptr); });

}  // namespace Ostrel
