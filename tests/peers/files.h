#pragma once
// Scratch folders and whole-file reads and writes for tests.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <system_error>

namespace kivotest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end of the test.
class TempDir
{
public:
    TempDir() : TempDir(defaultPattern()) {}
    // One made from a mkdtemp pattern of the caller's (a full path ending in XXXXXX).
    explicit TempDir(std::string pattern)
    {
        if (!::mkdtemp(&pattern[0]))
            throw std::runtime_error("cannot make a scratch folder like " + pattern);
        path_ = pattern;
    }
    ~TempDir()
    {
        if (path_.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static std::string defaultPattern()
    {
        const char *base = std::getenv("TMPDIR");
        return std::string(base && *base ? base : "/tmp") + "/kivotest.XXXXXX";
    }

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

// True when the path names something the caller may reach (a link is followed).
inline bool fileExists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// The names in a folder, without "." and ".."; none when it cannot be read.
inline std::set<std::string> listDir(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.insert(e->d_name);
    ::closedir(d);
    return names;
}

}  // namespace kivotest
