#pragma once
// A filter that counts the bytes read and written through it and reports the counts to callbacks
// once they reach a threshold, and on flush and close.
#include <boost/function.hpp>

#include "ostrel/streams/filter.h"

namespace Ostrel {

class ProgressStream : public FilterStream
{
public:
    // Receives the bytes moved since the previous report of the same direction.
    typedef boost::function<void(unsigned long long)> ProgressCallback;

    // Owns its parent. Either callback may be empty.
    ProgressStream(Stream::ptr parent, ProgressCallback readCallback,
                   ProgressCallback writeCallback, unsigned long long threshold);

    void close(CloseType type = BOTH) override;
    using FilterStream::read;
    size_t read(Buffer &buffer, size_t length) override;
    using FilterStream::write;
    size_t write(const Buffer &buffer, size_t length) override;
    // Reports what is pending, then flushes the parent whatever flushParent says.
    void flush(bool flushParent = true) override;

private:
    void reportRead();
    void reportWrite();

    ProgressCallback m_readCallback;
    ProgressCallback m_writeCallback;
    unsigned long long m_read;
    unsigned long long m_written;
    unsigned long long m_threshold;
};

}  // namespace Ostrel
