// The container against an independent reader and writer in python3 (tests/peers/pallox_peer.py):
// our disk form is read by it byte for byte, its wire form is rebased by us, for every chunk
// kind, compression and encryption type.
#include <gtest/gtest.h>

#include <set>

#include "container_util.h"
#include "ostrel/config.h"
#include "ostrel/streams/file.h"
#include "ostrel/string.h"
#include "peers/command.h"

using namespace kelvanetest;
using Kelvane::Pallox::DiskPatchWriter;

namespace {

// Passes containers between the C++ code and the python peer in both directions. The fixture
// prepares what the peer needs, the generated protobuf module and the shared key, and peer() hands
// both to every command. The big test builds one expected file from base ranges, prose, zeros and
// noise, and sends it through three routes for each pair of encryption and compression; the small
// one damages a container and expects the peer to refuse it. prose() supplies input that
// compresses.
std::string prose(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "all work and no play makes a dull chunk " + std::to_string(s.size() % 113) + "\n";
    return s.substr(0, n);
}

class ContainerPython : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        // The message module is generated from the same .proto into this test's own folder, which
        // peer() names with --pb.
        auto r = kivotest::runCommand("protoc --proto_path='" KIVO_SOURCE_DIR "' --python_out='" +
                                      dir.path() +
                                      "' '" KIVO_SOURCE_DIR "/kelvane/pallox/pallox.proto' 2>&1");
        ASSERT_EQ(0, r.status) << r.out;
        // Imports the modules once up front, so that a missing package fails here with a clear
        // message instead of inside some later peer command.
        auto check = kivotest::runCommand(kivotest::python3() +
                                          " -c 'import google.protobuf, cryptography' 2>&1");
        ASSERT_EQ(0, check.status)
            << "python3-protobuf and python3-cryptography are needed: " << check.out;
        // Taken from the running configuration, so that the peer uses the same shared key as the
        // C++ side for containers without a user key.
        shared = Ostrel::Config::lookup("keymanager.sharedkey")->toString();
    }

    // Standard error is merged into the output: a python traceback then shows up in the failed
    // assertion, and the refusal test can search for the peer's message there.
    kivotest::CommandResult peer(const std::string &args)
    {
        return kivotest::runCommand(
            kivotest::python3() + " '" KIVO_SOURCE_DIR "/tests/peers/pallox_peer.py' " + args +
                " --pb '" + dir.path() + "' --shared " + shared + " 2>&1",
            "", 300);
    }

    kivotest::TempDir dir;
    std::string shared;
};

}  // namespace

TEST_F(ContainerPython, CrossReadEveryKindCompressionAndEncryption)
{
    std::string base = randomBytes(300000, 11);
    std::string insert = prose(150000), noise = randomBytes(40000, 12), zeros(50000, '\0');
    // 70000 + 150000 + 50000 + 60000 + 40000 + 50000 = 420000 bytes. The writer calls below must
    // follow the same order and the same base offsets.
    std::string expected = base.substr(0, 70000) + insert + zeros + base.substr(120000, 60000) +
                           noise + base.substr(250000, 50000);
    kivotest::writeFile(dir.file("base"), base);
    kivotest::writeFile(dir.file("new"), expected);
    std::set<int> kindsSeen;
    for (int e = 0; e <= 4; ++e) {
        // 3 is left out here and is also absent from the kinds expected at the end.
        for (int c : {0, 1, 2, 4}) {
            SCOPED_TRACE("encryption " + std::to_string(e) + " compression " + std::to_string(c));
            // Types 0 and 1 go without a user key; each of the others gets its own 32 bytes.
            std::string key = e >= 2 ? randomBytes(32, 100 + e) : std::string();
            std::string keyArg = key.empty() ? "" : " --key " + Ostrel::hexstringFromData(key);

            // Ours -> python, disk form.
            DiskPatchWriter::Options o;
            o.encryption = static_cast<pallox::EncryptionType>(e);
            o.compression = static_cast<pallox::CompressionType>(c);
            o.key = key;
            Ostrel::Stream::ptr out(new Ostrel::FileStream(
                dir.file("disk"), Ostrel::FileStream::WRITE, Ostrel::FileStream::CREATE_ALWAYS));
            {
                // The inner block ends the writer's life before the stream is closed and the peer
                // opens the file.
                DiskPatchWriter w(out, o);
                std::uint64_t at = 0;
                w.reference(at, 0, 70000), at += 70000;
                // 150000 bytes make nine pieces of 16384 and a last one of 2544, so a chunk is
                // gathered from several literal calls.
                for (size_t i = 0; i < insert.size(); i += 16384) {
                    size_t n = std::min<size_t>(16384, insert.size() - i);
                    w.literal(at, insert.data() + i, n);
                    at += n;
                }
                // Closes the prose chunk, so that the zeros start one of their own and can be
                // stored as a zero run.
                w.finishChunk();
                w.literal(at, zeros.data(), zeros.size()), at += zeros.size();
                w.reference(at, 120000, 60000), at += 60000;
                w.literal(at, noise.data(), noise.size()), at += noise.size();
                w.reference(at, 250000, 50000), at += 50000;
                w.finish(at);
            }
            out->close();
            auto r = peer("disk-read --container '" + dir.file("disk") + "' --base '" +
                          dir.file("base") + "' --out '" + dir.file("py-out") + "' --report '" +
                          dir.file("report") + "'" + keyArg);
            ASSERT_EQ(0, r.status) << r.out;
            // The comparison is done inside EXPECT_TRUE because EXPECT_EQ would print both
            // 420000-byte strings on a mismatch.
            EXPECT_TRUE(kivotest::readFile(dir.file("py-out")) == expected);
            std::string report = kivotest::readFile(dir.file("report"));
            // Takes what stands between the first pair of square brackets of the report, a
            // comma-separated list of numbers; std::stoi skips blanks in front of each.
            std::string kinds =
                report.substr(report.find('[') + 1, report.find(']') - report.find('[') - 1);
            for (const std::string &kind : Ostrel::split(kinds, ',', -1))
                kindsSeen.insert(std::stoi(kind));

            // Ours -> python's conversion to the wire form -> our rebase.
            r = peer("disk-to-wire --container '" + dir.file("disk") + "' --out '" +
                     dir.file("wire") + "'");
            // The conversion was not given the user key, so payloads enciphered with one have to
            // be carried over as they are.
            ASSERT_EQ(0, r.status) << r.out;
            EXPECT_TRUE(rebaseInMemory(kivotest::readFile(dir.file("wire")), &base, key) ==
                        expected);

            // Python's own wire form -> our rebase.
            r = peer("wire-write --new '" + dir.file("new") + "' --base '" + dir.file("base") +
                     "' --out '" + dir.file("py-wire") + "' --encryption " + std::to_string(e) +
                     " --compression " + std::to_string(c) + keyArg);
            ASSERT_EQ(0, r.status) << r.out;
            std::string pyWire = kivotest::readFile(dir.file("py-wire"));
            EXPECT_TRUE(rebaseInMemory(pyWire, &base, key) == expected);
        }
    }
    // Every kind our writer produces went through the peer: none, lzma, gzip, deflate, zero runs
    // and references.
    EXPECT_EQ((std::set<int>{0, 1, 2, 4, 5, 6}), kindsSeen);
}

TEST_F(ContainerPython, PeerRefusesADamagedDiskForm)
{
    Ostrel::Stream::ptr out(new Ostrel::FileStream(dir.file("disk"), Ostrel::FileStream::WRITE,
                                                   Ostrel::FileStream::CREATE_ALWAYS));
    DiskPatchWriter w(out, DiskPatchWriter::Options());
    std::string data = prose(5000);
    w.literal(0, data.data(), data.size());
    w.finish(data.size());
    out->close();
    std::string disk = kivotest::readFile(dir.file("disk"));
    // The last 32 bytes are the format block, so 40 from the end is the eighth-last byte of the
    // trailer. The block itself stays intact, and only the checksum can reveal the change.
    disk[disk.size() - 40] ^= 1;  // inside the trailer
    kivotest::writeFile(dir.file("disk"), disk);
    auto r = peer("disk-read --container '" + dir.file("disk") + "' --out '" + dir.file("o") +
                  "' --report '" + dir.file("r") + "'");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("CRC32 mismatch")) << r.out;
}
