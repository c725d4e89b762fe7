// What the console looks up and where it moves against a whole engine: a client process with
// its command server on, signed in to the stand-in, driven over TCP as a local program would.
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ctime>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/console_suite_util.h"
#include "e2e/e2e_util.h"
#include "ostrel/json.h"
#include "ostrel/uri.h"
#include "peers/free_port.h"
#include "peers/line_peer.h"
#include "peers/tcp_request.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

class ConsoleLookups : public e2e::ConsoleSuite
{
protected:
    void startClient()
    {
        startConsoleClient();
    }

    bool paused()
    {
        if (ask("stop") != "Engine stopped\n")
            return false;
        return e2e::eventually([&] { return ask("state --appstate") == "IDLE\n"; }, 30000);
    }
    bool resumed()
    {
        if (ask("start") != "Engine restarting")
            return false;
        return e2e::eventually([&] { return ask("state --appstate") == "RUNNING\n"; }, 60000);
    }
    // The storage requests the stand-in received since its record was last cleared, long polls
    // left out (the account service's calls name no stored path): each one's method and its
    // target, decoded.
    std::vector<std::string> received()
    {
        Ostrel::JSON::Value v;
        Ostrel::JSON::Parser parser(v);
        parser.parse(side.control("GET", "requests"));
        std::vector<std::string> requests;
        const Ostrel::JSON::Array *all = boost::get<Ostrel::JSON::Array>(&v);
        for (size_t i = 0; all && i < all->size(); ++i) {
            const Ostrel::JSON::Object *r = boost::get<Ostrel::JSON::Object>(&(*all)[i]);
            const std::string *method = r && r->count("method")
                                            ? boost::get<std::string>(&r->at("method"))
                                            : nullptr;
            const std::string *target = r && r->count("target")
                                            ? boost::get<std::string>(&r->at("target"))
                                            : nullptr;
            if (method && target && target->compare(0, 8, "/events/") != 0 &&
                target->compare(0, 8, "/client/") != 0 && target->compare(0, 7, "/login/") != 0)
                requests.push_back(*method + " " + Ostrel::unescape(*target));
        }
        return requests;
    }
    // Runs one statement on the client's snapshot with the sqlite3 program.
    void plant(const std::string &sql)
    {
        const std::string command =
            "sqlite3 '" + c->data + "/state.dat' \"" + sql + "\" 2>&1";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

};

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// --- ls, cd, pwd, restoreurl --------------------------------------------------------------------

TEST_F(ConsoleLookups, NavigatesTheStoredTree)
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
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(date + std::string(16, ' ') + "5 a.txt")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(date + std::string(13, ' ') + "1234 c.bin")))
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

    // The top of the folder is a directory whatever the service lists for it.
    for (const std::string &typed :
         {std::string(".."), std::string("sub/../.."), c->folder, c->folder + "/"}) {
        ASSERT_EQ(c->folder + "/docs\n", ask("cd " + c->folder + "/docs")) << typed;
        EXPECT_EQ(c->folder + "\n", ask("cd " + typed)) << typed;
        EXPECT_EQ(c->folder + "\n", ask("pwd")) << typed;
    }
    EXPECT_EQ(c->folder + "\n", ask("cd ."));
    const std::string top = ask("ls");
    EXPECT_TRUE(std::regex_search(top, std::regex("(^|\n)" + date + "    <DIR>    +[0-9]+ docs\n")))
        << top;
    EXPECT_EQ(top, ask("ls " + c->folder));
    EXPECT_EQ(top, ask("ls docs/.."));
}

// A path the console cannot map is the user's mistake: one line naming the path and what the
// command expects, for every command that takes a path, and nothing more (no ERROR in the log, no
// back trace, nothing deleted or downloaded).
TEST_F(ConsoleLookups, PathsOutsideTheFolderAreAnsweredPlainly)
{
    startClient();
    e2e::makeDirs(c->path("docs"));
    writeFile(c->path("docs/kept.txt"), "stays");
    ASSERT_TRUE(converged());
    const std::string folder = c->folder;
    const std::string outside = ": Not in the sync folder; give a path inside " + folder + "\n";
    const std::string refused = ": Not synced, as its name holds \"\\\", which other systems take "
                                "for a folder separator\n";
    const std::string out = std::filesystem::path(c->base) / "downloads";
    std::filesystem::create_directories(out);
    const struct
    {
        std::string line, answer;
    } cases[] = {
        // The service's name of the folder, which scan shows: the local one is asked for.
        {"ls /sync/1", "/sync/1: A path on the service; give the local path " + folder + " instead\n"},
        {"cd /sync/1/docs",
         "/sync/1/docs: A path on the service; give the local path " + folder + "/docs instead\n"},
        {"ls /etc", "/etc" + outside},
        {"cd ../..", "../.." + outside},
        {"ls " + folder + "Old", folder + "Old" + outside},
        {"ls " + folder + "/a\\\\b", folder + "/a\\b" + refused},
        {"ls '\xff\xfe'", "\xff\xfe" + outside},
        // Taken as relative to the folder, these would climb out of it.
        {"info ../outside.txt", "../outside.txt" + outside},
        {"delete ../docs/kept.txt", "../docs/kept.txt" + outside},
        {"deltree ../.. --force", "../.." + outside},
        {"blacklist --test ../x", "../x" + outside},
        {R"({"cmd": ["delete", ""]})", "(no path)" + outside},
        {"download " + folder + "/docs/a\\\\b --output " + out,
         "===> Failed: " + folder + "/docs/a\\b" + refused},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.answer, ask(k.line)) << k.line;
    // Nothing moved: the working directory, the files on both sides.
    EXPECT_EQ(folder + "\n", ask("pwd"));
    EXPECT_TRUE(std::filesystem::is_empty(out));
    EXPECT_EQ("stays", readFile(c->path("docs/kept.txt")));
    EXPECT_EQ(1u, serviceTree().count("docs/kept.txt"));
    const std::string log = readFile(c->data + "/client.log");
    for (const char *part : {" ERROR ", "pathmapper_sync", "Exception parsing and executing"})
        EXPECT_EQ(std::string::npos, log.find(part)) << part << "\n" << c->logTail();
}

// One rule for a typed path in every command: one that begins with "/" is a local absolute path
// (or the service's name of a path in the folder), one that begins with "~" or "~/" lies in the
// home folder, any other lies below the folder. A path outside the folder is answered and sends
// nothing, even where the text after its "/" names a path inside the folder; "~name" and the
// folder itself are no path for a deletion. What the stand-in received after each line is
// compared: nothing, or a request for the one path meant; a path the service does not hold is no
// error in the log.
TEST_F(ConsoleLookups, TypedPathsOutsideTheFolderReachNothing)
{
    startClient();
    for (const char *dir : {"etc", "docs", "empty", "tree"})
        e2e::makeDirs(c->path(dir));
    writeFile(c->path("etc/hostname"), "the folder's own etc");
    writeFile(c->path("tree/x.txt"), "x");
    writeFile(c->path("here.txt"), "the folder's own here.txt");
    for (const char *name : {"kept", "gone1", "gone2", "gone3", "here"})
        writeFile(c->path("docs/" + std::string(name) + ".txt"), name);
    e2e::makeDirs(c->base + "/keep");
    writeFile(c->base + "/keep/a.txt", "beside the folder");
    ASSERT_TRUE(converged());
    const std::string folder = c->folder;
    const std::string outside = ": Not in the sync folder; give a path inside " + folder + "\n";
    const std::string itself = ": This is the sync folder itself; give a path inside it\n";
    const std::string byName = ": A home folder is read only as ~ or ~/; give ~/ or a full path\n";
    const std::string whole = "deltree needs the path of a directory; to erase everything use "
                              "eraseall\n";
    const std::string out = c->base + "/downloads";
    e2e::makeDirs(out);
    struct Case
    {
        std::string line, answer;
        bool whole;        // the answer is all of it, else its beginning
        std::string sent;  // a request's method and the path it names; "" for no request at all
    };
    const Case cases[] = {
        {"delete /etc/hostname", "/etc/hostname" + outside, true, ""},
        {"test.rmdir /etc", "/etc" + outside, true, ""},
        {"deltree /etc --force", "/etc" + outside, true, ""},
        {"deltree /etc --dry-run", "/etc" + outside, true, ""},
        {"info /etc/hostname", "/etc/hostname" + outside, true, ""},
        {"blacklist --test /etc/hostname", "/etc/hostname" + outside, true, ""},
        {"download --path /etc/hostname --output " + out,
         "===> Failed: /etc/hostname" + outside, true, ""},
        {"download --path ../keep/a.txt --output " + out,
         "===> Failed: " + c->base + "/keep/a.txt" + outside, true, ""},
        {"info ../keep/a.txt", "../keep/a.txt" + outside, true, ""},
        {"delete " + folder + "Old/docs/kept.txt", folder + "Old/docs/kept.txt" + outside, true,
         ""},
        {"delete /sync/10/docs/kept.txt", "/sync/10/docs/kept.txt" + outside, true, ""},
        {"ls /etc", "/etc" + outside, true, ""},
        {"cd /etc", "/etc" + outside, true, ""},
        // The folder itself.
        {"deltree " + folder + " --force", whole, true, ""},
        {"deltree " + folder + "/ --force", whole, true, ""},
        {"deltree /sync/1 --force", whole, true, ""},
        {"deltree . --force", whole, true, ""},
        {"test.rmdir " + folder, folder + itself, true, ""},
        {"test.rmdir .", "." + itself, true, ""},
        {"delete /sync/1", "/sync/1" + itself, true, ""},
        {"delete " + folder, folder + itself, true, ""},
        // "~" is the client's home folder, beside the folder; "~name" goes nowhere.
        {"cd ~/x", "~/x" + outside, true, ""},
        {"delete ~/docs/kept.txt", "~/docs/kept.txt" + outside, true, ""},
        {"info ~", "~" + outside, true, ""},
        {"delete ~bob/docs/kept.txt", "~bob/docs/kept.txt" + byName, true, ""},
        {"cd ~bob", "~bob" + byName, true, ""},
        {"download --path ~bob/etc/hostname --output " + out,
         "===> Failed: ~bob/etc/hostname" + byName, true, ""},
        // Paths in the folder: local, the service's, relative to the folder.
        {"blacklist --test etc/hostname", "Not Excluded\n", true, ""},
        {"info etc/hostname", "Info about\t" + folder + "/etc/hostname\t\n", false,
         "GET /sync/1/etc/hostname"},
        {"info /sync/1/etc/hostname", "Info about\t" + folder + "/etc/hostname\t\n", false,
         "GET /sync/1/etc/hostname"},
        {"deltree tree --dry-run",
         "Calculating recursive deletion of all files and directories below /sync/1/tree\n",
         false, "GET /sync/1/tree"},
        {"download --path etc/hostname --output " + out,
         "Starting download of /sync/1/etc/hostname to " + out + "/hostname\n", false,
         "GET /sync/1/etc/hostname"},
        {"info ~/../sync/etc/hostname", "Info about\t" + folder + "/etc/hostname\t\n", false,
         "GET /sync/1/etc/hostname"},
        {"delete " + folder + "/docs/gone1.txt", "Deleted /sync/1/docs/gone1.txt\n", true,
         "DELETE /sync/1/docs/gone1.txt"},
        {"delete /sync/1/docs/gone2.txt", "Deleted /sync/1/docs/gone2.txt\n", true,
         "DELETE /sync/1/docs/gone2.txt"},
        {"delete docs/gone3.txt", "Deleted /sync/1/docs/gone3.txt\n", true,
         "DELETE /sync/1/docs/gone3.txt"},
        {"test.rmdir empty", "Deleted /sync/1/empty\n", true, "DELETE /sync/1/empty"},
        // A path the service does not hold: a typing mistake, answered, and no ERROR logged.
        {"delete docs/zz.txt", "Failed to delete /sync/1/docs/zz.txt - file not found\n", true,
         "DELETE /sync/1/docs/zz.txt"},
        {"delete ~/../sync/docs/zz.txt", "Failed to delete /sync/1/docs/zz.txt - file not found\n",
         true, "DELETE /sync/1/docs/zz.txt"},
    };
    // After cd, a relative path starts at the new working directory for every command, as it
    // does for ls: here.txt is docs/here.txt, never the folder's own here.txt.
    const Case belowDocs[] = {
        {"info kept.txt", "Info about\t" + folder + "/docs/kept.txt\t\n", false,
         "GET /sync/1/docs/kept.txt"},
        {"blacklist --test ../etc/hostname", "Not Excluded\n", true, ""},
        {"test.rmdir ../../etc", "../../etc" + outside, true, ""},
        {"delete here.txt", "Deleted /sync/1/docs/here.txt\n", true,
         "DELETE /sync/1/docs/here.txt"},
        {"cd ~/../sync", folder + "\n", true, ""},
    };
    auto check = [&](const Case &k) {
        side.control("DELETE", "requests");
        const std::string answer = ask(k.line, 60);
        if (k.whole)
            EXPECT_EQ(k.answer, answer) << k.line;
        else
            EXPECT_EQ(0u, answer.find(k.answer)) << k.line << "\n" << answer;
        const std::vector<std::string> record = received();
        std::string shown;
        for (const std::string &r : record)
            shown += r.substr(0, 300) + "\n";
        if (k.sent.empty()) {
            EXPECT_EQ("", shown) << k.line;
        } else {
            const std::string method = k.sent.substr(0, k.sent.find(' ')),
                              path = k.sent.substr(k.sent.find(' ') + 1);
            EXPECT_TRUE(std::any_of(record.begin(), record.end(), [&](const std::string &r) {
                return r.compare(0, method.size() + 1, method + " ") == 0 && has(r, path);
            })) << k.line << "\n" << shown;
        }
    };
    for (const Case &k : cases)
        check(k);
    ASSERT_EQ(folder + "/docs\n", ask("cd docs"));
    for (const Case &k : belowDocs)
        check(k);
    EXPECT_EQ(folder + "\n", ask("pwd"));
    ASSERT_TRUE(converged());
    EXPECT_EQ("the folder's own etc", readFile(c->path("etc/hostname")));
    EXPECT_EQ("the folder's own etc", readFile(out + "/hostname"));
    EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(out),
                                std::filesystem::directory_iterator()));
    const e2e::ServiceTree tree = serviceTree();
    for (const char *kept : {"etc/hostname", "docs/kept.txt", "tree/x.txt", "here.txt"})
        EXPECT_EQ(1u, tree.count(kept)) << kept;
    EXPECT_EQ("the folder's own here.txt", readFile(c->path("here.txt")));
    for (const char *gone :
         {"docs/gone1.txt", "docs/gone2.txt", "docs/gone3.txt", "docs/here.txt", "empty"})
        EXPECT_EQ(0u, tree.count(gone)) << gone;
    EXPECT_FALSE(std::filesystem::exists(c->path("docs/gone1.txt")));
    EXPECT_FALSE(std::filesystem::exists(c->path("empty")));
    const std::string log = readFile(c->data + "/client.log");
    for (const char *part : {" ERROR ", "Exception parsing and executing"})
        EXPECT_EQ(std::string::npos, log.find(part)) << part << "\n" << c->logTail();
}

TEST_F(ConsoleLookups, RestoreUrlGoesToTheRequesterOnly)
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

// --- info ---------------------------------------------------------------------------------------

TEST_F(ConsoleLookups, InfoOfASyncedFileAndOfAFifo)
{
    startClient();
    const std::string path = c->path("info.txt");
    writeFile(path, "first version");
    ASSERT_TRUE(converged());
    writeFile(path, "the second version");
    ASSERT_TRUE(converged());

    const std::string plain = ask("info " + path);
    EXPECT_EQ(0u, plain.find("Info about\t" + path + "\t\nLocal file\tmtime: ")) << plain;
    EXPECT_TRUE(has(plain, "\tsize: 18\t\n")) << plain;
    EXPECT_TRUE(has(plain, "\nFile on server:\n")) << plain;
    // Both versions, newest first, each from this machine; no content hash without -v.
    const std::regex version("\n\tversion [^\n]*\tmtime: [^\n]*\tsize: ([0-9]+)\tfrom: "
                             "\"alpha\"\t");
    std::vector<std::string> sizes;
    for (std::sregex_iterator it(plain.begin(), plain.end(), version), end; it != end; ++it)
        sizes.push_back((*it)[1]);
    EXPECT_EQ((std::vector<std::string>{"18", "13"}), sizes) << plain;
    EXPECT_FALSE(has(plain, "Content hash")) << plain;
    EXPECT_FALSE(has(plain, "Overlay Status")) << plain;

    const std::string verbose = ask("info -v -m " + path);
    EXPECT_TRUE(has(verbose, "Content hash: ")) << verbose;
    // The newest version's flags: a baseline or patch whose time and content match the file.
    EXPECT_TRUE(std::regex_search(verbose, std::regex("\n\\[[BP][ZL][M ][C ]=\\]\tversion "))) << verbose;
    EXPECT_TRUE(has(verbose, "sha1: ")) << verbose;
    // The stand-in lists no stored sizes: none is made up.
    EXPECT_FALSE(has(verbose, "PB")) << verbose;
    EXPECT_TRUE(has(verbose, "Snapshot summary:\t\nFile considered \"in sync\"\t\n")) << verbose;
    EXPECT_TRUE(has(verbose, "\n\nOverlay Status: In Sync\n")) << verbose;

    const std::string table = ask("info --version-table --bytes " + path);
    EXPECT_TRUE(has(table, "Type  \tDelete\tVersion       \tmtime     \tSize          \tFrom  ")) << table;
    EXPECT_TRUE(std::regex_search(table, std::regex("\nFile  \tN     \t[^\t]+\t[0-9]+ *\t18 +\t\"alpha\""))) << table;
    // Local times as plain seconds with the table.
    EXPECT_TRUE(std::regex_search(table, std::regex("Local file\tmtime: [0-9]+\t"))) << table;

    EXPECT_EQ("Info about\t" + c->path("nothing.txt") +
                  "\t\nThe requested path does not refer to an existing file or directory\n",
              ask("info " + c->path("nothing.txt")));

    // A FIFO is looked at, never opened: the answer comes at once.
    const std::string fifo = c->path("a-fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const auto started = std::chrono::steady_clock::now();
    const std::string special = ask("info -v " + fifo);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(has(special, "Not a regular file (FIFO): its contents are not read\n")) << special;
    EXPECT_FALSE(has(special, "WARNING: Failed to read")) << special;
    std::filesystem::remove(fifo);
}

// --- scan, poll, sync ---------------------------------------------------------------------------

TEST_F(ConsoleLookups, ScanComparesBothSides)
{
    startClient();
    e2e::makeDirs(c->path("both"));
    writeFile(c->path("both/kept.txt"), "on both sides");
    ASSERT_TRUE(converged());
    ASSERT_TRUE(paused());
    storeRemote("remote-only.txt", "stored by another device");
    writeFile(c->path("local-only.txt"), "made here while paused");
    // Touched while paused: the same content, a later modification time than the stored one.
    const std::string kept = c->path("both/kept.txt");
    std::filesystem::last_write_time(
        kept, std::filesystem::last_write_time(kept) + std::chrono::seconds(100));

    const std::string scan = ask("scan");
    EXPECT_TRUE(std::regex_search(scan, std::regex("(^|\n)Local only: /?local-only.txt\n"))) << scan;
    EXPECT_TRUE(std::regex_search(scan, std::regex("\nRemote only file: /?remote-only.txt\n"))) << scan;
    EXPECT_TRUE(std::regex_search(
        scan, std::regex("\nLocal newer  \\(Local not backed up\\)\\(stime < local mtime\\) "
                         "\\(File content matches\\)\\(From: alpha\\) : /?both/kept.txt\n")))
        << scan;
    EXPECT_FALSE(has(scan, "Directory Local only")) << scan;
    EXPECT_TRUE(has(scan, "\nScan complete\nRemote scan complete in ")) << scan;
    EXPECT_TRUE(has(scan, "Container stats - Active Files: 2 Deleted files: 0 Versions: 2 "
                          "Deletion Events: 0\n"))
        << scan;
    EXPECT_TRUE(std::regex_search(scan, std::regex("Local scan found 2 files in [0-9]+ ms\n$")))
        << scan;
    const std::string verbose = ask("scan -v");
    EXPECT_TRUE(std::regex_search(verbose, std::regex("\nDirectory in sync: /?both \\(created by alpha\\)\n"))) << verbose;

    // Counts only: the sync folder and "both" in sync, both files out of sync.
    const std::string stats = ask("scan --stats");
    EXPECT_TRUE(has(stats, "File Stats:\nUnknown - 0\nIn Sync - 0\nOut of Sync - 2\nIgnored - 0\n\n"
                           "Directory Stats:\nUnknown - 0\nIn Sync - 2\nOut of Sync - 0\nIgnored - 0\n"))
        << stats;
    EXPECT_FALSE(has(stats, "Remote only")) << stats;

    // The local change scan on the paused engine: the new local file and the touched one.
    const std::string changes = ask("scan --local");
    const std::string newFile = "File: " + c->path("local-only.txt") + " - NEW OR CHANGED - mtime: ";
    const std::string touched = "File: " + kept + " - NEW OR CHANGED - mtime: ";
    EXPECT_TRUE(std::regex_match(
        changes, std::regex("(" + newFile + "[0-9]+\n" + touched + "[0-9]+\n|" + touched +
                            "[0-9]+\n" + newFile + "[0-9]+\n)Scan complete: File changes: 2 "
                                                   "Directory changes: 0\n")))
        << changes;

    // Running again: the listing brings the stored object down (poll asks for it now), and the
    // local file goes up.
    ASSERT_TRUE(resumed());
    EXPECT_EQ("Check for recent file changes initiated (in the background)\n", ask("poll"));
    EXPECT_TRUE(e2e::eventually([&] { return std::filesystem::exists(c->path("remote-only.txt")); },
                                60000));
    EXPECT_EQ("Local scan complete (run 'queue' and 'history' to see any resulting actions)\n",
              ask("sync --local-only"));
    ASSERT_TRUE(converged());
    EXPECT_EQ(1u, serviceTree().count("local-only.txt"));
    // A download takes the version's times, an upload keeps the file's own: in sync.
    const std::string after = ask("scan -v");
    EXPECT_TRUE(std::regex_search(
        after, std::regex("\nFile in sync: /?remote-only.txt \\(Created by:other-machine\\)\n")))
        << after;
    EXPECT_TRUE(std::regex_search(
        after, std::regex("\nFile in sync: /?both/kept.txt \\(Created by:alpha\\)\n")))
        << after;
    EXPECT_FALSE(has(after, "Local only")) << after;
    EXPECT_FALSE(has(after, "Remote only")) << after;
}

// Right after a sync both ways (files sent from here, a file sent again after an edit, files
// another device stored brought down) every file and folder compares in sync, by time and by
// content.
TEST_F(ConsoleLookups, AFolderSyncedBothWaysScansInSync)
{
    startClient();
    e2e::makeDirs(c->path("up/nested"));
    const std::string top = "at the top", edited = "sent from here, then edited and sent again",
                      big = e2e::randomBytes(200000, 3), down = "stored by another device",
                      elsewhere = "stored by another device in a shared folder";
    writeFile(c->path("top.txt"), top);
    writeFile(c->path("up/a.txt"), "sent from here");
    writeFile(c->path("up/nested/b.bin"), big);
    ASSERT_TRUE(converged());
    writeFile(c->path("up/a.txt"), edited);
    storeRemote("down.txt", down);
    storeRemote("up/elsewhere.txt", elsewhere);
    ASSERT_TRUE(converged());

    const struct
    {
        const char *path;
        const char *creator;
    } files[] = {{"top.txt", "alpha"},
                 {"up/a.txt", "alpha"},
                 {"up/nested/b.bin", "alpha"},
                 {"down.txt", "other-machine"},
                 {"up/elsewhere.txt", "other-machine"}};
    const std::string verbose = ask("scan -v", 60);
    for (const auto &f : files) {
        const std::string escaped = std::regex_replace(f.path, std::regex("[.]"), "\\.");
        EXPECT_TRUE(std::regex_search(verbose,
                                      std::regex("(^|\n)File in sync: /?" + escaped +
                                                 " \\(Created by:" + f.creator + "\\)\n")))
            << f.path << "\n" << verbose;
    }
    for (const char *word : {"not backed up", "newer", "Same time", "Local only", "Remote only"})
        EXPECT_FALSE(has(verbose, word)) << word << "\n" << verbose;
    EXPECT_TRUE(std::regex_search(verbose, std::regex("Local scan found 5 files in [0-9]+ ms\n$")))
        << verbose;

    // The container's sizes: human-readable, or in bytes when asked.
    const std::size_t activeSize =
        top.size() + edited.size() + big.size() + down.size() + elsewhere.size();
    EXPECT_TRUE(std::regex_search(verbose, std::regex("\n   Active Size: [0-9]+\\.[0-9]{2}KB ")))
        << verbose;
    const std::string bytes = ask("scan --bytes", 60);
    EXPECT_TRUE(std::regex_search(
        bytes, std::regex("\n   Active Size: " + std::to_string(activeSize) +
                          " Storage \\(Active Files\\): [0-9]+ Storage \\(30 Days\\): [0-9]+ "
                          "Storage \\(90 Days\\): [0-9]+\n")))
        << bytes;

    // Comparing the contents as well finds nothing out of sync either.
    const std::string content = ask("scan --check-content", 60);
    EXPECT_EQ(0u, content.find("\nScan complete\nRemote scan complete in ")) << content;

    // The sync folder, "up" and "up/nested" are folders in sync.
    EXPECT_TRUE(has(ask("scan --stats", 60),
                    "File Stats:\nUnknown - 0\nIn Sync - 5\nOut of Sync - 0\nIgnored - 0\n\n"
                    "Directory Stats:\nUnknown - 0\nIn Sync - 3\nOut of Sync - 0\nIgnored - 0\n"));
}

TEST_F(ConsoleLookups, FullSyncAndRepairRestartTheEngine)
{
    startClient();
    writeFile(c->path("before.txt"), "before the full sync");
    ASSERT_TRUE(converged());
    EXPECT_EQ("A full sync has been launched (as a background task)\n", ask("sync"));
    EXPECT_TRUE(e2e::eventually([&] { return ask("state --appstate") == "RUNNING\n"; }, 60000));
    writeFile(c->path("after.txt"), "after the full sync");
    ASSERT_TRUE(converged());
    EXPECT_EQ(1u, serviceTree().count("after.txt"));
    EXPECT_EQ("A full repair has been launched (as a background task)\n", ask("scan --repair"));
    EXPECT_TRUE(e2e::eventually([&] { return ask("state --appstate") == "RUNNING\n"; }, 60000));
    ASSERT_TRUE(converged());
}

// --- clientcheck --------------------------------------------------------------------------------

TEST_F(ConsoleLookups, ClientCheckOfASyncedTree)
{
    startClient();
    e2e::makeDirs(c->path("kept"));
    const std::string big = c->path("kept/large.bin");
    writeFile(big, e2e::randomBytes(300000, 7));
    writeFile(c->path("kept/small.txt"), "small");
    ASSERT_TRUE(converged());
    EXPECT_EQ("Snapshot Info\nScan complete - 0 errors found\n", ask("clientcheck --snapshot"));
    const std::string clean = ask("clientcheck --signatures");
    EXPECT_EQ(0u, clean.find("sigcheck: 1 total; 0 incorrect; 0 skipped; 0 missing; \n")) << clean;

    // An edit of the same size while the engine is paused: the stored signature no longer fits.
    ASSERT_TRUE(paused());
    writeFile(big, e2e::randomBytes(300000, 8));
    const std::string edited = ask("clientcheck --signatures");
    EXPECT_TRUE(has(edited, "sigcheck: incorrect signature for " + big + "\n")) << edited;
    EXPECT_TRUE(has(edited, "sigcheck: 1 total; 1 incorrect; 0 skipped; 0 missing; \n")) << edited;

    // A folder flagged deleted while its file is still recorded.
    // (The snapshot keeps its paths below the sync folder.)
    plant("UPDATE directories SET deleted = 1 WHERE path = '/kept'");
    const std::string planted = ask("clientcheck --snapshot");
    EXPECT_TRUE(has(planted, "ERROR: File's parent is flagged as deleted " + big + "\n")) << planted;
    EXPECT_FALSE(has(planted, "0 errors found")) << planted;
}

// --- history, test.notifs, account, hosts, refreshquota -----------------------------------------

TEST_F(ConsoleLookups, HistoryOfContinuousTransfers)
{
    startClient();
    writeFile(c->path("h1.txt"), "one");
    writeFile(c->path("h2.txt"), "two two");
    ASSERT_TRUE(converged());
    std::string sessions;
    ASSERT_TRUE(e2e::eventually(
        [&] {
            sessions = ask("history");
            return has(sessions, "Continuous Mode\n");
        },
        30000))
        << sessions;
    EXPECT_EQ(0u, sessions.find("ID    Start Time            End Time              Type      "
                                "  Transfer Size  Files Backed Up  Failures  Result   \n"
                                "0                                                 Continuous"))
        << sessions;
    EXPECT_TRUE(has(sessions, "Success  \n")) << sessions;
    EXPECT_TRUE(has(sessions, "  Failed: 0\n")) << sessions;

    const std::string details = ask("history --details");
    EXPECT_EQ(0u, details.find("Date/Time             Type      Result   ")) << details;
    // Uploads on the loopback take milliseconds (the database keeps microseconds).
    EXPECT_TRUE(std::regex_search(details, std::regex("Upload +Success +([0-9]{1,3} ms|00:00:0[0-9]) +"
                                                      "[0-9]+  [^\\n]*h1\\.txt"))) << details;
    EXPECT_TRUE(has(details, "Upload")) << details;
    const std::string continuous = ask("history --id 0");
    EXPECT_TRUE(has(continuous, "Backup Type:       Continuous\n")) << continuous;
    EXPECT_TRUE(has(continuous, "Failed:            0\n")) << continuous;
    const std::string tabs = ask("history --details --tabs --errors");
    EXPECT_FALSE(has(tabs, "Showing")) << tabs;
    EXPECT_EQ("No history available\n", ask("history --id 99"));
    EXPECT_EQ("Running in continuous mode, lastbackup info not available.\n",
              ask("lastbackup --result"));

    // Two manual backups in the metrics database (one failed), with the files of the first: a
    // file the service already held (SIS), a folder, an aborted and a failed transfer.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::string start = std::to_string(now - 3600), end = std::to_string(now - 3000);
    const std::string metrics = "sqlite3 '" + c->data + "/metrics.dat' \"";
    const std::string backup = "INSERT INTO backup_metrics (reported, type, start_time, end_time, "
                               "morvint_code, num_files, size, files_transferred, "
                               "bytes_transferred, files_encoded, bytes_encoded, files_deleted, "
                               "transfer_error, num_transfer_errors, fullscan) VALUES (0, 1, " +
                               start + ", " + end;
    const std::string file = "INSERT INTO file_metrics (timestamp, filename, type, size, encoded, "
                             "transfered, transfer_time, morvint_code, backup_id, flags, "
                             "transfer_error) VALUES (" + start + ", ";
    const std::string sql =
        backup + ", 0, 4, 100, 2, 77, 0, 0, 0, 0, 2, 0); " + backup +
        ", 2500, 1, 5, 0, 0, 0, 0, 0, 2500, 1, 0); " + file +
        "'/m/sis.txt', 0, 5, 5, 0, 15000, 0, 1, 0, 0); " + file +
        "'/m/folder', 0, 0, 0, 0, 0, 0, 1, 4294967296, 0); " + file +
        "'/m/aborted.txt', 0, 9, 9, 4, 2500000, -9, 1, 0, 0); " + file +
        "'/m/failed.txt', 1, 9, 9, 4, 999999, 2503, 1, 0, 2503);";
    ASSERT_EQ(0, std::system((metrics + sql + "\"").c_str())) << sql;

    const std::string manual = ask("history");
    EXPECT_TRUE(std::regex_search(manual, std::regex("\n1     [^\n]{44}Manual    +77 +4 +2  Success  \n")))
        << manual;
    EXPECT_TRUE(std::regex_search(manual, std::regex("\n2     [^\n]{44}Manual    +0 +1 +1  Failure  \n")))
        << manual;
    EXPECT_TRUE(has(manual, "\nManual Backup Mode\n  Num Backups: 2\n  Succeeded: 1\n  Failed: 1\n\n"
                            "Continuous Mode\n"))
        << manual;
    EXPECT_TRUE(has(ask("history --limit 1"), "\n...\nShowing 1 of 2 items\n"));
    const std::string one = ask("history --id 1 --details --utc");
    EXPECT_TRUE(std::regex_search(one, std::regex("\n[^\n]{22}SIS +Success +15 ms +0  /m/sis.txt +\n")))
        << one;
    EXPECT_TRUE(std::regex_search(one, std::regex("\n[^\n]{22}Upload +Success +0 ms +0  /m/folder +\n")))
        << one;
    EXPECT_TRUE(std::regex_search(one, std::regex("\n[^\n]{22}Upload +Aborted +00:00:02 +4  /m/aborted.txt +\n")))
        << one;
    EXPECT_TRUE(std::regex_search(one, std::regex("\n[^\n]{22}Download +Failure +999 ms +4  /m/failed.txt +"
                                                  "Service Unavailable\n")))
        << one;
    EXPECT_TRUE(has(one, "\nBackup Type:       Manual\n")) << one;
    EXPECT_TRUE(has(one, "\nFiles Backed Up:   4\nChanges Processed: 4\nSucceeded:         2\n"
                         "Failed:            2\n"))
        << one;
}

TEST_F(ConsoleLookups, TestNotificationsReachTheListeners)
{
    startClient();
    const size_t from = c->lineCount();
    EXPECT_EQ("Launching series of notifications", ask("test.notifs"));
    ASSERT_TRUE(c->waitLine(
        [&](const std::string &l) {
            return l == "N DOWNLOAD_ERROR 678 " + c->path("Unexpected678");
        },
        30000, from));
    EXPECT_EQ(1, c->count("UPLOAD_SUCCESS", c->path("SyncUploadSuccess"), from));
    EXPECT_EQ(1, c->count("DOWNLOAD_SUCCESS", c->path("SyncDownloadNewVersion"), from));
    EXPECT_EQ(1, c->count("UPLOAD_ERROR", c->path("SyncUploadNoTempSpace"), from));
    EXPECT_EQ(1, c->count("DOWNLOAD_ERROR", c->path("SyncHttpStatusInternalError-download-22"),
                          from));
    EXPECT_EQ("Launching series of notifications", ask("test.notifs --fatal --all"));
    EXPECT_TRUE(c->waitLine(
        [&](const std::string &l) {
            return l == "N DOWNLOAD_ERROR 4006 " + c->path("my important document.txt");
        },
        30000, from));
}

TEST_F(ConsoleLookups, AccountHostsAndQuotaOfTheStandInAccount)
{
    side.control("POST", "account/machine",
                 R"({"machineid": "vzfh138516", "quota": 4000, "used": 1000, "encryption": 0})");
    startClient();
    const std::string account = ask("account --bytes");
    EXPECT_EQ(0u, account.find("Account Info\n------------\n\nEmail:                    " +
                               std::string(kUser) + "\nMachine name:             "))
        << account;
    EXPECT_TRUE(has(account, "Quota:" + std::string(29, ' ') + std::to_string(4000 * 1024) + "\n"))
        << account;
    EXPECT_TRUE(has(account, "Quota used other devices:             1000\n")) << account;
    EXPECT_TRUE(has(account, "\nMachine encryption:       DEFAULT\n")) << account;
    EXPECT_TRUE(has(account, "\nContainer id:             ")) << account;
    EXPECT_FALSE(has(account, kPassword)) << account;

    const std::string hosts = ask("hosts");
    EXPECT_EQ(0u, hosts.find("Authorized Sync Machines : ")) << hosts;
    const std::string cleared = ask("hosts --clearall");
    EXPECT_EQ(0u, cleared.find("Cleared authorized sync machines: ")) << cleared;
    EXPECT_EQ("ok", cleared.substr(cleared.size() - 2)) << cleared;

    const std::string quota = ask("refreshquota");
    EXPECT_TRUE(std::regex_match(quota, std::regex("Quota used adjusted from [0-9]+ to [0-9]+ "
                                                   "Delta: -?[0-9]+\n\n")))
        << quota;
    // With an unchanged account the figure stays.
    const std::string again = ask("refreshquota");
    EXPECT_TRUE(std::regex_search(again, std::regex("Delta: 0\n\n$"))) << again;

    // The account's password goes to the account's own CAS server only.
    EXPECT_TRUE(std::regex_match(ask("cas --url elsewhere.example"),
                                 std::regex("cas: a CAS server other than cas(\\.qa)?\\.kivo\\.com "
                                            "needs --user and --password\n")));
    EXPECT_EQ("cas: the CAS address must be an https address or a host name: http://cas.kivo.com\n",
              ask("cas --url http://cas.kivo.com"));
}

TEST_F(ConsoleLookups, CasAsksTheGivenServerWithTheGivenCredentials)
{
    startClient();
    // A CAS stand-in on this machine, with a certificate of the authority the client trusts.
    const std::string ca = side.caFile();
    const std::string certificates = ca.substr(0, ca.rfind('/'));
    kivotest::LinePeer cas("exec python3 '" + std::string(KIVO_SOURCE_DIR) +
                           "/tests/e2e/cas_server.py' '" + certificates + "/localhost.pem' '" +
                           certificates + "/localhost.key' someone@example.com 'pw one'");
    const std::string port = cas.readLine(20000);
    ASSERT_EQ(0u, port.find("PORT ")) << port;
    const std::string host = "localhost:" + port.substr(5);

    EXPECT_EQ("Contacting " + host + "\n{\"user\": \"someone@example.com\", \"status\": \"active\"}",
              ask("cas --url " + host + " -u someone@example.com -p 'pw one'"));
    std::string seen;
    for (std::string line; (line = cas.readLine(2000)) != "";)
        seen += line + "\n";
    EXPECT_TRUE(has(seen, "REQUEST /user_info someone@example.com\n")) << seen;
    // Refused credentials give an empty answer.
    EXPECT_EQ("Contacting " + host + "\n",
              ask("cas --url https://" + host + " -u someone@example.com -p wrong"));
    for (std::string line; (line = cas.readLine(2000)) != "";)
        EXPECT_EQ(0u, line.find("REQUEST /user_info ")) << line;
    // Without credentials of its own the other server is not asked: nothing reaches it.
    EXPECT_TRUE(has(ask("cas --url " + host + " -u someone@example.com"),
                    "needs --user and --password"));
    EXPECT_EQ("", cas.readLine(1500));
    // The password is in no log line (the command line is logged masked).
    ASSERT_TRUE(e2e::eventually(
        [&] { return has(readFile(c->data + "/client.log"), "--password (secret)"); }, 10000));
    EXPECT_FALSE(has(readFile(c->data + "/client.log"), "pw one"));
}

}  // namespace
