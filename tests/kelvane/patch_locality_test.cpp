// Segmentation and patches on a 64 MiB random file: an edit in the middle changes only the
// segments near it, a 1% edit gives a small patch, and rebasing that patch onto the old version
// gives the new one exactly.
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>

#include "container_util.h"
#include "kelvane/vbi/patch_helper.h"
#include "kelvane/vbi/segment.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/null.h"
#include "peers/command.h"

using namespace kelvanetest;
using Kelvane::Pallox::DiskPatchWriter;
using Kelvane::Pallox::SignatureStream;
using Kelvane::VBI::Signature;
using Kelvane::VBI::SignatureMap;

namespace {

const size_t FILE_SIZE = 64u << 20;

const std::string &baseFile()
{
    static std::string data = [] {
        std::mt19937_64 rng(42);
        std::string s(FILE_SIZE, '\0');
        for (size_t i = 0; i < s.size(); i += 8) {
            std::uint64_t v = rng();
            std::memcpy(&s[i], &v, 8);
        }
        return s;
    }();
    return data;
}

// Signs content; with a base, also writes the patch against it.
Signature::ptr sign(const std::string &data, const Signature::ptr &base = Signature::ptr(),
                    std::string *patch = nullptr)
{
    SignatureStream::ptr s(new SignatureStream(
        Ostrel::NullStream::get_ptr(),
        base ? SignatureMap::ptr(new SignatureMap(base->blocks)) : SignatureMap::ptr(), true));
    Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
    if (patch) {
        DiskPatchWriter::Options o;
        o.compression = pallox::COMPRESS_GZIP;
        s->patchWriter.reset(new DiskPatchWriter(out, o));
    }
    size_t at = 0;
    while (at < data.size())
        at += s->write(data.data() + at, std::min<size_t>(data.size() - at, 1 << 20));
    s->close();
    if (patch)
        *patch = contents(out);
    return s->signature();
}

// How many of after's segments (by digest) also occur in before.
size_t survivors(const Signature &before, const Signature &after)
{
    std::set<std::string> old;
    for (const auto &b : before.blocks)
        old.insert(b.digest());
    size_t n = 0;
    for (const auto &b : after.blocks)
        n += old.count(b.digest());
    return n;
}

}  // namespace

TEST(PatchLocality, InsertionAndDeletionChangeOnlyNearbySegments)
{
    const std::string &base = baseFile();
    Signature::ptr before = sign(base);
    ASSERT_GT(before->blocks.size(), 8000u);
    struct Case
    {
        const char *name;
        std::string edited;
    } cases[] = {
        {"insert 1000 bytes",
         base.substr(0, FILE_SIZE / 2) + std::string(1000, 'i') + base.substr(FILE_SIZE / 2)},
        {"delete 1000 bytes", base.substr(0, FILE_SIZE / 2) + base.substr(FILE_SIZE / 2 + 1000)},
        {"insert 1 byte", base.substr(0, FILE_SIZE / 3) + "x" + base.substr(FILE_SIZE / 3)},
    };
    for (const Case &c : cases) {
        Signature::ptr after = sign(c.edited);
        size_t kept = survivors(*before, *after);
        std::cout << c.name << ": " << before->blocks.size() << " segments before, "
                  << after->blocks.size() << " after, " << kept << " digests survive" << std::endl;
        // Only the segment holding the edit and the next ones up to the first cut both versions
        // share change: a handful out of some 13000 (8 for this file and the 1000-byte insertion).
        EXPECT_GE(kept + 16, after->blocks.size()) << c.name;
        EXPECT_GE(kept + 16, before->blocks.size()) << c.name;
        EXPECT_LT(kept, after->blocks.size()) << c.name;
    }
}

TEST(PatchLocality, OnePercentEditGivesASmallPatchThatRebasesExactly)
{
    const std::string &base = baseFile();
    Signature::ptr before = sign(base);
    std::string edited = base;
    std::mt19937 rng(7);
    size_t changed = 0;
    for (int i = 0; i < 64; ++i) {
        size_t at = (size_t)(i * (FILE_SIZE / 64) + rng() % (FILE_SIZE / 64 - 20000));
        for (size_t j = 0; j < 10240; ++j)
            edited[at + j] = static_cast<char>(rng());
        changed += 10240;
    }
    std::string patch;
    Signature::ptr after = sign(edited, before, &patch);
    std::cout << "1% edit: " << changed << " bytes changed, patch of " << patch.size() << " bytes ("
              << (100.0 * patch.size() / FILE_SIZE) << "% of the file)" << std::endl;
    EXPECT_LT(patch.size(), 4 * changed);
    EXPECT_GT(patch.size(), changed);

    kivotest::TempDir dir;
    kivotest::writeFile(dir.file("base"), base);
    std::string wire = diskToWire(patch);
    auto baseStream = [&] {
        return Ostrel::Stream::ptr(
            new Ostrel::FileStream(dir.file("base"), Ostrel::FileStream::READ));
    };
    // Cancelled half-way: the old content stays.
    kivotest::writeFile(dir.file("out"), "old");
    int chunks = 0;
    EXPECT_THROW(Kelvane::VBI::rebase(baseStream(), memoryOf(wire), dir.file("out"), "",
                                      [&] { return ++chunks > 40; }),
                 Ostrel::OperationAbortedException);
    EXPECT_EQ("old", kivotest::readFile(dir.file("out")));
    Kelvane::VBI::rebase(baseStream(), memoryOf(wire), dir.file("out"), "",
                         boost::function<bool()>());
    EXPECT_TRUE(kivotest::readFile(dir.file("out")) == edited);
    // The new version's signature is what signing the rebased file gives.
    EXPECT_TRUE(Kelvane::VBI::PatchHelper::signatureForFile(dir.file("out"))->sameBlocks(*after));
}
