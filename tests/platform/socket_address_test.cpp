// The one check of Unix socket paths (platform/namedpipe.h), which every socket of the program,
// the overlay library, the Nautilus module and the tests goes through: a path fits a socket
// address up to the limit and not one byte past it, and a pipe's socket is made right up to the
// limit, whatever the ".lock" file beside it needs.
#include "platform/namedpipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "peers/files.h"
#include "peers/scoped_env.h"
#include "platform/handle.h"
#include "platform/winerror.h"

using namespace platform;
using kivotest::ScopedEnv;
using kivotest::TempDir;

namespace {

// A folder under the scratch folder padded so that folder + tail has exactly `length` bytes.
std::string paddedFolder(const std::string &scratch, std::size_t tailLength, std::size_t length)
{
    const std::size_t fixed = scratch.size() + 1 + tailLength;
    EXPECT_LT(fixed, length) << "the scratch folder is too deep for this test";
    return scratch + "/" + std::string(length - fixed, 'd');
}

}  // namespace

TEST(SocketAddressTest, PathsAtAndPastTheLimit)
{
    EXPECT_EQ(107u, kMaxSocketPathLength);
    struct Case
    {
        const char *what;
        std::string path;
        bool fits;
    } cases[] = {
        {"one byte", "/", true},
        {"at the limit", "/" + std::string(kMaxSocketPathLength - 1, 'a'), true},
        {"one past the limit", "/" + std::string(kMaxSocketPathLength, 'a'), false},
        {"far past the limit", "/" + std::string(300, 'a'), false},
        {"empty (an unnamed address)", "", false},
        {"with a NUL inside", std::string("/tmp/a\0b", 8), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sockaddr_un address;
        std::memset(&address, 0x55, sizeof address);
        ASSERT_EQ(c.fits, fillSocketAddress(c.path, address));
        if (c.fits) {
            EXPECT_EQ(AF_UNIX, address.sun_family);
            EXPECT_EQ(c.path, std::string(address.sun_path));
        } else {
            EXPECT_EQ(0, address.sun_family);
            EXPECT_EQ('\0', address.sun_path[0]);
            const std::string why = socketPathTooLong(c.path);
            EXPECT_NE(std::string::npos, why.find(c.path)) << why;
            EXPECT_NE(std::string::npos, why.find("107")) << why;
        }
    }
}

TEST(SocketAddressTest, TheLongestPathThatFitsIsASocket)
{
    TempDir scratch;
    // The kernel takes the longest path the check lets through.
    const std::string path = paddedFolder(scratch.path(), 2, kMaxSocketPathLength) + "/s";
    ASSERT_EQ(0, ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700));
    sockaddr_un address;
    ASSERT_TRUE(fillSocketAddress(path, address));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address))
        << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(0, ::access(path.c_str(), F_OK));
}

TEST(SocketAddressTest, PipeSocketsAreMadeUpToTheLimit)
{
    TempDir scratch;
    const std::string leaf = "pipe-name";
    const std::string tail = "/kivosync/" + leaf;
    struct Case
    {
        std::size_t length;
        bool made;
    } cases[] = {
        {kMaxSocketPathLength, true},
        {kMaxSocketPathLength + 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string runtime = paddedFolder(scratch.path(), tail.size(), c.length);
        ASSERT_TRUE(::mkdir(runtime.c_str(), 0700) == 0 || errno == EEXIST);
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
        const std::u16string name = u"\\\\.\\pipe\\pipe-name";
        std::string path;
        DWORD error = 0;
        EXPECT_EQ(c.made, namedPipePath(name.c_str(), path, error)) << error;
        EXPECT_EQ(runtime + tail, path);
        ASSERT_EQ(c.length, path.size());
        HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0,
                                       0, nullptr);
        if (c.made) {
            EXPECT_NE(INVALID_HANDLE_VALUE, pipe) << GetLastError();
            EXPECT_EQ(0, ::access(path.c_str(), F_OK));
            CloseHandle(pipe);
        } else {
            EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, error);
            EXPECT_EQ(INVALID_HANDLE_VALUE, pipe);
            EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, GetLastError());
        }
    }
}
