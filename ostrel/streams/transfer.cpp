#include "ostrel/streams/transfer.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "ostrel/buffer.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/fiber.h"
#include "ostrel/log.h"
#include "ostrel/parallel.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/handle.h"
#include "ostrel/streams/null.h"

namespace Ostrel {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:stream:transfer");

ConfigVar<unsigned long long>::ptr makeChunkSize()
{
    ConfigVar<unsigned long long>::ptr var = Config::lookup<unsigned long long>(
        "transferstream.chunksize", 65536ull, "transfer chunk size.");
    // With a chunk of 0 every read would look like the end of the source.
    var->beforeChange.connect([](const unsigned long long &v) { return v > 0; });
    return var;
}

ConfigVar<unsigned long long>::ptr g_chunkSize = makeChunkSize();

struct Copy
{
    Copy(Stream &src, Stream &dst, unsigned long long toTransfer, unsigned long long chunkSize)
        : src(src), dst(dst), toTransfer(toTransfer), chunkSize(chunkSize), total(0), readCount(0),
          readBuffer(&buffers[0]), writeBuffer(&buffers[1])
    {}

    size_t nextReadSize() const { return (size_t)std::min(toTransfer - total, chunkSize); }

    void readJob()
    {
        readCount = src.read(*readBuffer, nextReadSize());
        OSTREL_LOG_TRACE(g_log) << "read " << readCount << " bytes from " << &src;
    }

    void writeJob()
    {
        while (writeBuffer->readableSize() > 0) {
            size_t m = dst.write(*writeBuffer, writeBuffer->readableSize());
            OSTREL_LOG_TRACE(g_log) << "wrote " << m << " bytes to " << &dst;
            writeBuffer->consumeFront(m);
        }
    }

    Stream &src;
    Stream &dst;
    unsigned long long toTransfer;
    unsigned long long chunkSize;
    unsigned long long total;
    size_t readCount;
    Buffer buffers[2];
    Buffer *readBuffer;
    Buffer *writeBuffer;
};

// The read job and then the write job on the calling fiber, ending as runParallel would: both
// run, and the read's failure is raised before the write's.
void runInTurn(Copy &copy)
{
    std::exception_ptr failure;
    try {
        copy.readJob();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        copy.writeJob();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

[[noreturn]] void shortSource(Stream &src, unsigned long long total, unsigned long long toTransfer)
{
    if (total > 0) {
        OSTREL_LOG_ERROR(g_log) << "only read " << total << "/" << toTransfer << " from " << &src;
    }
    OSTREL_THROW_EXCEPTION(UnexpectedEofException());
}

unsigned long long finished(Stream &src, Stream &dst, unsigned long long total,
                            unsigned long long toTransfer)
{
    OSTREL_LOG_VERBOSE(g_log) << "transferred " << total << "/" << toTransfer << " from " << &src
                              << " to " << &dst;
    return total;
}

// Between two files the kernel copies the bytes without bringing them into memory. Returns the
// bytes copied; stops early (leaving the rest to the copy through memory) when it cannot go on.
unsigned long long copyInKernel(Stream &src, Stream &dst, unsigned long long toTransfer,
                                unsigned long long chunkSize, bool &ended)
{
    ended = false;
    HandleStream *from = dynamic_cast<HandleStream *>(&src);
    HandleStream *to = dynamic_cast<HandleStream *>(&dst);
    unsigned long long total = 0;
    if (!from || !to)
        return 0;
    while (total < toTransfer) {
        long long n = from->copyFileRange(*to, (size_t)std::min(toTransfer - total, chunkSize));
        if (n < 0)
            break;
        OSTREL_LOG_TRACE(g_log) << "read " << n << " bytes from " << &src;
        if (n == 0) {
            ended = true;
            break;
        }
        OSTREL_LOG_TRACE(g_log) << "wrote " << n << " bytes to " << &dst;
        total += (unsigned long long)n;
    }
    return total;
}

}  // namespace

unsigned long long transferStream(Stream &src, Stream &dst, unsigned long long toTransfer)
{
    OSTREL_LOG_DEBUG(g_log) << "transferring " << toTransfer << " bytes from " << &src << " to "
                            << &dst;
    if (toTransfer == 0)
        return 0;
    unsigned long long chunkSize = g_chunkSize->value();
    bool ended = false;
    unsigned long long copied = copyInKernel(src, dst, toTransfer, chunkSize, ended);
    if (ended) {
        if (toTransfer == ~0ull)
            return finished(src, dst, copied, toTransfer);
        shortSource(src, copied, toTransfer);
    }
    if (copied >= toTransfer)
        return finished(src, dst, copied, toTransfer);

    Copy copy(src, dst, toTransfer, chunkSize);
    copy.total = copied;
    size_t firstAsked = copy.nextReadSize();
    copy.readJob();
    copy.total += copy.readCount;
    if (copy.readCount == 0) {
        if (toTransfer == ~0ull)
            return copied;
        shortSource(src, copied, toTransfer);
    }

    if (&dst == &NullStream::get()) {
        // Nothing to write: read and discard.
        Buffer &buffer = *copy.readBuffer;
        while (true) {
            buffer.clear();
            size_t t = copy.nextReadSize();
            if (t == 0)
                break;
            size_t n = src.read(buffer, t);
            OSTREL_LOG_TRACE(g_log) << "read " << n << " bytes from " << &src;
            copy.total += n;
            if (n == 0) {
                if (toTransfer == ~0ull)
                    return copy.total;
                OSTREL_THROW_EXCEPTION(UnexpectedEofException());
            }
        }
        return copy.total;
    }

    Copy *state = &copy;
    std::vector<boost::function<void()>> jobs;
    jobs.push_back([state]() { state->readJob(); });
    jobs.push_back([state]() { state->writeJob(); });
    std::vector<Fiber::ptr> fibers;
    bool overlapped = Scheduler::current() != nullptr;
    // A first read that gave less than it asked for has most likely met the end of the source (a
    // file gives less only there): the next read then returns at once, and overlapping it with
    // the write would cost more than the whole copy, since each fiber maps a stack and unmaps it
    // again. That one cycle runs in turn, with the outcome of an overlapped one.
    bool firstCycle = true;
    bool firstReadShort = copy.readCount < firstAsked;
    while (true) {
        // The buffer just filled is written next, while the other one is filled.
        std::swap(copy.readBuffer, copy.writeBuffer);
        if (copy.total >= toTransfer)
            break;
        if (overlapped && !(firstCycle && firstReadShort)) {
            if (fibers.empty()) {
                fibers.push_back(Fiber::ptr(new Fiber(boost::function<void()>())));
                fibers.push_back(Fiber::ptr(new Fiber(boost::function<void()>())));
            }
            runParallel(jobs, fibers);
        } else if (overlapped) {
            runInTurn(copy);
        } else {
            copy.readJob();
            copy.writeJob();
        }
        firstCycle = false;
        copy.total += copy.readCount;
        if (copy.readCount == 0) {
            // This cycle's write job has written everything read before.
            if (toTransfer == ~0ull)
                return copy.total;
            shortSource(src, copy.total, toTransfer);
        }
    }
    copy.writeJob();
    return finished(src, dst, copy.total, toTransfer);
}

unsigned long long transferStream(Stream::ptr src, Stream &dst, unsigned long long toTransfer)
{
    return transferStream(*src, dst, toTransfer);
}

}  // namespace Ostrel
