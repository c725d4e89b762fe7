#pragma once
// Runs an outside program for a test: the input goes through a temporary file, the standard output
// comes back as bytes. Every run is bounded by coreutils' timeout so that a stuck peer fails the
// test instead of hanging it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "peers/files.h"

namespace kivotest {

struct CommandResult
{
    int status = -1;  // exit code, or -1 when the program did not exit normally
    std::string out;
};

inline bool haveProgram(const std::string &name)
{
    return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

// The python3 that scripts/setup provisions (with its Debian modules, such as protobuf), even
// when another python3 comes first on PATH.
inline std::string python3()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs `command` under sh with `input` on its standard input; at most `seconds` seconds.
inline CommandResult runCommand(const std::string &command,
                                const std::string &input = std::string(), int seconds = 120)
{
    TempDir dir;
    CommandResult result;
    if (dir.path().empty())
        return result;
    writeFile(dir.file("in"), input);
    writeFile(dir.file("cmd"), command);
    std::string line = "timeout " + std::to_string(seconds) + " sh '" + dir.file("cmd") + "' < '" +
                       dir.file("in") + "' > '" + dir.file("out") + "' 2> '" + dir.file("err") +
                       "'";
    int raw = std::system(line.c_str());
    if (raw != -1 && WIFEXITED(raw))
        result.status = WEXITSTATUS(raw);
    result.out = readFile(dir.file("out"));
    return result;
}

}  // namespace kivotest
