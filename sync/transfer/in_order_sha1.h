#pragma once
// The SHA-1 of a fresh file taken while it is written, for the decoding of a download.
#include <cstdint>
#include <string>

#include "ostrel/buffer.h"
#include "ostrel/streams/filter.h"
#include "ostrel/streams/hash.h"
#include "ostrel/streams/null.h"

namespace Sync {

// Passes the decoder's writes to the plaintext file (fresh and empty when this is made) and
// digests them while they come strictly in order from the start, so that a small file need not be
// read back to be checked. Any write away from the digested end, or a file whose end is not where
// the digest ends (a size set shorter or longer), leaves no digest: the file is then read back.
class InOrderSha1Stream : public Ostrel::FilterStream
{
public:
    explicit InOrderSha1Stream(Ostrel::Stream::ptr file)
        : Ostrel::FilterStream(file, false), m_hash(Ostrel::NullStream::get_ptr(), false)
    {}

    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override
    {
        m_position = Ostrel::FilterStream::seek(offset, anchor);
        return m_position;
    }

    using Ostrel::FilterStream::write;
    size_t write(const void *buffer, size_t length) override
    {
        const std::int64_t at = m_position;
        size_t n = parent()->write(buffer, length);
        wrote(at, n);
        if (follows(at))
            add(buffer, n);
        return n;
    }
    size_t write(const Ostrel::Buffer &buffer, size_t length) override
    {
        const std::int64_t at = m_position;
        size_t n = parent()->write(buffer, length);
        wrote(at, n);
        if (n && follows(at))
            buffer.visitBytes([this](const void *data, size_t len) { add(data, len); }, n);
        return n;
    }

    void truncate(std::int64_t size) override
    {
        Ostrel::FilterStream::truncate(size);
        m_end = size;
    }

    // The digest of the whole file, or empty when it cannot stand for the file's bytes.
    std::string digest()
    {
        if (!m_inOrder || m_end != m_digested)
            return std::string();
        return m_hash.digest();
    }

private:
    void wrote(std::int64_t at, size_t n)
    {
        m_position = at + static_cast<std::int64_t>(n);
        if (m_position > m_end)
            m_end = m_position;
    }
    bool follows(std::int64_t at)
    {
        if (at != m_digested)
            m_inOrder = false;
        return m_inOrder;
    }
    void add(const void *data, size_t length)
    {
        m_hash.updateDigest(data, length);
        m_digested += static_cast<std::int64_t>(length);
    }

    Ostrel::SHA1Stream m_hash;
    std::int64_t m_position = 0;
    // Where the file ends: the furthest write, or the size last set.
    std::int64_t m_end = 0;
    std::int64_t m_digested = 0;
    bool m_inOrder = true;
};

}  // namespace Sync
