/*
 * Drives a generated state machine over input that arrives whole, in blocks or from a stream. A
 * block run points p, pe and eof at the data, calls exec, and then keeps whatever follows the open
 * mark in carryOver, so that the next block can be appended to it. The stream run repeats this for
 * each view it reads and returns unread bytes to the stream. All runs share cs and the pending
 * pointers, so init has to come before a new parse.
 */
#include "ostrel/ragel.h"

#include <cstdint>

#include "ostrel/buffer.h"
#include "ostrel/log.h"
#include "ostrel/streams/stream.h"

namespace Ostrel {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:ragel");

// The pending pointers move between the caller's memory and carryOver, two unrelated
// allocations; the arithmetic is done on addresses so that nothing relies on pointer arithmetic
// across objects.
ptrdiff_t distance(const char *from, const char *to)
{
    return static_cast<ptrdiff_t>(reinterpret_cast<std::uintptr_t>(to) -
                                  reinterpret_cast<std::uintptr_t>(from));
}

}  // namespace

RagelParser::RagelParser() : cs(0), p(nullptr), pe(nullptr), eof(nullptr), mark(nullptr) {}

RagelParser::~RagelParser() = default;

void RagelParser::init()
{
    mark = nullptr;
    carryOver.clear();
    tokenOverLimit = false;
}

bool RagelParser::finished() const
{
    return complete();
}

const char *RagelParser::markPointer() const
{
    return mark;
}

// A derived class with further pointers into the data has to move them here too, or they keep
// addressing the old place when the bytes move.
void RagelParser::shiftPointers(ptrdiff_t offset)
{
    if (mark)
        mark = reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(mark) + offset);
}

size_t RagelParser::run(const void *data, size_t length, bool isEof)
{
    const char *bytes = static_cast<const char *>(data);
    if (markPointer()) {
        // An open token lives in carryOver: append the block so the token stays contiguous, and
        // let the machine continue with the first new byte.
        const char *oldStart = carryOver.data();
        carryOver.append(bytes, length);
        if (carryOver.data() != oldStart)
            shiftPointers(distance(oldStart, carryOver.data()));
        pe = carryOver.data() + carryOver.size();
        // The carried bytes were scanned in earlier runs. With "abc" carried and a block "def",
        // mark stays at a and p starts at d.
        p = pe - length;
    } else {
        p = bytes;
        pe = bytes + length;
    }
    eof = isEof ? pe : nullptr;

    // Heads and documents carry credentials and tokens: only their length is logged.
    OSTREL_LOG_DEBUG(g_log) << this << " parsing " << (pe - p) << " bytes"
                            << (isEof ? " to the end of input" : "");
    exec();

    const char *pending = markPointer();
    // Tested after the machine has run, so a token closed inside the block passes. With a limit of
    // 8, 6 carried bytes plus 3 new ones that leave the token open make 9 and fail.
    if (pending && tokenLimit && static_cast<size_t>(pe - pending) > tokenLimit) {
        // State 0 is the error state of every generated machine.
        const size_t consumed = length - static_cast<size_t>(pe - p);
        tokenOverLimit = true;
        cs = 0;
        mark = nullptr;
        carryOver.clear();
        OSTREL_LOG_DEBUG(g_log) << this << " token longer than " << tokenLimit << " bytes";
        return consumed;
    }
    if (!pending) {
        carryOver.clear();
    } else if (carryOver.empty()) {
        // The token opened in the caller's block, which may be gone by the next run, so its bytes
        // are copied and the mark follows them.
        carryOver.assign(pending, static_cast<size_t>(pe - pending));
        shiftPointers(distance(pending, carryOver.data()));
    } else if (pending != carryOver.data()) {
        // A later token is open now: with "ab:cd" carried and the mark at c, the first 3 bytes go
        // and the mark moves back by 3.
        carryOver.erase(0, static_cast<size_t>(pending - carryOver.data()));
        shiftPointers(distance(pending, carryOver.data()));
    }
    // p and pe were not shifted with the mark, but their difference is still the number of unread
    // bytes.
    return length - static_cast<size_t>(pe - p);
}

std::uint64_t RagelParser::run(Stream &stream)
{
    static const size_t chunkSize = 65536;
    init();
    std::uint64_t total = 0;
    Buffer buffer;
    while (!error()) {
        if (finished()) {
            // An empty last block sets eof, so the machine can do its end-of-input work.
            run(nullptr, 0, true);
            break;
        }
        if (stream.read(buffer, chunkSize) == 0) {
            run(nullptr, 0, true);
            break;
        }
        bool stoppedEarly = false;
        std::vector<iovec> views = buffer.readViews();
        for (const iovec &view : views) {
            size_t consumed = run(view.iov_base, view.iov_len, false);
            total += consumed;
            // An open token has already been copied to carryOver, so the buffer may let go of
            // these bytes.
            buffer.consumeFront(consumed);
            if (consumed < view.iov_len) {
                stoppedEarly = true;
                break;
            }
            if (error() || finished())
                break;
        }
        if (stoppedEarly)
            break;
    }
    // If 500 bytes were read and the machine stopped after 120, total is 120 and 380 go back.
    if (buffer.readableSize() && stream.canUnread())
        stream.putBack(buffer, buffer.readableSize());
    return total;
}

std::uint64_t RagelParser::run(boost::shared_ptr<Stream> stream)
{
    return run(*stream);
}

// Works on the caller's text without copying it, so a mark left set points into that text. The
// token limit is not applied here.
void RagelParser::parse(const char *data, size_t length)
{
    init();
    p = data;
    pe = data + length;
    eof = pe;
    exec();
}

RagelParserWithStack::RagelParserWithStack() : top(0) {}

RagelParserWithStack::~RagelParserWithStack() = default;

// Makes stack[top] a valid slot. Growing may move the storage, so machines must reach it by index.
void RagelParserWithStack::prepush()
{
    if (stack.empty())
        stack.resize(1);
    if (top >= stack.size())
        stack.resize(stack.size() * 2);
}

// With 8 slots and top at 2 the stack shrinks to 4, leaving room before it must grow again. A
// single slot with top at 0 shrinks to none, which prepush handles.
void RagelParserWithStack::postpop()
{
    if (top <= stack.size() / 4)
        stack.resize(stack.size() / 2);
}

}  // namespace Ostrel
