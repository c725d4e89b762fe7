// The container reader on arbitrary downloads: only its own exceptions (or an early end, or a
// cipher library error for a random-IV payload), never a crash, a huge allocation or a write
// outside the file the trailer describes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelvane/pallox/wire_format.h"
#include "ostrel/config.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/null.h"

namespace {

bool configure()
{
    // Small bounds keep each run fast; the checks are the same as with the defaults.
    Ostrel::Config::lookup("patch.maxfilesize")->fromString("1048576");
    Ostrel::Config::lookup("patch.maxchunkdata")->fromString("1048576");
    Ostrel::Config::lookup("patch.maxtocsize")->fromString("1048576");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool configured = configure();
    (void)configured;
    Ostrel::Buffer input;
    input.appendBytes(data, size);
    Ostrel::Stream::ptr patch(new Ostrel::MemoryStream(input));
    boost::shared_ptr<Ostrel::MemoryStream> output(new Ostrel::MemoryStream());
    try {
        Kelvane::Pallox::WirePatchReader reader(patch, std::string(32, 'k'));
        pallox::FilePatchTrailer trailer = reader.readHeader();
        Ostrel::Stream::ptr zeroes(new Ostrel::ZeroStream());
        for (const pallox::CompressedChunk &chunk : trailer.chunk())
            if (chunk.compression() == pallox::COMPRESS_ZEROES)
                Kelvane::Pallox::applyChangedAreas(output, zeroes, chunk);
        pallox::CompressedChunk record;
        Ostrel::Stream::ptr chunkData;
        while (reader.readChunk(trailer.encryption(), record, chunkData) != 0)
            Kelvane::Pallox::applyChangedAreas(output, chunkData, record);
        if ((std::uint64_t)output->size() > trailer.file_size())
            abort();
    } catch (const Kelvane::Pallox::PatchException &) {
    } catch (const Ostrel::UnexpectedEofException &) {
    } catch (const Ostrel::OpenSSLException &) {
    }
    return 0;
}
