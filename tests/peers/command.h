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

namespace kivotest {

struct CommandResult
{
    int status = -1;  // exit code, or -1 when the program did not exit normally
    std::string out;
};

class TempDir
{
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kivotest.XXXXXX";
        char *made = mkdtemp(&tmpl[0]);
        if (made)
            path_ = made;
    }
    ~TempDir()
    {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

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
