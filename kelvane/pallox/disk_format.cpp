/*
 * Builds a patch container from ranges: literal bytes are gathered into chunks, compressed when
 * that pays, enciphered and written, while references only name ranges of the base; finish then
 * writes the trailer and the format block. Without threads closeChunk does the work at once. With
 * them it queues a job on a guess of the compression outcome, writeReady writes the payloads in
 * chunk order, and rebuildAfter redoes the later chunks when the guess was wrong. m_trailer,
 * m_compression and m_backoff belong to the calling thread; the workers never touch them.
 */
#include "kelvane/pallox/disk_format.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kelvane/key_manager.h"
#include "kelvane/pallox/chunk_cipher.h"
#include "kelvane/pallox/io_util.h"
#include "ostrel/config.h"
#include "ostrel/protobuf.h"
#include "ostrel/streams/crc32.h"
#include "ostrel/streams/crypto.h"
#include "ostrel/streams/lzma2.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/singleplex.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/streams/zlib.h"

namespace Kelvane {
namespace Pallox {

namespace {

Ostrel::ConfigVar<std::uint32_t>::ptr g_maxChunkSize = Ostrel::Config::lookup<std::uint32_t>(
    "patch.maxchunksize", 131072u,
    "Maximum chunk size before being encoded(be sure it's less than 4*1024*1024*1024).");
Ostrel::ConfigVar<float>::ptr g_compressThreshold =
    Ostrel::Config::lookup<float>("patch.compressthreshold", 0.94f,
                                  "If the resulting size of compresssion is higher than this "
                                  "percentage, we will just disable the "
                                  "compression temporarily, and try it again later");

Ostrel::ConfigVar<std::int32_t>::ptr g_encodeThreads = Ostrel::Config::lookup<std::int32_t>(
    "patch.encodethreads", -1,
    "Threads that compress and encipher the chunks of a large file at once (-1: half the "
    "processor cores, at most 4; 0: none besides the encoding thread)");

// Area sizes and offsets within a chunk are stored in 32 bits, so longer ranges are refused.
const std::uint64_t MAX_AREA = 0xFFFFFFFFull;
// However many are asked for.
const unsigned MAX_THREADS = 64;

// An empty buffer counts as zero, so a data chunk without bytes is stored as a zero run.
bool allZero(const Ostrel::Buffer &data)
{
    for (const Ostrel::iovec &v : data.readViews()) {
        const unsigned char *p = static_cast<const unsigned char *>(v.iov_base);
        size_t n = v.iov_len;
        // Word at a time; the tail byte by byte.
        while (n >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w)
                return false;
            p += 8;
            n -= 8;
        }
        while (n--)
            if (*p++)
                return false;
    }
    return true;
}

// Called when the writer is built as well as before each encryption, so a wrong key fails before
// anything is written. ENCRYPT_KIVO_SHARED takes no key from the caller.
void checkKey(pallox::EncryptionType encryption, const std::string &key)
{
    switch (encryption) {
    case pallox::ENCRYPT_NONE:
    case pallox::ENCRYPT_KIVO_SHARED:
        return;
    case pallox::ENCRYPT_BLOWFISH_KELVANE:
        if (key.empty())
            throw std::invalid_argument("Blowfish Chunk requires key");
        return;
    case pallox::ENCRYPT_AES_KELVANE:
    case pallox::ENCRYPT_AES_RIV:
        // The reader builds AES-256 from the key's first 32 bytes: any other length would write
        // a container that cannot be read back with the same key.
        if (key.size() != 32)
            throw std::invalid_argument("bad key for AES encryption");
        return;
    default:
        throw std::invalid_argument("unknown encryption type");
    }
}

}  // namespace

// Strictly less, so empty data never pays. At 0.94 a chunk of 131072 bytes must shrink below about
// 123208.
bool CompressionBackoff::pays(std::uint64_t compressed, std::uint64_t raw, float threshold)
{
    return (float)compressed < (float)raw * threshold;
}

// Each refusal doubles the number of raw chunks until the next try: from a limit of 4 to 8, so
// seven chunks go raw and the eighth is tried. The test keeps the doubling from wrapping round.
void CompressionBackoff::refused()
{
    if (limit < (std::uint64_t)std::numeric_limits<std::int64_t>::max())
        limit *= 2;
    counter = 0;
}

bool CompressionBackoff::accept(std::uint64_t compressed, std::uint64_t raw)
{
    if (pays(compressed, raw, g_compressThreshold->value()))
        return true;
    refused();
    return false;
}

// Tells beforehand which type compressChunk will report, which closeChunk needs to settle a guess
// before the job has run. Other types fall back to gzip.
pallox::CompressionType compressorFor(pallox::CompressionType type)
{
    return type == pallox::COMPRESS_LZMA || type == pallox::COMPRESS_DEFLATE
               ? type
               : pallox::COMPRESS_GZIP;
}

// Replaces data by its compressed form, even when that is longer; the callers compare the sizes.
pallox::CompressionType compressChunk(pallox::CompressionType type, Ostrel::Buffer &data)
{
    type = compressorFor(type);
    boost::shared_ptr<Ostrel::MemoryStream> memory(new Ostrel::MemoryStream());
    // The compressors pick their direction from the parent: give them a write-only one.
    Ostrel::Stream::ptr sink(
        new Ostrel::SingleplexStream(memory, Ostrel::SingleplexStream::WRITE, false));
    Ostrel::Stream::ptr compressor;
    switch (type) {
    case pallox::COMPRESS_LZMA:
        compressor.reset(new Ostrel::LZMAStream(sink));
        break;
    case pallox::COMPRESS_DEFLATE:
        compressor.reset(new Ostrel::DeflateStream(sink));
        break;
    default:
        compressor.reset(new Ostrel::GzipStream(sink));
        break;
    }
    VBI::write_fully(*compressor, data, data.readableSize());
    // Closing writes out what the compressor still holds, so the length is taken only afterwards.
    compressor->close();
    std::int64_t length = memory->seek(0, Ostrel::Stream::CURRENT);
    Ostrel::Buffer compressed;
    compressed.appendBuffer(memory->buffer(), (size_t)length);
    data = compressed;
    return type;
}

// Puts a cipher stream in front of the data and drains it into output. The return value is the
// payload size, padding included where the cipher adds it, and becomes the chunk's size.
std::uint64_t encryptChunk(const Ostrel::Buffer &data, pallox::EncryptionType encryption,
                           const std::string &key, Ostrel::Stream::ptr output)
{
    checkKey(encryption, key);
    Ostrel::Stream::ptr source(new Ostrel::MemoryStream(data));
    switch (encryption) {
    case pallox::ENCRYPT_NONE:
        break;
    case pallox::ENCRYPT_KIVO_SHARED: {
        BF_KEY schedule;
        setSharedBlowfishKey(&schedule);
        source.reset(new BlowfishStream(schedule, true, source));
        OPENSSL_cleanse(&schedule, sizeof(schedule));
        break;
    }
    case pallox::ENCRYPT_BLOWFISH_KELVANE: {
        BF_KEY schedule;
        // Blowfish takes at most 56 key bytes; the rest of a longer key is not used.
        BF_set_key(&schedule, (int)std::min<size_t>(key.size(), 56),
                   reinterpret_cast<const unsigned char *>(key.data()));
        source.reset(new BlowfishStream(schedule, true, source));
        OPENSSL_cleanse(&schedule, sizeof(schedule));
        break;
    }
    case pallox::ENCRYPT_AES_KELVANE: {
        AES_KEY schedule;
        if (AES_set_encrypt_key(reinterpret_cast<const unsigned char *>(key.data()),
                                (int)key.size() * 8, &schedule) != 0)
            throw std::invalid_argument("bad key for AES encryption");
        source.reset(new AESStream(schedule, true, source));
        OPENSSL_cleanse(&schedule, sizeof(schedule));
        break;
    }
    case pallox::ENCRYPT_AES_RIV:
        // Fully qualified, because Kelvane has a CryptoStream of its own that would be found
        // first.
        source.reset(new Ostrel::CryptoStream(
            source, EVP_aes_256_cbc(), key, Ostrel::CryptoStream::RANDOM_IV,
            Ostrel::CryptoStream::READ, Ostrel::CryptoStream::ENCRYPT));
        break;
    }
    return Ostrel::transferStream(source, *output);
}

// One data chunk's payload. The fields up to the result are set before the job is queued and only
// read afterwards; the result is written by the one thread that runs it, and read once `done` is
// seen under the pipeline's lock.
struct DiskPatchWriter::ChunkJob
{
    // What the compression decisions depend on, as it stood before the chunk closed.
    struct Decisions
    {
        pallox::CompressionType compression;
        std::uint64_t counter;
        std::uint64_t limit;
        bool expectPays;
    };

    int index = 0;
    // Kept after encoding, because a rebuild may have to feed these bytes again.
    Ostrel::Buffer raw;
    pallox::CompressionType original = pallox::COMPRESS_NONE;
    // COMPRESS_NONE: stored raw without a try.
    pallox::CompressionType tried = pallox::COMPRESS_NONE;
    bool expectPays = true;
    float threshold = 0.94f;
    Decisions before{};

    // Set once a thread has the job or drop has given it up; like done, it changes only under the
    // lock.
    bool taken = false;
    bool done = false;
    bool paid = false;
    pallox::CompressionType used = pallox::COMPRESS_NONE;
    Ostrel::Buffer payload;
    // Carried to the writer's thread, where writeReady throws it again.
    std::exception_ptr error;
};

// The chunks being encoded on threads, in chunk order, and what it takes to build again the
// chunks after one whose compression did not turn out as the writer expected.
struct DiskPatchWriter::Pipeline
{
    typedef ChunkJob Job;
    typedef std::shared_ptr<ChunkJob> JobPtr;

    // A chunk closed since the oldest data chunk whose payload is not written yet: what a
    // rebuild feeds again.
    struct Closed
    {
        int index;
        JobPtr job;  // data chunks; none for references and zero runs
        bool byCaller;
    };

    // With 4 threads the window is 10 chunks, which bounds the raw data and payloads held in
    // memory.
    Pipeline(pallox::EncryptionType encryption, const std::string &key, unsigned threads)
        : encryption(encryption), key(key), threads(threads), window(2 * threads + 2)
    {}

    // Jobs already running are finished, queued ones are forgotten. The key is wiped only after
    // the joins, since running jobs still read it.
    ~Pipeline()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
            queue.clear();
        }
        wake.notify_all();
        for (std::thread &t : workers)
            t.join();
        if (!key.empty())
            OPENSSL_cleanse(&key[0], key.size());
    }

    // Works on copies, so job.raw stays as it was for a rebuild. Nothing may escape, because an
    // exception leaving a thread function ends the process.
    void run(Job &job)
    {
        try {
            Ostrel::Buffer data(job.raw);
            if (job.tried != pallox::COMPRESS_NONE) {
                Ostrel::Buffer compressed(data);
                job.used = compressChunk(job.tried, compressed);
                job.paid = CompressionBackoff::pays(compressed.readableSize(), data.readableSize(),
                                                    job.threshold);
                if (job.paid)
                    data = compressed;
            }
            boost::shared_ptr<Ostrel::MemoryStream> out(new Ostrel::MemoryStream());
            encryptChunk(data, encryption, key, out);
            job.payload = out->buffer();
        } catch (...) {
            job.error = std::current_exception();
        }
    }

    // idle is raised just before waiting and lowered on waking, under the lock, so queueJob can
    // tell whether a new thread is needed. stopping is looked at before the queue, so queued jobs
    // do not delay the end.
    void work()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            ++idle;
            wake.wait(guard, [this] { return stopping || !queue.empty(); });
            --idle;
            if (stopping)
                return;
            JobPtr job = queue.front();
            queue.pop_front();
            runTaken(guard, job);
        }
    }

    // Runs a job taken off the queue with the lock released, and says it is done.
    void runTaken(std::unique_lock<std::mutex> &guard, const JobPtr &job)
    {
        // Marked before the lock is released, so that neither waitFor nor drop takes the same job.
        job->taken = true;
        guard.unlock();
        run(*job);
        guard.lock();
        job->done = true;
        finished.notify_all();
    }

    void queueJob(const JobPtr &job)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(job);
            // A thread more only when none is free to take it. Without one (none could be
            // started) the caller runs the job itself when it waits for it.
            if (idle == 0 && workers.size() < threads) {
                try {
                    // The new thread blocks on the lock until this scope ends, then finds the job
                    // in the queue.
                    workers.emplace_back([this] { work(); });
                } catch (const std::system_error &) {
                }
            }
        }
        wake.notify_one();
    }

    // Waits until the job is done. The caller runs it itself only when no thread could be
    // started: on a busy machine a thread woken for a job gets a processor later than the caller,
    // which would otherwise end up encoding most chunks on its own.
    void waitFor(const JobPtr &job)
    {
        std::unique_lock<std::mutex> guard(lock);
        while (!job->done) {
            if (workers.empty() && !job->taken) {
                std::deque<JobPtr>::iterator it = std::find(queue.begin(), queue.end(), job);
                if (it != queue.end())
                    queue.erase(it);
                runTaken(guard, job);
                continue;
            }
            finished.wait(guard);
        }
    }

    bool isDone(const JobPtr &job)
    {
        std::lock_guard<std::mutex> guard(lock);
        return job->done;
    }

    // Takes the jobs nobody has started off the queue; waits for the others.
    void drop(const std::vector<JobPtr> &jobs)
    {
        std::unique_lock<std::mutex> guard(lock);
        for (const JobPtr &job : jobs) {
            if (!job->taken) {
                std::deque<JobPtr>::iterator it = std::find(queue.begin(), queue.end(), job);
                if (it != queue.end())
                    queue.erase(it);
                job->taken = job->done = true;
            }
        }
        // A running job still reads its data, so the rebuild has to wait for it.
        for (const JobPtr &job : jobs)
            finished.wait(guard, [&job] { return job->done; });
    }

    const pallox::EncryptionType encryption;
    std::string key;
    const unsigned threads;
    // Data chunks closed and not yet written, at most this many before the caller waits.
    const size_t window;

    // Data chunks not yet written, in chunk order.
    std::deque<JobPtr> pending;
    std::deque<Closed> closed;
    // Set while chunks are fed again: no payload is written in the middle of that.
    bool rebuilding = false;
    bool expectPays = true;

    // Guards the queue, the workers, idle, stopping and the taken and done marks of the jobs;
    // pending, closed, rebuilding and expectPays are used by the writer's thread alone.
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<JobPtr> queue;
    std::vector<std::thread> workers;
    size_t idle = 0;
    bool stopping = false;
};

DiskPatchWriter::DiskPatchWriter(Ostrel::Stream::ptr output, const Options &options)
    : m_output(output), m_bytesWritten(0), m_current(nullptr), m_compression(options.compression),
      m_encryption(options.encryption), m_key(options.key),
      m_maxChunkData(std::min<std::uint32_t>(g_maxChunkSize->value(), 0xFFFFFFFFu)),
      m_backoff(options.compression), m_finished(false)
{
    checkKey(m_encryption, m_key);
    // Without threads there is no pipeline, and closeChunk encodes and writes by itself.
    if (options.threads > 0)
        m_pipeline.reset(new Pipeline(m_encryption, m_key, std::min(options.threads, MAX_THREADS)));
}

DiskPatchWriter::~DiskPatchWriter()
{
    if (!m_key.empty())
        OPENSSL_cleanse(&m_key[0], m_key.size());
}

// m_current points into m_trailer, so it must be cleared before that chunk is deleted. The offset
// is a place in the base for references and in the payload bytes for data.
void DiskPatchWriter::startChunk(std::uint64_t offset, pallox::CompressionType compression)
{
    m_current = m_trailer.add_chunk();
    m_current->set_offset(offset);
    m_current->set_compression(compression);
}

// Grows the last area when the range goes on where it ended in the base: with the chunk at 1000
// and an area at 0 of 500 bytes, base offset 1500 fits. False makes the caller add an area.
bool DiskPatchWriter::extendReference(std::uint64_t baseOffset, std::uint64_t length)
{
    if (m_current->area_size() == 0)
        return false;
    pallox::ChangedArea *last = m_current->mutable_area(m_current->area_size() - 1);
    if (baseOffset != m_current->offset() + last->chunk_offset() + last->disk_size())
        return false;
    if ((std::uint64_t)last->disk_size() + length > MAX_AREA)
        return false;
    last->set_disk_size((std::uint32_t)(last->disk_size() + length));
    return true;
}

void DiskPatchWriter::reference(std::uint64_t newOffset, std::uint64_t baseOffset,
                                std::uint64_t length)
{
    if (m_finished)
        throw std::logic_error("patch writer already finished");
    if (length > MAX_AREA)
        throw std::invalid_argument("reference range too long");
    // Comes first, because a rebuild in here can replace the open chunk that the next call looks
    // at.
    writeReady(false);
    referenceRange(newOffset, baseOffset, length);
}

void DiskPatchWriter::referenceRange(std::uint64_t newOffset, std::uint64_t baseOffset,
                                     std::uint64_t length)
{
    if (!m_current) {
        startChunk(baseOffset, pallox::REFERENCE);
    } else if (m_current->compression() != pallox::REFERENCE || m_current->offset() > baseOffset ||
               baseOffset - m_current->offset() >= MAX_AREA) {
        // The chunk offset of an area is an unsigned distance from the chunk's start, so a base
        // before that start or too far beyond it needs a new chunk.
        closeChunk();
        startChunk(baseOffset, pallox::REFERENCE);
    } else if (extendReference(baseOffset, length)) {
        return;
    }
    pallox::ChangedArea *area = m_current->add_area();
    area->set_disk_offset(newOffset);
    area->set_disk_size((std::uint32_t)length);
    area->set_chunk_offset((std::uint32_t)(baseOffset - m_current->offset()));
}

void DiskPatchWriter::literal(std::uint64_t newOffset, const void *data, std::uint64_t length)
{
    if (m_finished)
        throw std::logic_error("patch writer already finished");
    if (length > MAX_AREA)
        throw std::invalid_argument("literal range too long");
    writeReady(false);
    literalRange(newOffset, data, length);
}

void DiskPatchWriter::literalRange(std::uint64_t newOffset, const void *data, std::uint64_t length)
{
    // A data chunk's offset is the payload bytes before it; with threads those are not all
    // written yet, and finish sets the offsets.
    if (m_current &&
        (m_current->compression() == pallox::REFERENCE ||
         m_chunkData.readableSize() > m_maxChunkData ||
         (m_current->compression() == pallox::COMPRESS_NONE && m_current->area_size() > 2) ||
         // A payload's size is 32 bits wide, padding and IV included.
         m_chunkData.readableSize() + length > MAX_AREA - 4096)) {
        // The size is tested before the range is added, so a chunk may pass m_maxChunkData by one
        // range, and a raw chunk takes three areas at most. closeChunk may change m_compression,
        // so the new chunk is started after it.
        closeChunk();
        startChunk(m_bytesWritten, m_compression);
    }
    if (!m_current)
        startChunk(m_bytesWritten, m_compression);
    pallox::ChangedArea *area = m_current->add_area();
    area->set_disk_offset(newOffset);
    area->set_disk_size((std::uint32_t)length);
    m_chunkData.appendBytes(data, (size_t)length);
}

// Counts raw chunks as it goes, so it must run exactly once for each non-zero data chunk, on a
// rebuild too. A chunk already meant for compression is tried without counting.
pallox::CompressionType DiskPatchWriter::compressionToTry(pallox::CompressionType type)
{
    if (type != pallox::COMPRESS_NONE)
        return type;
    if (m_backoff.configured == pallox::COMPRESS_NONE)
        return pallox::COMPRESS_NONE;
    m_backoff.counter += 1;
    if (m_backoff.counter != m_backoff.limit)
        return pallox::COMPRESS_NONE;
    return m_backoff.configured;
}

// Feeds the outcome back: a refused compression makes later chunks start raw, a try on a raw chunk
// that pays makes them start compressed. The result is the type recorded for this chunk.
pallox::CompressionType DiskPatchWriter::settleTry(pallox::CompressionType original,
                                                   pallox::CompressionType used, bool paid)
{
    pallox::CompressionType result = paid ? used : pallox::COMPRESS_NONE;
    if (!paid)
        m_backoff.refused();
    if (result != original)
        m_compression = result;
    return result;
}

// The path without threads: data is replaced only when the compression pays.
pallox::CompressionType DiskPatchWriter::chooseCompression(Ostrel::Buffer &data,
                                                           pallox::CompressionType type)
{
    const pallox::CompressionType tried = compressionToTry(type);
    if (tried == pallox::COMPRESS_NONE)
        return pallox::COMPRESS_NONE;
    Ostrel::Buffer compressed(data);
    const pallox::CompressionType used = compressChunk(tried, compressed);
    const bool paid = CompressionBackoff::pays(compressed.readableSize(), data.readableSize(),
                                               g_compressThreshold->value());
    if (paid)
        data = compressed;
    return settleTry(type, used, paid);
}

void DiskPatchWriter::finishChunk()
{
    if (m_finished)
        throw std::logic_error("patch writer already finished");
    writeReady(false);
    const bool open = m_current != nullptr;
    closeChunk();
    // The mark lets a rebuild close at the same place. The index test makes sure the last entry is
    // the chunk just closed, as entries are kept only while payloads wait.
    if (open && m_pipeline && !m_pipeline->closed.empty() &&
        m_pipeline->closed.back().index == m_trailer.chunk_size() - 1)
        m_pipeline->closed.back().byCaller = true;
}

// References and zero runs have no payload and leave the compression state alone. Other chunks are
// encoded here or handed to the pipeline, where size and offset follow later.
void DiskPatchWriter::closeChunk()
{
    if (!m_current)
        return;
    const int index = m_trailer.chunk_size() - 1;
    Pipeline::JobPtr job;
    if (m_current->compression() == pallox::REFERENCE) {
        m_current->set_size(0);
    } else if (allZero(m_chunkData)) {
        m_current->set_size(0);
        m_current->set_compression(pallox::COMPRESS_ZEROES);
    } else if (!m_pipeline) {
        m_current->set_compression(chooseCompression(m_chunkData, m_current->compression()));
        std::uint64_t written = encryptChunk(m_chunkData, m_encryption, m_key, m_output);
        m_current->set_size((std::uint32_t)written);
        m_bytesWritten += written;
    } else {
        // Decided now as if the compression pays off as it did last time; the payload's own
        // outcome is checked when it is written.
        job.reset(new Pipeline::Job());
        job->index = index;
        // Taken before the two calls below change these values, so rebuildAfter can go back to
        // them.
        job->before = {m_compression, m_backoff.counter, m_backoff.limit, m_pipeline->expectPays};
        job->original = m_current->compression();
        job->tried = compressionToTry(job->original);
        job->threshold = g_compressThreshold->value();
        job->expectPays = m_pipeline->expectPays;
        pallox::CompressionType result = pallox::COMPRESS_NONE;
        // Settled with the guess, so chunks started from now on follow it until the real outcome
        // is known.
        if (job->tried != pallox::COMPRESS_NONE)
            result = settleTry(job->original, compressorFor(job->tried), job->expectPays);
        m_current->set_compression(result);
        job->raw = std::move(m_chunkData);
        m_pipeline->pending.push_back(job);
        m_pipeline->queueJob(job);
    }
    // References and zero runs matter to a rebuild only while an earlier data chunk is unwritten.
    if (m_pipeline && (job || !m_pipeline->pending.empty()))
        m_pipeline->closed.push_back(Pipeline::Closed{index, job, false});
    m_chunkData.clear();
    m_current = nullptr;
}

// Writes payloads from the front and stops at the first job still running, even when later ones
// are done, since the offsets rely on chunk order. With all set, or more than window chunks
// pending, it waits instead.
void DiskPatchWriter::writeReady(bool all)
{
    if (!m_pipeline || m_pipeline->rebuilding)
        return;
    Pipeline &p = *m_pipeline;
    while (!p.pending.empty()) {
        Pipeline::JobPtr job = p.pending.front();
        const bool mustWait = all || p.pending.size() > p.window;
        if (!mustWait && !p.isDone(job))
            return;
        p.waitFor(job);
        // The job stays in front, so later calls fail in the same way.
        if (job->error)
            std::rethrow_exception(job->error);
        // The rebuild sets expectPays to the real outcome, so the next round writes this same job.
        if (job->tried != pallox::COMPRESS_NONE && job->paid != job->expectPays) {
            rebuildAfter(job);
            continue;
        }
        pallox::CompressedChunk *chunk = m_trailer.mutable_chunk(job->index);
        std::uint64_t written =
            VBI::write_fully(*m_output, job->payload, job->payload.readableSize());
        chunk->set_size((std::uint32_t)written);
        m_bytesWritten += written;
        p.pending.pop_front();
        // Nothing up to the next unwritten data chunk can be fed again.
        while (!p.closed.empty() &&
               (p.pending.empty() || p.closed.front().index < p.pending.front()->index))
            p.closed.pop_front();
    }
}

// Say chunk 5 was expected to shrink and did not. Chunks 6 to 8 were then cut and counted as
// compressed ones; they are taken out of the trailer and fed again, now starting raw, and may be
// split differently because a raw chunk holds at most three areas.
void DiskPatchWriter::rebuildAfter(const Pipeline::JobPtr &job)
{
    Pipeline &p = *m_pipeline;
    // The chunk itself stands: its payload was made by its real outcome. Only the decisions are
    // redone from where they stood before it, with that outcome.
    m_compression = job->before.compression;
    m_backoff.counter = job->before.counter;
    m_backoff.limit = job->before.limit;
    // Called for its effect on the counter; which type was tried is already in the job.
    compressionToTry(job->original);
    m_trailer.mutable_chunk(job->index)
        ->set_compression(settleTry(job->original, job->used, job->paid));
    p.expectPays = job->paid;
    job->expectPays = job->paid;

    // What was fed after it, chunk by chunk, with the open chunk last.
    struct Again
    {
        pallox::CompressedChunk chunk;
        Ostrel::Buffer data;
        bool zeros;
        bool byCaller;
    };
    while (!p.closed.empty() && p.closed.front().index <= job->index)
        p.closed.pop_front();
    // Their payloads are of no use: the threads leave them (and their data) alone from here.
    std::vector<Pipeline::JobPtr> dropped(p.pending.begin() + 1, p.pending.end());
    // Must come before the data is taken, as a worker may still be reading it.
    p.drop(dropped);
    std::vector<Again> again;
    for (const Pipeline::Closed &c : p.closed) {
        Again a{m_trailer.chunk(c.index), Ostrel::Buffer(), false, c.byCaller};
        if (c.job)
            a.data = c.job->raw;
        else
            a.zeros = a.chunk.compression() == pallox::COMPRESS_ZEROES;
        again.push_back(a);
    }
    // The open chunk is saved too, and m_current cleared before its message is deleted.
    if (m_current) {
        again.push_back(Again{*m_current, m_chunkData, false, false});
        m_current = nullptr;
        m_chunkData.clear();
    }
    p.closed.clear();
    p.pending.erase(p.pending.begin() + 1, p.pending.end());
    p.closed.push_back(Pipeline::Closed{job->index, job, false});
    m_trailer.mutable_chunk()->DeleteSubrange(job->index + 1,
                                              m_trailer.chunk_size() - job->index - 1);

    p.rebuilding = true;
    try {
        for (Again &a : again) {
            if (a.chunk.compression() == pallox::REFERENCE) {
                // Ends a data chunk the feeding left open; the reference chunk itself is put back
                // unchanged.
                closeChunk();
                m_current = m_trailer.add_chunk();
                *m_current = a.chunk;
            } else {
                std::string zeros;
                // A zero run kept no bytes, so they are made from its area sizes; fed as data, it
                // may join its neighbours under the new split.
                if (a.zeros) {
                    std::uint64_t total = 0;
                    for (const pallox::ChangedArea &area : a.chunk.area())
                        total += area.disk_size();
                    zeros.assign((size_t)total, '\0');
                }
                const unsigned char *bytes = reinterpret_cast<const unsigned char *>(zeros.data());
                if (a.data.readableSize() > 0)
                    bytes = static_cast<const unsigned char *>(
                        a.data.readView(a.data.readableSize(), true).iov_base);
                // The areas lie one after the other in the chunk's data, in the order they were
                // added.
                for (const pallox::ChangedArea &area : a.chunk.area()) {
                    literalRange(area.disk_offset(), bytes, area.disk_size());
                    bytes += area.disk_size();
                }
            }
            if (a.byCaller && m_current) {
                closeChunk();
                if (!p.closed.empty() && p.closed.back().index == m_trailer.chunk_size() - 1)
                    p.closed.back().byCaller = true;
            }
        }
    } catch (...) {
        // Otherwise writeReady would return at once from then on, with jobs left pending.
        p.rebuilding = false;
        throw;
    }
    p.rebuilding = false;
}

std::uint64_t DiskPatchWriter::finish(std::uint64_t fileSize)
{
    if (m_finished)
        throw std::logic_error("patch writer already finished");
    closeChunk();
    if (m_pipeline) {
        // A rebuild may leave a chunk open again.
        do {
            closeChunk();
            writeReady(true);
        } while (m_current);
        // Each data chunk and zero run starts at the payload bytes before it.
        std::uint64_t at = 0;
        // Payloads of 100 bytes, a zero run and 50 bytes get offsets 0, 100 and 100. References
        // keep their place in the base.
        for (pallox::CompressedChunk &chunk : *m_trailer.mutable_chunk()) {
            if (chunk.compression() == pallox::REFERENCE)
                continue;
            chunk.set_offset(at);
            if (chunk.compression() != pallox::COMPRESS_ZEROES)
                at += chunk.size();
        }
    }
    // Set before the trailer goes out, so after a failure there finish cannot be called again and
    // write a second one.
    m_finished = true;
    m_trailer.set_file_size(fileSize);
    m_trailer.set_encryption(m_encryption);
    Ostrel::Buffer serialized;
    Ostrel::serializeToBuffer(m_trailer, serialized);
    boost::shared_ptr<Ostrel::CRC32Stream> crc(new Ostrel::CRC32Stream(m_output, false));
    std::uint64_t length = VBI::write_fully(*crc, serialized, serialized.readableSize());
    Ostrel::Buffer block;
    // The digest is taken before the block passes through crc, so it covers the trailer alone.
    block.appendBytes(makeFormatBlock(crc->digest(), length));
    return VBI::write_fully(*crc, block, block.readableSize());
}

unsigned encodeThreads()
{
    std::int32_t configured = g_encodeThreads->value();
    // Zero is allowed and means no threads; 100 is cut to 64.
    if (configured >= 0)
        return std::min((unsigned)configured, MAX_THREADS);
    unsigned cores = 0;
    cpu_set_t set;
    // Counts the processors this thread may run on, which can be fewer than the machine has.
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        cores = (unsigned)CPU_COUNT(&set);
    if (cores == 0)
        cores = std::thread::hardware_concurrency();
    // 16 cores give 4, 6 give 3, and a single or unknown count gives 1.
    return std::max(1u, std::min(cores / 2, 4u));
}

}  // namespace Pallox
}  // namespace Kelvane
