#include "shell/nautilus/OverlayHandlers.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

extern "C" {
#include <glib.h>
}

#include "shell/ConfigUtils.h"
#include "shell/Guids.h"

using namespace kivoshell;

namespace kivonautilus {

namespace {

const char kShellLibrary[] = "libkivosyncshell.so";

// The extension library, looked for from the module's own folder: beside it (a build tree), by
// the way from the installation's module folder to its library folder (cmake --install), two
// folders up (the package's library folder); the same beside the file a link to the module names
// (a module linked from a build); and last in the library folder the build was configured for.
void *openShellLibrary(std::string &tried)
{
    std::vector<std::string> folders;
    Dl_info info;
    if (::dladdr(reinterpret_cast<void *>(&openShellLibrary), &info) && info.dli_fname) {
        const std::string here = info.dli_fname;
        folders.push_back(here.substr(0, here.rfind('/') + 1));
        if (char *real = ::realpath(here.c_str(), nullptr)) {
            const std::string target = real;
            std::free(real);
            const std::string folder = target.substr(0, target.rfind('/') + 1);
            if (folder != folders.front())
                folders.push_back(folder);
        }
    }
    std::vector<std::string> candidates;
    for (const std::string &folder : folders)
        for (const std::string &way :
             {std::string(kShellLibrary), std::string(KIVO_SHELL_LIBRARY_FROM_MODULE),
              "../../" + std::string(kShellLibrary)})
            if (std::find(candidates.begin(), candidates.end(), folder + way) == candidates.end())
                candidates.push_back(folder + way);
    candidates.push_back(KIVO_SHELL_INSTALLED_LIBRARY);
    for (const std::string &path : candidates) {
        if (path.empty() || path[0] != '/')
            continue;
        if (::access(path.c_str(), F_OK) != 0)
            continue;
        if (void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return library;
        tried += "\n  " + path + ": " + ::dlerror();
    }
    if (tried.empty())
        for (const std::string &path : candidates)
            tried += "\n  " + path + ": not found";
    return nullptr;
}

}  // namespace

const std::string &libraryCodeName()
{
    static const std::string name = codeNameOfFile(kShellLibrary);
    return name;
}

Handlers loadHandlers()
{
    Handlers h;
    // While the badges are off the library is not loaded at all: loaded then, it would stay inert
    // for the life of the process, and badges switched on later could not show.
    if (!badgesEnabled(libraryCodeName()))
        return h;
    std::string tried;
    h.library = openShellLibrary(tried);
    if (!h.library) {
        g_warning("kivosync: the overlay extension library cannot be loaded:%s", tried.c_str());
        return h;
    }
    auto getClassObject =
        reinterpret_cast<DllGetClassObjectFn>(::dlsym(h.library, "DllGetClassObject"));
    Dl_info info;
    std::string codeName;
    if (getClassObject && ::dladdr(reinterpret_cast<void *>(getClassObject), &info) &&
        info.dli_fname) {
        std::string file = info.dli_fname;
        codeName = codeNameOfFile(file.substr(file.rfind('/') + 1));
    }
    CLSID clsids[3];
    if (!getClassObject || !loadOverlayGuids(codeName, clsids))
        return h;
    h.answerCounts =
        reinterpret_cast<ShellPipeAnswerCountsFn>(::dlsym(h.library, "ShellPipeAnswerCounts"));
    for (int type = 0; type < 3; ++type) {
        IClassFactory *factory = nullptr;
        if (getClassObject(clsids[type], IID_IClassFactory, reinterpret_cast<void **>(&factory)) != S_OK ||
            !factory)
            continue;  // badges off, or a class the library does not serve
        void *object = nullptr;
        if (factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier, &object) == S_OK)
            h.handler[type] = static_cast<IShellIconOverlayIdentifier *>(object);
        factory->Release();
    }
    return h;
}

void releaseHandlers(Handlers &h)
{
    for (IShellIconOverlayIdentifier *&handler : h.handler) {
        if (handler)
            handler->Release();
        handler = nullptr;
    }
    h.answerCounts = nullptr;
    if (h.library) {
        auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(h.library, "DllCanUnloadNow"));
        if (canUnload && canUnload() == S_OK)
            ::dlclose(h.library);
        h.library = nullptr;
    }
}

int badgeOf(const Handlers &h, const std::u16string &path, bool directory, Asked &asked)
{
    // The module is the library's only user in the file manager: what the counts gained meanwhile
    // is this item's.
    unsigned long answered = 0, unanswered = 0;
    if (h.answerCounts)
        h.answerCounts(&answered, &unanswered);
    const DWORD attributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    int badge = -1;
    for (int type = 0; type < 3 && badge < 0; ++type)
        if (h.handler[type] && h.handler[type]->IsMemberOf(path.c_str(), attributes) == S_OK)
            badge = type;
    unsigned long answeredNow = answered, unansweredNow = unanswered;
    if (h.answerCounts)
        h.answerCounts(&answeredNow, &unansweredNow);
    asked = answeredNow != answered       ? Asked::Answered
            : unansweredNow != unanswered ? Asked::Unanswered
                                          : Asked::Not;
    return badge;
}

}  // namespace kivonautilus
