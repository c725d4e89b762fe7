// A buffered stream over a pipe that a separate process feeds in random chunk sizes, with pauses.
#include "ostrel/streams/buffered.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/handle.h"
#include "process_util.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::ChildProcess;
using kivotest::runOnFiber;
using kivotest::TempDir;

namespace {

// Writes the file to standard output in chunks of 1 to 5000 bytes, pausing now and then.
const char *kFeeder = R"PY(
import os, random, sys, time
data = open(sys.argv[1], "rb").read()
random.seed(int(sys.argv[2]))
i = 0
while i < len(data):
    n = random.randint(1, 5000)
    os.write(1, data[i:i + n])
    i += n
    if random.random() < 0.05:
        time.sleep(0.002)
)PY";

// Lines of varied lengths, some of them blank, and now and then a "head" ending in a blank line.
std::string makeText(unsigned seed, std::vector<std::string> &lines)
{
    std::mt19937 rng(seed);
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        std::string line(rng() % 300, 'x');
        for (char &c : line)
            c = char('a' + rng() % 26);
        lines.push_back(line);
        text += line + "\n";
    }
    return text;
}

void readAllLines(BufferedStream &s, const std::vector<std::string> &lines)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        // Alternate between readLine and find + read.
        if (i % 3 == 2) {
            std::int64_t at = s.find('\n');
            ASSERT_EQ((std::int64_t)lines[i].size(), at) << "line " << i;
            Buffer b;
            ASSERT_EQ((size_t)at + 1, s.read(b, (size_t)at + 1));
            ASSERT_EQ(lines[i] + "\n", b.asString()) << "line " << i;
        } else {
            ASSERT_EQ(lines[i], s.readLine()) << "line " << i;
        }
    }
    // The writer is gone: a pipe's end of data raises.
    EXPECT_THROW(s.readLine(), UnexpectedEofException);
}

}  // namespace

TEST(BufferedPeerTest, PipeFedByAnotherProcessOnFibers)
{
    TempDir dir;
    std::vector<std::string> lines;
    kivotest::writeFile(dir.file("text"), makeText(1, lines));
    ChildProcess feeder({"/usr/bin/python3", "-c", kFeeder, dir.file("text"), "11"});
    ASSERT_TRUE(feeder.started());
    IOManager io(2, false);
    runOnFiber(io, [&] {
        auto pipe = boost::make_shared<HandleStream>(
            platform::adoptFd(::dup(feeder.stdoutFd()), platform::FdKind::Pipe), &io);
        BufferedStream s(pipe);
        s.setBufferSize(4096);
        readAllLines(s, lines);
    });
    EXPECT_EQ(0, feeder.wait());
}

TEST(BufferedPeerTest, PipeFedByAnotherProcessBlockingWithPartialReads)
{
    TempDir dir;
    std::vector<std::string> lines;
    std::string text = makeText(2, lines);
    kivotest::writeFile(dir.file("text"), text);
    ChildProcess feeder({"/usr/bin/python3", "-c", kFeeder, dir.file("text"), "12"});
    auto pipe = boost::make_shared<HandleStream>(
        platform::adoptFd(::dup(feeder.stdoutFd()), platform::FdKind::Pipe));
    BufferedStream s(pipe);
    s.partialReads(true);
    std::string got;
    std::mt19937 rng(3);
    for (int i = 0; i < 100000 && got.size() < text.size(); ++i) {
        Buffer b;
        size_t n = s.read(b, 1 + rng() % 10000);
        ASSERT_GT(n, 0u);
        got += b.asString();
    }
    EXPECT_EQ(text, got);
    Buffer b;
    EXPECT_THROW(s.read(b, 1), UnexpectedEofException);
    EXPECT_EQ(0, feeder.wait());
}
