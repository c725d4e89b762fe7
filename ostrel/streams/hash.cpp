// OpenSSL 3 deprecates the MD5 and SHA-1 context calls, but their contexts are plain structures
// that can be copied (a digest in the middle of a stream) and shown byte for byte (digestState).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ostrel/streams/hash.h"

#include <cstring>

namespace Ostrel {

HashStream::HashStream(Stream::ptr parent, bool own) : FilterStream(parent, own) {}

size_t HashStream::read(void *buffer, size_t length)
{
    size_t n = parent()->read(buffer, length);
    updateDigest(buffer, n);
    return n;
}

// Reads into a separate buffer first, so that bytes already in the caller's buffer are not hashed
// again; the n new bytes are hashed and then appended.
size_t HashStream::read(Buffer &buffer, size_t length)
{
    Buffer incoming;
    size_t n = parent()->read(incoming, length);
    incoming.visitBytes([this](const void *data, size_t len) { updateDigest(data, len); }, n);
    buffer.appendBuffer(incoming, n);
    return n;
}

size_t HashStream::write(const void *buffer, size_t length)
{
    size_t n = parent()->write(buffer, length);
    // Hashed after the parent's write, which may take fewer bytes: of 100 offered and 60 accepted,
    // 60 go into the digest, and the caller can offer the other 40 again.
    updateDigest(buffer, n);
    return n;
}

size_t HashStream::write(const Buffer &buffer, size_t length)
{
    size_t n = parent()->write(buffer, length);
    if (n)
        buffer.visitBytes([this](const void *data, size_t len) { updateDigest(data, len); }, n);
    return n;
}

std::int64_t HashStream::seek(std::int64_t offset, Anchor anchor)
{
    return Stream::seek(offset, anchor);
}

std::string HashStream::digest()
{
    std::string result(digestSize(), '\0');
    writeDigest(&result[0], result.size());
    return result;
}

namespace {

// These overloads give the three algorithms one set of names; the type of m_ctx picks the right
// one at compile time.
void init(MD5_CTX *c)
{
    MD5_Init(c);
}
void init(Sha0Context *c)
{
    sha0Init(c);
}
void init(SHA_CTX *c)
{
    SHA1_Init(c);
}
void update(MD5_CTX *c, const void *d, size_t n)
{
    MD5_Update(c, d, n);
}
void update(Sha0Context *c, const void *d, size_t n)
{
    sha0Update(c, d, n);
}
void update(SHA_CTX *c, const void *d, size_t n)
{
    SHA1_Update(c, d, n);
}
void finish(unsigned char *out, MD5_CTX *c)
{
    MD5_Final(out, c);
}
void finish(unsigned char *out, Sha0Context *c)
{
    sha0Final(out, c);
}
void finish(unsigned char *out, SHA_CTX *c)
{
    SHA1_Final(out, c);
}

}  // namespace

template <int N>
_HashStream<N>::_HashStream(Stream::ptr parent, bool own) : HashStream(parent, own)
{
    init(&m_ctx);
}

template <int N>
void _HashStream<N>::writeDigest(void *output, size_t length)
{
    // Finish a copy, so that the stream's own context goes on hashing.
    typename HashContext<N>::type copy = m_ctx;
    // Room for the longest digest, 20 bytes; MD5 fills 16. The copy out stops at the smaller of
    // length and digestSize(), so a length of 8 yields the first 8 bytes.
    unsigned char full[20];
    finish(full, &copy);
    std::memcpy(output, full, length < digestSize() ? length : digestSize());
}

template <int N>
size_t _HashStream<N>::digestSize()
{
    return N == 0 ? 16 : 20;
}

template <int N>
Buffer _HashStream<N>::digestState()
{
    Buffer state;
    state.appendBytes(&m_ctx, sizeof(m_ctx));
    return state;
}

template <int N>
void _HashStream<N>::resetDigest()
{
    init(&m_ctx);
}

template <int N>
void _HashStream<N>::updateDigest(const void *data, size_t length)
{
    if (length)
        update(&m_ctx, data, length);
}

// The member bodies live here, so the header's extern declarations rely on these instantiations;
// another N needs a line here and its own HashContext.
template class _HashStream<0>;
template class _HashStream<1>;
template class _HashStream<2>;

}  // namespace Ostrel
