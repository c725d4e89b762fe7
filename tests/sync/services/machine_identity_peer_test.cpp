// Machine identity in a network namespace of its own, with adapters made by the ip tool.
#include "sync/services/machine_identity.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "platform/machine_identity.h"

namespace {

// The MAC text of the lowest-index link that ip reports with a parent device and an Ethernet
// address and no link kind, as ip prints it ("" for none).
std::string macByIpTool()
{
    FILE *p = ::popen("ip -d -o link show 2>/dev/null", "r");
    if (!p)
        return "?";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    ::pclose(p);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t e = line.find("link/ether ");
        if (e == std::string::npos || line.find(" parentdev ") == std::string::npos ||
            line.find("LOOPBACK") != std::string::npos)
            continue;
        // ip -d prints the kind (veth, bridge, dummy ...) on its own after the link details; a
        // link with a device behind it has none of those words.
        bool virtualKind = false;
        for (const char *kind : {" veth ", " bridge ", " dummy ", " ifb ", " tun ", " bond "})
            virtualKind |= line.find(kind) != std::string::npos;
        if (virtualKind)
            continue;
        std::string mac = line.substr(e + 11, 17);
        if (mac != "00:00:00:00:00:00")
            return mac;  // ip lists by index
    }
    return "";
}

TEST(MachineIdentityPeer, AdapterChoiceMatchesTheIpTool)
{
    if (::system("ip -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the ip tool is not installed";
    EXPECT_EQ(platform::physicalAdapterMac(), macByIpTool());
}

// In a namespace of its own with a dummy adapter (or a bridge where there is no dummy driver), the identity is derived without a MAC; a veth
// pair that appears later moves neither the adapter choice nor the hash.
TEST(MachineIdentityPeer, VethDoesNotMoveTheHash)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root here";
    if (::system("ip -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the ip tool is not installed";
    boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                  boost::filesystem::unique_path("kivo-netns-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
    std::string idFile = (dir / "machine-id").string();
    std::ofstream(idFile) << "0f0e0d0c0b0a09080706050403020100\n";

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string report;
        auto out = [&](const std::string &line) { report += line + "\n"; };
        int code = 0;
        if (::unshare(CLONE_NEWNET) != 0) {
            out("unshare failed");
            code = 2;
        } else {
            ::setenv("KIVOSYNC_MACHINE_ID_FILE", idFile.c_str(), 1);
            ::setenv("KIVOSYNC_IDENTITY_DIR", (dir / "data").string().c_str(), 1);
            // A dummy adapter where the kernel has the driver, else a bridge (what a container
            // runtime adds); neither has a device behind it.
            if (::system("ip link add kivodummy0 type dummy 2>/dev/null && "
                         "ip link set kivodummy0 up") != 0 &&
                ::system("ip link add kivodummy0 type bridge && ip link set kivodummy0 up") != 0)
                code = 3;
            MachineIdentity before(false);
            out(before.machineHash());
            out("mac=" + before.macPart());
            if (::system("ip link add kivoveth0 type veth peer name kivoveth1 && "
                         "ip link set kivoveth0 up") != 0)
                code = 4;
            std::vector<platform::NetLink> links;
            platform::listNetLinks(links);
            bool sawVeth = false;
            for (const auto &l : links)
                sawVeth |= l.name == "kivoveth0" && l.kind == "veth";
            out(sawVeth ? "veth seen" : "veth not seen");
            MachineIdentity after(false);
            out(after.machineHash());
            out("mac=" + after.macPart());
            // Without the kept record the adapter choice alone gives the same hash.
            boost::system::error_code ec;
            boost::filesystem::remove(platform::machineHashPath(), ec);
            MachineIdentity fresh(false);
            out(fresh.machineHash());
        }
        ssize_t ignored = ::write(pipeFds[1], report.data(), report.size());
        (void)ignored;
        ::close(pipeFds[1]);
        ::_exit(code);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir, ec);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;

    std::istringstream lines(report);
    std::string h1, m1, seen, h2, m2, h3;
    std::getline(lines, h1);
    std::getline(lines, m1);
    std::getline(lines, seen);
    std::getline(lines, h2);
    std::getline(lines, m2);
    std::getline(lines, h3);
    EXPECT_EQ(h1.size(), 40u) << report;
    EXPECT_EQ(m1, "mac=") << "a dummy adapter is not physical";
    EXPECT_EQ(seen, "veth seen");
    EXPECT_EQ(m2, "mac=");
    EXPECT_EQ(h2, h1);
    EXPECT_EQ(h3, h1);
}

}  // namespace
