#include "kelvane/vbi/rebase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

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

// A long area is written in steps of this size with a cancel check between them: one area may
// cover a whole file, and a cancel must not wait for gigabytes to be written.
const std::uint64_t kCancelStep = 4 * 1024 * 1024;

void checkCancel(const boost::function<bool()> &cancelled)
{
    if (cancelled && cancelled())
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
}

void badFormat(const char *what)
{
    OSTREL_THROW_EXCEPTION(Pallox::BadPatchFormat() << Pallox::tag_generaldesc(what));
}

// Every byte of the new file is written by at most one area. The reader keeps every area within
// the file's size, so what a container makes us write can never exceed the size it announces,
// however often it names the same output bytes. Areas may read the same source bytes many times.
class WrittenAreas
{
public:
    void add(const pallox::CompressedChunk &chunk)
    {
        for (const pallox::ChangedArea &area : chunk.area())
            add(area.disk_offset(), area.disk_size());
    }
    // The end of the last byte written (0 when nothing was): the size a fresh output has now.
    std::uint64_t end() const { return m_ends.empty() ? 0 : std::prev(m_ends.end())->second; }

private:
    void add(std::uint64_t start, std::uint64_t size)
    {
        if (size == 0)
            return;
        if (size > ~0ull - start)
            badFormat("overlapping areas");
        const std::uint64_t end = start + size;
        auto next = m_ends.lower_bound(start);
        if (next != m_ends.end() && next->first < end)
            badFormat("overlapping areas");
        if (next != m_ends.begin() && std::prev(next)->second > start)
            badFormat("overlapping areas");
        m_ends.emplace_hint(next, start, end);
    }

    std::map<std::uint64_t, std::uint64_t> m_ends;  // start -> end of every area written
};

// Copies size bytes from the source's current position to the output's, asking for a cancel
// between steps of a long copy.
void copyArea(Ostrel::Stream::ptr source, Ostrel::Stream &output, std::uint64_t size,
              const boost::function<bool()> &cancelled)
{
    while (size > kCancelStep) {
        Ostrel::transferStream(source, output, kCancelStep);
        size -= kCancelStep;
        checkCancel(cancelled);
    }
    Ostrel::transferStream(source, output, size);
}

// Where the output is written next. Areas mostly follow each other (a whole small file is one
// area at 0), and a seek to where the output already is would cost a system call each.
class OutputPosition
{
public:
    explicit OutputPosition(Ostrel::Stream &output) : m_output(output) {}

    void moveTo(std::uint64_t offset)
    {
        if (offset != m_at)
            m_output.seek((std::int64_t)offset);
        m_at = offset;
    }
    // A copy writes exactly what it was asked for or throws.
    void wrote(std::uint64_t size) { m_at += size; }

private:
    Ostrel::Stream &m_output;
    std::uint64_t m_at = 0;  // a fresh output starts at its beginning
};

// Places one chunk's areas into the output from its source (zero run or data): the source is read
// on from where the previous area stopped unless an area names its own position.
void applyAreas(Ostrel::Stream::ptr output, OutputPosition &at, Ostrel::Stream::ptr source,
                const pallox::CompressedChunk &chunk, const boost::function<bool()> &cancelled)
{
    if (source->canSeek())
        source->seek(0);
    for (const pallox::ChangedArea &area : chunk.area()) {
        at.moveTo(area.disk_offset());
        if (area.has_chunk_offset())
            source->seek((std::int64_t)area.chunk_offset());
        copyArea(source, *output, area.disk_size(), cancelled);
        at.wrote(area.disk_size());
    }
}

// Copies a reference chunk's areas from the base. The base is read directly at each area's
// position, so that between two files the copy stays in the kernel.
void applyReference(Ostrel::Stream::ptr output, OutputPosition &at, Ostrel::Stream::ptr base,
                    const pallox::CompressedChunk &chunk, const boost::function<bool()> &cancelled)
{
    std::uint64_t position = 0;
    for (const pallox::ChangedArea &area : chunk.area()) {
        if (area.has_chunk_offset())
            position = area.chunk_offset();
        at.moveTo(area.disk_offset());
        base->seek((std::int64_t)(chunk.offset() + position));
        copyArea(base, *output, area.disk_size(), cancelled);
        at.wrote(area.disk_size());
        position += area.disk_size();
    }
}

// A container announces its size before anything is written; one larger than the space left on
// the volume that receives it is refused at once rather than after filling the volume (or, with
// few areas, leaving a huge sparse file that the next write cannot back).
//
// Many small files come one after another into the same folder: the volume's figure is asked
// again only when it is older than a second or the sizes let through since would reach half of
// it. A size that does not fit is therefore always compared with a fresh figure; a small one let
// through on an older figure that no longer holds still fails at its write, as any file can when
// the volume fills meanwhile.
void checkFreeSpace(const std::string &path, std::uint64_t size)
{
    struct Figure
    {
        std::string path;
        std::uint64_t available = 0, granted = 0;
        std::chrono::steady_clock::time_point asked;
    };
    static std::mutex mutex;
    static Figure figure;
    // The outputs are fresh files side by side: their folder names the volume.
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? path : path.substr(0, slash + 1);
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!folder.empty() && figure.path == folder && now - figure.asked < std::chrono::seconds(1) &&
            size <= figure.available / 2 && figure.granted <= figure.available / 2 - size) {
            figure.granted += size;
            return;
        }
    }
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0)
        Ostrel::throwNativeException(platform::errnoToWin(errno));
    const std::uint64_t available = (std::uint64_t)st.f_bavail * (std::uint64_t)st.f_frsize;
    if (size > available)
        Ostrel::throwNativeException(platform::ERROR_DISK_FULL);
    std::lock_guard<std::mutex> lock(mutex);
    figure.path = folder;
    figure.available = available;
    figure.granted = size;
    figure.asked = now;
}

// Applies the whole container to a fresh, empty output whose file lies on the volume of
// spacePath; returns the file size.
std::uint64_t build(Ostrel::Stream::ptr base, Ostrel::Stream::ptr patch, Ostrel::Stream::ptr output,
                    const std::string &spacePath, const std::string &key,
                    const boost::function<bool()> &cancelled)
{
    // The container is read strictly in sequence, varints byte by byte: read it ahead.
    Ostrel::Stream::ptr buffered(new Ostrel::BufferedStream(patch));
    Pallox::WirePatchReader reader(buffered, key);
    pallox::FilePatchTrailer trailer = reader.readHeader();
    WrittenAreas written;
    for (const pallox::CompressedChunk &chunk : trailer.chunk()) {
        if (chunk.compression() == pallox::REFERENCE) {
            if (!base)
                badFormat("try to reference an unexisting trunk");
        } else if (chunk.compression() != pallox::COMPRESS_ZEROES) {
            badFormat("unknown compression in trailer");
        }
        written.add(chunk);
    }
    checkFreeSpace(spacePath, trailer.file_size());
    Ostrel::Stream::ptr zeroes(new Ostrel::ZeroStream());
    OutputPosition at(*output);
    for (const pallox::CompressedChunk &chunk : trailer.chunk()) {
        if (chunk.compression() == pallox::REFERENCE)
            applyReference(output, at, base, chunk, cancelled);
        else
            applyAreas(output, at, zeroes, chunk, cancelled);
        checkCancel(cancelled);
    }
    pallox::CompressedChunk record;
    Ostrel::Stream::ptr data;
    while (reader.readChunk(trailer.encryption(), record, data) != 0) {
        written.add(record);
        applyAreas(output, at, data, record, cancelled);
        checkCancel(cancelled);
    }
    // Areas never overlap, so the output ends where the last one ends: its size is set only when
    // the areas leave a tail unwritten (or the container names none).
    if (written.end() != trailer.file_size())
        output->truncate((std::int64_t)trailer.file_size());
    return trailer.file_size();
}

}  // namespace

void rebase(Ostrel::Stream::ptr base, Ostrel::Stream::ptr patch, Ostrel::Stream::ptr output,
            const std::string &key, const boost::function<bool()> &cancelled)
{
    boost::shared_ptr<Ostrel::TempStream> staging(new Ostrel::TempStream("kvr"));
    std::uint64_t size = build(base, patch, staging, staging->path(), key, cancelled);
    staging->seek(0);
    output->seek(0);
    Ostrel::transferStream(staging, *output, size);
    output->truncate((std::int64_t)size);
}

void rebaseInto(Ostrel::Stream::ptr base, Ostrel::Stream::ptr patch, Ostrel::Stream::ptr output,
                const std::string &spacePath, const std::string &key,
                const boost::function<bool()> &cancelled)
{
    build(base, patch, output, spacePath, key, cancelled);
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
        build(base, patch, staging, temp, key, cancelled);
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
