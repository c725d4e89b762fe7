// The console's inspection and navigation commands against a whole engine: a client process with
// its command server on, signed in to the stand-in, driven over TCP as a local program would.
#include <sys/socket.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/e2e_util.h"
#include "peers/free_port.h"
#include "peers/tcp_request.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

class ConsoleInspect : public e2e::Suite
{
protected:
    void startClient()
    {
        c = &addClient("alpha", "alpha");
        e2e::ClientOptions options;
        port = kivotest::freeLoopbackPort();
        ASSERT_NE(0, port);
        options.commandPort = port;
        c->start(options);
        ASSERT_TRUE(c->waitLine(
            [&](const std::string &l) { return l == "COMMANDS " + std::to_string(port); }, 30000));
        ASSERT_TRUE(converged());
    }
    std::string ask(const std::string &line)
    {
        kivotest::TcpReply r = kivotest::tcpRequest(AF_INET, port, line + "\n");
        EXPECT_TRUE(r.connected) << line;
        return r.text;
    }

    e2e::Client *c = nullptr;
    int port = 0;
};

// --- ls, cd, pwd, restoreurl --------------------------------------------------------------------

TEST_F(ConsoleInspect, NavigatesTheStoredTree)
{
    startClient();
    e2e::makeDirs(c->path("docs/sub"));
    e2e::makeDirs(c->path("docs/gone"));
    writeFile(c->path("docs/a.txt"), "12345");
    writeFile(c->path("docs/c.bin"), std::string(1234, 'c'));
    writeFile(c->path("docs/sub/deeper.txt"), "not listed with its folder");
    writeFile(c->path("docs/gone/x.txt"), "soon deleted");
    ASSERT_TRUE(converged());
    std::filesystem::remove_all(c->path("docs/gone"));
    ASSERT_TRUE(converged());

    // A fresh console starts in the sync folder.
    EXPECT_EQ(c->folder + "\n", ask("pwd"));

    // Entries in the service's order; sizes right-aligned to the largest; folders as <DIR>;
    // neither the deleted folder nor what lies below the subfolder.
    const std::string listing = ask("ls docs");
    std::vector<std::string> lines;
    for (std::string::size_type at = 0, nl; (nl = listing.find('\n', at)) != std::string::npos;
         at = nl + 1)
        lines.push_back(listing.substr(at, nl - at));
    ASSERT_EQ(6u, lines.size()) << listing;
    const std::string date = "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(date + "             5 a.txt")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(date + "          1234 c.bin")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(date + "    <DIR>    +[0-9]+ sub")))
        << lines[2];
    EXPECT_EQ("2 File(s)        1239 bytes", lines[3]);
    EXPECT_EQ("1 Dir(s)", lines[4]);
    EXPECT_EQ("", lines[5]);

    // A relative path starts at the working directory, which cd moves.
    EXPECT_EQ(c->folder + "/docs\n", ask("cd docs"));
    EXPECT_EQ(c->folder + "/docs\n", ask("pwd"));
    EXPECT_EQ(listing, ask("ls"));
    EXPECT_EQ(listing, ask("ls ."));
    // The limit cuts the listing after one entry (one request).
    EXPECT_NE(std::string::npos, ask("ls -L 1").find("1 File(s)        5 bytes\n0 Dir(s)\n"));

    EXPECT_EQ("a.txt: Not a directory\n", ask("cd a.txt"));
    EXPECT_EQ("nowhere: No such file or directory\n", ask("cd nowhere"));
    EXPECT_EQ(c->folder + "/docs\n", ask("pwd"));
    EXPECT_EQ(c->folder + "/docs\n", ask(R"({"cmd": ["cd", ""]})"));

    // A deleted folder can become the working directory; its files show only with --deleted.
    EXPECT_EQ(c->folder + "/docs/gone (Deleted directory)\n", ask("cd gone"));
    EXPECT_EQ("0 File(s)        0 bytes\n0 Dir(s)\n\n", ask("ls"));
    const std::string withDeleted = ask("ls -d");
    EXPECT_NE(std::string::npos, withDeleted.find("   12 x.txt\n")) << withDeleted;
    EXPECT_NE(std::string::npos, withDeleted.find("1 File(s)        12 bytes\n")) << withDeleted;
    EXPECT_EQ(c->folder + "/docs\n", ask("cd .."));

    // Each user number has its own working directory; the console's (0) is the one without.
    EXPECT_EQ(c->folder + "\n", ask(R"({"cmd": ["pwd"], "uid": "7"})"));
    EXPECT_EQ(c->folder + "/docs/sub\n", ask(R"({"cmd": ["cd", "docs/sub"], "uid": "7"})"));
    EXPECT_EQ(c->folder + "/docs/sub\n", ask(R"({"cmd": ["pwd"], "uid": "7"})"));
    EXPECT_EQ(c->folder + "/docs\n", ask(R"({"cmd": ["pwd"]})"));

    // Outside the synchronised tree there is nothing to list.
    EXPECT_EQ("Failed to parse or execute the command\n", ask("ls /etc"));
}

TEST_F(ConsoleInspect, RestoreUrlGoesToTheRequesterOnly)
{
    startClient();
    const std::string url = ask("restoreurl");
    ASSERT_EQ(0u, url.find("https://account.standin.test/manage?codename=")) << url;
    ASSERT_EQ('\n', url.back());
    EXPECT_NE(std::string::npos, url.find("&dest=/restore/index/")) << url;
    const std::string::size_type sig = url.find("sig=");
    ASSERT_NE(std::string::npos, sig) << url;
    const std::string signature = url.substr(sig + 4, 32);
    EXPECT_EQ(32u, signature.size());
    // The log has the command (verbose) but never the signed address.
    ASSERT_TRUE(e2e::eventually(
        [&] { return readFile(c->data + "/client.log").find("Executing : restoreurl") !=
                     std::string::npos; },
        10000));
    EXPECT_EQ(std::string::npos, readFile(c->data + "/client.log").find(signature));
}

}  // namespace
