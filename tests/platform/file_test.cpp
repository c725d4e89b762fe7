// File handle calls on real files in a private folder, and on pipes and bad handles.
#include "platform/file.h"
#include "platform/io_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <unistd.h>

using namespace platform;
using testio::Handle;

namespace {

// Bad UTF-8 is only recorded as a test failure and the caller still gets whatever out holds: an
// ASSERT needs a void function, and this one returns a value.
std::u16string wide(const std::string &text)
{
    std::u16string out;
    EXPECT_TRUE(detail::utf8ToUtf16(text, out)) << text;
    return out;
}

// GoogleTest builds a new fixture for each test, so every test starts in an empty folder of its
// own, and names such as "a" need to be unique only within one test.
class FileTest : public ::testing::Test
{
protected:
    // A new file of that content, opened for reading and writing.
    Handle makeFile(const std::string &name, const std::string &content)
    {
        std::u16string path = wide(dir.path() + "/" + name);
        // CREATE_NEW refuses a name that exists, so a test can make the same name again only after
        // the file is gone.
        Handle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                             nullptr));
        EXPECT_NE(INVALID_HANDLE_VALUE, h.get()) << GetLastError();
        // The write goes straight to the descriptor and leaves the file position after the
        // content, at 10 for "0123456789". A test that depends on the position must move it first.
        EXPECT_EQ(static_cast<ssize_t>(content.size()),
                  ::write(handleFd(h), content.data(), content.size()));
        return h;
    }

    testio::TempDir dir;
};

TEST_F(FileTest, SizeMoveTruncateAndFlushSucceedAndClearTheLastError)
{
    Handle f = makeFile("a", "0123456789");
    std::int64_t size = -1;
    // An error planted before each call shows that success itself resets the last error; without
    // it, a leftover ERROR_SUCCESS would pass the checks too.
    SetLastError(ERROR_INVALID_FUNCTION);
    ASSERT_TRUE(GetFileSizeEx(f, &size));
    EXPECT_EQ(10, size);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());

    std::int64_t at = -1;
    SetLastError(ERROR_INVALID_FUNCTION);
    ASSERT_TRUE(SetFilePointerEx(f, 4, &at, FILE_BEGIN));
    EXPECT_EQ(4, at);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());

    SetLastError(ERROR_INVALID_FUNCTION);
    // The cut depends on the move above: makeFile left the position at 10, and ending the file
    // there would change nothing.
    ASSERT_TRUE(SetEndOfFile(f));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    ASSERT_TRUE(GetFileSizeEx(f, &size));
    EXPECT_EQ(4, size) << "the file ends where the pointer stood";

    SetLastError(ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(FlushFileBuffers(f));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
}

TEST_F(FileTest, PipesHaveNoSizeButFlush)
{
    auto pipe = testio::pipePair();
    std::int64_t size = 7;
    EXPECT_FALSE(GetFileSizeEx(pipe.second, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
    EXPECT_EQ(7, size) << "a failed call leaves the size alone";
    SetLastError(ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(FlushFileBuffers(pipe.second)) << "nothing to write out for a pipe";
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
}

TEST_F(FileTest, CallsOnAClosedHandleFailAsAnInvalidHandle)
{
    HANDLE h;
    {
        Handle f = makeFile("b", "x");
        // The raw value outlives its owner: f closes the handle at the end of this block, so h
        // then names a closed handle.
        h = f.get();
    }
    std::int64_t value = 0;
    // The last error is taken right after each call.
    const auto failed = [](BOOL ok) { return !ok && GetLastError() == ERROR_INVALID_HANDLE; };
    // Braced initialisers run in the order written, so each row's call and its reading of the last
    // error are finished before the next row's call can change it.
    const struct
    {
        const char *what;
        bool failedAsInvalid;
    } cases[] = {
        {"GetFileSizeEx", failed(GetFileSizeEx(h, &value))},
        {"FlushFileBuffers", failed(FlushFileBuffers(h))},
        {"SetEndOfFile", failed(SetEndOfFile(h))},
        {"SetFilePointerEx", failed(SetFilePointerEx(h, 0, &value, FILE_BEGIN))},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(c.failedAsInvalid) << c.what;
}

TEST_F(FileTest, MovingWithAnUnknownMethodOrBeforeTheStartIsRefused)
{
    Handle f = makeFile("c", "abc");
    std::int64_t at = 9;
    // A distance of 0 is no reason to refuse, so the method 7 alone must cause the failure.
    EXPECT_FALSE(SetFilePointerEx(f, 0, &at, 7));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(SetFilePointerEx(f, -1, &at, FILE_BEGIN));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(9, at);
}

TEST_F(FileTest, MakingFoldersAndTemporaryFiles)
{
    std::u16string sub = wide(dir.path() + "/sub");
    SetLastError(ERROR_INVALID_FUNCTION);
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    EXPECT_FALSE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());

    char16_t name[MAX_PATH];
    SetLastError(ERROR_INVALID_FUNCTION);
    ASSERT_EQ(1u, GetTempFileNameW(sub.c_str(), u"kv", 0, name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    // Only an existing file has attributes, so this shows that the call created the file and did
    // not just fill in a name.
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), GetFileAttributesW(name));
}

// What a handle of an opened path is: the kind the calls treat it as, close-on-exec always, and
// non-blocking only where operations park (not on a regular file, whose reads and writes
// complete at once).
TEST_F(FileTest, OpenedPathsGetTheirKindCloseOnExecAndBlockingModeRight)
{
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // A reader of the FIFO of its own, so that opening it for writing does not wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The returned handle is a temporary that closes at the end of this statement, so only the
    // file stays and the loop below opens it afresh.
    makeFile("plain", "abc");
    const struct
    {
        std::string path;
        DWORD access;
        DWORD type;
        bool nonBlocking;
    } cases[] = {
        {dir.path() + "/plain", GENERIC_READ, FILE_TYPE_DISK, false},
        {dir.path() + "/plain", GENERIC_READ | GENERIC_WRITE, FILE_TYPE_DISK, false},
        {fifo, GENERIC_WRITE, FILE_TYPE_PIPE, true},
        {"/dev/null", GENERIC_READ, FILE_TYPE_CHAR, true},
    };
    for (const auto &c : cases) {
        // The pass without flags must come first: the delete-on-close pass removes the path, and
        // another open with OPEN_EXISTING would find nothing.
        for (DWORD flags : {DWORD(0), FILE_FLAG_DELETE_ON_CLOSE}) {
            if (flags && c.path == "/dev/null")
                continue;  // never delete a device
            std::u16string path = wide(c.path);
            Handle h(CreateFileW(path.c_str(), c.access, 0, nullptr, OPEN_EXISTING, flags,
                                 nullptr));
            ASSERT_NE(INVALID_HANDLE_VALUE, h.get()) << c.path << " " << GetLastError();
            EXPECT_EQ(c.type, GetFileType(h)) << c.path;
            const int fd = handleFd(h);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.path;
            EXPECT_EQ(c.nonBlocking, (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) << c.path;
        }
        if (c.path != "/dev/null") {
            EXPECT_NE(0, ::access(c.path.c_str(), F_OK)) << c.path << " deleted on close";
        }
        // Two rows use this file, and the delete-on-close pass of this row has just removed it;
        // the next row's OPEN_EXISTING needs it back.
        if (c.path == dir.path() + "/plain")
            makeFile("plain", "abc");
    }
    ::close(reader);
}

// A temporary file made and opened in one step: a private regular file of the usual name,
// readable and writable through its handle, kept or deleted on close as asked; a folder that is
// not there leaves nothing behind and says so.
TEST_F(FileTest, TemporaryFilesComeOpenedInOneStep)
{
    std::u16string folder = wide(dir.path());
    for (DWORD flags : {DWORD(0), FILE_FLAG_DELETE_ON_CLOSE}) {
        char16_t name[MAX_PATH];
        SetLastError(ERROR_INVALID_FUNCTION);
        std::string path;
        {
            Handle h(CreateTempFileW(folder.c_str(), u"kvrest", flags, name));
            ASSERT_NE(INVALID_HANDLE_VALUE, h.get()) << GetLastError();
            EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
            ASSERT_TRUE(detail::utf16ToUtf8(name, path));
            // Just the first three letters of the prefix "kvrest" are kept; with the slash that
            // makes 4 characters after the folder.
            EXPECT_EQ(dir.path() + "/kvr", path.substr(0, dir.path().size() + 4));
            EXPECT_EQ(".tmp", path.substr(path.size() - 4));
            // "/kvr" is 4 characters, the part in the middle 8 and ".tmp" 4, so a folder path of
            // 20 characters gives a name of 36.
            EXPECT_EQ(dir.path().size() + 4 + 8 + 4, path.size()) << path;
            struct stat st;
            ASSERT_EQ(0, ::stat(path.c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(0600u, st.st_mode & 07777);
            EXPECT_EQ(FILE_TYPE_DISK, GetFileType(h));
            const int fd = handleFd(h);
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
            EXPECT_EQ(O_RDWR, ::fcntl(fd, F_GETFL) & O_ACCMODE);
            // Explicit offsets keep the file position out of it: a plain read after a plain write
            // would start behind the five bytes.
            ASSERT_EQ(5, ::pwrite(fd, "hello", 5, 0));
            char back[5];
            ASSERT_EQ(5, ::pread(fd, back, 5, 0));
            EXPECT_EQ("hello", std::string(back, 5));
        }
        // The handle has closed by now: with flags 0 the file must still be there, with
        // delete-on-close it must not.
        EXPECT_EQ(flags == 0, ::access(path.c_str(), F_OK) == 0) << path;
    }

    std::u16string missing = wide(dir.path() + "/not-there");
    char16_t name[MAX_PATH];
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateTempFileW(missing.c_str(), u"x", 0, name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateTempFileW(nullptr, u"x", 0, name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(FileTest, NamesThatAreNoValidTextAreRefused)
{
    // A high surrogate such as 0xD800 needs a low one, 0xDC00 to 0xDFFF, right after it, but here
    // 'b' follows. In loneLow a low one comes with no high one before it.
    const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
    const char16_t loneLow[] = {0xDC00, 0};
    for (const char16_t *name : {loneHigh, loneLow}) {
        EXPECT_EQ(INVALID_HANDLE_VALUE,
                  CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
        EXPECT_FALSE(CreateDirectoryW(name, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(name));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    }
    // Starts non-empty so that the conversion has to replace old content, not append to it.
    std::string narrow = "left over";
    EXPECT_TRUE(detail::utf16ToUtf8(nullptr, narrow)) << "no text is empty text";
    EXPECT_EQ("", narrow);
    // The two surrogates make one code point above 0xFFFF: 0x10000 + 0x3D * 0x400 + 0x200 =
    // 0x1F600, which takes four bytes in UTF-8.
    const char16_t pair[] = {u'x', 0xD83D, 0xDE00, 0};
    ASSERT_TRUE(detail::utf16ToUtf8(pair, narrow));
    EXPECT_EQ("x\xf0\x9f\x98\x80", narrow);
    std::u16string back;
    ASSERT_TRUE(detail::utf8ToUtf16(narrow, back));
    EXPECT_EQ(std::u16string(pair), back);
    // C0 80 spells code point 0 in two bytes where one would do, and UTF-8 allows the shortest
    // form only.
    EXPECT_FALSE(detail::utf8ToUtf16("\xc0\x80", back)) << "overlong";
    // 0xE2 opens a three-byte sequence, but just two bytes are there.
    EXPECT_FALSE(detail::utf8ToUtf16("\xe2\x82", back)) << "truncated";
}

}  // namespace
