// The library as an in-process server: loading and unloading, the host-process gate and the
// exported entry points.
#include <sys/stat.h>

#include <string>

#include "shell/ConfigUtils.h"
#include "shell/Guids.h"
#include "shell/IPCClient.h"
#include "shell/ShellLog.h"
#include "shell/ShellModule.h"
#include "shell/ShellOverlayExt.h"

#define KIVOSHELL_EXPORT extern "C" __attribute__((visibility("default")))

namespace kivoshell {

namespace {

const char kLogger[] = "shell:main";

enum { DLL_PROCESS_DETACH = 0, DLL_PROCESS_ATTACH = 1 };

void setupShellLogging(ShellModule &module)
{
    platform::DWORD level = 0;
    const std::string path = shellLogSetting(module.codeName, level);
    if (level == 0 || path.empty())
        return;
    std::string folder = path.substr(0, path.rfind('/'));
    ::mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    if (!setLogFile(path))
        return;  // no log file; nothing else depends on it
    KIVOSHELL_LOG(LOG_INFO, kLogger) << "Logging enabled. Shell loaded in " << module.hostExe
                                     << " Codename: " << module.codeName
                                     << " Level: " << module.hostLevel;
    if (level == 2) {
        setLogLevel(LOG_VERBOSE);
        KIVOSHELL_LOG(LOG_VERBOSE, kLogger) << "VERBOSE level logging enabled";
    } else if (level >= 3) {
        setLogLevel(LOG_DEBUG);
        KIVOSHELL_LOG(LOG_DEBUG, kLogger) << "DEBUG level logging enabled";
    }
}

void initShell(ShellModule &module)
{
    if (module.hostLevel == HOST_IDLE)
        return;
    setupShellLogging(module);
    if (!loadOverlayGuids(module.codeName, module.clsids))
        KIVOSHELL_LOG(LOG_DEBUG, kLogger) << "Failed to initialize Guids";
}

BOOL shutdownShell(ShellModule &module)
{
    if (module.hostLevel == HOST_SETUP || module.hostLevel == HOST_SHELL) {
        KIVOSHELL_LOG(LOG_VERBOSE, kLogger) << "Shell Unloading";
        setLogFile(std::string());
    }
    return 1;
}

BOOL DllMain(int reason)
{
    ShellModule &module = shellModule();
    if (reason == DLL_PROCESS_DETACH)
        return shutdownShell(module);
    if (reason != DLL_PROCESS_ATTACH)
        return 1;
    module.path = modulePath();
    module.codeName = moduleCodeName();
    module.hostExe = hostExeName();
    module.hostLevel = hostLevelOf(module.hostExe);
    // A file manager gets nothing while the badges are off (a process started after they are
    // switched on does); any other program gets nothing at all.
    if (module.hostLevel == HOST_SHELL && !badgesEnabled(module.codeName))
        return 0;
    if (module.hostLevel == HOST_REFUSED)
        return 0;
    initShell(module);
    return 1;
}

// A library cannot refuse to load here as it can on Windows: a refused attach leaves it loaded
// but inert (no class objects; it may be unloaded at once).
__attribute__((constructor)) void onLoad()
{
    shellModule().attached = DllMain(DLL_PROCESS_ATTACH) != 0;
}

__attribute__((destructor)) void onUnload()
{
    if (shellModule().attached)
        DllMain(DLL_PROCESS_DETACH);
}

}  // namespace

ShellModule &shellModule()
{
    static ShellModule *module = new ShellModule();  // outlives every static destructor
    return *module;
}

}  // namespace kivoshell

using namespace kivoshell;

KIVOSHELL_EXPORT HRESULT DllCanUnloadNow()
{
    bool canUnload;
    {
        ShellModule &module = shellModule();
        std::lock_guard<std::mutex> guard(module.lock);
        canUnload = module.refs == nullptr;
    }
    KIVOSHELL_LOG(LOG_DEBUG, kLogger) << "DllCanUnloadNow: " << (canUnload ? "true" : "false");
    return canUnload ? S_OK : S_FALSE;
}

KIVOSHELL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void **object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    ShellModule &module = shellModule();
    if (!module.attached || module.hostLevel <= HOST_SETUP)
        return CLASS_E_CLASSNOTAVAILABLE;
    CShellStaticRefs *refs = acquireStaticRefs();
    int type = -1;
    for (int i = 0; i < 3 && type < 0; ++i)
        if (clsid == module.clsids[i] && module.clsids[i] != CLSID{})
            type = i;
    if (type < 0 || !badgesEnabled(module.codeName)) {
        refs->Release();
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    CShellOverlayExtClassFactory *factory = new (std::nothrow) CShellOverlayExtClassFactory(type);
    if (!factory) {
        refs->Release();
        return E_OUTOFMEMORY;
    }
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    refs->Release();
    return hr;
}

// For the Nautilus module, which asks on behalf of a file manager that keeps each answer: the
// questions the client program answered and left unanswered so far (ShellPipeAnswerCountsFn),
// so that the items it got no answer for are asked about again once the program answers.
KIVOSHELL_EXPORT void ShellPipeAnswerCounts(unsigned long *answered, unsigned long *unanswered)
{
    unsigned long yes = 0, no = 0;
    {
        ShellModule &module = shellModule();
        std::lock_guard<std::mutex> guard(module.lock);
        if (module.client)
            module.client->answerCounts(yes, no);
    }
    if (answered)
        *answered = yes;
    if (unanswered)
        *unanswered = no;
}

static HRESULT registerNothing()
{
    return shellModule().attached && shellModule().hostLevel >= HOST_SETUP ? S_OK : SELFREG_E_CLASS;
}

KIVOSHELL_EXPORT HRESULT DllRegisterServer()
{
    return registerNothing();
}

KIVOSHELL_EXPORT HRESULT DllUnregisterServer()
{
    return registerNothing();
}
