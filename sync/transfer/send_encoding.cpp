// Turns a file's content into the encoded form the storage service stores: a patch against the
// previous version's block signature or a baseline of the whole file, every chunk compressed and
// enciphered, written to a temporary file that the upload then reads. The plaintext SHA-1, the
// SHA-0 of the encoded bytes and the new block signature come out of the same single pass. A file
// below "patch.minfilesize" is encoded into memory instead.
//
// On this platform no other program can keep a reader out of a file, so a file being written
// while it is encoded would go up as a mix of old and new bytes. The read is therefore bounded by
// the size stat'ed before it, and the file is stat'ed again afterwards: when anything changed
// the attempt ends as if the file had been locked (3001) and the file is sent again later.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "kelvane/pallox/disk_format.h"
#include "kelvane/vbi/patch_helper.h"
#include "kelvane/vbi/segment.h"
#include "kelvane/vbi/signature.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/hash.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/null.h"
#include "ostrel/streams/progress.h"
#include "ostrel/streams/temp.h"
#include "ostrel/workerpool.h"
#include "sync/services/credentials.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/transfer/send_job.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:transfer_job");

Ostrel::ConfigVar<std::int32_t>::ptr g_maxPatchCount = Ostrel::Config::lookup<std::int32_t>(
    "zosync.maxpatchcount", 50, "Maximum number of patches to apply to a file before rebasing");
Ostrel::ConfigVar<bool>::ptr g_sis =
    Ostrel::Config::lookup<bool>("zosync.sis", true, "Enable single-instance storage");
Ostrel::ConfigVar<std::string>::ptr g_compression = Ostrel::Config::lookup<std::string>(
    "zosync.compression", std::string("gzip"),
    "Compression used to compress chunks (none|gzip|deflate|lzma|bzip2)");
Ostrel::ConfigVar<bool>::ptr g_followSymlink = Ostrel::Config::lookup<bool>(
    "zosync.followsymlink", true,
    "Send the file the symbolic link points to but not the symbolic link itself");

const std::uint64_t MIN_SEGMENT_LIMIT = 16384;
const size_t COPY_BLOCK = 65536;

// "patch.minfilesize" belongs to the patch helper, which registers it.
std::uint64_t minFileSize()
{
    auto var = boost::dynamic_pointer_cast<Ostrel::ConfigVar<std::uint64_t>>(
        Ostrel::Config::lookup("patch.minfilesize"));
    return var ? var->value() : 262144;
}

// What tells two states of a file apart: any write changes the change time, a replacement the
// inode.
struct FileIdentity
{
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileIdentity &o) const
    {
        return valid && o.valid && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

FileIdentity identify(const std::string &path)
{
    FileIdentity id;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return id;
    id.valid = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

// Reads at most limit bytes of source in blocks and hands each to sink; returns the bytes read.
template <class Sink>
std::uint64_t copyBounded(Ostrel::Stream &source, std::uint64_t limit, Sink sink)
{
    std::vector<char> block(COPY_BLOCK);
    std::uint64_t total = 0;
    while (total < limit) {
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(COPY_BLOCK, limit - total));
        size_t got = source.read(block.data(), want);
        if (got == 0)
            break;
        sink(block.data(), got);
        total += got;
    }
    return total;
}

// Moves the calling fiber onto the worker pool and back to where it came from on every way out.
class PoolVisit
{
public:
    explicit PoolVisit(Ostrel::WorkerPool *pool) : m_home(nullptr)
    {
        Ostrel::Scheduler *current = Ostrel::Scheduler::current();
        if (pool && current && current != pool) {
            m_home = current;
            pool->switchTo();
        }
    }
    ~PoolVisit()
    {
        if (m_home)
            m_home->switchTo();
    }
    PoolVisit(const PoolVisit &) = delete;
    PoolVisit &operator=(const PoolVisit &) = delete;

private:
    Ostrel::Scheduler *m_home;
};

}  // namespace

boost::shared_ptr<Ostrel::Stream> SendJob::prepareFileForSend(const PerformSendContext &context)
{
    prepStartTime = static_cast<std::int64_t>(now());
    PoolVisit visit(context.workerPool.get());
    state = PREP;
    try {
        if (context.checkBeforeSend && !context.checkBeforeSend(*this))
            OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
        Ostrel::Stream::ptr source;
        FileIdentity before;
        if (size.load() < 1) {
            source = Ostrel::NullStream::get_ptr();
        } else if (!g_followSymlink->value() && metadata.count("filesystem.symlink")) {
            source = Ostrel::NullStream::get_ptr();
        } else {
            before = identify(localPath);
            if (before.valid && before.size != size.load()) {
                OSTREL_LOG_WARNING(g_log) << "file size changed while encoding: from " << size.load()
                                          << " to " << before.size;
                size = before.size;
            }
            source.reset(new Ostrel::FileStream(localPath, Ostrel::FileStream::READ,
                                                Ostrel::FileStream::OPEN_EXISTING));
        }
        // A small file's encoding stays in memory, bounded as its read is (see encode): a
        // temporary file made and removed for each would cost more than the upload.
        Ostrel::Stream::ptr output;
        if (size.load() < 0 || static_cast<std::uint64_t>(size.load()) < minFileSize())
            output.reset(new Ostrel::MemoryStream());
        else
            output.reset(new Ostrel::TempStream("", true));
        int newCount;
        if (chooseRebase()) {
            encode(context, source, output);
            versionKind = 1;
            newCount = getPatchCount() + 1;
        } else {
            addFileHash(context, source, output);
            versionKind = 0;
            newCount = 0;
        }
        if (before.valid && !(identify(localPath) == before)) {
            // Sent as read, it could mix two states of the file: try again once it is quiet.
            OSTREL_LOG_VERBOSE(g_log) << localPath << " changed while it was encoded";
            OSTREL_THROW_EXCEPTION(Ostrel::SharingViolation());
        }
        setFormat();
        setPatchCount(newCount);
        output->seek(0);
        prepEndTime = static_cast<std::int64_t>(now());
        prepared = true;
        return output;
    } catch (const Ostrel::SharingViolation &) {
        OSTREL_LOG_WARNING(g_log) << "Not sending " << localPath << " because it is in use";
        state = FAILED;
        errorCode = TransferErrors::SHARING_VIOLATION;
    } catch (const Ostrel::AccessDeniedException &) {
        OSTREL_LOG_WARNING(g_log) << "Not sending " << localPath << " because it cannot be read";
        state = FAILED;
        errorCode = TransferErrors::CANNOT_READ_LOCAL_FILE;
    } catch (const Ostrel::OperationAbortedException &) {
        // A pre-send check that failed the job (a conflict with the server's copy, say) keeps
        // its failure, which its completion settles; any other refusal is an abort.
        if (state.load() != FAILED) {
            OSTREL_LOG_TRACE(g_log) << "Aborted preparation of " << remotePath;
            state = ABORTED;
        }
    } catch (const Ostrel::OutOfDiskSpaceException &) {
        OSTREL_LOG_ERROR(g_log) << "Not sending " << localPath << " for out of disk space";
        state = FAILED;
        errorCode = TransferErrors::NO_TEMP_SPACE;
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Unable to open file " << localPath << ": "
                                  << boost::current_exception_diagnostic_information();
        state = FAILED;
        errorCode = TransferErrors::TRANSFER_FAILED;
    }
    prepEndTime = static_cast<std::int64_t>(now());
    prepared = false;
    return boost::shared_ptr<Ostrel::Stream>();
}

bool SendJob::chooseRebase()
{
    std::int64_t bytes = size.load();
    if (bytes < 0 || static_cast<std::uint64_t>(bytes) < minFileSize() ||
        previousObjectId.empty() || !previousSignature || previousFormat != 2)
        return false;
    std::int32_t limit = g_maxPatchCount->value();
    if (limit == 0)
        return true;
    int count = getPatchCount();
    if (count < limit)
        return true;
    OSTREL_LOG_VERBOSE(g_log) << "rebasing " << remotePath
                              << " because the patch count limit has been reached (" << count
                              << "/" << limit << ")";
    return false;
}

ChunkEncoding SendJob::chunkEncoding(const PerformSendContext &context)
{
    ChunkEncoding encoding;
    std::string name = g_compression->value();
    if (name == "none")
        encoding.compression = 0;
    else if (name == "lzma")
        encoding.compression = 1;
    else if (name == "gzip")
        encoding.compression = 2;
    else if (name == "bzip2")
        encoding.compression = 3;
    else if (name == "deflate")
        encoding.compression = 4;
    else {
        OSTREL_LOG_WARNING(g_log) << "Unknown compression specified: " << name;
        encoding.compression = 0;
    }
    std::string key;
    if (context.storageClient && context.storageClient->credentials())
        key = context.storageClient->credentials()->chunkKey();
    if (key.size() == 32) {
        encoding.encryption = 3;
        encoding.key = key;
    } else {
        encoding.encryption = 1;
    }
    return encoding;
}

void SendJob::encode(const PerformSendContext &context, boost::shared_ptr<Ostrel::Stream> source,
                     boost::shared_ptr<Ostrel::Stream> output)
{
    boost::shared_ptr<Ostrel::SHA0Stream> hashedOutput(new Ostrel::SHA0Stream(output, false));
    boost::shared_ptr<Ostrel::ProgressStream> counted(new Ostrel::ProgressStream(
        source, [this, &context](unsigned long long) { checkCancel(context); },
        Ostrel::ProgressStream::ProgressCallback(), 0));
    Ostrel::SHA1Stream hashedSource(counted, false);

    ChunkEncoding encoding = chunkEncoding(context);
    Kelvane::Pallox::DiskPatchWriter::Options options;
    options.compression = static_cast<pallox::CompressionType>(encoding.compression);
    options.encryption = static_cast<pallox::EncryptionType>(encoding.encryption);
    options.key = encoding.key;
    std::int64_t expected = size.load();
    std::uint64_t limit = expected < 0 ? 0 : static_cast<std::uint64_t>(expected);
    // A large file's chunks are compressed and enciphered on threads of their own while this one
    // reads, hashes and segments; a small file is a single chunk.
    if (limit >= minFileSize())
        options.threads = Kelvane::Pallox::encodeThreads();
    Kelvane::Pallox::DiskPatchWriter::ptr writer(
        new Kelvane::Pallox::DiskPatchWriter(hashedOutput, options));

    std::uint64_t n = 0;
    if (limit < minFileSize()) {
        // Bounded by the stat'ed size, which is below the small-file limit: a file that grew in
        // the meantime cannot make this read hold more than that in memory.
        std::string data;
        data.reserve(static_cast<size_t>(limit));
        n = copyBounded(hashedSource, limit,
                        [&data](const char *bytes, size_t length) { data.append(bytes, length); });
        if (n > 0)
            writer->literal(0, data.data(), n);
        writer->finish(n);
    } else {
        Kelvane::VBI::SignatureMap::ptr table;
        if (previousSignature) {
            table.reset(new Kelvane::VBI::SignatureMap(previousSignature->blocks));
            previousSignature.reset();
        }
        Kelvane::Pallox::SignatureStream signer(Ostrel::NullStream::get_ptr(), table, false);
        signer.patchWriter = writer;
        std::uint64_t largest =
            std::max<std::uint64_t>(Kelvane::VBI::PatchHelper::maxChunkSizeFor(source),
                                    MIN_SEGMENT_LIMIT);
        signer.setMaxChunkSize(largest);
        n = copyBounded(hashedSource, limit, [&signer](const char *bytes, size_t length) {
            size_t done = 0;
            while (done < length)
                done += signer.write(bytes + done, length - done);
        });
        // Flushes the last segment, finishes the writer and records the total.
        signer.close();
        setSignature(signer.signature());
    }
    if (static_cast<std::int64_t>(n) != expected) {
        OSTREL_LOG_WARNING(g_log) << "file size changed while encoding: from " << expected
                                  << " to " << n;
        size = static_cast<std::int64_t>(n);
    }
    sisHash = hashedOutput->digest();
    encodedSize = static_cast<std::uint64_t>(output->size());
    setPlaintextHash(context, hashedSource.digest());
    source->seek(0);
    format = 2;
}

void SendJob::addFileHash(const PerformSendContext &context,
                          boost::shared_ptr<Ostrel::Stream> source,
                          boost::shared_ptr<Ostrel::Stream> output)
{
    previousSignature.reset();
    encode(context, source, output);
    if (g_sis->value())
        metadata["filehash"] = sisHash;
}

void SendJob::setFormat()
{
    std::int32_t value = format.load() == 2 ? 2 : 0;
    if (versionKind.load() == 1)
        value += 1;
    metadata["format"] = value;
}

void SendJob::setPlaintextHash(const PerformSendContext &context, const std::string &sha1)
{
    metadata["en2_pt_sha1"] = context.storageClient->encodePlaintextHash(remotePath, sha1);
}

void SendJob::checkCancel(const PerformSendContext &context)
{
    if (context.isCancelled && context.isCancelled())
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
}

}  // namespace Sync
