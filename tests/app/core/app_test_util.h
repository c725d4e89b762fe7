#pragma once
// Helpers of the client program's core tests: private registry and protection folders, and a
// recorder of the lines a logger writes.
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/log.h"

namespace apptest {

// The MD5 digest of bytes in lower-case hexadecimal, as the service names a package's.
std::string md5Hex(const std::string &bytes);

// A fresh temporary folder, removed with everything in it at the end.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// Points the registry's user and machine roots and the protection key folder at folders of their
// own, sets the product code name "kivosync", and puts the old environment back at the end.
class IsolatedStore
{
public:
    IsolatedStore();
    ~IsolatedStore();
    std::string userRoot() const { return m_dir.path() + "/user"; }
    std::string machineRoot() const { return m_dir.path() + "/machine"; }
    std::string protectDir() const { return m_dir.path() + "/protect"; }
    const std::string &base() const { return m_dir.path(); }
    // Points the protection key folder elsewhere (another user's key).
    void useProtectDir(const std::string &dir);

private:
    TempDir m_dir;
    std::vector<std::pair<std::string, std::string>> m_saved;
    std::vector<std::string> m_unset;
    void set(const char *name, const std::string &value);
};

// Collects the lines written to a logger (and its children) at or above a level while alive.
class LogRecorder
{
public:
    LogRecorder(const std::string &logger, Ostrel::LogLevel level);
    ~LogRecorder();
    struct Line
    {
        Ostrel::LogLevel level;
        std::string text;
    };
    std::vector<Line> lines() const;
    // Lines at exactly that level containing the text.
    int count(Ostrel::LogLevel level, const std::string &text) const;
    // Whether any line contains the text.
    bool contains(const std::string &text) const;

private:
    struct Sink;
    Ostrel::Logger::ptr m_logger;
    Ostrel::LogLevel m_oldLevel;
    boost::shared_ptr<Sink> m_sink;
};

}  // namespace apptest
