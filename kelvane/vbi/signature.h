#pragma once
// The signature of a content: its content-defined segments in order, each by length and SHA-1,
// and the total length. Stored by the snapshot and beside cached contents in the "S2" form.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Ostrel {
class Stream;
}

namespace Kelvane {
namespace VBI {

class Signature
{
public:
    typedef boost::shared_ptr<Signature> ptr;

    struct Block
    {
        // An empty block (zero length, zero digest), for sizing block lists.
        Block();
        // sha1 must be the 20-byte raw digest: std::invalid_argument "invalid sha1 hash size".
        Block(std::uint64_t length, const std::string &sha1);

        std::string digest() const;
        bool operator==(const Block &other) const;

        unsigned char sha1[20];
        std::uint64_t length;
    };

    Signature() : total(0) {}

    // The "S2" form: magic, total, block count, then per block its 32-bit length and digest.
    std::string toString() const;
    // Reads the "S2" form. std::invalid_argument "unknown Signature header" for another magic,
    // Ostrel::UnexpectedEofException when the data ends early or cannot hold the blocks it
    // announces. This signature changes only when the whole form was read.
    void deserialize(boost::shared_ptr<Ostrel::Stream> stream);
    // The signature in text, or an empty pointer when the text is not a whole "S2" form.
    static ptr fromString(const std::string &text);

    // Equal block lists (lengths and digests, in order); total is not compared.
    bool sameBlocks(const Signature &other) const;

    std::uint64_t total;
    std::vector<Block> blocks;
};

// Where each segment of a base content lies, by digest; a digest seen twice keeps the later one.
// A patch looks up every segment of the new content here, so the table is open addressing over
// the raw digests: the digest's own first bytes are a well-mixed hash.
class SignatureMap
{
public:
    typedef boost::shared_ptr<SignatureMap> ptr;

    explicit SignatureMap(const std::vector<Signature::Block> &blocks);
    virtual ~SignatureMap() {}

    // True with (offset, length) of the base segment whose digest is sha1; out untouched otherwise.
    virtual bool lookup(const std::string &sha1,
                        std::pair<std::uint64_t, std::uint64_t> &out) const;
    // The same for a raw 20-byte digest.
    bool lookup(const unsigned char (&sha1)[20], std::pair<std::uint64_t, std::uint64_t> &out) const;

    size_t size() const { return m_size; }

private:
    struct Slot
    {
        unsigned char sha1[20];
        std::uint32_t used;
        std::uint64_t offset;
        std::uint64_t length;
    };

    // The slot holding sha1, or the free slot where it would go (the table always has one).
    size_t slotIndex(const unsigned char *sha1) const;

    std::vector<Slot> m_slots;
    size_t m_mask;
    size_t m_size;
};

}  // namespace VBI
}  // namespace Kelvane
