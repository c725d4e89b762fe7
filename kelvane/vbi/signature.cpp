/*
 * Turns a list of content segments into the compact little-endian "S2" bytes and back, and indexes
 * such a list by digest. Writing goes through putLE and reading through getLE, so both directions
 * must agree on field order and widths. Reading builds a separate block list and installs it last,
 * so a failure part way leaves the object as it was. The index derives each segment's offset by
 * adding up the lengths before it, which makes block order significant.
 */
#include "kelvane/vbi/signature.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kelvane/pallox/io_util.h"
#include "ostrel/exception.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/memory.h"

namespace Kelvane {
namespace VBI {

namespace {

// Two bytes of magic, eight of total and four of block count; each block then takes four bytes of
// length and twenty of digest. Two blocks therefore make 14 + 48 = 62 bytes.
const size_t HEADER_SIZE = 14;
const size_t BLOCK_SIZE = 24;
// Blocks reserved ahead of reading them when the data's length is unknown: the list grows with
// the bytes that actually arrive, so a forged count cannot make us allocate for it.
const size_t RESERVE_UNKNOWN = 4096;

void putLE(std::string &out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t getLE(const unsigned char *p, int bytes)
{
    // Starts at the last byte, the most significant one, so the bytes 34 12 read as 0x1234
    // whatever the machine's byte order.
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

}  // namespace

Signature::Block::Block() : length(0)
{
    std::memset(sha1, 0, sizeof(sha1));
}

Signature::Block::Block(std::uint64_t length, const std::string &digest) : length(length)
{
    if (digest.size() != sizeof(sha1))
        throw std::invalid_argument("invalid sha1 hash size");
    std::memcpy(sha1, digest.data(), sizeof(sha1));
}

std::string Signature::Block::digest() const
{
    return std::string(reinterpret_cast<const char *>(sha1), sizeof(sha1));
}

bool Signature::Block::operator==(const Block &other) const
{
    return length == other.length && std::memcmp(sha1, other.sha1, sizeof(sha1)) == 0;
}

std::string Signature::toString() const
{
    std::string out;
    out.reserve(HEADER_SIZE + BLOCK_SIZE * blocks.size());
    out.append("S2", 2);
    putLE(out, total, 8);
    putLE(out, blocks.size(), 4);
    for (const Block &b : blocks) {
        putLE(out, b.length & 0xFFFFFFFFu, 4);
        out.append(reinterpret_cast<const char *>(b.sha1), sizeof(b.sha1));
    }
    return out;
}

void Signature::deserialize(boost::shared_ptr<Ostrel::Stream> stream)
{
    // What the data can still hold, when the stream can tell: a count beyond it is an early end.
    std::uint64_t remaining = ~0ull;
    // Measured before anything is read, so remaining still includes the header; the check on count
    // subtracts it again.
    if (stream->hasSize() && stream->canTell()) {
        std::int64_t size = stream->size();
        std::int64_t position = stream->seek(0, Ostrel::Stream::CURRENT);
        remaining = size > position ? (std::uint64_t)(size - position) : 0;
    }

    boost::shared_ptr<Ostrel::BufferedStream> buffered(new Ostrel::BufferedStream(stream));
    unsigned char header[HEADER_SIZE];
    // The magic is read by itself so that short data of another kind is reported as an unknown
    // header and not as an early end.
    read_fully(*buffered, header, 2);
    if (header[0] != 'S' || header[1] != '2')
        throw std::invalid_argument("unknown Signature header");
    read_fully(*buffered, header + 2, HEADER_SIZE - 2);
    std::uint64_t newTotal = getLE(header + 2, 8);
    std::uint64_t count = getLE(header + 10, 4);
    // With 62 bytes remaining, 48 are left for blocks: a count of 2 passes and 3 (72 bytes)
    // throws. count has 32 bits, so the product cannot overflow, and the min keeps the subtraction
    // from wrapping below zero.
    if (remaining != ~0ull &&
        count * BLOCK_SIZE > remaining - std::min<std::uint64_t>(remaining, HEADER_SIZE))
        OSTREL_THROW_EXCEPTION(Ostrel::UnexpectedEofException());

    std::vector<Block> newBlocks;
    newBlocks.reserve(remaining != ~0ull ? (size_t)count
                                         : std::min<size_t>((size_t)count, RESERVE_UNKNOWN));
    unsigned char raw[BLOCK_SIZE];
    for (std::uint64_t i = 0; i < count; ++i) {
        read_fully(*buffered, raw, BLOCK_SIZE);
        newBlocks.emplace_back();
        Block &b = newBlocks.back();
        b.length = getLE(raw, 4);
        std::memcpy(b.sha1, raw + 4, sizeof(b.sha1));
    }
    // Nothing after this point reads the stream, so total and blocks change together or not at
    // all.
    total = newTotal;
    blocks.swap(newBlocks);
}

Signature::ptr Signature::fromString(const std::string &text)
{
    Ostrel::Buffer buffer;
    buffer.appendBytes(text);
    boost::shared_ptr<Ostrel::MemoryStream> stream(new Ostrel::MemoryStream(buffer));
    Signature::ptr signature(new Signature());
    // Only the two format errors become an empty pointer; other exceptions reach the caller.
    try {
        signature->deserialize(stream);
    } catch (const std::invalid_argument &) {
        return Signature::ptr();
    } catch (const Ostrel::UnexpectedEofException &) {
        return Signature::ptr();
    }
    return signature;
}

bool Signature::sameBlocks(const Signature &other) const
{
    return blocks == other.blocks;
}

SignatureMap::SignatureMap(const std::vector<Signature::Block> &blocks) : m_mask(0), m_size(0)
{
    // At most half full, so that a probe run stays short.
    size_t capacity = 16;
    // Doubling keeps the capacity a power of two, which the mask needs: 8 blocks fit in 16 slots,
    // 9 take 32. The spare slots also guarantee that slotIndex ends.
    while (capacity < 2 * blocks.size())
        capacity *= 2;
    m_slots.assign(capacity, Slot());
    m_mask = capacity - 1;
    std::uint64_t offset = 0;
    for (const Signature::Block &b : blocks) {
        Slot &slot = m_slots[slotIndex(b.sha1)];
        if (!slot.used) {
            std::memcpy(slot.sha1, b.sha1, sizeof(slot.sha1));
            slot.used = 1;
            ++m_size;
        }
        // Written for a repeated digest too, so the later position wins while m_size counts
        // distinct digests only.
        slot.offset = offset;
        slot.length = b.length;
        offset += b.length;
    }
}

size_t SignatureMap::slotIndex(const unsigned char *sha1) const
{
    std::uint64_t hash;
    std::memcpy(&hash, sha1, sizeof(hash));
    // Linear probing that wraps at the table's end through the mask. It may stop at the first free
    // slot because entries are never removed.
    for (size_t i = (size_t)hash & m_mask;; i = (i + 1) & m_mask) {
        const Slot &slot = m_slots[i];
        if (!slot.used || std::memcmp(slot.sha1, sha1, sizeof(slot.sha1)) == 0)
            return i;
    }
}

bool SignatureMap::lookup(const unsigned char (&sha1)[20],
                          std::pair<std::uint64_t, std::uint64_t> &out) const
{
    const Slot &slot = m_slots[slotIndex(sha1)];
    if (!slot.used)
        return false;
    out = std::make_pair(slot.offset, slot.length);
    return true;
}

bool SignatureMap::lookup(const std::string &sha1,
                          std::pair<std::uint64_t, std::uint64_t> &out) const
{
    unsigned char digest[20];
    // A digest of another length cannot be in the table, so it counts as not found instead of
    // raising an error.
    if (sha1.size() != sizeof(digest))
        return false;
    std::memcpy(digest, sha1.data(), sizeof(digest));
    return lookup(digest, out);
}

}  // namespace VBI
}  // namespace Kelvane
