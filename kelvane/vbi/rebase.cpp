#include "kelvane/vbi/rebase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "kelvane/pallox/wire_format.h"
#include "ostrel/exception.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/null.h"
#include "ostrel/streams/temp.h"
#include "ostrel/streams/transfer.h"
#include "platform/winerror.h"

namespace Kelvane {
namespace VBI {

namespace {

// Copies a reference chunk's areas from the base. The base is read directly at each area's
// position, so that between two files the copy stays in the kernel.
void applyReference(Ostrel::Stream::ptr output, Ostrel::Stream::ptr base,
                    const pallox::CompressedChunk &chunk)
{
    std::uint64_t position = 0;
    for (const pallox::ChangedArea &area : chunk.area()) {
        if (area.has_chunk_offset())
            position = area.chunk_offset();
        output->seek((std::int64_t)area.disk_offset());
        base->seek((std::int64_t)(chunk.offset() + position));
        Ostrel::transferStream(base, *output, area.disk_size());
        position += area.disk_size();
    }
}

void checkCancel(const boost::function<bool()> &cancelled)
{
    if (cancelled && cancelled())
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
}

// Applies the whole container to a fresh, empty output; returns the file size.
std::uint64_t build(Ostrel::Stream::ptr base, Ostrel::Stream::ptr patch, Ostrel::Stream::ptr output,
                    const std::string &key, const boost::function<bool()> &cancelled)
{
    // The container is read strictly in sequence, varints byte by byte: read it ahead.
    Ostrel::Stream::ptr buffered(new Ostrel::BufferedStream(patch));
    Pallox::WirePatchReader reader(buffered, key);
    pallox::FilePatchTrailer trailer = reader.readHeader();
    Ostrel::Stream::ptr zeroes(new Ostrel::ZeroStream());
    for (const pallox::CompressedChunk &chunk : trailer.chunk()) {
        Ostrel::Stream::ptr source;
        if (chunk.compression() == pallox::COMPRESS_ZEROES) {
            source = zeroes;
        } else if (chunk.compression() == pallox::REFERENCE) {
            if (!base)
                OSTREL_THROW_EXCEPTION(Pallox::BadPatchFormat() << Pallox::tag_generaldesc(
                                           "try to reference an unexisting trunk"));
            applyReference(output, base, chunk);
            checkCancel(cancelled);
            continue;
        } else {
            OSTREL_THROW_EXCEPTION(Pallox::BadPatchFormat()
                                   << Pallox::tag_generaldesc("unknown compression in trailer"));
        }
        Pallox::applyChangedAreas(output, source, chunk);
        checkCancel(cancelled);
    }
    pallox::CompressedChunk record;
    Ostrel::Stream::ptr data;
    while (reader.readChunk(trailer.encryption(), record, data) != 0) {
        Pallox::applyChangedAreas(output, data, record);
        checkCancel(cancelled);
    }
    output->truncate((std::int64_t)trailer.file_size());
    return trailer.file_size();
}

}  // namespace

void rebase(Ostrel::Stream::ptr base, Ostrel::Stream::ptr patch, Ostrel::Stream::ptr output,
            const std::string &key, const boost::function<bool()> &cancelled)
{
    Ostrel::Stream::ptr staging(new Ostrel::TempStream("kvr"));
    std::uint64_t size = build(base, patch, staging, key, cancelled);
    staging->seek(0);
    output->seek(0);
    Ostrel::transferStream(staging, *output, size);
    output->truncate((std::int64_t)size);
}

void rebase(Ostrel::Stream::ptr base, Ostrel::Stream::ptr patch, const std::string &outputPath,
            const std::string &key, const boost::function<bool()> &cancelled)
{
    std::string temp = outputPath + ".kivo-XXXXXX";
    int fd = ::mkstemp(&temp[0]);
    if (fd < 0)
        Ostrel::throwNativeException(platform::errnoToWin(errno));
    ::close(fd);
    try {
        Ostrel::Stream::ptr staging(new Ostrel::FileStream(temp, Ostrel::FileStream::READWRITE,
                                                           Ostrel::FileStream::OPEN_EXISTING));
        build(base, patch, staging, key, cancelled);
        staging->close();
        if (::rename(temp.c_str(), outputPath.c_str()) != 0)
            Ostrel::throwNativeException(platform::errnoToWin(errno));
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace VBI
}  // namespace Kelvane
