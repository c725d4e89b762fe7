#pragma once
// The overlay objects, their class factories and the module reference object that keeps the
// library (and its pipe client) alive while the shell holds any of them.
#include <atomic>
#include <string>

#include "shell/com.h"

namespace kivoshell {

class CShellStaticRefs : public IUnknown
{
public:
    CShellStaticRefs() : m_refs(1) {}
    HRESULT QueryInterface(REFIID riid, void **object) override;
    // Change the count under the module lock; the last release destroys the object, with the
    // pipe client, and clears the module's pointer.
    ULONG AddRef() override;
    ULONG Release() override;
    virtual ~CShellStaticRefs();
    // AddRef for a caller that holds the module lock.
    ULONG addRefLocked() { return ++m_refs; }

private:
    ULONG m_refs;
};

class CClassFactory : public IClassFactory
{
public:
    CClassFactory();
    HRESULT QueryInterface(REFIID riid, void **object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT LockServer(BOOL lock) override;
    virtual ~CClassFactory();

private:
    std::atomic<ULONG> m_refs;
    CShellStaticRefs *m_staticRefs;
};

class CShellOverlayExtClassFactory : public CClassFactory
{
public:
    explicit CShellOverlayExtClassFactory(int type) : m_type(type) {}
    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **object) override;

private:
    int m_type;
};

class CShellOverlayExt : public IShellIconOverlayIdentifier
{
public:
    explicit CShellOverlayExt(int type);
    HRESULT QueryInterface(REFIID riid, void **object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT IsMemberOf(LPCWSTR path, DWORD attributes) override;
    HRESULT GetOverlayInfo(LPWSTR iconFile, int cchMax, int *index, DWORD *flags) override;
    HRESULT GetPriority(int *priority) override;
    virtual ~CShellOverlayExt() = default;

    // The decision for this object's badge type: S_OK when the badge belongs on the item.
    HRESULT isMemberOfImpl(LPCWSTR path, DWORD attributes);

private:
    std::atomic<ULONG> m_refs;
    CShellStaticRefs *m_staticRefs;
    int m_type;
    std::u16string m_pipeName;
};

}  // namespace kivoshell
