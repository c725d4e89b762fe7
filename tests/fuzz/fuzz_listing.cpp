// Listing documents as the storage service sends them: any bytes, handed to the parser in pieces
// of any size, either give objects or raise the listing's own errors (bad XML, a bad number or
// date); nothing else escapes, and every object handed over keeps its versions unique by time.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/lexical_cast.hpp>

#include "kelvane/vandrilclient.h"
#include "ostrel/buffer.h"
#include "ostrel/streams/stream.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Hands out the text at most `piece` bytes per read.
class PieceStream : public Ostrel::Stream
{
public:
    PieceStream(const char *text, size_t length, size_t piece)
        : m_text(text), m_length(length), m_piece(piece ? piece : 1)
    {}
    bool canRead() override { return true; }
    using Ostrel::Stream::read;
    size_t read(Ostrel::Buffer &buffer, size_t length) override
    {
        size_t n = std::min(std::min(length, m_piece), m_length - m_at);
        buffer.appendBytes(m_text + m_at, n);
        m_at += n;
        return n;
    }

private:
    const char *m_text;
    size_t m_length;
    size_t m_piece;
    size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzztest::SplitInput in;
    if (!fuzztest::splitInput(data, size, in))
        return 0;
    Ostrel::Stream::ptr stream(new PieceStream(in.text, in.length, in.split + 1));
    try {
        Kelvane::VandrilClient::list(stream, [](const Kelvane::NamedObject &o) {
            std::set<std::int64_t> times;
            for (const Kelvane::ObjectVersion &v : o.versions)
                if (!times.insert(v.stime).second)
                    abort();
            if (o.versions.size() != o.versions.get<Kelvane::NamedObject::ByMtime>().size())
                abort();
        });
    } catch (const std::invalid_argument &) {
    } catch (const boost::bad_lexical_cast &) {
    }
    return 0;
}
