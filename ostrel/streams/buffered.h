#pragma once
// Read-ahead, write-behind, delimiter search and put-back over any stream. Parent reads are made
// in whole multiples of the buffer size; writes are gathered until a buffer size is pending.
#include "ostrel/buffer.h"
#include "ostrel/streams/filter.h"

namespace Ostrel {

class BufferedStream : public FilterStream
{
public:
    typedef boost::shared_ptr<BufferedStream> ptr;

    // Owns its parent; the buffer size comes from "stream.buffered.defaultbuffersize".
    explicit BufferedStream(Stream::ptr parent);

    size_t bufferSize() const { return m_bufferSize; }
    void setBufferSize(size_t bufferSize);
    // With partial reads, a read returns as soon as the parent produced something.
    void partialReads(bool partialReads) { m_partialReads = partialReads; }
    // With whole-buffer writes, write-behind sends only whole multiples of the buffer size.
    void writeWholeBuffers(bool writeWholeBuffers) { m_writeWholeBuffers = writeWholeBuffers; }

    bool canFind() override { return canRead(); }
    bool canUnread() override { return canRead() && !(canWrite() && canSeek()); }

    void close(CloseType type = BOTH) override;
    size_t read(void *buffer, size_t length) override;
    size_t read(Buffer &buffer, size_t length) override;
    size_t write(const void *buffer, size_t length) override;
    size_t write(const Buffer &buffer, size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override;
    std::int64_t size() override;
    void truncate(std::int64_t size) override;
    void flush(bool flushParent = true) override;
    std::int64_t find(char delimiter, size_t sanitySize = ~(size_t)0,
                      bool throwIfNotFound = true) override;
    std::int64_t find(const std::string &delimiter, size_t sanitySize = ~(size_t)0,
                      bool throwIfNotFound = true) override;
    void putBack(const Buffer &buffer, size_t length) override;

private:
    template <class Destination>
    size_t readInternal(Destination &destination, size_t length);
    size_t deliver(Buffer &destination, size_t length);
    size_t deliver(char *&destination, size_t length);
    // Reads from the parent straight into a caller's buffer (not into memory: the parent's
    // read into memory may differ).
    static bool readsDirectly(const Buffer &) { return true; }
    static bool readsDirectly(const char *) { return false; }
    size_t readDirectly(Buffer &destination, size_t length);
    size_t readDirectly(char *&destination, size_t length);
    size_t writeBehind(size_t length);
    // Moves the parent back over the bytes read ahead, so a write lands at the logical position.
    void undoReadAhead();
    template <class Delimiter>
    std::int64_t findInternal(const Delimiter &delimiter, size_t delimiterLength, size_t sanitySize,
                              bool throwIfNotFound);
    std::int64_t searchReadBuffer(char delimiter, size_t bound) const;
    std::int64_t searchReadBuffer(const std::string &delimiter, size_t bound) const;

    size_t m_bufferSize;
    bool m_partialReads;
    bool m_writeWholeBuffers;
    Buffer m_readBuffer;
    Buffer m_writeBuffer;
};

}  // namespace Ostrel
