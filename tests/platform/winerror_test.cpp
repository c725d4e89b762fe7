/*
 * Checks how failures of system calls and of getaddrinfo become Windows error codes, which texts
 * belong to such codes, and how the last error is kept. errnoToWin and eaiToWin do the
 * translation; setLastErrorFromErrno adds the step of storing the result where GetLastError finds
 * it. The stored value belongs to the calling thread.
 */
#include "platform/winerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <thread>

using namespace platform;

TEST(WinErrorTest, ErrnoMapsToWindowsCodes)
{
    // Several errno values may share a code, as EACCES and EPERM do with 5, so the mapping cannot
    // be reversed.
    struct Case
    {
        int err;
        DWORD code;
    } cases[] = {
        {0, 0},
        {ENOENT, 2},
        {EACCES, 5},
        {EPERM, 5},
        {EBADF, 6},
        {EPIPE, 109},
        {ENOSPC, 112},
        {ECANCELED, 995},
        {EILSEQ, 1113},
        {ECONNREFUSED, 10061},
        {ECONNRESET, 10054},
        {ETIMEDOUT, 10060},
        {EADDRINUSE, 10048},
        {ENOTSOCK, 10038},
        {EAGAIN, 10035},
        {EHOSTUNREACH, 10065},
        {ENETUNREACH, 10051},
        {ESHUTDOWN, 10058},
        {EEXIST, 183},
        {EINVAL, 87},
        {ENOTEMPTY, 145},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.code, errnoToWin(c.err)) << strerror(c.err);
    // An errno the table does not know must still be a failure.
    EXPECT_EQ(ERROR_GEN_FAILURE, errnoToWin(EBADMSG));
}

TEST(WinErrorTest, AddrInfoErrorsMapToWinsockCodes)
{
    EXPECT_EQ(WSAHOST_NOT_FOUND, eaiToWin(EAI_NONAME));
    EXPECT_EQ(WSATRY_AGAIN, eaiToWin(EAI_AGAIN));
    EXPECT_EQ(WSANO_RECOVERY, eaiToWin(EAI_FAIL));
    EXPECT_EQ(WSAEAFNOSUPPORT, eaiToWin(EAI_FAMILY));
    EXPECT_EQ(WSATYPE_NOT_FOUND, eaiToWin(EAI_SERVICE));
    // EAI_SYSTEM says only that the reason is in errno, so errno must still hold the failed call's
    // value when eaiToWin runs.
    errno = ECONNREFUSED;
    EXPECT_EQ(WSAECONNREFUSED, eaiToWin(EAI_SYSTEM));
}

TEST(WinErrorTest, MessagesAreFixedEnglishTexts)
{
    EXPECT_STREQ("The operation completed successfully.", errorMessage(0));
    EXPECT_STREQ("The system cannot find the file specified.", errorMessage(2));
    EXPECT_STREQ("No connection could be made because the target machine actively refused it.",
                 errorMessage(10061));
    // An unknown code gives null, not an empty text, so callers must test for it before use.
    EXPECT_EQ(nullptr, errorMessage(4242424));
}

TEST(WinErrorTest, LastErrorIsPerThread)
{
    SetLastError(5);
    // Starts at 1 so that the 0 expected from a fresh thread cannot be a value that was never
    // written.
    DWORD seen = 1;
    std::thread t([&] {
        seen = GetLastError();
        SetLastError(87);
    });
    t.join();
    EXPECT_EQ(0u, seen);
    EXPECT_EQ(5u, GetLastError());
    // The translated code is both returned and stored.
    EXPECT_EQ(2u, setLastErrorFromErrno(ENOENT));
    EXPECT_EQ(2u, GetLastError());
}
