#pragma once
// The loops the compression streams (zlib, xz) share: moving bytes between the caller's buffer,
// the codec's input and output windows, and the parent stream. Each codec keeps its own calls,
// its own log lines and its own errors; it hands them in as a small function `run` that makes one
// call over the windows set up here and returns the codec's result. Only the codec .cpp files
// include this.
#include <sys/uio.h>

#include <cstddef>
#include <stdexcept>

#include "ostrel/buffer.h"
#include "ostrel/streams/stream.h"

namespace Ostrel {
namespace CodecLoop {

// How much is read from the parent, or reserved for output, at a time.
const size_t kChunk = 65536;

// The codec's result codes the decoding loop tells apart; any other result is a failure.
template <class Result>
struct ResultCodes
{
    Result ok;  // progress; more calls may produce more
    Result needsInput;  // no progress possible without more input (or output room)
    Result streamEnd;  // the compressed data ended
};

// Why decode returned.
enum Stop {
    PRODUCED,  // bytes were committed to the caller's buffer
    PARENT_ENDED,  // the codec wants input and the parent has no more; nothing was produced
    STREAM_ENDED,  // the compressed data ended; what came with the end is committed
    FAILED,  // the codec reported an error; the input it consumed is gone
};

template <class Strm>
void setInput(Strm &strm, void *data, size_t length)
{
    strm.next_in = static_cast<decltype(strm.next_in)>(data);
    strm.avail_in = length;
}

template <class Strm>
void setOutput(Strm &strm, void *data, size_t length)
{
    strm.next_out = static_cast<decltype(strm.next_out)>(data);
    strm.avail_out = length;
}

// Writes all that `output` holds to `parent`.
inline void drain(Stream &parent, Buffer &output)
{
    while (output.readableSize()) {
        size_t n = parent.write(output, output.readableSize());
        output.consumeFront(n);
    }
}

// Runs the decoder over the input it holds (reading more from `parent` when the codec asks) into
// the window `out` of `buffer`, which the caller has set as the codec's output, until there is
// something to return. `produced` is how much of `out` is filled. `run(inLength, outLength)`
// makes one call and returns its result, which `codes` sorts.
template <class Strm, class Result, class Run>
Stop decode(Strm &strm, Buffer &input, Stream &parent, Buffer &buffer, const iovec &out,
            size_t &produced, const ResultCodes<Result> &codes, Run run)
{
    while (true) {
        iovec in = input.readView(~(size_t)0, false);
        setInput(strm, in.iov_base, in.iov_len);
        Result result = run(in.iov_len, out.iov_len);
        input.consumeFront(in.iov_len - strm.avail_in);
        produced = out.iov_len - strm.avail_out;
        if (result == codes.ok || result == codes.needsInput) {
            if (produced) {
                buffer.commitWritten(produced);
                return PRODUCED;
            }
            if (result == codes.needsInput && parent.read(input, kChunk) == 0)
                return PARENT_ENDED;
        } else if (result == codes.streamEnd) {
            buffer.commitWritten(produced);
            return STREAM_ENDED;
        } else {
            return FAILED;
        }
    }
}

// One encoder call over `inLength` bytes at `in` (none for the finishing calls), its output
// appended to `output`. Returns what `run(inLength, outLength)` returns; a `run` that throws
// leaves `output` as it was.
template <class Strm, class Run>
auto encodeStep(Strm &strm, Buffer &output, void *in, size_t inLength, Run run)
    -> decltype(run(inLength, inLength))
{
    if (output.writableSize() == 0)
        output.reserveSpace(kChunk);
    iovec out = output.writeView(0xFFFFFFFFu, false);
    setInput(strm, in, inLength);
    setOutput(strm, out.iov_base, out.iov_len);
    auto result = run(inLength, out.iov_len);
    output.commitWritten(out.iov_len - strm.avail_out);
    return result;
}

// Feeds up to `len` bytes of `buffer` to the encoder, calling it until it takes some, and passes
// what it produced on to `parent`. `run` throws when the codec fails. Returns the bytes taken.
template <class Strm, class Run>
size_t encode(Strm &strm, Buffer &output, Stream &parent, const Buffer &buffer, size_t len, Run run)
{
    drain(parent, output);
    iovec in = buffer.readView(len, false);
    size_t taken = 0;
    do {
        encodeStep(strm, output, static_cast<char *>(in.iov_base) + taken, in.iov_len - taken, run);
        taken = in.iov_len - strm.avail_in;
    } while (taken == 0);
    try {
        drain(parent, output);
    } catch (const std::runtime_error &) {
        // The input is already inside the encoder; its output stays pending for the next call.
    }
    return taken;
}

}  // namespace CodecLoop
}  // namespace Ostrel
