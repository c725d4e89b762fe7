// The console's transfer, deletion, download, restore and test commands against a whole engine: a
// client process with its command server on, signed in to the stand-in, driven over TCP as a local
// program would. The stand-in's request record shows what reached the service.
#include <sys/socket.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/console_suite_util.h"
#include "e2e/e2e_util.h"
#include "ostrel/json.h"
#include "ostrel/string.h"
#include "peers/free_port.h"
#include "peers/tcp_request.h"

namespace {

using e2e::readFile;
using e2e::writeFile;
namespace fs = std::filesystem;

// Cuts the text at each newline and drops the newline itself, so "a\nb\n" gives two lines, not
// three, and an empty answer gives an empty vector. Blank lines inside the text count as lines.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class ConsoleTransfers : public e2e::ConsoleSuite
{
protected:
    // The options are passed on whole. startConsoleClient fills in the command port itself, so a
    // value set by the caller is overwritten.
    void startClient(e2e::ClientOptions options = e2e::ClientOptions())
    {
        startConsoleClient(options);
    }
    // Deletions and downloads may keep the answer silent for a while.
    std::string ask(const std::string &line) { return ConsoleSuite::ask(line, 120); }
    int deletesSent() { return requestsFor("/namedObjects/", {"DELETE"}); }
    bool serviceHas(const std::string &relative) { return serviceTree().count(relative) != 0; }
    // The stand-in's version ids of an object, oldest first.
    std::vector<std::string> versionIds(const std::string &relative)
    {
        // The ids are picked out of the record's text by pattern and keep the order they have
        // there. An object without a numeric versionId gives an empty vector, so callers check the
        // size before indexing.
        const std::string record = describe(relative);
        std::vector<std::string> ids;
        std::regex id("\"versionId\": ([0-9]+)");
        for (std::sregex_iterator it(record.begin(), record.end(), id), end; it != end; ++it)
            ids.push_back((*it)[1]);
        return ids;
    }
    // An empty name gives the folder itself with its closing separator, which the download command
    // takes as a folder to write into.
    std::string out(const std::string &relative) { return root + "/out/" + relative; }

};

// --- transfers, queue, transfercount, filecount -------------------------------------------------

TEST_F(ConsoleTransfers, QueueShowsACappedUploadAndTransfersListNewestFirst)
{
    e2e::ClientOptions options;
    options.bandwidthBitsPerSecond = 400000;  // 50 kB/s: the upload below takes seconds
    startClient(options);
    // The list of recent transfers starts with its first reader (the client program opens it
    // at start-up): empty so far.
    EXPECT_EQ("", ask("transfers"));
    // Converging after each file ends its upload before the next one is written. Without that the
    // four could go up together and their order in the list would be open.
    for (const char *name : {"first.txt", "second.txt", "third.txt", "fourth.txt"}) {
        writeFile(c->path(name), std::string("content of ") + name);
        ASSERT_TRUE(converged());
    }
    // Three of four: the newest comes first, and first.txt is the one that falls off.
    const std::vector<std::string> newest = linesOf(ask("transfers --limit 3"));
    ASSERT_EQ(3u, newest.size()) << ask("transfers");
    EXPECT_TRUE(contains(newest[0], "\tfourth.txt")) << newest[0];
    EXPECT_TRUE(contains(newest[1], "\tthird.txt")) << newest[1];
    EXPECT_TRUE(contains(newest[2], "\tsecond.txt")) << newest[2];
    EXPECT_TRUE(contains(newest[0], " Size: ")) << newest[0];
    // The limit held for that one answer only, and all four entries are still listed.
    EXPECT_EQ(4u, linesOf(ask("transfers")).size());
    // Unlike --limit, this changes the list itself: the plain listing that follows has two lines
    // left.
    EXPECT_EQ("", ask("transfercount 2"));
    EXPECT_EQ(2u, linesOf(ask("transfers")).size());
    // Counts files, not list entries, so the cut to two leaves it at four.
    EXPECT_EQ("Number of files backed up: 4\n", ask("filecount"));

    // 400000 bytes at 50000 bytes a second need about 8 seconds, which leaves time for the queue
    // questions below while the upload is still under way. Random content keeps compression from
    // shortening it.
    writeFile(c->path("big.bin"), e2e::randomBytes(400000, 7));
    std::string listing, summary, verbose;
    // The upload starts some time after the write, so the queue is polled. The lambda stores each
    // answer in listing, and the checks after the loop read the one that matched.
    ASSERT_TRUE(e2e::eventually(
        [&] {
            listing = ask("queue");
            return contains(listing, "FILE\t/big.bin\t\t");
        },
        30000))
        << listing;
    // A find result of 0 means the answer starts with this text. The same test is used for
    // openings throughout the file.
    EXPECT_EQ(0u, listing.find("File Queue Contents\n\nSEND QUEUE:\n")) << listing;
    EXPECT_TRUE(contains(listing, "Active Sub-queue:\n")) << listing;
    // A new question to a moving upload: the remaining bytes differ from run to run, so only their
    // form is matched, while the file counts are fixed.
    summary = ask("queue --summary --bytes");
    EXPECT_TRUE(std::regex_search(summary, std::regex("^File Queue\nSending   1 file \\([0-9]+ "
                                                      "remaining\\)\nReceiving 0 files \\(0 "
                                                      "remaining\\)\n$")))
        << summary;
    // The word between the name and the sizes may be absent, hence the star in the pattern.
    verbose = ask("queue -v --bytes");
    EXPECT_TRUE(std::regex_search(verbose, std::regex("FILE\t/big.bin\t\t[A-Za-z]*\tsize "
                                                      "transferred: [0-9]+\ttotal size: [0-9]+\t")))
        << verbose;
    EXPECT_EQ("File Queue Contents\n\nRECEIVE QUEUE:\nEMPTY\n", ask("queue --downloads"));
    ASSERT_TRUE(converged());
    // An idle queue shows the send part alone. The receive part appeared only when asked for with
    // --downloads.
    EXPECT_EQ("File Queue Contents\n\nSEND QUEUE:\nEMPTY\n", ask("queue"));
    EXPECT_EQ("File Queue\nSending   0 files (0 remaining)\nReceiving 0 files (0 remaining)\n",
              ask("queue --summary"));
}

// --- delete, deltree --------------------------------------------------------------------------

TEST_F(ConsoleTransfers, DeleteRemovesTheServicesObjectAndThenTheLocalFile)
{
    startClient();
    writeFile(c->path("doomed.txt"), "to be deleted on the service");
    ASSERT_TRUE(converged());
    // The command takes the local path and answers with the remote name, here /sync/1/doomed.txt.
    EXPECT_EQ("Deleted /sync/1/doomed.txt\n", ask("delete " + c->path("doomed.txt")));
    // Checked once, without polling: the object must be gone from the service by the time the
    // command has answered. The local file goes later, when the change comes back to the client.
    EXPECT_FALSE(serviceHas("doomed.txt"));
    ask("test.networkreconnect");
    // The reconnect comes right after the deletion's change was announced: its fast retry must
    // not cost the listing that brings the deletion here.
    EXPECT_TRUE(e2e::eventually([&] { return !fs::exists(c->path("doomed.txt")); }, 60000))
        << report();
    // The missing file is reported by its remote name too, and the engine must still converge
    // afterwards.
    EXPECT_EQ("Failed to delete /sync/1/never-there.txt - file not found\n",
              ask("delete " + c->path("never-there.txt")));
    EXPECT_TRUE(converged());
}

// The names tree and treehouse are chosen so that a bare comparison of prefixes would take both.
// Only a match that ends at a separator spares the sibling.
TEST_F(ConsoleTransfers, DeltreeListsWithoutForceAndSparesASiblingSharingItsPrefix)
{
    startClient();
    e2e::makeDirs(c->path("tree/sub"));
    e2e::makeDirs(c->path("treehouse"));
    writeFile(c->path("tree/a.txt"), "a");
    writeFile(c->path("tree/sub/b.txt"), "b");
    writeFile(c->path("treehouse/keep.txt"), "the sibling stays");
    ASSERT_TRUE(converged());
    // Empties the request record, so that deletesSent() counts only what the deltree commands
    // below cause.
    side.control("DELETE", "requests");

    // The answer is compared whole, so the order counts as well: the files come first and the
    // directory that holds them last. Two files and one directory make the three entries reported
    // by the forced run; tree/sub has no line of its own.
    const std::string dry = ask("deltree " + c->path("tree") + " --dry-run");
    EXPECT_EQ("Calculating recursive deletion of all files and directories below /sync/1/tree\n\n"
              "Following files and directories would be deleted:\n"
              "  /sync/1/tree/a.txt\n  /sync/1/tree/sub/b.txt\n  /sync/1/tree\n",
              dry);
    // Without --force the answer begins with the very text of the dry run and then adds that
    // nothing was deleted.
    const std::string unconfirmed = ask("deltree " + c->path("tree"));
    EXPECT_EQ(0u, unconfirmed.find(dry)) << unconfirmed;
    EXPECT_TRUE(contains(unconfirmed, "Nothing was deleted.")) << unconfirmed;
    // Covers both commands above: neither may send a DELETE, and the next check shows that the
    // engine was left running.
    EXPECT_EQ(0, deletesSent());
    EXPECT_EQ("RUNNING\n", ask("state --appstate"));

    const std::string done = ask("deltree " + c->path("tree") + " --force");
    EXPECT_TRUE(contains(done, "Tasks stopped to prepare for deletion\n")) << done;
    EXPECT_TRUE(contains(done, "Completed deletion of 3 files/directories\n")) << done;
    // A lower bound only, as the number of requests is not tied to the number of entries deleted.
    EXPECT_GE(deletesSent(), 1);
    // The forced run stopped the engine's tasks, so the test waits until it runs again before
    // asking for convergence. No start command is given.
    EXPECT_TRUE(e2e::eventually([&] { return ask("state --appstate") == "RUNNING\n"; }, 60000));
    ASSERT_TRUE(converged());
    EXPECT_FALSE(fs::exists(c->path("tree")));
    EXPECT_EQ("the sibling stays", readFile(c->path("treehouse/keep.txt")));
    EXPECT_TRUE(serviceHas("treehouse/keep.txt"));
    // The JSON form hands over the empty path as an argument of its own. Even with --force it is
    // refused and not read as the top of the tree.
    EXPECT_EQ("deltree needs the path of a directory; to erase everything use eraseall\n",
              ask(R"({"cmd": ["deltree", "", "--force"]})"));
}

// Two cases of one rule: after a deletion the engine is back in the state it had before, running
// in the first part and stopped in the second.
TEST_F(ConsoleTransfers, AFailedDeletionAbortsAndTheEngineReturnsToItsEarlierState)
{
    startClient();
    e2e::makeDirs(c->path("many"));
    // Five files and their directory make the six in the message below.
    for (int i = 0; i < 5; ++i)
        writeFile(c->path("many/f" + std::to_string(i) + ".txt"), "f" + std::to_string(i));
    ASSERT_TRUE(converged());
    // One DELETE is answered with status 500. The fault is spent after that, so the second
    // deletion later in this test is not hit by it.
    side.control("POST", "fault",
                 R"({"kind": "status", "status": 500, "method": "DELETE", "count": 1})");
    const std::string aborted = ask("deltree " + c->path("many") + " --force");
    // How many deletions succeed before the failing one is left open, so any number from 0 to 5
    // passes. Six would mean that nothing had failed.
    EXPECT_TRUE(std::regex_search(aborted,
                                  std::regex("Aborting operation after error\\. [0-5] out of 6 "
                                             "files/directories were successfully deleted\\. See "
                                             "Log for details\n")))
        << aborted;
    EXPECT_FALSE(contains(aborted, "Completed deletion")) << aborted;
    EXPECT_TRUE(e2e::eventually([&] { return ask("state --appstate") == "RUNNING\n"; }, 60000));

    // A paused engine stays paused: the deletion does not start it again.
    e2e::makeDirs(c->path("again"));
    // One file and its directory make the two in the answer below.
    writeFile(c->path("again/x.txt"), "x");
    ASSERT_TRUE(converged());
    EXPECT_EQ("Engine stopped\n", ask("stop"));
    ASSERT_TRUE(e2e::eventually([&] { return ask("state --appstate") == "IDLE\n"; }, 30000));
    const std::string done = ask("deltree " + c->path("again") + " --force");
    EXPECT_TRUE(contains(done, "Completed deletion of 2 files/directories\n")) << done;
    // The engine was already idle, so there were no tasks to stop and the line about it must be
    // missing.
    EXPECT_FALSE(contains(done, "Tasks stopped")) << done;
    // This passes by running out of time: for three seconds no answer other than IDLE may come.
    // Shortening the wait weakens the check.
    EXPECT_FALSE(e2e::eventually([&] { return ask("state --appstate") != "IDLE\n"; }, 3000));
    EXPECT_EQ("Engine restarting", ask("start"));
    EXPECT_TRUE(e2e::eventually([&] { return ask("state --appstate") == "RUNNING\n"; }, 60000));
}

// --- download ----------------------------------------------------------------------------------

TEST_F(ConsoleTransfers, DownloadByPathByVersionAndOfADeletedFile)
{
    startClient();
    e2e::makeDirs(out(""));
    e2e::makeDirs(c->path("dl"));
    // The two writes are kept apart by a convergence, so that the service holds two versions.
    // Written back to back they could go up as one, and the version test below would have nothing
    // to choose from.
    writeFile(c->path("dl/a.txt"), "first version");
    ASSERT_TRUE(converged());
    writeFile(c->path("dl/a.txt"), "second version, longer than the first");
    ASSERT_TRUE(converged());

    // The output is an existing folder, so the file name is taken from the source: out/a.txt.
    std::string answer = ask("download " + c->path("dl/a.txt") + " --output " + out(""));
    EXPECT_EQ(0u, answer.find("Starting download of /sync/1/dl/a.txt to " + out("a.txt") + "\n"))
        << answer;
    EXPECT_TRUE(contains(answer, "Download 1/1 - " + out("a.txt") + "\n")) << answer;
    EXPECT_FALSE(contains(answer, "===> Failed")) << answer;
    EXPECT_EQ("second version, longer than the first", readFile(out("a.txt")));

    // An output that does not exist yet but ends in a separator is a folder to make.
    answer = ask("download " + c->path("dl/a.txt") + " --output " + out("made/"));
    EXPECT_FALSE(contains(answer, "===> Failed")) << answer;
    EXPECT_EQ("second version, longer than the first", readFile(out("made/a.txt")));

    // Without --overwrite an existing file keeps its place.
    const std::vector<std::string> ids = versionIds("dl/a.txt");
    // Needed before indexing: ids[0] is "first version" and ids[1] the longer second one.
    ASSERT_EQ(2u, ids.size());
    // The name a.txt is taken by the download above, so the old version goes to a(restore_1).txt,
    // with the mark placed before the extension. Both files are read to show that neither replaced
    // the other.
    answer = ask("download " + c->path("dl/a.txt") + " --output " + out("") + " --version " +
                 ids[0]);
    EXPECT_FALSE(contains(answer, "===> Failed")) << answer;
    EXPECT_EQ("first version", readFile(out("a(restore_1).txt")));
    EXPECT_EQ("second version, longer than the first", readFile(out("a.txt")));
    // With --overwrite the same version now replaces a.txt, which held the second version until
    // here.
    answer = ask("download " + c->path("dl/a.txt") + " --output " + out("a.txt") +
                 " --overwrite --version " + ids[0]);
    EXPECT_EQ("first version", readFile(out("a.txt")));
    EXPECT_TRUE(contains(ask("download " + c->path("dl/a.txt") + " --output " + out("v.txt") +
                             " --version 12345"),
                         "===> Failed: Requested version not found\n"));

    // The removal travels to the service as a deletion. Asked for without a version, the download
    // still brings the last content from before it.
    fs::remove(c->path("dl/a.txt"));
    ASSERT_TRUE(converged());
    answer = ask("download " + c->path("dl/a.txt") + " --output " + out("deleted.txt"));
    EXPECT_FALSE(contains(answer, "===> Failed")) << answer;
    EXPECT_EQ("second version, longer than the first", readFile(out("deleted.txt")));

    // A version enciphered with a personal key (another device's): the account's key cannot
    // read it, and the command says so instead of writing anything.
    side.credentialsRecord.encryptionKey = "a personal key of another device, 40 chars";
    writeFile(side.local("secret.txt"), "enciphered with a personal key");
    // The personal key is in place while the job is made and sent, and is cleared right after, so
    // that nothing else done through side uses it.
    Sync::SendJob::ptr job = side.fileJob("secret.txt", e2e::remotePath("dl/secret.txt"));
    side.send(job);
    side.credentialsRecord.encryptionKey.clear();
    // Makes sure the object did arrive. Otherwise the failure expected below could come from a
    // missing file and say nothing about the key.
    ASSERT_EQ(Sync::TransferJob::COMPLETE, job->state.load());
    answer = ask("download " + c->path("dl/secret.txt") + " --output " + out("secret.txt"));
    EXPECT_TRUE(contains(answer, "===> Failed")) << answer;
    EXPECT_FALSE(fs::exists(out("secret.txt")));
    // A key given on the command line never shows, not even in the log.
    answer = ask(R"({"cmd": ["download", ")" + c->path("dl/secret.txt") + R"(", "--output", ")" +
                 out("secret.txt") + R"(", "--key", "a key text that must stay hidden"]})");
    EXPECT_FALSE(contains(answer, "must stay hidden")) << answer;
    EXPECT_FALSE(contains(e2e::readFile(c->data + "/client.log"), "must stay hidden"));
    // An output alone is not enough: a download needs a source, either a path or a restore
    // package.
    EXPECT_TRUE(contains(ask("download --output " + out("x")), "Missing --path or --kvr\n"));
}

// Builds a chain of two versions, rebuilds the file from it twice, and compares each result with
// the content held in memory.
TEST_F(ConsoleTransfers, RehydrateRebuildsAFileFromItsChainOfPatches)
{
    startClient();
    std::string content = e2e::randomBytes(300000, 11);
    writeFile(c->path("chain.bin"), content);
    ASSERT_TRUE(converged());
    // Replaces 64 of 300000 bytes and keeps the length, a change small enough to be sent as a
    // patch.
    content.replace(1000, 64, std::string(64, 'x'));
    writeFile(c->path("chain.bin"), content);
    ASSERT_TRUE(converged());
    const std::vector<std::string> kinds = versionKinds("chain.bin");
    // The rest depends on this shape. Two baselines would make a chain of one step, with no
    // intermediate file and no "1/2".
    ASSERT_EQ((std::vector<std::string>{"baseline", "patch"}), kinds);
    e2e::makeDirs(out(""));
    const std::string answer =
        ask("download " + c->path("chain.bin") + " --output " + out("chain.bin") + " -r -k");
    EXPECT_FALSE(contains(answer, "===> Failed")) << answer;
    // Each step of the chain is a download of its own; the intermediate file stays beside.
    const std::vector<std::string> ids = versionIds("chain.bin");
    ASSERT_EQ(2u, ids.size());
    // The intermediate file carries the version id in front of its name: for an id of 12 it would
    // be 12.chain.bin. The last step writes the name that was asked for.
    EXPECT_TRUE(contains(answer, "Download 1/2 - " + out(ids[0] + ".chain.bin"))) << answer;
    EXPECT_TRUE(contains(answer, "Download 2/2 - " + out("chain.bin"))) << answer;
    EXPECT_TRUE(fs::exists(out(ids[0] + ".chain.bin")));
    EXPECT_EQ(content, readFile(out("chain.bin")));
    // The synced original is only a source here and must stay as it was.
    EXPECT_EQ(content, readFile(c->path("chain.bin")));
    // Rebuilt again over a taken name without --overwrite: the whole chain follows the free
    // name, each step reading what the step before it wrote, and the taken file stays.
    const std::string again = ask("download " + c->path("chain.bin") + " --output " +
                                  out("chain.bin") + " -r");
    EXPECT_FALSE(contains(again, "===> Failed")) << again;
    EXPECT_EQ(content, readFile(out("chain(restore_1).bin")));
    EXPECT_EQ(content, readFile(out("chain.bin")));
    // The free name is chosen once for the whole chain. Were it chosen at each step, the second
    // step would find restore_1 taken by the first and move on to restore_2.
    EXPECT_FALSE(fs::exists(out("chain(restore_2).bin")));
    // The plain download of the same file gives the same bytes.
    ask("download " + c->path("chain.bin") + " --output " + out("plain.bin"));
    EXPECT_EQ(content, readFile(out("plain.bin")));
}

// --- restore packages -------------------------------------------------------------------------

class RestorePackages : public ConsoleTransfers
{
protected:
    // EXPECT is used because ASSERT cannot leave a function that returns a value. When the port is
    // not found the test is marked failed and 0 is returned.
    int ssoHttpsPort()
    {
        const std::string ports = side.control("GET", "ports");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(ports, m, std::regex("\"sso_https\": ([0-9]+)"))) << ports;
        return m.empty() ? 0 : std::stoi(m[1]);
    }
    // A restore of the given definition, ready at the account service, and its sign-in address
    // answering a token.
    std::string prepare(int restoreId, const std::string &definition, const std::string &target)
    {
        // The definition is itself JSON but travels as a string field, so it is quoted as a whole
        // before it goes into the outer object.
        std::ostringstream fields;
        fields << R"({"status": "ready", "fields": {"restore_id": )" << restoreId
               << R"(, "machine_id": 1, "restore_name": "r", "restore_json_definition": )"
               << Ostrel::JSON::quote(definition) << "}}";
        side.control("POST", "account/restore", fields.str());
        side.control("POST", "sso/address",
                     R"({"target": ")" + target +
                         R"(", "status": 200, "body": "{\"oauth_token\": \"restore-token\"}", )"
                         R"("content_type": "application/json"})");
        return "https://127.0.0.1:" + std::to_string(ssoHttpsPort()) + target;
    }
    std::string package(const std::string &name, int restoreId, const std::string &address)
    {
        // The package is a small JSON file with the restore id as a string and the sign-in address
        // in base64. Tests pass a plain address and get back the path for --kvr.
        const std::string path = root + "/" + name + ".kvr";
        writeFile(path, "{\"rid\": \"" + std::to_string(restoreId) + "\",\n \"auth\": \"" +
                            Ostrel::base64encode(address) + "\"}\n");
        return path;
    }
    std::string restoreRecord(int restoreId)
    {
        return side.control("GET", "account/restore?restore_id=" + std::to_string(restoreId));
    }
    int addressUses()
    {
        // {"<target>": <uses>, ...}
        const std::string uses = side.control("GET", "sso/address");
        // Adds up the uses of all addresses. The pattern wants a closing quote and a colon before
        // the number, so {"/restore/auth?id=7": 1} gives 1 and the 7 inside the address is not
        // counted.
        int total = 0;
        std::regex count("\": ([0-9]+)");
        for (std::sregex_iterator it(uses.begin(), uses.end(), count), end; it != end; ++it)
            total += std::stoi((*it)[1]);
        return total;
    }
};

// The extra text goes into the files array right behind the folder entry, so it must be empty or
// begin with a comma.
std::string folderDefinition(const std::string &extra = std::string())
{
    return R"({"type": "Restore", "exclude": false, "files": [{"type": "Folder", "path": )"
           R"("/sync/1/docs", "recurse": true, "exclude": false, "as_of_time": 4000000000})" +
           extra + "]}";
}

TEST_F(RestorePackages, TheTreeIsWrittenBelowTheOutputAndReportedCompleted)
{
    startClient();
    e2e::makeDirs(c->path("docs/sub"));
    e2e::makeDirs(c->path("other"));
    writeFile(c->path("docs/a.txt"), "restored a");
    writeFile(c->path("docs/sub/b.txt"), "restored b");
    writeFile(c->path("other/c.txt"), "not in the restore");
    ASSERT_TRUE(converged());
    // Prepared only after convergence, since the restore reads what the service holds.
    const std::string address = prepare(7, folderDefinition(), "/restore/auth?id=7");
    e2e::makeDirs(out(""));
    const std::string answer =
        ask("download --kvr " + package("seven", 7, address) + " --output " + out(""));
    EXPECT_TRUE(contains(answer, "Retrieving restore information from the server\n")) << answer;
    EXPECT_FALSE(contains(answer, "===> Failed")) << answer;
    // The remote path is kept below the output folder, so /sync/1/docs/a.txt ends up as
    // out/sync/1/docs/a.txt.
    EXPECT_EQ("restored a", readFile(out("sync/1/docs/a.txt")));
    EXPECT_EQ("restored b", readFile(out("sync/1/docs/sub/b.txt")));
    EXPECT_FALSE(fs::exists(out("sync/1/other")));
    const std::string record = restoreRecord(7);
    EXPECT_TRUE(contains(record, "\"completed\"")) << record;
    // The word boundary keeps 20 or 25 from passing as 2. The two files are a.txt and sub/b.txt.
    EXPECT_TRUE(std::regex_search(record, std::regex("\"requested\": 2\\b"))) << record;
    EXPECT_TRUE(std::regex_search(record, std::regex("\"completed\": 2\\b"))) << record;
    // The sign-in address is asked exactly once for the whole restore, not once for each file.
    EXPECT_EQ(1, addressUses());
}

TEST_F(RestorePackages, HostileNamesAndForeignAddressesAreRefused)
{
    startClient();
    e2e::makeDirs(c->path("docs"));
    writeFile(c->path("docs/a.txt"), "fine");
    ASSERT_TRUE(converged());
    e2e::makeDirs(out(""));
    const std::string hostile =
        R"(, {"type": "File", "path": "/sync/1/../../../escaped.txt", "exclude": false, )"
        R"("size": 4, "stime": "Thu, 01 Jan 2026 00:00:00 GMT"})";
    const std::string address = prepare(8, folderDefinition(hostile), "/restore/auth?id=8");
    std::string answer =
        ask("download --kvr " + package("eight", 8, address) + " --output " + out(""));
    EXPECT_TRUE(contains(answer, "Skipped an entry whose name is not a valid local path\n"))
        << answer;
    // The refused entry is skipped alone, and the folder entry beside it is still restored.
    EXPECT_EQ("fine", readFile(out("sync/1/docs/a.txt")));
    // Below out/sync/1 the three steps up lead to out/sync, out and then root, so the file would
    // land here. The next check covers a name cut down to its last part inside the output folder.
    EXPECT_FALSE(fs::exists(root + "/escaped.txt"));
    EXPECT_FALSE(fs::exists(out("escaped.txt")));

    // Plain http, and an https address of a host that is not the service's: never fetched.
    const int before = addressUses();
    // Each address differs from the accepted one in a single point, the first in its scheme and
    // the second in its host, so each rule is tested alone.
    for (const std::string &foreign :
         {"http://127.0.0.1:" + std::to_string(ssoHttpsPort()) + "/restore/auth?id=8",
          "https://localhost:" + std::to_string(ssoHttpsPort()) + "/restore/auth?id=8"}) {
        // Removes the files of the restore before, or the check for an empty folder would fail on
        // them. The folder is made again because the command wants an existing one.
        fs::remove_all(out(""));
        e2e::makeDirs(out(""));
        answer = ask("download --kvr " + package("foreign", 8, foreign) + " --output " + out(""));
        EXPECT_EQ("Invalid credentials in kvr file. Generate a new kvr file and try again.\n",
                  answer);
        EXPECT_TRUE(fs::is_empty(out("")));
    }
    // The count taken before the loop has not moved: the packages were turned down before their
    // address was used.
    EXPECT_EQ(before, addressUses());
    writeFile(root + "/bad.kvr", "{not json");
    EXPECT_EQ("Invalid kvr file\n", ask("download --kvr " + root + "/bad.kvr --output " + out("")));
    // Valid JSON with a good address but no rid, so it gets past the parser and fails on the
    // missing field.
    writeFile(root + "/norid.kvr", "{\"auth\": \"" + Ostrel::base64encode(address) + "\"}");
    EXPECT_EQ("No credentials in kvr file. Generate a new kvr file and try again.\n",
              ask("download --kvr " + root + "/norid.kvr --output " + out("")));
    // The same package now gives another message, which shows that the output folder is checked
    // before the package's credentials.
    EXPECT_EQ("Existing directory expected as output location\n",
              ask("download --kvr " + root + "/norid.kvr --output " + out("missing")));
}

// --- test commands -------------------------------------------------------------------------------

TEST_F(ConsoleTransfers, SeedRescanAndKilledSockets)
{
    startClient();
    for (int i = 0; i < 6; ++i)
        writeFile(c->path("s" + std::to_string(i) + ".txt"), "s");
    ASSERT_TRUE(converged());
    // Counted first because such a request may already have been made. Only an increase shows that
    // the seed command took effect.
    const int before = requestsFor("LowerMonotonicLimit=3", {"GET"});
    EXPECT_EQ("", ask("test.seed --seed 3"));
    EXPECT_TRUE(e2e::eventually(
        [&] { return requestsFor("LowerMonotonicLimit=3", {"GET"}) > before; }, 30000))
        << recentRequests(10);

    // The argument is read as seconds since the epoch: 1 becomes one second past midnight on 1
    // January 1970.
    const std::string rescan = ask("rescanall 1");
    EXPECT_EQ("Uploading new rescan time Thu, 01 Jan 1970 00:00:01 GMT\nDone\n", rescan);
    std::map<std::string, std::string> metadata;
    // Reads the value back from the service, so the check does not rest on the command's own
    // answer.
    side.run([&] { metadata = side.storage->getMetadata({"rescan"}); });
    EXPECT_EQ("Thu, 01 Jan 1970 00:00:01 GMT", metadata["rescan"]);

    EXPECT_EQ("", ask("test.bash --killsockets"));
    // Losing its connections must not stop the engine for good. The file written next shows that
    // it really transfers again and does not merely report RUNNING.
    EXPECT_TRUE(e2e::eventually([&] { return ask("state --appstate") == "RUNNING\n"; }, 60000));
    writeFile(c->path("after-kill.txt"), "still syncs");
    EXPECT_TRUE(converged());
    EXPECT_TRUE(serviceHas("after-kill.txt"));
    EXPECT_EQ("No upgrade info available\n", ask("test.upgraderule"));
}

}  // namespace
