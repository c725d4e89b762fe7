#pragma once
// Helpers shared by the platform tests: private store roots, child processes and UTF-16 text.
#include "platform/registry.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "peers/files.h"

namespace kivotest {

// A fresh folder under the system temporary folder, removed with everything in it at the end.
// Points the user root, the machine root and the protection key folder of this process (and of
// the children it starts) at folders of their own, and puts the old environment back at the end.
class IsolatedStore
{
public:
    IsolatedStore();
    ~IsolatedStore();
    std::string userRoot() const { return dir_.path() + "/user"; }
    std::string machineRoot() const { return dir_.path() + "/machine"; }
    std::string protectDir() const { return dir_.path() + "/protect"; }
    const std::string &base() const { return dir_.path(); }

private:
    TempDir dir_;
    std::map<std::string, std::string> saved_;
    std::vector<std::string> unset_;
};

// UTF-16 from ASCII/UTF-8 text (tests use plain text).
std::u16string W(const std::string &utf8);
std::string narrow(const std::u16string &text);

// REG_SZ bytes of a text, with its terminating zero.
std::string szData(const std::string &utf8);

// A child program: this test program started again with KIVO_TEST_CHILD=<name>; its arguments
// come in KIVO_TEST_ARGS (separated by "\x1f"). Register with a static Child object.
typedef std::function<int(const std::vector<std::string> &)> ChildMain;
struct Child
{
    Child(const std::string &name, ChildMain main);
};

struct ProcessResult
{
    bool exited = false;  // false: killed by a signal or by the time limit
    int status = -1;  // exit code, or the signal
    bool timedOut = false;
    std::string output;  // standard output
};

// Runs a program to its end, at most timeoutMs. env entries are "NAME=value" added to ours.
ProcessResult runProcess(const std::vector<std::string> &argv, int timeoutMs,
                         const std::vector<std::string> &env = {}, const std::string &input = "");

// Starts a program without waiting; returns its pid.
int startProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
// Waits for a started program, at most timeoutMs (then kills it).
ProcessResult waitProcess(int pid, int timeoutMs);

// Runs a registered child of this test program.
ProcessResult runChild(const std::string &name, const std::vector<std::string> &args,
                       int timeoutMs);
int startChild(const std::string &name, const std::vector<std::string> &args);

// python3 and the store helper written in Python (tests/platform/regstore.py).
std::string regstorePy();
std::string python();
ProcessResult runRegstore(const std::vector<std::string> &args, int timeoutMs = 30000);

// Polls cond every few milliseconds until it holds or timeoutMs passes.
bool waitFor(const std::function<bool()> &cond, int timeoutMs);

// The data of a value, or "<error N>".
std::string queryValue(platform::HKEY key, const std::string &name,
                       platform::DWORD *type = nullptr);

}  // namespace kivotest
