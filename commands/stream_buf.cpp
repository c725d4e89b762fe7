#include "commands/stream_buf.h"

#include "ostrel/streams/stream.h"

namespace Sync {

StreamBuf::StreamBuf(const boost::shared_ptr<Ostrel::Stream> &stream) : m_stream(stream) {}

StreamBuf::int_type StreamBuf::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize StreamBuf::xsputn(const char *s, std::streamsize n)
{
    // Stream::write accepts at least one byte per call: loop until everything is taken. A failed
    // write raises, and std::ostream turns that into badbit (or rethrows with exceptions on).
    std::streamsize done = 0;
    while (done < n)
        done += static_cast<std::streamsize>(
            m_stream->write(s + done, static_cast<size_t>(n - done)));
    return done;
}

int StreamBuf::sync()
{
    m_stream->flush(true);
    return 0;
}

}  // namespace Sync
