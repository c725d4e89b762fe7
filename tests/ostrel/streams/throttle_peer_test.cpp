// Throttled writes measured by an outside reader on the other end of a socket pair.
#include "ostrel/streams/throttle.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/handle.h"
#include "process_util.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::ChildProcess;
using kivotest::runOnFiber;

namespace {

// Reads standard input to its end and prints the byte count and the rate in bits per second,
// measured from the first arrival (whose bytes are not counted) to the last.
const char *kReader = R"PY(
import os, time
first_t = None
first_n = 0
last_t = None
total = 0
while True:
    b = os.read(0, 1 << 20)
    now = time.monotonic()
    if not b:
        break
    if first_t is None:
        first_t, first_n = now, len(b)
    total += len(b)
    last_t = now
print(total, int((total - first_n) * 8 / (last_t - first_t)))
)PY";

class ThrottlePeerTest : public ::testing::TestWithParam<unsigned int>
{};

}  // namespace

TEST_P(ThrottlePeerTest, OutsideReaderSeesTheRate)
{
    unsigned int bps = GetParam();
    int fds[2];
    // Close-on-exec: the reader must hold only its own end, or it would never see the end of data.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    ChildProcess reader({"/usr/bin/python3", "-c", kReader}, false, true, fds[1]);
    ::close(fds[1]);
    ASSERT_TRUE(reader.started());
    // About 2.5 seconds' worth at the rate.
    const size_t total = bps / 8 * 5 / 2;
    IOManager io(1, false);
    runOnFiber(io, [&] {
        auto socket = boost::make_shared<HandleStream>(
            platform::adoptFd(fds[0], platform::FdKind::Socket), &io);
        ThrottleStream s(
            socket, [bps] { return bps; }, &io);
        Buffer data;
        data.appendBytes(std::string(total, 'r'));
        size_t sent = 0;
        for (int i = 0; i < 100000 && sent < total; ++i) {
            size_t n = s.write(data, data.readableSize());
            EXPECT_LE(n, std::max<size_t>(1, bps / 80));
            data.consumeFront(n);
            sent += n;
        }
        EXPECT_EQ(total, sent);
        s.close();
    });
    std::istringstream result(reader.readAll());
    size_t received = 0;
    double measured = 0;
    result >> received >> measured;
    EXPECT_EQ(0, reader.wait());
    std::printf("throttled at %u bps, the reader measured %.0f bps (%+.1f%%)\n", bps, measured,
                (measured - bps) * 100.0 / bps);
    EXPECT_EQ(total, received);
    // The throttle promises a ceiling: the reader never sees more than the rate (10% for the
    // measurement). A busy machine only makes the writer late, so the floor is a loose one that
    // still tells a throttle far too slow from one that keeps the rate.
    EXPECT_LE(measured, bps * 1.10) << "measured " << measured << " bps for " << bps;
    EXPECT_GE(measured, bps * 0.50) << "measured " << measured << " bps for " << bps;
}

INSTANTIATE_TEST_SUITE_P(Rates, ThrottlePeerTest, ::testing::Values(400000u, 3200000u));
