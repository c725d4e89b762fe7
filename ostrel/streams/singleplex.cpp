#include "ostrel/streams/singleplex.h"

namespace Ostrel {

SingleplexStream::SingleplexStream(Stream::ptr parent, Type type, bool own)
    : FilterStream(parent, own), m_type(type)
{}

void SingleplexStream::close(CloseType type)
{
    if (!ownsParent())
        return;
    // The enum of this class shadows the close types: name those through Stream.
    if (m_type == READ && (type & Stream::READ))
        parent()->close(parent()->canHalfClose() ? Stream::READ : Stream::BOTH);
    else if (m_type == WRITE && (type & Stream::WRITE))
        parent()->close(parent()->canHalfClose() ? Stream::WRITE : Stream::BOTH);
}

void SingleplexStream::flush(bool flushParent)
{
    if (m_type == WRITE)
        parent()->flush(flushParent);
}

}  // namespace Ostrel
