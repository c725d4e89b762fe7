// One name rule both ways, with two clients on one account, each a process of its own: every
// name that the receiving side refuses is refused by the sending side too, so that no file goes
// up from one computer and silently never reaches the other. Per name of the table, made on alpha
// beside ordinary files: either alpha refuses it (nothing on the service, told once with an
// UPLOAD_ERROR 4003) or beta has it, never sent by alpha and missing on beta. The same names put
// on the service by a peer of an earlier version: each client tells once per name, keeps them on
// the service, and goes on with the files beside them; when the peer deletes such a folder, what
// was never made here is no error.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "ostrel/string.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

struct NameCase
{
    std::string relative;  // below the sync folder; a folder holds "in.txt"
    bool folder;
    bool refused;
};

std::vector<NameCase> nameTable()
{
    std::vector<NameCase> table;
    for (const char *name : {"q?.txt", "c:d.txt", "star*.txt", "quote\".txt", "lt<gt>.txt",
                             "pipe|.txt", "back\\slash.txt", "tab\there.txt", "dot.",
                             "blank.txt ", "con.txt", "NUL", "aux.log", "com1.txt"})
        table.push_back({name, false, true});
    table.push_back({"dir?x", true, true});
    table.push_back({"dot-folder.", true, true});
    // Lengths this system holds, far beyond the 259 characters of a Windows path.
    table.push_back({std::string(251, 'n') + ".txt", false, false});
    std::string deep;
    while (deep.size() < 300 - 101)
        deep += std::string(99, 'p') + "/";
    deep += std::string(300 - deep.size() - 4, 'f') + ".txt";
    table.push_back({deep, false, false});
    return table;
}

// The file a case's content lives in.
std::string fileOf(const NameCase &c)
{
    return c.folder ? c.relative + "/in.txt" : c.relative;
}

std::string contentOf(const NameCase &c)
{
    return "content of " + fileOf(c);
}

class NameRule : public e2e::Suite
{
protected:
    // Notices of a kind with 4003 for a name, by its local path (or by the service's path, for a
    // name that maps to no local path at all).
    int notices(e2e::Client &client, const std::string &kind, const std::string &relative) const
    {
        const std::string prefix = "N " + kind + " 4003 ";
        int n = 0;
        for (const std::string &l : client.lines())
            n += l == prefix + client.path(relative) || l == prefix + e2e::remotePath(relative);
        return n;
    }
    // A path of the service as JSON string text.
    static std::string quotedPath(const std::string &relative)
    {
        std::string quoted;
        for (char ch : e2e::remotePath(relative)) {
            if (ch == '\t')
                quoted += "\\t";
            else if (ch == '"' || ch == '\\')
                quoted += std::string("\\") + ch;
            else
                quoted += ch;
        }
        return quoted;
    }
    // Another device's file, stored straight into the service under any name (the text of the
    // control request quotes it).
    void storeAnyName(const std::string &relative, const std::string &content)
    {
        const std::string quoted = quotedPath(relative);
        std::string hash;
        const std::string path = e2e::remotePath(relative);
        side.run([&] { hash = side.storage->encodePlaintextHash(path, Ostrel::sha1(content)); });
        side.control("POST", "object",
                     "{\"container\": 1, \"path\": \"" + quoted + "\", \"content_b64\": \"" +
                         side.base64(content) +
                         "\", \"metadata\": {\"zosync.hosts\": \"other-machine\", "
                         "\"en2_pt_sha1\": \"" +
                         hash + "\"}}");
    }
    // Another device makes a folder under any name.
    void makeAnyFolder(const std::string &relative)
    {
        side.control("POST", "object",
                     "{\"container\": 1, \"path\": \"" + quotedPath(relative) +
                         "\", \"directory\": true, \"metadata\": {\"zosync.hosts\": "
                         "\"other-machine\"}}");
    }
    // Another device deletes a file or folder under any name.
    void deleteAnyName(const std::string &relative, bool folder)
    {
        side.control("POST", "object",
                     "{\"container\": 1, \"path\": \"" + quotedPath(relative) +
                         "\", \"deleted\": true, \"is_directory\": " + (folder ? "true" : "false") +
                         ", \"metadata\": {\"zosync.hosts\": \"other-machine\"}}");
    }
    bool holdsFile(e2e::Client &client, const std::string &relative, const std::string &content)
    {
        return readFile(client.path(relative)) == content;
    }
};

TEST_F(NameRule, EachNameIsRefusedByTheSenderOrReachesThePeer)
{
    startPair();
    const std::vector<NameCase> table = nameTable();
    for (const NameCase &c : table) {
        const std::string file = a->path(fileOf(c));
        e2e::makeDirs(file.substr(0, file.rfind('/')));
        writeFile(file, contentOf(c));
    }
    for (int i = 0; i < 4; ++i)
        writeFile(a->path("ordinary-" + std::to_string(i) + ".txt"), "ordinary " + std::to_string(i));
    ASSERT_TRUE(e2e::eventually(
        [&] { return holdsFile(*b, "ordinary-3.txt", "ordinary 3"); }, 90000))
        << report();
    ASSERT_TRUE(quiet()) << report();

    const e2e::ServiceTree service = serviceTree();
    for (const NameCase &c : table) {
        SCOPED_TRACE(c.relative);
        const bool sent = service.count(fileOf(c)) != 0;
        const bool onB = holdsFile(*b, fileOf(c), contentOf(c));
        // Never sent by alpha and missing on beta.
        EXPECT_FALSE(sent && !onB);
        if (c.refused) {
            EXPECT_FALSE(sent);
            EXPECT_FALSE(service.count(c.relative));
            EXPECT_EQ(1, notices(*a, "UPLOAD_ERROR", c.relative));
            if (c.folder) {
                EXPECT_EQ(0, notices(*a, "UPLOAD_ERROR", fileOf(c)));
            }
        } else {
            EXPECT_TRUE(onB);
            EXPECT_EQ(0, notices(*a, "UPLOAD_ERROR", c.relative));
        }
        // Beta never refuses what alpha sent.
        EXPECT_EQ(0, notices(*b, "DOWNLOAD_ERROR", fileOf(c)));
        // The user's file is never touched.
        EXPECT_EQ(contentOf(c), readFile(a->path(fileOf(c))));
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(holdsFile(*b, "ordinary-" + std::to_string(i) + ".txt",
                              "ordinary " + std::to_string(i)));
}

TEST_F(NameRule, NamesAPeerPutOnTheServiceAreToldOnceAndKept)
{
    startPair();
    const std::vector<NameCase> table = nameTable();
    for (const NameCase &c : table) {
        if (c.folder)
            makeAnyFolder(c.relative);
        storeAnyName(fileOf(c), contentOf(c));
    }
    storeRemote("after-them.txt", "stored after the refused names");
    for (e2e::Client *client : {a, b})
        ASSERT_TRUE(e2e::eventually(
            [&] { return holdsFile(*client, "after-them.txt", "stored after the refused names"); },
            90000))
            << report();
    ASSERT_TRUE(quiet()) << report();

    const e2e::ServiceTree service = serviceTree();
    for (e2e::Client *client : {a, b}) {
        for (const NameCase &c : table) {
            SCOPED_TRACE(client->name + ": " + c.relative);
            // Kept on the service: nothing is deleted or renamed because of the rule.
            EXPECT_TRUE(service.count(fileOf(c)));
            if (c.refused) {
                // Told once by the file's name (a folder the service made for it at most once).
                EXPECT_EQ(1, notices(*client, "DOWNLOAD_ERROR", fileOf(c)));
                EXPECT_FALSE(holdsFile(*client, fileOf(c), contentOf(c)));
                if (c.folder) {
                    EXPECT_GE(1, notices(*client, "DOWNLOAD_ERROR", c.relative));
                }
            } else {
                EXPECT_TRUE(holdsFile(*client, fileOf(c), contentOf(c)));
                EXPECT_EQ(0, notices(*client, "DOWNLOAD_ERROR", c.relative));
            }
        }
    }
    EXPECT_EQ(std::vector<std::string>{}, deletedOnService()) << report();

    // The peer deletes the refused folders (their files first): nothing was made here, so
    // nothing is told and nothing changes.
    std::map<std::string, int> before;
    for (e2e::Client *client : {a, b})
        for (const NameCase &c : table)
            before[client->name + c.relative] = notices(*client, "DOWNLOAD_ERROR", c.relative);
    for (const NameCase &c : table) {
        if (c.folder && c.refused) {
            deleteAnyName(fileOf(c), false);
            deleteAnyName(c.relative, true);
        }
    }
    storeRemote("after-deletions.txt", "stored after the deletions");
    for (e2e::Client *client : {a, b})
        ASSERT_TRUE(e2e::eventually(
            [&] { return holdsFile(*client, "after-deletions.txt", "stored after the deletions"); },
            90000))
            << report();
    ASSERT_TRUE(quiet()) << report();
    for (e2e::Client *client : {a, b}) {
        for (const NameCase &c : table) {
            if (!(c.folder && c.refused))
                continue;
            SCOPED_TRACE(client->name + ": deleted " + c.relative);
            EXPECT_EQ(before[client->name + c.relative],
                      notices(*client, "DOWNLOAD_ERROR", c.relative));
            EXPECT_EQ(1, notices(*client, "DOWNLOAD_ERROR", fileOf(c)));
            struct stat st;
            EXPECT_NE(0, ::lstat(client->path(c.relative).c_str(), &st));
        }
    }
}

}  // namespace
