// File handle calls on real files in a private folder, and on pipes and bad handles.
#include "platform/file.h"
#include "platform/io_util.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace platform;
using testio::Handle;

namespace {

std::u16string wide(const std::string &text)
{
    std::u16string out;
    EXPECT_TRUE(detail::utf8ToUtf16(text, out)) << text;
    return out;
}

class FileTest : public ::testing::Test
{
protected:
    // A new file of that content, opened for reading and writing.
    Handle makeFile(const std::string &name, const std::string &content)
    {
        std::u16string path = wide(dir.path() + "/" + name);
        Handle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                             nullptr));
        EXPECT_NE(INVALID_HANDLE_VALUE, h.get()) << GetLastError();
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
        h = f.get();
    }
    std::int64_t value = 0;
    // The last error is taken right after each call.
    const auto failed = [](BOOL ok) { return !ok && GetLastError() == ERROR_INVALID_HANDLE; };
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
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), GetFileAttributesW(name));
}

TEST_F(FileTest, NamesThatAreNoValidTextAreRefused)
{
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
    std::string narrow = "left over";
    EXPECT_TRUE(detail::utf16ToUtf8(nullptr, narrow)) << "no text is empty text";
    EXPECT_EQ("", narrow);
    const char16_t pair[] = {u'x', 0xD83D, 0xDE00, 0};
    ASSERT_TRUE(detail::utf16ToUtf8(pair, narrow));
    EXPECT_EQ("x\xf0\x9f\x98\x80", narrow);
    std::u16string back;
    ASSERT_TRUE(detail::utf8ToUtf16(narrow, back));
    EXPECT_EQ(std::u16string(pair), back);
    EXPECT_FALSE(detail::utf8ToUtf16("\xc0\x80", back)) << "overlong";
    EXPECT_FALSE(detail::utf8ToUtf16("\xe2\x82", back)) << "truncated";
}

}  // namespace
