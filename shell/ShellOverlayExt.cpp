/*
 * Decides whether a badge belongs on an item by asking the client program over the pipe. A factory
 * makes overlay objects of its own badge type; isMemberOfImpl filters the path, sends a request
 * through the module's shared IPCClient and compares the one-letter reply with that type.
 * Factories and overlay objects each hold a reference to the one CShellStaticRefs, whose last
 * release also deletes the pipe client. The module lock guards that count, while the objects' own
 * counts are atomic.
 */
#include "shell/ShellOverlayExt.h"

#include <cwctype>
#include <new>

#include "platform/unicode.h"
#include "shell/ConfigUtils.h"
#include "shell/IPCClient.h"
#include "shell/ShellLog.h"
#include "shell/ShellModule.h"

namespace kivoshell {

namespace {

const char kLogger[] = "shell:main";
// Longer paths get no badge and cause no pipe traffic.
const size_t kMaxPathChars = 260;

std::string utf8Of(const std::u16string &text)
{
    std::string out;
    // Whatever a failed conversion left is dropped, as isMemberOfImpl takes an empty result as
    // failure.
    if (!platform::utf16ToUtf8(text.data(), text.size(), out))
        out.clear();
    return out;
}

char16_t foldCase(char16_t c)
{
    if (c < 0x80)
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    // Outside ASCII the result depends on the process's locale, and each UTF-16 unit is folded by
    // itself.
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

bool startsWithNoCase(const std::u16string &text, const std::u16string &prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (foldCase(text[i]) != foldCase(prefix[i]))
            return false;
    return true;
}

}  // namespace

// ---- CShellStaticRefs

HRESULT CShellStaticRefs::QueryInterface(REFIID riid, void **object)
{
    if (!object)
        return E_POINTER;
    if (riid == IID_IUnknown) {
        *object = static_cast<IUnknown *>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CShellStaticRefs::AddRef()
{
    // The lock is not recursive: code that already holds it must call addRefLocked instead, as
    // acquireStaticRefs does.
    std::lock_guard<std::mutex> guard(shellModule().lock);
    ULONG count = addRefLocked();
    KIVOSHELL_LOG(LOG_DEBUG, kLogger) << "CShellStaticRefs ref: " << count;
    return count;
}

ULONG CShellStaticRefs::Release()
{
    ShellModule &module = shellModule();
    std::lock_guard<std::mutex> guard(module.lock);
    ULONG count = --m_refs;
    KIVOSHELL_LOG(LOG_DEBUG, kLogger) << "CShellStaticRefs ref: " << count;
    if (count == 0) {
        // Done under the lock: a concurrent acquireStaticRefs waits, then finds refs null and
        // makes a new object and client. The local module refers to state outside this object, so
        // it stays usable after the delete.
        delete this;
        module.refs = nullptr;
    }
    return count;
}

// Runs from Release with the module lock held, so it must not take that lock itself.
CShellStaticRefs::~CShellStaticRefs()
{
    ShellModule &module = shellModule();
    if (module.hostLevel == HOST_SHELL) {
        KIVOSHELL_LOG(LOG_VERBOSE, kLogger) << "Shell - No more active objects";
        delete module.client;
        module.client = nullptr;
    }
}

CShellStaticRefs *acquireStaticRefs()
{
    ShellModule &module = shellModule();
    std::lock_guard<std::mutex> guard(module.lock);
    if (module.refs) {
        // Under the lock that the last release also takes, so the object cannot go meanwhile.
        ULONG count = module.refs->addRefLocked();
        KIVOSHELL_LOG(LOG_DEBUG, kLogger) << "CShellStaticRefs ref: " << count;
        return module.refs;
    }
    module.refs = new CShellStaticRefs();
    // Other hosts get no client here, and without one isMemberOfImpl answers S_FALSE.
    if (module.hostLevel == HOST_SHELL && !module.client)
        module.client = new IPCClient(makePipeName(module.codeName));
    return module.refs;
}

// ---- class factories

CClassFactory::CClassFactory() : m_refs(0), m_staticRefs(acquireStaticRefs()) {}

CClassFactory::~CClassFactory()
{
    m_staticRefs->Release();
}

HRESULT CClassFactory::QueryInterface(REFIID riid, void **object)
{
    if (!object)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *object = static_cast<IClassFactory *>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef()
{
    return ++m_refs;
}

ULONG CClassFactory::Release()
{
    ULONG count = --m_refs;
    if (count == 0)
        delete this;
    return count;
}

HRESULT CClassFactory::LockServer(BOOL)
{
    return S_OK;
}

HRESULT CShellOverlayExtClassFactory::CreateInstance(IUnknown *outer, REFIID riid, void **object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    CShellOverlayExt *ext = new (std::nothrow) CShellOverlayExt(m_type);
    if (!ext)
        return E_OUTOFMEMORY;
    // The object starts at 0, so this holds it during the query. On success the count goes 1, 2, 1
    // and the caller owns the last one; for an unknown interface it goes 1, 0 and Release deletes
    // the object.
    ext->AddRef();
    HRESULT hr = ext->QueryInterface(riid, object);
    ext->Release();
    return hr;
}

// ---- overlay objects

CShellOverlayExt::CShellOverlayExt(int type)
    : m_refs(0), m_staticRefs(acquireStaticRefs()), m_type(type)
{
    m_pipeName = makePipeName(shellModule().codeName);
    KIVOSHELL_LOG(LOG_VERBOSE, kLogger)
        << "Created Shell handler type:" << m_type << '"' << " Pipe: " << utf8Of(m_pipeName);
}

HRESULT CShellOverlayExt::QueryInterface(REFIID riid, void **object)
{
    if (!object)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IShellIconOverlayIdentifier) {
        *object = static_cast<IShellIconOverlayIdentifier *>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CShellOverlayExt::AddRef()
{
    return ++m_refs;
}

ULONG CShellOverlayExt::Release()
{
    ULONG count = --m_refs;
    if (count == 0) {
        // Copied out first, since the member is gone after the delete; the destructor does not
        // give this reference back.
        CShellStaticRefs *refs = m_staticRefs;
        delete this;
        refs->Release();
    }
    return count;
}

HRESULT CShellOverlayExt::IsMemberOf(LPCWSTR path, DWORD attributes)
{
    // An exception must not pass through the interface into the host, so it ends as "no badge".
    try {
        return isMemberOfImpl(path, attributes);
    } catch (const std::exception &e) {
        KIVOSHELL_LOG(LOG_WARN, kLogger) << "IsMemberOf - Unexpected Exception " << e.what();
    } catch (...) {
        KIVOSHELL_LOG(LOG_WARN, kLogger) << "IsMemberOf - Unexpected Exception (unknown)";
    }
    return S_FALSE;
}

HRESULT CShellOverlayExt::isMemberOfImpl(LPCWSTR pathText, DWORD attributes)
{
    if (!pathText)
        return S_FALSE;
    ShellModule &module = shellModule();
    const std::u16string prefix = badgeFolderPrefix(module.codeName);
    if (prefix.empty())
        return S_FALSE;
    const std::u16string path(pathText);
    // The sync folder itself, having no "/" after its name, gets no badge.
    if (!startsWithNoCase(path, prefix)) {
        KIVOSHELL_LOG(LOG_DEBUG, kLogger) << "IsMemberOf ignoring " << utf8Of(path) << " flags: "
                                          << std::hex << attributes;
        return S_FALSE;
    }
    if (path.size() > kMaxPathChars)
        return S_FALSE;
    const std::string pathUtf8 = utf8Of(path);
    if (pathUtf8.empty())
        return S_FALSE;  // not valid UTF-16: nothing the client could match
    // A folder /s/a gives "D\/s/a?" and a file of that name "F\/s/a?".
    std::string request = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? "D\\" : "F\\";
    request += pathUtf8;
    request += '?';
    std::string reply;
    // Read without the module lock: the reference this object holds keeps the client from being
    // deleted.
    IPCClient *client = module.client;
    // Type 0 asks anew each time, while types 1 and 2 may take the reply kept from an equal
    // request. When type 0 is asked first, an item costs one exchange.
    if (!client || !client->transact(request, reply, m_type != 0))
        return S_FALSE;
    // Every received byte counts, so a letter followed by a zero byte has size 2 and is refused.
    if (reply.size() != 1) {
        KIVOSHELL_LOG(LOG_WARN, kLogger) << "IPC Call response unexpected length - " << reply.size();
        return S_FALSE;
    }
    // Each letter fits at most one type, so a given reply never puts two of the badges on an item.
    switch (reply[0]) {
    case 'Y':
        return m_type == 0 ? S_OK : S_FALSE;
    case 'P':
        return m_type == 1 ? S_OK : S_FALSE;
    case 'I':
        return m_type == 2 ? S_OK : S_FALSE;
    case 'U':
        return S_FALSE;
    default:
        KIVOSHELL_LOG(LOG_WARN, kLogger) << "IPC call returned - " << reply;
        return S_FALSE;
    }
}

HRESULT CShellOverlayExt::GetOverlayInfo(LPWSTR iconFile, int cchMax, int *index, DWORD *flags)
{
    if (iconFile && cchMax > 0) {
        std::u16string path;
        platform::utf8ToUtf16(shellModule().path.data(), shellModule().path.size(), path);
        // One place is kept for the terminating zero: with cchMax 10, at most 9 units are copied.
        const size_t n = std::min(path.size(), static_cast<size_t>(cchMax - 1));
        path.copy(iconFile, n);
        iconFile[n] = u'\0';
    }
    // All types name this library's own file as the icon source, so the index tells their badges
    // apart.
    if (index)
        *index = m_type;
    if (flags)
        *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    return S_OK;
}

HRESULT CShellOverlayExt::GetPriority(int *priority)
{
    if (priority)
        *priority = 99;
    return S_OK;
}

}  // namespace kivoshell
