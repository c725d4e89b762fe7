#pragma once
// What the extension's tests share: the app key values the client program would write, and the
// extension library loaded the way a file manager loads it (dlopen, then its entry points).
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "platform/registry.h"
#include "shell/Guids.h"
#include "shell/com.h"

namespace shelltest {

using namespace kivoshell;

inline platform::HKEY appKey()
{
    platform::HKEY key = nullptr;
    if (platform::RegCreateKeyExW(platform::HKEY_CURRENT_USER, u"SOFTWARE\\kivosync", 0, nullptr,
                                  0, platform::KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        throw std::runtime_error("cannot make the app key");
    return key;
}

inline void setDword(const std::u16string &name, platform::DWORD value)
{
    platform::HKEY key = appKey();
    platform::RegSetValueExW(key, name.c_str(), 0, platform::REG_DWORD,
                             reinterpret_cast<const platform::BYTE *>(&value), sizeof value);
    platform::RegCloseKey(key);
}

inline void setString(const std::u16string &name, const std::string &utf8)
{
    std::u16string value(utf8.begin(), utf8.end());  // the tests' values are ASCII
    platform::HKEY key = appKey();
    platform::RegSetValueExW(key, name.c_str(), 0, platform::REG_SZ,
                             reinterpret_cast<const platform::BYTE *>(value.c_str()),
                             static_cast<platform::DWORD>((value.size() + 1) * 2));
    platform::RegCloseKey(key);
}

inline std::u16string wide(const std::string &ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// The library and its entry points. The library stays loaded for the process's life, as a
// file manager keeps it.
struct Library
{
    Library()
    {
        handle = ::dlopen(KIVO_SHELL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
        getClassObject = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
        registerServer = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, "DllRegisterServer"));
        unregisterServer =
            reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, "DllUnregisterServer"));
        if (!canUnloadNow || !getClassObject || !registerServer || !unregisterServer)
            throw std::runtime_error("an entry point is missing");
    }

    // The overlay object of a badge type through its class factory; null when refused.
    IShellIconOverlayIdentifier *handler(int type)
    {
        IClassFactory *factory = nullptr;
        if (getClassObject(kBuiltInOverlayClsids[type], IID_IClassFactory,
                           reinterpret_cast<void **>(&factory)) != S_OK)
            return nullptr;
        void *object = nullptr;
        HRESULT hr = factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier, &object);
        factory->Release();
        return hr == S_OK ? static_cast<IShellIconOverlayIdentifier *>(object) : nullptr;
    }

    void *handle = nullptr;
    DllCanUnloadNowFn canUnloadNow = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllRegisterServerFn registerServer = nullptr;
    DllRegisterServerFn unregisterServer = nullptr;
};

}  // namespace shelltest
