#pragma once
// Streams that need no peer: NullStream reads nothing and discards writes (one shared instance);
// ZeroStream reads endless zero bytes; RandomStream reads cryptographic random bytes.
#include "ostrel/streams/stream.h"

namespace Ostrel {

class NullStream : public Stream
{
public:
    // The one instance of the process. It has no state, so any number of users may share it.
    static NullStream &get();
    // The same instance as a shared pointer whose deleter does nothing.
    static Stream::ptr get_ptr();

    bool canRead() override { return true; }
    bool canWrite() override { return true; }
    bool canSeek() override { return true; }
    bool hasSize() override { return true; }

    size_t read(void *buffer, size_t length) override { return 0; }
    size_t read(Buffer &buffer, size_t length) override { return 0; }
    size_t write(const void *buffer, size_t length) override { return length; }
    size_t write(const Buffer &buffer, size_t length) override { return length; }
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override { return 0; }
    std::int64_t size() override { return 0; }

private:
    NullStream() {}
};

class ZeroStream : public Stream
{
public:
    bool canRead() override { return true; }
    bool canSeek() override { return true; }

    using Stream::read;
    // Fills all of length with zeros; there is no end.
    size_t read(void *buffer, size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override { return 0; }
};

class RandomStream : public Stream
{
public:
    bool canRead() override { return true; }
    bool canSeek() override { return true; }

    using Stream::read;
    // At most 4,294,967,295 bytes per call.
    size_t read(void *buffer, size_t length) override;
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override { return 0; }
};

}  // namespace Ostrel
