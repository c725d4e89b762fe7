#pragma once
// The runtime folder (XDG_RUNTIME_DIR) of a test: where the program, the file-manager module and the
// tests' own servers make their Unix sockets. A socket address holds a path of 107 bytes, and the
// program's longest socket name grows with the user's login name (up to 32 characters), so the
// folder is as short as the run command's own: /tmp/kivo.XXXXXX, 16 bytes, under /tmp whatever
// TMPDIR names (a deep TMPDIR would eat the room), private to the user (0700), and removed with
// everything in it when the object goes, whether the test passed or not.
#include <cstddef>

#include "peers/files.h"
#include "peers/scoped_env.h"

namespace kivotest {

// The longest login name a user may have (the system's own limit for new users).
constexpr std::size_t kLongestLoginName = 32;

class RuntimeDir : public TempDir
{
public:
    static constexpr char kPattern[] = "/tmp/kivo.XXXXXX";
    static constexpr std::size_t kLength = sizeof kPattern - 1;

    // mkdtemp makes the folder 0700.
    RuntimeDir() : TempDir(kPattern) {}
};

// A runtime folder that this process's XDG_RUNTIME_DIR names while the object lives (what was
// there before is put back).
class ScopedRuntimeDir : public RuntimeDir
{
public:
    ScopedRuntimeDir() : m_env("XDG_RUNTIME_DIR", path()) {}

private:
    ScopedEnv m_env;
};

}  // namespace kivotest
