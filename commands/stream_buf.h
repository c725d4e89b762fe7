#pragma once
// An unbuffered std::streambuf over a framework stream, so that a command's std::ostream output
// reaches a connection as it is written: every character and block goes to the stream at once, and
// a flush of the std::ostream (std::endl) flushes the stream, its parents included.
#include <streambuf>

#include <boost/shared_ptr.hpp>

namespace Ostrel {
class Stream;
}

namespace Sync {

class StreamBuf : public std::streambuf
{
public:
    explicit StreamBuf(const boost::shared_ptr<Ostrel::Stream> &stream);

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int sync() override;

private:
    boost::shared_ptr<Ostrel::Stream> m_stream;
};

}  // namespace Sync
