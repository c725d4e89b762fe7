/*
 * Signs content by pushing it through a SignatureStream that cuts it into segments and hashes each
 * one. The file entry point opens the path and hands the stream on to the stream one, which first
 * asks for a maximum segment size fitted to the content's length. Signing starts at the stream's
 * current position.
 */
#include "kelvane/vbi/patch_helper.h"

#include <algorithm>

#include <boost/exception/diagnostic_information.hpp>

#include "kelvane/vbi/segment.h"
#include "ostrel/config.h"
#include "ostrel/log.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/null.h"
#include "ostrel/streams/transfer.h"

namespace Kelvane {
namespace VBI {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("vbi:patchhelper");

Ostrel::ConfigVar<std::uint64_t>::ptr g_signatureMaxSize = Ostrel::Config::lookup<std::uint64_t>(
    "signature.maxsize", 8388608,
    "Maximum signature block size in bytes (patch granularity will decrease to keep signature size "
    "below this)");
Ostrel::ConfigVar<std::uint64_t>::ptr g_minFileSize = Ostrel::Config::lookup<std::uint64_t>(
    "patch.minfilesize", 262144, "Minimum size of file to patch, should less than 4GB");

const std::uint64_t MIN_SEGMENT_LIMIT = 16384;

}  // namespace

std::uint64_t PatchHelper::maxChunkSizeFor(Ostrel::Stream::ptr content)
{
    std::uint64_t blockSize = 4096;
    // The variable is registered in another source file, so it is looked up by name; a failed
    // lookup or cast leaves 4096.
    auto var = boost::dynamic_pointer_cast<Ostrel::ConfigVar<std::uint64_t>>(
        Ostrel::Config::lookup("patch.blocksize"));
    if (var)
        blockSize = var->value();
    // The segmenter's window is 32 bytes; a smaller block size cannot be used (nor divided by).
    blockSize = std::max<std::uint64_t>(blockSize, 32);
    std::uint64_t chunk = 4 * blockSize;
    if (content->hasSize()) {
        // SignatureStream sets its minimum segment to a quarter of the maximum, here blockSize, so
        // this counts the most segments likely, at 32 bytes each. By default 3 GiB gives 24 MiB,
        // halved twice to 6 MiB, and chunk grows from 16384 to 65536.
        std::uint64_t estimate = ((std::uint64_t)content->size() / blockSize) * 32;
        while (estimate > g_signatureMaxSize->value()) {
            estimate /= 2;
            chunk *= 2;
        }
    }
    return std::min<std::uint64_t>(chunk, 0xFFFFFFFFull);
}

Signature::ptr PatchHelper::signatureForStream(Ostrel::Stream::ptr content)
{
    Pallox::SignatureStream::ptr signer(
        new Pallox::SignatureStream(Ostrel::NullStream::get_ptr(), SignatureMap::ptr(), true));
    // Must precede expectSize, which divides by the minimum segment size set here.
    signer->setMaxChunkSize(std::max(maxChunkSizeFor(content), MIN_SEGMENT_LIMIT));
    if (content->hasSize())
        signer->expectSize((std::uint64_t)content->size());
    Ostrel::transferStream(content, *signer);
    // Closing delivers the last unfinished segment and sets the total; before it the signature is
    // incomplete.
    signer->close();
    return signer->signature();
}

Signature::ptr PatchHelper::signatureForFile(const std::string &path)
{
    try {
        Ostrel::Stream::ptr file(new Ostrel::FileStream(path, Ostrel::FileStream::READ,
                                                        Ostrel::FileStream::OPEN_EXISTING));
        return signatureForStream(file);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "error creating signature for " << path << ": "
                                << boost::current_exception_diagnostic_information();
        return Signature::ptr();
    }
}

}  // namespace VBI
}  // namespace Kelvane
