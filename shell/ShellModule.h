#pragma once
// The state of one loaded copy of the extension library, shared by its entry points and its
// objects.
#include <mutex>
#include <string>

#include "shell/com.h"

namespace kivoshell {

class IPCClient;
class CShellStaticRefs;

struct ShellModule
{
    std::string path;      // this library's file
    std::string codeName;  // from its file name
    std::string hostExe;
    int hostLevel = 0;
    bool attached = false;  // the load passed the host gate
    std::mutex lock;        // guards refs (and the pipe client made with it)
    CLSID clsids[3] = {};
    CShellStaticRefs *refs = nullptr;
    IPCClient *client = nullptr;
};

ShellModule &shellModule();

// The module reference object, made (with the pipe client, in file-manager hosts) when none
// exists; the caller owns one reference.
CShellStaticRefs *acquireStaticRefs();

}  // namespace kivoshell
