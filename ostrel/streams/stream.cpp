#include "ostrel/streams/stream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "ostrel/buffer.h"

namespace Ostrel {

size_t Stream::read(void *buffer, size_t length)
{
    // The caller's memory becomes the write space, so a stream reading into the offered space
    // fills it in place.
    Buffer lent;
    lent.adoptWriteSpace(buffer, length);
    size_t n = read(lent, length);
    if (n == 0)
        return 0;
    std::vector<iovec> views = lent.readViews(n);
    if (!views.empty() && views[0].iov_base == buffer && views[0].iov_len == n)
        return n;
    // The stream also handed over bytes held elsewhere. When part of them already lies in the
    // caller's memory, gather first so that no byte is overwritten before it is read.
    const char *begin = (const char *)buffer;
    const char *end = begin + length;
    bool overlaps = false;
    for (const iovec &v : views) {
        const char *p = (const char *)v.iov_base;
        if (p < end && p + v.iov_len > begin) {
            overlaps = true;
            break;
        }
    }
    if (overlaps) {
        std::vector<char> gathered(n);
        lent.copyToMemory(gathered.data(), n);
        std::memcpy(buffer, gathered.data(), n);
    } else {
        lent.copyToMemory(buffer, n);
    }
    return n;
}

size_t Stream::read(Buffer &buffer, size_t length)
{
    iovec piece = buffer.writeView(length, false);
    size_t n = read(piece.iov_base, piece.iov_len);
    buffer.commitWritten(n);
    return n;
}

size_t Stream::write(const void *buffer, size_t length)
{
    Buffer copy;
    copy.appendBytes(buffer, length);
    return write(copy, length);
}

size_t Stream::write(const Buffer &buffer, size_t length)
{
    iovec piece = buffer.readView(length, false);
    return write(piece.iov_base, piece.iov_len);
}

std::int64_t Stream::seek(std::int64_t, Anchor)
{
    std::terminate();
}

std::int64_t Stream::size()
{
    std::terminate();
}

void Stream::truncate(std::int64_t)
{
    std::terminate();
}

std::int64_t Stream::find(const std::string &, size_t, bool)
{
    std::terminate();
}

std::int64_t Stream::find(char, size_t, bool)
{
    std::terminate();
}

void Stream::putBack(const Buffer &, size_t)
{
    std::terminate();
}

boost::signals2::connection Stream::connectRemoteClose(const boost::signals2::slot<void()> &)
{
    return boost::signals2::connection();
}

std::string Stream::readLine(bool keepNewline)
{
    std::int64_t pos = find('\n', ~(size_t)0, true);
    size_t length = pos >= 0 ? (size_t)pos + 1 : (size_t)(-pos - 1);
    std::string line(length, '\0');
    // find has read the bytes ahead, so one read normally returns them all.
    size_t got = 0;
    while (got < length) {
        size_t n = read(&line[got], length - got);
        if (n == 0)
            break;
        got += n;
    }
    line.resize(got);
    if (pos >= 0 && !keepNewline && got == length)
        line.resize(length - 1);
    return line;
}

}  // namespace Ostrel
