// The container: its fixed layout, the disk writer's chunking, compression and key checks, the
// wire reader's checks of damaged or forged containers, and rebase.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <functional>
#include <set>
#include <string>

#include "container_util.h"
#include "kelvane/key_manager.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/streams/file.h"
#include "peers/command.h"
#include "peers/files.h"
#include "peers/scoped_env.h"

using namespace kelvanetest;
using Kelvane::Pallox::DiskPatchWriter;

namespace {

// Tests the container from three sides. The writer tests feed a DiskPatchWriter through write()
// and inspect the trailer parsed back from its bytes. The reader tests build wire containers by
// hand from trailerOf(), dataRecord() and wireOf(), including ones that must be refused, and
// compare the text that patchError() returns. The rebase tests run whole containers into memory,
// streams and files, and also check what is left behind after a failure or a cancel.
std::string text(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size() % 97) + "\n";
    return s.substr(0, n);
}

// A finished container, together with the trailer read back from those bytes rather than taken
// from the writer.
struct Written
{
    std::string disk;
    pallox::FilePatchTrailer trailer;
};

// Runs feed on a writer over memory, then calls finish() itself, so feed must not. size is the
// file size the trailer announces; callers pass the end of their last area, as the writer is told
// it separately from the data.
Written write(const std::function<void(DiskPatchWriter &)> &feed, std::uint64_t size,
              DiskPatchWriter::Options options = DiskPatchWriter::Options())
{
    Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
    DiskPatchWriter w(out, options);
    feed(w);
    w.finish(size);
    Written r;
    r.disk = contents(out);
    std::string payloads;
    // Also checks that the bytes can be taken apart as a disk form; the payloads themselves are
    // not kept.
    EXPECT_TRUE(splitDisk(r.disk, r.trailer, payloads));
    return r;
}

// Runs f and returns the message of the container exception E it throws (fails otherwise).
template <class E>
std::string patchError(const std::function<void()> &f)
{
    // E is tried first. Another standard exception becomes a text that matches no expected
    // message, so the caller's comparison fails and shows what was really thrown, instead of the
    // test ending on a stray exception.
    try {
        f();
    } catch (const E &e) {
        return Kelvane::Pallox::patchErrorText(e);
    } catch (const std::exception &e) {
        return std::string("other exception: ") + boost::diagnostic_information(e);
    }
    return "no exception";
}

// Each pair is an output offset and a length. Neither the chunk's offset nor any chunk_offset is
// set, so the areas read on one after another; tests that need a jump or a base position set those
// fields on the result.
pallox::CompressedChunk
dataRecord(pallox::CompressionType c,
           std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> areas)
{
    pallox::CompressedChunk r;
    r.set_compression(c);
    for (auto a : areas) {
        pallox::ChangedArea *area = r.add_area();
        area->set_disk_offset(a.first);
        area->set_disk_size(a.second);
    }
    return r;
}

// Builds a payload with the real chunk function, so that a handmade container can carry data that
// deciphers properly.
std::string encrypted(const std::string &plain, pallox::EncryptionType e,
                      const std::string &key = "")
{
    Ostrel::Buffer b;
    b.appendBytes(plain);
    Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
    Kelvane::Pallox::encryptChunk(b, e, key, out);
    return contents(out);
}

}  // namespace

TEST(ContainerFormat, EmptyFileIsTrailerAndBlock)
{
    Written w = write([](DiskPatchWriter &) {}, 0);
    // 4 bytes of trailer and a 32-byte block: the trailer's CRC at 4, the product code at 8, the
    // magic number at 18 and the trailer length at 28, little-endian in eight bytes. The disk form
    // has the block last; the wire form puts it first.
    ASSERT_EQ(36u, w.disk.size());
    EXPECT_EQ(std::string("\x10\x00\x18\x01", 4), w.disk.substr(0, 4));
    EXPECT_EQ(crcOf(w.disk.substr(0, 4)), w.disk.substr(4, 4));
    EXPECT_EQ("PALLOX0001", w.disk.substr(8, 10));
    EXPECT_EQ(std::string("\x3C\x3E\x51\x16\x92\x59\xDC\xD9\x85\x44", 10), w.disk.substr(18, 10));
    EXPECT_EQ(std::string("\x04\0\0\0\0\0\0\0", 8), w.disk.substr(28));
    // The same container in the wire form rebases to an empty file.
    EXPECT_EQ("", rebaseInMemory(diskToWire(w.disk), nullptr));
}

TEST(ContainerFormat, SchemaDefaultsAndVarints)
{
    pallox::FilePatchTrailer t;
    ASSERT_TRUE(t.ParseFromString(""));
    // A trailer that does not name its encryption means the shared key, not plain data.
    EXPECT_EQ(pallox::ENCRYPT_KIVO_SHARED, t.encryption());
    EXPECT_EQ(0u, t.file_size());
    EXPECT_EQ(0, t.chunk_size());
    // Seven bits per byte, lowest first, with the top bit set while more follow: 300 is 2 * 128 +
    // 44, so 44 + 128 = 0xAC and then 0x02.
    EXPECT_EQ(std::string("\xAC\x02", 2), varint(300));
    EXPECT_EQ(std::string(1, '\0'), varint(0));
    EXPECT_EQ(std::string("\x11\0\0\0\0\0\0\0", 8),
              Kelvane::Pallox::makeFormatBlock("abcd", 17).substr(24));
}

TEST(DiskPatchWriter, ReferencesMergeWhenTheyTouch)
{
    // The arguments are output offset, base offset and length. The first reference ends at output
    // 4096 and base 5096, just where the second begins, and they merge into 12288 bytes. The third
    // touches in the output but not in the base, so it becomes an area of its own.
    Written w = write(
        [](DiskPatchWriter &p) {
            p.reference(0, 1000, 4096);
            p.reference(4096, 5096, 8192);  // touches: one area
            p.reference(12288, 20000, 100);  // same chunk, new area
            p.reference(12388, 10, 50);  // below the chunk's offset: new chunk
        },
        12438);
    ASSERT_EQ(2, w.trailer.chunk_size());
    const pallox::CompressedChunk &c0 = w.trailer.chunk(0);
    EXPECT_EQ(pallox::REFERENCE, c0.compression());
    // A reference carries no payload; its bytes come from the base.
    EXPECT_EQ(0u, c0.size());
    ASSERT_EQ(2, c0.area_size());
    EXPECT_EQ(12288u, c0.area(0).disk_size());
    // Area offsets count from the chunk's own offset: 20000 - 1000 = 19000. Base offset 10 lies
    // below 1000 and cannot be expressed that way, hence the second chunk.
    EXPECT_EQ(19000u, c0.area(1).chunk_offset());
    EXPECT_EQ(1000u, c0.offset());
    EXPECT_EQ(12288u, c0.area(1).disk_offset());
    EXPECT_EQ(10u, w.trailer.chunk(1).offset());
    EXPECT_EQ(0u, w.trailer.chunk(1).area(0).chunk_offset());
}

TEST(DiskPatchWriter, LiteralsZeroRunsAndChunkOffsets)
{
    DiskPatchWriter::Options o;
    // Without encryption there is no padding, so the chunk sizes below equal the literal lengths:
    // 1000 bytes stay 1000 instead of growing to 1008.
    o.encryption = pallox::ENCRYPT_NONE;
    std::string a = randomBytes(1000, 1), zeros(3000, '\0');
    Written w = write(
        [&](DiskPatchWriter &p) {
            p.literal(0, a.data(), a.size());
            p.reference(1000, 0, 10);
            p.literal(1010, a.data(), a.size());
            p.finishChunk();
            p.literal(2010, zeros.data(), zeros.size());
        },
        5010, o);
    // Data, reference, data, zero run. The reference forces the second literal into a new chunk
    // although finishChunk() was not called between them.
    ASSERT_EQ(4, w.trailer.chunk_size());
    EXPECT_EQ(0u, w.trailer.chunk(0).offset());
    EXPECT_EQ(1000u, w.trailer.chunk(0).size());
    EXPECT_EQ(pallox::REFERENCE, w.trailer.chunk(1).compression());
    // A literal after a reference starts at the bytes written so far.
    EXPECT_EQ(1000u, w.trailer.chunk(2).offset());
    EXPECT_FALSE(w.trailer.chunk(2).area(0).has_chunk_offset());
    EXPECT_EQ(pallox::COMPRESS_ZEROES, w.trailer.chunk(3).compression());
    EXPECT_EQ(0u, w.trailer.chunk(3).size());
    // Only the two literals took up payload space: 1000 + 1000 = 2000, though the file is 5010
    // bytes long.
    EXPECT_EQ(2000u, w.trailer.chunk(2).offset() + w.trailer.chunk(2).size());
}

TEST(DiskPatchWriter, ChunkLimits)
{
    std::string piece = text(16384);
    struct Case
    {
        pallox::CompressionType compression;
        int areasPerChunk;
    } cases[] = {{pallox::COMPRESS_GZIP, 9}, {pallox::COMPRESS_NONE, 3}};
    for (const Case &c : cases) {
        DiskPatchWriter::Options o;
        o.compression = c.compression;
        Written w = write(
            [&](DiskPatchWriter &p) {
                for (int i = 0; i < 20; ++i)
                    p.literal(16384u * i, piece.data(), piece.size());
            },
            20 * 16384u, o);
        ASSERT_GE(w.trailer.chunk_size(), 2) << c.compression;
        EXPECT_EQ(c.areasPerChunk, w.trailer.chunk(0).area_size()) << c.compression;
        EXPECT_EQ(c.compression, w.trailer.chunk(0).compression());
        // Payloads lie back to back, with no gap between the chunks.
        EXPECT_EQ(w.trailer.chunk(0).size(), w.trailer.chunk(1).offset());
    }
}

TEST(DiskPatchWriter, CompressionBacksOffAndTriesAgain)
{
    DiskPatchWriter::Options o;
    o.compression = pallox::COMPRESS_GZIP;
    std::string noise = randomBytes(20000, 7), prose = text(20000);
    std::uint64_t at = 0;
    Written w = write(
        [&](DiskPatchWriter &p) {
            for (const std::string *s :
                 {&noise, &prose, &prose, &noise, &prose, &prose, &prose, &prose}) {
                p.literal(at, s->data(), s->size());
                at += s->size();
                // Closing the chunk after every string gives one chunk for each entry, so the list
                // of kinds can be read against the list of inputs.
                p.finishChunk();
            }
        },
        8 * 20000, o);
    std::vector<int> kinds;
    for (const auto &c : w.trailer.chunk())
        kinds.push_back(c.compression());
    // noise: tried and refused; prose: not tried (1 of 1); prose: tried; noise: refused (limit 4);
    // then three prose chunks stored raw before the next try.
    std::vector<int> expected = {
        pallox::COMPRESS_NONE, pallox::COMPRESS_NONE, pallox::COMPRESS_GZIP, pallox::COMPRESS_NONE,
        pallox::COMPRESS_NONE, pallox::COMPRESS_NONE, pallox::COMPRESS_NONE, pallox::COMPRESS_GZIP};
    // The first refusal costs one untried chunk, the second costs three, although a successful try
    // lies between them. A success therefore does not take the waiting back to its start.
    EXPECT_EQ(expected, kinds);
}

TEST(DiskPatchWriter, BzipRequestWritesGzip)
{
    DiskPatchWriter::Options o;
    o.compression = pallox::COMPRESS_BZIP2;
    std::string prose = text(50000);
    Written w = write([&](DiskPatchWriter &p) { p.literal(0, prose.data(), prose.size()); },
                      prose.size(), o);
    // The trailer must name the method really used, since that is what a reader goes by.
    EXPECT_EQ(pallox::COMPRESS_GZIP, w.trailer.chunk(0).compression());
    EXPECT_EQ(prose, rebaseInMemory(diskToWire(w.disk), nullptr));
}

TEST(DiskPatchWriter, RefusesKeysTheReaderCouldNotUse)
{
    // AES here takes 32 bytes exactly: 16 and 24 are lengths AES itself knows, yet they are
    // refused like 31, 56 and an empty key. Blowfish only needs some key, and a number outside the
    // known types is refused by itself.
    struct Case
    {
        pallox::EncryptionType encryption;
        std::string key;
        const char *error;
    } cases[] = {
        {pallox::ENCRYPT_AES_KELVANE, std::string(16, 'k'), "bad key for AES encryption"},
        {pallox::ENCRYPT_AES_KELVANE, std::string(24, 'k'), "bad key for AES encryption"},
        {pallox::ENCRYPT_AES_KELVANE, std::string(56, 'k'), "bad key for AES encryption"},
        {pallox::ENCRYPT_AES_KELVANE, "", "bad key for AES encryption"},
        {pallox::ENCRYPT_AES_RIV, std::string(31, 'k'), "bad key for AES encryption"},
        {pallox::ENCRYPT_BLOWFISH_KELVANE, "", "Blowfish Chunk requires key"},
        {static_cast<pallox::EncryptionType>(9), "", "unknown encryption type"},
    };
    for (const Case &c : cases) {
        boost::shared_ptr<Ostrel::MemoryStream> out(new Ostrel::MemoryStream());
        DiskPatchWriter::Options o;
        o.encryption = c.encryption;
        o.key = c.key;
        try {
            // The refusal has to come from the constructor, before any output exists that a caller
            // might take for a container.
            DiskPatchWriter w(out, o);
            FAIL() << c.encryption << " " << c.key.size();
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(c.error, e.what());
        }
        EXPECT_EQ(0, out->size());
        // Nor does the chunk function write anything in the clear for them.
        Ostrel::Buffer b;
        b.appendBytes("secret");
        // Checked separately because encryptChunk() can be called without a writer, as encrypted()
        // above does.
        EXPECT_THROW(Kelvane::Pallox::encryptChunk(b, c.encryption, c.key, out),
                     std::invalid_argument);
        EXPECT_EQ(0, out->size());
    }
}

TEST(DiskPatchWriter, EveryEncryptionAndCompressionRoundTrips)
{
    std::string base = randomBytes(200000, 3);
    std::string insert = text(70000), noise = randomBytes(9000, 4), zeros(30000, '\0');
    // The sections end at 65536, 135536, 165536, 215536 and 224536; the output offsets passed
    // below are these sums and must change with them.
    std::string expected =
        base.substr(0, 65536) + insert + zeros + base.substr(100000, 50000) + noise;
    for (int e = 0; e <= 4; ++e) {
        for (int c : {0, 1, 2, 4}) {
            DiskPatchWriter::Options o;
            o.encryption = static_cast<pallox::EncryptionType>(e);
            o.compression = static_cast<pallox::CompressionType>(c);
            // 32 bytes suit both AES types and Blowfish, so a single key serves types 2 to 4.
            o.key = e >= 2 ? std::string(32, 'K') : std::string();
            Written w = write(
                [&](DiskPatchWriter &p) {
                    p.reference(0, 0, 65536);
                    p.literal(65536, insert.data(), insert.size());
                    p.literal(135536, zeros.data(), zeros.size());
                    p.reference(165536, 100000, 50000);
                    p.literal(215536, noise.data(), noise.size());
                },
                expected.size(), o);
            EXPECT_EQ(e, w.trailer.encryption());
            EXPECT_EQ(expected, rebaseInMemory(diskToWire(w.disk), &base, o.key)) << e << "/" << c;
        }
    }
}

// ---- wire reader checks --------------------------------------------------------------------

namespace {

// The encryption is always set explicitly: left out, it would mean the shared key, and the plain
// payloads of the tests would be deciphered.
pallox::FilePatchTrailer trailerOf(std::uint64_t size,
                                   pallox::EncryptionType e = pallox::ENCRYPT_NONE)
{
    pallox::FilePatchTrailer t;
    t.set_file_size(size);
    t.set_encryption(e);
    return t;
}

// The smallest container with data: one uncompressed record that fills the five bytes of the file.
std::string validWire()
{
    return wireOf(trailerOf(5), {{dataRecord(pallox::COMPRESS_NONE, {{0, 5}}), "hello"}});
}

}  // namespace

TEST(WirePatchReader, DamagedAndForgedContainers)
{
    // In the wire form the block comes first: CRC at 0, product code at 4, magic number at 14,
    // trailer length at 24 and the trailer itself from 32 on. The cases below alter this container
    // at those places.
    std::string good = validWire();
    std::string toc = trailerOf(5).SerializeAsString();
    auto withBlockByte = [&](size_t at, char value) {
        std::string s = good;
        s[at] = value;
        return s;
    };
    // Writes the length little-endian over bytes 24 to 31 and leaves the trailer and its CRC
    // alone.
    auto forgedLength = [&](std::uint64_t length) {
        std::string s = good;
        for (int i = 0; i < 8; ++i)
            s[24 + i] = static_cast<char>(length >> (8 * i));
        return s;
    };
    // A valid block and trailer without any frame, to which the cases append damaged ones.
    std::string head = good.substr(0, 32 + toc.size());
    // The trailer may describe only chunks without payload, references and zero runs, so a gzip
    // chunk there is an error even though its area fits.
    pallox::FilePatchTrailer withData = trailerOf(5);
    *withData.add_chunk() = dataRecord(pallox::COMPRESS_GZIP, {{0, 5}});
    pallox::FilePatchTrailer withReference = trailerOf(5);
    pallox::CompressedChunk ref = dataRecord(pallox::REFERENCE, {{0, 5}});
    *withReference.add_chunk() = ref;
    // The area runs from 3 to 8 in a file of 5 bytes.
    pallox::FilePatchTrailer outside = trailerOf(5);
    *outside.add_chunk() = dataRecord(pallox::COMPRESS_ZEROES, {{3, 5}});
    pallox::FilePatchTrailer huge = trailerOf(1ull << 50);

    // The checks build on each other, so each case is valid up to the point it tests. A length of
    // one too many still reads enough bytes but checksums the wrong ones, while 2^60 already fails
    // as a short read.
    struct Case
    {
        const char *name;
        std::string wire;
        const char *error;
    } cases[] = {
        {"short block", good.substr(0, 31), "failed to read format header"},
        {"product code", withBlockByte(4, 'Q'), "unknown product code"},
        {"magic", withBlockByte(20, 0), "unknown magic number"},
        {"trailer cut", good.substr(0, 32 + toc.size() - 1), "failed to read patch toc"},
        {"forged trailer length", forgedLength(1ull << 60), "failed to read patch toc"},
        {"CRC", withBlockByte(32, good[32] ^ 1), "CRC32 mismatch"},
        {"trailer length one more", forgedLength(toc.size() + 1), "CRC32 mismatch"},
        {"toc not a message",
         wireOf(pallox::FilePatchTrailer(), {}).substr(0, 0) +
             Kelvane::Pallox::makeFormatBlock(crcOf("\xff\xff"), 2) + "\xff\xff",
         "bad toc format"},
        {"data chunk in trailer", wireOf(withData, {}), "unknown compression in trailer"},
        {"reference without base", wireOf(withReference, {}),
         "try to reference an unexisting trunk"},
        {"area beyond the file", wireOf(outside, {}), "changed area outside the file"},
        {"file beyond the maximum", wireOf(huge, {}), "file size beyond the configured maximum"},
        {"no terminator",
         wireOf(trailerOf(5), {{dataRecord(pallox::COMPRESS_NONE, {{0, 5}}), "hello"}}, false),
         "failed to read trunk size"},
        {"ten-byte varint", head + std::string(10, '\x80'), "Too many bytes when decoding varint"},
        {"record not a message", head + "\x02\xff\xff", "bad compressed chunk format"},
        {"forged record length", head + varint(1ull << 40), "bad compressed chunk format"},
        {"record area beyond the file",
         wireOf(trailerOf(5), {{dataRecord(pallox::COMPRESS_NONE, {{4, 5}}), "hello"}}),
         "changed area outside the file"},
        {"data longer than its areas",
         wireOf(trailerOf(5), {{dataRecord(pallox::COMPRESS_NONE, {{0, 5}}), "hello!"}}),
         "chunk data longer than its areas"},
        {"zero-run record in a frame",
         wireOf(trailerOf(5), {{dataRecord(pallox::COMPRESS_ZEROES, {{0, 5}}), ""}}),
         "unknown compression in chunk"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.error, patchError<Kelvane::Pallox::BadPatchFormat>(
                               [&] { rebaseInMemory(c.wire, nullptr); }))
            << c.name;
    }
    // The unaltered container is accepted, so the refusals above come from the alterations alone.
    EXPECT_EQ("hello", rebaseInMemory(good, nullptr));
}

TEST(WirePatchReader, RecordAndPayloadCutShortAreEarlyEnds)
{
    std::string good = validWire();
    // Cuts into the frame instead of merely removing the terminator, which is a format error with
    // another exception type.
    EXPECT_THROW(rebaseInMemory(good.substr(0, good.size() - 3), nullptr),
                 Ostrel::UnexpectedEofException);
    // Data shorter than its areas.
    std::string shortData =
        wireOf(trailerOf(5), {{dataRecord(pallox::COMPRESS_NONE, {{0, 5}}), "hey"}});
    // Three bytes for an area of five. The opposite, more data than the areas take, counts as a
    // bad format in the test above.
    EXPECT_THROW(rebaseInMemory(shortData, nullptr), Ostrel::UnexpectedEofException);
}

TEST(WirePatchReader, KeysAndDecryption)
{
    std::string key(32, 'K');
    // Takes the payload as it is, so a case can combine any encryption type with bytes that were
    // never enciphered.
    auto wireFor = [&](pallox::EncryptionType e, pallox::CompressionType c,
                       const std::string &payload) {
        return wireOf(trailerOf(5, e), {{dataRecord(c, {{0, 5}}), payload}});
    };
    using namespace Kelvane::Pallox;
    // The dummy payloads have whole-block lengths, 8 for Blowfish, 16 for AES and 32 for the type
    // with an IV in front, so that the missing key is the only thing to complain about.
    EXPECT_EQ("Blowfish Chunk requires key", patchError<MissingKeyException>([&] {
                  rebaseInMemory(wireFor(pallox::ENCRYPT_BLOWFISH_KELVANE, pallox::COMPRESS_NONE,
                                         std::string(8, 'x')),
                                 nullptr);
              }));
    EXPECT_EQ("AES Chunk requires key", patchError<MissingKeyException>([&] {
                  rebaseInMemory(wireFor(pallox::ENCRYPT_AES_KELVANE, pallox::COMPRESS_NONE,
                                         std::string(16, 'x')),
                                 nullptr);
              }));
    EXPECT_EQ("AES (RIV) Chunk requires key", patchError<MissingKeyException>([&] {
                  rebaseInMemory(
                      wireFor(pallox::ENCRYPT_AES_RIV, pallox::COMPRESS_NONE, std::string(32, 'x')),
                      nullptr);
              }));
    // Same message as for a wrong key further down, but another type: a 31-byte key is unusable
    // before anything is deciphered.
    EXPECT_EQ("Failed to decrypt - invalid key?", patchError<BadKeyException>([&] {
                  rebaseInMemory(wireFor(pallox::ENCRYPT_AES_KELVANE, pallox::COMPRESS_NONE,
                                         std::string(16, 'x')),
                                 nullptr, std::string(31, 'k'));
              }));
    // A wrong key: the payload deciphers to invalid padding.
    std::string payload = encrypted("hello", pallox::ENCRYPT_AES_KELVANE, key);
    // The right key is tried first, which shows that the payload is sound and that the next
    // failure is due to the key.
    EXPECT_EQ("hello",
              rebaseInMemory(wireFor(pallox::ENCRYPT_AES_KELVANE, pallox::COMPRESS_NONE, payload),
                             nullptr, key));
    EXPECT_EQ("Failed to decrypt - invalid key?", patchError<DecryptFailed>([&] {
                  rebaseInMemory(
                      wireFor(pallox::ENCRYPT_AES_KELVANE, pallox::COMPRESS_NONE, payload), nullptr,
                      std::string(32, 'W'));
              }));
    // Garbage where a compressed stream belongs is reported before the padding.
    std::string garbage = encrypted(std::string(40, 'g'), pallox::ENCRYPT_KIVO_SHARED);
    // The garbage was enciphered properly with the shared key, so deciphering works and only the
    // decompressor can object.
    EXPECT_EQ("zlib decompress failure", patchError<CorruptedChunk>([&] {
                  rebaseInMemory(
                      wireFor(pallox::ENCRYPT_KIVO_SHARED, pallox::COMPRESS_GZIP, garbage),
                      nullptr);
              }));
    EXPECT_EQ("lzma decompress failure", patchError<CorruptedChunk>([&] {
                  rebaseInMemory(
                      wireFor(pallox::ENCRYPT_KIVO_SHARED, pallox::COMPRESS_LZMA, garbage),
                      nullptr);
              }));
}

// ---- rebase --------------------------------------------------------------------------------

TEST(Rebase, ZeroFillReferencesAndContinuedAreas)
{
    // No chunk at all: bytes that no area covers come out as zeros.
    EXPECT_EQ(std::string(1000, '\0'), rebaseInMemory(wireOf(trailerOf(1000), {}), nullptr));

    std::string base = randomBytes(20000, 9);
    pallox::FilePatchTrailer t = trailerOf(4096);
    pallox::CompressedChunk ref;
    ref.set_compression(pallox::REFERENCE);
    ref.set_offset(8192);
    pallox::ChangedArea *a = ref.add_area();
    a->set_disk_offset(0);
    a->set_disk_size(4096);
    a->set_chunk_offset(100);
    *t.add_chunk() = ref;
    // The base position is the chunk's offset plus the area's: 8192 + 100 = 8292.
    EXPECT_EQ(base.substr(8292, 4096), rebaseInMemory(wireOf(t, {}), &base));

    // Areas without chunk_offset continue where the previous one stopped; one with it jumps.
    pallox::CompressedChunk d = dataRecord(pallox::COMPRESS_NONE, {{6, 3}, {0, 3}, {3, 3}});
    d.mutable_area(2)->set_chunk_offset(1);
    // The first area takes "abc" to 6, the second goes on with "def" to 0, and the third jumps
    // back to byte 1 and takes "bcd" to 3. Reading in a different order from writing, and reading
    // bytes twice, are both allowed.
    EXPECT_EQ("defbcdabc", rebaseInMemory(wireOf(trailerOf(9), {{d, "abcdef"}}), nullptr));
}

// A rebase into a stream stages in a temporary file: nothing of it is left in the user's own
// temporary folder, which would outlive the test.
TEST(Rebase, InMemoryLeavesNothingInTheUsersTemporaryFolder)
{
    kivotest::TempDir user;
    kivotest::ScopedEnv tmpdir("TMPDIR", user.path());
    EXPECT_EQ(std::string(1000, '\0'), rebaseInMemory(wireOf(trailerOf(1000), {}), nullptr));
    EXPECT_EQ(std::set<std::string>(), kivotest::listDir(user.path()));
}

TEST(Rebase, OutputIsExactlyTheFileSize)
{
    boost::shared_ptr<Ostrel::MemoryStream> out(new Ostrel::MemoryStream());
    // Ten times longer than the result: old content must be replaced and the remainder cut off,
    // not just overwritten at the front.
    out->write(std::string(50, 'o').data(), 50);
    Kelvane::VBI::rebase(Ostrel::Stream::ptr(), memoryOf(validWire()), out, "",
                         boost::function<bool()>());
    EXPECT_EQ("hello", out->buffer().asString());
}

// Built straight into a fresh output: the same bytes as through the staging file, with no
// temporary file at all (the temporary folder is unusable here), and the space check against the
// volume named for the output.
TEST(Rebase, IntoAFreshOutputNeedsNoStaging)
{
    kivotest::TempDir dir;
    // A regular file in the place of a parent folder: nothing can be created below it, whatever
    // rights the test runs with.
    kivotest::writeFile(dir.file("plain"), "not a folder");
    std::string base = randomBytes(20000, 11);
    pallox::FilePatchTrailer t = trailerOf(12);
    pallox::CompressedChunk ref = dataRecord(pallox::REFERENCE, {{0, 4}});
    ref.set_offset(100);
    ref.mutable_area(0)->set_chunk_offset(0);
    *t.add_chunk() = ref;
    *t.add_chunk() = dataRecord(pallox::COMPRESS_ZEROES, {{4, 3}});
    const std::string wire = wireOf(t, {{dataRecord(pallox::COMPRESS_NONE, {{7, 5}}), "hello"}});
    const std::string expected = base.substr(100, 4) + std::string(3, '\0') + "hello";
    // Has to run before the temporary folder is overridden, because this route stages there.
    ASSERT_EQ(expected, rebaseInMemory(wire, &base));

    Ostrel::ScopedConfigVarOverride temp("ostrel.tempdir", dir.file("plain") + "/tmp");
    boost::shared_ptr<Ostrel::MemoryStream> out(new Ostrel::MemoryStream());
    Kelvane::VBI::rebaseInto(memoryOf(base), memoryOf(wire), out, dir.path(), "",
                             boost::function<bool()>());
    EXPECT_EQ(expected, out->buffer().asString());
    // Counter-check: the staged route does fail under this override, so the success of
    // rebaseInto() above really shows that it did without a temporary file.
    EXPECT_THROW(rebaseInMemory(wire, &base), Ostrel::NativeException);

    struct statvfs st;
    ASSERT_EQ(0, ::statvfs(dir.path().c_str(), &st));
    const std::uint64_t available = (std::uint64_t)st.f_bavail * st.f_frsize;
    // Raised so that the size gets past the configured maximum and the free-space check is the one
    // that refuses it. The extra GiB on top of the free space leaves room for space released by
    // others meanwhile.
    Ostrel::ScopedConfigVarOverride maximum("patch.maxfilesize", std::to_string(1ull << 50));
    boost::shared_ptr<Ostrel::MemoryStream> big(new Ostrel::MemoryStream());
    EXPECT_THROW(Kelvane::VBI::rebaseInto(Ostrel::Stream::ptr(),
                                          memoryOf(wireOf(trailerOf(available + (1ull << 30)), {})),
                                          big, dir.path(), "", boost::function<bool()>()),
                 Ostrel::OutOfDiskSpaceException);
    EXPECT_EQ(0, big->size());
}

// What a container writes must fit in the size it announces: output areas may touch but never
// overlap (within a chunk, between chunks, between the trailer's chunks and the data), and none
// may reach past the file size. Areas that read the same base or data bytes again are fine.
TEST(Rebase, OutputAreasMayNotOverlapOrPassTheFileSize)
{
    std::string base = randomBytes(4096, 3);
    // Every area starts at chunk offset 0, so several areas of one chunk read the same base bytes.
    auto reference = [](std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> areas) {
        pallox::CompressedChunk r = dataRecord(pallox::REFERENCE, areas);
        for (pallox::ChangedArea &a : *r.mutable_area())
            a.set_chunk_offset(0);
        return r;
    };
    struct Case
    {
        const char *what;
        std::uint64_t fileSize;
        std::vector<pallox::CompressedChunk> trailer;
        std::vector<pallox::CompressedChunk> data;  // payload: its areas' total of 'd' bytes
        const char *error;  // null: accepted
    };
    // Areas cover offset up to offset + length, the end not included: {0, 10} and {10, 10} touch,
    // while {9, 10} would write byte 9 twice. An offset of 2^64 - 4 with length 8 wraps round to
    // 4, so a check that simply adds the two would let it pass in a 10-byte file. Areas of length
    // zero write nothing and so overlap nothing.
    const Case cases[] = {
        {"zero runs that touch",
         20,
         {dataRecord(pallox::COMPRESS_ZEROES, {{0, 10}, {10, 10}})},
         {},
         nullptr},
        {"zero runs that overlap",
         20,
         {dataRecord(pallox::COMPRESS_ZEROES, {{0, 10}, {9, 10}})},
         {},
         "overlapping areas"},
        {"the same area twice",
         1000,
         {dataRecord(pallox::COMPRESS_ZEROES, {{0, 100}, {0, 100}, {0, 100}})},
         {},
         "overlapping areas"},
        {"an area inside another",
         100,
         {dataRecord(pallox::COMPRESS_ZEROES, {{0, 100}}),
          dataRecord(pallox::COMPRESS_ZEROES, {{40, 2}})},
         {},
         "overlapping areas"},
        {"a later area ending inside an earlier one",
         100,
         {dataRecord(pallox::COMPRESS_ZEROES, {{50, 10}, {45, 6}})},
         {},
         "overlapping areas"},
        {"references read the same base bytes into separate areas",
         30,
         {reference({{0, 10}, {10, 10}, {20, 10}})},
         {},
         nullptr},
        {"a reference over a zero run",
         30,
         {dataRecord(pallox::COMPRESS_ZEROES, {{0, 30}}), reference({{5, 5}})},
         {},
         "overlapping areas"},
        {"data over a zero run",
         10,
         {dataRecord(pallox::COMPRESS_ZEROES, {{0, 10}})},
         {dataRecord(pallox::COMPRESS_NONE, {{5, 5}})},
         "overlapping areas"},
        {"two data chunks over the same bytes",
         10,
         {},
         {dataRecord(pallox::COMPRESS_NONE, {{0, 6}}), dataRecord(pallox::COMPRESS_NONE, {{4, 6}})},
         "overlapping areas"},
        {"data filling the file around a zero run",
         10,
         {dataRecord(pallox::COMPRESS_ZEROES, {{3, 4}})},
         {dataRecord(pallox::COMPRESS_NONE, {{0, 3}, {7, 3}})},
         nullptr},
        {"empty areas anywhere inside",
         10,
         {dataRecord(pallox::COMPRESS_ZEROES, {{2, 0}, {2, 0}, {2, 8}})},
         {},
         nullptr},
        {"an area past the file size",
         10,
         {dataRecord(pallox::COMPRESS_ZEROES, {{5, 6}})},
         {},
         "changed area outside the file"},
        {"an area far past the file size",
         10,
         {dataRecord(pallox::COMPRESS_ZEROES, {{~0ull - 3, 8}})},
         {},
         "changed area outside the file"},
        {"data past the file size",
         10,
         {},
         {dataRecord(pallox::COMPRESS_NONE, {{8, 3}})},
         "changed area outside the file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pallox::FilePatchTrailer t = trailerOf(c.fileSize);
        for (const pallox::CompressedChunk &chunk : c.trailer)
            *t.add_chunk() = chunk;
        std::vector<std::pair<pallox::CompressedChunk, std::string>> frames;
        // Starts as zeros, so the zero runs need no step of their own; data and references are
        // laid over it.
        std::string expected(c.fileSize, '\0');
        for (const pallox::CompressedChunk &chunk : c.data) {
            std::uint64_t total = 0;
            for (const pallox::ChangedArea &a : chunk.area()) {
                // Skips areas past the end: for {8, 3} in 10 bytes the replacement would make the
                // expected string longer than the file.
                if (a.disk_offset() + a.disk_size() <= c.fileSize)
                    expected.replace(a.disk_offset(), a.disk_size(), a.disk_size(), 'd');
                // Counts skipped areas too, so that the payload has the length its areas ask for
                // and only the area's position is wrong.
                total += a.disk_size();
            }
            frames.push_back({chunk, std::string(total, 'd')});
        }
        for (const pallox::CompressedChunk &chunk : c.trailer)
            if (chunk.compression() == pallox::REFERENCE)
                for (const pallox::ChangedArea &a : chunk.area())
                    expected.replace(a.disk_offset(), a.disk_size(), base, 0, a.disk_size());
        const std::string wire = wireOf(t, frames);
        // Accepted containers are compared byte for byte, which also shows that touching and empty
        // areas disturb nothing.
        if (!c.error) {
            EXPECT_EQ(expected, rebaseInMemory(wire, &base));
            continue;
        }
        EXPECT_EQ(c.error, patchError<Kelvane::Pallox::BadPatchFormat>(
                               [&] { rebaseInMemory(wire, &base); }));
    }
}

// The forged container of a few kilobytes that would write 80 GiB: one zero-run chunk naming the
// same 256 MiB again and again. It is refused before its first byte is written.
TEST(Rebase, ManyOverlappingAreasAreRefusedBeforeWriting)
{
    // The file is as large as a single area, so each of the 320 passes the size check by itself
    // and only the overlap can give the container away.
    pallox::FilePatchTrailer t = trailerOf(256ull << 20);
    pallox::CompressedChunk zeroes;
    zeroes.set_compression(pallox::COMPRESS_ZEROES);
    for (int i = 0; i < 320; ++i) {
        pallox::ChangedArea *a = zeroes.add_area();
        a->set_disk_offset(0);
        a->set_disk_size(256ull << 20);
    }
    *t.add_chunk() = zeroes;
    int asked = 0;
    kivotest::TempDir dir;
    // The cancel callback serves as a probe: it is asked during writing, so a count of zero means
    // that writing never began. Should that change, it stops the run after 1000 questions instead
    // of letting it go on.
    EXPECT_THROW(Kelvane::VBI::rebase(Ostrel::Stream::ptr(), memoryOf(wireOf(t, {})),
                                      dir.file("out"), "", [&] { return ++asked > 1000; }),
                 Kelvane::Pallox::BadPatchFormat);
    EXPECT_EQ(0, asked);
}

// A long area is written in steps with a cancel check between them, not only after its chunk.
TEST(Rebase, CancelIsAskedWithinALongArea)
{
    // A single area of 16 MiB, so repeated questions can only come from within its writing.
    pallox::FilePatchTrailer t = trailerOf(16ull << 20);
    *t.add_chunk() = dataRecord(pallox::COMPRESS_ZEROES, {{0, 16u << 20}});
    const std::string wire = wireOf(t, {});
    kivotest::TempDir dir;
    const std::string path = dir.file("out");
    kivotest::writeFile(path, "previous content");
    int asked = 0;
    EXPECT_THROW(Kelvane::VBI::rebase(Ostrel::Stream::ptr(), memoryOf(wire), path, "",
                                      [&] { return ++asked >= 2; }),
                 Ostrel::OperationAbortedException);
    // Exactly two: once the callback has said yes, the rebase stops without asking again.
    EXPECT_EQ(2, asked);
    EXPECT_EQ("previous content", kivotest::readFile(path));
    // Without a cancel the same container is asked several times and completes.
    asked = 0;
    Kelvane::VBI::rebase(Ostrel::Stream::ptr(), memoryOf(wire), path, "", [&] {
        ++asked;
        return false;
    });
    // The completed run must ask more often than the cancelled one, otherwise the cancel above
    // might have fallen after the last write.
    EXPECT_GT(asked, 2);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(16ll << 20, (long long)st.st_size);
}

// A file size beyond the free space of the receiving volume is refused before anything is
// written, into a file and into a stream alike; the folder keeps only what it had. Without the
// check a container of a few bytes leaves a sparse file of that size that no write can back.
TEST(Rebase, FileSizeBeyondTheFreeSpaceIsRefused)
{
    kivotest::TempDir dir;
    const std::string path = dir.file("out");
    kivotest::writeFile(path, "previous content");
    struct statvfs st;
    ASSERT_EQ(0, ::statvfs(dir.path().c_str(), &st));
    // Blocks available to unprivileged users times the fragment size, the unit in which statvfs
    // counts them.
    const std::uint64_t available = (std::uint64_t)st.f_bavail * st.f_frsize;
    Ostrel::ScopedConfigVarOverride maximum("patch.maxfilesize", std::to_string(1ull << 50));
    // A small file just let through into the same folder does not make a large one look fitting.
    ASSERT_NO_THROW(Kelvane::VBI::rebase(Ostrel::Stream::ptr(), memoryOf(wireOf(trailerOf(0), {})),
                                         dir.file("small"), "", boost::function<bool()>()));
    // One size just over the free space and one at the configured maximum, which that limit itself
    // still lets through.
    for (std::uint64_t size : {available + (1ull << 30), 1ull << 50}) {
        SCOPED_TRACE(size);
        // No chunks are needed: the announced size alone has to trigger the refusal.
        const std::string wire = wireOf(trailerOf(size), {});
        ASSERT_THROW(Kelvane::VBI::rebase(Ostrel::Stream::ptr(), memoryOf(wire), path, "",
                                          boost::function<bool()>()),
                     Ostrel::OutOfDiskSpaceException);
        EXPECT_EQ("previous content", kivotest::readFile(path));
        boost::shared_ptr<Ostrel::MemoryStream> out(new Ostrel::MemoryStream());
        out->write("previous", 8);
        ASSERT_THROW(Kelvane::VBI::rebase(Ostrel::Stream::ptr(), memoryOf(wire), out, "",
                                          boost::function<bool()>()),
                     Ostrel::OutOfDiskSpaceException);
        EXPECT_EQ("previous", out->buffer().asString());
    }
    // -A lists hidden names too, so a leftover staging file would show whatever it is called.
    auto r = kivotest::runCommand("ls -A '" + dir.path() + "'");
    EXPECT_EQ("out\nsmall\n", r.out);
}

TEST(Rebase, FailureOrCancelLeavesTheOutputUntouched)
{
    std::string base = randomBytes(10000, 5);
    pallox::FilePatchTrailer t = trailerOf(10);
    *t.add_chunk() = dataRecord(pallox::COMPRESS_ZEROES, {{0, 5}});
    // Zeros from the trailer fill bytes 0 to 4 and the data frame bytes 5 to 9, so the output has
    // two sources and a cancel can fall at different stages.
    std::string wire = wireOf(t, {{dataRecord(pallox::COMPRESS_NONE, {{5, 5}}), "hello"}});

    kivotest::TempDir dir;
    std::string path = dir.file("out");
    // Cancelled at the first question and at the second, to stop the work at two different points.
    for (int cancelAfter : {1, 2}) {
        kivotest::writeFile(path, "previous content");
        int asked = 0;
        auto cancelled = [&] { return ++asked >= cancelAfter; };
        EXPECT_THROW(
            Kelvane::VBI::rebase(Ostrel::Stream::ptr(), memoryOf(wire), path, "", cancelled),
            Ostrel::OperationAbortedException);
        EXPECT_EQ("previous content", kivotest::readFile(path));
        boost::shared_ptr<Ostrel::MemoryStream> out(new Ostrel::MemoryStream());
        out->write("previous", 8);
        // The lambda counts in this variable, so it must return to zero for the stream to be
        // cancelled at the same question as the file.
        asked = 0;
        EXPECT_THROW(
            Kelvane::VBI::rebase(Ostrel::Stream::ptr(), memoryOf(wire), out, "", cancelled),
            Ostrel::OperationAbortedException);
        EXPECT_EQ("previous", out->buffer().asString());
    }
    // A damaged container fails the same way, and nothing is left behind in the folder.
    kivotest::writeFile(path, "previous content");
    // Without its last byte the container lacks only the terminator. All the content has been read
    // by then, so this failure comes as late as possible, and the old file must still be there.
    EXPECT_THROW(Kelvane::VBI::rebase(Ostrel::Stream::ptr(),
                                      memoryOf(wire.substr(0, wire.size() - 1)), path, "",
                                      boost::function<bool()>()),
                 Kelvane::Pallox::BadPatchFormat);
    EXPECT_EQ("previous content", kivotest::readFile(path));
    // Success replaces it, exactly the container's size.
    Kelvane::VBI::rebase(Ostrel::Stream::ptr(), memoryOf(wire), path, "",
                         boost::function<bool()>());
    // "previous content" has 16 bytes and the new file 10, so nothing of the longer old one may
    // remain at the end.
    EXPECT_EQ(std::string(5, '\0') + "hello", kivotest::readFile(path));
    auto r = kivotest::runCommand("ls -A '" + dir.path() + "'");
    // After two cancels, a damaged container and a success, the target is the only name in the
    // folder.
    EXPECT_EQ("out\n", r.out);
}
