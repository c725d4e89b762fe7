#pragma once
// The small COM-shaped layer the overlay extension is built on: result codes, GUIDs, IUnknown, the
// class factory interface and the overlay identifier interface, with the calling conventions of
// their Windows namesakes (reference counts, out-parameters, HRESULTs), so that a host that loads
// the library drives it the way a shell drives an in-process server.
#include <cstdint>
#include <string>

namespace kivoshell {

typedef std::int32_t HRESULT;
typedef std::uint32_t ULONG;
typedef std::uint32_t DWORD;
typedef char16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef int BOOL;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

// Item attributes as the shell passes them to IsMemberOf.
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// GetOverlayInfo flags.
constexpr DWORD ISIOI_ICONFILE = 1;
constexpr DWORD ISIOI_ICONINDEX = 2;

struct GUID
{
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID &REFIID;
typedef const GUID &REFCLSID;

bool operator==(const GUID &a, const GUID &b);
inline bool operator!=(const GUID &a, const GUID &b) { return !(a == b); }
inline bool IsEqualGUID(const GUID &a, const GUID &b) { return a == b; }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces required, hex digits in either case) to a GUID;
// E_INVALIDARG (CO_E_CLASSSTRING on Windows) for anything else, leaving out untouched.
HRESULT CLSIDFromString(LPCWSTR text, CLSID *out);
// The braced upper-case form.
std::string guidText(const GUID &guid);

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IShellIconOverlayIdentifier;

struct IUnknown
{
    virtual HRESULT QueryInterface(REFIID riid, void **object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown
{
    virtual HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

struct IShellIconOverlayIdentifier : IUnknown
{
    // S_OK when the overlay belongs on the item, S_FALSE when not.
    virtual HRESULT IsMemberOf(LPCWSTR path, DWORD attributes) = 0;
    virtual HRESULT GetOverlayInfo(LPWSTR iconFile, int cchMax, int *index, DWORD *flags) = 0;
    virtual HRESULT GetPriority(int *priority) = 0;

protected:
    ~IShellIconOverlayIdentifier() = default;
};

}  // namespace kivoshell

// The library's exports, by the names a host looks up with dlsym.
extern "C" {
typedef kivoshell::HRESULT (*DllCanUnloadNowFn)();
typedef kivoshell::HRESULT (*DllGetClassObjectFn)(kivoshell::REFCLSID clsid, kivoshell::REFIID riid,
                                                  void **object);
typedef kivoshell::HRESULT (*DllRegisterServerFn)();
typedef void (*ShellPipeAnswerCountsFn)(unsigned long *answered, unsigned long *unanswered);
}
