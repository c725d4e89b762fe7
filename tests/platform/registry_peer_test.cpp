// The store shared with other processes: a second implementation in Python (regstore.py, which
// edits the store the documented way) and copies of this program as children.
#include "platform/registry.h"
#include "platform/registry_format.h"
#include "platform_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using kivotest::queryValue;
using kivotest::runRegstore;
using kivotest::szData;
using kivotest::W;

namespace {

// Gives the four bytes of v in host order, the raw form in which REG_DWORD data is passed and
// compared here; on a little-endian machine dword(7) is 07 00 00 00. The explicit length keeps the
// zero bytes.
std::string dword(std::uint32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}
// Same as dword() for the eight bytes of REG_QWORD data.
std::string qword(std::uint64_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 8);
}

// Passes exactly data.size() bytes and adds no terminator, so string data must already be UTF-16
// with its zero, as szData() makes it.
LSTATUS setValue(HKEY k, const std::string &name, DWORD type, const std::string &data)
{
    std::u16string n = W(name);
    return RegSetValueExW(k, n.c_str(), 0, type, reinterpret_cast<const BYTE *>(data.data()),
                          static_cast<DWORD>(data.size()));
}

// Drops the status code: a failed creation shows only as a null result. The caller owns the handle
// and has to close it.
HKEY createKey(const std::string &path)
{
    HKEY k = nullptr;
    std::u16string p = W(path);
    RegCreateKeyExW(HKEY_CURRENT_USER, p.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                    nullptr);
    return k;
}

// Child: sets PREFIX0..PREFIX<COUNT-1> in KEY, one write each.
kivotest::Child writerChild("writer", [](const std::vector<std::string> &args) {
    // args are the key path, the name prefix and the count. Exit status 1 means the key could not
    // be opened and 2 that a write failed; the parent expects 0.
    HKEY k = createKey(args[0]);
    if (!k)
        return 1;
    int count = std::stoi(args[2]);
    // Value i holds the number i, so the parent can check the content behind each name as well as
    // the number of names.
    for (int i = 0; i < count; ++i)
        if (setValue(k, args[1] + std::to_string(i), REG_DWORD, dword(i)) != ERROR_SUCCESS)
            return 2;
    RegCloseKey(k);
    return 0;
});

// Child: rewrites value "big" of KEY with alternating complete patterns until killed.
kivotest::Child churnChild("churn", [](const std::vector<std::string> &args) {
    HKEY k = createKey(args[0]);
    if (!k)
        return 1;
    size_t size = std::stoul(args[1]);
    // The bound only ends a child that nobody kills; the parent normally stops it long before.
    for (unsigned i = 0; i < 100000; ++i) {
        // One letter fills the whole value: i = 0 gives all A, i = 27 gives all B. Bytes of two
        // different writes in one value would therefore show as two letters.
        std::string data(size, static_cast<char>('A' + i % 26));
        if (setValue(k, "big", REG_BINARY, data) != ERROR_SUCCESS)
            return 2;
    }
    return 0;
});

// Child: makes a key tree with values of every type, then deletes the subtree named in args[1]
// (when given).
kivotest::Child treeChild("tree", [](const std::vector<std::string> &args) {
    for (const char *path :
         {"SOFTWARE\\kivosync", "SOFTWARE\\kivosync\\config", "SOFTWARE\\kivosync\\webauth"}) {
        HKEY k = createKey(path);
        if (!k)
            return 1;
        // These results are not checked here; the parent reads a sample of the values back through
        // the other program.
        setValue(k, "sz", REG_SZ, szData(std::string("in ") + path));
        setValue(k, "dw", REG_DWORD, dword(7));
        setValue(k, "qw", REG_QWORD, qword(1ull << 40));
        // The length is given because the literal begins with a zero byte, which would otherwise
        // end the string at once.
        setValue(k, "bin", REG_BINARY, std::string("\0\x01\xff", 3));
        RegCloseKey(k);
    }
    // args[0] is not used, so callers pass "" in its place. With {""} the tree is only built; with
    // {"", path} it is built and path is then deleted, where exit status 3 reports a failed
    // delete.
    if (args.size() > 1 && !args[1].empty()) {
        std::u16string p = W(args[1]);
        return SHDeleteKeyW(HKEY_CURRENT_USER, p.c_str()) == ERROR_SUCCESS ? 0 : 3;
    }
    return 0;
});

// Runs each test against its own store_, reached from this process through the registry calls and
// from Python through py(). TearDown() runs before the members are destroyed, so the handles in
// open_ are closed while store_ still exists.
class RegistryPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip raised in SetUp() also keeps the test body from running, so the tests need no
        // check of their own.
        auto r = kivotest::runProcess({kivotest::python(), "--version"}, 30000);
        if (!r.exited || r.status != 0)
            GTEST_SKIP() << "python3 is not installed";
    }

    void TearDown() override
    {
        for (HKEY k : open_)
            RegCloseKey(k);
    }

    // Creates or opens a key and leaves closing it to TearDown(). A failure is recorded without
    // stopping the test, and a null handle is kept out of open_.
    HKEY key(const std::string &path)
    {
        HKEY k = createKey(path);
        EXPECT_NE(nullptr, k) << path;
        if (k)
            open_.push_back(k);
        return k;
    }

    // Runs one regstore.py command and returns its output. The store's root is inserted after the
    // command word, so {"get", key, name} becomes {"get", root, key, name}; args must therefore
    // hold at least the command.
    std::string py(const std::vector<std::string> &args, int expectStatus = 0)
    {
        std::vector<std::string> a = args;
        a.insert(a.begin() + 1, store_.userRoot());
        auto r = runRegstore(a);
        EXPECT_TRUE(r.exited) << "regstore.py " << args[0] << " did not finish";
        EXPECT_EQ(expectStatus, r.status) << "regstore.py " << args[0];
        return r.output;
    }

    kivotest::IsolatedStore store_;
    std::vector<HKEY> open_;
};

}  // namespace

TEST_F(RegistryPeerTest, ValuesWrittenByAnotherProgramReadBackExactly)
{
    // token is the data as given to regstore.py, want the bytes expected back. Type and length are
    // independent: "short" is a REG_DWORD of two bytes and must not be padded, "nonul" is a string
    // without its zero. "neg" writes -2, whose 64 bits are those of ~1ull.
    struct Case
    {
        const char *name;
        const char *type;
        const char *token;
        DWORD wantType;
        std::string want;
    } cases[] = {
        {"log.file", "REG_SZ", "\"/home/me/kivo.log\"", REG_SZ, szData("/home/me/kivo.log")},
        {"expand", "REG_EXPAND_SZ", "\"%HOME%\\\\x\"", REG_EXPAND_SZ, szData("%HOME%\\x")},
        {"log.stdout", "REG_DWORD", "1", REG_DWORD, dword(1)},
        {"chunk", "REG_QWORD", "131072", REG_QWORD, qword(131072)},
        {"neg", "REG_QWORD", "-2", REG_QWORD, qword(~1ull)},
        {"blob", "REG_BINARY", "hex:00ff10", REG_BINARY, std::string("\0\xff\x10", 3)},
        {"nonul", "REG_SZ", "hex:61006200", REG_SZ, std::string("a\0b\0", 4)},
        {"short", "REG_DWORD", "hex:0102", REG_DWORD, std::string("\x01\x02", 2)},
        {"unicode", "REG_SZ", "\"\\u00e9\\ud83d\\ude00\"", REG_SZ,
         szData("\xc3\xa9\xf0\x9f\x98\x80")},
        {"", "REG_SZ", "\"default\"", REG_SZ, szData("default")},
    };
    for (const Case &c : cases)
        py({"set", "SOFTWARE\\kivosync\\config", c.name, c.type, c.token});
    // The path differs in case from the one written. If lookup minded case, this would create a
    // second, empty key and the reads below would fail.
    HKEY k = key("software\\KIVOSYNC\\config");
    for (const Case &c : cases) {
        DWORD type = 0;
        EXPECT_EQ(c.want, queryValue(k, c.name, &type)) << c.name;
        EXPECT_EQ(c.wantType, type) << c.name;
    }
}

TEST_F(RegistryPeerTest, ValuesWrittenHereReadBackInAnotherProgram)
{
    HKEY k = key("SOFTWARE\\kivosync");
    ASSERT_EQ(ERROR_SUCCESS, setValue(k, "Folder", REG_SZ, szData("/home/me/Kivo Sync \xc3\xa9")));
    ASSERT_EQ(ERROR_SUCCESS, setValue(k, "Configured", REG_DWORD, dword(1)));
    ASSERT_EQ(ERROR_SUCCESS, setValue(k, "Big", REG_QWORD, qword(~0ull)));
    ASSERT_EQ(ERROR_SUCCESS, setValue(k, "Password", REG_BINARY, std::string("\x4b\x00\x0a", 3)));
    // The quote and the backslash in the name and the line break in the data need escaping in a
    // file that holds one value per line; unescaped, they would split or end the entry.
    ASSERT_EQ(ERROR_SUCCESS, setValue(k, "quote\"and\\slash", REG_SZ, szData("x\ny")));
    EXPECT_EQ("REG_SZ \"/home/me/Kivo Sync \\u00e9\"\n",
              py({"get", "software\\kivosync", "folder"}));
    EXPECT_EQ("REG_DWORD 1\n", py({"get", "SOFTWARE\\kivosync", "Configured"}));
    EXPECT_EQ("REG_QWORD 18446744073709551615\n", py({"get", "SOFTWARE\\kivosync", "Big"}));
    EXPECT_EQ("REG_BINARY hex:4b000a\n", py({"get", "SOFTWARE\\kivosync", "Password"}));
    EXPECT_EQ("REG_SZ \"x\\ny\"\n", py({"get", "SOFTWARE\\kivosync", "quote\"and\\slash"}));
    // Status 2 is how regstore.py answers for a value or key that is not there.
    py({"get", "SOFTWARE\\kivosync", "missing"}, 2);
    // The other program's rewrite of the whole file keeps every value as it was.
    py({"set", "SOFTWARE\\kivosync", "Extra", "REG_DWORD", "5"});
    EXPECT_EQ(dword(1), queryValue(k, "Configured"));
    EXPECT_EQ(qword(~0ull), queryValue(k, "Big"));
    EXPECT_EQ(std::string("\x4b\x00\x0a", 3), queryValue(k, "Password"));
    EXPECT_EQ(szData("x\ny"), queryValue(k, "quote\"and\\slash"));
    EXPECT_EQ(dword(5), queryValue(k, "Extra"));
    // Deleting there deletes here.
    py({"delete", "SOFTWARE\\kivosync", "password"});
    // queryValue() returns a failure as text; 2 is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ("<error 2>", queryValue(k, "Password"));
}

TEST_F(RegistryPeerTest, KeyTreesCrossProcesses)
{
    auto r = kivotest::runChild("tree", {""}, 60000);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ("config\nwebauth\n", py({"subkeys", "SOFTWARE\\kivosync"}));
    EXPECT_EQ("REG_SZ \"in SOFTWARE\\\\kivosync\\\\webauth\"\n",
              py({"get", "SOFTWARE\\kivosync\\webauth", "sz"}));
    EXPECT_EQ("REG_QWORD 1099511627776\n", py({"get", "SOFTWARE\\kivosync\\config", "qw"}));
    EXPECT_EQ("REG_BINARY hex:0001ff\n", py({"get", "SOFTWARE\\kivosync", "bin"}));

    py({"mkkey", "SOFTWARE\\kivosync\\config\\Deep\\Deeper"});
    HKEY cfg = key("SOFTWARE\\kivosync\\config");
    char16_t name[32];
    // On the way in cch is the room in name including the zero, on the way out the length without
    // it, which is why the string below is built from name and cch.
    DWORD cch = 32;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(cfg, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(u"Deep", std::u16string(name, cch));
    HKEY deeper = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(cfg, u"deep\\deeper", 0, KEY_READ, &deeper));
    RegCloseKey(deeper);

    // A whole subtree deleted by another process is gone for this one.
    r = kivotest::runChild("tree", {"", "SOFTWARE\\kivosync"}, 60000);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(0, r.status);
    // cfg was opened before the child deleted the tree. The handle itself is still valid, so the
    // error has to say that its key is gone.
    EXPECT_EQ(ERROR_KEY_DELETED, setValue(cfg, "x", REG_DWORD, dword(1)));
    py({"subkeys", "SOFTWARE\\kivosync"}, 2);
    // Only the named subtree went: SOFTWARE still exists, hence status 0 and an empty list.
    EXPECT_EQ("", py({"subkeys", "SOFTWARE"}));
}

TEST_F(RegistryPeerTest, ConcurrentWritersInSeveralProcessesLoseNoValue)
{
    const int kEach = 60;
    // The key exists before the three writers start, so they compete over values alone and not
    // over creating the key.
    key("SOFTWARE\\kivosync\\config");
    int a =
        kivotest::startChild("writer", {"SOFTWARE\\kivosync\\config", "a", std::to_string(kEach)});
    int b =
        kivotest::startChild("writer", {"SOFTWARE\\kivosync\\config", "b", std::to_string(kEach)});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Runs in the foreground while both children are writing, which makes the Python program the
    // third writer of the same file.
    std::string out = py({"setmany", "SOFTWARE\\kivosync\\config", "p", std::to_string(kEach)});
    // Both children are collected before anything is asserted, so a failure of one does not leave
    // the other running.
    auto ra = kivotest::waitProcess(a, 120000);
    auto rb = kivotest::waitProcess(b, 120000);
    ASSERT_TRUE(ra.exited && rb.exited);
    EXPECT_EQ(0, ra.status);
    EXPECT_EQ(0, rb.status);
    HKEY k = key("SOFTWARE\\kivosync\\config");
    DWORD values = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr));
    // Three writers with 60 names each give 180. A writer that saved from an outdated copy of the
    // values would drop another's entry and lower the count.
    EXPECT_EQ(static_cast<DWORD>(3 * kEach), values);
    for (const char *prefix : {"a", "b", "p"})
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(dword(i), queryValue(k, prefix + std::to_string(i))) << prefix << i;
}

TEST_F(RegistryPeerTest, AWriterKilledMidwayLeavesACompleteValue)
{
    HKEY k = key("crash");
    // The same size as the churn child writes, so any other length read back means an incomplete
    // value.
    const size_t kSize = 256 * 1024;
    ASSERT_EQ(ERROR_SUCCESS, setValue(k, "big", REG_BINARY, std::string(kSize, 'A')));
    ASSERT_EQ(ERROR_SUCCESS, setValue(k, "other", REG_DWORD, dword(42)));
    // The fixed seed gives the same series of delays in each run. Each delay is 20 to 139 ms, so
    // the kill lands at varying points of a write.
    std::mt19937 rng(12345);
    for (int round = 0; round < 12; ++round) {
        int pid = kivotest::startChild("churn", {"crash", std::to_string(kSize)});
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 120));
        kill(pid, SIGKILL);
        // The child has to be gone before the read, or it could still be writing.
        kivotest::waitProcess(pid, 30000);
        DWORD type = 0;
        std::string v = queryValue(k, "big", &type);
        // An error text such as "<error 2>" also fails on its length. The check must stop the
        // test, because v[0] below needs a value that is not empty.
        ASSERT_EQ(kSize, v.size()) << "round " << round << ": " << v.substr(0, 20);
        EXPECT_EQ(REG_BINARY, type);
        // Which letter is found depends on when the kill came; only a mixture is wrong.
        EXPECT_EQ(std::string::npos, v.find_first_not_of(v[0])) << "torn value in round " << round;
        // "other" belongs to the same key as "big", so each rewrite by the child has to carry it
        // along unchanged.
        EXPECT_EQ(dword(42), queryValue(k, "other"));
    }
    // The next writer clears what the killed ones left behind.
    ASSERT_EQ(ERROR_SUCCESS, setValue(k, "other", REG_DWORD, dword(43)));
    std::string listing = py({"dump", "crash"});
    EXPECT_NE(std::string::npos, listing.find("\"other\" REG_DWORD 43"));
    int temps = 0;
    // Temporary files are not visible through the registry calls, so the key's folder is listed
    // directly.
    DIR *d = opendir((store_.userRoot() + "/crash").c_str());
    ASSERT_NE(nullptr, d);
    while (struct dirent *e = readdir(d))
        temps += std::string(e->d_name).find(".values.tmp-") == 0;
    closedir(d);
    EXPECT_EQ(0, temps);
}

TEST_F(RegistryPeerTest, ChangesByAnotherProgramReachAnArmedWatchEveryTime)
{
    HKEY k = key("SOFTWARE\\kivosync\\config");
    // Each round writes a different number, so a read that returns the previous round's value
    // fails.
    for (int i = 1; i <= 25; ++i) {
        std::mutex m;
        std::condition_variable cv;
        auto fired = std::make_shared<bool>(false);
        auto mp = &m;
        auto cvp = &cv;
        // Armed before the change; re-armed (next round) before the value is read.
        ASSERT_EQ(ERROR_SUCCESS,
                  RegArmChangeNotification(k, false, REG_NOTIFY_CHANGE_LAST_SET, [=] {
                      std::lock_guard<std::mutex> lock(*mp);
                      *fired = true;
                      cvp->notify_all();
                  }));
        // py() returns after the script has ended, so the callback may run before the wait below
        // begins. The flag remembers that, and the wait then returns at once.
        py({"set", "SOFTWARE\\kivosync\\config", "transferstream.chunksize", "REG_QWORD",
            std::to_string(i)});
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return *fired; }))
            << "change " << i << " was not reported";
        lock.unlock();
        EXPECT_EQ(qword(i), queryValue(k, "transferstream.chunksize"));
    }
}

TEST_F(RegistryPeerTest, ABurstOfChangesEndsWithTheLastValueSeen)
{
    HKEY k = key("SOFTWARE\\kivosync\\config");
    const int kBurst = 200;
    // Each armed callback holds a reference to this state, so it outlives the test body if a watch
    // is still armed at the end, as the last one is.
    struct Shared
    {
        std::mutex m;
        std::condition_variable cv;
        // A count instead of a flag lets several signals be answered by one reload: if it goes
        // from 3 to 5 during a read, the next wait returns at once and seen becomes 5.
        int signals = 0;
    };
    auto s = std::make_shared<Shared>();
    auto armIt = [&] {
        return RegArmChangeNotification(k, false, REG_NOTIFY_CHANGE_LAST_SET, [s] {
            std::lock_guard<std::mutex> lock(s->m);
            ++s->signals;
            s->cv.notify_all();
        });
    };
    // Armed before the burst starts, so that its first change cannot pass unnoticed.
    ASSERT_EQ(ERROR_SUCCESS, armIt());
    // Built by hand because py() waits for the script to end, while here the reader has to work
    // during the burst. The root again follows the command word.
    std::vector<std::string> argv = {kivotest::python(),    kivotest::regstorePy(),       "burst",
                                     store_.userRoot(),     "SOFTWARE\\kivosync\\config", "counter",
                                     std::to_string(kBurst)};
    int pid = kivotest::startProcess(argv);
    ASSERT_GT(pid, 0);
    std::string last;
    int seen = 0, reloads = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (last != szData(std::to_string(kBurst)) && std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock<std::mutex> lock(s->m);
            // After 10 seconds without a new signal the loop gives up, and the comparison of last
            // after the loop reports the lost change.
            if (!s->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s->signals > seen; }))
                break;
            seen = s->signals;
        }
        // The reader's loop: arm again first, then read.
        ASSERT_EQ(ERROR_SUCCESS, armIt());
        last = queryValue(k, "counter");
        ++reloads;
    }
    auto r = kivotest::waitProcess(pid, 120000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(szData(std::to_string(kBurst)), last) << "after " << reloads << " reloads";
    // Signals may merge, so the number of reloads is not fixed; one is enough if it sees the final
    // value.
    EXPECT_GE(reloads, 1);
}
