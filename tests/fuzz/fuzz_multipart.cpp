// The multipart reader: no crash and no endless loop on any body; the parts it hands out never
// hold more bytes than the body, and a refused body fails with the reader's own exceptions.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/http/multipart.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/singleplex.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzztest::SplitInput in;
    if (!fuzztest::splitInput(data, size, in))
        return 0;
    // The boundary is the start of the input up to the split point, the body the rest.
    std::string boundary(in.text, in.split > 70 ? 70 : in.split);
    std::string body(in.text + in.split, in.length - in.split);
    Ostrel::Buffer b;
    b.appendBytes(body);
    Ostrel::BufferedStream::ptr buffered(
        new Ostrel::BufferedStream(Ostrel::Stream::ptr(new Ostrel::SingleplexStream(
            Ostrel::Stream::ptr(new Ostrel::MemoryStream(b)), Ostrel::SingleplexStream::READ))));
    buffered->setBufferSize(32);
    try {
        Ostrel::Multipart::ptr multipart(new Ostrel::Multipart(buffered, boundary));
        size_t total = 0;
        // Every part consumes at least its delimiter, so there are fewer parts than body bytes.
        for (size_t parts = 0; parts <= body.size() + 1; ++parts) {
            Ostrel::BodyPart::ptr part = multipart->nextPart();
            if (!part)
                return 0;
            Ostrel::Buffer content;
            for (size_t i = 0; i <= body.size() + 1; ++i) {
                content.clear();
                size_t n = part->stream()->read(content, 1 + parts % 7);
                if (n == 0)
                    break;
                total += n;
            }
            if (total > body.size())
                abort();
        }
        abort();
    } catch (const Ostrel::InvalidMultipartBoundaryException &) {
    } catch (const Ostrel::UnexpectedEofException &) {
    } catch (const Ostrel::HTTP::BadMessageHeaderException &) {
    } catch (const Ostrel::HTTP::IncompleteMessageHeaderException &) {
    } catch (const Ostrel::BufferOverflowException &) {
    }
    return 0;
}
