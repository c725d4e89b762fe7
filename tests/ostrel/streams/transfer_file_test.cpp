// transferStream between files: the bytes are copied inside the kernel, with the same results,
// positions and failures as a copy through memory.
#include "ostrel/streams/transfer.h"

#include <gtest/gtest.h>

#include <functional>

#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/memory.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::runOnFiber;
using kivotest::TempDir;

namespace {

// Copies files of patterned bytes with transferStream and checks the returned count, the stream
// positions, the bytes that land on disk and the errors raised. Each parameterised test runs twice
// through run(), once with blocking streams and once on a fiber of an I/O manager, and must behave
// the same both ways. Output streams are closed before the result is read back and compared with
// the same pattern.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // Letters alternate 13 apart and move on by one every 4099 bytes: index 0 is A, 1 is N, 4099
    // is O and 4100 is B. As 4099 is not a power of two, a 65536-byte piece put in the wrong place
    // shows: index 65536 holds P, not A.
    for (size_t i = 0; i < n; ++i)
        s[i] = char('A' + (i * 13 + i / 4099) % 26);
    return s;
}

// Parameter: with an I/O manager (the streams keep their own positions) or blocking.
class TransferFileTest : public ::testing::TestWithParam<bool>
{
protected:
    // The I/O manager lives only for this call, so streams built on the pointer have to be created
    // and destroyed inside f.
    void run(const std::function<void(IOManager *)> &f)
    {
        if (GetParam()) {
            IOManager io(1, false);
            runOnFiber(io, [&] { f(&io); });
        } else {
            f(nullptr);
        }
    }
    TempDir dir;
};

}  // namespace

TEST_P(TransferFileTest, WholeFileAndPositions)
{
    kivotest::writeFile(dir.file("in"), pattern(300000));
    // The handle logger says how the bytes went.
    std::vector<std::string> lines;
    {
        ostreltest::LogCapture handleLog("ostrel:streams:handle", DEBUG);
        run([&](IOManager *io) {
            FileStream in(dir.file("in"), FileStream::READ, FileStream::OPEN_EXISTING, io);
            FileStream out(dir.file("out"), FileStream::READWRITE, FileStream::CREATE_NEW, io);
            out.write("head:", 5);
            EXPECT_EQ(300000u, transferStream(in, out));
            EXPECT_EQ(300000, in.seek(0, Stream::CURRENT));
            // The five bytes of "head:" come first, so the destination ends at 5 + 300000 while
            // the source stands at 300000.
            EXPECT_EQ(300005, out.seek(0, Stream::CURRENT));
            out.write(":tail", 5);  // lands after the copied bytes
            out.close();
        });
        lines = handleLog.texts();
    }
    bool inKernel = false, throughMemory = false;
    for (const std::string &line : lines) {
        // Looks for a copy_file_range call that moved a full 65536 bytes; 300000 bytes hold four
        // such pieces and 37856 more.
        inKernel |= line.find(" copy_file_range(") != std::string::npos &&
                    line.find("): 65536") != std::string::npos;
        // A single ReadFile line would mean that some bytes passed through the program's own
        // memory.
        throughMemory |= line.find(" ReadFile(") != std::string::npos;
    }
    EXPECT_TRUE(inKernel);
    EXPECT_FALSE(throughMemory);
    EXPECT_EQ("head:" + pattern(300000) + ":tail", kivotest::readFile(dir.file("out")));
}

TEST_P(TransferFileTest, ExactCountFromTheMiddle)
{
    kivotest::writeFile(dir.file("in"), pattern(250));
    run([&](IOManager *io) {
        FileStream in(dir.file("in"), FileStream::READ, FileStream::OPEN_EXISTING, io);
        FileStream out(dir.file("out"), FileStream::WRITE, FileStream::CREATE_NEW, io);
        in.seek(50, Stream::BEGIN);
        EXPECT_EQ(100u, transferStream(in, out, 100));
        EXPECT_EQ(150, in.seek(0, Stream::CURRENT));
        char rest[200];
        // Asks for 200 bytes but gets the 100 between 150 and the end at 250, so the transfer took
        // no more of the source than it was told to.
        EXPECT_EQ(100u, in.read(rest, sizeof rest));
        out.close();
    });
    EXPECT_EQ(pattern(250).substr(50, 100), kivotest::readFile(dir.file("out")));
}

TEST_P(TransferFileTest, ShortSourceLogsAndRaises)
{
    kivotest::writeFile(dir.file("in"), pattern(150000));
    ostreltest::LogCapture log("ostrel:stream:transfer");
    run([&](IOManager *io) {
        FileStream in(dir.file("in"), FileStream::READ, FileStream::OPEN_EXISTING, io);
        FileStream out(dir.file("out"), FileStream::WRITE, FileStream::CREATE_NEW, io);
        // The 150000 bytes that exist are still written before the exception, as the file
        // comparison below shows.
        EXPECT_THROW(transferStream(in, out, 200000), UnexpectedEofException);
        out.close();
        FileStream empty(dir.file("empty"), FileStream::READWRITE, FileStream::CREATE_NEW, io);
        FileStream other(dir.file("other"), FileStream::WRITE, FileStream::CREATE_NEW, io);
        // Without a count, the end of the source is a normal finish and an empty file gives 0;
        // with a count of 10 the same end is an error.
        EXPECT_EQ(0u, transferStream(empty, other));
        EXPECT_THROW(transferStream(empty, other, 10), UnexpectedEofException);
    });
    EXPECT_EQ(pattern(150000), kivotest::readFile(dir.file("out")));
    EXPECT_TRUE(log.hasLineStartingWith("only read 150000/200000 from "));
}

TEST_P(TransferFileTest, AppendingDestinationIsCopiedThroughMemory)
{
    kivotest::writeFile(dir.file("in"), pattern(100000));
    kivotest::writeFile(dir.file("log"), "old;");
    run([&](IOManager *io) {
        FileStream in(dir.file("in"), FileStream::READ, FileStream::OPEN_EXISTING, io);
        // copy_file_range refuses a destination opened for appending, so the transfer needs the
        // other route, and the bytes must still follow "old;".
        FileStream out(dir.file("log"), FileStream::APPEND, FileStream::OPEN_EXISTING, io);
        EXPECT_EQ(100000u, transferStream(in, out));
        out.close();
    });
    EXPECT_EQ("old;" + pattern(100000), kivotest::readFile(dir.file("log")));
}

TEST_P(TransferFileTest, ReadOnlyDestinationFailsAsAWriteWould)
{
    kivotest::writeFile(dir.file("in"), pattern(1000));
    kivotest::writeFile(dir.file("ro"), "");
    run([&](IOManager *io) {
        FileStream in(dir.file("in"), FileStream::READ, FileStream::OPEN_EXISTING, io);
        FileStream out(dir.file("ro"), FileStream::READ, FileStream::OPEN_EXISTING, io);
        try {
            transferStream(in, out);
            ADD_FAILURE() << "wrote into a read-only stream";
        } catch (NativeException &e) {
            const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
            ASSERT_TRUE(api);
            // The error names the call an ordinary write would have failed in, so callers need not
            // know which route the copy took.
            EXPECT_STREQ("WriteFile", *api);
        }
    });
}

TEST_P(TransferFileTest, FileIntoMemoryAndBack)
{
    kivotest::writeFile(dir.file("in"), pattern(70000));
    run([&](IOManager *io) {
        FileStream in(dir.file("in"), FileStream::READ, FileStream::OPEN_EXISTING, io);
        MemoryStream memory;
        EXPECT_EQ(70000u, transferStream(in, memory));
        // The first transfer leaves the memory stream at its end; without the rewind the second
        // would find nothing to copy.
        memory.seek(0, Stream::BEGIN);
        FileStream out(dir.file("out"), FileStream::WRITE, FileStream::CREATE_NEW, io);
        EXPECT_EQ(70000u, transferStream(memory, out));
        out.close();
    });
    EXPECT_EQ(pattern(70000), kivotest::readFile(dir.file("out")));
}

// The names replace the numeric suffixes, so a failure shows which mode it came from.
INSTANTIATE_TEST_SUITE_P(Modes, TransferFileTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "IOManager" : "Blocking";
                         });

TEST(TransferFileCancelTest, CancelledDestinationRaisesTheAbort)
{
    TempDir dir;
    kivotest::writeFile(dir.file("in"), pattern(1000));
    IOManager io(1, false);
    runOnFiber(io, [&] {
        FileStream in(dir.file("in"), FileStream::READ, FileStream::OPEN_EXISTING, &io);
        FileStream out(dir.file("out"), FileStream::WRITE, FileStream::CREATE_NEW, &io);
        // Cancelling before the transfer starts makes the outcome independent of timing: the first
        // write is refused and the file stays empty.
        out.cancelWrite();
        EXPECT_THROW(transferStream(in, out), OperationAbortedException);
        out.close();
    });
    EXPECT_EQ("", kivotest::readFile(dir.file("out")));
}
