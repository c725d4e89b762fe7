/*
 * Passes each call to the parent and runs the matching callback afterwards, outside the try block,
 * so that only the parent's exceptions count as failures.
 */
#include "ostrel/streams/notify.h"

namespace Ostrel {

NotifyStream::NotifyStream(Stream::ptr parent, bool own) : FilterStream(parent, own) {}

// Runs inside the catch blocks: if the callback itself raises, its exception replaces the
// parent's.
void NotifyStream::failed()
{
    if (notifyOnException)
        notifyOnException();
}

void NotifyStream::close(CloseType type)
{
    // A parent that isn't owned stays open, yet notifyOnClose still runs. If closing the parent
    // raises, it doesn't.
    if (ownsParent()) {
        try {
            parent()->close(type);
        } catch (...) {
            failed();
            throw;
        }
    }
    if (notifyOnClose)
        notifyOnClose(type);
}

size_t NotifyStream::read(Buffer &buffer, size_t length)
{
    size_t n;
    try {
        n = parent()->read(buffer, length);
    } catch (...) {
        failed();
        throw;
    }
    if (n == 0 && notifyOnEof)
        notifyOnEof();
    return n;
}

size_t NotifyStream::write(const Buffer &buffer, size_t length)
{
    try {
        return parent()->write(buffer, length);
    } catch (...) {
        failed();
        throw;
    }
}

void NotifyStream::flush(bool flushParent)
{
    try {
        parent()->flush(flushParent);
    } catch (...) {
        failed();
        throw;
    }
    if (notifyOnFlush)
        notifyOnFlush();
}

}  // namespace Ostrel
