#pragma once
// Helpers of the engine's database tests: a private temporary folder and the sqlite3 CLI.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "peers/shell.h"

namespace synctest {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kivo-sync-XXXXXX").string();
        if (!::mkdtemp(&pattern[0]))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

using kivotest::shellQuote;

// Runs the sqlite3 CLI on the database with the SQL on its standard input; its standard output.
// exitCode receives the CLI's exit status.
inline std::string sqliteCli(const std::string &database, const std::string &sql,
                             int *exitCode = nullptr)
{
    char scriptPath[] = "/tmp/kivo-sql-XXXXXX";
    int fd = ::mkstemp(scriptPath);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    if (::write(fd, sql.data(), sql.size()) != (ssize_t)sql.size()) {
        ::close(fd);
        throw std::runtime_error("write failed");
    }
    ::close(fd);
    std::string command = "sqlite3 -batch " + shellQuote(database) + " < " + scriptPath + " 2>&1";
    std::string output;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ::unlink(scriptPath);
        throw std::runtime_error("popen failed");
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    int status = ::pclose(pipe);
    ::unlink(scriptPath);
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

inline std::string integrityCheck(const std::string &database)
{
    return sqliteCli(database, "PRAGMA integrity_check;\n");
}

}  // namespace synctest
