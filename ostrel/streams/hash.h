#pragma once
// Filter streams that pass bytes through unchanged and feed every byte read or written into a
// running digest, which can be read at any time without disturbing it.
#include <cstddef>
#include <string>

#include <openssl/md5.h>
#include <openssl/sha.h>

#include "ostrel/buffer.h"
#include "ostrel/streams/filter.h"
#include "ostrel/streams/sha0.h"

namespace Ostrel {

class HashStream : public FilterStream
{
public:
    typedef boost::shared_ptr<HashStream> ptr;

    HashStream(Stream::ptr parent, bool own = true);

    bool canSeek() override { return false; }
    bool canTell() override { return false; }
    bool canTruncate() override { return false; }
    bool canUnread() override { return false; }
    // Positions cannot carry over: the digest would no longer cover the bytes in order.
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override;

    size_t read(void *buffer, size_t length) override;
    size_t read(Buffer &buffer, size_t length) override;
    size_t write(const void *buffer, size_t length) override;
    size_t write(const Buffer &buffer, size_t length) override;

    // Writes digestSize() bytes of the digest of every byte seen so far; hashing continues.
    virtual void writeDigest(void *output, size_t length) = 0;
    // The raw digest (not hex).
    virtual std::string digest();
    virtual size_t digestSize() = 0;
    // The algorithm's running state as raw bytes.
    virtual Buffer digestState() = 0;
    virtual void resetDigest() = 0;
    virtual void updateDigest(const void *data, size_t length) = 0;
};

template <int N>
struct HashContext;
template <>
struct HashContext<0>
{
    typedef MD5_CTX type;
};
template <>
struct HashContext<1>
{
    typedef Sha0Context type;
};
template <>
struct HashContext<2>
{
    typedef SHA_CTX type;
};

// N selects the algorithm: 0 MD5, 1 SHA-0, 2 SHA-1.
template <int N>
class _HashStream : public HashStream
{
public:
    typedef boost::shared_ptr<_HashStream> ptr;

    _HashStream(Stream::ptr parent, bool own = true);

    void writeDigest(void *output, size_t length) override;
    size_t digestSize() override;
    Buffer digestState() override;
    void resetDigest() override;
    void updateDigest(const void *data, size_t length) override;

private:
    typename HashContext<N>::type m_ctx;
};

typedef _HashStream<0> MD5Stream;
typedef _HashStream<1> SHA0Stream;
typedef _HashStream<2> SHA1Stream;

extern template class _HashStream<0>;
extern template class _HashStream<1>;
extern template class _HashStream<2>;

}  // namespace Ostrel
