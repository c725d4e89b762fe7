#pragma once
// What the kelvane tests share: seeded random data, writing a new version against a base with the
// disk writer, turning a disk-form container into the wire form (the storage service's part), and
// rebasing.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pallox/disk_format.h"
#include "kelvane/pallox/io_util.h"
#include "kelvane/pallox/pallox.pb.h"
#include "kelvane/pallox/wire_format.h"
#include "kelvane/vbi/rebase.h"
#include "ostrel/buffer.h"
#include "ostrel/config.h"
#include "ostrel/streams/memory.h"
#include "ostrel/string.h"
#include "peers/files.h"

namespace kelvanetest {

// CRC-32 of zlib, most significant byte first (container_util.cpp).
std::string crcOf(const std::string &bytes);

// n bytes from a Mersenne Twister seeded with seed: the same bytes for the same seed on every run
// (container_util.cpp).
std::string randomBytes(size_t n, unsigned seed);

inline Ostrel::Stream::ptr memoryOf(const std::string &bytes)
{
    Ostrel::Buffer b;
    b.appendBytes(bytes);
    return Ostrel::Stream::ptr(new Ostrel::MemoryStream(b));
}

inline std::string contents(const Ostrel::Stream::ptr &s)
{
    return boost::static_pointer_cast<Ostrel::MemoryStream>(s)->buffer().asString();
}

// Splits a disk-form container into its trailer and payload area; false when it is not one.
inline bool splitDisk(const std::string &disk, pallox::FilePatchTrailer &trailer,
                      std::string &payloads)
{
    if (disk.size() < 32)
        return false;
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | (unsigned char)disk[disk.size() - 8 + i];
    if (length > disk.size() - 32)
        return false;
    payloads = disk.substr(0, disk.size() - 32 - length);
    return trailer.ParseFromString(disk.substr(disk.size() - 32 - length, length));
}

inline std::string varint(std::uint64_t n)
{
    std::string out;
    Kelvane::Pallox::appendVarUInt64(out, n);
    return out;
}

// The wire form of a disk-form container: block and trailer (reference and zero chunks only),
// then a frame per data chunk and the terminating 0.
inline std::string diskToWire(const std::string &disk)
{
    pallox::FilePatchTrailer trailer, wire;
    std::string payloads;
    if (!splitDisk(disk, trailer, payloads))
        return std::string();
    wire.set_file_size(trailer.file_size());
    wire.set_encryption(trailer.encryption());
    std::string frames;
    for (const pallox::CompressedChunk &c : trailer.chunk()) {
        if (c.compression() == pallox::REFERENCE || c.compression() == pallox::COMPRESS_ZEROES) {
            *wire.add_chunk() = c;
            continue;
        }
        pallox::CompressedChunk record;
        record.set_compression(c.compression());
        record.set_size(c.size());
        *record.mutable_area() = c.area();
        std::string body = record.SerializeAsString();
        frames += varint(body.size()) + body + payloads.substr(c.offset(), c.size());
    }
    std::string toc = wire.SerializeAsString();
    return Kelvane::Pallox::makeFormatBlock(crcOf(toc), toc.size()) + toc + frames +
           std::string(1, '\0');
}

// A wire-form container from its trailer and frames (record, payload); the record's size is set.
inline std::string
wireOf(const pallox::FilePatchTrailer &trailer,
       const std::vector<std::pair<pallox::CompressedChunk, std::string>> &frames,
       bool terminate = true)
{
    std::string toc = trailer.SerializeAsString();
    std::string out = Kelvane::Pallox::makeFormatBlock(crcOf(toc), toc.size()) + toc;
    for (auto frame : frames) {
        frame.first.set_size((std::uint32_t)frame.second.size());
        std::string body = frame.first.SerializeAsString();
        out += varint(body.size()) + body + frame.second;
    }
    if (terminate)
        out.push_back('\0');
    return out;
}

// Rebases a wire-form container onto base (empty text: no base) in memory. Its staging file goes
// to the test's temporary folder (ostrel.tempdir), or when the test named none to one of this
// call's own, not to the user's, which would outlive the test.
inline std::string rebaseInMemory(const std::string &wire, const std::string *base,
                                  const std::string &key = "")
{
    kivotest::TempDir staging;
    std::unique_ptr<Ostrel::ScopedConfigVarOverride> ownStaging;
    if (Ostrel::Config::lookup("ostrel.tempdir")->toString().empty())
        ownStaging.reset(new Ostrel::ScopedConfigVarOverride("ostrel.tempdir", staging.path() + "/"));
    Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
    Kelvane::VBI::rebase(base ? memoryOf(*base) : Ostrel::Stream::ptr(), memoryOf(wire), out, key,
                         boost::function<bool()>());
    return contents(out);
}

}  // namespace kelvanetest
