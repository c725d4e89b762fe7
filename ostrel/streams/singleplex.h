#pragma once
// A filter that exposes one direction of a two-way parent, for example to force a compression
// stream, which picks its direction from its parent, into one mode.
#include "ostrel/streams/filter.h"

namespace Ostrel {

class SingleplexStream : public FilterStream
{
public:
    enum Type { READ = 0, WRITE = 1 };

    SingleplexStream(Stream::ptr parent, Type type, bool own = true);

    bool canRead() override { return m_type == READ; }
    bool canWrite() override { return m_type == WRITE; }
    bool canTruncate() override { return m_type == WRITE && parent()->canTruncate(); }
    bool canFind() override { return m_type == READ && parent()->canFind(); }
    bool canUnread() override { return m_type == READ && parent()->canUnread(); }

    void close(CloseType type = BOTH) override;
    size_t read(void *buffer, size_t length) override { return parent()->read(buffer, length); }
    size_t read(Buffer &buffer, size_t length) override { return parent()->read(buffer, length); }
    size_t write(const void *buffer, size_t length) override
    {
        return parent()->write(buffer, length);
    }
    size_t write(const Buffer &buffer, size_t length) override
    {
        return parent()->write(buffer, length);
    }
    void flush(bool flushParent = true) override;

private:
    Type m_type;
};

}  // namespace Ostrel
