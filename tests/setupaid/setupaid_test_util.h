#pragma once
// Helpers of the installer-action and package tests: a temporary folder and a command's output.
#include <string>

namespace setupaidtest {

// A fresh folder under /tmp, removed with what it holds at the end.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// Runs a shell command line of the test's own (fixed words and quoted temporary paths), standard
// error with standard output; status: the exit code, -1 when it did not exit.
std::string runCommand(const std::string &command, int *status);

// A path in single quotes for such a command line (the tests' paths hold no quote).
std::string quote(const std::string &text);

}  // namespace setupaidtest
