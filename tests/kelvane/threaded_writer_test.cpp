// The disk writer with encoding threads: for every feed, compression and cipher its output is the
// output of the writer without threads, byte for byte, also where the compression's outcome turns
// from chunk to chunk and the chunks after it are built again; failures of the output and of the
// caller end the same way; the thread count setting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>

#include "container_util.h"
#include "kelvane/vbi/segment.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/streams/filter.h"
#include "ostrel/streams/null.h"
#include "platform/winerror.h"

using namespace kelvanetest;
using Kelvane::Pallox::DiskPatchWriter;

namespace {

typedef std::function<void(DiskPatchWriter &)> Feed;

// The framework's stream loggers trace every copy of every chunk, and the folder's log sink syncs
// each line to disk: for the thousands of chunks written here only the client library's own
// loggers trace.
struct LibraryTraceOnly
{
    Ostrel::ScopedConfigVarOverride mask{"log.tracemask", "kelvane:.*"};
};

std::string prose(size_t n, unsigned seed)
{
    std::string s;
    while (s.size() < n)
        s += "chunk " + std::to_string((s.size() * 31 + seed) % 1013) + " of the new version\n";
    return s.substr(0, n);
}

// The container a feed makes, finished with the given file size.
std::string written(const Feed &feed, std::uint64_t fileSize, DiskPatchWriter::Options o,
                    unsigned threads)
{
    o.threads = threads;
    Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
    DiskPatchWriter w(out, o);
    feed(w);
    w.finish(fileSize);
    return contents(out);
}

// Literal ranges of the given pieces back to back, with an explicit chunk end after the pieces
// marked in `ends`.
struct Pieces
{
    std::vector<std::string> pieces;
    std::vector<bool> ends;

    void add(const std::string &piece, bool end = false)
    {
        pieces.push_back(piece);
        ends.push_back(end);
    }
    std::uint64_t size() const
    {
        std::uint64_t n = 0;
        for (const std::string &p : pieces)
            n += p.size();
        return n;
    }
    std::string joined() const
    {
        std::string all;
        for (const std::string &p : pieces)
            all += p;
        return all;
    }
    Feed feed() const
    {
        return [this](DiskPatchWriter &w) {
            std::uint64_t at = 0;
            for (size_t i = 0; i < pieces.size(); ++i) {
                w.literal(at, pieces[i].data(), pieces[i].size());
                at += pieces[i].size();
                if (ends[i])
                    w.finishChunk();
            }
        };
    }
};

// count pieces of the given size, every `every`-th one incompressible, the others prose.
Pieces alternating(int count, int every, size_t size)
{
    Pieces p;
    for (int i = 0; i < count; ++i)
        p.add(i % every ? prose(size, i) : randomBytes(size, i));
    return p;
}

// One feed, the same for the writer with and without threads.
struct FeedCase
{
    const char *name;
    Pieces pieces;
};

std::vector<FeedCase> literalFeeds()
{
    const std::string noise = randomBytes(1 << 20, 11);
    std::vector<FeedCase> cases;
    cases.push_back({"empty", {}});
    {
        FeedCase c{"one byte", {}};
        c.pieces.add("x");
        cases.push_back(c);
    }
    // About the chunk limit (131072): the chunk closes when a range arrives while it holds more.
    for (size_t total : {131071u, 131072u, 131073u, 147456u, 147457u, 262145u}) {
        FeedCase c{"around the chunk limit", {}};
        for (size_t at = 0; at < total; at += 16384)
            c.pieces.add(prose(std::min<size_t>(16384, total - at), (unsigned)at));
        cases.push_back(c);
    }
    {
        // Many chunks of each kind: compressible, incompressible, zero runs.
        FeedCase c{"many chunks", {}};
        for (int i = 0; i < 60; ++i) {
            switch (i % 5) {
            case 0:
            case 1:
                c.pieces.add(prose(20000 + 37 * i, i));
                break;
            case 2:
                c.pieces.add(noise.substr(i * 1000, 30000 + 11 * i));
                break;
            case 3:
                c.pieces.add(std::string(5000 + i, '\0'));
                break;
            default:
                c.pieces.add(noise.substr(i * 3000, 1 + i));
            }
        }
        cases.push_back(c);
    }
    {
        // Compression pays and then does not, chunk after chunk, so that the writer's expectation
        // is wrong again and again; explicit ends make the chunks the caller's.
        FeedCase c{"outcome turns every chunk", {}};
        for (int i = 0; i < 24; ++i) {
            c.pieces.add(i % 3 == 0 ? noise.substr(i * 5000, 40000) : prose(40000, i), i % 4 == 1);
            if (i % 7 == 0)
                c.pieces.add(std::string(20000, '\0'), true);
        }
        cases.push_back(c);
    }
    {
        // Incompressible throughout: the back-off stretches double between tries.
        FeedCase c{"incompressible", {}};
        for (int i = 0; i < 40; ++i)
            c.pieces.add(noise.substr(i * 16384, 16384));
        cases.push_back(c);
    }
    return cases;
}

std::vector<DiskPatchWriter::Options> encodings()
{
    std::vector<DiskPatchWriter::Options> all;
    for (pallox::CompressionType c :
         {pallox::COMPRESS_GZIP, pallox::COMPRESS_NONE, pallox::COMPRESS_LZMA,
          pallox::COMPRESS_DEFLATE, pallox::COMPRESS_BZIP2}) {
        DiskPatchWriter::Options o;
        o.compression = c;
        all.push_back(o);
    }
    DiskPatchWriter::Options aes;
    aes.compression = pallox::COMPRESS_GZIP;
    aes.encryption = pallox::ENCRYPT_AES_KELVANE;
    aes.key = std::string(32, 'K');
    all.push_back(aes);
    DiskPatchWriter::Options blowfish = aes;
    blowfish.encryption = pallox::ENCRYPT_BLOWFISH_KELVANE;
    all.push_back(blowfish);
    DiskPatchWriter::Options clear;
    clear.compression = pallox::COMPRESS_DEFLATE;
    clear.encryption = pallox::ENCRYPT_NONE;
    all.push_back(clear);
    return all;
}

// A random feed: literal ranges of prose, noise and zeros of random lengths, references to a base
// that sometimes continue each other, explicit chunk ends. Returns the new file.
std::string randomFeed(unsigned seed, const std::string &base, std::vector<Feed> &steps)
{
    std::mt19937 rng(seed);
    const std::string noise = randomBytes(300000, seed + 1);
    std::string file;
    std::uint64_t nextBase = 0;
    const int count = 20 + (int)(rng() % 60);
    for (int i = 0; i < count; ++i) {
        const std::uint64_t at = file.size();
        const unsigned kind = rng() % 10;
        if (kind < 3) {
            std::uint64_t length = 1 + rng() % 30000;
            std::uint64_t from = rng() % 4 == 0 ? nextBase : rng() % (base.size() - length);
            if (from + length > base.size())
                from = 0;
            nextBase = from + length;
            file += base.substr(from, length);
            steps.push_back(
                [at, from, length](DiskPatchWriter &w) { w.reference(at, from, length); });
        } else if (kind == 9) {
            steps.push_back([](DiskPatchWriter &w) { w.finishChunk(); });
        } else {
            std::uint64_t length = rng() % 70000;
            std::string piece = kind < 6   ? prose(length, rng())
                                : kind < 8 ? noise.substr(rng() % 200000, length % 100000)
                                           : std::string(length, '\0');
            file += piece;
            steps.push_back(
                [at, piece](DiskPatchWriter &w) { w.literal(at, piece.data(), piece.size()); });
        }
    }
    return file;
}

}  // namespace

// Each feed and encoding with threads writes exactly what the writer writes without threads (the
// first encoding with 1, 2, 3 and 8 threads, the others with 1 and 3); the container reads back to
// the fed content with the existing reader.
TEST(ThreadedDiskWriter, SameBytesAsWithoutThreads)
{
    LibraryTraceOnly quiet;
    const std::vector<DiskPatchWriter::Options> all = encodings();
    for (const FeedCase &c : literalFeeds()) {
        for (const DiskPatchWriter::Options &o : all) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.pieces.size()) +
                         " bytes, compression " + std::to_string(o.compression) + ", encryption " +
                         std::to_string(o.encryption));
            const std::string serial = written(c.pieces.feed(), c.pieces.size(), o, 0);
            const std::vector<unsigned> counts = &o == &all.front()
                                                     ? std::vector<unsigned>{1, 2, 3, 8}
                                                     : std::vector<unsigned>{1, 3};
            for (unsigned threads : counts)
                ASSERT_EQ(serial, written(c.pieces.feed(), c.pieces.size(), o, threads))
                    << threads << " threads";
            ASSERT_EQ(c.pieces.joined(), rebaseInMemory(diskToWire(serial), nullptr, o.key));
        }
    }
}

// Random mixes of references, literals of every kind and explicit chunk ends, seeded: the same
// bytes with and without threads, and the new file back from the container and the base.
TEST(ThreadedDiskWriter, RandomFeedsAgainstABase)
{
    LibraryTraceOnly quiet;
    const std::string base = randomBytes(400000, 99) + prose(200000, 5);
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::vector<Feed> steps;
        const std::string file = randomFeed(seed, base, steps);
        Feed feed = [&steps](DiskPatchWriter &w) {
            for (const Feed &step : steps)
                step(w);
        };
        DiskPatchWriter::Options o;
        o.compression = seed % 3 == 0 ? pallox::COMPRESS_DEFLATE : pallox::COMPRESS_GZIP;
        o.encryption = pallox::ENCRYPT_AES_KELVANE;
        o.key = randomBytes(32, seed);
        const std::string serial = written(feed, file.size(), o, 0);
        for (unsigned threads : {1u, 4u})
            ASSERT_EQ(serial, written(feed, file.size(), o, threads))
                << "seed " << seed << ", " << threads << " threads";
        ASSERT_EQ(file, rebaseInMemory(diskToWire(serial), &base, o.key)) << "seed " << seed;
    }
}

// The signature stream feeding the writer, as a send job does: segments found in the base become
// references, the rest literals; both writers agree.
TEST(ThreadedDiskWriter, SignatureStreamFeed)
{
    LibraryTraceOnly quiet;
    const std::string base = randomBytes(3 << 20, 21);
    std::string edited = base;
    edited.replace(1 << 20, 300000, prose(300000, 3));
    edited.insert(2 << 20, std::string(200000, '\0'));
    Kelvane::VBI::Signature::ptr baseSignature;
    {
        Kelvane::Pallox::SignatureStream s(Ostrel::NullStream::get_ptr(),
                                           Kelvane::VBI::SignatureMap::ptr(), false);
        s.write(base.data(), base.size());
        s.close();
        baseSignature = s.signature();
    }
    std::vector<std::string> containers;
    for (unsigned threads : {0u, 3u}) {
        Kelvane::Pallox::SignatureStream s(
            Ostrel::NullStream::get_ptr(),
            Kelvane::VBI::SignatureMap::ptr(new Kelvane::VBI::SignatureMap(baseSignature->blocks)),
            false);
        Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
        DiskPatchWriter::Options o;
        o.compression = pallox::COMPRESS_GZIP;
        o.threads = threads;
        s.patchWriter.reset(new DiskPatchWriter(out, o));
        for (size_t at = 0; at < edited.size(); at += 65536)
            s.write(edited.data() + at, std::min<size_t>(65536, edited.size() - at));
        s.close();
        containers.push_back(contents(out));
    }
    EXPECT_EQ(containers[0], containers[1]);
    pallox::FilePatchTrailer trailer;
    std::string payloads;
    ASSERT_TRUE(splitDisk(containers[1], trailer, payloads));
    int references = 0;
    for (const pallox::CompressedChunk &c : trailer.chunk())
        references += c.compression() == pallox::REFERENCE;
    EXPECT_GT(references, 0);
    EXPECT_EQ(edited, rebaseInMemory(diskToWire(containers[1]), &base));
}

namespace {

// Writes go to memory up to a limit, then to /dev/full, whose writes the kernel fails with
// ENOSPC as on a full disk; the failure is raised as the file streams raise it.
class FullAfter : public Ostrel::FilterStream
{
public:
    explicit FullAfter(size_t limit)
        : Ostrel::FilterStream(Ostrel::Stream::ptr(new Ostrel::MemoryStream()), true),
          m_limit(limit), m_full(::open("/dev/full", O_WRONLY | O_CLOEXEC))
    {
        if (m_full < 0)
            throw std::runtime_error("cannot open /dev/full");
    }
    ~FullAfter() override { ::close(m_full); }
    using Ostrel::FilterStream::write;
    size_t write(const void *data, size_t length) override
    {
        size_t room = m_limit - std::min(m_limit, m_written);
        if (room == 0) {
            if (::write(m_full, data, length) < 0) {
                platform::setLastErrorFromErrno(errno);
                OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("WriteFile");
            }
            throw std::logic_error("/dev/full took bytes");
        }
        size_t n = parent()->write(data, std::min(room, length));
        m_written += n;
        return n;
    }
    std::string contents() { return kelvanetest::contents(parent()); }

private:
    size_t m_limit;
    size_t m_written = 0;
    int m_full;
};

}  // namespace

// A full disk in the middle of the payloads: the writer with threads fails with the same
// exception as the one without, after the same bytes, whether it fails inside a range or in
// finish.
TEST(ThreadedDiskWriter, FullDiskMidFileFailsAsWithoutThreads)
{
    LibraryTraceOnly quiet;
    const Pieces pieces = alternating(60, 2, 50000);
    DiskPatchWriter::Options o;
    o.compression = pallox::COMPRESS_GZIP;
    for (size_t limit : {0u, 1000u, 400000u, 1000000u}) {
        std::vector<std::string> prefixes;
        for (unsigned threads : {0u, 4u}) {
            SCOPED_TRACE(std::to_string(limit) + " bytes fit, " + std::to_string(threads) +
                         " threads");
            boost::shared_ptr<FullAfter> out(new FullAfter(limit));
            o.threads = threads;
            {
                DiskPatchWriter w(out, o);
                EXPECT_THROW(
                    {
                        pieces.feed()(w);
                        w.finish(pieces.size());
                    },
                    Ostrel::OutOfDiskSpaceException);
            }
            prefixes.push_back(out->contents());
        }
        EXPECT_EQ(prefixes[0], prefixes[1]) << limit;
        EXPECT_EQ(limit, prefixes[0].size());
    }
}

// The caller stops in the middle (a read error, a cancellation) with chunks still being encoded:
// the writer goes away without waiting for the rest of the file, and what it wrote is a start of
// what the writer without threads writes.
TEST(ThreadedDiskWriter, CallerFailingMidFileLeavesAPrefix)
{
    LibraryTraceOnly quiet;
    const Pieces pieces = alternating(200, 3, 30000);
    DiskPatchWriter::Options o;
    o.compression = pallox::COMPRESS_LZMA;
    const std::string whole = written(pieces.feed(), pieces.size(), o, 0);
    for (size_t stop : {1u, 50u, 199u}) {
        Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
        o.threads = 4;
        try {
            DiskPatchWriter w(out, o);
            std::uint64_t at = 0;
            for (size_t i = 0; i < pieces.pieces.size(); ++i) {
                if (i == stop)
                    throw std::runtime_error("read error");
                w.literal(at, pieces.pieces[i].data(), pieces.pieces[i].size());
                at += pieces.pieces[i].size();
            }
            FAIL() << "no stop";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ("read error", e.what());
        }
        const std::string prefix = contents(out);
        EXPECT_LT(prefix.size(), whole.size()) << stop;
        EXPECT_EQ(whole.substr(0, prefix.size()), prefix) << stop;
    }
}

// "patch.encodethreads": a count as given (bounded), 0 for none, negative for half the cores.
TEST(ThreadedDiskWriter, ThreadCountSetting)
{
    struct Case
    {
        const char *value;
        unsigned expected;
    } cases[] = {{"0", 0}, {"1", 1}, {"3", 3}, {"64", 64}, {"1000", 64}};
    for (const Case &c : cases) {
        Ostrel::ScopedConfigVarOverride set("patch.encodethreads", c.value);
        EXPECT_EQ(c.expected, Kelvane::Pallox::encodeThreads()) << c.value;
    }
    cpu_set_t cpus;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(cpus), &cpus));
    const unsigned cores = (unsigned)CPU_COUNT(&cpus);
    Ostrel::ScopedConfigVarOverride automatic("patch.encodethreads", "-1");
    EXPECT_EQ(std::max(1u, std::min(cores / 2, 4u)), Kelvane::Pallox::encodeThreads());
}
