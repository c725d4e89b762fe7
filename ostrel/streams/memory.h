#pragma once
// A seekable stream over a Buffer: reads share the contents' storage, writes of a Buffer share
// the caller's, and positions may lie beyond the end (a write there fills the gap with zeros).
#include "ostrel/buffer.h"
#include "ostrel/streams/stream.h"

namespace Ostrel {

class MemoryStream : public Stream
{
public:
    typedef boost::shared_ptr<MemoryStream> ptr;

    MemoryStream();
    // Shares all of b's readable bytes.
    explicit MemoryStream(const Buffer &b);

    bool canRead() override { return true; }
    bool canWrite() override { return true; }
    bool canSeek() override { return true; }
    bool hasSize() override { return true; }
    bool canTruncate() override { return true; }
    bool canFind() override { return true; }

    size_t read(void *buffer, size_t length) override;
    size_t read(Buffer &buffer, size_t length) override;
    size_t write(const void *buffer, size_t length) override;
    size_t write(const Buffer &buffer, size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override;
    std::int64_t size() override;
    void truncate(std::int64_t size) override;
    std::int64_t find(char delimiter, size_t sanitySize = ~(size_t)0,
                      bool throwIfNotFound = true) override;
    std::int64_t find(const std::string &delimiter, size_t sanitySize = ~(size_t)0,
                      bool throwIfNotFound = true) override;

    // Every byte of the stream, from offset 0 to the size.
    const Buffer &buffer() const { return m_contents; }

private:
    template <class Source>
    size_t writeInternal(const Source &source, size_t length);
    void appendTo(Buffer &dest, const Buffer &source, size_t length)
    {
        dest.appendBuffer(source, length);
    }
    void appendTo(Buffer &dest, const void *source, size_t length)
    {
        dest.appendBytes(source, length);
    }
    // Rebuilds the readable rest as the contents from min(position, size) on.
    void resetReadable();
    std::int64_t notFound(bool throwIfNotFound);

    Buffer m_contents;
    Buffer m_readable;
    unsigned long long m_position;
};

}  // namespace Ostrel
