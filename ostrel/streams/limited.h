#pragma once
// A filter that shows only the first N bytes of its parent (a body of known length, a section of
// a container). The limited range is the parent's positions 0 to N.
#include "ostrel/streams/filter.h"

namespace Ostrel {

class LimitedStream : public MutatingFilterStream
{
public:
    typedef boost::shared_ptr<LimitedStream> ptr;

    LimitedStream(Stream::ptr parent, std::int64_t size, bool own = true);

    bool canSeek() override { return parent()->canSeek(); }
    bool canTell() override { return true; }
    bool hasSize() override { return true; }

    using MutatingFilterStream::read;
    size_t read(Buffer &buffer, size_t length) override;
    using MutatingFilterStream::write;
    size_t write(const Buffer &buffer, size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override;
    std::int64_t size() override;
    void putBack(const Buffer &buffer, size_t length) override;

    // When set, a parent that ends before the limit is an error (UnexpectedEofException).
    bool strict;

private:
    std::int64_t m_pos;
    std::int64_t m_size;
};

}  // namespace Ostrel
