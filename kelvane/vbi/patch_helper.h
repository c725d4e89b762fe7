#pragma once
// Signing whole contents: the segment size that keeps a signature below "signature.maxsize", and
// the signature of a stream or a file.
#include <cstdint>
#include <string>

#include "kelvane/vbi/signature.h"
#include "ostrel/streams/stream.h"

namespace Kelvane {
namespace VBI {

class PatchHelper
{
public:
    // Maximum segment size for signing the content (16384 for sizes up to 1 GiB by default).
    static std::uint64_t maxChunkSizeFor(Ostrel::Stream::ptr content);
    // Reads the content to its end.
    static Signature::ptr signatureForStream(Ostrel::Stream::ptr content);
    // Never throws: a failure is logged and gives an empty pointer.
    static Signature::ptr signatureForFile(const std::string &path);
};

}  // namespace VBI
}  // namespace Kelvane
