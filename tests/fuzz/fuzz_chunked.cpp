// The chunked decoder: no crash and no endless loop on any input, read in pieces of any size;
// what it decodes is never longer than its input, and encoding the decoded bytes and decoding
// them again gives them back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/http/chunked.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/singleplex.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

Ostrel::Stream::ptr readable(const std::string &bytes, size_t bufferSize)
{
    Ostrel::Buffer b;
    b.appendBytes(bytes);
    Ostrel::BufferedStream::ptr buffered(
        new Ostrel::BufferedStream(Ostrel::Stream::ptr(new Ostrel::SingleplexStream(
            Ostrel::Stream::ptr(new Ostrel::MemoryStream(b)), Ostrel::SingleplexStream::READ))));
    buffered->setBufferSize(bufferSize);
    buffered->partialReads(true);
    return buffered;
}

// Decodes to the end; false when the framing was refused or cut off.
bool decode(const std::string &wire, size_t bufferSize, size_t readSize, std::string &out)
{
    Ostrel::HTTP::ChunkedStream chunked(readable(wire, bufferSize));
    Ostrel::Buffer b;
    try {
        // Every successful read takes at least one input byte, so this ends.
        for (size_t i = 0; i <= wire.size() + 1; ++i) {
            b.clear();
            size_t n = chunked.read(b, readSize);
            if (n == 0)
                return true;
            out += b.asString();
        }
    } catch (const Ostrel::HTTP::InvalidChunkException &) {
        return false;
    } catch (const Ostrel::UnexpectedEofException &) {
        return false;
    }
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzztest::SplitInput in;
    if (!fuzztest::splitInput(data, size, in))
        return 0;
    std::string wire(in.text, in.length);
    size_t readSize = in.split + 1;
    std::string decoded;
    if (!decode(wire, 16 + in.split, readSize, decoded))
        return 0;
    if (decoded.size() > wire.size())
        abort();

    Ostrel::Stream::ptr sink(new Ostrel::MemoryStream());
    {
        Ostrel::HTTP::ChunkedStream writer(Ostrel::Stream::ptr(new Ostrel::SingleplexStream(
                                               sink, Ostrel::SingleplexStream::WRITE)),
                                           false);
        Ostrel::Buffer b;
        for (size_t at = 0; at < decoded.size(); at += readSize) {
            b.clear();
            b.appendBytes(decoded.substr(at, readSize));
            writer.write(b, b.readableSize());
        }
        writer.close(Ostrel::Stream::WRITE);
    }
    sink->seek(0);
    std::string encoded;
    Ostrel::Buffer all;
    while (sink->read(all, 65536) > 0) {
    }
    encoded = all.asString();
    std::string again;
    if (!decode(encoded, 64, 4096, again) || again != decoded)
        abort();
    return 0;
}
