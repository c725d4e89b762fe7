#include "ostrel/dynamiclibrary.h"

#include "platform/module.h"

namespace Ostrel {

namespace {
template <class R>
R notImplemented(R result)
{
    platform::SetLastError(platform::ERROR_CALL_NOT_IMPLEMENTED);
    return result;
}
}  // namespace

namespace detail {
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
                                  return notImplemented<unsigned short>(0);
                              });

DynamicFunction<platform::BOOL(platform::HANDLE, std::uint64_t, std::uint64_t *, platform::SYMBOL_INFO *)>
    pSymFromAddr(u"dbghelp.dll", "SymFromAddr",
                 [](platform::HANDLE, std::uint64_t, std::uint64_t *, platform::SYMBOL_INFO *) {
                     return notImplemented<platform::BOOL>(0);
                 });

DynamicFunction<platform::BOOL(platform::HANDLE, std::uint64_t, unsigned long *, platform::IMAGEHLP_LINE64 *)>
    pSymGetLineFromAddr64(u"dbghelp.dll", "SymGetLineFromAddr64",
                          [](platform::HANDLE, std::uint64_t, unsigned long *, platform::IMAGEHLP_LINE64 *) {
                              return notImplemented<platform::BOOL>(0);
                          });

DynamicFunction<platform::DWORD(long)> pRtlNtStatusToDosError(
    u"ntdll.dll", "RtlNtStatusToDosError",
    [](long) -> platform::DWORD { return platform::ERROR_CALL_NOT_IMPLEMENTED; });

DynamicFunction<platform::BOOL(HINTERNET)> pWinHttpCloseHandle(
    u"winhttp.dll", "WinHttpCloseHandle", [](HINTERNET) { return notImplemented<platform::BOOL>(0); });

DynamicFunction<platform::BOOL(void *)> pWinHttpGetDefaultProxyConfiguration(
    u"winhttp.dll", "WinHttpGetDefaultProxyConfiguration",
    [](void *) { return notImplemented<platform::BOOL>(0); });

DynamicFunction<platform::BOOL(HINTERNET, const char16_t *, void *, void *)> pWinHttpGetProxyForUrl(
    u"winhttp.dll", "WinHttpGetProxyForUrl",
    [](HINTERNET, const char16_t *, void *, void *) { return notImplemented<platform::BOOL>(0); });

DynamicFunction<HINTERNET(const char16_t *, platform::DWORD, const char16_t *, const char16_t *, platform::DWORD)>
    pWinHttpOpen(u"winhttp.dll", "WinHttpOpen",
                 [](const char16_t *, platform::DWORD, const char16_t *, const char16_t *, platform::DWORD) {
                     return notImplemented<HINTERNET>(nullptr);
                 });

}  // namespace Ostrel
