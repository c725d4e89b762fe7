/*
 * Checks how a machine hash is derived from host name, SID text and adapter MAC, and when a hash
 * kept on disk is used instead. The fixture points two environment variables into a temporary
 * folder, so a test becomes another machine by rewriting the id file, and the real identity
 * records stay untouched. The choice of adapter is tested apart on made-up link lists, because
 * real adapters differ between machines. In the tests of kept records, the record has to be in
 * place before the MachineIdentity that should meet it is asked for its hash.
 */
#include "sync/services/machine_identity.h"

#include <net/if.h>
#include <linux/if_arp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ostrel/string.h"
#include "platform/machine_identity.h"
#include "sync/services/file_metadata.h"

namespace {

// Each test has its own machine-id file and identity folder.
class MachineIdentityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The random part of the name keeps test runs at the same time from sharing a folder.
        m_dir = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("kivo-identity-%%%%-%%%%");
        // Only m_dir is made here. The identity folder below it stays missing, so keeping a hash
        // has to create its parent folders too.
        boost::filesystem::create_directories(m_dir);
        m_idFile = (m_dir / "machine-id").string();
        writeId("4f1e0c2a9b8d7e6f5a4b3c2d1e0f9a8b\n");
        ::setenv("KIVOSYNC_MACHINE_ID_FILE", m_idFile.c_str(), 1);
        ::setenv("KIVOSYNC_IDENTITY_DIR", (m_dir / "data" / "kivosync").string().c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("KIVOSYNC_MACHINE_ID_FILE");
        ::unsetenv("KIVOSYNC_IDENTITY_DIR");
        // With an error code the removal reports failure instead of throwing out of TearDown.
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_dir, ec);
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next call reads it.
    void writeId(const std::string &text) { std::ofstream(m_idFile, std::ios::trunc) << text; }

    boost::filesystem::path m_dir;
    std::string m_idFile;
};

TEST_F(MachineIdentityTest, SidIsAnApplicationHashOfTheMachineId)
{
    std::string sid = platform::machineSidText();
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // prefix is nine characters long, hence the 9 below.
    ASSERT_EQ(sid.rfind("S-1-5-21-", 0), 0u) << sid;
    EXPECT_EQ(sid.find("4f1e0c2a"), std::string::npos) << "the raw id must not show";
    // Three decimal numbers after the prefix.
    std::string rest = sid.substr(9);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '-'), 2);
    EXPECT_EQ(rest.find_first_not_of("0123456789-"), std::string::npos);
    // Stable for one id, white space around it does not count, another id gives another SID.
    EXPECT_EQ(platform::machineSidText(), sid);
    writeId("  4f1e0c2a9b8d7e6f5a4b3c2d1e0f9a8b  \n\n");
    EXPECT_EQ(platform::machineSidText(), sid);
    // Only the last digit differs from the first id, b becoming c, and that must be enough to
    // change the SID.
    writeId("4f1e0c2a9b8d7e6f5a4b3c2d1e0f9a8c\n");
    EXPECT_NE(platform::machineSidText(), sid);
    // An empty id file gives an empty SID, not the hash of nothing, and a missing file below gives
    // the same.
    writeId("");
    EXPECT_EQ(platform::machineSidText(), "");
    ::setenv("KIVOSYNC_MACHINE_ID_FILE", (m_dir / "absent").string().c_str(), 1);
    EXPECT_EQ(platform::machineSidText(), "");
}

// Builds a link for the choice tests. The address is raw bytes, not text with colons.
platform::NetLink link(int index, const std::string &name, unsigned short type, unsigned flags,
                       const std::string &kind, const std::string &parent,
                       const std::string &address)
{
    platform::NetLink l;
    l.index = index;
    l.name = name;
    l.hardwareType = type;
    l.flags = flags;
    l.kind = kind;
    l.parentDevice = parent;
    l.address = address;
    return l;
}

TEST(PhysicalAdapter, ChoiceAmongLinks)
{
    // The length is passed because the bytes contain zeros. Without the 6, mac1 would end at its
    // first byte and be empty.
    const std::string mac1("\x00\x1a\x2b\x3c\x4d\x5e", 6), mac2("\x02\xfc\x00\x00\x00\x01", 6),
        zero(6, '\0');
    const auto lo = link(1, "lo", ARPHRD_LOOPBACK, IFF_LOOPBACK, "", "", zero);
    const auto eth = link(7, "eth0", ARPHRD_ETHER, IFF_UP, "", "0000:00:03.0", mac1);
    // This link has the lower index, 3 against 7, but is not up. The row with both adapters
    // expects it all the same, so the index decides and not the up flag.
    const auto eth2 = link(3, "eth1", ARPHRD_ETHER, 0, "", "virtio2", mac2);
    // A link qualifies when it is of Ethernet type, has no kind, has a parent device and has a
    // six-byte address that is not all zero. Among those the lowest index wins. The rows with an
    // empty expected text each hold no such link.
    struct Case
    {
        const char *what;
        std::vector<platform::NetLink> links;
        std::string expected;
    } cases[] = {
        {"nothing", {}, ""},
        {"loopback only", {lo}, ""},
        {"one physical adapter", {lo, eth}, "00:1a:2b:3c:4d:5e"},
        {"lowest index wins whatever the list order", {eth, lo, eth2}, "02:fc:00:00:00:01"},
        {"a bridge with a lower index is passed over",
         {link(2, "docker0", ARPHRD_ETHER, IFF_UP, "bridge", "", mac2), eth}, "00:1a:2b:3c:4d:5e"},
        {"veth, dummy, ifb and tun are virtual",
         {link(2, "veth0", ARPHRD_ETHER, 0, "veth", "", mac2),
          link(3, "dummy0", ARPHRD_ETHER, 0, "dummy", "", mac2),
          link(4, "ifb0", ARPHRD_ETHER, 0, "ifb", "", mac2),
          link(5, "tun0", ARPHRD_NONE, 0, "tun", "", ""), eth},
         "00:1a:2b:3c:4d:5e"},
        {"no device behind it", {link(2, "x0", ARPHRD_ETHER, 0, "", "", mac2)}, ""},
        {"a tunnel with a parent is not Ethernet",
         {link(2, "sit0", ARPHRD_SIT, 0, "", "p", mac2)}, ""},
        {"all-zero or short address", {link(2, "e0", ARPHRD_ETHER, 0, "", "p", zero),
                                       link(3, "e1", ARPHRD_ETHER, 0, "", "p", "\x01\x02")}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(platform::choosePhysicalMac(c.links), c.expected) << c.what;
}

// The links rtnetlink lists here hold at least the loopback adapter.
TEST(PhysicalAdapter, ListsTheLinksOfThisNamespace)
{
    std::vector<platform::NetLink> links;
    ASSERT_TRUE(platform::listNetLinks(links));
    bool loopback = false;
    // The index is compared with the one the C library gives for the name, so a listing that
    // numbered the links by itself would fail.
    for (const auto &l : links)
        loopback |= l.name == "lo" && (l.flags & IFF_LOOPBACK) && l.index == int(if_nametoindex("lo"));
    EXPECT_TRUE(loopback);
}

TEST_F(MachineIdentityTest, FixedIdentityKeepsRealParts)
{
    // With true, the host part and the hash are constants, while the SID and MAC parts still come
    // from this machine.
    MachineIdentity id(true);
    EXPECT_EQ(id.hostPart(), "Sync");
    EXPECT_EQ(id.machineHash(), "vzfh138516");
    EXPECT_EQ(id.sidPart(), platform::machineSidText());
    EXPECT_EQ(id.macPart(), platform::physicalAdapterMac());
    EXPECT_EQ(id.hashedSid(), Ostrel::sha1Hex(id.sidPart()));
    // The fixed identity keeps nothing on disk.
    EXPECT_FALSE(boost::filesystem::exists(platform::machineHashPath()));
}

TEST_F(MachineIdentityTest, DerivedHashIsSha1OfHostSidAndMac)
{
    MachineIdentity id(false);
    EXPECT_EQ(id.hostPart(), Sync::getComputerName());
    // The parts are joined in this order with nothing between them. Host "a", SID "S-1" and no MAC
    // would hash "aS-1". Another order would change the hash of a machine.
    std::string expected = Ostrel::sha1Hex(id.hostPart() + id.sidPart() + id.macPart());
    EXPECT_EQ(id.machineHash(), expected);
    EXPECT_EQ(id.machineHash().size(), 40u);
    EXPECT_EQ(id.hashedSid(), Ostrel::sha1Hex(id.sidPart()));
    // A machine without a physical adapter, such as a container, has no MAC. Its hashed MAC is
    // then empty and not the SHA-1 of an empty string.
    if (id.macPart().empty())
        EXPECT_EQ(id.hashedMac(), "");
    else
        EXPECT_EQ(id.hashedMac(), Ostrel::sha1Hex(id.macPart()));
    // Kept, with mode 0600, holding neither the SID nor the machine id.
    struct stat st;
    // No test code wrote this file, so finding it shows that deriving the hash also kept it.
    ASSERT_EQ(::stat(platform::machineHashPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(platform::machineHashPath());
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept.find(id.sidPart()), std::string::npos);
    EXPECT_EQ(kept.find("4f1e0c2a"), std::string::npos);
}

TEST_F(MachineIdentityTest, EmptySidGivesEmptyHashedSid)
{
    writeId("");
    MachineIdentity id(false);
    EXPECT_EQ(id.sidPart(), "");
    EXPECT_EQ(id.hashedSid(), "");
    // An empty SID simply drops out of the joined text, and the machine still gets a hash.
    EXPECT_EQ(id.machineHash(), Ostrel::sha1Hex(id.hostPart() + id.macPart()));
}

// A kept hash outlives a changed adapter; another machine id (a cloned disk) does not inherit it.
TEST_F(MachineIdentityTest, KeptHashSurvivesAdapterChangesButNotAnotherMachine)
{
    std::string host = Sync::getComputerName();
    std::string sid = platform::machineSidText();
    // Forty hex digits, so it has the form of a real hash, yet it differs from the derived one.
    // Seeing it returned proves that the record was used.
    const std::string earlier = "0123456789abcdef0123456789abcdef01234567";
    ASSERT_TRUE(platform::keepMachineHash(host, sid, earlier));
    EXPECT_EQ(platform::keptMachineHash(host, sid), earlier);
    EXPECT_EQ(MachineIdentity(false).machineHash(), earlier);

    // The new id changes the SID, so the record no longer belongs to this machine and the hash is
    // derived anew.
    writeId("ffffffffffffffffffffffffffffffff\n");
    MachineIdentity clone(false);
    std::string moved = clone.machineHash();
    EXPECT_NE(moved, earlier);
    EXPECT_EQ(moved, Ostrel::sha1Hex(host + clone.sidPart() + clone.macPart()));
    // ... and that machine keeps its own from then on.
    EXPECT_EQ(platform::keptMachineHash(host, clone.sidPart()), moved);
    // There is one record, and the new one replaced the old, so the earlier pair of host and SID
    // finds nothing.
    EXPECT_EQ(platform::keptMachineHash(host, sid), "");
    EXPECT_EQ(platform::keptMachineHash("other-host", clone.sidPart()), "");
}

TEST_F(MachineIdentityTest, DamagedKeptRecordIsIgnored)
{
    std::string host = Sync::getComputerName();
    std::string sid = platform::machineSidText();
    boost::filesystem::create_directories(boost::filesystem::path(platform::machineHashPath()).parent_path());
    // The third text is a well-formed hash on its own. It is refused too, since nothing in it ties
    // it to this host and SID.
    for (const char *text : {"", "not a hash\n", "0123456789abcdef0123456789abcdef01234567"}) {
        std::ofstream(platform::machineHashPath(), std::ios::trunc) << text;
        EXPECT_EQ(platform::keptMachineHash(host, sid), "") << text;
    }
    MachineIdentity id(false);
    EXPECT_EQ(id.machineHash(), Ostrel::sha1Hex(id.hostPart() + id.sidPart() + id.macPart()));
}

}  // namespace
