#pragma once
// Protocol-buffer messages serialised into and parsed from a Buffer in place: the adapters hand
// protobuf the Buffer's own segments, so no intermediate copy is made.
#include <vector>

#include <google/protobuf/io/zero_copy_stream.h>

#include "ostrel/buffer.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace Ostrel {

// Reads a Buffer's readable bytes as they were when the adapter was made; the Buffer is neither
// consumed nor changed.
class BufferZeroCopyInputStream : public google::protobuf::io::ZeroCopyInputStream
{
public:
    explicit BufferZeroCopyInputStream(const Buffer &buffer);

    bool Next(const void **data, int *size) override;
    void BackUp(int count) override;
    bool Skip(int count) override;
    google::protobuf::int64 ByteCount() const override { return m_byteCount; }

private:
    std::vector<iovec> m_views;
    size_t m_view;
    size_t m_offset;
    google::protobuf::int64 m_byteCount;
};

// Writes into a Buffer's write space, pieceSize bytes at a time; bytes handed out and not backed
// up become readable at the next piece or when the adapter goes.
class BufferZeroCopyOutputStream : public google::protobuf::io::ZeroCopyOutputStream
{
public:
    BufferZeroCopyOutputStream(Buffer &buffer, size_t pieceSize = 1024);
    ~BufferZeroCopyOutputStream() override;

    bool Next(void **data, int *size) override;
    void BackUp(int count) override;
    google::protobuf::int64 ByteCount() const override { return m_byteCount; }

private:
    Buffer &m_buffer;
    size_t m_pieceSize;
    size_t m_pending;
    google::protobuf::int64 m_byteCount;
};

// Appends the serialised message; std::invalid_argument "proto" when protobuf refuses (a required
// field missing). Bytes already written may remain.
void serializeToBuffer(const google::protobuf::Message &message, Buffer &buffer);
// Parses all readable bytes (not consumed); std::invalid_argument "buffer" on failure.
void parseFromBuffer(google::protobuf::Message &message, const Buffer &buffer);

}  // namespace Ostrel
