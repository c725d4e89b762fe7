// A 200 MB file copied file -> socket -> file with transferStream, checked with sha1sum.
#include "ostrel/streams/transfer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "ostrel/fibersynchronization.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/handle.h"
#include "process_util.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::ChildProcess;
using kivotest::runOnFiber;
using kivotest::TempDir;

namespace {

const size_t kSize = 200u << 20;

// A file of pseudo-random bytes (so that a misplaced chunk changes the digest).
void makeFile(const std::string &path, size_t size)
{
    // The size is also the seed further down, so a given size gives the same bytes on every run.
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::mt19937_64 rng(size);
    std::vector<std::uint64_t> block(1 << 16);
    for (size_t done = 0; done < size;) {
        for (auto &v : block)
            v = rng();
        // A block is 65536 * 8 = 524288 bytes; the last write is cut to what is left, so a size
        // that is no multiple of a block still comes out exact.
        size_t n = std::min(size - done, block.size() * sizeof(std::uint64_t));
        ASSERT_EQ(n, fwrite(block.data(), 1, n, f));
        done += n;
    }
    fclose(f);
}

std::string sha1sum(const std::string &path)
{
    ChildProcess child({"/usr/bin/sha1sum", path});
    std::string out = child.readAll();
    EXPECT_EQ(0, child.wait());
    // A SHA-1 digest is 40 hex digits; the file name printed after it is cut off, since the two
    // paths being compared differ.
    return out.substr(0, 40);
}

}  // namespace

TEST(TransferPeerTest, FileToSocketToFileOnFibers)
{
    TempDir dir;
    std::string in = dir.file("in"), out = dir.file("out");
    makeFile(in, kSize);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    IOManager io(2, false);
    runOnFiber(io, [&] {
        HandleStream sender(platform::adoptFd(fds[0], platform::FdKind::Socket), &io);
        HandleStream receiver(platform::adoptFd(fds[1], platform::FdKind::Socket), &io);
        FiberEvent received(false);
        unsigned long long got = 0;
        io.schedule([&] {
            FileStream file(out, FileStream::WRITE, FileStream::CREATE_NEW, &io);
            got = transferStream(receiver, file);
            // Closed before the event is set, so that the file is finished by the time its digest
            // is taken.
            file.close();
            received.set();
        });
        FileStream file(in, FileStream::READ, FileStream::OPEN_EXISTING, &io);
        EXPECT_EQ(kSize, transferStream(file, sender, kSize));
        sender.close();  // the receiver's copy ends at the socket's end of data
        // The scheduled copy uses the receiver, the count and the event by reference, so this body
        // must not end before that copy has.
        received.wait();
        EXPECT_EQ(kSize, got);
    });
    EXPECT_EQ(sha1sum(in), sha1sum(out));
}

TEST(TransferPeerTest, FileToSocketToFileBlocking)
{
    TempDir dir;
    std::string in = dir.file("in"), out = dir.file("out");
    makeFile(in, 20u << 20);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    HandleStream receiver(platform::adoptFd(fds[1], platform::FdKind::Socket));
    unsigned long long got = 0;
    // A blocking write stops once the socket's buffer is full, so the reading side needs a thread
    // of its own while this one sends.
    std::thread reader([&] {
        FileStream file(out, FileStream::WRITE, FileStream::CREATE_NEW);
        got = transferStream(receiver, file);
    });
    {
        // The inner block ends the sender before the join: the reader copies without a count, so
        // it stops at the socket's end of data.
        HandleStream sender(platform::adoptFd(fds[0], platform::FdKind::Socket));
        FileStream file(in);
        EXPECT_EQ(20u << 20, transferStream(file, sender));
    }
    reader.join();
    EXPECT_EQ(20u << 20, got);
    EXPECT_EQ(sha1sum(in), sha1sum(out));
}
