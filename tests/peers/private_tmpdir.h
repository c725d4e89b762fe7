#pragma once
// A temporary folder of the test program's own, named by TMPDIR for the whole run and removed with
// everything in it at the end: for the programs whose code under test makes the user's temporary
// folder ($TMPDIR/kivosync-<uid>) and keeps its path for the life of the process, so that neither
// that folder outlives the run nor a test's own folder, gone after the test, is kept as the place.
// An area's helper registers it once (a *_util.cpp of the folder, linked into each program):
//   static ::testing::Environment *const env =
//       ::testing::AddGlobalTestEnvironment(new kivotest::PrivateTmpdir);
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace kivotest {

class PrivateTmpdir : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const char *old = std::getenv("TMPDIR");
        m_had = old != nullptr;
        m_old = old ? old : "";
        std::string made = std::string(old && *old ? old : "/tmp") + "/kivotest.XXXXXX";
        if (!::mkdtemp(&made[0]))
            throw std::runtime_error("cannot make a temporary folder like " + made);
        m_path = made;
        // Open as /tmp is (sticky, anyone may make a folder there): the tests' services that run
        // as another user (the proxy) keep their files in folders below it.
        if (::chmod(m_path.c_str(), 01777) != 0)
            throw std::runtime_error("cannot open " + m_path + " to every user");
        ::setenv("TMPDIR", m_path.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_had)
            ::setenv("TMPDIR", m_old.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

private:
    std::string m_path, m_old;
    bool m_had = false;
};

}  // namespace kivotest
