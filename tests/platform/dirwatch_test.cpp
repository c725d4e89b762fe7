// Directory-change handles on real folders and real inotify, read through a completion port.
#include "platform/dirwatch.h"

#include "platform/platform_test_util.h"
#include "platform/io_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;
using kivotest::W;
using testio::Handle;

namespace {

struct Change
{
    DWORD action;
    std::string name;
    bool operator==(const Change &o) const { return action == o.action && name == o.name; }
};

std::ostream &operator<<(std::ostream &os, const Change &c)
{
    return os << c.action << ":" << c.name;
}

void writeFile(const std::string &path, const std::string &data = "x")
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

void mkdirOrFail(const std::string &path)
{
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0755)) << path;
}

std::vector<Change> parse(const char *buffer, DWORD bytes)
{
    std::vector<Change> out;
    DWORD offset = 0;
    while (bytes >= 12 && offset + 12 <= bytes) {
        FILE_NOTIFY_INFORMATION info;
        std::memcpy(&info, buffer + offset, 12);
        std::u16string name(info.FileNameLength / 2, u'\0');
        std::memcpy(&name[0], buffer + offset + 12, info.FileNameLength);
        out.push_back(Change{info.Action, kivotest::narrow(name)});
        if (info.NextEntryOffset == 0)
            break;
        offset += info.NextEntryOffset;
    }
    return out;
}

Handle openDirectory(const std::string &path, DWORD *error = nullptr)
{
    HANDLE h = CreateFileW(W(path).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (error)
        *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// One watched directory on its own completion port, read the way the watcher reads it: one
// overlapped read outstanding at a time.
class Watch
{
public:
    explicit Watch(const std::string &path, DWORD bufferSize = 65536, BOOL subtree = 1)
        : m_buffer(bufferSize / 4 + 1), m_size(bufferSize), m_subtree(subtree)
    {
        m_dir = openDirectory(path);
        EXPECT_TRUE(m_dir.get() != nullptr);
        m_port = testio::newPort();
        EXPECT_EQ(m_port.get(), CreateIoCompletionPort(m_dir, m_port, 7, 0));
    }

    HANDLE handle() const { return m_dir; }
    HANDLE port() const { return m_port; }

    // Issues a read unless one is outstanding. Returns the error of a call that failed at once
    // (the read is then not outstanding), else 0.
    DWORD issue()
    {
        if (m_outstanding)
            return 0;
        m_overlapped = testio::newOverlapped();
        DWORD bytes = 0;
        BOOL ok = ReadDirectoryChangesW(m_dir, m_buffer.data(), m_size, m_subtree, kFilter, &bytes,
                                        &m_overlapped, nullptr);
        DWORD error = ok ? 0 : GetLastError();
        if (ok || error == ERROR_IO_PENDING) {
            m_outstanding = true;
            return 0;
        }
        return error;
    }

    // Reads until `done` holds for what was read, or the time is up. Completion errors and
    // errors of failed calls go into errors().
    std::vector<Change> readUntil(const std::function<bool(const std::vector<Change> &)> &done,
                                  int timeoutMs = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(m_changes) && std::chrono::steady_clock::now() < deadline) {
            DWORD error = issue();
            if (error) {
                m_errors.push_back(error);
                if (error != ERROR_NOTIFY_ENUM_DIR)
                    break;
                continue;
            }
            testio::Packet p = testio::dequeue(m_port, 50);
            if (!p.overlapped)
                continue;
            EXPECT_EQ(&m_overlapped, p.overlapped);
            EXPECT_EQ(7u, p.key);
            m_outstanding = false;
            if (p.status != 0) {
                m_errors.push_back(p.status);
                if (p.status != ERROR_NOTIFY_ENUM_DIR)
                    break;
                continue;
            }
            std::vector<Change> got =
                parse(reinterpret_cast<const char *>(m_buffer.data()), p.bytes);
            m_changes.insert(m_changes.end(), got.begin(), got.end());
        }
        return m_changes;
    }

    bool has(const Change &c) const
    {
        return std::find(m_changes.begin(), m_changes.end(), c) != m_changes.end();
    }
    bool mentions(const std::string &name) const
    {
        for (const Change &c : m_changes)
            if (c.name == name)
                return true;
        return false;
    }
    // Reads until `c` has come.
    bool await(const Change &c, int timeoutMs = 10000)
    {
        readUntil([&](const std::vector<Change> &) { return has(c); }, timeoutMs);
        return has(c);
    }
    std::vector<DWORD> &errors() { return m_errors; }
    std::vector<Change> &changes() { return m_changes; }
    OVERLAPPED *overlapped() { return &m_overlapped; }
    bool outstanding() const { return m_outstanding; }
    void forget() { m_outstanding = false; }

private:
    Handle m_dir, m_port;
    std::vector<std::uint32_t> m_buffer;
    DWORD m_size;
    BOOL m_subtree;
    OVERLAPPED m_overlapped{};
    bool m_outstanding = false;
    std::vector<Change> m_changes;
    std::vector<DWORD> m_errors;
};

class DirWatchTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        testhooks::limitDirectoryWatches(0);
        testhooks::setDirectoryRewatchInterval(0);
        testhooks::limitDirectoryChangeBacklog(0);
    }
    std::string path(const std::string &relative) const { return m_dir.path() + "/" + relative; }
    testio::TempDir m_dir;
    testio::TempDir m_outside;
};

}  // namespace

TEST_F(DirWatchTest, OpeningChecksThePath)
{
    DWORD error = 0;
    EXPECT_EQ(nullptr, openDirectory(path("missing"), &error).get());
    EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
    // Without backup semantics a directory is no file to open.
    HANDLE h = CreateFileW(W(m_dir.path()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());

    Handle dir = openDirectory(m_dir.path());
    ASSERT_NE(nullptr, dir.get());
    alignas(4) char buffer[256];
    DWORD bytes;
    OVERLAPPED o = testio::newOverlapped();
    EXPECT_FALSE(ReadDirectoryChangesW(dir, buffer + 1, 128, 1, kFilter, &bytes, &o, nullptr));
    EXPECT_EQ(ERROR_NOACCESS, GetLastError());
    EXPECT_FALSE(ReadDirectoryChangesW(dir, buffer, 256, 1, 0, &bytes, &o, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(ReadDirectoryChangesW(dir, buffer, 256, 1, kFilter, &bytes, &o, buffer));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // A pipe is no directory handle, and a directory handle is nothing to read bytes from.
    auto pipes = testio::pipePair();
    EXPECT_FALSE(
        ReadDirectoryChangesW(pipes.first, buffer, 256, 1, kFilter, &bytes, &o, nullptr));
    EXPECT_EQ(ERROR_INVALID_FUNCTION, GetLastError());
    EXPECT_FALSE(ReadFile(dir, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(ERROR_INVALID_FUNCTION, GetLastError());
}

TEST_F(DirWatchTest, CreationsModificationsAndRemovals)
{
    Watch w(m_dir.path());
    ASSERT_EQ(0u, w.issue());
    writeFile(path("a.txt"), "one");
    mkdirOrFail(path("d"));
    writeFile(path("d/b.txt"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "d/b.txt"}));
    std::ofstream(path("a.txt"), std::ios::app) << "more";
    ASSERT_TRUE(w.await({FILE_ACTION_MODIFIED, "a.txt"}));
    ASSERT_EQ(0, ::unlink(path("d/b.txt").c_str()));
    ASSERT_EQ(0, ::rmdir(path("d").c_str()));
    ASSERT_TRUE(w.await({FILE_ACTION_REMOVED, "d"}));
    std::vector<Change> &c = w.changes();
    auto at = [&](const Change &x) { return std::find(c.begin(), c.end(), x) - c.begin(); };
    EXPECT_LT(at({FILE_ACTION_ADDED, "a.txt"}), at({FILE_ACTION_ADDED, "d"}));
    EXPECT_LT(at({FILE_ACTION_ADDED, "d"}), at({FILE_ACTION_ADDED, "d/b.txt"}));
    EXPECT_LT(at({FILE_ACTION_REMOVED, "d/b.txt"}), at({FILE_ACTION_REMOVED, "d"}));
    EXPECT_TRUE(w.errors().empty());
}

TEST_F(DirWatchTest, ChangesBetweenReadsWaitForTheNextRead)
{
    Watch w(m_dir.path());
    ASSERT_EQ(0u, w.issue());
    writeFile(path("first"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "first"}));
    // No read outstanding now: the changes are kept for the next one.
    writeFile(path("second"));
    writeFile(path("third"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "third"}));
    EXPECT_TRUE(w.has({FILE_ACTION_ADDED, "second"}));
}

TEST_F(DirWatchTest, ANewDirectoryIsReadForWhatWasMadeBeforeItsWatch)
{
    Watch w(m_dir.path());
    // The first read starts the watch; the directory and its contents are made while no read
    // runs, so the layer sees the new directory only after all of them exist.
    // Nothing polls the port while they are made, so the parked read is not tried before.
    ASSERT_EQ(0u, w.issue());
    mkdirOrFail(path("new"));
    writeFile(path("new/x"));
    mkdirOrFail(path("new/sub"));
    writeFile(path("new/sub/y"));
    w.readUntil([&](const std::vector<Change> &) {
        return w.has({FILE_ACTION_ADDED, "new/sub/y"}) && w.has({FILE_ACTION_ADDED, "new/x"});
    });
    EXPECT_TRUE(w.has({FILE_ACTION_ADDED, "new"}));
    EXPECT_TRUE(w.has({FILE_ACTION_ADDED, "new/sub"}));
    EXPECT_TRUE(w.has({FILE_ACTION_ADDED, "new/x"}));
    EXPECT_TRUE(w.has({FILE_ACTION_ADDED, "new/sub/y"}));
    // And the directories found that way are watched from then on.
    writeFile(path("new/sub/later"));
    EXPECT_TRUE(w.await({FILE_ACTION_ADDED, "new/sub/later"}));
}

TEST_F(DirWatchTest, RenamesArePairedByCookie)
{
    mkdirOrFail(path("d"));
    mkdirOrFail(path("e"));
    writeFile(path("d/a"));
    writeFile(path("d/moved"));
    Watch w(m_dir.path());
    ASSERT_EQ(0u, w.issue());
    ASSERT_EQ(0, ::rename(path("d/a").c_str(), path("d/b").c_str()));
    ASSERT_EQ(0, ::rename(path("d/moved").c_str(), path("e/moved").c_str()));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "e/moved"}));
    std::vector<Change> expected = {{FILE_ACTION_RENAMED_OLD_NAME, "d/a"},
                                    {FILE_ACTION_RENAMED_NEW_NAME, "d/b"},
                                    {FILE_ACTION_REMOVED, "d/moved"},
                                    {FILE_ACTION_ADDED, "e/moved"}};
    EXPECT_EQ(expected, w.changes());
}

TEST_F(DirWatchTest, ADirectoryMovedInsideTheTreeKeepsItsWatchesUnderItsNewName)
{
    mkdirOrFail(path("a"));
    mkdirOrFail(path("a/b"));
    mkdirOrFail(path("a/b/c"));
    mkdirOrFail(path("x"));
    Watch w(m_dir.path());
    ASSERT_EQ(0u, w.issue());
    ASSERT_EQ(0, ::rename(path("a").c_str(), path("x/a2").c_str()));
    writeFile(path("x/a2/b/c/new"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "x/a2/b/c/new"}));
    EXPECT_TRUE(w.has({FILE_ACTION_REMOVED, "a"}));
    EXPECT_TRUE(w.has({FILE_ACTION_ADDED, "x/a2"}));
    // Renamed in place, twice over: the names below follow each time.
    ASSERT_EQ(0, ::rename(path("x/a2/b").c_str(), path("x/a2/b2").c_str()));
    writeFile(path("x/a2/b2/c/again"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "x/a2/b2/c/again"}));
    EXPECT_TRUE(w.has({FILE_ACTION_RENAMED_OLD_NAME, "x/a2/b"}));
    EXPECT_TRUE(w.has({FILE_ACTION_RENAMED_NEW_NAME, "x/a2/b2"}));
    DIRECTORY_WATCH_STATUS status{};
    ASSERT_TRUE(GetDirectoryWatchStatus(w.handle(), &status));
    EXPECT_EQ(5u, status.WatchedDirectories);  // the root, x, a2, b2, c
}

// A directory made while a rename above it (or of it) is still unread: its creation is read
// after the rename, under a name that no longer exists. It is watched under its new name all the
// same, and what it held is reported.
TEST_F(DirWatchTest, DirectoriesMadeJustBeforeARenameAreWatchedUnderTheirNewNames)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> before;  // directories made before the watch
        std::vector<std::string> made;    // made before the read: directories, or files ("=")
        std::string from, to;             // then renamed, still before the read
        std::vector<std::string> added;   // reported as added under the new names
        std::vector<std::string> later;   // files made after, each must be reported
    };
    const std::vector<Case> cases = {
        {"parent renamed", {"docs"}, {"docs/docs", "docs/docs/deep"}, "docs", "work",
         {"work/docs", "work/docs/deep"}, {"work/docs/list.txt", "work/docs/deep/f"}},
        {"parent moved elsewhere", {"a", "x"}, {"a/b", "a/b/=f"}, "a", "x/a",
         {"x/a/b", "x/a/b/f"}, {"x/a/b/g"}},
        {"itself renamed", {}, {"n", "n/=x", "n/sub"}, "n", "m", {"m/x", "m/sub"},
         {"m/y", "m/sub/z"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testio::TempDir root;
        auto at = [&](const std::string &relative) { return root.path() + "/" + relative; };
        for (const std::string &d : c.before)
            mkdirOrFail(at(d));
        Watch w(root.path());
        ASSERT_EQ(0u, w.issue());
        for (const std::string &m : c.made) {
            const std::string::size_type file = m.find('=');
            if (file == std::string::npos)
                mkdirOrFail(at(m));
            else
                writeFile(at(m.substr(0, file) + m.substr(file + 1)));
        }
        ASSERT_EQ(0, ::rename(at(c.from).c_str(), at(c.to).c_str()));
        w.readUntil([&](const std::vector<Change> &) {
            for (const std::string &a : c.added)
                if (!w.has({FILE_ACTION_ADDED, a}))
                    return false;
            return true;
        });
        // After the move itself, so that they read under names that exist.
        const std::vector<Change> &seen = w.changes();
        auto firstAt = [&](const std::string &name, bool moveOnly) {
            for (size_t i = 0; i < seen.size(); ++i)
                if (seen[i].name == name &&
                    (!moveOnly || seen[i].action != FILE_ACTION_RENAMED_OLD_NAME))
                    return i;
            return seen.size();
        };
        const size_t moveAt = firstAt(c.to, true);
        ASSERT_LT(moveAt, seen.size()) << "the move to " << c.to;
        for (const std::string &a : c.added) {
            EXPECT_TRUE(w.has({FILE_ACTION_ADDED, a})) << a;
            EXPECT_GT(firstAt(a, false), moveAt) << a;
        }
        for (const std::string &l : c.later) {
            writeFile(at(l));
            EXPECT_TRUE(w.await({FILE_ACTION_ADDED, l}, 5000)) << l;
        }
    }
}

// As above, and a directory of the same name made again at the old place before the read: the
// first creation's watch lands on that one. Each directory ends up watched under its own name.
TEST_F(DirWatchTest, ADirectoryMadeAgainUnderTheOldNameKeepsItsOwnWatch)
{
    mkdirOrFail(path("a"));
    Watch w(m_dir.path());
    ASSERT_EQ(0u, w.issue());
    mkdirOrFail(path("a/b"));
    ASSERT_EQ(0, ::rename(path("a").c_str(), path("c").c_str()));
    mkdirOrFail(path("a"));
    mkdirOrFail(path("a/b"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "a/b"}));
    for (const std::string file : {"c/b/moved-one", "a/b/new-one"}) {
        writeFile(path(file));
        EXPECT_TRUE(w.await({FILE_ACTION_ADDED, file}, 5000)) << file;
    }
    EXPECT_FALSE(w.mentions("c/b/new-one"));
    DIRECTORY_WATCH_STATUS status{};
    ASSERT_TRUE(GetDirectoryWatchStatus(w.handle(), &status));
    EXPECT_EQ(5u, status.WatchedDirectories);  // the root, a, a/b, c, c/b
}

TEST_F(DirWatchTest, MovesOutOfAndIntoTheTree)
{
    mkdirOrFail(path("leaving"));
    mkdirOrFail(path("leaving/sub"));
    mkdirOrFail(m_outside.path() + "/coming");
    mkdirOrFail(m_outside.path() + "/coming/deep");
    writeFile(m_outside.path() + "/coming/deep/old");
    Watch w(m_dir.path());
    ASSERT_EQ(0u, w.issue());
    ASSERT_EQ(0, ::rename(path("leaving").c_str(), (m_outside.path() + "/leaving").c_str()));
    ASSERT_TRUE(w.await({FILE_ACTION_REMOVED, "leaving"}));
    ASSERT_EQ(0, ::rename((m_outside.path() + "/coming").c_str(), path("coming").c_str()));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "coming"}));
    // What moved in is watched all the way down; what moved out is not watched any more.
    writeFile(m_outside.path() + "/leaving/sub/gone");
    writeFile(path("coming/deep/new"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "coming/deep/new"}));
    for (const Change &c : w.changes())
        EXPECT_EQ(std::string::npos, c.name.find("gone")) << c;
    // A move in reports the directory, not what it held before.
    EXPECT_FALSE(w.mentions("coming/deep/old"));
    DIRECTORY_WATCH_STATUS status{};
    ASSERT_TRUE(GetDirectoryWatchStatus(w.handle(), &status));
    EXPECT_EQ(3u, status.WatchedDirectories);  // the root, coming, deep
}

TEST_F(DirWatchTest, RecordsThatDoNotFitWaitForTheNextRead)
{
    Watch w(m_dir.path(), 64);
    ASSERT_EQ(0u, w.issue());
    for (int i = 0; i < 6; ++i)
        writeFile(path("f" + std::to_string(i)));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "f5"}));
    std::vector<Change> adds;
    for (const Change &c : w.changes())
        if (c.action == FILE_ACTION_ADDED)
            adds.push_back(c);
    ASSERT_EQ(6u, adds.size());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ("f" + std::to_string(i), adds[i].name);
    EXPECT_TRUE(w.errors().empty());
}

TEST_F(DirWatchTest, ARecordLargerThanTheBufferIsReportedAsLostChanges)
{
    Watch w(m_dir.path(), 16);
    ASSERT_EQ(0u, w.issue());
    writeFile(path("a-name-longer-than-the-buffer"));
    w.readUntil([&](const std::vector<Change> &) { return !w.errors().empty(); });
    ASSERT_EQ(1u, w.errors().size());
    EXPECT_EQ(ERROR_NOTIFY_ENUM_DIR, w.errors()[0]);
    EXPECT_TRUE(w.changes().empty());
}

TEST_F(DirWatchTest, QueueOverflowIsReportedAsLostChangesAndTheTreeIsWatchedAnew)
{
    // A burst while no read runs overflows the kernel's queue: at least 10,000 creations, two
    // changes each, beyond the queue's limit on this machine.
    unsigned queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    unsigned files = std::max(10000u, queued / 2 + 100);
    if (files > 100000) {
        // A machine with a huge queue: the layer's own limit stands in for the kernel's.
        testhooks::limitDirectoryChangeBacklog(5000);
        files = 10000;
    }
    Watch w(m_dir.path());
    ASSERT_EQ(0u, w.issue());
    mkdirOrFail(path("burst"));
    // The port is not polled until the burst is over.
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "burst"}));
    mkdirOrFail(path("made-during"));
    for (unsigned i = 0; i < files; ++i) {
        int fd = ::open(path("burst/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(1, ::write(fd, "x", 1));
        ::close(fd);
    }
    std::size_t before = w.changes().size();
    w.readUntil([&](const std::vector<Change> &) { return !w.errors().empty(); });
    ASSERT_FALSE(w.errors().empty());
    EXPECT_EQ(ERROR_NOTIFY_ENUM_DIR, w.errors().front());
    // The overflow loses everything queued before it, as an overflowing buffer does: no part of
    // the burst (nor the directory made before it) is handed out ahead of the report, however
    // many reads the queued changes would have filled.
    EXPECT_EQ(before, w.changes().size())
        << "handed out ahead of the overflow, first: "
        << (w.changes().size() > before ? w.changes()[before] : Change{0, ""});
    // The directory made while changes were lost is watched all the same.
    writeFile(path("made-during/after"));
    EXPECT_TRUE(w.await({FILE_ACTION_ADDED, "made-during/after"}));
    EXPECT_EQ(1u, w.errors().size());
}

TEST_F(DirWatchTest, RootDeletedIsReportedAsMissingNeverAsRemovals)
{
    mkdirOrFail(path("root"));
    mkdirOrFail(path("root/sub"));
    writeFile(path("root/sub/file"));
    writeFile(path("root/top"));
    Watch w(path("root"));
    ASSERT_EQ(0u, w.issue());
    writeFile(path("root/seen"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "seen"}));
    // Everything goes while no read runs: none of it comes out as a removal.
    ASSERT_EQ(0, ::unlink(path("root/sub/file").c_str()));
    ASSERT_EQ(0, ::rmdir(path("root/sub").c_str()));
    ASSERT_EQ(0, ::unlink(path("root/top").c_str()));
    ASSERT_EQ(0, ::unlink(path("root/seen").c_str()));
    ASSERT_EQ(0, ::rmdir(path("root").c_str()));
    w.readUntil([&](const std::vector<Change> &) { return !w.errors().empty(); });
    ASSERT_EQ(1u, w.errors().size());
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, w.errors()[0]);
    for (const Change &c : w.changes())
        EXPECT_NE(FILE_ACTION_REMOVED, c.action) << c;
    // And it stays so for every later read.
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, w.issue());
}

TEST_F(DirWatchTest, RootMovedAwayEndsAParkedRead)
{
    mkdirOrFail(path("root"));
    writeFile(path("root/file"));
    Watch w(path("root"));
    ASSERT_EQ(0u, w.issue());
    ASSERT_EQ(0, ::rename(path("root").c_str(), (m_outside.path() + "/root").c_str()));
    w.readUntil([&](const std::vector<Change> &) { return !w.errors().empty(); });
    ASSERT_EQ(1u, w.errors().size());
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, w.errors()[0]);
    EXPECT_TRUE(w.changes().empty());
}

TEST_F(DirWatchTest, RootUnmountedIsReportedAsNotReady)
{
    // The mount is made in a mount namespace of a thread of its own, so nothing outside this
    // test sees it; that needs the right to mount.
    DWORD error = 0;
    std::vector<Change> changes;
    std::string skip;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skip = std::string("no mount namespace here: ") + std::strerror(errno);
            return;
        }
        std::string mnt = path("mnt");
        ::mkdir(mnt.c_str(), 0755);
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
            skip = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        writeFile(mnt + "/inside");
        {
            Watch w(mnt);
            EXPECT_EQ(0u, w.issue());
            EXPECT_EQ(0, ::umount2(mnt.c_str(), 0)) << std::strerror(errno);
            w.readUntil([&](const std::vector<Change> &) { return !w.errors().empty(); });
            error = w.errors().empty() ? 0 : w.errors()[0];
            changes = w.changes();
        }
        ::umount2(mnt.c_str(), MNT_DETACH);
    });
    t.join();
    if (!skip.empty())
        GTEST_SKIP() << skip;
    EXPECT_EQ(ERROR_NOT_READY, error);
    EXPECT_TRUE(changes.empty());
}

TEST_F(DirWatchTest, OutOfWatchesIsReportedAndRetriedOnATimer)
{
    for (const char *d : {"a", "a/b", "a/b/c", "a/b/c/d"})
        mkdirOrFail(path(d));
    testhooks::limitDirectoryWatches(2);
    testhooks::setDirectoryRewatchInterval(100);
    Watch w(m_dir.path());
    // The first read already tells that changes cannot all be seen.
    w.readUntil([&](const std::vector<Change> &) { return !w.errors().empty(); });
    ASSERT_FALSE(w.errors().empty());
    EXPECT_EQ(ERROR_NOTIFY_ENUM_DIR, w.errors()[0]);
    DIRECTORY_WATCH_STATUS status{};
    ASSERT_TRUE(GetDirectoryWatchStatus(w.handle(), &status));
    EXPECT_EQ(2u, status.WatchedDirectories);
    EXPECT_GE(status.UnwatchedDirectories, 1u);
    EXPECT_EQ(ERROR_DISK_FULL, status.LastWatchError);
    // And again on the timer while watches are short.
    w.readUntil([&](const std::vector<Change> &) { return w.errors().size() >= 3; });
    EXPECT_GE(w.errors().size(), 3u);
    // Once watches are to be had, the next try lays them and the deep directory is watched.
    testhooks::limitDirectoryWatches(0);
    ASSERT_TRUE(kivotest::waitFor(
        [&] {
            w.readUntil([](const std::vector<Change> &) { return false; }, 20);
            return GetDirectoryWatchStatus(w.handle(), &status) &&
                   status.UnwatchedDirectories == 0;
        },
        10000));
    EXPECT_EQ(5u, status.WatchedDirectories);
    writeFile(path("a/b/c/d/now"));
    EXPECT_TRUE(w.await({FILE_ACTION_ADDED, "a/b/c/d/now"}));
}

TEST_F(DirWatchTest, CancelEndsAParkedReadExactlyOnce)
{
    Watch w(m_dir.path());
    ASSERT_EQ(0u, w.issue());
    ASSERT_TRUE(CancelIoEx(w.handle(), w.overlapped()));
    testio::Packet p = testio::dequeue(w.port(), 5000);
    ASSERT_EQ(w.overlapped(), p.overlapped);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, p.status);
    EXPECT_FALSE(CancelIoEx(w.handle(), w.overlapped()));
    EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
    writeFile(path("after-cancel"));
    EXPECT_EQ(nullptr, testio::dequeue(w.port(), 100).overlapped);
    // The watch itself goes on: the next read gets the change made meanwhile.
    w.forget();
    EXPECT_TRUE(w.await({FILE_ACTION_ADDED, "after-cancel"}));
}

TEST_F(DirWatchTest, ClosingEndsAParkedReadExactlyOnce)
{
    auto w = std::make_unique<Watch>(m_dir.path());
    ASSERT_EQ(0u, w->issue());
    HANDLE portHandle = w->port();
    OVERLAPPED *o = w->overlapped();
    ASSERT_TRUE(CloseHandle(w->handle()));
    testio::Packet p = testio::dequeue(portHandle, 5000);
    EXPECT_EQ(o, p.overlapped);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, p.status);
    EXPECT_EQ(nullptr, testio::dequeue(portHandle, 100).overlapped);
}

TEST_F(DirWatchTest, LinksAreNotFollowedAndOddNamesAndSpecialFilesEndNothing)
{
    mkdirOrFail(m_outside.path() + "/target");
    Watch w(m_dir.path());
    ASSERT_EQ(0u, w.issue());
    ASSERT_EQ(0, ::symlink((m_outside.path() + "/target").c_str(), path("link").c_str()));
    ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0644));
    writeFile(path("bad\xff"));
    mkdirOrFail(path("baddir\xfe"));
    writeFile(path("baddir\xfe/inner"));
    writeFile(path("marker"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "marker"}));
    EXPECT_TRUE(w.has({FILE_ACTION_ADDED, "link"}));
    EXPECT_TRUE(w.has({FILE_ACTION_ADDED, "fifo"}));
    // Nothing happening behind the link reaches this watch.
    writeFile(m_outside.path() + "/target/behind");
    writeFile(path("marker2"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "marker2"}));
    for (const Change &c : w.changes()) {
        EXPECT_EQ(std::string::npos, c.name.find("behind")) << c;
        EXPECT_EQ(std::string::npos, c.name.find("bad")) << c;
    }
    DIRECTORY_WATCH_STATUS status{};
    ASSERT_TRUE(GetDirectoryWatchStatus(w.handle(), &status));
    EXPECT_EQ(1u, status.WatchedDirectories);
    EXPECT_GE(status.SkippedNames, 2u);
    EXPECT_TRUE(w.errors().empty());
}

TEST_F(DirWatchTest, WithoutSubtreeOnlyTheDirectoryItselfIsWatched)
{
    mkdirOrFail(path("sub"));
    Watch w(m_dir.path(), 65536, 0);
    ASSERT_EQ(0u, w.issue());
    writeFile(path("sub/inner"));
    writeFile(path("top"));
    ASSERT_TRUE(w.await({FILE_ACTION_ADDED, "top"}));
    EXPECT_FALSE(w.mentions("sub/inner"));
}

TEST_F(DirWatchTest, ABlockingReadOnAnUnboundHandleWaitsForAChange)
{
    Handle dir = openDirectory(m_dir.path());
    ASSERT_NE(nullptr, dir.get());
    alignas(4) char buffer[4096];
    DWORD bytes = 0;
    std::thread writer([&] {
        // The read may start before or after this: either way it sees the file.
        writeFile(path("blocking"));
    });
    // The call blocks until a change is there; files keep coming until it has returned.
    BOOL ok = 0;
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        ok = ReadDirectoryChangesW(dir, buffer, sizeof buffer, 1, kFilter, &bytes, nullptr,
                                   nullptr);
        returned.store(true);
    });
    writer.join();
    // Keep making files until the blocked reader has seen one (bounded).
    for (int i = 0; i < 500 && !returned.load(); ++i) {
        writeFile(path("poke" + std::to_string(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    ASSERT_TRUE(ok) << GetLastError();
    std::vector<Change> got = parse(buffer, bytes);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(FILE_ACTION_ADDED, got[0].action);
}
