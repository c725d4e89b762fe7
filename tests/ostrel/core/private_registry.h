#pragma once
// Private registry roots for one test: the user and machine stores live in a fresh folder that
// goes with the object. Header only: just the registry tests need it.
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <utility>
#include <vector>

class PrivateRegistry
{
public:
    PrivateRegistry()
    {
        char tmpl[] = "/tmp/kivoconfig-XXXXXX";
        m_dir = mkdtemp(tmpl);
        for (const char *v : {"KIVOSYNC_REGISTRY_USER", "KIVOSYNC_REGISTRY_MACHINE"}) {
            const char *old = getenv(v);
            m_saved.emplace_back(v, old ? old : "");
        }
        setenv("KIVOSYNC_REGISTRY_USER", (m_dir + "/user").c_str(), 1);
        setenv("KIVOSYNC_REGISTRY_MACHINE", (m_dir + "/machine").c_str(), 1);
    }
    ~PrivateRegistry()
    {
        for (const auto &s : m_saved) {
            if (s.second.empty())
                unsetenv(s.first.c_str());
            else
                setenv(s.first.c_str(), s.second.c_str(), 1);
        }
        nftw(m_dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    PrivateRegistry(const PrivateRegistry &) = delete;
    PrivateRegistry &operator=(const PrivateRegistry &) = delete;

    // The folder holding the stores: "user" and "machine" below it.
    const std::string &dir() const { return m_dir; }

private:
    static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        ::remove(path);
        return 0;
    }

    std::string m_dir;
    std::vector<std::pair<std::string, std::string>> m_saved;
};
