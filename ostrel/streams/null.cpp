#include "ostrel/streams/null.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ostrel/exception.h"

namespace Ostrel {

namespace {
void noDelete(Stream *) {}
}  // namespace

NullStream &NullStream::get()
{
    // Never destroyed, so it stays usable during static destruction.
    static NullStream *instance = new NullStream;
    return *instance;
}

Stream::ptr NullStream::get_ptr()
{
    return Stream::ptr(&get(), &noDelete);
}

size_t ZeroStream::read(void *buffer, size_t length)
{
    std::memset(buffer, 0, length);
    return length;
}

size_t RandomStream::read(void *buffer, size_t length)
{
    size_t n = std::min<size_t>(length, 0xFFFFFFFFu);
    unsigned char *p = (unsigned char *)buffer;
    size_t done = 0;
    // The kernel hands out at most 32 MiB per call from the urandom source.
    while (done < n) {
        ssize_t got = ::getrandom(p + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(platform::errnoToWin(errno), "CryptGenRandom");
        }
        done += (size_t)got;
    }
    return n;
}

}  // namespace Ostrel
